// The entry point's logic, kept out of main.cpp so that its failure handling can be tested.
#pragma once

#include <QApplication>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>

#include "gui/dialogs.h"

namespace gui {

// A QApplication that turns an exception escaping an event handler into the end of the event loop
// with status 1, keeping the failure for run_main_window to report (Qt itself cannot carry exceptions
// through its event loop).
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
    // The failure caught since the last call, if any.
    std::exception_ptr take_failure();

private:
    std::exception_ptr failure_;
};

// Loads the tables every part of the program reads (catalogue, translations) before any window exists.
void preload_core_tables();

// Reports a failure of preload_core_tables: its diagnostic to standard error, then an error box titled
// "TOVAN Programmer" with "Erreur fatale au démarrage (import) :", a line break and the message.
// Returns 1, the exit status; a failure while showing the box is ignored.
int report_load_failure(const std::exception_ptr &failure, Dialogs &dialogs);

// Creates the window with `make_window`, runs the event loop until the window is closed and returns the
// exit status: 0 after a normal close; 1 when the construction or the event loop fails, after writing the
// failure to standard error and showing "Erreur fatale au démarrage :", a line break and the message.
//
// `leave`, when given, is called with that status once the event loop is over (and the failure, if any,
// reported), while the window still exists, and does not return: the shipped programs end the process there
// (leave_at_once). Without it the window is destroyed before returning, which ends its background work
// (FlasherApp::end_background_work).
int run_main_window(const std::function<std::unique_ptr<QWidget>()> &make_window, Dialogs &dialogs,
                    const std::function<void(int status)> &leave = {});

// Ends the process at once with `status`, standard output and error flushed: no destructor, no exit
// handler, no waiting for a thread. See app/main.cpp for why the programs leave this way.
[[noreturn]] void leave_at_once(int status);

// Start-up measurement: the first time `window` is painted, prints "shown" on standard output and ends
// the process with status 0.
void exit_when_first_painted(QWidget *window);

} // namespace gui
