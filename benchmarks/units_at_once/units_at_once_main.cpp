// units-at-once: four units flashed at once by the command line take about the time of one, and the
// whole program stays under one core.
//
// Each run flashes one image through tovan::cli::run, in this process, into simulated Tarsels on the real
// clock with the chips' timing model on (115200 baud at 11 bits a byte, the chips' reply latency, erase and
// programming times): first one unit alone, then four at once (--port four times), each with its own
// bridge, serial link and pins. The history log goes to a temporary data folder, as the program writes it.
//
// Printed: wall time of each run, four / one against its target, and the CPU time (user + system) of the
// four-unit run over its wall time, in cores, against its target. That CPU time includes the simulated
// chips and bridges, which run in this process on the jobs' own threads: what a real line's program uses
// is less.
//
// usage: units-at-once [--kib N] (image size, default 64)
// exit status: 0 targets met, 1 a target missed, 2 a run failed, 64 bad usage.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "cli.h"
#include "sim/virtual_ecu.h"

namespace {

constexpr double TIME_TARGET = 1.1; // four at once / one alone
constexpr double CPU_TARGET = 1.0;  // cores during the four-unit run
constexpr std::size_t UNITS = 4;

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
           + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

tovan::sim::Bytes program(std::size_t size)
{
    tovan::sim::Bytes image(size);
    std::uint32_t state = 0x2545F491u;
    for (auto &byte : image) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    const std::uint8_t head[] = {0x00, 0x00, 0x02, 0x20, 0x89, 0x01, 0x00, 0x08};
    std::copy(std::begin(head), std::end(head), image.begin());
    return image;
}

struct Run {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
};

// `count` fresh units on one real clock, flashed with `image_path` by one command line.
Run flash_units(std::size_t count, const std::string &image_path)
{
    const auto clock = std::make_shared<tovan::sim::RealClock>();
    std::vector<std::unique_ptr<tovan::sim::VirtualEcu>> ecus;
    std::vector<tovan::sim::VirtualEcu *> plugged;
    std::vector<std::string> args{"flash", "--system", "tarsel", image_path};
    for (std::size_t i = 0; i < count; ++i) {
        tovan::sim::VirtualEcuOptions o;
        o.clock = clock;
        o.bridge_flash = {0x00, 0x10, 0x00, 0x00};
        o.port_name = "VECU" + std::to_string(i);
        o.bridge_serial = "VECU-" + std::to_string(i);
        o.chip.timing.enabled = true;
        ecus.push_back(std::make_unique<tovan::sim::VirtualEcu>(flasher_core::systems::TARSEL, o));
        plugged.push_back(ecus.back().get());
        args.insert(args.end(), {"--port", o.port_name});
    }
    const flasher_core::Platform platform = tovan::sim::shared_platform(plugged);
    tovan::cli::Terminal terminal;
    terminal.out = std::fopen("/dev/null", "w");
    terminal.err = stderr;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    Run run;
    run.ok = tovan::cli::run(args, terminal, platform) == tovan::cli::EXIT_OK;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu_s = cpu_seconds() - cpu_before;
    std::fclose(terminal.out);
    for (const auto &ecu : ecus)
        run.ok = run.ok && ecu->chip().flash_range(0x08000000, 16) == program(16);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::size_t kib = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kib" && i + 1 < argc)
            kib = static_cast<std::size_t>(std::stoul(argv[++i]));
        else {
            std::fprintf(stderr, "usage: units-at-once [--kib N]\n");
            return 64;
        }
    }
    QTemporaryDir appdata;
    qputenv("APPDATA", appdata.path().toLocal8Bit());
    const QString image_path = appdata.filePath("app.bin");
    {
        QFile f(image_path);
        const auto image = program(kib * 1024);
        if (!f.open(QIODevice::WriteOnly)
            || f.write(reinterpret_cast<const char *>(image.data()), static_cast<qint64>(image.size()))
                   != static_cast<qint64>(image.size()))
            return 2;
    }

    std::printf("units-at-once: %zu KiB image, Tarsel (STM32F405), real chip timing, 115200 baud 8E1\n", kib);
    const Run one = flash_units(1, image_path.toStdString());
    std::printf("  1 unit alone   : %.2f s wall, %.2f s CPU (%.2f core)\n", one.wall_s, one.cpu_s, one.cpu_s / one.wall_s);
    const Run four = flash_units(UNITS, image_path.toStdString());
    std::printf("  %zu units at once: %.2f s wall, %.2f s CPU (%.2f core)\n", UNITS, four.wall_s, four.cpu_s,
                four.cpu_s / four.wall_s);
    if (!one.ok || !four.ok) {
        std::printf("a run failed\n");
        return 2;
    }
    const double ratio = four.wall_s / one.wall_s;
    const double cores = four.cpu_s / four.wall_s;
    std::printf("  four / one     : %.3f (target <= %.2f) %s\n", ratio, TIME_TARGET, ratio <= TIME_TARGET ? "met" : "MISSED");
    std::printf("  CPU, four units: %.2f core (target < %.1f, simulated chips included) %s\n", cores, CPU_TARGET,
                cores < CPU_TARGET ? "met" : "MISSED");
    return ratio <= TIME_TARGET && cores < CPU_TARGET ? 0 : 1;
}
