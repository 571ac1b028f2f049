// The bench's chip for the generic USB system: an STM32F405 in its DfuSe bootloader, reached by the real
// dfu-util through the stand-in libusb, with its flash and its mode kept in a folder of the bench's own.
// Every dfu-util the window runs on the bench goes through runner(), which points the tool at it.
//
// Present where the DfuSe simulator is built (POSIX); elsewhere available() is false and the bench's
// generic USB system sees the machine's own DFU devices.
#pragma once

#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "flasher_core/process_runner.h"

namespace bench {

class BenchDfuChip {
public:
    BenchDfuChip();
    BenchDfuChip(const BenchDfuChip &) = delete;
    BenchDfuChip &operator=(const BenchDfuChip &) = delete;

    static bool available();
    // Runs dfu-util with the stand-in libusb and this chip's folder; any other program runs as it is.
    std::shared_ptr<flasher_core::process_runner::ProcessRunner> runner() const { return runner_; }

    // The chip is in its DFU bootloader (listed by dfu-util), or running its application since a leave.
    bool in_dfu_mode() const;
    // BOOT0 held high through a reset: the chip enters its DFU bootloader again.
    void enter_dfu_mode();
    // The USB cable of the board.
    void unplug();
    bool plugged() const;

    // How long the chip says a mass erase keeps it busy (its poll timeout); dfu-util waits that long.
    void set_mass_erase_time(std::chrono::milliseconds time);
    // A worn cell: a download covering `offset` (from the start of flash) ends in the chip's errWRITE,
    // and dfu-util fails with its own output; none: every write goes through.
    void fail_write_at(std::optional<std::uint32_t> offset);

    // The chip's whole internal flash.
    std::vector<std::uint8_t> flash() const;
    void preload_flash(const std::vector<std::uint8_t> &content);

private:
    QTemporaryDir dir_;
    std::shared_ptr<flasher_core::process_runner::ProcessRunner> runner_;
};

} // namespace bench
