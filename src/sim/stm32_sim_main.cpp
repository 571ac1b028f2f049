// stm32-sim: a simulated STM32 system bootloader on a pseudo-terminal.
//
// Prints the pty's path as the first line of stdout, then serves until killed or until stdin closes.
// SIGUSR1 acts as the board's boot button (reset into the bootloader).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"
#include "sim/stm32_sim_pty.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#ifndef STDIN_FILENO
#define STDIN_FILENO 0
#endif

namespace {

// The handler may only write a sig_atomic_t; the press itself is handled later, by on_wake on the
// serving thread.
volatile std::sig_atomic_t boot_button_pressed = 0;

extern "C" void on_sigusr1(int)
{
    // Only records the press; the chip is not touched inside the handler.
    boot_button_pressed = 1;
}

void usage(std::ostream &out)
{
    out << "usage: stm32-sim [options]\n"
           "  --model f405|f103|h743|g474|h723\n"
           "                        chip model (default f405: STM32F405, ID 0x413, Extended Erase;\n"
           "                        f103: STM32F103 medium density, ID 0x410, older Erase only;\n"
           "                        h743: STM32H743, ID 0x450, Extended Erase;\n"
           "                        g474: STM32G474, ID 0x469, Extended Erase and Get Checksum;\n"
           "                        h723: STM32H723, ID 0x483, Extended Erase and Get Checksum)\n"
           "  --read-protected      read-out protection on: Read Memory is refused\n"
           "  --timing              line at 115200 baud (11 bits a byte), datasheet erase/program times\n"
           "  --latency-ms X        delay before each reply, in milliseconds (also without --timing)\n"
           "  --boot0-low           start with BOOT0 low: the application runs until SIGUSR1\n"
           "  --trace               one line per command on stderr\n"
           "  --ignore-stdin        keep serving when stdin closes (stop with a signal)\n"
           "  --preload FILE        start with FILE programmed at the start of flash (the rest erased)\n"
           "  --dump FILE           write the whole flash to FILE when stdin closes\n"
           "Prints the pseudo-terminal's path on the first line; SIGUSR1 = boot button.\n";
}

} // namespace

int main(int argc, char **argv)
{
    using namespace tovan::sim;
    Stm32SimOptions options;
    bool trace = false;
    bool watch_stdin = true;
    std::string preload_path;
    std::string dump_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and skips it. When the option is last, the program
        // exits with 64, the same status the other bad options return.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "stm32-sim: " << arg << " needs a value\n";
                std::exit(64);
            }
            return argv[++i];
        };
        if (arg == "--model") {
            const auto model = Stm32ChipModel::by_name(value());
            if (!model) {
                std::cerr << "stm32-sim: unknown model (f405, f103, h743, g474 or h723)\n";
                return 64;
            }
            options.model = *model;
        } else if (arg == "--read-protected") {
            options.read_protected = true;
        } else if (arg == "--timing") {
            options.timing.enabled = true;
        } else if (arg == "--latency-ms") {
            char *end = nullptr;
            const std::string text = value();
            const double ms = std::strtod(text.c_str(), &end);
            // Rejects text with no number, trailing characters or a negative value: "2.5" passes,
            // but "2.5ms" and "-1" do not.
            if (end == text.c_str() || *end != '\0' || ms < 0) {
                std::cerr << "stm32-sim: bad latency\n";
                return 64;
            }
            // Fractional milliseconds are kept down to SimTime's resolution, so 2.5 gives 2.5 ms
            // rather than 2 or 3.
            options.timing.reply_latency = std::chrono::duration_cast<SimTime>(std::chrono::duration<double, std::milli>(ms));
        } else if (arg == "--boot0-low") {
            options.boot0_high = false;
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "--ignore-stdin") {
            watch_stdin = false;
        } else if (arg == "--preload") {
            preload_path = value();
        } else if (arg == "--dump") {
            dump_path = value();
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "stm32-sim: unknown option " << arg << "\n";
            usage(std::cerr);
            return 64;
        }
    }

    try {
        Stm32Sim chip(options);
        if (!preload_path.empty()) {
            std::ifstream in(preload_path, std::ios::binary);
            // Reads the whole file as raw bytes; an empty file gives an empty image.
            const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file that could not be opened leaves the stream failed and not at end, which is
            // reported with status 66.
            if (!in.good() && !in.eof()) {
                std::cerr << "stm32-sim: cannot read " << preload_path << "\n";
                return 66;
            }
            // An image exactly the flash size is accepted; one byte more is refused with status
            // 65.
            if (image.size() > chip.model().flash_size()) {
                std::cerr << "stm32-sim: " << preload_path << " is larger than the flash\n";
                return 65;
            }
            chip.preload_flash(STM32_FLASH_BASE, image);
        }
        PtyPair pty;
        RealClock clock;
#ifdef SIGUSR1
        std::signal(SIGUSR1, on_sigusr1);
#endif
        // The path is the first stdout line, and endl flushes it, so a parent reading the pipe
        // gets it before serving starts.
        std::cout << pty.slave_path() << std::endl;

        // Runs on each turn of the serve loop, so the boot button and tracing are handled here
        // rather than in the signal handler.
        auto on_wake = [&] {
            if (boot_button_pressed) {
                // Cleared before the reset, so a press that arrives while it runs is seen on the
                // next turn.
                boot_button_pressed = 0;
                // Brings the chip to the present first, so the reset comes after the events
                // already due.
                chip.advance_to(clock.now());
                chip.enter_bootloader();
                if (trace)
                    std::cerr << "stm32-sim: boot button\n";
            }
            // A long-running simulator keeps no history: only what is traced is needed, once.
            if (!trace) {
                chip.clear_logs();
                return;
            }
            // Only the commands logged since the last clear_logs are printed, so each command is
            // traced once.
            const auto commands = chip.commands();
            for (std::size_t traced = 0; traced < commands.size(); ++traced) {
                char line[96];
                // A line longer than the buffer is cut to fit.
                std::snprintf(line, sizeof line, "stm32-sim: %.6f command 0x%02X %s\n",
                              std::chrono::duration<double>(commands[traced].at).count(),
                              static_cast<unsigned>(commands[traced].code),
                              commands[traced].accepted ? "ACK" : "NACK");
                std::cerr << line;
            }
            chip.clear_logs();
        };
        // Without stdin watching, the stop descriptor is -1, so only a signal ends serving.
        const bool ok = serve_stm32_on_pty(chip, pty, clock, watch_stdin ? STDIN_FILENO : -1, on_wake);
        // The dump is written whether serving ended normally or the pty failed.
        if (!dump_path.empty()) {
            const Bytes flash = chip.flash();
            std::ofstream out(dump_path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
            // A failed open or write shows up here as a failed flush and is reported with status
            // 73.
            if (!out.flush()) {
                std::cerr << "stm32-sim: cannot write " << dump_path << "\n";
                return 73;
            }
        }
        // 0 when stdin closed, 74 when the pty failed.
        return ok ? 0 : 74;
    } catch (const std::exception &e) {
        std::cerr << "stm32-sim: " << e.what() << "\n";
        // Errors thrown while building the chip or the pty, or while serving, end here with status
        // 71.
        return 71;
    }
}
