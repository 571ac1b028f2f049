// flash-throughput: how close a serial flash comes to what the bootloader line allows, and how it
// compares with Debian's stm32flash doing the same job, in time, CPU and memory.
//
// Each case writes one image into a simulated bootloader served on a pseudo-terminal with the timing
// model on: 115200 baud at 11 bits a byte (8E1), 1 ms before every reply, the chip's datasheet erase and
// programming times. Both tools get a fresh, erased chip in its bootloader awaiting 0x7F, one after the
// other (paired), each as a process of its own so that its CPU time and peak memory are its own:
// - ours: this program again (--ours-child) running flash_worker::flash_firmware with the generic UART
//   profile through the default serial link (Qt SerialPort by path), every log line appended to a
//   history log in a temporary folder, as the window and the command line do;
// - stm32flash: `stm32flash -b 115200 -m 8n1 -w IMAGE [-v]` on the same pty (8n1: a Linux pty carries no
//   parity bit; started in a session whose controlling terminal is the pty, since it only takes /dev/tty*
//   names), under this program's --measure wrapper, which collects its resource usage;
// - a bare replay, between the two: our run's exchanges sent again to a fresh chip by a plain POSIX client
//   that waits for each whole reply and does nothing else (--replay-child). What it takes over the link
//   limit is this machine's (pty crossings, the simulator's wake-ups): no client that waits for each reply
//   can do better here.
//
// Cases: random 256 KiB and 1 MiB images on an STM32F405 with verification; a padded 256 KiB image (its
// second half 0xFF) with and without verification; a random 256 KiB image on an STM32G474 model, whose
// bootloader lists Get Checksum, with verification; and on an STM32H723 model, which lists it too, a random
// 1 MiB image flashed with verification onto a chip that holds it already, and onto one that holds it but
// for one 128 KiB sector: ours then erases and writes only the sectors whose CRC differs. stm32flash 0.7
// does not know the H723's ID (0x483): its side of those two runs the same job on the STM32H743 model,
// whose sectors, flash word and times are the H723's.
//
// Printed for each run: wall time, the link limit computed from the bytes that run exchanged (see
// link_limit.h: bytes both ways x 11 / 115200 + replies x 1 ms + modelled erase and programming time),
// where the time over the limit went (before the first command; the host's turnarounds, as the server
// saw them: from the chip's last reply byte handed to the pty to the host's next bytes read from it),
// what the chip erased, CPU time (user + system) per MiB of image, peak RSS (ours: VmHWM; stm32flash: its
// rusage); for ours also the peak RSS growth during the job. Then, per case, ours / bare replay, ours /
// limit and ours / stm32flash, with the target of the one the case is judged on: the bare replay for the
// random images on the F405, stm32flash for the others. Memory is judged on the growth per image byte
// between the random 256 KiB and 1 MiB runs (the slope); what the job adds whatever the image (library
// code first run, the port, the log) is printed as the fixed part.
//
// --one-cpu keeps everything on one CPU (the last one this program may use), both tools alike. The
// simulated chip is a thread of this program and every exchange crosses the pty twice through kernel
// workers: spread over the CPUs of a virtual machine, each crossing pays a cross-CPU wake-up, tens of
// microseconds that belong to neither tool and vary from run to run. On one CPU those go, but a client's
// own CPU time then competes with the chip's (stm32flash reads a reply byte by byte), which real
// hardware would not do: the figures that count are the default, spread ones.
//
// stm32flash 0.7 mass-erases an image that reaches the end of the flash (the 1 MiB image on the F405),
// where we erase sector by sector (8.55 s against 8 s): that ratio is also given with stm32flash's
// modelled erase time in place of ours, and judged on that figure.
//
// usage: flash-throughput [--cases r256,r1m,pad,padnv,g474,same,sector] [--no-stm32flash] [--one-cpu]
// exit status: 0 targets met, 1 a target missed, 2 a run failed, 64 bad usage.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "flasher_core/app_data.h"
#include "flasher_core/errors.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "link_limit.h"
#include "sim/stm32_sim.h"
#include "sim/stm32_sim_pty.h"

namespace {

using namespace std::chrono_literals;
using flash_throughput::LinkLimit;
using tovan::sim::Bytes;
using tovan::sim::SimTime;
using tovan::sim::Stm32ChipModel;
using tovan::sim::Stm32PtyServer;
using tovan::sim::Stm32Sim;
using tovan::sim::Stm32SimOptions;

constexpr SimTime REPLY_LATENCY = 1ms;
constexpr double MIB = 1024.0 * 1024.0;

// Targets.
constexpr double RANDOM_REPLAY_TARGET = 1.003; // x the bare replay of the same exchanges
constexpr double PADDED_VERIFIED_TARGET = 0.78;
constexpr double PADDED_UNVERIFIED_TARGET = 0.55;
constexpr double CHECKSUM_TARGET = 0.6;
constexpr double SAME_IMAGE_TARGET = 0.05;
constexpr double ONE_SECTOR_TARGET = 0.15;
constexpr double CPU_TARGET = 1.5;       // x stm32flash's CPU per MiB
constexpr double RSS_GROWTH_TARGET = 1.5; // bytes per image byte

enum class ImageKind { random, padded };

// What the chip's flash holds when a run starts.
enum class ChipStart {
    erased,
    same_image,
    image_but_one_sector, // the image with one erase unit (CHANGED_UNIT) of other content
};
constexpr std::size_t CHANGED_UNIT = 3;

// The figure a case is judged on, and its target.
enum class Judged {
    against_replay,     // ours / the bare replay of our exchanges
    against_stm32flash, // ours / stm32flash
};

struct Case {
    std::string key;
    std::string title;
    Stm32ChipModel model;
    std::size_t size;
    ImageKind kind;
    bool verify;
    Judged judged;
    double target;
    ChipStart start = ChipStart::erased;
    // The model stm32flash flashes, when it does not know `model`'s ID.
    std::optional<Stm32ChipModel> stm32flash_model = std::nullopt;
};

std::vector<Case> all_cases()
{
    const auto f405 = Stm32ChipModel::f405();
    const auto g474 = Stm32ChipModel::g474();
    const auto h723 = Stm32ChipModel::h723();
    const auto h743 = Stm32ChipModel::h743();
    return {
        {"r256", "random 256 KiB, verified, STM32F405", f405, 256 * 1024, ImageKind::random, true,
         Judged::against_replay, RANDOM_REPLAY_TARGET},
        {"r1m", "random 1 MiB, verified, STM32F405", f405, 1024 * 1024, ImageKind::random, true,
         Judged::against_replay, RANDOM_REPLAY_TARGET},
        {"pad", "padded 256 KiB (half 0xFF), verified, STM32F405", f405, 256 * 1024, ImageKind::padded, true,
         Judged::against_stm32flash, PADDED_VERIFIED_TARGET},
        {"padnv", "padded 256 KiB (half 0xFF), not verified, STM32F405", f405, 256 * 1024, ImageKind::padded, false,
         Judged::against_stm32flash, PADDED_UNVERIFIED_TARGET},
        {"g474", "random 256 KiB, verified, STM32G474 listing Get Checksum", g474, 256 * 1024, ImageKind::random,
         true, Judged::against_stm32flash, CHECKSUM_TARGET},
        {"same", "random 1 MiB, verified, onto an STM32H723 that holds it already (stm32flash: STM32H743)", h723,
         1024 * 1024, ImageKind::random, true, Judged::against_stm32flash, SAME_IMAGE_TARGET, ChipStart::same_image,
         h743},
        {"sector",
         "random 1 MiB, verified, onto an STM32H723 that holds it but for one 128 KiB sector (stm32flash: "
         "STM32H743)",
         h723, 1024 * 1024, ImageKind::random, true, Judged::against_stm32flash, ONE_SECTOR_TARGET,
         ChipStart::image_but_one_sector, h743},
    };
}

// The chip a run flashes: its model, and what its flash holds at the start (nothing: erased).
struct ChipSetup {
    Stm32ChipModel model;
    Bytes flash_at_start;
};

ChipSetup chip_setup(const Stm32ChipModel &model, ChipStart start, const Bytes &image)
{
    ChipSetup setup{model, {}};
    if (start == ChipStart::erased)
        return setup;
    setup.flash_at_start = image;
    if (start == ChipStart::image_but_one_sector) {
        const auto from = static_cast<std::ptrdiff_t>(model.unit_offset(CHANGED_UNIT));
        const auto to = from + static_cast<std::ptrdiff_t>(model.erase_units.at(CHANGED_UNIT));
        std::for_each(setup.flash_at_start.begin() + from, setup.flash_at_start.begin() + to,
                      [](std::uint8_t &b) { b ^= 0x5A; });
    }
    return setup;
}

Stm32SimOptions chip_options(const Stm32ChipModel &model)
{
    Stm32SimOptions options;
    options.model = model;
    options.timing.enabled = true;
    options.timing.reply_latency = REPLY_LATENCY;
    options.boot0_high = true;
    return options;
}

double seconds(SimTime t)
{
    return std::chrono::duration<double>(t).count();
}

// A plausible firmware: a vector table (initial stack pointer, Thumb reset handler) followed by
// reproducible pseudo-random code; a padded one keeps only its first half, the rest 0xFF.
Bytes make_image(std::size_t size, ImageKind kind)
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
    std::copy(std::begin(head), std::end(head), image.begin());
    if (kind == ImageKind::padded)
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(size / 2), image.end(), 0xFF);
    return image;
}

// What a process used, as its parent sees it after it ended.
struct Usage {
    double cpu_s = 0;
    long peak_rss_kib = 0;
    long job_growth_kib = -1; // ours only: peak RSS growth from before the image was read
};

std::optional<Usage> read_usage(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = f.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    Usage u;
    u.cpu_s = fields[0].toDouble();
    u.peak_rss_kib = fields[1].toLong();
    if (fields.size() >= 3)
        u.job_growth_kib = fields[2].toLong();
    return u;
}

double cpu_seconds(const rusage &ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
           + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct ToolRun {
    std::string tool;
    bool ok = false;
    std::string failure;
    double seconds = 0;
    Usage usage;
    bool image_in_flash = false;
    std::string erased; // as the chip recorded its erases
    LinkLimit limit;
    SimTime first_command{0};             // when the first command reached the chip, from the chip's start
    std::vector<SimTime> host_turnarounds; // see Stm32PtyServer
};

void collect(ToolRun &run, const Stm32Sim &chip, const Bytes &image, const Stm32SimOptions &options,
             const Bytes &flash_at_start)
{
    run.image_in_flash = chip.flash_range(tovan::sim::STM32_FLASH_BASE, image.size()) == image;
    run.erased = flash_throughput::describe_erases(chip.model(), chip.erases());
    run.limit = flash_throughput::link_limit(options, flash_at_start, chip.received_bytes(),
                                             chip.transmitted_bytes());
    const auto commands = chip.commands();
    if (!commands.empty())
        run.first_command = commands.front().at;
}

// Runs `program arguments` with the chip served on a fresh pty; `{pty}` in the arguments is replaced by
// the pty's path. The usage report is read from `usage_path`.
ToolRun run_tool(const std::string &tool, const QString &program, QStringList arguments, const ChipSetup &setup,
                 const Bytes &image, const QString &usage_path)
{
    ToolRun run;
    run.tool = tool;
    const auto options = chip_options(setup.model);
    Stm32Sim chip(options);
    if (!setup.flash_at_start.empty())
        chip.preload_flash(tovan::sim::STM32_FLASH_BASE, setup.flash_at_start);
    Stm32PtyServer server(chip);
    for (auto &a : arguments)
        a.replace(QStringLiteral("{pty}"), QString::fromStdString(server.port_path()));
    QFile::remove(usage_path);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    const int time_limit_ms = 120000 + static_cast<int>(image.size() / 1024) * 1000;
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(time_limit_ms);
    run.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    server.stop();
    const QByteArray output = process.readAll();
    const auto usage = read_usage(usage_path);
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !usage)
        run.failure = tool + " failed: " + output.right(600).toStdString();
    else
        run.ok = true;
    if (usage)
        run.usage = *usage;
    run.host_turnarounds = server.host_turnarounds();
    collect(run, chip, image, options, setup.flash_at_start);
    return run;
}

void print_run(const ToolRun &run, std::size_t image_size)
{
    const LinkLimit &l = run.limit;
    std::printf("  %-12s", run.tool.c_str());
    if (!run.ok) {
        std::printf(" FAILED: %s\n", run.failure.c_str());
        return;
    }
    std::printf(" %8.3f s  limit %8.3f s (%.3f line + %.3f latency + %.3f erase + %.3f programming; replay %s)"
                "%s\n",
                run.seconds, seconds(l.total), seconds(l.line), seconds(l.latency), seconds(l.erase),
                seconds(l.program), l.transcript_replayed ? "exact" : "DOES NOT MATCH",
                run.image_in_flash ? "" : "; IMAGE NOT IN FLASH");
    std::printf("               erased: %s\n", run.erased.c_str());
    std::vector<SimTime> turns = run.host_turnarounds;
    if (!turns.empty()) {
        std::sort(turns.begin(), turns.end());
        SimTime sum{0};
        for (const auto t : turns)
            sum += t;
        const auto us = [](SimTime t) { return std::chrono::duration<double, std::micro>(t).count(); };
        std::printf("               over the limit %.3f s: first command after %.3f s; %zu host turnarounds, "
                    "%.0f us on average (median %.0f, 90th %.0f), %.3f s in all\n",
                    run.seconds - seconds(l.total), seconds(run.first_command), turns.size(),
                    us(sum) / static_cast<double>(turns.size()), us(turns[turns.size() / 2]),
                    us(turns[turns.size() * 9 / 10]), seconds(sum));
    }
    std::printf("               CPU %.3f s per MiB, peak RSS %.1f MiB", run.usage.cpu_s / (image_size / MIB),
                run.usage.peak_rss_kib / 1024.0);
    if (run.usage.job_growth_kib >= 0)
        std::printf(", growth during the job %.2f MiB", run.usage.job_growth_kib / 1024.0);
    std::printf("\n");
}

bool valid(const ToolRun &run)
{
    return run.ok && run.image_in_flash && run.limit.transcript_replayed;
}

// `run` / stm32flash's run, with stm32flash's modelled erase time in place of the run's own (the same
// figure as run when both erased alike).
double erase_equalised_ratio(const ToolRun &run, const ToolRun &stm32flash)
{
    return (run.seconds - seconds(run.limit.erase) + seconds(stm32flash.limit.erase)) / stm32flash.seconds;
}

// --- the two helper modes ----------------------------------------------------------------------------------

// Peak and current resident memory of this process in KiB, from Linux's /proc (-1 elsewhere). Unlike
// getrusage's ru_maxrss, which keeps the peak of the forked parent across exec, VmHWM belongs to this
// program alone.
struct Memory {
    long peak_kib = -1;
    long current_kib = -1;
};

Memory memory_now()
{
    Memory m;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return m;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "VmHWM:")
            m.peak_kib = fields[1].toLong();
        else if (fields.size() >= 2 && fields[0] == "VmRSS:")
            m.current_kib = fields[1].toLong();
    }
    return m;
}

// --ours-child PTY IMAGE VERIFY(0|1) USAGE_FILE: one flash, then "cpu_s peak_kib growth_kib" to USAGE_FILE.
int ours_child(int argc, char **argv)
{
    if (argc != 6)
        return 64;
    QCoreApplication app(argc, argv);
    const Memory before = memory_now();
    flasher_core::Callbacks callbacks;
    callbacks.log = [](const std::string &line) { flasher_core::app_data::append_history(line); };
    int status = 0;
    try {
        flasher_core::flash_worker::FlashRequest request;
        request.bin_path = QString::fromLocal8Bit(argv[3]);
        request.unit.port_device = argv[2];
        request.unit.profile = flasher_core::systems::UART_GENERIC;
        request.unit.env.platform = flasher_core::real_platform(); // the pty, opened as the program opens a port
        request.verify = std::strcmp(argv[4], "1") == 0;
        request.image_check = flasher_core::firmware_image::ImageCheck::accept_any; // random images
        const auto result = flasher_core::flash_worker::flash_firmware(request, callbacks);
        if (std::strcmp(argv[4], "1") == 0 && !result.verified) {
            std::fprintf(stderr, "the flash ended without a complete verification\n");
            status = 1;
        }
    } catch (...) {
        std::fprintf(stderr, "%s\n", flasher_core::diagnostic_str(std::current_exception()).c_str());
        status = 1;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const Memory end = memory_now();
    QFile out(QString::fromLocal8Bit(argv[5]));
    if (!out.open(QIODevice::WriteOnly))
        return 2;
    // Growth: the peak during the job over what the process held before reading the image.
    out.write(QByteArray::number(cpu_seconds(after), 'f', 4) + ' ' + QByteArray::number(end.peak_kib) + ' '
              + QByteArray::number(end.peak_kib - before.current_kib) + '\n');
    return status;
}

// --measure USAGE_FILE PROGRAM ARGS...: runs the program as a child, then "cpu_s peak_kib" to USAGE_FILE.
int measure(int argc, char **argv)
{
    if (argc < 4)
        return 64;
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    if (FILE *out = std::fopen(argv[2], "w")) {
        std::fprintf(out, "%.4f %ld\n", cpu_seconds(ru), ru.ru_maxrss);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// The transcript of a run as the replay client reads it: per exchange, the sent length and the reply length
// (32-bit, host order), then the sent bytes.
bool write_exchanges(const QString &path, const std::vector<flash_throughput::Exchange> &exchanges)
{
    QByteArray data;
    for (const auto &e : exchanges) {
        const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(e.sent.size()),
                                          static_cast<std::uint32_t>(e.reply_bytes)};
        data.append(reinterpret_cast<const char *>(lengths), sizeof lengths);
        data.append(reinterpret_cast<const char *>(e.sent.data()), static_cast<qsizetype>(e.sent.size()));
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// --replay-child PTY TRANSCRIPT: the fastest client this machine allows. It sends a recorded run's bytes
// exchange by exchange, each as soon as the whole previous reply is in, with one blocking read per wait and
// no work of its own: no parsing, checking, logging or progress. Plain POSIX, no Qt.
int replay_child(int argc, char **argv)
{
    if (argc != 4)
        return 64;
    FILE *in = std::fopen(argv[3], "rb");
    if (!in)
        return 2;
    std::vector<flash_throughput::Exchange> exchanges;
    std::uint32_t lengths[2];
    while (std::fread(lengths, sizeof lengths, 1, in) == 1) {
        flash_throughput::Exchange e;
        e.sent.resize(lengths[0]);
        e.reply_bytes = lengths[1];
        if (std::fread(e.sent.data(), 1, e.sent.size(), in) != e.sent.size())
            return 2;
        exchanges.push_back(std::move(e));
    }
    std::fclose(in);

    const int fd = open(argv[2], O_RDWR | O_NOCTTY);
    if (fd < 0)
        return 2;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return 2;
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10; // a read returns after 1 s of silence; an erase may take many
    if (tcsetattr(fd, TCSANOW, &tio) != 0 || tcflush(fd, TCIOFLUSH) != 0)
        return 2;
    std::vector<std::uint8_t> reply(64 * 1024);
    for (const auto &e : exchanges) {
        for (std::size_t done = 0; done < e.sent.size();) {
            const ssize_t n = write(fd, e.sent.data() + done, e.sent.size() - done);
            if (n <= 0)
                return 1;
            done += static_cast<std::size_t>(n);
        }
        if (e.reply_bytes > reply.size())
            reply.resize(e.reply_bytes);
        int silent_s = 0;
        for (std::size_t got = 0; got < e.reply_bytes;) {
            const ssize_t n = read(fd, reply.data() + got, e.reply_bytes - got);
            if (n < 0 || (n == 0 && ++silent_s > 60)) {
                std::fprintf(stderr, "no reply\n");
                return 1;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return 0;
}

// Keeps this thread, and what it starts from now on, to the last CPU it may run on; returns it, or -1.
int pin_to_one_cpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            last = i;
    if (last < 0)
        return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? last : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--ours-child") == 0)
        return ours_child(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--replay-child") == 0)
        return replay_child(argc, argv);

    QCoreApplication app(argc, argv);
    std::vector<Case> cases = all_cases();
    bool with_stm32flash = true;
    bool one_cpu = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-stm32flash") {
            with_stm32flash = false;
        } else if (arg == "--one-cpu") {
            one_cpu = true;
        } else if (arg == "--cases" && i + 1 < argc) {
            const QStringList keys = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','));
            std::vector<Case> chosen;
            for (const auto &c : all_cases())
                if (keys.contains(QString::fromStdString(c.key)))
                    chosen.push_back(c);
            if (chosen.size() != static_cast<std::size_t>(keys.size())) {
                std::cerr << "flash-throughput: cases are r256, r1m, pad, padnv, g474, same, sector\n";
                return 64;
            }
            cases = chosen;
        } else {
            std::cerr << "usage: flash-throughput [--cases r256,r1m,pad,padnv,g474,same,sector] [--no-stm32flash] "
                         "[--one-cpu]\n";
            return 64;
        }
    }

    // Before the chip's server thread and the tools' processes exist: they inherit it.
    int cpu = -1;
    if (one_cpu) {
        cpu = pin_to_one_cpu();
        if (cpu < 0) {
            std::cerr << "flash-throughput: cannot keep to one CPU\n";
            return 2;
        }
    }

    QTemporaryDir work;
    if (!work.isValid()) {
        std::cerr << "flash-throughput: no temporary folder\n";
        return 2;
    }
    // Our history log goes there, not into the user's data folder.
    qputenv("APPDATA", work.path().toLocal8Bit());
    const QString self = QCoreApplication::applicationFilePath();
    const QString usage_path = work.filePath(QStringLiteral("usage.txt"));
    const QString setsid = QStandardPaths::findExecutable(QStringLiteral("setsid"));
    const QString stm32flash = QStandardPaths::findExecutable(QStringLiteral("stm32flash"));
    if (with_stm32flash && (setsid.isEmpty() || stm32flash.isEmpty())) {
        std::cerr << "flash-throughput: stm32flash or setsid is not installed (scripts/install-deps installs "
                     "stm32flash); --no-stm32flash runs ours alone\n";
        return 2;
    }

    std::printf("Flash into a simulated bootloader on a pseudo-terminal: %d baud, 11 bits a byte, %.0f ms reply "
                "latency, datasheet erase and programming times.\n",
                115200, seconds(REPLY_LATENCY) * 1e3);
    std::printf("link limit = bytes both ways x 11 / 115200 s + replies x 1 ms + modelled erase and programming "
                "time\n");
    if (cpu >= 0)
        std::printf("chip, server and both tools on CPU %d\n", cpu);
    else
        std::printf("chip, server and both tools spread over the CPUs\n");
    std::fflush(stdout);

    bool all_valid = true;
    bool all_met = true;
    struct Line {
        std::string title;
        std::string text;
    };
    std::vector<Line> summary;
    struct Growth {
        std::size_t size;
        long kib;
    };
    std::vector<Growth> growth_by_size; // ours, random images on the F405, in case order
    for (const auto &c : cases) {
        const Bytes image = make_image(c.size, c.kind);
        const QString image_path = work.filePath(QString::fromStdString(c.key) + QStringLiteral(".bin"));
        {
            QFile file(image_path);
            if (!file.open(QIODevice::WriteOnly)
                || file.write(reinterpret_cast<const char *>(image.data()), static_cast<qint64>(image.size()))
                       != static_cast<qint64>(image.size())) {
                std::cerr << "flash-throughput: cannot write the image\n";
                return 2;
            }
        }
        std::printf("\n%s (%zu bytes)\n", c.title.c_str(), image.size());
        std::fflush(stdout);
        const ChipSetup chip = chip_setup(c.model, c.start, image);
        const ToolRun ours = run_tool("ours", self,
                                      {QStringLiteral("--ours-child"), QStringLiteral("{pty}"), image_path,
                                       c.verify ? QStringLiteral("1") : QStringLiteral("0"), usage_path},
                                      chip, image, usage_path);
        print_run(ours, image.size());
        std::fflush(stdout);
        // Our run's exchanges again, by a client that does nothing else: what is left over the limit then
        // belongs to the pty and this machine, not to any tool.
        std::optional<ToolRun> floor;
        const QString transcript_path = work.filePath(QStringLiteral("exchanges.bin"));
        if (valid(ours) && write_exchanges(transcript_path, ours.limit.exchanges)) {
            floor = run_tool("bare replay", self,
                             {QStringLiteral("--measure"), usage_path, self, QStringLiteral("--replay-child"),
                              QStringLiteral("{pty}"), transcript_path},
                             chip, image, usage_path);
            print_run(*floor, image.size());
            std::fflush(stdout);
        }
        std::optional<ToolRun> theirs;
        if (with_stm32flash) {
            QStringList arguments{QStringLiteral("-w"), QStringLiteral("sh"), QStringLiteral("-c"),
                                  QStringLiteral("pty=$1; shift; exec \"$0\" \"$@\" /dev/tty 3<>\"$pty\""),
                                  self,
                                  QStringLiteral("{pty}"),
                                  QStringLiteral("--measure"),
                                  usage_path,
                                  stm32flash,
                                  QStringLiteral("-b"),
                                  QStringLiteral("115200"),
                                  QStringLiteral("-m"),
                                  QStringLiteral("8n1"),
                                  QStringLiteral("-w"),
                                  image_path};
            if (c.verify)
                arguments << QStringLiteral("-v");
            theirs = run_tool("stm32flash", setsid, arguments,
                              chip_setup(c.stm32flash_model.value_or(c.model), c.start, image), image, usage_path);
            print_run(*theirs, image.size());
        }

        if (!valid(ours) || (theirs && !valid(*theirs)) || !floor || !valid(*floor)) {
            all_valid = false;
            summary.push_back({c.title, "NO FIGURE: a run failed or its transcript could not be replayed"});
            continue;
        }
        char text[1024];
        int n = 0;
        const auto verdict = [&](double ratio) {
            n += std::snprintf(text + n, sizeof text - n, " (<= %.3f %s)", c.target,
                               ratio <= c.target ? "met" : "MISSED");
            return ratio <= c.target;
        };
        bool met = true;
        const double to_replay = ours.seconds / floor->seconds;
        n += std::snprintf(text + n, sizeof text - n, "ours / bare replay %.4f", to_replay);
        if (c.judged == Judged::against_replay)
            met = verdict(to_replay);
        n += std::snprintf(text + n, sizeof text - n, "; ours / limit %.4f", ours.seconds / seconds(ours.limit.total));
        if (c.kind == ImageKind::random && c.verify && c.model.product_id == Stm32ChipModel::f405().product_id)
            growth_by_size.push_back({c.size, ours.usage.job_growth_kib});
        // Erases are equalised only where both tools erase what the whole image needs, each its own way; the
        // erases ours leaves out on a chip that holds the image are what those cases measure.
        const bool equalise = c.start == ChipStart::erased;
        if (theirs) {
            const double raw = ours.seconds / theirs->seconds;
            const double judged = equalise ? erase_equalised_ratio(ours, *theirs) : raw;
            if (judged != raw) {
                n += std::snprintf(text + n, sizeof text - n,
                                   "; ours / stm32flash %.4f as run, %.4f with its erase time in place of ours", raw,
                                   judged);
            } else {
                n += std::snprintf(text + n, sizeof text - n, "; ours / stm32flash %.4f", raw);
            }
            if (c.judged == Judged::against_stm32flash)
                met = verdict(judged);
            const double cpu_ratio = ours.usage.cpu_s / theirs->usage.cpu_s;
            n += std::snprintf(text + n, sizeof text - n,
                               "; CPU per MiB %.3f s vs %.3f s = %.2f x (<= 1.5 %s); peak RSS %.1f vs %.1f MiB",
                               ours.usage.cpu_s / (image.size() / MIB), theirs->usage.cpu_s / (image.size() / MIB),
                               cpu_ratio, cpu_ratio <= CPU_TARGET ? "met" : "MISSED",
                               ours.usage.peak_rss_kib / 1024.0, theirs->usage.peak_rss_kib / 1024.0);
            met = met && cpu_ratio <= CPU_TARGET;
        } else if (c.judged == Judged::against_stm32flash) {
            n += std::snprintf(text + n, sizeof text - n, "; not judged without stm32flash");
        }
        n += std::snprintf(text + n, sizeof text - n, "\n    bare replay of our exchanges: %.4f x the limit",
                           floor->seconds / seconds(floor->limit.total));
        if (theirs)
            n += std::snprintf(text + n, sizeof text - n, ", %.4f x stm32flash",
                               equalise ? erase_equalised_ratio(*floor, *theirs) : floor->seconds / theirs->seconds);
        all_met = all_met && met;
        summary.push_back({c.title, text});
    }

    // Memory: the slope of our peak RSS growth over the image size, between the random F405 runs.
    std::string memory = "not judged: needs the random 256 KiB and 1 MiB cases (r256,r1m)";
    if (growth_by_size.size() == 2 && growth_by_size[1].size != growth_by_size[0].size) {
        const auto &[small_size, small_kib] = growth_by_size[0];
        const auto &[large_size, large_kib] = growth_by_size[1];
        const double slope = static_cast<double>(large_kib - small_kib) * 1024.0
                             / (static_cast<double>(large_size) - static_cast<double>(small_size));
        const double fixed_mib = (static_cast<double>(small_kib) * 1024.0 - slope * static_cast<double>(small_size))
                                 / MIB;
        char text[256];
        std::snprintf(text, sizeof text,
                      "our peak RSS growth %.2f B per image byte (<= 1.5 %s), plus %.2f MiB whatever the image",
                      slope, slope <= RSS_GROWTH_TARGET ? "met" : "MISSED", fixed_mib);
        memory = text;
        all_met = all_met && slope <= RSS_GROWTH_TARGET;
    }

    std::printf("\nSummary\n");
    for (const auto &line : summary)
        std::printf("  %s:\n    %s\n", line.title.c_str(), line.text.c_str());
    std::printf("  memory:\n    %s\n", memory.c_str());
    if (!all_valid) {
        std::printf("verdict: NO FIGURE for some case\n");
        return 2;
    }
    std::printf("verdict: %s\n", all_met ? "TARGETS MET" : "TARGET MISSED");
    return all_met ? 0 : 1;
}
