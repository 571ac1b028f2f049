// Complete flash and erase jobs over the STM32 serial bootloader, independent of any window.
//
// A job runs inside a bootloader session: the session opens what the system needs (the serial port, a
// temporary bridge controller when the caller passes none), brings the chip into its bootloader and
// synchronises, runs the job, and then always runs its exit steps — restart through the bridge or with
// Go (or leave the chip in its bootloader after an erase), close the port, release a temporary bridge —
// before any failure reaches the caller.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/stm32_bootloader.h"
#include "flasher_core/systems.h"

namespace flasher_core::flash_worker {

inline constexpr double MANUAL_BOOT_TIMEOUT_S = 60.0;

class FlashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FlashResult {
    std::uint64_t bytes_written = 0;
    bool verified = false;
    std::optional<std::uint32_t> chip_id;
    std::optional<std::string> verify_skipped_reason;
};

// What a session uses besides its arguments; the defaults are the real ones. Tests and the virtual
// bench shorten the manual window and put simulated time and hardware behind the platform.
struct SessionEnvironment {
    // Serial ports, bridges (a temporary controller's), clock and sleep of the bootloader client.
    Platform platform = real_platform();
    double manual_boot_timeout_s = MANUAL_BOOT_TIMEOUT_S;
};

using Controller = mcp2221_control::Mcp2221GpioController;
using Bootloader = stm32_bootloader::Stm32Bootloader;

FlashResult flash_firmware(const QString &bin_path, const std::string &port_device,
                           const systems::SystemProfile &profile, const Callbacks &callbacks = {},
                           bool verify = true, int mcp2221_devnum = 0, Controller *controller = nullptr,
                           const SessionEnvironment &env = {});

void erase_only(const std::string &port_device, const systems::SystemProfile &profile,
                const Callbacks &callbacks = {}, int mcp2221_devnum = 0, Controller *controller = nullptr,
                const SessionEnvironment &env = {});

namespace detail {

struct Block {
    std::uint32_t offset;
    stm32_bootloader::Bytes raw;
    stm32_bootloader::Bytes filled; // raw padded with 0xFF to a multiple of 4
};

stm32_bootloader::Bytes pad_to_multiple_of_4(stm32_bootloader::Bytes block);
std::vector<Block> chunk_firmware(const stm32_bootloader::Bytes &data);

using SessionBody = std::function<void(Controller *controller, Bootloader &bootloader)>;

// Runs `body` between the session's entry and its exit steps (see the file comment).
void bootloader_session(const std::string &port_device, const systems::SystemProfile &profile, const LogFn &log,
                        int mcp2221_devnum, Controller *controller, const PhaseFn &phase, bool restart_after,
                        const SessionEnvironment &env, const SessionBody &body);

std::optional<std::uint32_t> read_chip_id(Bootloader &bootloader, const LogFn &log);
void check_generic_firmware_size(std::uint64_t firmware_length, std::optional<std::uint32_t> chip_id,
                                 const LogFn &log);
void mass_erase_with_fallback(Bootloader &bootloader, const LogFn &log);
void sectors_erase_with_fallback(Bootloader &bootloader, const std::vector<int> &sectors, const LogFn &log);

} // namespace detail

} // namespace flasher_core::flash_worker
