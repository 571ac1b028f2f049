// Entry point of the windowed program. It reads no command-line argument.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "flasher_core/build_info.h"
#include "gui/app_main.h"
#include "gui/flasher_app.h"

namespace {

int run(int &argc, char **argv)
{
    // Never destroyed: the process ends with std::_Exit while worker threads may still hold Qt objects.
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
            auto window = std::make_unique<gui::FlasherApp>();
            if constexpr (exit_at_first_paint)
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
