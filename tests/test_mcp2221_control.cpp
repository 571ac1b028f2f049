// The boot-pin controller on the bridge simulator: connection per system, the flash idle state, the
// BOOT0/RESET choreography (on an injected sleep, and once with the real delays), best-effort
// releases, failures and the operation lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "flasher_core/errors.h"
#include "flasher_core/mcp2221_control.h"
#include "sim/mcp2221_sim.h"

namespace systems = flasher_core::systems;
using flasher_core::mcp2221_control::ControllerOptions;
using flasher_core::mcp2221_control::Mcp2221Error;
using flasher_core::mcp2221_control::Mcp2221GpioController;
using tovan::sim::FaultKind;
using tovan::sim::GpBytes;
using tovan::sim::Mcp2221Sim;
using tovan::sim::SimHidBackend;

namespace {

// Exercises Mcp2221GpioController against simulated bridges: what it reads, writes and drives at
// connection for each system, the BOOT0 (GP0) and RESET (GP1) sequences, the releases, failure
// reporting and the operation lock. The fixture keeps one simulated HID backend, plugs bridges
// into it, and records pin changes and injected sleeps in one shared timeline, so a test can
// assert the exact order of levels and pauses. Ports are listed from the plugged bridges, and
// connect ties a controller to one of them through bridge_for_port. CONNECT_FAILED is the message
// every construction failure shows, except a missing HID library.
constexpr char CONNECT_FAILED[] = "Impossible de communiquer avec le calculateur. Vérifie qu'il est bien branché "
                                  "et qu'aucun autre logiciel ne l'utilise déjà.";

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new backend per test; the tests that loop over cases replace it themselves, so each
        // case's search sees only that case's bridges.
        backend = std::make_shared<SimHidBackend>();
    }

    std::shared_ptr<Mcp2221Sim> plug(GpBytes flash)
    {
        auto sim = std::make_shared<Mcp2221Sim>(flash);
        backend->add(sim);
        plugged.push_back(sim);
        // Every level change of any plugged bridge lands in the timeline, with "-" for a pin left
        // undriven; the mutex guards against events arriving from other threads.
        sim->set_pin_observer([this](const tovan::sim::PinEvent &event) {
            std::lock_guard lock(timeline_mutex);
            timeline.push_back("GP" + std::to_string(event.pin) + "="
                               + (event.level ? std::to_string(*event.level) : std::string("-")));
        });
        return sim;
    }

    ControllerOptions options()
    {
        ControllerOptions o;
        o.backend = backend;
        // Bridge n's serial interface is "P" + n, in the order the bridges were plugged.
        o.list_ports = [this] {
            std::vector<flasher_core::port_finder::ListedPort> ports;
            for (std::size_t i = 0; i < plugged.size(); ++i)
                if (plugged[i]->plugged())
                    ports.push_back(plugged[i]->listed_port("P" + std::to_string(i)));
            return ports;
        };
        // Sleeps are written as "sleep 0.02" and the like instead of waiting, interleaved with the
        // pin events.
        o.sleep = [this](double seconds) {
            std::ostringstream text;
            text << "sleep " << seconds;
            std::lock_guard lock(timeline_mutex);
            timeline.push_back(text.str());
        };
        return o;
    }

    // The controller of the bridge tied to `port` (none chosen: the sole bridge).
    std::unique_ptr<Mcp2221GpioController> connect(const systems::SystemProfile &profile, const std::string &port = {})
    {
        // A stop from another thread logs from that thread, beside the job's own lines.
        const auto to_log = [this](const std::string &line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        };
        const ControllerOptions o = options();
        // One sink serves both the tie search and the controller, so a refused tie is logged here
        // too.
        return std::make_unique<Mcp2221GpioController>(
            profile, flasher_core::mcp2221_control::bridge_for_port(port, o, to_log), to_log, o);
    }

    std::vector<std::uint8_t> commands(const Mcp2221Sim &sim) const
    {
        std::vector<std::uint8_t> codes;
        // Byte 1 of a report is its command code.
        for (const auto &report : sim.requests())
            codes.push_back(report[1]);
        return codes;
    }

    void forget(Mcp2221Sim &sim)
    {
        // Used after connecting, so later checks see only the operation under test.
        sim.clear_requests();
        sim.clear_trace();
        log.clear();
        std::lock_guard lock(timeline_mutex);
        timeline.clear();
    }

    // Matches a whole line anywhere in the log, ignoring its position.
    bool logged(const std::string &line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    std::shared_ptr<SimHidBackend> backend;
    std::vector<std::shared_ptr<Mcp2221Sim>> plugged;
    std::vector<std::string> log;
    std::mutex log_mutex;
    std::mutex timeline_mutex;
    std::vector<std::string> timeline;
};

} // namespace

TEST_F(Controller, SolvaneWithIdleStateInFlashWritesNothing)
{
    // The flash already holds the idle bytes gp0=0x00 and gp1=0x10, so nothing is written.
    auto sim = plug({0x00, 0x10, 0x10, 0x00});
    auto controller = connect(systems::SOLVANE);

    EXPECT_EQ(sim->flash_write_count(), 0);
    // Connection order: SRAM read, flash read, configuration (0x60), SRAM read, then a flash read
    // to check the idle state; no 0xB1 follows.
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x61, 0xB0, 0x60, 0x61, 0xB0}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[connexion] Profil actif : solvane (broches gérées : [0, 1, 2, 3]). État SRAM avant "
                       "configuration : gp0=0x00 gp1=0x10 gp2=0x10 gp3=0x00",
                       "[connexion] GP0-GP3 lus en flash (source fiable) : gp0=0x00 gp1=0x10 gp2=0x10 gp3=0x00 -> "
                       "niveaux appliqués à la connexion : [0, 1, 1, 0] (seules les broches [0, 1, 2, 3] sont gérées "
                       "par ce profil, les autres reçoivent leur valeur actuelle inchangée).",
                       "[connexion] État SRAM après configuration : gp0=0x00 gp1=0x10 gp2=0x10 gp3=0x00",
                       "[connexion] État de repos BOOT0/RESET déjà figé en mémoire flash NVRAM (gp0=0x00 gp1=0x10) : "
                       "aucune écriture nécessaire.",
                   }));
}

TEST_F(Controller, SolvaneFreezesTheIdleStateKeepingTheOtherBytes)
{
    // Only GP0 and GP1 are replaced, by the idle 0x00 and 0x10, while GP2 0x18 and GP3 0x02 are
    // copied.
    auto sim = plug({0x10, 0x08, 0x18, 0x02});
    auto controller = connect(systems::SOLVANE);

    EXPECT_EQ(sim->flash_write_count(), 1);
    EXPECT_EQ(sim->flash_gp(), (GpBytes{0x00, 0x10, 0x18, 0x02}));
    // After the check read, 0xB1 writes the idle state and one more 0xB0 reads it back.
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x61, 0xB0, 0x60, 0x61, 0xB0, 0xB1, 0xB0}));
    EXPECT_EQ(timeline.back(), "sleep 0.1"); // between the write and its re-read
    EXPECT_TRUE(logged("[connexion] Flash NVRAM avant écriture de l'état de repos : gp0=0x10 gp1=0x08 gp2=0x18 "
                       "gp3=0x02 -> demandé : gp0=0x00 gp1=0x10 gp2=0x18 gp3=0x02 (BOOT0=GP0 inactif, RESET=GP1 "
                       "inactif ; les 2 autres broches recopiées inchangées)."));
    EXPECT_TRUE(logged("[connexion] Flash NVRAM relue après écriture : gp0=0x00 gp1=0x10 gp2=0x18 gp3=0x02 -> état "
                       "de repos BOOT0/RESET correctement figé."));
    // Running state: BOOT0 low, RESET high, GP2/GP3 at their flash levels as GPIO outputs.
    EXPECT_EQ(sim->sram_gp(), (GpBytes{0x00, 0x10, 0x10, 0x00}));

    // Next connection: the flash already holds the idle state.
    controller.reset();
    auto again = connect(systems::SOLVANE);
    // The second connection finds the idle bytes in flash and writes nothing, so the count stays
    // at one.
    EXPECT_EQ(sim->flash_write_count(), 1);
}

TEST_F(Controller, IdleStatePersistenceFailuresAreLoggedNotRaised)
{
    auto sim = plug({0x10, 0x00, 0x00, 0x00});
    // The re-read shows the write did not take.
    sim->inject({.kind = FaultKind::patch_byte, .command = 0xB0, .value = 0x10, .index = 4, .skip = 2});
    // The patch skips the two connection reads of 0xB0 and hits the read after the write, which
    // shows gp0=0x10 instead of the requested 0x00; connecting still succeeds.
    EXPECT_NO_THROW(connect(systems::TARSEL));
    EXPECT_TRUE(logged("[connexion] Flash NVRAM relue après écriture : gp0=0x10 gp1=0x10 gp2=0x00 gp3=0x00 -> ÉCART : "
                       "l'état de repos n'a pas été pris en compte (le calculateur peut encore redémarrer avec NRST "
                       "non piloté)."));

    log.clear();
    // The flash is set back to a non-idle value, so the next connection tries the write again.
    sim->set_flash_gp({0x10, 0x00, 0x00, 0x00});
    sim->inject({.kind = FaultKind::status, .command = 0xB1, .value = 0x03});
    EXPECT_NO_THROW(connect(systems::TARSEL));
    EXPECT_EQ(log.back(), "[connexion] Impossible de figer l'état de repos BOOT0/RESET en mémoire flash NVRAM (Échec "
                          "d'écriture de la configuration du calculateur (code 0x03).). Non bloquant : le flash reste "
                          "possible, mais le calculateur peut redémarrer avec NRST non piloté.");
    // A refused write leaves the flash as it was, and connecting still succeeds.
    EXPECT_EQ(sim->flash_gp(), (GpBytes{0x10, 0x00, 0x00, 0x00}));
}

TEST_F(Controller, ConnectionLevelsPerSystem)
{
    struct Case {
        const systems::SystemProfile *profile;
        GpBytes flash;
        GpBytes sram_after;
        GpBytes flash_after;
        int writes;
    };
    // Tarsel worked through: flash {0x18, 0x00, 0x10, 0x08} keeps GP2 and GP3 and takes the idle
    // 0x00 and 0x10, while SRAM gets GP2 at its 0x10 level and GP3's 0x08 as a low output 0x00.
    const std::vector<Case> cases{
        // Tarsel: BOOT0 low, RESET high, GP2/GP3 keep their power-up levels.
        {&systems::TARSEL, {0x18, 0x00, 0x10, 0x08}, {0x00, 0x10, 0x10, 0x00}, {0x00, 0x10, 0x10, 0x08}, 1},
        // Velmont: every pin at its flash level, flash never written.
        {&systems::VELMONT, {0x10, 0x00, 0x18, 0x01}, {0x10, 0x00, 0x10, 0x00}, {0x10, 0x00, 0x18, 0x01}, 0},
        // Lunar Vale: the LED pins are GPIO outputs in flash and keep level and byte.
        {&systems::LUNAR_VALE, {0x10, 0x00, 0x10, 0x00}, {0x10, 0x00, 0x10, 0x00}, {0x10, 0x00, 0x10, 0x00}, 0},
        {&systems::SOLVANE, {0x10, 0x00, 0x00, 0x10}, {0x00, 0x10, 0x00, 0x10}, {0x00, 0x10, 0x00, 0x10}, 1},
    };
    for (const auto &c : cases) {
        // Each case uses its own backend, so only that case's bridge can be found.
        backend = std::make_shared<SimHidBackend>();
        auto sim = plug(c.flash);
        auto controller = connect(*c.profile);
        EXPECT_EQ(sim->sram_gp(), c.sram_after) << c.profile->id;
        EXPECT_EQ(sim->flash_gp(), c.flash_after) << c.profile->id;
        EXPECT_EQ(sim->flash_write_count(), c.writes) << c.profile->id;
        // In these cases a flash write happens exactly for the systems that drive the boot pins.
        EXPECT_EQ(controller->drives_boot_pins(), c.writes == 1) << c.profile->id;
    }
}

TEST_F(Controller, GpioInputPinBecomesLowOutputFlashUnchanged)
{
    auto sim = plug({0x00, 0x10, 0x08, 0x00});
    auto controller = connect(systems::TARSEL);
    // GP2's flash byte 0x08 becomes a low output 0x00 in SRAM, while the flash keeps 0x08.
    EXPECT_EQ(sim->sram_gp()[2], 0x00);
    EXPECT_EQ(sim->pin_level(2), 0);
    EXPECT_EQ(sim->flash_gp()[2], 0x08);

    // After a power cycle the bridge is back to its own power-up configuration.
    sim->power_cycle();
    // After power-up GP2 is no longer driven, while GP0 and GP1 take the idle levels frozen in
    // flash.
    EXPECT_EQ(sim->pin_level(2), std::nullopt);
    EXPECT_EQ(sim->pin_level(0), 0);
    EXPECT_EQ(sim->pin_level(1), 1);
}

TEST_F(Controller, ConstructionFailures)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    // Each failure checks the user message, a piece of the cause chain, and that no simulated
    // device handle stays open.
    const auto expect_failure = [&](const std::string &message, const std::string &cause_part) {
        try {
            connect(systems::TARSEL);
            ADD_FAILURE() << "connected";
        } catch (const Mcp2221Error &error) {
            EXPECT_EQ(error.what(), message);
            EXPECT_NE(flasher_core::diagnostic_str(error).find(cause_part), std::string::npos)
                << flasher_core::diagnostic_str(error);
        }
        EXPECT_EQ(sim->open_handle_count(), 0); // no device left open
    };

    // The first SRAM readback only feeds a log line, yet its failure fails the connection.
    sim->inject({.kind = FaultKind::short_answer, .command = 0x61, .value = 25});
    expect_failure(CONNECT_FAILED, "Réponse inattendue du calculateur.");

    // executed = false: the configuration is neither carried out nor answered.
    sim->inject({.kind = FaultKind::no_answer, .command = 0x60, .executed = false});
    expect_failure(CONNECT_FAILED, "Pas de réponse du calculateur.");

    sim->set_open_refused(true);
    expect_failure(CONNECT_FAILED, "Le calculateur n'a pas pu être ouvert.");
    sim->set_open_refused(false);

    sim->unplug();
    expect_failure(CONNECT_FAILED, "Aucun calculateur détecté.");
    sim->plug_in();

    // A backend without HID support gives its own message instead of CONNECT_FAILED.
    backend->set_unavailable(true);
    expect_failure("Le support HID (bibliothèque hidapi) est absent ou n'a pas pu être chargé.",
                   "Bibliothèque HID introuvable");
}

TEST_F(Controller, EnterBootloaderAndRestartChoreography)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::SOLVANE);
    forget(*sim);

    // BOOT0 goes high, then after 0.02 s RESET is held low for 0.15 s and released, followed by a
    // 0.3 s wait; each level change is its own 0x50 report.
    controller->enter_bootloader();
    EXPECT_EQ(timeline, (std::vector<std::string>{"GP0=1", "sleep 0.02", "GP1=0", "sleep 0.15", "GP1=1", "sleep 0.3"}));
    EXPECT_EQ(log, (std::vector<std::string>{"Passage en mode bootloader (BOOT0 actif + reset matériel)..."}));
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x50, 0x50, 0x50}));
    EXPECT_EQ(sim->pin_level(0), 1);
    EXPECT_EQ(sim->pin_level(1), 1);

    forget(*sim);
    // The same pulse, with BOOT0 driven low first.
    controller->restart_application();
    EXPECT_EQ(timeline, (std::vector<std::string>{"GP0=0", "sleep 0.02", "GP1=0", "sleep 0.15", "GP1=1", "sleep 0.3"}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Redémarrage du calculateur en mode application...",
                       "[sortie] RESET (GP1) laissé au repos : niveau demandé 1, relecture SRAM 0x10 (bit de valeur = "
                       "1).",
                   }));
    // RESET released once more after the pulse, then read back for the log.
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x50, 0x50, 0x50, 0x50, 0x61}));
    EXPECT_EQ(sim->pin_level(0), 0);
    EXPECT_EQ(sim->pin_level(1), 1);
    // Neither sequence writes the flash.
    EXPECT_EQ(sim->flash_write_count(), 0);
}

TEST_F(Controller, RealDelaysOnThePinTrace)
{
    // Built without the options helper, so the controller sleeps for real and gets no log
    // function.
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{0x00, 0x10, 0x00, 0x00});
    backend->add(sim);
    ControllerOptions real; // real sleeps
    real.backend = backend;
    Mcp2221GpioController controller(systems::TARSEL, flasher_core::mcp2221_control::bridge_for_port({}, real), {}, real);

    const auto check = [&](int boot0_level, const char *what) {
        sim->clear_trace();
        if (boot0_level)
            controller.enter_bootloader();
        else
            controller.restart_application();
        // The end time is taken after the call returns, so the last interval covers the trailing
        // wait.
        const auto end = sim->clock().now();
        const auto trace = sim->pin_trace();
        // ASSERT_EQ leaves only this lambda, so a short trace is not indexed.
        ASSERT_EQ(trace.size(), 3u) << what;
        EXPECT_EQ(trace[0].pin, 0);
        EXPECT_EQ(trace[0].level, boot0_level);
        EXPECT_EQ(trace[1].pin, 1);
        EXPECT_EQ(trace[1].level, 0);
        EXPECT_EQ(trace[2].pin, 1);
        EXPECT_EQ(trace[2].level, 1);
        using std::chrono::duration;
        // Lower bounds only (a loaded machine may sleep longer), with a millisecond of clock slack.
        EXPECT_GE(duration<double>(trace[1].time - trace[0].time).count(), 0.019) << what;
        EXPECT_GE(duration<double>(trace[2].time - trace[1].time).count(), 0.149) << what;
        // Each bound is the injected-sleep value of the choreography minus a millisecond: 0.02,
        // 0.15 and 0.3 s.
        EXPECT_GE(duration<double>(end - trace[2].time).count(), 0.299) << what;
    };
    check(1, "enter_bootloader");
    check(0, "restart_application");
}

TEST_F(Controller, ManualSystemsRefuseBootOperationsAndReleaseNothing)
{
    for (const auto *profile : {&systems::VELMONT, &systems::LUNAR_VALE}) {
        backend = std::make_shared<SimHidBackend>();
        auto sim = plug({0x10, 0x00, 0x10, 0x00});
        auto controller = connect(*profile);
        forget(*sim);
        const std::string message = "Le système '" + profile->id
                                    + "' ne pilote pas BOOT0/RESET via le MCP2221 (entrée en bootloader manuelle "
                                      "attendue — voir flash_worker).";
        // Member-function pointers let the same check run for both boot operations.
        for (auto operation : {&Mcp2221GpioController::enter_bootloader, &Mcp2221GpioController::restart_application}) {
            try {
                ((*controller).*operation)();
                ADD_FAILURE() << profile->id;
            } catch (const Mcp2221Error &error) {
                EXPECT_EQ(error.what(), message);
            }
        }
        // For these profiles the release and close calls send nothing and change no pin.
        controller->release_safe_idle();
        controller->ensure_reset_inactive();
        controller->close();
        EXPECT_TRUE(sim->requests().empty()) << profile->id;
        EXPECT_TRUE(timeline.empty()) << profile->id;
    }
}

TEST_F(Controller, ReleaseGoesOnToResetWhenBoot0Fails)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::TARSEL);
    controller->enter_bootloader();
    // RESET is left low by hand before the release is tried.
    controller->set_generic_output(1, 0); // RESET held low, as after an interrupted job
    forget(*sim);

    // The first 0x50, BOOT0's release, is answered with status 0x01.
    sim->inject({.kind = FaultKind::status, .command = 0x50, .value = 0x01});
    EXPECT_FALSE(controller->release_safe_idle()) << "BOOT0 was not confirmed";
    // Despite the refused BOOT0 report, a second 0x50 releases RESET and a 0x61 reads it back.
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x50, 0x50, 0x61}));
    EXPECT_EQ(sim->pin_level(0), 1); // BOOT0 refused
    EXPECT_EQ(sim->pin_level(1), 1); // RESET released all the same
    EXPECT_TRUE(logged("[sortie] Échec de la remise au repos de BOOT0 (GP0) : Échec de communication avec le "
                       "calculateur."));
    // With no fault left, a second call confirms both pins and returns true.
    EXPECT_TRUE(controller->release_safe_idle());

    forget(*sim);
    // The RESET report is neither carried out nor answered.
    sim->inject({.kind = FaultKind::no_answer, .command = 0x50, .executed = false});
    EXPECT_FALSE(controller->ensure_reset_inactive());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[sortie] Échec de la remise au repos de RESET (GP1) : Échec de communication avec le calculateur."}));
}

// A caller about to leave at once: one exchange for both pins, and no pin activated afterwards, since
// nobody would be left to release it.
TEST_F(Controller, ReleaseAtOnceTakesOneExchangeAndThenActivatesNoPin)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::TARSEL);
    controller->enter_bootloader();
    controller->set_generic_output(1, 0); // RESET held low, as in the middle of a pulse
    forget(*sim);

    EXPECT_TRUE(controller->release_at_once(std::chrono::milliseconds(1000)));
    // One 0x50 sets both pins, and the bridge's answer is the only confirmation.
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x50})) << "both pins in one exchange, no read-back";
    EXPECT_EQ(sim->pin_level(0), 0);
    EXPECT_EQ(sim->pin_level(1), 1);
    EXPECT_TRUE(logged("[sortie] BOOT0 et RESET relâchés en une commande, confirmée par le pont."));

    forget(*sim);
    // After release_at_once both boot operations refuse, so no pin is activated later.
    EXPECT_THROW(controller->enter_bootloader(), Mcp2221Error);
    EXPECT_THROW(controller->restart_application(), Mcp2221Error);
    const auto trace = sim->pin_trace();
    // Any event raising BOOT0 or pulling RESET low would mean a pin was activated.
    EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const auto &e) {
        return (e.pin == 0 && e.level == 1) || (e.pin == 1 && e.level == 0);
    })) << "neither BOOT0 nor RESET activated";
    EXPECT_EQ(sim->pin_level(0), 0);
    EXPECT_EQ(sim->pin_level(1), 1);
    EXPECT_TRUE(controller->release_safe_idle()) << "releasing still works";
}

// A bridge that stops answering (its reads wait out their timeouts in real time here): the release for
// leaving at once is one exchange whose wait is its budget, and it does not queue behind an operation
// stuck on the same dead bridge. Bounds are wide: what they catch is a series of timeouts.
TEST_F(Controller, ReleaseAtOnceOnADeadBridgeReturnsWithinItsBudget)
{
    using namespace std::chrono;
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::TARSEL);
    controller->enter_bootloader();
    forget(*sim);
    // Every command hangs from here on, whatever its code.
    sim->inject({.kind = FaultKind::hang, .command = std::nullopt});

    auto start = steady_clock::now();
    EXPECT_FALSE(controller->release_at_once(milliseconds(300)));
    auto took = steady_clock::now() - start;
    // The whole 300 ms budget is spent waiting for the one answer, and no retry follows.
    EXPECT_GE(took, milliseconds(250)) << "the answer was waited for";
    EXPECT_LT(took, milliseconds(1500)) << "no retry";
    EXPECT_EQ(commands(*sim), (std::vector<std::uint8_t>{0x50}));
    EXPECT_EQ(sim->pin_level(0), 1) << "nothing confirmed, nothing changed: BOOT0 still high";

    // Behind the job's own release, which holds the operation lock for two exchanges of a second each.
    std::thread job([&] { controller->release_safe_idle(); });
    // The 100 ms pause lets the job take the operation lock and start its first exchange.
    std::this_thread::sleep_for(milliseconds(100));
    start = steady_clock::now();
    std::thread leaving([&] { EXPECT_FALSE(controller->release_at_once(milliseconds(1000))); });
    leaving.join();
    took = steady_clock::now() - start;
    job.join();
    // The leaving release must not wait for the job's two one-second exchanges on the dead bridge.
    EXPECT_LT(took, milliseconds(2500)) << "one exchange's budget, not the operation's timeouts";
}

TEST_F(Controller, ResetIsReleasedWhenThePulseFails)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::TARSEL);
    forget(*sim);

    // The bridge pulls NRST low but its acknowledgement is lost.
    sim->inject({.kind = FaultKind::no_answer, .command = 0x50, .executed = true, .skip = 1});
    // With skip = 1 BOOT0's report is left alone; the next one, RESET low, is carried out but its
    // answer is lost.
    EXPECT_THROW(controller->enter_bootloader(), Mcp2221Error);
    // The failed sequence still drives RESET high again, which is the timeline's last event.
    EXPECT_EQ(sim->pin_level(1), 1);
    EXPECT_EQ(timeline.back(), "GP1=1");
}

TEST_F(Controller, EraseLeavesBoot0ActiveUntilCloseWithoutAPulse)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::TARSEL);
    controller->enter_bootloader();
    forget(*sim);
    // Closing after enter_bootloader drops BOOT0 only: a single GP0=0 event, with no RESET pulse.
    controller->close();
    EXPECT_EQ(timeline, (std::vector<std::string>{"GP0=0"}));
    EXPECT_EQ(sim->pin_level(1), 1);
    // close leaves the device handle open; only destroying the controller closes it.
    EXPECT_EQ(sim->open_handle_count(), 1);
    controller.reset();
    EXPECT_EQ(sim->open_handle_count(), 0);
}

// Two ECUs plugged in: whatever ties the chosen interface to its bridge, only that bridge is opened and
// pulsed; the other one receives not a single request.
TEST_F(Controller, SeveralBridgesOnlyTheChosenInterfacesBridgeIsDriven)
{
    struct Case {
        const char *name;
        bool serial_enumeration;
        bool locations_known;
        const char *tie_line; // empty: refused
    };
    const Case cases[] = {
        {"by serial number", true, true, "(même numéro de série, 2 ponts branchés)."},
        {"by USB location (factory bridges report no serial number)", false, true, "(même appareil USB, 2 ponts branchés)."},
        {"neither: refused", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<SimHidBackend>();
        // plugged is cleared, so in each case the first bridge is P0 and the second P1.
        plugged.clear();
        log.clear();
        auto first = plug({0x00, 0x10, 0x00, 0x00});
        auto second = plug({0x00, 0x10, 0x00, 0x00});
        for (const auto &sim : {first, second}) {
            // Turning off serial enumeration and blanking the USB location remove the two ways to
            // tie a port to its bridge.
            sim->set_serial_enumeration(c.serial_enumeration);
            if (!c.locations_known)
                sim->set_usb_location("");
        }
        first->clear_trace();
        second->clear_trace();
        if (*c.tie_line) {
            // P1 names the second bridge plugged.
            auto controller = connect(systems::TARSEL, "P1");
            controller->enter_bootloader();
            controller->close();
            EXPECT_EQ(controller->tie().bridge.hid_path, second->path());
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &line) {
                return line.starts_with("[connexion] Interface P1 reliée au pont ") && line.ends_with(c.tie_line);
            }));
            EXPECT_FALSE(second->pin_trace().empty());
        } else {
            try {
                connect(systems::TARSEL, "P1");
                ADD_FAILURE() << "connected without a tie";
            } catch (const flasher_core::mcp2221_control::BridgeNotIdentified &e) {
                EXPECT_EQ(std::string(e.what()),
                          "2 calculateurs sont branchés et celui de l'interface P1 n'a pas pu être identifié : rien "
                          "n'a été envoyé. Débranche les autres calculateurs pour ne garder que celui-ci, puis "
                          "réessaie.");
            }
            EXPECT_EQ(log, (std::vector<std::string>{
                               "[connexion] Pont MCP2221 de l'interface P1 non identifié parmi 2 ponts branchés : le port "
                               "P1 ne donne ni numéro de série ni emplacement USB. Aucune broche pilotée, rien n'est "
                               "écrit."}));
            EXPECT_TRUE(second->requests().empty());
            EXPECT_EQ(second->open_handle_count(), 0);
        }
        // In every case the first bridge is never opened, asked or driven.
        EXPECT_TRUE(first->requests().empty());
        EXPECT_TRUE(first->pin_trace().empty());
        EXPECT_EQ(first->open_handle_count(), 0);
    }
}

TEST_F(Controller, SeveralBridgesAndNoInterfaceChosenIsRefused)
{
    auto first = plug({0x00, 0x10, 0x00, 0x00});
    auto second = plug({0x00, 0x10, 0x00, 0x00});
    // With two bridges and no port chosen, the tie search refuses before any request.
    EXPECT_THROW(connect(systems::TARSEL), flasher_core::mcp2221_control::BridgeNotIdentified);
    EXPECT_TRUE(first->requests().empty());
    EXPECT_TRUE(second->requests().empty());
    // The one left alone is found again as it always was, even without a choice.
    first->unplug();
    EXPECT_EQ(connect(systems::TARSEL)->tie().bridge.hid_path, second->path());
}

TEST_F(Controller, GenericOutputFailures)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::SOLVANE);
    forget(*sim);

    // Both pins are set by a single 0x50 report.
    controller->set_generic_outputs({{2, 1}, {3, 1}});
    EXPECT_EQ(sim->pin_level(2), 1);
    EXPECT_EQ(sim->pin_level(3), 1);
    EXPECT_EQ(sim->request_count(0x50), 1u);

    const auto expect_failure = [&](auto body, const std::string &cause) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const Mcp2221Error &error) {
            EXPECT_EQ(error.what(), std::string("Échec de communication avec le calculateur."));
            EXPECT_EQ(flasher_core::diagnostic_str(error), "Échec de communication avec le calculateur. <- " + cause);
        }
    };
    expect_failure([&] { controller->set_generic_output(4, 1); }, "Broche invalide : 4");
    // The whole batch is rejected, including the valid GP0 entry.
    expect_failure([&] { controller->set_generic_outputs({{0, 0}, {5, 1}}); }, "Broche invalide : 5");
    EXPECT_EQ(sim->request_count(0x50), 1u); // nothing sent for invalid pins

    // Answer byte 3 + 4·3 + 1 = 16 is GP3's slot.
    sim->inject({.kind = FaultKind::patch_byte, .command = 0x50, .value = 0xEE, .index = 16});
    expect_failure([&] { controller->set_generic_outputs({{3, 0}}); },
                   "La broche GP3 n'est pas assignée à la fonction GPIO.");
}

TEST_F(Controller, OperationsFromTwoThreadsNeverInterleave)
{
    auto sim = plug({0x00, 0x10, 0x00, 0x00});
    auto controller = connect(systems::SOLVANE);
    // A 300 µs latency widens each exchange, so an interleaving between threads would show up.
    sim->set_response_latency(std::chrono::microseconds(300));

    std::atomic<bool> failed{false};
    std::thread flash_job([&] {
        try {
            for (int i = 0; i < 15; ++i) {
                controller->enter_bootloader();
                controller->restart_application();
            }
        } catch (...) {
            failed = true;
        }
    });
    std::thread advanced_job([&] {
        try {
            for (int i = 0; i < 40; ++i) {
                // The explicit lock keeps the raw flash read and the output set together as one
                // unit against the other threads.
                const auto lock = controller->operation_lock();
                flasher_core::mcp2221_raw::read_flash_gp_settings(controller->hid_device());
                controller->set_generic_outputs({{2, i % 2}, {3, 1 - i % 2}});
            }
        } catch (...) {
            failed = true;
        }
    });
    // The main thread releases at the same time as the two jobs.
    for (int i = 0; i < 15; ++i)
        controller->release_safe_idle(); // the window closing meanwhile
    flash_job.join();
    advanced_job.join();

    EXPECT_FALSE(failed);
    // The simulator itself reports whether exchanges ever overlapped.
    EXPECT_FALSE(sim->overlap_detected());
}
