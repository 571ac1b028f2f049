// Every way the command line ends during a job, run as a program against a whole simulated ECU: the chip
// on a pseudo-terminal, its bridge in this process behind the stand-in hidapi the program loads
// (sim/hidapi), with the bridge's GP0 and GP1 wired to the chip's BOOT0 and NRST as on a Tarsel. The
// bridge outlives the program, as a real one does, so the pins can be read however the program ended.
//
// Also the history log that cannot be written: said once, the job going on; and the generic USB system,
// whose jobs run the real dfu-util on the simulated DfuSe chips: interrupted, they leave no dfu-util
// running and no temporary file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_test_support.h"
#include "flasher_core/systems.h"
#include "hid_socket_server.h"
#include "hid_wire.h"
#include "sim/mcp2221_sim.h"
#include "sim/stm32_sim.h"
#include "sim/stm32_sim_pty.h"

#ifdef DFUSE_SIM_LIBUSB_DIR
#include "dfuse_sim_state.h"
#endif

extern char **environ;

namespace {

using tovan::sim::Bytes;
using tovan::sim::Stm32Sim;
using tovan::sim::Stm32SimState;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t BASE = 0x08000000;

Bytes pattern(std::size_t n, std::uint8_t salt = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(((i * 7 + 3) ^ (i >> 8)) + salt);
    return b;
}

// A pattern that starts like a program linked for 0x08000000 (stack in SRAM, reset handler inside).
Bytes program(std::size_t n, std::uint8_t salt = 0)
{
    Bytes b = pattern(n, salt);
    const Bytes vectors = {0x00, 0x00, 0x02, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors.begin(), vectors.end(), b.begin());
    return b;
}

// A Tarsel: the chip (on the line's real speed, so a flash lasts long enough to be interrupted) runs
// its old firmware; the bridge powers up with GP0 (BOOT0) a GPIO output at 0 and GP1 (RESET) a GPIO
// output at 1, the unit running.
class PtyEcu {
public:
    PtyEcu()
        : profile_(flasher_core::systems::get("tarsel")), chip_(paced()), server_(chip_),
          bridge_(std::make_shared<tovan::sim::Mcp2221Sim>(tovan::sim::GpBytes{0x00, 0x10, 0x00, 0x00},
                                                           "VECU-tarsel")),
          backend_(backend_of(bridge_)), hid_(backend_)
    {
        chip_.preload_flash(BASE, old_firmware());
        bridge_->set_pin_observer([this](const tovan::sim::PinEvent &event) { apply_pin(event.pin, event.level); });
        for (int pin = 0; pin < 4; ++pin)
            apply_pin(pin, bridge_->pin_level(pin));
        EXPECT_EQ(chip_.state(), Stm32SimState::Application) << "the unit starts running";
    }
    ~PtyEcu() { bridge_->set_pin_observer({}); }

    static Bytes old_firmware() { return program(8 * 1024, 0x55); }

    Stm32Sim &chip() { return chip_; }
    tovan::sim::Mcp2221Sim &bridge() { return *bridge_; }
    std::string port() const { return server_.port_path(); }
    std::string hid_socket() const { return hid_.socket_path(); }

    // The pins as the chip sees them: a pin the bridge does not drive is at its pull.
    bool boot0_high() const { return chip_.boot0(); }
    bool held_in_reset() const { return !chip_.nrst(); }

    // Waits for the bridge to pull RESET low (the pulse into the bootloader lasts 150 ms).
    bool catch_reset_pulse(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = Clock::now() + limit;
        while (bridge_->pin_level(*profile_.reset_pin) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return bridge_->pin_level(*profile_.reset_pin) == 0;
    }

private:
    static std::shared_ptr<tovan::sim::SimHidBackend> backend_of(const std::shared_ptr<tovan::sim::Mcp2221Sim> &bridge)
    {
        auto backend = std::make_shared<tovan::sim::SimHidBackend>();
        backend->add(bridge);
        return backend;
    }

    static tovan::sim::Stm32SimOptions paced()
    {
        tovan::sim::Stm32SimOptions options;
        options.timing.enabled = true;
        options.boot0_high = false; // running its application
        return options;
    }

    void apply_pin(int pin, std::optional<int> level)
    {
        if (pin == *profile_.boot0_pin)
            chip_.set_boot0(level.value_or(0) == 1); // pulled down when not driven
        if (pin == *profile_.reset_pin)
            chip_.set_nrst(level.value_or(1) == 1); // pulled up when not driven
    }

    const flasher_core::systems::SystemProfile &profile_;
    Stm32Sim chip_;
    tovan::sim::Stm32PtyServer server_;
    std::shared_ptr<tovan::sim::Mcp2221Sim> bridge_;
    std::shared_ptr<tovan::sim::SimHidBackend> backend_;
    tovan::sim::HidSocketServer hid_;
};

struct Ending {
    bool exited = false;
    int code = -1;   // when exited
    int signal = 0;  // when killed by a signal
    bool ended = false; // within the time given
};

// The program started with its standard output and error on pipes of this process, so that a test can
// close the reading end of its output as `| head` does.
class CliProcess {
public:
    // `own_group`: the program leads a process group of its own, as a shell's job does, so that a signal
    // can reach it together with the programs it starts (a terminal's Ctrl-C).
    CliProcess(const std::vector<std::string> &args, const std::vector<std::string> &env, bool own_group = false)
    {
        // The crash tests end the program by its signal's default action: no core file left behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        out_fd_ = out[0];
        err_fd_ = err[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> arguments{TOVAN_CLI_PATH};
        arguments.insert(arguments.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto &mine : env)
                overridden = overridden || mine.rfind(name + "=", 0) == 0;
            if (!overridden)
                environment.push_back(entry);
        }
        std::vector<char *> envp;
        for (auto &e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The test's own signal dispositions are not the program's business: default ones, as a shell gives.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            sigaddset(&defaults, s);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK
                                                  | (own_group ? POSIX_SPAWN_SETPGROUP : 0));
        EXPECT_EQ(posix_spawn(&pid_, TOVAN_CLI_PATH, &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
    }

    ~CliProcess()
    {
        if (pid_ > 0 && !ending_.ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_output();
        if (err_fd_ >= 0)
            close(err_fd_);
    }

    // Waits until standard output shows `text`.
    bool wait_for_output(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = Clock::now() + limit;
        while (out.find(text) == std::string::npos && Clock::now() < deadline && out_fd_ >= 0)
            pump(20);
        return out.find(text) != std::string::npos;
    }

    bool wait_for_error(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = Clock::now() + limit;
        while (err.find(text) == std::string::npos && Clock::now() < deadline)
            pump(20);
        return err.find(text) != std::string::npos;
    }

    // The reader of the program's output goes away, as `head` does once it has its lines.
    void close_output()
    {
        if (out_fd_ >= 0)
            close(out_fd_);
        out_fd_ = -1;
    }

    void signal(int number)
    {
        if (pid_ > 0 && !ending_.ended)
            kill(pid_, number);
    }
    // To the program and every process it started (own_group only).
    void signal_group(int number)
    {
        if (pid_ > 0 && !ending_.ended)
            kill(-pid_, number);
    }

    Ending finish(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        for (;;) {
            pump(10);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (Clock::now() >= deadline)
                return ending_;
        }
        while (pump(0)) {
        }
        ending_.ended = true;
        ending_.exited = WIFEXITED(status);
        ending_.code = ending_.exited ? WEXITSTATUS(status) : -1;
        ending_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return ending_;
    }

    std::string out;
    std::string err;

private:
    // Reads what is there; true when something was read.
    bool pump(int wait_ms)
    {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) <= 0)
            return false;
        bool got = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    Ending ending_;
};

std::string describe(const Ending &e)
{
    if (!e.ended)
        return "still running";
    return e.exited ? "exit " + std::to_string(e.code) : "killed by signal " + std::to_string(e.signal);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class CliSignals : public ::testing::Test {
protected:
    std::unique_ptr<CliProcess> start_flash(PtyEcu &ecu, const QString &file)
    {
        return std::make_unique<CliProcess>(
            std::vector<std::string>{"flash", "--system", "tarsel", "--port", ecu.port(), file.toStdString()},
            environment(ecu));
    }

    std::vector<std::string> environment(PtyEcu &ecu) const
    {
        return {"APPDATA=" + appdata_.path().toStdString(),
                std::string(tovan::sim::hid_wire::SOCKET_ENV) + "=" + ecu.hid_socket(),
                std::string("LD_LIBRARY_PATH=") + HIDAPI_STANDIN_DIR, "LC_ALL=C.UTF-8"};
    }

    QString image(const Bytes &data, const QString &name = "app.bin")
    {
        return test_files::write_file(files_.path(), name, data);
    }

    std::string history() const
    {
        QFile f(appdata_.filePath("TOVANFlasher/historique.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    QTemporaryDir appdata_;
    QTemporaryDir files_;
};

// The moments an ending signal comes: while RESET is held low for the pulse into the bootloader, and
// while the blocks are being written.
enum class Moment { reset_pulse, writing };

const char *name(Moment m)
{
    return m == Moment::reset_pulse ? "during the RESET pulse" : "mid-write";
}

bool reach(Moment moment, PtyEcu &ecu, CliProcess &cli)
{
    return moment == Moment::reset_pulse ? ecu.catch_reset_pulse() : cli.wait_for_output("Écriture en cours...");
}

} // namespace

TEST_F(CliSignals, TheWholeEcuIsReachedThroughTheStandInBridge)
{
    PtyEcu ecu;
    const Bytes firmware = program(6 * 1024);
    auto cli = start_flash(ecu, image(firmware));
    const Ending end = cli->finish();
    ASSERT_TRUE(end.exited && end.code == 0) << describe(end) << cli->err << cli->out;
    EXPECT_TRUE(contains(cli->out, "Flash terminé avec succès : 6144 octets écrits et vérifiés.")) << cli->out;
    EXPECT_EQ(ecu.chip().flash_range(BASE, firmware.size()), firmware);
    EXPECT_EQ(ecu.chip().state(), Stm32SimState::Application) << "restarted by the bridge";
    EXPECT_FALSE(ecu.boot0_high());
    EXPECT_FALSE(ecu.held_in_reset());
    EXPECT_TRUE(contains(history(), "--- Flash terminé avec succès (6144 octets) ---")) << history();
}

// SIGHUP (the terminal closed) and SIGQUIT (Ctrl-\) are interrupts like Ctrl-C: the job stops at its next
// safe point and the unit is released.
TEST_F(CliSignals, HangUpAndQuitStopTheJobAndReleaseTheUnit)
{
    for (const int signal_number : {SIGHUP, SIGQUIT}) {
        for (const Moment moment : {Moment::reset_pulse, Moment::writing}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + " " + name(moment));
            QFile::remove(appdata_.filePath("TOVANFlasher/historique.log"));
            PtyEcu ecu;
            auto cli = start_flash(ecu, image(program(64 * 1024)));
            ASSERT_TRUE(reach(moment, ecu, *cli)) << cli->err;
            cli->signal(signal_number);
            const Ending end = cli->finish();
            EXPECT_TRUE(end.exited && end.code == 4) << describe(end) << "\n" << cli->err;
            EXPECT_TRUE(contains(cli->err, "Interrompu : Opération interrompue à la demande de l'utilisateur."))
                << cli->err;
            EXPECT_FALSE(ecu.boot0_high()) << "BOOT0 released";
            EXPECT_FALSE(ecu.held_in_reset()) << "RESET released";
            const std::string log = history();
            EXPECT_TRUE(contains(log, "--- Flash interrompu : Opération interrompue à la demande de l'utilisateur."))
                << log;
            if (moment == Moment::reset_pulse) {
                // Stopped before the erase: the old firmware is whole and runs again.
                EXPECT_EQ(ecu.chip().flash_range(BASE, PtyEcu::old_firmware().size()), PtyEcu::old_firmware());
                EXPECT_TRUE(ecu.chip().erases().empty());
                EXPECT_EQ(ecu.chip().state(), Stm32SimState::Application);
            } else {
                // A partial image never runs.
                EXPECT_TRUE(contains(log, "Opération interrompue à la demande de l'utilisateur pendant l'écriture."));
                EXPECT_NE(ecu.chip().state(), Stm32SimState::Application);
            }
        }
    }
}

// A closed standard output (`| head`) neither kills the program nor stops the job: the flash ends as it
// would have, the unit restarted into the new firmware, the history complete.
TEST_F(CliSignals, AClosedOutputIsNeverFatalToAJob)
{
    for (const Moment moment : {Moment::reset_pulse, Moment::writing}) {
        SCOPED_TRACE(name(moment));
        QFile::remove(appdata_.filePath("TOVANFlasher/historique.log"));
        PtyEcu ecu;
        const Bytes firmware = program(12 * 1024);
        auto cli = start_flash(ecu, image(firmware));
        ASSERT_TRUE(reach(moment, ecu, *cli)) << cli->err;
        cli->close_output();
        const Ending end = cli->finish();
        EXPECT_TRUE(end.exited && end.code == 0) << describe(end) << "\n" << cli->err;
        EXPECT_EQ(ecu.chip().flash_range(BASE, firmware.size()), firmware);
        EXPECT_EQ(ecu.chip().state(), Stm32SimState::Application);
        EXPECT_FALSE(ecu.boot0_high());
        EXPECT_FALSE(ecu.held_in_reset());
        EXPECT_TRUE(contains(history(), "--- Flash terminé avec succès (12288 octets) ---")) << history();
    }
    // A SIGPIPE sent on purpose is ignored just the same.
    PtyEcu ecu;
    auto cli = start_flash(ecu, image(program(4096)));
    ASSERT_TRUE(cli->wait_for_output("Écriture en cours..."));
    cli->signal(SIGPIPE);
    const Ending end = cli->finish();
    EXPECT_TRUE(end.exited && end.code == 0) << describe(end) << "\n" << cli->err;
}

// Two Ctrl-C 0 ms and 20 ms apart (keyboard auto-repeat), before the erase: the first reaches the job at
// once, so the unit is released without anything being erased, even though the second leaves at once.
TEST_F(CliSignals, TwoInterruptsCloseTogetherBeforeTheEraseLeaveTheFlashUntouched)
{
    for (const int gap_ms : {0, 20}) {
        SCOPED_TRACE("second SIGINT " + std::to_string(gap_ms) + " ms after the first");
        QFile::remove(appdata_.filePath("TOVANFlasher/historique.log"));
        PtyEcu ecu;
        // A bridge that answers in a few milliseconds, as a real one on USB does: the release it is asked
        // for takes that long, while the job's serial line is free to go on.
        ecu.bridge().set_response_latency(std::chrono::milliseconds(3));
        auto cli = start_flash(ecu, image(program(64 * 1024)));
        ASSERT_TRUE(ecu.catch_reset_pulse()) << cli->err;
        cli->signal(SIGINT);
        if (gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        cli->signal(SIGINT);
        const Ending end = cli->finish(std::chrono::seconds(10));
        EXPECT_TRUE(end.exited && end.code == 4) << describe(end) << "\n" << cli->err;
        // Sent 0 ms apart, the second may find the first still pending in the kernel, which then delivers
        // one (a signal is pending or not): the job is stopped at its safe point all the same.
        if (gap_ms > 0 || contains(cli->err, "sortie immédiate")) {
            EXPECT_TRUE(contains(cli->err, "Opération interrompue : sortie immédiate.")) << cli->err;
            EXPECT_TRUE(contains(history(), "--- Opération interrompue : sortie immédiate")) << history();
        } else {
            EXPECT_TRUE(contains(history(), "--- Flash interrompu : Opération interrompue")) << history();
        }
        // Let a job that would have gone on show it: nothing reaches the chip after the program ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(ecu.chip().erases().empty()) << "nothing erased";
        EXPECT_EQ(ecu.chip().flash_range(BASE, PtyEcu::old_firmware().size()), PtyEcu::old_firmware());
        EXPECT_FALSE(ecu.boot0_high());
        EXPECT_FALSE(ecu.held_in_reset());
    }
}

// A crash signal during the job: the program's last act releases the unit, then it ends as the signal
// says.
TEST_F(CliSignals, ACrashSignalReleasesTheUnitBeforeTheProgramEnds)
{
    for (const int signal_number : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal_number));
        PtyEcu ecu;
        auto cli = start_flash(ecu, image(program(64 * 1024)));
        ASSERT_TRUE(cli->wait_for_output("Écriture en cours..."));
        ASSERT_TRUE(ecu.boot0_high());
        cli->signal(signal_number);
        const Ending end = cli->finish(std::chrono::seconds(10));
        EXPECT_TRUE(end.ended && end.signal == signal_number) << describe(end) << "\n" << cli->err;
        EXPECT_TRUE(contains(cli->err, "Arrêt anormal du programme")) << cli->err;
        EXPECT_FALSE(ecu.boot0_high());
        EXPECT_FALSE(ecu.held_in_reset());
        EXPECT_NE(ecu.chip().state(), Stm32SimState::Application) << "a partial image never runs";
        EXPECT_TRUE(contains(history(), "--- Arrêt anormal du programme (" + std::string(signal_number == SIGSEGV
                                                                                              ? "SIGSEGV"
                                                                                              : "SIGABRT")
                                            + "), broches BOOT0/RESET du calculateur relâchées ---"))
            << history();
    }
}

// The history log cannot be written: the program says so once, and the flash goes on and succeeds.
TEST_F(CliSignals, AHistoryLogThatCannotBeWrittenIsSaidOnceAndTheJobGoesOn)
{
    const QString folder = appdata_.filePath("TOVANFlasher");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString log_path = QDir(folder).filePath("historique.log");
    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *reason; // as the system says it (English in C.UTF-8)
    };
    const Case cases[] = {
        {"a full disk (/dev/full)", [&] { ASSERT_TRUE(QFile::link("/dev/full", log_path)); }, "No space left on device"},
        {"a folder where the log should be", [&] { ASSERT_TRUE(QDir().mkpath(log_path)); }, "Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(log_path);
        QDir(log_path).removeRecursively();
        c.arrange();
        PtyEcu ecu;
        const Bytes firmware = program(6 * 1024);
        auto cli = start_flash(ecu, image(firmware));
        const Ending end = cli->finish();
        EXPECT_TRUE(end.exited && end.code == 0) << describe(end) << "\n" << cli->err;
        EXPECT_TRUE(contains(cli->out, "Flash terminé avec succès")) << cli->out;
        EXPECT_EQ(ecu.chip().flash_range(BASE, firmware.size()), firmware);
        EXPECT_EQ(count_of(cli->err, "Attention : Le journal historique"), 1u) << cli->err;
        EXPECT_TRUE(contains(cli->err, "Attention : Le journal historique (" + log_path.toStdString()
                                           + ") ne peut pas être écrit : " + c.reason
                                           + ". L'historique des opérations n'est pas conservé"))
            << cli->err;
    }
    QFile::remove(log_path);
    QDir(log_path).removeRecursively();

    // A data folder that cannot be written to (root writes anywhere: only for other users).
    if (geteuid() != 0) {
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_EQ(chmod(appdata_.path().toLocal8Bit().constData(), 0555), 0);
        PtyEcu ecu;
        auto cli = start_flash(ecu, image(program(4096)));
        const Ending end = cli->finish();
        chmod(appdata_.path().toLocal8Bit().constData(), 0755);
        EXPECT_TRUE(end.exited && end.code == 0) << describe(end) << "\n" << cli->err;
        EXPECT_EQ(count_of(cli->err, "Attention : Le journal historique"), 1u) << cli->err;
    }
}

#ifdef DFUSE_SIM_LIBUSB_DIR
namespace {

// The generic USB system on a simulated STM32F405 in its DFU bootloader, reached by the real dfu-util that
// the program starts; the program's temporary folder is the test's own.
class CliDfuSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_dir_.isValid() && tmp_.isValid());
        sim_.write_config({});
    }

    void configure(const dfuse_sim::SimConfig &config) { sim_.write_config(config); }

    std::unique_ptr<CliProcess> start(const std::vector<std::string> &args, bool own_group = false)
    {
        return std::make_unique<CliProcess>(
            args,
            std::vector<std::string>{"APPDATA=" + appdata_.path().toStdString(),
                                     std::string("LD_LIBRARY_PATH=") + DFUSE_SIM_LIBUSB_DIR,
                                     std::string(dfuse_sim::DIR_ENV) + "=" + sim_dir_.path().toStdString(),
                                     "TMPDIR=" + tmp_.path().toStdString(), "LC_ALL=C.UTF-8"},
            own_group);
    }

    // The chip is erasing: dfu-util sleeps through the poll timeout the chip announced.
    bool wait_for_event(const std::string &event)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const auto events = sim_.events();
            if (std::find(events.begin(), events.end(), event) != events.end())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool some_dfu_util_alive() const
    {
        for (const long pid : sim_.runs())
            if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
                return true;
        return false;
    }

    QStringList temporary_files() const
    {
        return QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::string history() const
    {
        QFile f(appdata_.filePath("TOVANFlasher/historique.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    QString image(const Bytes &data) { return test_files::write_file(files_.path(), "app.bin", data); }

    QTemporaryDir appdata_;
    QTemporaryDir files_;
    QTemporaryDir sim_dir_;
    QTemporaryDir tmp_;
    dfuse_sim::SimDir sim_{sim_dir_.path().toStdString()};
};

const std::vector<std::string> ERASE{"erase", "--system", "usb_generic", "--yes"};

// Two Ctrl-C during a mass erase that takes long: dfu-util is ended with the program, its file removed,
// and the user is told what the board may hold.
TEST_F(CliDfuSignals, TwoInterruptsDuringALongMassEraseLeaveNothingBehind)
{
    dfuse_sim::SimConfig config;
    config.mass_erase_poll_ms = 30000;
    configure(config);
    auto cli = start(ERASE);
    ASSERT_TRUE(wait_for_event("dev0 mass-erase")) << cli->err;
    EXPECT_FALSE(temporary_files().isEmpty()) << "the erase file is there while dfu-util runs";
    cli->signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cli->signal(SIGINT);
    const Ending end = cli->finish(std::chrono::seconds(10));
    EXPECT_TRUE(end.exited && end.code == 4) << describe(end) << "\n" << cli->err;
    EXPECT_TRUE(contains(cli->err, "Opération interrompue : sortie immédiate. dfu-util a été arrêté : la carte n'a "
                                   "peut-être pas été effacée ou flashée entièrement."))
        << cli->err;
    EXPECT_FALSE(some_dfu_util_alive());
    EXPECT_TRUE(temporary_files().isEmpty()) << temporary_files().join(u' ').toStdString();
    EXPECT_TRUE(contains(history(), "--- Opération interrompue : sortie immédiate, dfu-util arrêté, fichiers "
                                    "temporaires supprimés"))
        << history();
}

// One Ctrl-C at a terminal reaches dfu-util too, which dies of it: an interruption, exit 4, not a failure.
TEST_F(CliDfuSignals, OneInterruptToTheWholeGroupDuringAMassEraseIsAnInterruption)
{
    dfuse_sim::SimConfig config;
    config.mass_erase_poll_ms = 30000;
    configure(config);
    auto cli = start(ERASE, true);
    ASSERT_TRUE(wait_for_event("dev0 mass-erase")) << cli->err;
    cli->signal_group(SIGINT);
    const Ending end = cli->finish(std::chrono::seconds(10));
    EXPECT_TRUE(end.exited && end.code == 4) << describe(end) << "\n" << cli->err;
    EXPECT_TRUE(contains(cli->err, "Interrompu : Opération interrompue pendant l'effacement complet : dfu-util a été "
                                   "arrêté, la carte n'est peut-être pas entièrement effacée."))
        << cli->err;
    EXPECT_FALSE(some_dfu_util_alive());
    EXPECT_TRUE(temporary_files().isEmpty()) << temporary_files().join(u' ').toStdString();
    EXPECT_TRUE(contains(history(), "--- Effacement (DFU) interrompu : ")) << history();
}

// One Ctrl-C during the write of a verified flash, to the program alone or to its whole group: exit 4
// both ways, the board said as it is.
TEST_F(CliDfuSignals, AnInterruptedFlashExitsFourWhereverTheSignalWent)
{
    struct Case {
        const char *name;
        bool group;
        const char *said;
    };
    const Case cases[] = {
        {"to the program alone", false,
         "Interrompu : Flash interrompu après l'écriture : le firmware est écrit mais n'a pas été vérifié."},
        {"to the whole group", true,
         "Interrompu : Opération interrompue pendant l'écriture : dfu-util a été arrêté, la carte garde un firmware "
         "incomplet."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dfuse_sim::SimConfig config;
        config.poll_ms = 60; // each chunk and each page takes a little while, as on the real part
        configure(config);
        auto cli = start({"flash", "--system", "usb_generic", image(program(64 * 1024)).toStdString()}, c.group);
        ASSERT_TRUE(cli->wait_for_output("Écriture en cours...")) << cli->err;
        if (c.group)
            cli->signal_group(SIGINT);
        else
            cli->signal(SIGINT);
        const Ending end = cli->finish(std::chrono::seconds(30));
        EXPECT_TRUE(end.exited && end.code == 4) << describe(end) << "\n" << cli->err;
        EXPECT_TRUE(contains(cli->err, c.said)) << cli->err;
        EXPECT_FALSE(some_dfu_util_alive());
        EXPECT_TRUE(temporary_files().isEmpty()) << temporary_files().join(u' ').toStdString();
    }
}

} // namespace
#endif
