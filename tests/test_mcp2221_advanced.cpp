// Ignition options on the bridge simulator: the exact flash bytes and 0x50 report per system, the
// log lines, each phase's failure, and the settings record itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "flasher_core/errors.h"
#include "flasher_core/mcp2221_advanced.h"
#include "sim/mcp2221_sim.h"

namespace systems = flasher_core::systems;
using flasher_core::mcp2221_advanced::AdvancedSettings;
using flasher_core::mcp2221_advanced::AdvancedSettingsError;
using flasher_core::mcp2221_advanced::apply_settings;
using flasher_core::mcp2221_advanced::ApplyReport;
using flasher_core::mcp2221_advanced::OptionValues;
using flasher_core::mcp2221_advanced::Readback;
using flasher_core::mcp2221_advanced::StoredNotAppliedError;
using flasher_core::mcp2221_advanced::stored_after_failure;
using flasher_core::mcp2221_advanced::StoredAfterFailure;
using flasher_core::mcp2221_advanced::format_values;
using flasher_core::mcp2221_advanced::read_current_settings;
using flasher_core::mcp2221_control::ControllerOptions;
using flasher_core::mcp2221_control::Mcp2221GpioController;
using tovan::sim::FaultKind;
using tovan::sim::GpBytes;
using tovan::sim::Mcp2221Sim;

namespace {

// Drives the ignition-option functions against a simulated MCP2221 bridge and checks what reaches
// the bridge and the log. The fixture builds a controller on a fresh simulator and clears the
// connection's own requests and pauses. It then sends each apply through apply_settings with a log
// sink, and its helpers pick out the single flash write (0xB1) and the single 0x50 report from the
// simulator's request record. Tests check the written bytes, the altered pins, the readback
// verdict, the log lines, how each phase's failure surfaces and what stored_after_failure
// concludes the flash holds. A last group checks the AdvancedSettings record alone.
class Advanced : public ::testing::Test {
protected:
    // Connects to a bridge whose flash holds `flash`, then forgets the connection's own traffic.
    void connect(const systems::SystemProfile &profile, GpBytes flash)
    {
        // The simulator is kept in the fixture and reused by reconnect, so a power cycle on it
        // carries over to the next controller.
        sim = std::make_shared<Mcp2221Sim>(flash);
        reconnect(profile);
    }

    void reconnect(const systems::SystemProfile &profile)
    {
        // The previous controller is destroyed before the next is built, so the old connection is
        // gone before the new one opens the same simulated bridge.
        controller.reset();
        auto backend = std::make_shared<tovan::sim::SimHidBackend>();
        backend->add(sim);
        ControllerOptions options;
        options.backend = backend;
        // Pauses are recorded instead of slept, so tests run fast and can assert exact delays,
        // such as the two 0.1 s pauses of a Solvane apply.
        options.sleep = [this](double seconds) { sleeps.push_back(seconds); };
        // The controller itself gets an empty log function, so only lines from apply_settings and
        // stored_after_failure reach `log`.
        controller = std::make_unique<Mcp2221GpioController>(
            profile, flasher_core::mcp2221_control::bridge_for_port({}, options), flasher_core::LogFn{}, options);
        // Clearing after construction leaves only the traffic and pauses of the operation under
        // test.
        sim->clear_requests();
        sleeps.clear();
    }

    ApplyReport apply(const systems::SystemProfile &profile, const AdvancedSettings &settings)
    {
        // Every line of the apply is appended to `log`, which tests compare entry by entry.
        return apply_settings(*controller, profile, settings, [this](const std::string &line) { log.push_back(line); });
    }

    // What the flash holds after the apply of `settings` failed, as the window and the command line ask.
    StoredAfterFailure stored_after(const systems::SystemProfile &profile, const AdvancedSettings &settings)
    {
        // stored_after_failure is called inside the catch block because std::current_exception
        // only yields the exception while a handler is active.
        try {
            apply(profile, settings);
        } catch (const AdvancedSettingsError &) {
            return stored_after_failure(*controller, profile, settings, std::current_exception(),
                                        [this](const std::string &line) { log.push_back(line); });
        }
        // Reaching here means the apply succeeded, so the test fails and an empty result is
        // returned.
        ADD_FAILURE() << "applied";
        return {};
    }

    std::vector<std::vector<std::uint8_t>> requests_of(std::uint8_t command) const
    {
        std::vector<std::vector<std::uint8_t>> found;
        // Byte 1 of each recorded report is its command code, byte 0 being the report number.
        for (const auto &report : sim->requests())
            if (report[1] == command)
                found.push_back(report);
        return found;
    }

    // The four data bytes of the single flash write.
    GpBytes written_flash() const
    {
        const auto writes = requests_of(0xB1);
        // Exactly one write is expected; an empty record still returns, so the comparison fails
        // instead of indexing past the vector.
        EXPECT_EQ(writes.size(), 1u);
        if (writes.empty())
            return {};
        // Bytes 3 to 6 carry GP0 to GP3, so a Solvane apply of voltage on and mode off yields
        // {0x00, 0x10, 0x10, 0x00} here.
        return {writes[0][3], writes[0][4], writes[0][5], writes[0][6]};
    }

    // pin -> (alter flag, value) of the single 0x50 request.
    std::vector<std::pair<int, int>> altered_outputs() const
    {
        const auto reports = requests_of(0x50);
        EXPECT_EQ(reports.size(), 1u);
        std::vector<std::pair<int, int>> altered;
        if (reports.empty())
            return altered;
        // For pin 2, for example, the alter flag is byte 11, the value byte 12 and the direction
        // flag byte 13.
        for (int pin = 0; pin < 4; ++pin) {
            const auto base = static_cast<std::size_t>(3 + 4 * pin); // datasheet byte 2 + 4n, after the report number
            // Only pins whose alter flag is set are listed, so a Lunar Vale apply gives just {2,
            // 1}.
            if (reports[0][base])
                altered.emplace_back(pin, reports[0][base + 1]);
            // Every pin, altered or not, must leave its direction flag at zero.
            EXPECT_EQ(reports[0][base + 2], 0) << "direction altered for GP" << pin;
        }
        return altered;
    }

    std::string expect_error(const systems::SystemProfile &profile, const AdvancedSettings &settings)
    {
        try {
            apply(profile, settings);
            ADD_FAILURE() << "applied";
        } catch (const AdvancedSettingsError &error) {
            // diagnostic_str joins the message and its causes with " <- ", and the failure tests
            // compare that chain whole.
            return flasher_core::diagnostic_str(error);
        }
        return {};
    }

    std::shared_ptr<Mcp2221Sim> sim;
    std::unique_ptr<Mcp2221GpioController> controller;
    std::vector<double> sleeps;
    std::vector<std::string> log;
};

} // namespace

TEST_F(Advanced, SolvaneWritesOptionBytesAndKeepsBootPinBytes)
{
    // Solvane keeps voltage on GP2 and mode on GP3, so the GP0 and GP1 bytes must be copied as
    // read.
    connect(systems::SOLVANE, {0x00, 0x10, 0x02, 0x18});
    const ApplyReport report = apply(systems::SOLVANE, {{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, false}}});
    EXPECT_EQ(report.readback, Readback::agrees);
    EXPECT_EQ(format_values(report.read), "{'voltage': True, 'mode': False}"); // the profile's order

    // Flash {0x00, 0x10, 0x02, 0x18} becomes {0x00, 0x10, 0x10, 0x00}: GP0 and GP1 are copied,
    // voltage true gives 0x10 on GP2 and mode false gives 0x00 on GP3, whatever those bytes held
    // before.
    EXPECT_EQ(written_flash(), (GpBytes{0x00, 0x10, 0x10, 0x00}));
    // The 0x50 report carries the same levels, so the change takes effect at once as well as at
    // the next power-up.
    EXPECT_EQ(altered_outputs(), (std::vector<std::pair<int, int>>{{2, 1}, {3, 0}}));
    EXPECT_EQ(sim->pin_level(2), 1);
    EXPECT_EQ(sim->pin_level(3), 0);
    EXPECT_EQ(sleeps, (std::vector<double>{0.1, 0.1}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[avancé] Flash NVRAM avant écriture : gp0=0x00 gp1=0x10 gp2=0x02 gp3=0x18",
                       "[avancé] Écriture flash demandée (profil solvane) : gp0=0x00 gp1=0x10 gp2=0x10 gp3=0x00 "
                       "(valeurs demandées : {'voltage': True, 'mode': False})",
                       "[avancé] Écriture flash : réponse succès.",
                       "[avancé] Application immédiate (commande 0x50) : réponse succès pour [2, 3].",
                       "[avancé] Relecture SRAM (diagnostic) : gp2=0x10 gp3=0x00",
                       "[avancé] Relecture SRAM conforme à la demande (pas de désynchronisation observée cette fois).",
                   }));

    // The stored values survive a power cycle: driven from power-up, and read back as applied.
    sim->power_cycle();
    EXPECT_EQ(sim->pin_level(2), 1);
    EXPECT_EQ(sim->pin_level(3), 0);
    reconnect(systems::SOLVANE);
    // The read is built in mode-first order yet compares equal, since AdvancedSettings equality
    // ignores key order.
    EXPECT_EQ(read_current_settings(*controller, systems::SOLVANE),
              (AdvancedSettings{{{systems::OPTION_MODE, false}, {systems::OPTION_VOLTAGE, true}}}));
}

TEST_F(Advanced, VelmontModeOnGp0VoltageOnGp1)
{
    // Velmont puts mode on GP0 and voltage on GP1, while GP2 and GP3 stay as they were.
    connect(systems::VELMONT, {0x00, 0x10, 0x08, 0x01});
    const AdvancedSettings settings{{{systems::OPTION_VOLTAGE, false}, {systems::OPTION_MODE, true}}};
    apply(systems::VELMONT, settings);
    // Mode true gives GP0 0x10 and voltage false gives GP1 0x00, while GP2 0x08 and GP3 0x01 are
    // copied as read.
    EXPECT_EQ(written_flash(), (GpBytes{0x10, 0x00, 0x08, 0x01}));
    EXPECT_EQ(altered_outputs(), (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
    // The description lists voltage before mode, with false voltage shown as 5V and true mode as
    // dumb, whatever order the record was built in.
    EXPECT_EQ(settings.describe_fr(), "Allumage : 5V, dumb");
    EXPECT_EQ(log[4], "[avancé] Relecture SRAM (diagnostic) : gp0=0x10 gp1=0x00"); // the profile's order
}

TEST_F(Advanced, LunarValeTouchesOnlyGp2)
{
    connect(systems::LUNAR_VALE, {0x10, 0x00, 0x00, 0x08});
    // Lunar Vale has voltage only, on GP2, whose 0x00 byte reads as false; no mode key appears.
    EXPECT_EQ(read_current_settings(*controller, systems::LUNAR_VALE),
              (AdvancedSettings{{{systems::OPTION_VOLTAGE, false}}}));

    // A key the system does not have is not written, nor taken for a readback that disagrees.
    log.clear();
    // The mode key is outside the profile, so it is neither written nor compared, and the readback
    // still agrees.
    EXPECT_EQ(apply(systems::LUNAR_VALE, {{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, true}}}).readback,
              Readback::agrees);
    EXPECT_EQ(log.back(), "[avancé] Relecture SRAM conforme à la demande (pas de désynchronisation observée cette fois).");
    // Only GP2 changes, to 0x10, while the GP0 and GP1 bytes are copied.
    EXPECT_EQ(written_flash(), (GpBytes{0x10, 0x00, 0x10, 0x08}));
    EXPECT_EQ(altered_outputs(), (std::vector<std::pair<int, int>>{{2, 1}}));
    EXPECT_EQ(sim->pin_level(0), 1); // LED pins keep their level
    EXPECT_EQ(sim->pin_level(1), 0);
}

TEST_F(Advanced, MissingSettingsNameTheKeysAndSendNothing)
{
    connect(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
    // Keys are checked before any exchange, so a missing one fails with no request sent and
    // nothing logged.
    EXPECT_EQ(expect_error(systems::SOLVANE, {{{systems::OPTION_VOLTAGE, true}}}),
              "Réglage(s) manquant(s) pour ce système : ['mode'].");
    // With no key at all, both are named, as ['mode', 'voltage'].
    EXPECT_EQ(expect_error(systems::SOLVANE, {}), "Réglage(s) manquant(s) pour ce système : ['mode', 'voltage'].");
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(Advanced, FlashPhaseFailures)
{
    // Each case holds the fault to inject, the expected message, and how many 0xB1 writes reach
    // the bridge.
    struct Case {
        tovan::sim::Fault fault;
        std::string message;
        std::size_t writes_sent;
    };
    // A failing 0xB0 read stops before the write, so no 0xB1 is sent, while a refused or
    // unanswered 0xB1 counts as one write sent.
    const std::vector<Case> cases{
        {{.kind = FaultKind::status, .command = 0xB0, .value = 0x01},
         "Échec de l'écriture persistante en mémoire flash : Échec de lecture de la configuration du calculateur "
         "(code 0x01).",
         0},
        {{.kind = FaultKind::status, .command = 0xB1, .value = 0x03},
         "Échec de l'écriture persistante en mémoire flash : Échec d'écriture de la configuration du calculateur "
         "(code 0x03).",
         1},
        {{.kind = FaultKind::no_answer, .command = 0xB1},
         "Échec de l'écriture persistante en mémoire flash : Pas de réponse du calculateur.", 1},
    };
    for (const auto &c : cases) {
        // Each case reconnects, so earlier faults and requests do not carry over.
        connect(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
        log.clear();
        sim->inject(c.fault);
        const std::string diagnostic = expect_error(systems::SOLVANE,
                                                    {{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, true}}});
        // The raw cause is the text after the first " : ", e.g. "Pas de réponse du calculateur."
        // in the third case, and the diagnostic chains it after the wrapped message.
        const std::string raw_message = c.message.substr(c.message.find(" : ") + 3);
        EXPECT_EQ(diagnostic, c.message + " <- " + raw_message);
        EXPECT_EQ(log.back(), "[avancé] Échec de l'écriture flash : " + raw_message);
        EXPECT_EQ(requests_of(0xB1).size(), c.writes_sent);
        // A flash failure stops before the 0x50 step, so GP2 keeps its connection level of 0.
        EXPECT_TRUE(requests_of(0x50).empty()); // the running levels are untouched
        EXPECT_EQ(sim->pin_level(2), 0);
    }
}

TEST_F(Advanced, ApplyPhaseFailureLeavesTheFlashWritten)
{
    // From an all-zero Velmont flash, mode true and voltage true give {0x10, 0x10, 0x00, 0x00}.
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    sim->inject({.kind = FaultKind::status, .command = 0x50, .value = 0x03});
    const std::string message = "Le réglage a été écrit en mémoire mais n'a pas pu être appliqué immédiatement. Il "
                                "sera actif au prochain débranchement/rebranchement du calculateur.";
    const AdvancedSettings settings{{{systems::OPTION_MODE, true}, {systems::OPTION_VOLTAGE, true}}};
    // The chain has three levels: the stored-but-not-applied message, the communication failure,
    // and the status code of the GPIO set.
    EXPECT_EQ(expect_error(systems::VELMONT, settings),
              message + " <- Échec de communication avec le calculateur. <- Échec de réglage de sortie GPIO (code 0x03).");
    EXPECT_EQ(log.back(), "[avancé] Échec de l'application immédiate : Échec de communication avec le calculateur. <- "
                          "Échec de réglage de sortie GPIO (code 0x03).");
    // The flash holds the new bytes while GP0's running level is still 0.
    EXPECT_EQ(sim->flash_gp(), (GpBytes{0x10, 0x10, 0x00, 0x00}));
    EXPECT_EQ(sim->pin_level(0), 0);
    // Its own kind: the flash holds the new setting, which the bridge takes at its next power-up.
    sim->inject({.kind = FaultKind::status, .command = 0x50, .value = 0x03});
    // The error is a StoredNotAppliedError, which expect_error above caught as an
    // AdvancedSettingsError.
    EXPECT_THROW(apply(systems::VELMONT, settings), StoredNotAppliedError);
    // At power-up the simulator drives the pins from flash, so GP0 and GP1 both go to 1.
    sim->power_cycle();
    EXPECT_EQ(sim->pin_level(0), 1);
    EXPECT_EQ(sim->pin_level(1), 1);
    // A fresh controller is built for the bridge after its power cycle.
    reconnect(systems::VELMONT);

    // A named pin reported as not a GPIO (0xEE at byte 8 for GP1).
    log.clear();
    // Answer byte 3 + 4·1 + 1 = 8, GP1's slot, is patched to 0xEE, which the controller reports as
    // GP1 not being a GPIO.
    sim->inject({.kind = FaultKind::patch_byte, .command = 0x50, .value = 0xEE, .index = 8});
    EXPECT_EQ(expect_error(systems::VELMONT, settings),
              message + " <- Échec de communication avec le calculateur. <- La broche GP1 n'est pas assignée à la "
                        "fonction GPIO.");
}

TEST_F(Advanced, ReadbackIsDiagnosticOnly)
{
    connect(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
    // Only the SRAM read (0x61) that follows the 0x50 step goes unanswered.
    sim->inject({.kind = FaultKind::no_answer, .command = 0x61});
    const AdvancedSettings settings{{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, false}}};
    ApplyReport report;
    // The readback failure is absorbed: the apply returns, and its last log line is the 0x50
    // success, with no readback line.
    EXPECT_NO_THROW(report = apply(systems::SOLVANE, settings));
    EXPECT_EQ(log.back(), "[avancé] Application immédiate (commande 0x50) : réponse succès pour [2, 3].");
    // Not confirmed: the caller must not call it verified.
    EXPECT_EQ(report.readback, Readback::failed);
    EXPECT_TRUE(report.read.empty());

    // A readback that disagrees with the request is logged and does not fail the apply; the report says it.
    log.clear();
    // Patching byte 24 of the 0x61 answer makes gp2 read back 0x00, so voltage reads false though
    // true was asked.
    sim->inject({.kind = FaultKind::patch_byte, .command = 0x61, .value = 0x00, .index = 24});
    EXPECT_NO_THROW(report = apply(systems::SOLVANE, settings));
    EXPECT_EQ(log[log.size() - 2], "[avancé] Relecture SRAM (diagnostic) : gp2=0x00 gp3=0x00");
    EXPECT_EQ(log.back(), "[avancé] Écart de relecture connu et ignoré (demandé {'voltage': True, 'mode': False}, lu "
                          "{'voltage': False, 'mode': False}) — voir docstring apply_settings.");
    // The mismatch is reported as differs, with the values read, and the apply still returns
    // normally.
    EXPECT_EQ(report.readback, Readback::differs);
    EXPECT_EQ(report.read, (OptionValues{{systems::OPTION_VOLTAGE, false}, {systems::OPTION_MODE, false}}));
}

TEST_F(Advanced, ABridgeThatDropsTheRunningLevelsIsSeenByTheReadback)
{
    // The bridge acknowledges the 0x50 command but does not carry it out.
    connect(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
    // The simulator acknowledges the 0x50 command but leaves the running levels as they are.
    sim->inject({.kind = FaultKind::ignored, .command = 0x50});
    const ApplyReport report = apply(systems::SOLVANE, {{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, true}}});
    EXPECT_EQ(report.readback, Readback::differs);
    EXPECT_EQ(report.read, (OptionValues{{systems::OPTION_VOLTAGE, false}, {systems::OPTION_MODE, false}}));
    EXPECT_EQ(sim->pin_level(2), 0);
    // The flash write itself went through: voltage and mode true give 0x10 on GP2 and GP3.
    EXPECT_EQ(sim->flash_gp(), (GpBytes{0x00, 0x10, 0x10, 0x10}));
    EXPECT_EQ(log.back(), "[avancé] Écart de relecture connu et ignoré (demandé {'voltage': True, 'mode': True}, lu "
                          "{'voltage': False, 'mode': False}) — voir docstring apply_settings.");
}

TEST_F(Advanced, WhatTheFlashHoldsAfterAFailure)
{
    using Known = std::pair<std::optional<AdvancedSettings>, bool>; // what the flash holds, pending power-up
    // Reduces a StoredAfterFailure to its two compared fields: the settings held (nullopt when
    // unknown) and whether they await a power-up.
    const auto known = [](const StoredAfterFailure &stored) { return Known{stored.settings, stored.pending_power_up}; };
    const AdvancedSettings wanted{{{systems::OPTION_MODE, true}, {systems::OPTION_VOLTAGE, true}}};

    // Only the running levels were refused: the request, restricted to the profile, with no exchange.
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    // Only the 0x50 step is refused, and the request carries an extra key outside the profile.
    sim->inject({.kind = FaultKind::status, .command = 0x50, .value = 0x03});
    AdvancedSettings with_extra = wanted;
    with_extra.values.set("unknown", true);
    try {
        apply(systems::VELMONT, with_extra);
        ADD_FAILURE() << "applied";
    } catch (const AdvancedSettingsError &) {
        // Counting requests before and after shows that this case is decided from the exception
        // alone, without asking the bridge.
        const std::size_t before = sim->requests().size();
        EXPECT_EQ(known(stored_after_failure(*controller, systems::VELMONT, with_extra, std::current_exception())),
                  (Known{wanted, true}));
        EXPECT_EQ(sim->requests().size(), before);
    }

    // The flash write's acknowledgement lost on its way back: the flash is read again, and holds it.
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    // The write is carried out but its answer is lost, so only a second flash read can tell what
    // was stored.
    sim->inject({.kind = FaultKind::no_answer, .command = 0xB1});
    log.clear();
    EXPECT_EQ(known(stored_after(systems::VELMONT, wanted)), (Known{wanted, true}));
    EXPECT_EQ(log.back(), "[avancé] Flash relue après l'échec : {'mode': True, 'voltage': True} — le réglage demandé y "
                          "est enregistré.");
    // The flash-phase failure still stops before the 0x50 step.
    EXPECT_TRUE(requests_of(0x50).empty());

    // The write refused: the flash read again holds the old setting.
    connect(systems::VELMONT, {0x00, 0x10, 0x00, 0x00});
    // The bridge refuses the write, so the re-read gives back the old mode false (GP0 0x00) and
    // voltage true (GP1 0x10), with nothing pending.
    sim->inject({.kind = FaultKind::status, .command = 0xB1, .value = 0x03});
    log.clear();
    EXPECT_EQ(known(stored_after(systems::VELMONT, wanted)),
              (Known{AdvancedSettings{{{systems::OPTION_MODE, false}, {systems::OPTION_VOLTAGE, true}}}, false}));
    EXPECT_EQ(log.back(), "[avancé] Flash relue après l'échec : {'mode': False, 'voltage': True} — le réglage demandé "
                          "n'y est pas.");

    // Nor can the flash be read again: unknown.
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    sim->inject({.kind = FaultKind::write_error, .command = 0xB1});
    // With skip = 1 the apply's first flash read passes, and the next 0xB0, the read after the
    // failed write, fails.
    sim->inject({.kind = FaultKind::write_error, .command = 0xB0, .skip = 1});
    log.clear();
    EXPECT_EQ(known(stored_after(systems::VELMONT, wanted)), (Known{std::nullopt, false}));
    EXPECT_TRUE(log.back().starts_with("[avancé] Flash non relue après l'échec : Échec de communication avec le "
                                       "calculateur."))
        << log.back();

    // Incomplete settings: nothing was sent, nothing is read.
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    // A request missing voltage fails its key check, so stored_after_failure neither sends nor
    // reads anything.
    EXPECT_EQ(known(stored_after(systems::VELMONT, {{{systems::OPTION_MODE, true}}})), (Known{std::nullopt, false}));
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(Advanced, StoredValuesAreStillWrittenOnceAndInputBytesReadByValueBit)
{
    // GP2 holds 0x18, not 0x10, yet reads as voltage true.
    connect(systems::SOLVANE, {0x00, 0x10, 0x18, 0x00});
    const auto stored = read_current_settings(*controller, systems::SOLVANE);
    EXPECT_EQ(stored, (AdvancedSettings{{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, false}}}));

    // Applying what is already stored still writes the flash once and sends one 0x50, turning
    // GP2's 0x18 into 0x10.
    apply(systems::SOLVANE, stored);
    EXPECT_EQ(sim->flash_write_count(), 1);
    EXPECT_EQ(sim->request_count(0x50), 1u);
    EXPECT_EQ(sim->flash_gp()[2], 0x10); // a GPIO output now
}

TEST_F(Advanced, ReadFailureKeepsTheRawMessage)
{
    connect(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
    // A simulated I/O error on the flash read: what() keeps the generic message, while the
    // diagnostic chain holds the simulator's own text.
    sim->inject({.kind = FaultKind::write_error, .command = 0xB0});
    try {
        read_current_settings(*controller, systems::VELMONT);
        ADD_FAILURE() << "read";
    } catch (const AdvancedSettingsError &error) {
        EXPECT_EQ(error.what(), std::string("Échec de communication avec le calculateur."));
        EXPECT_NE(flasher_core::diagnostic_str(error).find("erreur d'E/S simulée"), std::string::npos);
    }
}

TEST(AdvancedSettingsRecord, DescriptionsEqualityAndFormatting)
{
    const AdvancedSettings none;
    EXPECT_EQ(none.describe_fr(), "Aucun réglage");
    EXPECT_EQ(none.describe_en(), "No setting");

    // Built mode first, yet described voltage first: true voltage reads 12V and false mode reads
    // smart.
    const AdvancedSettings mode_first{{{systems::OPTION_MODE, false}, {systems::OPTION_VOLTAGE, true}}};
    EXPECT_EQ(mode_first.describe_fr(), "Allumage : 12V, smart");
    EXPECT_EQ(mode_first.describe_en(), "Ignition : 12V, smart");
    EXPECT_EQ((AdvancedSettings{{{systems::OPTION_VOLTAGE, false}}}.describe_en()), "Ignition : 5V");
    EXPECT_EQ((AdvancedSettings{{{systems::OPTION_MODE, true}}}.describe_fr()), "Allumage : dumb");

    const AdvancedSettings voltage_first{{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, false}}};
    // Equality ignores key order, while format_values below keeps insertion order.
    EXPECT_EQ(mode_first, voltage_first); // order does not matter
    EXPECT_NE(mode_first, (AdvancedSettings{{{systems::OPTION_VOLTAGE, true}, {systems::OPTION_MODE, true}}}));
    EXPECT_NE(mode_first, (AdvancedSettings{{{systems::OPTION_VOLTAGE, true}}}));
    EXPECT_EQ(format_values(mode_first.values), "{'mode': False, 'voltage': True}");
    EXPECT_EQ(format_values({}), "{}");

    AdvancedSettings edited = mode_first;
    // set on an existing key keeps its position, so mode stays first in the formatted text.
    edited.values.set(systems::OPTION_MODE, true); // replaced in place
    EXPECT_EQ(format_values(edited.values), "{'mode': True, 'voltage': True}");
    // erase returns true when the key was present.
    EXPECT_TRUE(edited.values.erase(systems::OPTION_MODE));
    EXPECT_FALSE(edited.values.contains(systems::OPTION_MODE));
}
