// The window's connection to the ECU's bridge: the connect button's states, the connection job,
// disconnecting, the periodic unplug check, the bridge lock, and what every job takes from the window
// when it starts.
//
// Who may drive the ECU's bridge, and when. The bridge answers one exchange at a time and its pins
// decide whether the chip runs, so:
// - The window holds its connection as a shared_ptr; every job that uses it holds a copy, so the
//   controller outlives any job that drives it.
// - One window-wide bridge lock is held by every job that opens or drives a bridge: the connection job
//   around the controller's construction, a flash or erase job around the whole procedure (with the
//   window's connection or a temporary one of its own), the advanced job around its read or write. It is
//   first come first served in the order the window starts the jobs (start_job), so a flash started during
//   a connection job waits for it (the status line shows status_running meanwhile); two bridge users never
//   interleave or configure pins concurrently.
// - The connection is to the bridge of the interface chosen in the flash tab when the button is pressed,
//   never simply the first bridge listed; with several ECUs plugged in and no certain tie, nothing is
//   opened. The unplug check looks for that interface, so unplugging another ECU leaves it connected.
// - The UI thread itself closes the connection (disconnect, unplug check, system switch, close) only when
//   no flash, erase or advanced job runs: a disconnect and the check are ignored then, a switch refused.
// - Closing the window while such a job runs does not release the connection: the window takes the
//   connection's operation lock and keeps it, so the process, which leaves right after by an immediate exit
//   (app/main.cpp), never stops in the middle of a bridge operation such as a RESET pulse (the chip would
//   stay in reset). Only a window that is destroyed instead (the tests, any other owner) gives the lock back
//   (give_back_bridge), and then waits for the job to reach its next safe point and end.
//   Closing while idle releases BOOT0 and RESET; during a connection job there is nothing to release.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flasher_core/bridge_tie.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "gui/jobs.h"

class QPushButton;
class QTimer;
class QWidget;

namespace gui {

class Dialogs;
class Texts;

class Connection : public QObject {
    Q_OBJECT
public:
    struct Setup {
        const Texts &texts;
        Dialogs &dialogs;
        QWidget *window; // what its boxes belong to
        flasher_core::Platform platform;
        std::shared_ptr<MessageQueue> queue;
        // The window's job threads, where every part starts its jobs.
        JobThreads &jobs;
        int check_interval_ms;
        // A flash, erase or advanced job is driving the bridge through this connection.
        std::function<bool()> bridge_jobs_running;
        // The flash tab is in its busy state: the connect button stays disabled whatever the state.
        std::function<bool()> flash_busy_state;
        // How many serial interfaces the flash tab lists (noted in the history when several).
        std::function<std::size_t()> interface_count;
        // The serial interface chosen in the flash tab: the connection is to its ECU's bridge.
        std::function<std::optional<std::string>()> selected_interface;
    };

    Connection(Setup setup, QObject *parent);

    // The selected system: what the connection job connects to and what jobs take with them.
    void set_profile(const flasher_core::systems::SystemProfile &profile);
    // The connect button of the current content; none on the generic systems.
    void set_button(QPushButton *button);
    // The button's text, role and state again (after a language change, a busy change).
    void refresh_button();
    // Arms the periodic unplug check.
    void start_checks();

    bool connecting() const { return connecting_; }
    bool connected() const { return controller_ != nullptr; }
    // The unit the open connection drives: its interface and bridge. None when disconnected.
    std::optional<flasher_core::bridge_tie::Tie> unit() const;
    // The interface the connection holds: the open connection's, or the one a connection job is opening
    // (empty when it was opened with no interface chosen). None when neither.
    std::optional<std::string> held_interface() const;

    // What a job starting now takes with it, its turn on the bridge included: jobs get the bridge in the
    // order they are started here. The generic systems use no bridge and take no turn.
    JobContext start_job();
    // Where the window's jobs run: each part starts its jobs there, with the context start_job() gave.
    JobThreads &jobs() const { return setup_.jobs; }
    // Where the window's jobs post their messages; for a job that needs no context (a listing).
    const std::shared_ptr<MessageQueue> &queue() const { return setup_.queue; }

    // The connect button's click: connects, or disconnects when connected.
    void toggle();
    // Another interface was picked in the flash tab: the connection to the unit it held is closed, on the
    // normal disconnect path. Refused (false, nothing closed) while a connection job, a flash, erase or
    // advanced job runs, as a disconnect is; true when no connection is held any more.
    bool release_for_other_interface();
    // Closes the connection before another system is selected.
    void close_for_system_switch();
    // The window is closing: the check stops, and the connection is released unless a job drives it.
    void close_window();
    // The window is being destroyed (never in the shipped program, which leaves by an immediate exit first):
    // the check stops, and the operation lock that close_window() kept from a job is given back, so that the
    // job can run to its next safe point and be waited for. UI thread only, like close_window().
    void give_back_bridge();
    // A flash or erase job has failed: when the cable went with it, the connection is closed and the
    // unplug logged as the check does, but without its box (the job's error already says the link was lost).
    void close_if_unplugged();

    void on_connect_done(const ConnectDone &done);
    void on_connect_failed(const ConnectFailed &failed);

signals:
    // The connected ECU has left the listing; the connection is closed and the box is about to show.
    void unplugged();
    // The connection was opened or closed, or a connection job started or ended: unit() may differ.
    void unit_changed();

private:
    enum class State { Disconnected, Connecting, Connected };

    void apply_button_state(State state);
    void connect_ecu();
    void disconnect_ecu();
    void check_alive();
    void handle_unexpected_disconnect();
    // Closes the connection of an ECU no longer listed and says so in the history.
    void close_unplugged();
    // Whether the connected ECU's serial interface is still listed. Needs an open connection.
    bool own_port_present() const;
    // Releases BOOT0 and RESET and drops the window's reference; never fails.
    static void close_connection(std::shared_ptr<Controller> controller);

    Setup setup_;
    const flasher_core::systems::SystemProfile *profile_ = nullptr;
    QPointer<QPushButton> button_;
    std::shared_ptr<Controller> controller_;
    std::shared_ptr<BridgeQueue> bridge_queue_ = std::make_shared<BridgeQueue>();
    bool connecting_ = false;
    std::string connecting_port_; // the interface the connection job is opening
    QTimer *check_timer_ = nullptr;
    bool closed_ = false;
    // The connection's operation lock, kept from the job that drove the bridge when the window closed.
    std::unique_lock<std::recursive_mutex> kept_operation_;
};

// How the window names a unit: its interface, and with several bridges plugged in its bridge's serial
// number or USB place, as the interface list shows them ("VECU1 (n° de série VB1002)"); a connection made
// with no interface chosen is named by its bridge.
std::string unit_text(const flasher_core::bridge_tie::Tie &unit, const Texts &texts);

} // namespace gui
