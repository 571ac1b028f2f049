// Entry point of the windowed program. It reads no command-line argument.
//
// The program leaves by an immediate exit (gui::leave_at_once) right after the event loop, with
// the window and whatever still runs in the background left in place, on purpose:
// - A window closed during a flash or erase, as the user's session ends, keeps the bridge's operation lock
//   from the job (connection.h): the job stays parked between two bridge operations. Destroying the window
//   would give the lock back and wait for the job's exit steps, which drive the bridge again (a RESET pulse
//   to restart the unit), while the system is about to end the process: ended in the middle of that pulse,
//   the unit would stay held in reset. Leaving at once ends the process between two bridge operations.
// - Nothing else is worth waiting for at that point: a DFU listing or an import still running has nobody
//   left to show its result to, and no exit handler has anything to save (the history log is written line
//   by line, the settings when they change).
// Everything that ends the window otherwise (the tests) destroys it, which stops and waits for its jobs
// (FlasherApp::end_background_work).
#include <QGuiApplication>

#include "flasher_core/build_info.h"
#include "flasher_core/platform.h"
#include "gui/app_main.h"
#include "gui/flasher_app.h"
#include "gui/startup.h"

namespace {

int run(int &argc, char **argv)
{
    gui::startup::grow_heap_in_large_pages();
    gui::startup::begin_font_configuration(); // beside Qt's own start
    // Never destroyed: the process ends at once (see above), while the window still exists.
    auto *app = new gui::Application(argc, argv);
    app->setApplicationVersion(QString::fromUtf8(flasher_core::build_info::VERSION));
    // Names the installed desktop entry, so that Wayland desktops show its icon for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("tovan-programmer"));
    gui::QtDialogs dialogs;
    try {
        gui::preload_core_tables();
    } catch (...) {
        return gui::report_load_failure(std::current_exception(), dialogs);
    }
#ifdef TOVAN_EXIT_AT_FIRST_PAINT
    // The start-up benchmark's and the start test's build only (tovan-programmer-first-paint).
    constexpr bool exit_at_first_paint = true;
#else
    constexpr bool exit_at_first_paint = false;
#endif
    return gui::run_main_window(
        []() -> std::unique_ptr<QWidget> {
            gui::FlasherAppOptions options;
            options.platform = flasher_core::real_platform();
            auto window = std::make_unique<gui::FlasherApp>(std::move(options));
            if constexpr (exit_at_first_paint)
                gui::exit_when_first_painted(window.get());
            return window;
        },
        dialogs, gui::leave_at_once);
}

} // namespace

int main(int argc, char **argv)
{
    // Only a failure before the window gets here; it leaves the same way.
    gui::leave_at_once(run(argc, argv));
}
