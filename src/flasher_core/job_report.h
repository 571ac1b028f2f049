// What a flash or erase job reports, as values: the phase it is in, and how it failed. The words for
// them are report_text.h's; the window, the command line and the history log all take them from there.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher_core/job_stop.h"

namespace flasher_core {

enum class JobKind { flash, erase };

// How the chip is reached: its serial bootloader, or its own USB DFU bootloader through dfu-util.
enum class Road { serial_bootloader, usb_dfu };

// Where a job stands, on either road.
enum class Phase {
    connecting,
    waiting_for_manual_boot, // the user is to put the unit into its bootloader (BootWait counts it)
    reading_chip_info,
    comparing,            // the chip's CRC of each erase unit against the image
    erasing_image_units,  // the sectors or pages the image covers
    erasing_then_writing, // DFU: one dfu-util run erases the pages it covers, then writes
    erasing_pages,        // DFU: that run's erase
    mass_erasing,
    writing,
    verifying,
    restarting, // DFU: the request to leave DFU mode
    done,
};

// What failed.
enum class FailureKind {
    interrupted,     // asked to stop, stopped at a safe point
    image_refused,   // the image does not start like a program for 0x08000000; nothing was opened
    firmware_file,   // the file cannot be read, is empty, or cannot be a firmware
    image_too_large, // larger than the chip's flash
    serial_port,     // the serial port cannot be opened
    bridge,          // the unit's bridge cannot be told apart, reached or driven
    bootloader,      // the chip's bootloader refused a command or did not answer
    link_lost,       // the serial link went away during the job
    verify_mismatch, // what was read back differs from the image
    unverified,      // the image is written whole but the chip refused to show it back
    dfu_tool,        // a dfu-util run failed or could not be started
    unknown_target,  // the job was given a target no listing gave; nothing was run
    unexpected,      // none of the above: a fault of this program or of the machine
};

// What a job left in the unit.
enum class FirmwareLeft {
    untouched,  // nothing erased: its earlier firmware (or a finished job's result)
    incomplete, // erased or written in part
    unverified, // written whole, not confirmed
};
enum class UnitPlace {
    stays_in_bootloader, // no restart: the bootloader (or DFU mode) keeps it
    restarted,           // restarted into its application
    not_restarted,       // the restart failed, its pins released
    maybe_held_in_reset, // the bridge did not confirm that BOOT0 and RESET are released
};
struct UnitState {
    FirmwareLeft firmware = FirmwareLeft::untouched;
    UnitPlace place = UnitPlace::restarted;

    bool operator==(const UnitState &) const = default;
};

// A job's failure. `message` is the failure's own, in the user's words (with what it means for the unit,
// report_text::with_unit_note, on the serial road; a DFU message says it itself); `causes`: the
// messages of the chain below it, outermost first.
struct JobFailure {
    FailureKind kind = FailureKind::unexpected;
    JobKind job = JobKind::flash;
    Road road = Road::serial_bootloader;
    std::optional<Phase> phase; // none: before the job's first phase (the image refused)
    std::optional<std::uint32_t> address; // the block being written or read back
    // What the job left in the unit; none when the job did not say (DFU messages say it themselves).
    std::optional<UnitState> unit;
    std::string message;
    std::vector<std::string> causes;

    bool operator==(const JobFailure &) const = default;
};

// A job's failure as an exception: what() is the user's message, the record says the rest. Each road's
// errors derive from it, so a caller sorts failures by their kind, never by their type.
class JobError : public std::runtime_error {
public:
    JobError(FailureKind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    FailureKind kind() const { return kind_; }

    // Where the job stood when it failed and what it left, once the job has said it.
    std::optional<Phase> phase;
    std::optional<std::uint32_t> address;
    std::optional<UnitState> unit;
    // A tool's raw output that ends what() (with its heading), which a window shows apart behind a button,
    // and what() without it; both empty otherwise.
    std::string details;
    std::string sentence;

private:
    FailureKind kind_;
};

// What a job that stopped before its end left to do.
inline UnitLeft unit_left(const std::optional<UnitState> &unit)
{
    return unit && unit->firmware != FirmwareLeft::untouched ? UnitLeft::to_write_again : UnitLeft::usable;
}

} // namespace flasher_core
