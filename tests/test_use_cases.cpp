// The use cases the window and the command line share, run in the core: the import, the target listing, the
// ignition options' read and apply, and the notes around a job. Each reports a typed value and writes its own
// history lines; the words of those lines are report_text's.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "flasher_core/advanced_job.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/import_job.h"
#include "flasher_core/job_notes.h"
#include "flasher_core/process_runner.h"
#include "flasher_core/report_text.h"
#include "flasher_core/target_listing.h"
#include "sim/virtual_ecu.h"
#include "sim/virtual_platform.h"
#include "sim/website/company_website.h"

namespace {

namespace fc = flasher_core;
namespace systems = fc::systems;
namespace pr = fc::process_runner;
using tovan::sim::CompanyWebsite;
using tovan::sim::WebResource;
using tovan::sim::ZipEntryKind;

// Collects log lines. log() captures this, so the Lines object must outlive every job it is passed
// to.
struct Lines {
    std::vector<std::string> said;
    fc::LogFn log()
    {
        return [this](const std::string &line) { said.push_back(line); };
    }
    bool has(const std::string &line) const { return std::find(said.begin(), said.end(), line) != said.end(); }
};

// ---- the import ------------------------------------------------------------------------------------------

class ImportJob : public ::testing::Test {
protected:
    // APPDATA goes to a temporary folder, and the platform's HTTP client and website address both
    // point at the local test site.
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", appdata_.path().toLocal8Bit());
        platform_.http = site_.client();
        platform_.website_url = site_.base_url().toStdString();
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    CompanyWebsite site_;
    QTemporaryDir appdata_;
    QByteArray saved_appdata_;
    // Built before SetUp runs; SetUp then replaces its HTTP client and website address.
    fc::Platform platform_ = tovan::sim::platform_on(std::make_shared<tovan::sim::RealClock>());
    Lines lines_;
};

TEST_F(ImportJob, ReportsTheFirmwaresFoundAndNamesTheSiteItAsks)
{
    site_.serve_downloads_page(R"(<a href="/packs/tarsel_v2.zip">Tarsel v2</a>)");
    site_.serve("/packs/tarsel_v2.zip",
                WebResource::file(tovan::sim::make_zip({{"app.bin", "0123456789", ZipEntryKind::file}}), "application/zip"));
    const auto report = fc::import_job::run_import("tarsel", platform_, lines_.log());
    EXPECT_EQ(report.outcome, fc::import_job::Outcome::imported);
    ASSERT_EQ(report.firmwares.size(), 1u);
    // 10 is the length of the one archived file, "0123456789".
    EXPECT_EQ(report.firmwares[0].size_bytes, 10);
    // A successful import carries no failure cause.
    EXPECT_FALSE(report.cause);
    ASSERT_FALSE(lines_.said.empty());
    // The request goes to the platform's website, not to the one the program was built with.
    EXPECT_EQ(lines_.said.front(), "--- Début import firmware (127.0.0.1) : système=tarsel ---");
}

TEST_F(ImportJob, AFailureSaysItsCauseAndItsAdvice)
{
    // The downloads page answers 503, so the failure is classed as the site's and its message
    // names the HTTP error.
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::error(503));
    auto report = fc::import_job::run_import("tarsel", platform_, lines_.log());
    EXPECT_EQ(report.outcome, fc::import_job::Outcome::failed);
    EXPECT_EQ(report.cause, fc::firmware_import::ImportFailure::site);
    // The report's advice key is the one firmware_import gives for a site failure.
    EXPECT_EQ(std::string(report.advice_key()), fc::firmware_import::advice_key(fc::firmware_import::ImportFailure::site));
    EXPECT_NE(report.message.find("erreur HTTP 503"), std::string::npos) << report.message;
    EXPECT_TRUE(report.firmwares.empty());

    // No HTTPS client: a fault of the program, said as unexpected, and logged as such.
    platform_.http = nullptr;
    lines_.said.clear();
    report = fc::import_job::run_import("tarsel", platform_, lines_.log());
    EXPECT_EQ(report.outcome, fc::import_job::Outcome::unexpected_error);
    EXPECT_FALSE(report.cause);
    // Unexpected errors have their own advice key and no cause.
    EXPECT_STREQ(report.advice_key(), "import_advice_unexpected");
    EXPECT_EQ(report.message, "aucun client HTTPS");
    EXPECT_TRUE(lines_.has("[import] Erreur inattendue : aucun client HTTPS"));
}

// ---- the target listing ----------------------------------------------------------------------------------

// dfu-util -l as a script: one F405 listed, or a tool that cannot be started.
class ListingRunner : public pr::ProcessRunner {
public:
    // Set to true to make every captured run throw, as a tool that cannot be started would.
    bool broken = false;

    // Ignores the command and timeout. It returns one fixed listing line, or throws ProcessError
    // when broken.
    pr::CapturedRun run_captured(const pr::Command &, pr::Milliseconds) override
    {
        if (broken)
            throw pr::ProcessError("No such file or directory");
        pr::CapturedRun run;
        run.standard_output = R"(Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=0, )"
                              R"(name="@Internal Flash  /0x08000000/04*016Kg", serial="3276386D3235")"
                              "\n";
        return run;
    }
    // Returns 1 without calling the segment function.
    int run_streaming(const pr::Command &, const pr::StreamLimits &, const pr::SegmentFn &) override { return 1; }
};

TEST(TargetListing, ADfuListingSaysWhatItFoundOrWhyItFailed)
{
    const auto runner = std::make_shared<ListingRunner>();
    fc::Platform platform = tovan::sim::platform_on(std::make_shared<tovan::sim::VirtualClock>());
    platform.processes = runner;
    // The generic USB system's route, which runs its listing through the platform's process
    // runner, here ListingRunner.
    const auto route = fc::flash_route::route_for(systems::get("usb_generic"), platform, {});

    Lines lines;
    auto report = fc::target_listing::list(*route, false, lines.log());
    EXPECT_FALSE(report.failure);
    ASSERT_EQ(report.targets.size(), 1u);
    // The target's id is taken from the serial field of the listing line.
    EXPECT_EQ(report.targets[0].id, "3276386D3235");
    fc::target_listing::log_listed(route->road(), report.targets, lines.log());
    // log_listed writes the count and each target's label.
    EXPECT_EQ(lines.said.back(), "[dfu] 1 périphérique(s) DFU détecté(s) : " + report.targets[0].label);

    runner->broken = true;
    lines.said.clear();
    report = fc::target_listing::list(*route, false, lines.log());
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->kind, fc::FailureKind::dfu_tool);
    EXPECT_EQ(report.failure->message, "Impossible de lancer dfu-util : No such file or directory");
    // A failure logs one line: the failure message, then "<- " and the underlying error.
    EXPECT_EQ(lines.said, std::vector<std::string>{"[dfu] Échec de la liste des périphériques : Impossible de lancer "
                                                   "dfu-util : No such file or directory <- No such file or directory"});

    // A quiet listing writes nothing, even when it fails.
    report = fc::target_listing::list(*route, false, {});
    EXPECT_TRUE(report.failure);
    EXPECT_EQ(lines.said.size(), 1u);
}

TEST(TargetListing, ASerialListingNamesEachPortWithItsDescription)
{
    // A single virtual ECU, so its platform lists exactly one serial port.
    tovan::sim::VirtualEcu ecu(systems::get("tarsel"));
    const auto route = fc::flash_route::route_for(systems::get("tarsel"), ecu.platform(), {});
    const auto report = fc::target_listing::list(*route, false, {});
    ASSERT_FALSE(report.failure);
    ASSERT_EQ(report.targets.size(), 1u);
    Lines lines;
    fc::target_listing::log_listed(route->road(), report.targets, lines.log());
    // A serial listing names each port followed by its description in parentheses.
    EXPECT_EQ(lines.said, std::vector<std::string>{"1 port(s) série détecté(s) : " + ecu.port_name() + " ("
                                                   + report.targets[0].port->description + ")"});
}

// ---- the ignition options --------------------------------------------------------------------------------

class AdvancedJob : public ::testing::Test {
protected:
    // The ECU's bridge starts with all-zero stored bytes, so any setting applied must be written.
    explicit AdvancedJob() : ecu_(systems::VELMONT, ecu_options()) {}

    static tovan::sim::VirtualEcuOptions ecu_options()
    {
        tovan::sim::VirtualEcuOptions o;
        o.bridge_flash = {0x00, 0x00, 0x00, 0x00};
        return o;
    }

    // Opens a controller on the ECU's port the same way the window's connect button does.
    std::unique_ptr<fc::advanced_job::Controller> connect()
    {
        const auto options = fc::mcp2221_control::controller_options(ecu_.platform());
        return std::make_unique<fc::advanced_job::Controller>(
            systems::VELMONT, fc::mcp2221_control::bridge_for_port(ecu_.port_name(), options), nullptr, options);
    }

    // Voltage option on, mode option off; the applied log reads this as "12V, smart".
    static fc::mcp2221_advanced::AdvancedSettings twelve_volts_smart()
    {
        fc::mcp2221_advanced::AdvancedSettings s;
        s.values.set(systems::OPTION_VOLTAGE, true);
        s.values.set(systems::OPTION_MODE, false);
        return s;
    }

    tovan::sim::VirtualEcu ecu_;
    Lines lines_;
};

TEST_F(AdvancedJob, AnAppliedSettingIsReadBackAndLoggedInFrench)
{
    auto controller = connect();
    // apply_settings reads the setting back after writing it, and reports whether the two agree.
    const auto report = fc::advanced_job::apply_settings(controller.get(), systems::VELMONT, {twelve_volts_smart()},
                                                         lines_.log());
    EXPECT_EQ(report.outcome, fc::advanced_job::Outcome::applied);
    EXPECT_EQ(report.readback, fc::mcp2221_advanced::Readback::agrees);
    EXPECT_EQ(lines_.said.back(), "Réglage avancé appliqué : Allumage : 12V, smart");

    // A later read through the same connection returns what was applied.
    const auto read = fc::advanced_job::read_settings(controller.get(), systems::VELMONT,
                                                      fc::advanced_job::ReadPurpose::asked, lines_.log());
    ASSERT_TRUE(read.settings);
    EXPECT_EQ(*read.settings, twelve_volts_smart());
}

TEST_F(AdvancedJob, AFailedApplySaysWhatTheFlashHoldsNow)
{
    auto controller = connect();
    // The running levels refused: the flash holds the new setting, taken at the next power-up.
    ecu_.bridge().inject(tovan::sim::Fault{.kind = tovan::sim::FaultKind::status, .command = 0x50, .value = 0x03});
    const auto report = fc::advanced_job::apply_settings(controller.get(), systems::VELMONT, {twelve_volts_smart()},
                                                         lines_.log());
    EXPECT_EQ(report.outcome, fc::advanced_job::Outcome::failed);
    // The new setting is in flash but not yet in effect; it will be taken at the next power-up.
    EXPECT_TRUE(report.stored.pending_power_up);
    ASSERT_TRUE(report.stored.settings);
    EXPECT_EQ(report.stored.settings->values, twelve_volts_smart().values);
    EXPECT_FALSE(report.message.empty());
    // rfind(…, 0) == 0 is a prefix test: the line starts with the failure text and the message.
    EXPECT_EQ(lines_.said.back().rfind("Échec du réglage avancé : " + report.message, 0), 0u) << lines_.said.back();
}

TEST_F(AdvancedJob, WithoutAConnectionNothingIsReadNorWritten)
{
    // Each read purpose has its own failure line; the silent refresh adds its own note to the
    // text.
    const struct {
        fc::advanced_job::ReadPurpose purpose;
        std::string line;
    } reads[] = {
        {fc::advanced_job::ReadPurpose::asked, "Échec de lecture des réglages avancés : aucune connexion ouverte"},
        {fc::advanced_job::ReadPurpose::silent_refresh,
         "Échec de lecture des réglages avancés (rafraîchissement silencieux) : aucune connexion ouverte"},
    };
    for (const auto &c : reads) {
        lines_.said.clear();
        // A null controller: nothing is read, and the report says no connection is open.
        const auto report = fc::advanced_job::read_settings(nullptr, systems::VELMONT, c.purpose, lines_.log());
        EXPECT_FALSE(report.settings);
        EXPECT_EQ(report.message, "aucune connexion ouverte");
        EXPECT_EQ(lines_.said, std::vector<std::string>{c.line});
    }
    lines_.said.clear();
    const auto report = fc::advanced_job::apply_settings(nullptr, systems::VELMONT, {twelve_volts_smart()}, lines_.log());
    EXPECT_EQ(report.outcome, fc::advanced_job::Outcome::failed);
    EXPECT_FALSE(report.stored.settings);
    EXPECT_EQ(lines_.said, std::vector<std::string>{"Échec du réglage avancé : aucune connexion ouverte"});
    // The bridge's flash was never written.
    EXPECT_EQ(ecu_.bridge().flash_write_count(), 0);
}

// ---- the notes around a job ------------------------------------------------------------------------------

TEST(JobNotes, TheManualBootNoteIsForTheSystemsEnteredByHandAndNamesTheWait)
{
    // For every system, the note is logged as one line exactly when the profile waits for a manual
    // boot, and the function's return value says whether it was.
    for (const std::string &id : systems::SYSTEM_ORDER()) {
        SCOPED_TRACE(id);
        const auto &profile = systems::get(id);
        Lines lines;
        EXPECT_EQ(fc::job_notes::note_manual_boot(profile, lines.log()), profile.waits_for_manual_boot());
        EXPECT_EQ(lines.said.size(), profile.waits_for_manual_boot() ? 1u : 0u);
    }
    // The timeout is truncated to whole seconds: a timeout of 45.9 would read "45 s".
    const std::string wait = std::to_string(static_cast<int>(fc::config::MANUAL_BOOT_TIMEOUT_S)) + " s";
    EXPECT_EQ(fc::report_text::manual_boot_note(),
              "[info] Mode bootloader manuel : mets le calculateur en mode bootloader maintenant si ce n'est pas déjà "
              "fait (le logiciel attend jusqu'à " + wait + ").");
    EXPECT_NE(fc::report_text::manual_boot_reminder().find("le logiciel attend jusqu'à " + wait + "."), std::string::npos);
}

TEST(JobNotes, SeveralInterfacesAndAnImmediateExitAreNoted)
{
    Lines lines;
    // A single interface leaves nothing to note.
    fc::job_notes::note_several_interfaces(1, lines.log());
    EXPECT_TRUE(lines.said.empty()) << "one interface leaves nothing to choose";
    fc::job_notes::note_several_interfaces(3, lines.log());
    EXPECT_EQ(lines.said.back(), "[info] 3 périphériques détectés : utilisation de celui sélectionné dans la liste "
                                 "déroulante (aucune confirmation requise).");
    // The returned note is the same text as the logged line, minus the "[info] " prefix.
    const std::string note = fc::job_notes::note_dfu_board_chosen(2, "0483:df11 (n° A)", lines.log());
    EXPECT_EQ(lines.said.back(), "[info] " + note);

    // Each release kind after an immediate exit has its own closing line, which says what was left
    // released or stopped.
    const struct {
        fc::UnitRelease release;
        std::string line;
    } exits[] = {
        {fc::UnitRelease::no_unit, "--- Opération interrompue : sortie immédiate ---"},
        {fc::UnitRelease::released,
         "--- Opération interrompue : sortie immédiate, broches BOOT0/RESET du calculateur relâchées ---"},
        {fc::UnitRelease::dfu_stopped, "--- Opération interrompue : sortie immédiate, dfu-util arrêté, fichiers "
                                       "temporaires supprimés (carte à effacer ou flasher à nouveau) ---"},
    };
    for (const auto &c : exits) {
        fc::job_notes::note_immediate_exit(c.release, lines.log());
        EXPECT_EQ(lines.said.back(), c.line);
    }
}

} // namespace
