// The flash tab: the firmware frame, the interface frame (the serial interfaces; the DFU devices on the
// generic USB system), the verify option, the flash and erase buttons, the progress bar and the status
// line, and the flash and erase jobs it starts and whose results it shows.
//
// start_flash and start_erase check what the user chose and run the job on the system's route. The
// interface list holds the route's targets (serial interfaces, or DFU devices through dfu-util), listed in
// the background and again every few seconds, so that a unit plugged in or out shows without a click;
// never while a job holds the device. While a job runs the form is locked (the job keeps what it was
// started with, and the window shows nothing else) and the job area (job_area.h) says what runs.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/flash_route.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "gui/job_area.h"
#include "gui/job_status.h"
#include "gui/jobs.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace gui {

class Connection;
class Dialogs;
class FirmwareFrame;
class FrameOutline;
class LabelledFrame;
class StatusLabel;
class Texts;

class FlashTab : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        const flasher_core::systems::SystemProfile &profile;
        Texts &texts;
        Dialogs &dialogs;
        // Where jobs get their context and the connect button its busy state.
        Connection &connection;
        // What the jobs reach the unit through: the route of the profile is made on it.
        const flasher_core::Platform &platform;
        const FrameOutline &frame_outline;
        bool drag_and_drop = true;
        // Period of the background listing of the targets; 0: listed only when asked.
        int listing_interval_ms = 0;
        // The file browsed for earlier (it survives a system switch).
        std::optional<QString> browsed_bin_path;
    };

    explicit FlashTab(const Setup &setup, QWidget *parent = nullptr);

    // The firmware to flash and where it comes from.
    const std::optional<QString> &bin_path() const;
    const std::optional<QString> &browsed_bin_path() const;
    const std::optional<QString> &imported_bin_path() const;
    const QString &firmware_source() const;

    // The targets listed (serial interfaces or DFU devices), and the selected one, if any.
    const std::vector<flasher_core::flash_route::Target> &targets() const { return targets_; }
    std::optional<flasher_core::flash_route::Target> selected_target() const;
    // The device name of the selected serial interface (serial road only).
    std::optional<std::string> selected_port_device() const;
    // Lists the serial interfaces again, at once, and shows them; logs it. A background listing still
    // running is left unshown.
    void refresh_ports();
    // Lists the targets again: the serial interfaces at once, or the DFU devices in the background (after
    // checking that dfu-util can be run when `check_tools`; the list is filled when the listing's message
    // arrives). Refused while a job holds the device.
    void refresh_interfaces(bool check_tools = false);
    // The window's first listing of the targets, started once it has been painted, in the background
    // (dfu-util checked first). The periodic listing starts with the tab's first background listing.
    void start_first_listing();
    // The periodic listing's turn: a quiet listing in the background, skipped while a job runs, while the
    // previous listing still runs or while the list is open under the user's pointer.
    void relist();
    void on_targets_listed(const TargetsListed &listed);
    // A listing runs in the background.
    bool listing_running() const { return listing_thread_.alive(); }
    QTimer *listing_timer() const { return listing_timer_; }
    // An import job runs (it may run beside a flash or erase job).
    bool import_busy() const { return import_thread_.alive(); }

    // The status line's keyed status, and whether a job runs under it.
    const std::string &status_key() const { return status_key_; }
    bool status_running() const { return status_running_; }

    // A flash or erase job runs.
    bool busy() const { return flash_thread_.alive(); }
    // The Cancel button: the running job is asked to stop at its next safe point (the same stop as an
    // interrupt of the command line: pins released, never inside a RESET pulse).
    void cancel_job();
    bool cancelling() const { return cancelling_; }
    // Asks the running job to stop at its next safe point; and, for a caller about to leave at once,
    // releases the unit's BOOT0/RESET pins now, within one bridge exchange.
    void request_job_stop();
    flasher_core::UnitRelease release_unit_now();
    // The buttons' busy state: entered when a job starts, left when its final message has been handled
    // (slightly after busy() turned false).
    bool busy_state() const { return busy_state_; }
    // The window is to close once the running job has ended: the job is asked to stop at its next safe
    // point, and its end shows no box but emits ended_for_closing.
    void stop_for_closing();
    bool stopping_for_closing() const { return stopping_for_closing_; }

    // A question before the unit is changed, with the unit it is about first (the running job's, otherwise
    // the selected interface as the list names it: with several ECUs, their bridge's serial number or USB
    // place); unchanged when there is none.
    QString name_unit(const QString &question) const;

    // The texts that are not a plain key: the file label, the import list, the status line.
    void retranslate();

    // What the jobs report.
    void show_phase(flasher_core::Phase phase);
    void show_progress(double fraction);
    void show_transfer(const TransferProgress &transfer);
    void show_boot_wait(const BootWaitTick &tick);
    void on_flash_done(const FlashDone &done);
    void on_erase_done();
    void on_job_error(const JobError &error);
    void on_import_done(const ImportDone &done);
    void on_import_failed(const ImportFailed &failure);
    void on_dfu_tool_missing(const DfuToolMissing &missing);

    FirmwareFrame *firmware_frame() const { return firmware_frame_; }
    LabelledFrame *interface_frame() const { return interface_frame_; }
    // The route's targets: the serial interfaces, or the DFU devices on the generic USB system.
    QComboBox *target_combo() const { return target_combo_; }
    QPushButton *refresh_button() const { return refresh_btn_; }
    QCheckBox *verify_check() const { return verify_check_; }
    // Serial road only (null on the generic USB system).
    QCheckBox *skip_unchanged_check() const { return skip_unchanged_check_; }
    QPushButton *flash_button() const { return flash_btn_; }
    QPushButton *erase_button() const { return erase_btn_; }
    QProgressBar *progress_bar() const { return job_area_->progress_bar(); }
    StatusLabel *status_label() const { return job_area_->status_label(); }
    JobArea *job_area() const { return job_area_; }

signals:
    // A flash or erase job starts (true) or its final message has been handled (false): the window locks
    // and unlocks what lies outside the tab (system, language, advanced options).
    void job_running_changed(bool running);
    // Every text the status line is given, free texts and keyed statuses alike.
    void status_text_changed(const QString &text);
    // The job that the window waited for to close has ended, its final message handled.
    void ended_for_closing();

private:
    void build_interface_frame(QVBoxLayout *tab);
    // The user picked an ECU's interface: the connection belongs to one unit, so a connection held to
    // another interface is closed first; while it cannot be (a job runs), the pick is undone.
    void on_target_picked(int index);
    // The entry of the target `id` in the list, or -1.
    int target_index(const std::string &id) const;
    void build_buttons(QVBoxLayout *tab);
    void start_flash();
    void start_erase();
    // Whether the file may be flashed: it looks like a program for the start of flash, or the user said so
    // (asked with No as the default); either way the history says why.
    bool image_accepted(const QString &bin_path);
    // The selected target for a job; a warning and none when nothing is selected.
    std::optional<flasher_core::flash_route::Target> target_for_job();
    // The history notes written before a job starts.
    void note_job_start();
    // Enters the busy state and runs `body` on a job thread with what the job takes from the window; the
    // job area shows `card` meanwhile.
    void run_job(std::function<void(const JobContext &)> body, JobCard card);
    // The card of a job on the selected interface (`file`: the firmware of a flash).
    JobCard job_card(JobCard::Kind kind, const std::optional<QString> &file) const;
    // The form's controls, locked while a job runs.
    void lock_form(bool locked);
    struct ListingOrder {
        bool check_tools = false;
        // Written to the history only when the list changed.
        bool quiet = false;
    };
    void start_listing(ListingOrder order);
    // Shows `targets`: the selection stays on the same target while it is listed (on the connection's
    // interface while one is held), otherwise the first. `quiet`: logged only when the list changed.
    void show_targets(std::vector<flasher_core::flash_route::Target> targets, bool quiet);
    // What the list shows of a target, in the window's language.
    QString target_text(const flasher_core::flash_route::Target &target) const;
    void log_listing() const;
    void start_import();
    // The import job's message arrived: the button is usable again and the status line empty.
    void end_import();
    // A phase that moves no bytes (connecting, erasing) shows the time it has lasted, every second.
    void show_phase_elapsed();
    // The bar, its percentage and the time left of the whole job.
    void show_overall_progress();
    void set_busy(bool busy);
    // The job's final message: the summary kept afterwards, and whether its box is to be shown (not when
    // the window closes after it).
    bool finish_job(JobSummary summary);
    // What the line shows while no job runs: the last job's summary, or nothing.
    void show_idle_status();
    // What the line shows for a running job when its text is to be given again (language change).
    void show_running_status();
    void update_status(const std::string &key, bool running = false);
    void set_status_text(const QString &text);

    const flasher_core::systems::SystemProfile &profile_;
    Texts &texts_;
    Dialogs &dialogs_;
    Connection &connection_;

    std::vector<flasher_core::flash_route::Target> targets_;
    JobHandle listing_thread_;
    JobHandle import_thread_;
    std::uint64_t listing_ = 0; // the background listing whose result is awaited, or 0
    bool listing_quiet_ = false;
    // Held by a listing while it runs and by a job for its whole length: "dfu-util -l" opens every DFU
    // device, and must never reach the board a job is writing.
    std::shared_ptr<std::mutex> device_gate_ = std::make_shared<std::mutex>();
    QTimer *listing_timer_ = nullptr;
    std::string status_key_ = "status_ready";
    bool status_running_ = false;
    JobHandle flash_thread_;
    std::shared_ptr<flasher_core::JobStop> job_stop_;
    // How the jobs reach the chip.
    std::shared_ptr<const flasher_core::flash_route::FlashRoute> route_;
    bool busy_state_ = false;
    std::optional<flasher_core::Phase> last_phase_;
    // The job's clock (virtual on the bench), its start, and what the line shows of it besides phases.
    std::function<flasher_core::Platform::Clock::time_point()> now_;
    flasher_core::Platform::Clock::time_point job_started_;
    flasher_core::Platform::Clock::time_point phase_started_;
    double fraction_ = 0.0;
    JobEstimate estimate_;
    std::optional<flasher_core::TransferCount> transfer_;
    std::optional<flasher_core::BootWait> boot_wait_;
    // How the last job ended, kept on the status line until the next one starts.
    std::optional<JobSummary> last_summary_;
    bool stopping_for_closing_ = false;
    bool cancelling_ = false;
    QTimer *phase_ticker_ = nullptr;

    FirmwareFrame *firmware_frame_ = nullptr;
    LabelledFrame *interface_frame_ = nullptr;
    QComboBox *target_combo_ = nullptr;
    QPushButton *refresh_btn_ = nullptr;
    QCheckBox *verify_check_ = nullptr;
    QCheckBox *skip_unchanged_check_ = nullptr;
    QPushButton *flash_btn_ = nullptr;
    QPushButton *erase_btn_ = nullptr;
    JobArea *job_area_ = nullptr;
};

} // namespace gui
