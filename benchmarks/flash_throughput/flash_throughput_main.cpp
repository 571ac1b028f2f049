// flash-throughput: how close a serial flash with verification comes to what the bootloader line allows,
// and how it compares with Debian's stm32flash doing the same job.
//
// Both tools write and verify the same image into a simulated STM32F405 bootloader served on a
// pseudo-terminal with the timing model on: 115200 baud at 11 bits a byte (8E1), 1 ms before every reply,
// and the chip's datasheet erase and programming times. Each tool gets a fresh chip, erased, in its
// bootloader awaiting 0x7F.
//
// - Ours: flash_worker::flash_firmware with the generic UART profile (manual boot: the first
//   synchronisation attempt succeeds), verification on, through the default serial link (Qt SerialPort
//   opened by path), on a worker thread as the window runs it. Timed from the call to its return.
// - stm32flash: `stm32flash -b 115200 -m 8n1 -w IMAGE -v` on the same pty (8n1 because a Linux pty
//   carries no parity bit; run in a session whose controlling terminal is the pty, since it only takes
//   /dev/tty* names). Timed from launch to exit.
//
// Printed for each tool: wall time; the link limit computed from the bytes it actually exchanged (see
// link_limit.h for the formula: bytes both ways x 11 / 115200 + replies x 1 ms + modelled erase and
// programming time); what it erased; where the time beyond the limit went. Then ours / limit (target: at
// most 1.03), ours / stm32flash (target: at most 1.00), and a verdict.
//
// Both tools erase the sectors the image covers, except that stm32flash (0.7) mass-erases when the image
// reaches the end of the flash, while we still erase sector by sector (8.55 s against 8 s on a full F405).
// The comparison with stm32flash is then also given with the erase times equalised (our time with
// stm32flash's modelled erase time in place of ours), and the verdict uses that one.
//
// usage: flash-throughput [--size 256K|1M|BYTES] [--no-stm32flash]
// exit status: 0 targets met, 1 a target missed, 2 a run failed, 64 bad usage.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flasher_core/app_data.h"
#include "flasher_core/errors.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/systems.h"
#include "link_limit.h"
#include "sim/stm32_sim.h"
#include "sim/stm32_sim_pty.h"

namespace {

using namespace std::chrono_literals;
using flash_throughput::LinkLimit;
using tovan::sim::Bytes;
using tovan::sim::SimTime;
using tovan::sim::Stm32PtyServer;
using tovan::sim::Stm32Sim;
using tovan::sim::Stm32SimOptions;

constexpr std::size_t DEFAULT_IMAGE_SIZE = 256 * 1024;
constexpr double LIMIT_TARGET = 1.03;
constexpr double STM32FLASH_TARGET = 1.00;
constexpr SimTime REPLY_LATENCY = 1ms;

struct Options {
    std::size_t image_size = DEFAULT_IMAGE_SIZE;
    bool with_stm32flash = true;
};

// What one tool did to its chip, and how long it took.
struct ToolRun {
    std::string tool;
    bool ok = false;
    std::string failure;
    double seconds = 0;
    Bytes host;
    Bytes chip;
    std::vector<tovan::sim::Stm32EraseRecord> erases;
    std::vector<tovan::sim::Stm32CommandRecord> commands;
    bool image_in_flash = false;
    LinkLimit limit;
    // On the chip's clock, which starts with the tool's timer: when the first command came in, and
    // how long the tool ran after the last one was handled (set-up and tear-down outside the exchanges).
    double first_command_s = 0;
    double after_last_command_s = 0;
    // Our log lines, appended to the history log between exchanges (one per block written).
    std::size_t log_lines = 0;
    double log_seconds = 0;
};

Stm32SimOptions bench_chip()
{
    Stm32SimOptions options;
    options.model = tovan::sim::Stm32ChipModel::f405();
    options.timing.enabled = true;
    options.timing.reply_latency = REPLY_LATENCY;
    options.boot0_high = true;
    return options;
}

double seconds(SimTime t)
{
    return std::chrono::duration<double>(t).count();
}

std::optional<std::size_t> parse_size(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t unit = 1;
    std::string digits = text;
    const char suffix = text.back();
    if (suffix == 'K' || suffix == 'k')
        unit = 1024;
    else if (suffix == 'M' || suffix == 'm')
        unit = 1024 * 1024;
    if (unit != 1)
        digits.pop_back();
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoul(digits) * unit;
}

std::optional<Options> parse_args(int argc, char **argv)
{
    Options options;
    const std::size_t flash_size = bench_chip().model.flash_size();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            const auto size = parse_size(argv[++i]);
            if (!size || *size == 0 || *size > flash_size) {
                std::cerr << "flash-throughput: --size takes 1 to " << flash_size
                          << " bytes (256K, 1M or a byte count)\n";
                return std::nullopt;
            }
            options.image_size = *size;
        } else if (arg == "--no-stm32flash") {
            options.with_stm32flash = false;
        } else {
            std::cerr << "usage: flash-throughput [--size 256K|1M|BYTES] [--no-stm32flash]\n";
            return std::nullopt;
        }
    }
    return options;
}

// A plausible firmware: a vector table (initial stack pointer, Thumb reset handler) followed by
// reproducible pseudo-random code, so no two blocks are alike and no tool can skip blank ones.
Bytes make_image(std::size_t size)
{
    Bytes image(size);
    std::uint32_t state = 0x2545F491u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<std::uint8_t>(state);
    }
    const std::uint8_t head[] = {0x00, 0x00, 0x02, 0x20, 0x89, 0x01, 0x00, 0x08};
    for (std::size_t i = 0; i < sizeof head && i < size; ++i)
        image[i] = head[i];
    return image;
}

void collect(ToolRun &run, const Stm32Sim &chip, const Bytes &image)
{
    run.host = chip.received_bytes();
    run.chip = chip.transmitted_bytes();
    run.erases = chip.erases();
    run.commands = chip.commands();
    run.image_in_flash = chip.flash_range(tovan::sim::STM32_FLASH_BASE, image.size()) == image;
    if (!run.commands.empty()) {
        run.first_command_s = seconds(run.commands.front().at);
        run.after_last_command_s = run.seconds - seconds(run.commands.back().at);
    }
    run.limit = flash_throughput::link_limit(bench_chip(), run.host, run.chip);
}

ToolRun run_ours(const QString &image_path, const Bytes &image)
{
    ToolRun run;
    run.tool = "TOVAN Programmer";
    Stm32Sim chip(bench_chip());
    Stm32PtyServer server(chip);

    flasher_core::flash_worker::FlashResult result;
    std::exception_ptr failure;
    std::string last_log_line;
    flasher_core::Callbacks callbacks;
    // Every line goes to the history log, one append each, as the window and the command line do.
    callbacks.log = [&](const std::string &line) {
        const auto before = std::chrono::steady_clock::now();
        flasher_core::app_data::append_history(line);
        run.log_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        ++run.log_lines;
        last_log_line = line;
    };

    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        try {
            flasher_core::flash_worker::FlashRequest request;
            request.bin_path = image_path;
            request.unit.port_device = server.port_path();
            request.unit.profile = flasher_core::systems::UART_GENERIC;
            request.verify = true;
            request.image_check = flasher_core::flash_worker::ImageCheck::accept_any; // random images
            result = flasher_core::flash_worker::flash_firmware(request, callbacks);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.stop();

    if (failure) {
        run.failure = flasher_core::diagnostic_str(failure);
    } else if (!result.verified) {
        run.failure = "the flash ended without a complete verification (last log line: " + last_log_line + ")";
    } else {
        run.ok = true;
    }
    collect(run, chip, image);
    return run;
}

ToolRun run_stm32flash(const QString &image_path, const Bytes &image)
{
    ToolRun run;
    run.tool = "stm32flash";
    const QString setsid = QStandardPaths::findExecutable(QStringLiteral("setsid"));
    const QString stm32flash = QStandardPaths::findExecutable(QStringLiteral("stm32flash"));
    if (setsid.isEmpty() || stm32flash.isEmpty()) {
        run.failure = "stm32flash or setsid is not installed (scripts/install-deps installs stm32flash)";
        return run;
    }

    Stm32Sim chip(bench_chip());
    Stm32PtyServer server(chip);
    // The pty becomes the controlling terminal of a new session, reached as /dev/tty.
    const QStringList arguments{
        QStringLiteral("-w"), QStringLiteral("sh"), QStringLiteral("-c"),
        QStringLiteral("pty=$1; shift; exec \"$0\" -b 115200 -m 8n1 \"$@\" /dev/tty 3<>\"$pty\""),
        stm32flash, QString::fromStdString(server.port_path()), QStringLiteral("-w"), image_path,
        QStringLiteral("-v")};
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(setsid, arguments);
    // Generous: about 60 s per 256 KiB on this line.
    const int time_limit_ms = 120000 + static_cast<int>(image.size() / 1024) * 1000;
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(time_limit_ms);
    run.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    server.stop();

    const QByteArray output = process.readAll();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        run.failure = "stm32flash failed: " + output.right(600).toStdString();
    else
        run.ok = true;
    collect(run, chip, image);
    return run;
}

// From one command to the next, the real run against the replay: what the exchanges of each kind cost
// beyond the line, as mean and median (the median ignores the machine's occasional stalls).
struct Overhead {
    double mean_us = 0;
    double median_us = 0;
};

std::optional<Overhead> overhead(const ToolRun &run, std::uint8_t code)
{
    const auto &ideal = run.limit.command_times;
    if (ideal.size() != run.commands.size())
        return std::nullopt;
    std::vector<double> over;
    for (std::size_t i = 0; i + 1 < ideal.size(); ++i) {
        if (run.commands[i].code != code)
            continue;
        const SimTime real_gap = run.commands[i + 1].at - run.commands[i].at;
        const SimTime ideal_gap = ideal[i + 1] - ideal[i];
        over.push_back(std::chrono::duration<double, std::micro>(real_gap - ideal_gap).count());
    }
    if (over.empty())
        return std::nullopt;
    Overhead o;
    for (const double v : over)
        o.mean_us += v / static_cast<double>(over.size());
    std::nth_element(over.begin(), over.begin() + static_cast<std::ptrdiff_t>(over.size() / 2), over.end());
    o.median_us = over[over.size() / 2];
    return o;
}

std::size_t count_commands(const ToolRun &run, std::uint8_t code)
{
    std::size_t n = 0;
    for (const auto &command : run.commands)
        n += command.code == code && command.accepted;
    return n;
}

void print_run(const ToolRun &run)
{
    const LinkLimit &l = run.limit;
    std::printf("\n%s\n", run.tool.c_str());
    if (!run.ok)
        std::printf("  FAILED: %s\n", run.failure.c_str());
    std::printf("  time                 %9.3f s\n", run.seconds);
    std::printf("  link limit           %9.3f s = %.3f line + %.3f latency + %.3f erase + %.3f programming\n",
                seconds(l.total), seconds(l.line), seconds(l.latency), seconds(l.erase), seconds(l.program));
    std::printf("    exchanged          %zu bytes to the chip, %zu from it, %zu replies\n", l.host_bytes,
                l.chip_bytes, l.replies);
    std::printf("    commands           %zu write, %zu read, %zu erase; replay %s\n",
                count_commands(run, 0x31), count_commands(run, 0x11),
                count_commands(run, 0x44) + count_commands(run, 0x43),
                l.transcript_replayed ? "matches byte for byte" : "DOES NOT MATCH (figure invalid)");
    std::printf("  erased               %s\n",
                flash_throughput::describe_erases(bench_chip().model, run.erases).c_str());
    std::printf("  image in flash       %s\n", run.image_in_flash ? "yes" : "NO");
    std::printf("  first command at     %9.3f s; ran %.3f s after the last one\n", run.first_command_s,
                run.after_last_command_s);
    if (run.log_lines > 0)
        std::printf("  history log          %9.3f s in %zu lines\n", run.log_seconds, run.log_lines);
    const auto write_over = overhead(run, 0x31);
    const auto read_over = overhead(run, 0x11);
    if (write_over && read_over)
        std::printf("  over the limit       block write %.0f us (median %.0f), block read %.0f us (median %.0f)\n",
                    write_over->mean_us, write_over->median_us, read_over->mean_us, read_over->median_us);
    if (l.total.count() > 0) {
        const double over = run.seconds - seconds(l.total);
        std::printf("  time / limit         %9.4f  (%+.3f s, %+.0f us per reply)\n", run.seconds / seconds(l.total),
                    over, l.replies ? over / static_cast<double>(l.replies) * 1e6 : 0.0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto options = parse_args(argc, argv);
    if (!options)
        return 64;

    QTemporaryDir work;
    if (!work.isValid()) {
        std::cerr << "flash-throughput: no temporary folder: " << work.errorString().toStdString() << "\n";
        return 2;
    }
    // The history log of our run goes there too, not into the user's data folder.
    qputenv("APPDATA", work.path().toLocal8Bit());
    const Bytes image = make_image(options->image_size);
    const QString image_path = work.filePath(QStringLiteral("image.bin"));
    {
        QFile file(image_path);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(image.data()), static_cast<qint64>(image.size()))
                   != static_cast<qint64>(image.size())) {
            std::cerr << "flash-throughput: cannot write the image: " << file.errorString().toStdString() << "\n";
            return 2;
        }
    }

    const auto chip = bench_chip();
    std::printf("Flash with verification into a simulated %s bootloader on a pseudo-terminal\n",
                chip.model.name.c_str());
    std::printf("line: %d baud, %d bits a byte, %.1f ms reply latency; chip: datasheet erase and programming "
                "times\n",
                chip.timing.baud_rate, chip.timing.bits_per_byte, seconds(chip.timing.reply_latency) * 1e3);
    std::printf("image: %zu bytes (%.0f KiB)\n", image.size(), static_cast<double>(image.size()) / 1024);
    std::printf("link limit = (bytes to the chip + bytes from it) x %d / %d s + replies x %.0f ms\n"
                "             + modelled erase time + modelled programming time\n",
                chip.timing.bits_per_byte, chip.timing.baud_rate, seconds(chip.timing.reply_latency) * 1e3);
    std::fflush(stdout);

    const ToolRun ours = run_ours(image_path, image);
    print_run(ours);
    std::fflush(stdout);

    std::optional<ToolRun> theirs;
    if (options->with_stm32flash) {
        theirs = run_stm32flash(image_path, image);
        print_run(*theirs);
    }

    const bool ours_valid = ours.ok && ours.image_in_flash && ours.limit.transcript_replayed;
    const bool theirs_valid = theirs && theirs->ok && theirs->image_in_flash && theirs->limit.transcript_replayed;
    std::printf("\nSummary (%zu bytes)\n", image.size());
    std::printf("  ours                 %9.3f s\n", ours.seconds);
    std::printf("  link limit           %9.3f s\n", seconds(ours.limit.total));
    const double ratio_limit = ours.seconds / seconds(ours.limit.total);
    std::printf("  ours / limit         %9.4f  (target <= %.2f)\n", ratio_limit, LIMIT_TARGET);
    std::optional<double> ratio_tool;
    if (theirs) {
        std::printf("  stm32flash           %9.3f s\n", theirs->seconds);
        if (theirs_valid) {
            const double raw = ours.seconds / theirs->seconds;
            const double equalised =
                (ours.seconds - seconds(ours.limit.erase) + seconds(theirs->limit.erase)) / theirs->seconds;
            if (ours.limit.erase == theirs->limit.erase) {
                std::printf("  ours / stm32flash    %9.4f  (target <= %.2f; both erased the same)\n", raw,
                            STM32FLASH_TARGET);
            } else {
                std::printf("  ours / stm32flash    %9.4f  as run (modelled erase: ours %.3f s, stm32flash %.3f s)\n",
                            raw, seconds(ours.limit.erase), seconds(theirs->limit.erase));
                std::printf("  ours / stm32flash    %9.4f  with stm32flash's erase time in place of ours "
                            "(target <= %.2f)\n",
                            equalised, STM32FLASH_TARGET);
            }
            ratio_tool = equalised;
            // The history log is written between exchanges, one line per block: show what the link
            // client alone achieves, for reference (the verdict keeps the whole time).
            if (ours.log_seconds > 0)
                std::printf("  ours / stm32flash    %9.4f  for reference, without our %.3f s of history-log appends\n",
                            equalised - ours.log_seconds / theirs->seconds, ours.log_seconds);
        }
    }

    if (!ours_valid || (theirs && !theirs_valid)) {
        std::printf("verdict: NO FIGURE - a run failed or its transcript could not be replayed\n");
        return 2;
    }
    const bool limit_met = ratio_limit <= LIMIT_TARGET;
    const bool tool_met = !ratio_tool || *ratio_tool <= STM32FLASH_TARGET;
    std::printf("verdict: %s - %s %.3f x the link limit (target %.2f)%s\n",
                limit_met && tool_met ? "TARGETS MET" : "TARGET MISSED", limit_met ? "within" : "above",
                ratio_limit, LIMIT_TARGET,
                !ratio_tool ? ", stm32flash not run"
                : tool_met  ? ", no slower than stm32flash"
                            : ", slower than stm32flash");
    return limit_met && tool_met ? 0 : 1;
}
