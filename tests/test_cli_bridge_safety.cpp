// The command line on a virtual ECU whose bridge drives BOOT0 and RESET, run in-process: what it says and
// leaves when the chip refuses the read-back, when the bridge stops answering, and when a second interrupt
// comes while the bridge is dead.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "file_test_support.h"
#include "flasher_core/mcp2221_control.h"
#include "sim/virtual_ecu.h"

namespace {

namespace systems = flasher_core::systems;
using tovan::sim::Bytes;
using tovan::sim::VirtualEcu;
using tovan::sim::VirtualEcuOptions;

constexpr std::uint32_t BASE = 0x08000000;
const std::string ADVICE = flasher_core::mcp2221_control::RELEASE_UNCONFIRMED_ADVICE;

// A pattern that starts like a program linked for 0x08000000.
Bytes program(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    const Bytes vectors = {0x00, 0x00, 0x02, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors.begin(), vectors.end(), b.begin());
    return b;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

void hang_at_pin_command(VirtualEcu &ecu, int index)
{
    tovan::sim::Fault hang{tovan::sim::FaultKind::hang, 0x50};
    hang.skip = index;
    ecu.bridge().inject(hang);
}

class CliOnBridge : public ::testing::Test {
protected:
    // A death test's child runs the test again from its start where there is no fork (Windows): it takes the
    // parent's data folder, named in DEATH_TEST_APPDATA, so that the parent reads what the child wrote.
    static constexpr char DEATH_TEST_APPDATA[] = "TOVAN_TEST_DEATH_APPDATA";

    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        const QByteArray parents = qgetenv(DEATH_TEST_APPDATA);
        qputenv("APPDATA", parents.isEmpty() ? appdata_.path().toLocal8Bit() : parents);
    }
    void TearDown() override
    {
        qputenv("APPDATA", saved_appdata_);
        qunsetenv(DEATH_TEST_APPDATA);
    }

    struct Output {
        int code = -1;
        std::string out;
        std::string err;
    };

    Output flash(VirtualEcu &ecu, const Bytes &firmware)
    {
        cli_test::CapturedTerminal captured;
        captured.terminal.read_line = [] { return std::string(); };
        Output o;
        o.code = tovan::cli::run({"flash", "--system", "tarsel", "--port", ecu.port_name(), image(firmware)},
                                 captured.terminal, ecu.platform());
        o.out = captured.out();
        o.err = captured.err();
        return o;
    }

    std::string image(const Bytes &firmware)
    {
        return test_files::write_file(files_.path(), "app.bin", firmware).toStdString();
    }

    std::string history() const { return cli_test::history_log(qEnvironmentVariable("APPDATA")).toStdString(); }

    QTemporaryDir appdata_;
    QTemporaryDir files_;
    QByteArray saved_appdata_;
};

} // namespace

TEST_F(CliOnBridge, ARefusedReadBackFailsAndLeavesTheUnitReleasedInItsBootloader)
{
    VirtualEcuOptions o;
    o.chip.faults.refuse_read_address = BASE;
    o.chip.faults.drop_write_address = BASE + 0x100;
    VirtualEcu ecu(systems::get("tarsel"), o);
    const Output r = flash(ecu, program(2048));
    EXPECT_EQ(r.code, tovan::cli::EXIT_FAILED);
    EXPECT_TRUE(contains(r.err, "Erreur : Le calculateur a refusé la relecture de sa mémoire flash (adresse 0x08000000) "
                                ": le firmware est écrit mais n'a pas pu être vérifié. Un firmware non vérifié n'est pas "
                                "lancé : le calculateur reste en mode bootloader et doit être flashé à nouveau."))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Flash terminé")) << r.out;
    EXPECT_TRUE(ecu.boot_pins_inactive());
    EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::AwaitingCommand) << "not restarted into it";
    const std::string log = history();
    EXPECT_TRUE(contains(log, "--- Échec du flash : Le calculateur a refusé la relecture")) << log;
    EXPECT_TRUE(contains(log, "Calculateur laissé en mode bootloader, non redémarré (BOOT0 et RESET relâchés sans "
                              "impulsion) : Un firmware non vérifié n'est pas lancé"));
    EXPECT_FALSE(contains(log, "--- Flash terminé avec succès"));
}

TEST_F(CliOnBridge, ABridgeThatStopsAnsweringIsSaidToMayHoldTheUnitInReset)
{
    int pin_commands = 0; // in a whole flash: entry pulse, restart pulse, final release
    {
        VirtualEcu dry(systems::get("tarsel"));
        ASSERT_EQ(flash(dry, program(1024)).code, tovan::cli::EXIT_OK);
        pin_commands = static_cast<int>(dry.bridge().request_count(0x50));
    }
    const struct {
        const char *name;
        int hang_at;
        std::optional<std::uint32_t> refused_write;
        int code;
        std::string said; // on standard output for a success, standard error for a failure
    } cases[] = {
        {"while the restart pulse holds RESET low", pin_commands - 2, std::nullopt, tovan::cli::EXIT_OK,
         "Attention : Le calculateur n'a pas redémarré. " + ADVICE},
        {"at the exit of a flash that failed mid-write", 3, BASE + 0x100, tovan::cli::EXIT_FAILED,
         "Le calculateur contient un firmware incomplet et doit être flashé à nouveau. " + ADVICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualEcuOptions o;
        o.chip.faults.refuse_write_address = c.refused_write;
        VirtualEcu ecu(systems::get("tarsel"), o);
        hang_at_pin_command(ecu, c.hang_at);
        const std::size_t history_before = history().size();
        const Output r = flash(ecu, program(1024));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(contains(c.code == tovan::cli::EXIT_OK ? r.out : r.err, c.said)) << r.out << r.err;
        const std::string log = history().substr(history_before);
        EXPECT_FALSE(contains(log, "relâchés")) << log;
        EXPECT_FALSE(contains(log, "coupe puis remets son alimentation")) << "no power cycle while USB holds the pins";
        EXPECT_TRUE(contains(log, ADVICE)) << log;
        EXPECT_FALSE(ecu.boot_pins_inactive()) << "the dead bridge still drives a pin";
        ecu.bridge().unplug();
        EXPECT_TRUE(ecu.boot_pins_inactive()) << "unplugged, the pins fall back to the board's resistors";
    }
}

namespace {

// The death test's child: a flash on a chip paced at the line's speed, whose bridge dies during the
// write; an interrupt, then a second one 300 ms later, while the job's exit steps wait on the dead bridge.
// The program must leave within one bridge timeout of the second; a watchdog ends the child otherwise.
[[noreturn]] void flash_then_two_interrupts_with_a_dead_bridge(const std::string &image_path)
{
    using namespace std::chrono;
    VirtualEcuOptions o;
    o.virtual_time = false; // the bridge's timeouts take real time
    o.chip.timing.enabled = true;
    VirtualEcu ecu(systems::get("tarsel"), o);
    std::atomic<int> interrupts{0};
    cli_test::CapturedTerminal captured;
    captured.terminal.err = stderr; // for the death test's pattern
    captured.terminal.interrupts = [&] { return interrupts.load(); };
    std::thread driver([&] {
        const auto writing = [&] {
            const auto commands = ecu.chip().commands();
            return std::any_of(commands.begin(), commands.end(), [](const auto &c) { return c.code == 0x31 && c.accepted; });
        };
        for (int i = 0; i < 3000 && !writing(); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        tovan::sim::Fault hang;
        hang.kind = tovan::sim::FaultKind::hang;
        ecu.bridge().inject(hang);
        interrupts = 1;
        std::this_thread::sleep_for(milliseconds(300));
        const auto second = steady_clock::now();
        interrupts = 2;
        std::this_thread::sleep_until(second + milliseconds(2500));
        std::fprintf(stderr, "still running 2.5 s after the second interrupt\n");
        std::fflush(stderr);
        std::_Exit(99);
    });
    driver.detach();
    tovan::cli::run({"flash", "--system", "tarsel", "--port", ecu.port_name(), image_path}, captured.terminal,
                    ecu.platform());
    std::fprintf(stderr, "the job ended before the program left at once\n");
    std::fflush(stderr);
    std::_Exit(98);
}

} // namespace

TEST_F(CliOnBridge, ASecondInterruptWithADeadBridgeLeavesWithinOneBridgeTimeout)
{
    const std::string path = image(program(64 * 1024));
    qputenv(DEATH_TEST_APPDATA, appdata_.path().toLocal8Bit());
    // The two sentences are on two lines; where gtest's own regular expressions serve (Windows), "." never
    // takes a line end, "\\s" does.
    EXPECT_EXIT(flash_then_two_interrupts_with_a_dead_bridge(path),
                ::testing::ExitedWithCode(tovan::cli::EXIT_INTERRUPTED),
                "Opération interrompue : sortie immédiate.*\\s.*le calculateur est peut-être maintenu en reset");
    EXPECT_TRUE(contains(history(), "--- Opération interrompue : sortie immédiate, relâchement des broches BOOT0/RESET "
                                    "non confirmé par le pont (calculateur peut-être maintenu en reset) ---"))
        << history();
}
