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
namespace fw = flasher_core::flash_worker;

namespace {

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
    switch (message.kind) {
    case MessageKind::phase_text:
        set_status_text(QString::fromStdString(std::any_cast<const std::string &>(message.payload)));
        break;
    case MessageKind::progress: {
        double fraction = std::any_cast<double>(message.payload);
        fraction = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0; // NaN too shows an empty bar
        if (progress_)
            progress_->setValue(static_cast<int>(std::lround(fraction * 100.0)));
        break;
    }
    case MessageKind::flash_done:
        on_flash_done(message.payload);
        break;
    case MessageKind::erase_done:
        on_erase_done();
        break;
    case MessageKind::error:
        on_job_error(message.payload);
        break;
    case MessageKind::adv_state:
        // Sets the choices of the advanced tab and the confirmed values: handled with that tab.
        break;
    case MessageKind::adv_applied:
        on_adv_applied(message.payload);
        break;
    case MessageKind::adv_apply_failed:
        // Error box and return to the confirmed choices of the advanced tab: handled with that tab.
        break;
    case MessageKind::connect_done:
        on_connect_done(message.payload);
        break;
    case MessageKind::connect_failed:
        on_connect_failed();
        break;
    case MessageKind::import_done:
        // Fills the import list with the imported firmwares: handled with the import job.
        break;
    case MessageKind::import_failed:
        on_import_failed(message.payload);
        break;
    }
}

void FlasherApp::on_flash_done(const std::any &payload)
{
    update_status("status_success");
    // Only a serial flash can have skipped its verification (the chip refused the read-back).
    const auto *result = std::any_cast<fw::FlashResult>(&payload);
    if (result && result->verify_skipped_reason && !result->verify_skipped_reason->empty())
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

void FlasherApp::on_job_error(const std::any &payload)
{
    update_status("status_failed");
    // The core's message, unchanged: its causes are in the history log only.
    dialogs_->error(this, qt("error_title"), QString::fromStdString(std::any_cast<const std::string &>(payload)));
    set_busy(false);
}

void FlasherApp::on_adv_applied(const std::any &payload)
{
    confirmed_values_ = std::any_cast<const flasher_core::mcp2221_advanced::AdvancedSettings &>(payload).values;
    dialogs_->info(this, app_title(), qt("advanced_apply_success"));
}

void FlasherApp::on_connect_done(const std::any &payload)
{
    controller_ = std::any_cast<std::shared_ptr<Controller>>(payload);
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

void FlasherApp::on_import_failed(const std::any &payload)
{
    const auto &failure = std::any_cast<const ImportFailure &>(payload);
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
