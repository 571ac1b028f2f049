// The UI thread's side of the jobs: the queue poll and its handlers, the busy state of the flash tab.
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "flasher_core/config.h"
#include "gui/flasher_app.h"

namespace gui {

namespace cfg = flasher_core::config;

namespace {

// One call operator per message kind, for std::visit.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

QString app_title()
{
    return QString::fromUtf8(cfg::APP_WINDOW_TITLE);
}

} // namespace

bool FlasherApp::busy() const
{
    return flash_thread_.alive();
}

bool FlasherApp::busy_advanced() const
{
    return advanced_thread_.alive();
}

bool FlasherApp::import_busy() const
{
    return import_thread_.alive();
}

bool FlasherApp::operation_running() const
{
    return busy() || busy_advanced() || connecting_ || import_busy();
}

JobContext FlasherApp::start_job_context()
{
    // The generic systems use no bridge, and take no turn on it.
    std::shared_ptr<BridgeQueue::Turn> turn;
    if (profile_->uses_mcp2221_controller())
        turn = bridge_queue_->take_turn();
    return JobContext{msg_queue_, std::move(turn), *profile_, options_.platform, controller_};
}

void FlasherApp::poll_queue()
{
    // Armed again once the drain is over, whatever happens in it: a box opened by a handler runs an
    // event loop of its own, from which the queue must not be drained again.
    struct Rearm {
        FlasherApp *app;
        ~Rearm()
        {
            if (!app->closed_)
                app->poll_timer_->start();
        }
    } rearm{this};
    while (std::optional<Message> message = msg_queue_->take())
        dispatch(*message);
}

void FlasherApp::dispatch(const Message &message)
{
    std::visit(Overloaded{
                   [this](const PhaseText &m) { set_status_text(QString::fromStdString(m.label)); },
                   [this](const Progress &m) { show_progress(m.fraction); },
                   [this](const FlashDone &m) { on_flash_done(m); },
                   [this](const EraseDone &) { on_erase_done(); },
                   [this](const JobError &m) { on_job_error(m); },
                   // Sets the choices of the advanced tab and the confirmed values: handled with that tab.
                   [](const AdvState &) {},
                   [this](const AdvApplied &m) { on_adv_applied(m); },
                   // Error box and return to the confirmed choices of the advanced tab: handled with that tab.
                   [](const AdvApplyFailed &) {},
                   [this](const ConnectDone &m) { on_connect_done(m); },
                   [this](const ConnectFailed &) { on_connect_failed(); },
                   // Fills the import list with the imported firmwares: handled with the import job.
                   [](const ImportDone &) {},
                   [this](const ImportFailed &m) { on_import_failed(m); },
               },
               message);
}

void FlasherApp::show_progress(double fraction)
{
    fraction = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0; // NaN too shows an empty bar
    if (progress_)
        progress_->setValue(static_cast<int>(std::lround(fraction * 100.0)));
}

void FlasherApp::on_flash_done(const FlashDone &done)
{
    update_status("status_success");
    // Only a serial flash can have skipped its verification (the chip refused the read-back).
    const auto &reason = done.result.verify_skipped_reason;
    if (reason && !reason->empty())
        dialogs_->warning(this, qt("flash_verify_refused_title"), qt("flash_verify_refused_body"));
    else
        dialogs_->info(this, qt("flash_success_title"), qt("flash_success_body"));
    set_busy(false);
}

void FlasherApp::on_erase_done()
{
    update_status("status_success");
    dialogs_->info(this, qt("erase_success_title"), qt("erase_success_body"));
    set_busy(false);
}

void FlasherApp::on_job_error(const JobError &error)
{
    update_status("status_failed");
    // The core's message, unchanged: its causes are in the history log only.
    dialogs_->error(this, qt("error_title"), QString::fromStdString(error.message));
    set_busy(false);
}

void FlasherApp::on_adv_applied(const AdvApplied &applied)
{
    confirmed_values_ = applied.settings.values;
    dialogs_->info(this, app_title(), qt("advanced_apply_success"));
}

void FlasherApp::on_connect_done(const ConnectDone &done)
{
    controller_ = done.controller;
    connecting_ = false;
    refresh_connect_button();
    // With the advanced tab unlocked, its options are read through the new connection (with that tab).
}

void FlasherApp::on_connect_failed()
{
    controller_.reset();
    connecting_ = false;
    refresh_connect_button();
    // The cause is in the history log; the box says what to check.
    dialogs_->error(this, qt("connect_failed_title"), qt("connect_failed_body"));
}

void FlasherApp::on_import_failed(const ImportFailed &failure)
{
    if (import_btn_)
        import_btn_->setEnabled(true);
    update_status("status_ready");
    // A result for a system that is no longer selected is dropped.
    if (failure.system_id != profile_->id)
        return;
    dialogs_->error(this, qt("import_failed_title"),
                    QString::fromStdString(t("import_failed_body", {{"detail", failure.detail}})));
}

void FlasherApp::set_busy(bool busy)
{
    busy_state_ = busy;
    if (flash_btn_)
        flash_btn_->setEnabled(!busy);
    if (erase_btn_)
        erase_btn_->setEnabled(!busy);
    refresh_connect_button();
    if (busy) {
        update_status("status_running", true);
    } else {
        update_status("status_ready");
        if (progress_)
            progress_->setValue(0);
    }
}

} // namespace gui
