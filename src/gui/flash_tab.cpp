#include "gui/flash_tab.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/i18n.h"
#include "flasher_core/report_text.h"
#include "flasher_core/target_listing.h"
#include "gui/connection.h"
#include "gui/dialogs.h"
#include "gui/firmware_frame.h"
#include "gui/frame_outline.h"
#include "gui/texts.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace gui {

namespace app_data = flasher_core::app_data;
namespace port_finder = flasher_core::port_finder;
namespace flash_route = flasher_core::flash_route;
namespace fw = flasher_core::flash_worker;
namespace firmware_image = flasher_core::firmware_image;

namespace {
// The file's SHA-256 on the job card: enough of it to tell two builds apart at a glance.
constexpr int DIGEST_HEX_DIGITS = 12;
// A phase that moves no bytes shows how long it has lasted once it lasts this long: a mass erase, whose
// length nothing announces, then visibly goes on.
constexpr double PHASE_ELAPSED_AFTER_S = 2.0;
} // namespace

FlashTab::FlashTab(const Setup &setup, QWidget *parent)
    : QWidget(parent),
      profile_(setup.profile),
      texts_(setup.texts),
      dialogs_(setup.dialogs),
      connection_(setup.connection),
      route_(flasher_core::flash_route::route_for(setup.profile, setup.platform)),
      now_(setup.platform.now ? setup.platform.now : [] { return flasher_core::Platform::Clock::now(); })
{
    auto *tab = new QVBoxLayout(this);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    firmware_frame_ = new FirmwareFrame({.texts = texts_,
                                         .dialogs = dialogs_,
                                         .with_import = !profile_.is_generic,
                                         .drag_and_drop = setup.drag_and_drop,
                                         .browsed_bin_path = setup.browsed_bin_path},
                                        this);
    setup.frame_outline.apply(firmware_frame_);
    add_padded(tab, firmware_frame_, QMargins(16, 14, 16, 14));
    if (ImportRow *import = firmware_frame_->import_row())
        connect(import, &ImportRow::import_requested, this, [this] { start_import(); });

    build_interface_frame(tab);
    if (route_->abilities().targets_held_by_connection)
        connect(target_combo_, &QComboBox::activated, this, [this](int index) { on_target_picked(index); });
    connect(refresh_btn_, &QPushButton::clicked, this, [this] { refresh_interfaces(); });
    setup.frame_outline.apply(interface_frame_);

    verify_check_ = new QCheckBox(this);
    verify_check_->setChecked(true);
    texts_.reg(verify_check_, "option_verify");
    // The choice of leaving unchanged units alone, where the route can, grouped with the verification.
    const bool skip_choice = route_->abilities().skips_unchanged_units;
    add_padded(tab, verify_check_, QMargins(16, 6, 16, skip_choice ? 4 : 16), 0, Qt::AlignLeft);
    if (skip_choice) {
        skip_unchanged_check_ = new QCheckBox(this);
        skip_unchanged_check_->setChecked(true);
        texts_.reg(skip_unchanged_check_, "option_skip_unchanged");
        add_padded(tab, skip_unchanged_check_, QMargins(16, 0, 16, 16), 0, Qt::AlignLeft);
    }

    build_buttons(tab);

    job_area_ = new JobArea(texts_, setup.frame_outline, this);
    connect(job_area_->cancel_button(), &QPushButton::clicked, this, [this] { cancel_job(); });
    add_padded(tab, job_area_, QMargins(0, 0, 0, 18));
    phase_ticker_ = new QTimer(this);
    phase_ticker_->setInterval(1000);
    connect(phase_ticker_, &QTimer::timeout, this, [this] { show_phase_elapsed(); });
    listing_timer_ = new QTimer(this);
    listing_timer_->setInterval(setup.listing_interval_ms);
    connect(listing_timer_, &QTimer::timeout, this, [this] { relist(); });

    tab->addStretch(1);
}

void FlashTab::build_interface_frame(QVBoxLayout *tab)
{
    // Every route's frame has one layout: the list taking the width, the refresh button at its right.
    const flash_route::TargetWords words = route_->target_words();
    interface_frame_ = new LabelledFrame(this);
    texts_.reg(interface_frame_, words.list_title, "title");
    auto *row = new QHBoxLayout(interface_frame_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    target_combo_ = new QComboBox(interface_frame_);
    target_combo_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // An empty list says what to do rather than nothing.
    texts_.reg(target_combo_, words.empty_list, "placeholderText");
    auto *combo_cell = new QHBoxLayout;
    combo_cell->setContentsMargins(CELL_PAD, 18, CELL_PAD, 18);
    combo_cell->addWidget(target_combo_);
    row->addLayout(combo_cell, 1);
    refresh_btn_ = new QPushButton(interface_frame_);
    texts_.reg(refresh_btn_, "refresh");
    auto *button_cell = new QHBoxLayout;
    button_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    button_cell->addWidget(refresh_btn_);
    row->addLayout(button_cell);
    add_padded(tab, interface_frame_, QMargins(16, 14, 16, 14));
}

void FlashTab::build_buttons(QVBoxLayout *tab)
{
    // Flash and erase share the row equally, 16 pixels apart.
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 8, 16, 16);
    buttons->setSpacing(16);
    flash_btn_ = new QPushButton(this);
    theme::set_role(flash_btn_, theme::ROLE_PRIMARY);
    texts_.reg(flash_btn_, "flash_button");
    erase_btn_ = new QPushButton(this);
    theme::set_role(erase_btn_, theme::ROLE_SECONDARY);
    texts_.reg(erase_btn_, "erase_button");
    connect(flash_btn_, &QPushButton::clicked, this, [this] { start_flash(); });
    connect(erase_btn_, &QPushButton::clicked, this, [this] { start_erase(); });
    buttons->addWidget(flash_btn_, 1);
    buttons->addWidget(erase_btn_, 1);
    tab->addLayout(buttons);
}

const std::optional<QString> &FlashTab::bin_path() const
{
    return firmware_frame_->bin_path();
}

const std::optional<QString> &FlashTab::browsed_bin_path() const
{
    return firmware_frame_->browsed_bin_path();
}

const std::optional<QString> &FlashTab::imported_bin_path() const
{
    return firmware_frame_->imported_bin_path();
}

const QString &FlashTab::firmware_source() const
{
    return firmware_frame_->source();
}

void FlashTab::retranslate()
{
    firmware_frame_->retranslate();
    job_area_->retranslate();
    // A phase label shown during a job gives way to the running status in the new language until the next;
    // the window's own texts (bytes, the bootloader wait, the summary) show again in the new language.
    last_phase_.reset();
    if (busy_state_)
        show_running_status();
    else if (last_summary_)
        show_idle_status();
    else
        update_status(status_key_, status_running_);
}

// ---- the interface list ------------------------------------------------------------------------

void FlashTab::refresh_ports()
{
    if (route_->abilities().listing_opens_targets)
        return;
    listing_ = 0;
    show_targets(route_->list_targets(!profile_.uses_mcp2221_controller()), false);
}

void FlashTab::refresh_interfaces(bool check_tools)
{
    // "dfu-util -l" opens every DFU device: it must not reach the board a job is writing.
    if (busy()) {
        if (route_->abilities().listing_opens_targets)
            flasher_core::target_listing::log_skipped_while_busy(app_data::append_history);
        return;
    }
    if (!route_->abilities().listing_opens_targets) {
        refresh_ports();
        return;
    }
    start_listing({.check_tools = check_tools});
}

void FlashTab::start_first_listing()
{
    start_listing({.check_tools = route_->abilities().listing_opens_targets});
}

void FlashTab::relist()
{
    // Skipped rather than queued: the next turn comes soon enough, and a listing never waits for a job.
    if (busy_state_ || busy() || listing_running())
        return;
    // Entries replaced under an open list would move what the user is about to pick.
    if (target_combo()->view()->isVisible())
        return;
    start_listing({.quiet = true});
}

void FlashTab::start_listing(ListingOrder order)
{
    // Numbers unique across tabs, so that a listing started by a tab since rebuilt is never shown.
    static std::atomic<std::uint64_t> listings{0};
    listing_ = ++listings;
    listing_quiet_ = order.quiet;
    // The periodic listing follows the tab's first one (after the window's first paint, or a system switch).
    if (listing_timer_->interval() > 0 && !listing_timer_->isActive())
        listing_timer_->start();
    // On the window's threads, not the tab's: a listing still running when a system switch drops this tab
    // ends on its own (its result is no longer shown) and is waited for when the window goes.
    listing_thread_ = connection_.jobs().start(
        [queue = connection_.queue(), route = route_, gate = device_gate_,
         listing = detail::TargetListing{.system_id = profile_.id,
                                         .number = listing_,
                                         .check_tools_first = order.check_tools,
                                         .quiet = order.quiet,
                                         .every_port = !profile_.uses_mcp2221_controller()}] {
            detail::run_target_listing_job(queue, *route, listing, *gate);
        });
}

void FlashTab::on_targets_listed(const TargetsListed &listed)
{
    if (listing_ == 0 || listed.system_id != profile_.id || listed.listing != listing_)
        return;
    listing_ = 0;
    // A quiet listing that failed leaves the list as it was: the next one may do better.
    if (listed.failed && listing_quiet_)
        return;
    show_targets(listed.targets, listing_quiet_);
}

void FlashTab::on_dfu_tool_missing(const DfuToolMissing &missing)
{
    if (missing.system_id != profile_.id)
        return;
    dialogs_.error(window(), texts_.qt("dfu_util_unavailable_title"), QString::fromStdString(missing.message));
}

QString FlashTab::target_text(const flash_route::Target &target) const
{
    if (!target.port || !profile_.uses_mcp2221_controller())
        return QString::fromStdString(target.port ? target.port->text() : target.label);
    // An ECU's bridge: its generic name; with several ECUs side by side, what tells them apart instead, their
    // bridge's serial number or USB place (the generic name, the same for all, would push it out of sight
    // at the window's narrowest).
    const port_finder::PortCandidate &port = *target.port;
    std::string identity = texts_.t("usb_interface_generic");
    if (targets_.size() > 1) {
        if (!port.serial_number.empty())
            identity = texts_.t("interface_serial_number", {{"serial", port.serial_number}});
        else if (!port.usb_location.empty())
            identity = port.identity_text();
    }
    return QString::fromStdString(port.device + " — " + identity);
}

void FlashTab::show_targets(std::vector<flash_route::Target> targets, bool quiet)
{
    const std::optional<flash_route::Target> selected = selected_target();
    const bool changed = targets != targets_;
    targets_ = std::move(targets);

    QComboBox *list = target_combo();
    list->clear();
    for (const flash_route::Target &target : targets_)
        list->addItem(target_text(target));
    // The same unit stays selected while it is listed; while a connection is held, its interface is the
    // one selected: the list never points at another unit than the connection's.
    const std::optional<std::string> held = connection_.held_interface();
    int kept = held ? target_index(*held) : -1;
    if (kept < 0 && selected)
        kept = target_index(selected->id);
    list->setCurrentIndex(kept >= 0 ? kept : targets_.empty() ? -1 : 0);

    if (!quiet || changed)
        log_listing();
}

void FlashTab::log_listing() const
{
    flasher_core::target_listing::log_listed(route_->road(), targets_, app_data::append_history);
}

std::optional<flash_route::Target> FlashTab::selected_target() const
{
    const int index = target_combo()->currentIndex();
    if (index < 0 || index >= static_cast<int>(targets_.size()))
        return std::nullopt;
    return targets_[static_cast<size_t>(index)];
}

std::optional<std::string> FlashTab::selected_port_device() const
{
    if (!route_->abilities().targets_held_by_connection)
        return std::nullopt;
    const std::optional<flash_route::Target> target = selected_target();
    return target ? std::optional<std::string>(target->id) : std::nullopt;
}

int FlashTab::target_index(const std::string &id) const
{
    for (std::size_t i = 0; i < targets_.size(); ++i)
        if (targets_[i].id == id)
            return static_cast<int>(i);
    return -1;
}

void FlashTab::on_target_picked(int index)
{
    const std::optional<std::string> held = connection_.held_interface();
    if (!held || index < 0 || index >= static_cast<int>(targets_.size()))
        return;
    if (targets_[static_cast<std::size_t>(index)].id == *held)
        return;
    if (connection_.release_for_other_interface())
        return;
    // A job drives the unit: the connection stays, and so does the interface it is to.
    const int kept = target_index(*held);
    if (kept >= 0)
        target_combo_->setCurrentIndex(kept);
}

// ---- flash and erase ---------------------------------------------------------------------------

std::optional<flash_route::Target> FlashTab::target_for_job()
{
    std::optional<flash_route::Target> target = selected_target();
    if (!target)
        dialogs_.warning(window(), app_title(), texts_.qt(route_->target_words().none_selected));
    return target;
}

void FlashTab::note_job_start()
{
    note_several_interfaces(targets_.size());
    // Only where the system waits for the bootloader entered by hand.
    note_manual_boot(profile_);
}

void FlashTab::start_flash()
{
    if (busy())
        return;
    const std::optional<QString> &bin_path = firmware_frame_->bin_path();
    if (!bin_path || bin_path->isEmpty()) {
        const char *key = firmware_frame_->imported_source() ? "no_imported_firmware_selected" : "no_bin_selected";
        dialogs_.warning(window(), app_title(), texts_.qt(key));
        return;
    }
    std::optional<flash_route::Target> target = target_for_job();
    if (!target)
        return;
    if (const auto refusal = route_->refuse_before_flash(*bin_path, *target, app_data::append_history)) {
        dialogs_.error(window(), texts_.qt("error_title"), QString::fromStdString(*refusal));
        return;
    }
    note_job_start();
    flash_route::FlashOrder order;
    order.bin_path = *bin_path;
    order.where.target = std::move(*target);
    order.verify = verify_check_->isChecked();
    if (skip_unchanged_check_ && !skip_unchanged_check_->isChecked())
        order.unchanged_units = fw::UnchangedUnits::rewrite;
    if (!image_accepted(order.bin_path))
        return;
    order.image_check = firmware_image::ImageCheck::accept_any; // looked at above, with the user's word when it was odd
    JobCard card = job_card(JobCard::Kind::flash, order.bin_path);
    run_job([route = route_, order = std::move(order)](const JobContext &context) mutable {
        detail::run_flash_job(context, *route, std::move(order));
    }, std::move(card));
}

JobCard FlashTab::job_card(JobCard::Kind kind, const std::optional<QString> &file) const
{
    JobCard card;
    card.kind = kind;
    card.system_id = profile_.id;
    card.unit = target_combo()->currentText();
    if (file) {
        card.file_name = QFileInfo(*file).fileName();
        try {
            const auto image = firmware_image::read_firmware(*file);
            card.bytes = image.size();
            card.digest = QString::fromLatin1(
                QCryptographicHash::hash(QByteArrayView(image.data(), static_cast<qsizetype>(image.size())),
                                         QCryptographicHash::Sha256)
                    .toHex()
                    .left(DIGEST_HEX_DIGITS));
        } catch (const firmware_image::ImageError &) {
            // The job says what is wrong with the file; the card names it only.
        }
    }
    return card;
}

void FlashTab::run_job(std::function<void(const JobContext &)> body, JobCard card)
{
    job_area_->show_card(std::move(card));
    set_busy(true);
    job_started_ = now_();
    JobContext context = connection_.start_job();
    job_stop_ = context.stop;
    // A listing under way ends before the job reaches the device.
    flash_thread_ = connection_.jobs().start(
        [context = std::move(context), body = std::move(body), gate = device_gate_] {
            const std::lock_guard hold(*gate);
            body(context);
        },
        job_stop_);
}

void FlashTab::stop_for_closing()
{
    if (!busy() || stopping_for_closing_)
        return;
    stopping_for_closing_ = true;
    request_job_stop();
    update_status("status_stopping", true);
}

void FlashTab::request_job_stop()
{
    if (busy() && job_stop_)
        job_stop_->request();
}

flasher_core::UnitRelease FlashTab::release_unit_now()
{
    return busy() && job_stop_ ? job_stop_->release_unit_now() : flasher_core::UnitRelease::no_unit;
}

bool FlashTab::image_accepted(const QString &bin_path)
{
    std::optional<std::string> problem;
    try {
        problem = firmware_image::image_start_problem(firmware_image::read_firmware(bin_path));
    } catch (const firmware_image::ImageError &) {
        return true; // the job reports what is wrong with the file itself
    }
    if (!problem)
        return true;
    const std::string message = firmware_image::unexpected_image_message(*problem);
    const bool go_on = dialogs_.ask_yes_no(
        window(), texts_.qt("unexpected_image_title"),
        name_unit(QString::fromStdString(texts_.t("unexpected_image_body", {{"message", message}}))));
    app_data::append_history(flasher_core::report_text::unexpected_image_answer_line(message, go_on));
    return go_on;
}

void FlashTab::start_erase()
{
    if (busy())
        return;
    if (!dialogs_.ask_yes_no(window(), texts_.qt("erase_confirm_title"), name_unit(texts_.qt("erase_confirm_body"))))
        return;
    std::optional<flash_route::Target> target = target_for_job();
    if (!target)
        return;
    note_job_start();
    run_job([route = route_, target = std::move(*target)](const JobContext &context) {
        detail::run_erase_job(context, *route, target);
    }, job_card(JobCard::Kind::erase, std::nullopt));
}

QString FlashTab::name_unit(const QString &question) const
{
    QString unit;
    if (busy_state_ && job_area_->job()) {
        unit = job_area_->job()->unit;
    } else {
        if (target_combo()->currentIndex() >= 0)
            unit = target_combo()->currentText();
    }
    if (unit.isEmpty())
        return question;
    return QString::fromStdString(texts_.t(route_->target_words().unit_question, {{"unit", unit.toStdString()}}))
           + QStringLiteral("\n\n") + question;
}

void FlashTab::cancel_job()
{
    if (!busy() || cancelling_ || stopping_for_closing_)
        return;
    cancelling_ = true;
    app_data::append_history(flasher_core::report_text::cancel_requested_line());
    request_job_stop();
    job_area_->cancel_button()->setEnabled(false);
    job_area_->show_boot_countdown(std::nullopt);
    update_status("status_cancelling", true);
}

void FlashTab::show_phase_elapsed()
{
    // Only a phase that is shown by its label alone: bytes and the bootloader wait have their own counts.
    if (!busy_state_ || stopping_for_closing_ || cancelling_ || transfer_ || boot_wait_)
        return;
    const double lasted = std::chrono::duration<double>(now_() - phase_started_).count();
    if (lasted < PHASE_ELAPSED_AFTER_S)
        return;
    const QString what = last_phase_ ? QString::fromStdString(flasher_core::report_text::phase_label(*last_phase_))
                                     : texts_.qt(status_key_);
    set_status_text(elapsed_text(texts_, what, lasted));
}

void FlashTab::show_overall_progress()
{
    const int percent = static_cast<int>(std::lround(fraction_ * 100.0));
    job_area_->show_progress(percent, estimate_.seconds_left(), busy_state_);
}

// ---- job results -------------------------------------------------------------------------------

void FlashTab::show_phase(flasher_core::Phase phase)
{
    last_phase_ = phase;
    phase_started_ = now_();
    transfer_.reset();
    boot_wait_.reset();
    job_area_->show_boot_countdown(std::nullopt);
    if (stopping_for_closing_ || cancelling_)
        return; // the line says the job is being stopped
    // The manual wait is said by its instruction and countdown, whose figures follow at once.
    if (phase == flasher_core::Phase::waiting_for_manual_boot)
        return;
    set_status_text(QString::fromStdString(flasher_core::report_text::phase_label(phase)));
}

void FlashTab::show_progress(double fraction)
{
    fraction_ = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0; // NaN too shows an empty bar
    show_overall_progress();
}

void FlashTab::show_transfer(const TransferProgress &transfer)
{
    transfer_ = transfer.count;
    estimate_.add(fraction_, transfer.at);
    show_overall_progress();
    if (!stopping_for_closing_ && !cancelling_)
        set_status_text(transfer_text(texts_, transfer.count));
}

void FlashTab::show_boot_wait(const BootWaitTick &tick)
{
    boot_wait_ = tick.wait;
    if (stopping_for_closing_ || cancelling_)
        return;
    // The seconds left, counted as boot_wait_text counts those waited: whole seconds, never below zero.
    const double elapsed = std::clamp(tick.wait.elapsed_s, 0.0, tick.wait.limit_s);
    const long long waited = static_cast<long long>(std::floor(elapsed));
    job_area_->show_boot_countdown(std::max(0LL, std::llround(tick.wait.limit_s) - waited));
    set_status_text(boot_wait_text(texts_, tick.wait));
}

void FlashTab::show_running_status()
{
    if (stopping_for_closing_)
        update_status("status_stopping", true);
    else if (cancelling_)
        update_status("status_cancelling", true);
    else if (boot_wait_)
        set_status_text(boot_wait_text(texts_, *boot_wait_));
    else if (transfer_)
        set_status_text(transfer_text(texts_, *transfer_));
    else
        update_status(status_key_, status_running_);
}

void FlashTab::show_idle_status()
{
    if (!last_summary_) {
        update_status("status_ready");
        return;
    }
    // Ready, with the last job's summary in place of the empty line.
    status_key_ = "status_ready";
    status_running_ = false;
    set_status_text(summary_text(texts_, *last_summary_));
}

bool FlashTab::finish_job(JobSummary summary)
{
    summary.seconds = std::chrono::duration<double>(now_() - job_started_).count();
    last_summary_ = std::move(summary);
    transfer_.reset();
    boot_wait_.reset();
    if (!stopping_for_closing_)
        return true;
    set_busy(false);
    emit ended_for_closing();
    return false;
}

void FlashTab::on_flash_done(const FlashDone &done)
{
    JobSummary summary;
    summary.outcome = JobSummary::Outcome::flashed;
    summary.bytes = done.result.bytes_written;
    if (done.result.verified)
        summary.verification = JobSummary::Verification::verified;
    if (!finish_job(std::move(summary)))
        return;
    update_status("status_success");
    // What the unit still needs (a power cycle after a failed restart) or what the erase may have reached
    // goes with the result, in the core's words.
    QString notes;
    for (const auto &note : {done.result.restart_failure, done.result.erase_warning})
        if (note)
            notes += "\n\n" + QString::fromStdString(*note);
    if (!notes.isEmpty())
        dialogs_.warning(window(), texts_.qt("flash_success_title"), texts_.qt("flash_success_body") + notes);
    else
        dialogs_.info(window(), texts_.qt("flash_success_title"), texts_.qt("flash_success_body"));
    set_busy(false);
}

void FlashTab::on_erase_done()
{
    JobSummary summary;
    summary.outcome = JobSummary::Outcome::erased;
    if (!finish_job(std::move(summary)))
        return;
    update_status("status_success");
    dialogs_.info(window(), texts_.qt("erase_success_title"), texts_.qt("erase_success_body"));
    set_busy(false);
}

void FlashTab::on_job_error(const JobError &error)
{
    using End = JobError::End;
    JobSummary summary;
    summary.message = error.message;
    summary.outcome = error.end == End::cancelled             ? JobSummary::Outcome::cancelled
                      : error.end == End::written_unverified ? JobSummary::Outcome::written_unverified
                                                             : JobSummary::Outcome::failed;
    const QString message = QString::fromStdString(error.message);
    if (stopping_for_closing_ && error.end == End::cancelled
        && error.unit_left == flasher_core::UnitLeft::to_write_again) {
        // The window is about to go: what the unit now holds is said before it does.
        dialogs_.warning(window(), texts_.qt("job_cancelled_title"), message);
    }
    if (!finish_job(std::move(summary)))
        return;
    // A cable pulled during the job: its own error says the link was lost, so the connection that went
    // with the cable is closed now, quietly, rather than announced by a second box after this one.
    connection_.close_if_unplugged();
    // The core's message, unchanged: its causes are in the history log only.
    switch (error.end) {
    case End::cancelled:
        update_status("status_cancelled");
        dialogs_.warning(window(), texts_.qt("job_cancelled_title"), message);
        break;
    case End::written_unverified:
        update_status("status_written_unverified");
        dialogs_.warning(window(), texts_.qt("flash_unverified_title"), message);
        break;
    case End::failed:
        update_status("status_failed");
        // A tool's raw output is for support: behind the details button, the sentence alone in the box.
        if (!error.details.empty())
            dialogs_.error_with_details(window(), texts_.qt("error_title"), message, texts_.qt("details_button"),
                                        QString::fromStdString(error.details));
        else
            dialogs_.error(window(), texts_.qt("error_title"), message);
        break;
    }
    set_busy(false);
}

// ---- firmware import ---------------------------------------------------------------------------

void FlashTab::start_import()
{
    QPushButton *button = firmware_frame_->import_button();
    if (import_busy() || !button)
        return;
    button->setEnabled(false);
    set_status_text(texts_.qt("importing_in_progress"));
    JobContext context = connection_.start_job(); // no bridge turn is used: the import never waits for one
    context.bridge_turn.reset();
    import_thread_ = connection_.jobs().start([context = std::move(context)] { detail::run_import_job(context); });
}

void FlashTab::end_import()
{
    if (QPushButton *import = firmware_frame_->import_button())
        import->setEnabled(!busy_state_);
    // An import may end during a flash, or after one whose summary the line keeps.
    if (busy_state_)
        show_running_status();
    else
        show_idle_status();
}

void FlashTab::on_import_done(const ImportDone &done)
{
    end_import();
    // A result for a system that is no longer selected is dropped.
    if (done.system_id != profile_.id || !firmware_frame_->import_row())
        return;
    const std::size_t found = done.firmwares.size();
    firmware_frame_->show_imported(done.firmwares);
    if (found == 0) {
        dialogs_.info(window(), texts_.qt("import_none_found_title"), texts_.qt("import_none_found_body"));
        return;
    }
    // Nothing is picked for the user: the line says what was found and that a choice is awaited.
    if (!busy_state_)
        set_status_text(QString::fromStdString(texts_.t("import_found", {{"count", std::to_string(found)}})));
}

void FlashTab::on_import_failed(const ImportFailed &failure)
{
    end_import();
    // A result for a system that is no longer selected is dropped.
    if (failure.system_id != profile_.id || !firmware_frame_->import_row())
        return;
    dialogs_.error(window(), texts_.qt("import_failed_title"),
                   QString::fromStdString(texts_.t("import_failed_body", {{"detail", failure.detail},
                                                                          {"advice", texts_.t(failure.advice_key)}})));
}

void FlashTab::set_busy(bool busy)
{
    busy_state_ = busy;
    last_phase_.reset();
    flash_btn_->setEnabled(!busy);
    erase_btn_->setEnabled(!busy);
    lock_form(busy);
    connection_.refresh_button();
    job_area_->cancel_button()->setEnabled(busy);
    if (busy) {
        last_summary_.reset();
        transfer_.reset();
        boot_wait_.reset();
        fraction_ = 0.0;
        estimate_.reset();
        phase_started_ = now_();
        update_status("status_running", true);
        phase_ticker_->start();
    } else {
        phase_ticker_->stop();
        // A board flashed through DFU runs its application: it has left DFU mode, and leaves the list now
        // rather than at the next turn of the periodic listing (or never, without one).
        if (route_->abilities().listing_opens_targets && !stopping_for_closing_)
            start_listing({.quiet = true});
        stopping_for_closing_ = false;
        cancelling_ = false;
        fraction_ = 0.0;
        job_area_->show_card(std::nullopt);
        job_area_->show_boot_countdown(std::nullopt);
        show_idle_status();
    }
    show_overall_progress();
    emit job_running_changed(busy);
}

void FlashTab::lock_form(bool locked)
{
    // The job keeps the file, the interface and the options it was started with: none of them may be
    // changed meanwhile, lest the window show another choice than the one being written.
    firmware_frame_->set_locked(locked);
    if (QPushButton *import = firmware_frame_->import_button())
        import->setEnabled(!locked && !import_busy());
    const std::initializer_list<QWidget *> options{target_combo_, verify_check_, skip_unchanged_check_};
    for (QWidget *control : options)
        if (control)
            control->setEnabled(!locked);
    refresh_btn_->setEnabled(!locked);
}

void FlashTab::update_status(const std::string &key, bool running)
{
    status_key_ = key;
    status_running_ = running;
    set_status_text(key == "status_ready" ? QString() : texts_.qt(key));
}

void FlashTab::set_status_text(const QString &text)
{
    job_area_->status_label()->setText(text);
    emit status_text_changed(text);
}

} // namespace gui
