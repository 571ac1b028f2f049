// Entry point of the windowed program. It reads no command-line argument.
#include <QByteArray>
#include <cstdio>
#include <cstdlib>

#include "gui/app_main.h"
#include "gui/flasher_app.h"

namespace {

int run(int &argc, char **argv)
{
    // Never destroyed: the process ends with std::_Exit while worker threads may still hold Qt objects.
    new gui::Application(argc, argv);
    gui::QtDialogs dialogs;
    try {
        gui::preload_core_tables();
    } catch (...) {
        return gui::report_load_failure(std::current_exception(), dialogs);
    }
#ifdef TOVAN_DEVELOPMENT_BUILD
    // Start-up benchmark and smoke test only: leave as soon as the window has been painted once.
    const bool exit_after_shown = qgetenv("TOVAN_EXIT_AFTER_SHOWN") == "1";
#else
    const bool exit_after_shown = false;
#endif
    return gui::run_main_window(
        [exit_after_shown]() -> std::unique_ptr<QWidget> {
            auto window = std::make_unique<gui::FlasherApp>();
            if (exit_after_shown)
                gui::exit_when_first_painted(window.get());
            return window;
        },
        dialogs);
}

} // namespace

int main(int argc, char **argv)
{
    const int status = run(argc, argv);
    // End at once: worker threads are not waited for and no exit handler runs.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
