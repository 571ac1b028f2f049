#!/usr/bin/env bash
# Cross-check of the bootloader simulator with a real AN3155 client, Debian's stm32flash: through the
# stand-alone simulator on a pseudo-terminal it must write with verification, read back the same image,
# erase the whole flash, and see a read-protected chip refuse reading while writing still works. On a
# model that lists Get Checksum (h743), stm32flash's CRC option must get from the chip, through 0xA1, the
# same CRC that stm32flash computes itself from a read-back on a model without it (f405).
#
# usage: stm32_crosscheck.sh STM32_SIM_PROGRAM MODEL(f405|f103|h743)
#
# Two facts of Linux pseudo-terminals shape the stm32flash command line:
# - the pty driver forces CS8 and clears PARENB, so stm32flash's check of its own 8E1 settings fails; the
#   line is run as 8N1, which carries exactly the same bytes (a pty has no parity bit to carry anyway);
# - stm32flash only accepts device names starting with /dev/tty, so it is started in a new session whose
#   controlling terminal is the simulator's pty, and given /dev/tty. It locks that device node, so two
#   such runs must not overlap (ctest resource lock "stm32flash_dev_tty").
set -euo pipefail

SIM=$1
MODEL=$2

case "$MODEL" in
  f405) FLASH_SIZE=$((1024 * 1024)); IMAGE_SIZE=70001; ERASE_CMD=0x44 ;; # covers sectors 0-4, last block padded
  f103) FLASH_SIZE=$((128 * 1024));  IMAGE_SIZE=5003;  ERASE_CMD=0x43 ;; # covers pages 0-4
  h743) FLASH_SIZE=$((2048 * 1024)); IMAGE_SIZE=70001; ERASE_CMD=0x44 ;; # sector 0, last block padded
  *) echo "unknown model $MODEL" >&2; exit 2 ;;
esac

for tool in stm32flash setsid timeout cmp; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

WORK=$(mktemp -d)
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($MODEL): $*" >&2
  if [ -f "$WORK/sim.err" ]; then
    echo "--- simulator trace (last lines)" >&2
    tail -n 20 "$WORK/sim.err" >&2
  fi
  exit 1
}

# Starts the simulator with its stdin on a pipe we hold (closing it ends the simulator) and reads the
# pty path from its first line of output.
start_sim() {
  mkfifo "$WORK/sim.in"
  "$SIM" --model "$MODEL" --trace "$@" <"$WORK/sim.in" >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  exec 7>"$WORK/sim.in"
  PTY=
  for _ in $(seq 100); do
    PTY=$(head -n 1 "$WORK/sim.out" 2>/dev/null || true)
    [ -n "$PTY" ] && break
    sleep 0.05
  done
  [ -n "$PTY" ] || fail "the simulator printed no pseudo-terminal path"
}

stop_sim() {
  exec 7>&-
  wait "$SIM_PID" || fail "the simulator did not end cleanly when its stdin closed"
  SIM_PID=
  rm -f "$WORK/sim.in"
}

flash() {
  timeout 120 setsid -w sh -c 'pty=$1; shift; exec stm32flash -b 115200 -m 8n1 "$@" /dev/tty 3<>"$pty"' \
    sh "$PTY" "$@" >"$WORK/flash.log" 2>&1
}

ff_file() { head -c "$2" /dev/zero | tr '\0' '\377' >"$1"; }

head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/image.bin"
ff_file "$WORK/erased.bin" "$FLASH_SIZE"

# stm32flash prints "CRC(0xSTART-0xEND) = 0xVALUE" for its CRC option.
crc_of_image() {
  local words=$(( (IMAGE_SIZE + 3) / 4 * 4 ))
  flash -S "0x08000000:$words" -C || fail "CRC option failed: $(tail -c 600 "$WORK/flash.log")"
  sed -n 's/^CRC(0x08000000-0x[0-9a-f]*) = \(0x[0-9a-f]*\)$/\1/p' "$WORK/flash.log"
}

start_sim
flash || fail "stm32flash could not identify the chip: $(cat "$WORK/flash.log")"
flash -w "$WORK/image.bin" -v || fail "write with verification failed: $(tail -c 600 "$WORK/flash.log")"
flash -r "$WORK/readback.bin" || fail "read-back failed: $(tail -c 600 "$WORK/flash.log")"
[ "$(stat -c %s "$WORK/readback.bin")" -eq "$FLASH_SIZE" ] || fail "read-back is not the whole flash"
cmp -n "$IMAGE_SIZE" "$WORK/image.bin" "$WORK/readback.bin" || fail "read-back differs from the image"
cmp -i "$IMAGE_SIZE:$IMAGE_SIZE" "$WORK/readback.bin" "$WORK/erased.bin" \
  || fail "flash beyond the image is not blank"
grep -q "command $ERASE_CMD ACK" "$WORK/sim.err" || fail "stm32flash did not erase with command $ERASE_CMD"
if [ "$MODEL" = h743 ]; then
  CHIP_CRC=$(crc_of_image)
  grep -q "command 0xA1 ACK" "$WORK/sim.err" || fail "stm32flash did not ask the chip for its CRC (0xA1)"
  [ -n "$CHIP_CRC" ] || fail "no CRC in stm32flash's output: $(tail -c 600 "$WORK/flash.log")"
fi
flash -o || fail "erase failed: $(tail -c 600 "$WORK/flash.log")"
flash -r "$WORK/blank.bin" || fail "read after erase failed"
cmp "$WORK/blank.bin" "$WORK/erased.bin" || fail "flash is not blank after the erase"
stop_sim

if [ "$MODEL" = h743 ]; then
  # The same image on a chip without Get Checksum: stm32flash reads it back and computes the CRC itself.
  SAVED_MODEL=$MODEL
  MODEL=f405
  start_sim
  flash -w "$WORK/image.bin" || fail "write on the f405 model failed: $(tail -c 600 "$WORK/flash.log")"
  HOST_CRC=$(crc_of_image)
  grep -q "command 0xA1" "$WORK/sim.err" && fail "the f405 model answered Get Checksum"
  stop_sim
  MODEL=$SAVED_MODEL
  [ "$CHIP_CRC" = "$HOST_CRC" ] || fail "the chip's CRC $CHIP_CRC differs from stm32flash's own $HOST_CRC"
  echo "CRC of the image: $CHIP_CRC from the chip (0xA1), $HOST_CRC computed by stm32flash"
fi

start_sim --read-protected
if flash -r "$WORK/protected.bin"; then
  fail "a read-protected chip let stm32flash read its flash"
fi
flash -w "$WORK/image.bin" || fail "writing a read-protected chip failed: $(tail -c 600 "$WORK/flash.log")"
grep -q "command 0x11 NACK" "$WORK/sim.err" || fail "Read Memory was not refused at its command byte"
stop_sim

echo "PASS ($MODEL): stm32flash wrote, verified, read back and erased through stm32-sim"
