// Complete flash and erase jobs over the STM32 serial bootloader, independent of any window.
//
// A job runs inside a bootloader session: the session opens what the system needs (the serial port, a
// temporary bridge controller when the caller passes none), brings the chip into its bootloader and
// synchronises, runs the job's steps, and then always runs its exit steps before any failure reaches the
// caller. What the exit does depends on what the job did to the unit:
// - nothing erased yet (any failure before the erase, or a stop requested then): the application is
//   whole, so the chip is restarted into it (RESET pulsed with BOOT0 low, or Go);
// - erase begun and the job did not finish: the flash holds a partial image, which must never run. The
//   chip is not restarted: BOOT0 and RESET are released without a pulse (or Go is not sent), the unit
//   stays in its bootloader, and the failure says it must be flashed again. A written image that could
//   not be verified (the chip refused the read-back) is treated the same way: it is unconfirmed;
// - a flash that finished: restart; if the restart fails the flash is still a success, with the restart
//   failure in the result; an erase that finished: the chip stays in its synchronised bootloader (BOOT0
//   still active on bridge-driven systems), ready for an immediate flash.
// The port is closed and a temporary bridge released on every path. The exit steps say only what the
// bridge confirmed: when it did not confirm that BOOT0 and RESET are released, the failure (or the restart
// failure) says the unit may be held in reset and how to free it.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "flasher_core/bridge_tie.h"
#include "flasher_core/callbacks.h"
#include "flasher_core/config.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/job_report.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/stm32_bootloader.h"
#include "flasher_core/systems.h"

namespace flasher_core::flash_worker {

// A failure of the serial road; its kind says what failed (job_report.h).
class FlashError : public JobError {
public:
    using JobError::JobError;
};

// The job was asked to stop and stopped at a safe point, its exit steps done.
class FlashInterrupted : public FlashError {
public:
    explicit FlashInterrupted(const std::string &message) : FlashError(FailureKind::interrupted, message) {}
};

// The image is written whole, but the chip refused to show it back: it is not verified, so it is not started.
class FlashUnverified : public FlashError {
public:
    explicit FlashUnverified(const std::string &message) : FlashError(FailureKind::unverified, message) {}
};

// How a flash's content was confirmed: not at all (not asked), by the chip's own CRC of what it holds
// (Get Checksum), or by reading every block back.
enum class Verification { none, checksum, read_back };

struct FlashResult {
    // Bytes of the image in the erase units that were erased and written (the whole image unless some
    // units already held it).
    std::uint64_t bytes_written = 0;
    // Erase units the image covers, and those of them left as they were because the chip's CRC showed they
    // already held the image.
    std::size_t image_units = 0;
    std::size_t unchanged_units = 0;
    bool verified = false; // false only when verification was not asked for
    Verification verification = Verification::none;
    std::optional<std::uint32_t> chip_id;
    // The image is written (and verified when asked) but the unit did not restart into it: what to do.
    std::optional<std::string> restart_failure;
    // The chip's erase geometry was not known: the erase may have reached beyond the image.
    std::optional<std::string> erase_warning;
};

// What a session uses besides its arguments. The platform is the caller's, always given: the program's
// is the real one, the tests' and the virtual bench's are simulated; one left empty reaches nothing.
// Tests and the bench also shorten the manual window.
struct SessionEnvironment {
    // Serial ports, bridges (a temporary controller's), clock and sleep of the bootloader client.
    Platform platform;
    double manual_boot_timeout_s = config::MANUAL_BOOT_TIMEOUT_S;
};

using Controller = mcp2221_control::Mcp2221GpioController;
using Bootloader = stm32_bootloader::Stm32Bootloader;

// The unit as the caller names it, shared by both jobs; resolve_unit finds the rest, once.
struct UnitAccess {
    std::string port_device;
    systems::SystemProfile profile;
    // The window's connection, used and left open when it is the bridge of port_device; otherwise bridge
    // systems open a temporary one on that bridge.
    Controller *controller = nullptr;
    // The bridge of port_device when the caller has tied it already (bridge_for_unit); otherwise the
    // session ties it.
    std::optional<bridge_tie::Tie> bridge;
    // Asks the job to stop; may be null.
    std::shared_ptr<JobStop> stop;
    SessionEnvironment env;
};

// Whether the erase units whose content the chip proves (by its CRC, Get Checksum) to be the image's already
// are left untouched (the default), or every unit the image covers is erased and written.
enum class UnchangedUnits { skip, rewrite };

struct FlashRequest {
    QString bin_path;
    UnitAccess unit;
    bool verify = true;
    firmware_image::ImageCheck image_check = firmware_image::ImageCheck::refuse_unexpected;
    UnchangedUnits unchanged_units = UnchangedUnits::skip;
};

struct EraseRequest {
    UnitAccess unit;
};

// The unit a job acts on, resolved once before the job starts (resolve_unit): all its session needs to
// reach it, so that nothing below goes back to the listings or the bridge layer to find it again.
struct ResolvedUnit {
    std::string port_device;
    systems::SystemProfile profile;
    // The bridge tied to port_device; none on the systems that drive no bridge.
    std::optional<bridge_tie::Tie> bridge;
    // The caller's connection when it drives that bridge: used and left open. Otherwise the session opens
    // a temporary controller on `bridge` with bridge_options.
    Controller *controller = nullptr;
    mcp2221_control::ControllerOptions bridge_options;
    // The bridge of the caller's connection when that connection is another unit's (the session says so).
    std::optional<bridge_tie::Tie> other_connection;
    std::shared_ptr<JobStop> stop;
    SessionEnvironment env;
};

// The bridge a job on `unit` drives: none on the systems without one; unit.bridge when given; the
// connection's when it was tied to the same interface; otherwise the bridge tied to unit.port_device on
// the unit's platform. FlashError with the bridge's message when it cannot be told (several ECUs, no
// certain tie) or reached; nothing is opened or driven then.
std::optional<bridge_tie::Tie> bridge_for_unit(const UnitAccess &unit, const LogFn &log);
// `unit` resolved: its bridge (bridge_for_unit, whose lines go to `log`) and the controller that drives
// it. FlashError as bridge_for_unit; nothing is opened.
ResolvedUnit resolve_unit(const UnitAccess &unit, const LogFn &log);

// The jobs on a resolved unit; request.unit is not looked at.
FlashResult flash_firmware(const FlashRequest &request, const ResolvedUnit &unit, const Callbacks &callbacks);
void erase_only(const ResolvedUnit &unit, const Callbacks &callbacks);
// The same on the request's unit, resolved first (its lines go to the callbacks' log).
FlashResult flash_firmware(const FlashRequest &request, const Callbacks &callbacks = {});
void erase_only(const EraseRequest &request, const Callbacks &callbacks = {});

namespace detail {

// A block is a view into the image, which is held once, already filled.
struct Block {
    std::uint32_t offset;
    std::span<const std::uint8_t> raw;
    std::span<const std::uint8_t> filled; // raw and the 0xFF bytes up to a multiple of 4
};

stm32_bootloader::Bytes pad_to_multiple_of_4(stm32_bootloader::Bytes block);
// `image`: the firmware filled with pad_to_multiple_of_4; `length`: the firmware's own length.
std::vector<Block> chunk_firmware(const stm32_bootloader::Bytes &image, std::size_t length);
// A block made only of the erased value: after the erase there is nothing to write.
bool is_erased(std::span<const std::uint8_t> block);

std::optional<std::uint32_t> read_chip_id(Bootloader &bootloader, const LogFn &log);
void check_generic_firmware_size(std::uint64_t firmware_length, std::optional<std::uint32_t> chip_id,
                                 const LogFn &log);
void mass_erase_with_fallback(Bootloader &bootloader, const LogFn &log);
void sectors_erase_with_fallback(Bootloader &bootloader, const std::vector<int> &sectors, const LogFn &log);

} // namespace detail

} // namespace flasher_core::flash_worker
