// dfu-throughput: what driving dfu-util through dfu_flash costs over running the tool's command lines
// bare.
//
// Both write the same image with verification into a simulated STM32F405 DfuSe bootloader (the stand-in
// libusb under Debian's dfu-util 0.11), each round from a chip in DFU mode with its flash erased:
//
// - ours: dfu_flash::flash_firmware with verification, through the QProcess runner, every log line
//   appended to the history log as the window does (one append each), progress and phase callbacks
//   taken. Timed from the call to its return: the write, the read-back and its comparison, the restart.
// - bare: the same three dfu-util command lines, started one after the other with their output merged
//   into a pipe and read whole at the end, and nothing else (no parsing, no logging, no comparison).
//   Timed from the first start to the last exit. Any caller that keeps the tool's output for support
//   pays for that pipe: dfu-util writes each line unbuffered, a few thousand writes on a 1 MiB flash.
// - for reference, the same bare runs with their output sent to the null device (no pipe at all).
//
// Rounds alternate between them; the medians are compared. Target: ours / bare at most 1.05. The CPU
// time this process spent in each of our flashes (reading the output, logging, comparing) is printed
// too: on a loaded machine it is the steadier figure of what we add.
//
// The simulated chip announces --poll-ms (default 1) as bwPollTimeout for each operation, and dfu-util
// sleeps that long before asking again: most of a run's time, and what a busy machine stretches most.
//
// usage: dfu-throughput [--size BYTES|NK|NM] [--rounds N] [--poll-ms N] [--no-history]
// (--no-history: our log lines are counted but not written, to show what the history log costs)
// exit status: 0 target met, 1 target missed, 2 a run failed, 64 bad usage.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dfuse_sim_state.h"
#include "flasher_core/app_data.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/errors.h"

namespace {

namespace dfu = flasher_core::dfu_flash;
namespace pr = flasher_core::process_runner;

constexpr double TARGET_RATIO = 1.05;

std::optional<std::uint64_t> parse_size(const std::string &text)
{
    try {
        std::size_t used = 0;
        std::uint64_t n = std::stoull(text, &used, 0);
        const std::string unit = text.substr(used);
        if (unit == "K")
            n *= 1024;
        else if (unit == "M")
            n *= 1024 * 1024;
        else if (!unit.empty())
            return std::nullopt;
        return n;
    } catch (...) {
        return std::nullopt;
    }
}

double own_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A chip in DFU mode, erased, as at the start of every round.
void fresh_chip(const dfuse_sim::SimDir &sim)
{
    sim.write_state(0, {});
    sim.write_flash(0, std::vector<std::uint8_t>(dfuse_sim::FLASH_SIZE, 0xFF));
    sim.clear_events();
}

enum class Output { pipe, null_device };

bool run_bare(const QProcessEnvironment &env, const QStringList &args, Output output)
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (output == Output::null_device) {
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
    } else {
        p.setProcessChannelMode(QProcess::MergedChannels);
    }
    p.start(QStringLiteral("dfu-util"), args);
    const bool ok = p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output == Output::pipe)
        p.readAll();
    return ok;
}

// The three command lines one after the other from a fresh chip; seconds, or a negative value on failure.
double time_bare(const dfuse_sim::SimDir &sim, const QProcessEnvironment &env, const std::vector<QStringList> &lines,
                 const QString &read_back, Output output)
{
    fresh_chip(sim);
    QFile::remove(read_back);
    QElapsedTimer clock;
    clock.start();
    for (const QStringList &args : lines) {
        if (!run_bare(env, args, output)) {
            std::fprintf(stderr, "dfu-throughput: bare run failed: dfu-util %s\n", args.join(u' ').toLocal8Bit().constData());
            return -1;
        }
    }
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::uint64_t size = 1024 * 1024;
    int rounds = 5;
    bool history = true;
    int poll_ms = dfuse_sim::SimConfig{}.poll_ms;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            const auto s = parse_size(argv[++i]);
            if (!s || *s == 0 || *s > dfuse_sim::FLASH_SIZE) {
                std::fprintf(stderr, "dfu-throughput: size must be 1 byte to 1M\n");
                return 64;
            }
            size = *s;
        } else if (a == "--no-history") {
            history = false;
        } else if (a == "--poll-ms" && i + 1 < argc) {
            poll_ms = std::atoi(argv[++i]);
            if (poll_ms < 0)
                return 64;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1)
                return 64;
        } else {
            std::fprintf(stderr, "usage: dfu-throughput [--size BYTES|NK|NM] [--rounds N] [--poll-ms N] [--no-history]\n");
            return 64;
        }
    }
    if (QStandardPaths::findExecutable(QStringLiteral("dfu-util")).isEmpty()) {
        std::fprintf(stderr, "dfu-throughput: dfu-util is not installed (scripts/install-deps)\n");
        return 2;
    }

    QTemporaryDir work;
    // The history log of our runs goes there, not into the user's data folder.
    qputenv("APPDATA", work.path().toLocal8Bit());
    const QString sim_path = QDir(work.path()).filePath(QStringLiteral("sim"));
    QDir().mkpath(sim_path);
    const dfuse_sim::SimDir sim(sim_path.toStdString());
    dfuse_sim::SimConfig config;
    config.poll_ms = poll_ms;
    sim.write_config(config);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(DFUSE_SIM_LIBUSB_DIR));
    env.insert(QString::fromLatin1(dfuse_sim::DIR_ENV), sim_path);
    pr::QtProcessRunner runner(env);
    const dfu::DfuTool tool{runner, QDir(work.path()).filePath(QStringLiteral("resources"))};

    std::mt19937 gen(1);
    QByteArray image(static_cast<qsizetype>(size), '\0');
    for (auto &b : image)
        b = static_cast<char>(gen());
    const QString image_path = QDir(work.path()).filePath(QStringLiteral("image.bin"));
    {
        QFile f(image_path);
        f.open(QIODevice::WriteOnly);
        f.write(image);
    }

    fresh_chip(sim);
    const auto devices = dfu::list_devices(tool);
    if (devices.size() != 1) {
        std::fprintf(stderr, "dfu-throughput: the simulated chip is not listed\n");
        return 2;
    }
    const dfu::DfuDeviceCandidate device = devices.front();
    const QString read_back = QDir(work.path()).filePath(QStringLiteral("bare-read-back.bin"));
    const std::vector<QStringList> bare_lines = {dfu::detail::write_arguments(device, image_path, false),
                                                 dfu::detail::read_back_arguments(device, size, read_back),
                                                 dfu::detail::restart_arguments(device)};

    std::printf("dfu-throughput: %llu bytes with verification, dfu-util 0.11 on the simulated STM32F405 "
                "(poll %d ms), %d rounds\n",
                static_cast<unsigned long long>(size), poll_ms, rounds);
    std::vector<double> ours, bare, bare_null, cpu;
    std::size_t log_lines = 0;
    for (int r = 0; r < rounds; ++r) {
        fresh_chip(sim);
        QElapsedTimer clock;
        const double cpu_before = own_cpu_seconds();
        clock.start();
        try {
            const auto result = dfu::flash_firmware(
                tool, {image_path, device, true},
                {[&](const std::string &line) {
                     ++log_lines;
                     if (history)
                         flasher_core::app_data::append_history(line);
                 },
                 [](double) {}, [](flasher_core::Phase) {}});
            if (!result.verified)
                throw std::runtime_error("not verified");
        } catch (const std::exception &e) {
            std::fprintf(stderr, "dfu-throughput: our flash failed: %s\n", flasher_core::diagnostic_str(e).c_str());
            return 2;
        }
        ours.push_back(clock.nsecsElapsed() / 1e9);
        cpu.push_back(own_cpu_seconds() - cpu_before);

        const double piped = time_bare(sim, env, bare_lines, read_back, Output::pipe);
        const double nulled = time_bare(sim, env, bare_lines, read_back, Output::null_device);
        if (piped < 0 || nulled < 0)
            return 2;
        bare.push_back(piped);
        bare_null.push_back(nulled);
        std::printf("  round %d   ours %7.3f s   bare %7.3f s   bare to null %7.3f s   our own CPU %6.3f s\n", r + 1,
                    ours.back(), bare.back(), bare_null.back(), cpu.back());
    }

    const double o = median(ours), b = median(bare);
    const double ratio = o / b;
    std::printf("  median    ours %7.3f s   bare %7.3f s   bare to null %7.3f s   our own CPU %6.3f s\n", o, b,
                median(bare_null), median(cpu));
    std::printf("  %zu log lines a flash, %s\n", log_lines / static_cast<std::size_t>(rounds),
                history ? "each appended to the history log" : "not written (--no-history)");
    std::printf("  ours / bare to null %.4f   for reference\n", o / median(bare_null));
    std::printf("  ours / bare %.4f   target <= %.2f   %s\n", ratio, TARGET_RATIO, ratio <= TARGET_RATIO ? "met" : "MISSED");
    return ratio <= TARGET_RATIO ? 0 : 1;
}
