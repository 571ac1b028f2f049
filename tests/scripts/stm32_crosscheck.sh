#!/usr/bin/env bash
# Cross-check of the bootloader simulator with a real AN3155 client, Debian's stm32flash: through the
# stand-alone simulator on a pseudo-terminal it must write with verification, read back the same image,
# erase the whole flash, and see a read-protected chip refuse reading while writing still works.
# stm32flash's own Get Checksum (0xA1) frame ends after the size, given in bytes, where the application
# note has the size in words, then the CRC polynomial and initial value: its CRC option is therefore only
# used on a model that does not list 0xA1 (h743), where stm32flash computes the CRC itself from a
# read-back. On the model that lists it (g474), stm32flash writes, verifies and reads by Read Memory only,
# and the chip's CRC is asked here with the note's frame: both CRCs of the same image must agree.
#
# usage: stm32_crosscheck.sh STM32_SIM_PROGRAM MODEL(f405|f103|h743|g474)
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
  g474) FLASH_SIZE=$((512 * 1024));  IMAGE_SIZE=70001; ERASE_CMD=0x44 ;; # pages 0-34, last block padded
  *) echo "unknown model $MODEL" >&2; exit 2 ;;
esac

for tool in stm32flash setsid timeout cmp stty od; do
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

IMAGE_WORDS=$(( (IMAGE_SIZE + 3) / 4 ))

# stm32flash prints "CRC(0xSTART-0xEND) = 0xVALUE" for its CRC option.
crc_of_image() {
  flash -S "0x08000000:$((IMAGE_WORDS * 4))" -C || fail "CRC option failed: $(tail -c 600 "$WORK/flash.log")"
  sed -n 's/^CRC(0x08000000-0x[0-9a-f]*) = \(0x[0-9a-f]*\)$/\1/p' "$WORK/flash.log"
}

# Get Checksum of the image's words from 0x08000000 with the frame of the application note, straight on the
# pseudo-terminal: prints the CRC the chip answers.
note_checksum() {
  stty -F "$PTY" raw -echo || fail "cannot set the pseudo-terminal to raw mode"
  exec 8<>"$PTY"
  exchange() { # BYTES_TO_SEND EXPECTED_REPLY_LENGTH: prints the reply in hexadecimal
    printf "$1" >&8
    timeout 5 head -c "$2" <&8 | od -An -tx1 | tr -d ' \n'
  }
  local sync
  sync=$(exchange '\x7f' 1)
  [ "$sync" = 79 ] || [ "$sync" = 1f ] || fail "no answer to the sync byte ($sync)"
  local w=$IMAGE_WORDS
  local size
  size=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x' $((w >> 24 & 255)) $((w >> 16 & 255)) $((w >> 8 & 255)) \
    $((w & 255)) $(((w >> 24 ^ w >> 16 ^ w >> 8 ^ w) & 255)))
  [ "$(exchange '\xa1\x5e' 1)" = 79 ] || fail "Get Checksum refused at its command byte"
  [ "$(exchange '\x08\x00\x00\x00\x08' 1)" = 79 ] || fail "Get Checksum refused the address"
  [ "$(exchange "$size" 1)" = 79 ] || fail "Get Checksum refused the size in words"
  [ "$(exchange '\x04\xc1\x1d\xb7\x6f' 1)" = 79 ] || fail "Get Checksum refused the CRC polynomial"
  local answer
  answer=$(exchange '\xff\xff\xff\xff\x00' 7)
  exec 8<&-
  [ "${answer:0:4}" = 7979 ] || fail "Get Checksum did not acknowledge the initial value and its CRC ($answer)"
  local crc=${answer:4:8}
  [ "$(printf '%02x' $((0x${crc:0:2} ^ 0x${crc:2:2} ^ 0x${crc:4:2} ^ 0x${crc:6:2})))" = "${answer:12:2}" ] \
    || fail "the chip's CRC and its XOR disagree ($answer)"
  echo "0x$crc"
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
if [ "$MODEL" = g474 ]; then
  grep -q "command 0xA1" "$WORK/sim.err" && fail "stm32flash sent Get Checksum while writing and verifying"
  CHIP_CRC=$(note_checksum)
  grep -q "command 0xA1 ACK" "$WORK/sim.err" || fail "the chip did not accept Get Checksum (0xA1)"
fi
flash -o || fail "erase failed: $(tail -c 600 "$WORK/flash.log")"
flash -r "$WORK/blank.bin" || fail "read after erase failed"
cmp "$WORK/blank.bin" "$WORK/erased.bin" || fail "flash is not blank after the erase"
stop_sim

if [ "$MODEL" = g474 ]; then
  # The same image on a chip without Get Checksum: stm32flash reads it back and computes the CRC itself.
  SAVED_MODEL=$MODEL
  MODEL=h743
  start_sim
  flash -w "$WORK/image.bin" || fail "write on the h743 model failed: $(tail -c 600 "$WORK/flash.log")"
  HOST_CRC=$(crc_of_image)
  grep -q "command 0xA1" "$WORK/sim.err" && fail "the h743 model answered Get Checksum"
  stop_sim
  MODEL=$SAVED_MODEL
  [ -n "$HOST_CRC" ] || fail "no CRC in stm32flash's output: $(tail -c 600 "$WORK/flash.log")"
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
