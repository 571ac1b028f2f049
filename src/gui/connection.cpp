// The connection to the ECU's bridge: the connect button, the connection job, disconnecting, the
// periodic unplug check, and what closing the window does to the connection (see flasher_app.h for
// the rules on who drives the bridge).
#include <QCloseEvent>
#include <QPushButton>
#include <QTimer>

#include "flasher_core/app_data.h"
#include "gui/flasher_app.h"

namespace gui {

namespace app_data = flasher_core::app_data;

void FlasherApp::refresh_connect_button()
{
    if (!connect_btn_)
        return;
    if (connecting_)
        apply_connect_button_state(ConnectState::Connecting);
    else if (controller_)
        apply_connect_button_state(ConnectState::Connected);
    else
        apply_connect_button_state(ConnectState::Disconnected);
    // A running flash job keeps it disabled whatever the state.
    if (busy_state_)
        connect_btn_->setEnabled(false);
}

void FlasherApp::apply_connect_button_state(ConnectState state)
{
    switch (state) {
    case ConnectState::Disconnected:
        connect_btn_->setText(qt("connect_button"));
        theme::set_role(connect_btn_, nullptr);
        connect_btn_->setEnabled(true);
        break;
    case ConnectState::Connecting:
        connect_btn_->setText(qt("connecting_status"));
        theme::set_role(connect_btn_, nullptr);
        connect_btn_->setEnabled(false);
        break;
    case ConnectState::Connected:
        // The button shows the state, not the action: a click on it disconnects.
        connect_btn_->setText(qt("connected_status"));
        theme::set_role(connect_btn_, theme::ROLE_CONNECTED);
        connect_btn_->setEnabled(true);
        break;
    }
}

void FlasherApp::toggle_connection()
{
    if (connecting_)
        return;
    if (controller_)
        disconnect_ecu();
    else
        connect_ecu();
}

void FlasherApp::connect_ecu()
{
    confirm_multi_device_if_needed(port_candidates_.size());
    connecting_ = true;
    refresh_connect_button();
    // Kept in no slot: connecting_ tracks it until its message is handled.
    start_daemon([context = start_job_context()] { detail::run_connection_job(context); });
}

void FlasherApp::close_connection(std::shared_ptr<Controller> controller)
{
    if (!controller)
        return;
    // Leaves BOOT0 and RESET inactive (best effort, never throws); the device closes with the last
    // reference, which is this one since no job runs.
    controller->close();
}

void FlasherApp::disconnect_ecu()
{
    // A job is driving the bridge through this connection.
    if (busy() || busy_advanced())
        return;
    close_connection(std::exchange(controller_, nullptr));
    app_data::append_history("Déconnecté du calculateur.");
    refresh_connect_button();
}

void FlasherApp::check_connection_alive()
{
    // Nothing but the port listing: the check never talks to the bridge, which a job may be using.
    if (controller_ && !connecting_ && !busy() && !busy_advanced()) {
        if (flasher_core::port_finder::find_mcp2221_ports(options_.platform.list_ports).empty())
            handle_unexpected_disconnect();
    }
    if (!closed_)
        connection_timer_->start();
}

void FlasherApp::handle_unexpected_disconnect()
{
    close_connection(std::exchange(controller_, nullptr));
    app_data::append_history("Calculateur débranché de façon inattendue.");
    refresh_connect_button();
    refresh_ports();
    dialogs_->warning(this, qt("ecu_disconnected_title"), qt("ecu_disconnected_body"));
}

void FlasherApp::on_close()
{
    closed_ = true;
    poll_timer_->stop();
    connection_timer_->stop();
    if (!controller_)
        return; // nothing open, or a connection job still opening one: nothing to release
    if (busy() || busy_advanced()) {
        // A job drives the bridge through this connection. Wait for the operation under way (a RESET
        // pulse, an exchange) and keep every further one from starting: the lock is never given back,
        // since the process ends right after the window.
        std::unique_lock<std::recursive_mutex> operation = controller_->operation_lock();
        (void)operation.release();
        return;
    }
    close_connection(std::exchange(controller_, nullptr));
}

void FlasherApp::closeEvent(QCloseEvent *event)
{
    on_close();
    event->accept();
}

} // namespace gui
