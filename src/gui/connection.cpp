#include "gui/connection.h"

#include <QPushButton>
#include <QTimer>

#include "flasher_core/app_data.h"
#include "flasher_core/report_text.h"
#include "gui/dialogs.h"
#include "gui/texts.h"
#include "gui/theme.h"

namespace gui {

namespace report_text = flasher_core::report_text;
namespace app_data = flasher_core::app_data;

Connection::Connection(Setup setup, QObject *parent) : QObject(parent), setup_(std::move(setup))
{
    // Single-shot and armed again once a check is over, so a check that opens a box is never entered a
    // second time from the box's own event loop.
    check_timer_ = new QTimer(this);
    check_timer_->setSingleShot(true);
    check_timer_->setInterval(setup_.check_interval_ms);
    connect(check_timer_, &QTimer::timeout, this, [this] { check_alive(); });
}

void Connection::set_profile(const flasher_core::systems::SystemProfile &profile)
{
    profile_ = &profile;
}

void Connection::set_button(QPushButton *button)
{
    button_ = button;
    if (button)
        connect(button, &QPushButton::clicked, this, [this] { toggle(); });
    refresh_button();
}

void Connection::start_checks()
{
    check_timer_->start();
}

void Connection::refresh_button()
{
    if (!button_)
        return;
    if (connecting_)
        apply_button_state(State::Connecting);
    else if (controller_)
        apply_button_state(State::Connected);
    else
        apply_button_state(State::Disconnected);
    // A running flash job keeps it disabled whatever the state.
    if (setup_.flash_busy_state())
        button_->setEnabled(false);
}

void Connection::apply_button_state(State state)
{
    switch (state) {
    case State::Disconnected:
        button_->setText(setup_.texts.qt("connect_button"));
        theme::set_role(button_, nullptr);
        button_->setEnabled(true);
        break;
    case State::Connecting:
        button_->setText(setup_.texts.qt("connecting_status"));
        theme::set_role(button_, nullptr);
        button_->setEnabled(false);
        break;
    case State::Connected:
        // The button shows the state, not the action: a click on it disconnects.
        button_->setText(setup_.texts.qt("connected_status"));
        theme::set_role(button_, theme::ROLE_CONNECTED);
        button_->setEnabled(true);
        break;
    }
}

JobContext Connection::start_job()
{
    std::shared_ptr<BridgeQueue::Turn> turn;
    if (profile_->uses_mcp2221_controller())
        turn = bridge_queue_->take_turn();
    return JobContext{setup_.queue, std::move(turn), *profile_, setup_.platform, controller_};
}

std::optional<flasher_core::bridge_tie::Tie> Connection::unit() const
{
    if (!controller_)
        return std::nullopt;
    return controller_->tie();
}

std::optional<std::string> Connection::held_interface() const
{
    if (connecting_)
        return connecting_port_;
    if (controller_)
        return controller_->tie().port_device;
    return std::nullopt;
}

bool Connection::release_for_other_interface()
{
    if (connecting_ || setup_.bridge_jobs_running() || setup_.flash_busy_state())
        return false;
    if (controller_)
        disconnect_ecu();
    return !controller_;
}

void Connection::toggle()
{
    if (connecting_)
        return;
    if (controller_)
        disconnect_ecu();
    else
        connect_ecu();
}

void Connection::connect_ecu()
{
    note_several_interfaces(setup_.interface_count());
    connecting_ = true;
    connecting_port_ = setup_.selected_interface().value_or(std::string());
    refresh_button();
    // Kept in no slot: connecting_ tracks it until its message is handled.
    setup_.jobs.start([context = start_job(), port = connecting_port_] { detail::run_connection_job(context, port); });
    emit unit_changed();
}

void Connection::close_connection(std::shared_ptr<Controller> controller)
{
    if (!controller)
        return;
    // Leaves BOOT0 and RESET inactive (best effort, never throws); the device closes with the last
    // reference, which is this one since no job runs.
    controller->close();
}

void Connection::disconnect_ecu()
{
    // A job is driving the bridge through this connection.
    if (setup_.bridge_jobs_running())
        return;
    close_connection(std::exchange(controller_, nullptr));
    app_data::append_history(report_text::disconnected_line(report_text::Disconnection::asked));
    refresh_button();
    emit unit_changed();
}

void Connection::close_for_system_switch()
{
    if (!controller_)
        return;
    close_connection(std::exchange(controller_, nullptr));
    app_data::append_history(report_text::disconnected_line(report_text::Disconnection::system_switch));
    emit unit_changed();
}

void Connection::check_alive()
{
    // Nothing but the port listing: the check never talks to the bridge, which a job may be using. Nor
    // does it run while a job's result is still to be shown: that result speaks first (close_if_unplugged).
    if (controller_ && !connecting_ && !setup_.bridge_jobs_running() && !setup_.flash_busy_state() &&
        !own_port_present())
        handle_unexpected_disconnect();
    if (!closed_)
        check_timer_->start();
}

bool Connection::own_port_present() const
{
    // The connected ECU's own interface; another ECU coming or going changes nothing. A connection made
    // with no interface chosen (a single ECU) is still there while any bridge port is.
    const flasher_core::bridge_tie::Tie &tie = controller_->tie();
    return tie.port_device.empty()
               ? !flasher_core::port_finder::find_mcp2221_ports(setup_.platform.list_ports).empty()
               : flasher_core::bridge_tie::still_present(tie, setup_.platform.list_ports());
}

void Connection::close_if_unplugged()
{
    // The failed job has let go of the bridge before posting its error.
    if (!controller_ || connecting_ || own_port_present())
        return;
    close_unplugged();
}

void Connection::close_unplugged()
{
    close_connection(std::exchange(controller_, nullptr));
    app_data::append_history(report_text::disconnected_line(report_text::Disconnection::unplugged));
    refresh_button();
    emit unit_changed();
    emit unplugged();
}

void Connection::handle_unexpected_disconnect()
{
    close_unplugged();
    setup_.dialogs.warning(setup_.window, setup_.texts.qt("ecu_disconnected_title"),
                           setup_.texts.qt("ecu_disconnected_body"));
}

void Connection::on_connect_done(const ConnectDone &done)
{
    controller_ = done.controller;
    connecting_ = false;
    refresh_button();
    emit unit_changed();
}

void Connection::on_connect_failed(const ConnectFailed &failed)
{
    controller_.reset();
    connecting_ = false;
    refresh_button();
    emit unit_changed();
    // The cause is in the history log; the box says what to check.
    if (const auto &untied = failed.not_identified) {
        const std::string count = std::to_string(untied->bridges_present);
        const QString body = QString::fromStdString(
            untied->port_device.empty()
                ? setup_.texts.t("bridge_not_chosen_body", {{"count", count}})
                : setup_.texts.t("bridge_not_identified_body", {{"count", count}, {"port", untied->port_device}}));
        setup_.dialogs.error(setup_.window, setup_.texts.qt("bridge_not_identified_title"), body);
        return;
    }
    setup_.dialogs.error(setup_.window, setup_.texts.qt("connect_failed_title"),
                         setup_.texts.qt("connect_failed_body"));
}

void Connection::close_window()
{
    closed_ = true;
    check_timer_->stop();
    if (!controller_)
        return; // nothing open, or a connection job still opening one: nothing to release
    if (setup_.bridge_jobs_running()) {
        // A job drives the bridge through this connection. Wait for the operation under way (a RESET
        // pulse, an exchange) and keep every further one from starting: the process ends right after the
        // window, by an immediate exit, with the lock still held (give_back_bridge() only for a window that
        // is destroyed instead).
        kept_operation_ = controller_->operation_lock();
        return;
    }
    close_connection(std::exchange(controller_, nullptr));
}

void Connection::give_back_bridge()
{
    closed_ = true;
    check_timer_->stop();
    if (kept_operation_.owns_lock())
        kept_operation_.unlock();
}

std::string unit_text(const flasher_core::bridge_tie::Tie &unit, const Texts &texts)
{
    namespace tie = flasher_core::bridge_tie;
    // What told the bridge apart from the others: its serial number, or where it is plugged in.
    std::string identity;
    if (unit.basis == tie::TieBasis::serial_number
        || (unit.port_device.empty() && !unit.bridge.serial_number.empty()))
        identity = texts.t("interface_serial_number", {{"serial", unit.bridge.serial_number}});
    else if ((unit.basis == tie::TieBasis::usb_location || unit.port_device.empty()) && !unit.bridge.usb_location.empty())
        identity = tie::BridgeId{{}, {}, unit.bridge.usb_location}.text();
    const std::string name = unit.port_device.empty() ? texts.t("advanced_unit_sole_bridge") : unit.port_device;
    return identity.empty() ? name : name + " (" + identity + ")";
}

} // namespace gui
