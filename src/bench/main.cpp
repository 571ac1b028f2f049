// The virtual bench program: the main window of the program, wired to a simulated ECU, with a small
// control window beside it to change the chip, pull the USB cable and press the boot button. Every
// flow of the window can be tried with it, without hardware. It reads no command-line argument.

#include "bench/bench_controls.h"
#include "bench/bench_wiring.h"
#include "gui/app_main.h"
#include "gui/flasher_app.h"

namespace {

int run(int &argc, char **argv)
{
    // Never destroyed: the process ends with std::_Exit while the window still exists, as the program does.
    new gui::Application(argc, argv);
    gui::QtDialogs dialogs;
    try {
        gui::preload_core_tables();
    } catch (...) {
        return gui::report_load_failure(std::current_exception(), dialogs);
    }
    // Outlives the window: the window and its jobs reach the virtual ECU through it.
    std::unique_ptr<bench::BenchWiring> wiring;
    return gui::run_main_window(
        [&wiring]() -> std::unique_ptr<QWidget> {
            // A second ECU stands ready beside the first, unplugged until the bench's button plugs it in.
            bench::BenchSettings settings;
            settings.ecus = 2;
            wiring = std::make_unique<bench::BenchWiring>(settings);
            wiring->unplug(1);
            gui::FlasherAppOptions options;
            wiring->configure(options);
            auto window = std::make_unique<gui::FlasherApp>(options);
            auto *controls = new bench::BenchControls(*wiring, *window);
            controls->show();
            controls->place_beside_main_window();
            return window;
        },
        dialogs, gui::leave_at_once);
}

} // namespace

int main(int argc, char **argv)
{
    // End at once, as the program does (app/main.cpp says why).
    gui::leave_at_once(run(argc, argv));
}
