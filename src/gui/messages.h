// What worker threads tell the window: one struct per kind of message, carried in one variant through a
// first-in first-out queue that the UI thread drains every 100 ms. The window dispatches with
// std::visit, so a kind that no handler takes does not compile.
#pragma once

#include <QImage>
#include <QList>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/flash_route.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/port_finder.h"

namespace gui {

// The job reached a phase; the status line says its label.
struct PhaseReached {
    static constexpr const char *kind = "phase";
    flasher_core::Phase phase = flasher_core::Phase::connecting;
};

// A fraction of the job done, nominally 0.0 to 1.0.
struct Progress {
    static constexpr const char *kind = "progress";
    double fraction = 0.0;
};

// Bytes of the image written or read back so far, stamped with the job's clock when they were counted:
// the window measures the rate from these stamps.
struct TransferProgress {
    static constexpr const char *kind = "transfer";
    flasher_core::TransferCount count;
    flasher_core::Platform::Clock::time_point at;
};

// The job waits for the user to put the unit into its bootloader.
struct BootWaitTick {
    static constexpr const char *kind = "boot_wait";
    flasher_core::BootWait wait;
};

// A flash job succeeded, on either road (a DFU flash fills bytes_written and verified only).
struct FlashDone {
    static constexpr const char *kind = "flash_done";
    flasher_core::flash_worker::FlashResult result;
};

struct EraseDone {
    static constexpr const char *kind = "erase_done";
};

// A flash or erase job did not succeed: the message shown in its box, in the core's words.
struct JobError {
    static constexpr const char *kind = "error";
    // written_unverified: the image is written whole but the chip refused to show it back; cancelled: the
    // job stopped at a safe point because it was asked to.
    enum class End { failed, written_unverified, cancelled };
    std::string message;
    End end = End::failed;
    // What a cancelled job left in the unit.
    flasher_core::UnitLeft unit_left = flasher_core::UnitLeft::usable;
    // A tool's raw output (dfu-util's last lines), shown behind the box's details button, never as its body;
    // `message` then holds the sentence alone.
    std::string details = {};
};

// The ignition options read from the bridge, and their choice texts ("12V"/"5V", "dumb"/"smart"; empty
// when the system has no such option).
struct AdvState {
    static constexpr const char *kind = "adv_state";
    flasher_core::mcp2221_advanced::OptionValues values;
    std::string voltage;
    std::string mode;
};

// The bridge acknowledged the setting (flash and running levels); whether its readback confirmed it too.
struct AdvApplied {
    static constexpr const char *kind = "adv_applied";
    flasher_core::mcp2221_advanced::AdvancedSettings settings;
    flasher_core::mcp2221_advanced::Readback readback = flasher_core::mcp2221_advanced::Readback::failed;
};

// The ignition options could not be read from the bridge (the cause is in the history log).
struct AdvReadFailed {
    static constexpr const char *kind = "adv_read_failed";
};

struct AdvApplyFailed {
    static constexpr const char *kind = "adv_apply_failed";
    // What the bridge holds after the failure, as far as it is known.
    flasher_core::mcp2221_advanced::StoredAfterFailure stored;
};

// The connection job's controller, handed over to the window.
struct ConnectDone {
    static constexpr const char *kind = "connect_done";
    std::shared_ptr<flasher_core::mcp2221_control::Mcp2221GpioController> controller;
};

struct ConnectFailed {
    static constexpr const char *kind = "connect_failed";
    // Several ECUs are plugged in and none could be tied to the chosen interface: nothing was opened.
    std::optional<flasher_core::bridge_tie::Untied> not_identified;
};

// The import job's result for a system: what it cached, in the order found (possibly nothing).
struct ImportDone {
    static constexpr const char *kind = "import_done";
    std::string system_id;
    std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares;
};

struct ImportFailed {
    static constexpr const char *kind = "import_failed";
    std::string system_id;
    std::string detail;
    // The translation key of what to do about it.
    std::string advice_key = "import_advice_unexpected";
};

// dfu-util cannot be run, checked for a system: the error box's text.
struct DfuToolMissing {
    static constexpr const char *kind = "dfu_tool_missing";
    std::string system_id;
    std::string message;
};

// The targets of one listing of the system's route made in the background: the serial interfaces, or the
// DFU devices.
struct TargetsListed {
    static constexpr const char *kind = "targets_listed";
    std::string system_id;
    std::uint64_t listing = 0; // only the latest listing of a flash tab is shown
    std::vector<flasher_core::flash_route::Target> targets;
    // The listing failed (said in the history log unless it was a quiet one): `targets` is empty.
    bool failed = false;
};

// The window's icon, read once the window has been painted (empty: missing or unreadable).
struct IconRead {
    static constexpr const char *kind = "icon_read";
    QList<QImage> images;
};

// The history log cannot be written (app_data::set_history_loss_handler): said once, the jobs going on.
struct HistoryLost {
    static constexpr const char *kind = "history_lost";
    std::string path;
    std::string reason;
};

using Message = std::variant<PhaseReached, Progress, TransferProgress, BootWaitTick, FlashDone, EraseDone, JobError,
                             AdvState, AdvReadFailed, AdvApplied, AdvApplyFailed, ConnectDone, ConnectFailed, ImportDone, ImportFailed, DfuToolMissing,
                             TargetsListed, IconRead, HistoryLost>;

// The wire name of a message's kind ("phase", "progress", ...), as the history and tests know it.
const char *to_string(const Message &message);

// Safe for any number of posting threads; read by the UI thread only, never waiting.
class MessageQueue {
public:
    void post(Message message);
    // The oldest message, or none when the queue is empty.
    std::optional<Message> take();
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
};

} // namespace gui
