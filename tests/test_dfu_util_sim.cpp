// The DFU procedures against Debian's real dfu-util 0.11, which loads the stand-in libusb and so finds
// simulated STM32F405 bootloaders: every command line and every output line here is the tool's own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <thread>

#include <sys/types.h>

#include "file_test_support.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/report_text.h"
#include "flasher_core/errors.h"
#include "flasher_core/job_stop.h"

#ifdef DFUSE_SIM_LIBUSB_DIR
#include "dfuse_sim_state.h"

namespace {

namespace dfu = flasher_core::dfu_flash;
namespace pr = flasher_core::process_runner;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passes runs to the real runner and keeps their arguments, with whether the read-back file named in
// them already existed when the run started.
class RecordingRunner : public pr::ProcessRunner {
public:
    // Keeps only a reference, so the wrapped runner must outlive this one; the fixture ensures
    // this by declaring real_runner_ before runner_.
    explicit RecordingRunner(pr::ProcessRunner &inner) : inner_(inner) {}

    // Records the arguments before delegating, so a run is counted even when the inner runner
    // throws.
    pr::CapturedRun run_captured(const pr::Command &command, pr::Milliseconds limit) override
    {
        runs.push_back(command.arguments);
        return inner_.run_captured(command, limit);
    }
    int run_streaming(const pr::Command &command, const pr::StreamLimits &limits, const pr::SegmentFn &fn) override
    {
        runs.push_back(command.arguments);
        // indexOf gives -1 when there is no -U, and value() returns an empty string past the end,
        // so a trailing -U makes the check test an empty path, which never exists.
        const int u = command.arguments.indexOf(QStringLiteral("-U"));
        // The flag is only overwritten by later runs that carry -U. Runs without -U leave it as it
        // was, so it describes the last read-back run.
        if (u >= 0)
            upload_target_existed = QFileInfo::exists(command.arguments.value(u + 1));
        return inner_.run_streaming(command, limits, fn);
    }

    // One entry per run, in call order. Tests clear it after only_device() so that the listing run
    // is not counted.
    std::vector<QStringList> runs;
    bool upload_target_existed = false;

private:
    pr::ProcessRunner &inner_;
};

// Collects everything the flash procedures report, so the tests can compare phases, progress and
// byte counts afterwards.
struct Recorded {
    std::vector<std::string> log;
    std::vector<double> progress;
    std::vector<std::string> phases;
    std::vector<flasher_core::TransferCount> transfers;

    // Every lambda captures this, so the Recorded must outlive every use of the returned
    // callbacks. A copied Recorded would still fill the original's vectors.
    flasher_core::Callbacks callbacks()
    {
        // Phases are stored as their displayed labels, so tests compare the exact French text the
        // user sees.
        flasher_core::Callbacks callbacks{[this](const std::string &l) { log.push_back(l); },
                                          [this](double p) { progress.push_back(p); },
                                          [this](flasher_core::Phase p) { phases.push_back(flasher_core::report_text::phase_label(p)); }};
        callbacks.transfer = [this](const flasher_core::TransferCount &c) { transfers.push_back(c); };
        return callbacks;
    }

    // The counts of one step, each at most the total and never going back.
    std::vector<std::uint64_t> counts(flasher_core::TransferStep step, std::uint64_t total) const
    {
        std::vector<std::uint64_t> done;
        // Transfers of other steps are skipped, so the writing and verifying counts are checked
        // separately. EXPECT marks the test failed without stopping it.
        for (const auto &c : transfers)
            if (c.step == step) {
                EXPECT_EQ(c.total, total);
                done.push_back(c.done);
            }
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        return done;
    }
};

// Seeded generator, so the same size and seed always give the same bytes. Different seeds give
// different images, which the swapped-file test relies on. Each byte keeps the low 8 bits of a
// 32-bit draw.
std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> data(size);
    for (auto &b : data)
        b = static_cast<std::uint8_t>(gen());
    return data;
}

// Starts from the system environment, so PATH still finds dfu-util. Only the library path and the
// directory holding the simulation's config and flash state are added.
QProcessEnvironment sim_environment(const QString &sim_dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(DFUSE_SIM_LIBUSB_DIR));
    env.insert(QString::fromLatin1(dfuse_sim::DIR_ENV), sim_dir);
    return env;
}

// Each test gets fresh temporary folders, so no simulated flash, config or event log is carried
// from one test to the next.
class DfuUtilSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp skips the test body, so a missing tool fails every test here
        // with this one hint.
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dfu-util")).isEmpty())
            << "dfu-util is not installed: run scripts/install-deps";
        ASSERT_TRUE(dir_.isValid());
        // Writes the default config, so each test starts from a known state with one chip.
        configure({});
    }

    // Overwrites the whole config: any field left unset in the argument goes back to its default.
    // This is why each test builds a fresh SimConfig.
    void configure(const dfuse_sim::SimConfig &config) { sim_.write_config(config); }

    QString write_image(const std::vector<std::uint8_t> &data, const QString &name = QStringLiteral("fw.bin"))
    {
        return test_files::write_file(files_.path(), name, data);
    }

    std::vector<std::uint8_t> flash_prefix(int device, std::size_t n) const
    {
        // n must not exceed the simulated flash size.
        const auto flash = sim_.read_flash(device);
        return {flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(n)};
    }

    dfu::DfuDeviceCandidate only_device()
    {
        const auto devices = dfu::list_devices(tool_);
        // EXPECT, not ASSERT, so the test continues. With no chip, a default candidate is returned
        // instead.
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? dfu::DfuDeviceCandidate{} : devices.front();
    }

    // Runs dfu-util -l each time, so it reflects whether a chip is in DFU mode right now. It also
    // adds a run to runner_.runs.
    bool listed() { return !dfu::list_devices(tool_).empty(); }

    // The lines of the last run as logged, without the command line.
    std::vector<std::string> last_run_output(const std::vector<std::string> &log) const
    {
        // Searches from the end, so only the last command counts. The reverse iterator's base()
        // points just past the found line, which skips the command line itself. If none is found,
        // base() is log.begin() and every prefixed line is kept.
        auto cmd = std::find_if(log.rbegin(), log.rend(),
                                [](const std::string &l) { return l.rfind("[dfu] Commande : ", 0) == 0; });
        std::vector<std::string> out;
        // Lines without the "[dfu] " prefix are dropped. The 6 characters of that prefix are cut
        // from the rest. For example, {"[dfu] Commande : x", "[dfu] dfu-util 0.11", "Flash ok"}
        // gives {"dfu-util 0.11"}.
        for (auto it = cmd.base(); it != log.end(); ++it)
            if (it->rfind("[dfu] ", 0) == 0)
                out.push_back(it->substr(6));
        return out;
    }

    QTemporaryDir dir_;
    QTemporaryDir files_;
    QTemporaryDir resources_; // no tools/ folder: the dfu-util on the PATH is used
    // Members are built in declaration order, so dir_ exists before sim_ and real_runner_ use its
    // path.
    dfuse_sim::SimDir sim_{dir_.path().toStdString()};
    pr::QtProcessRunner real_runner_{sim_environment(dir_.path())};
    // Chain: tool_ runs through runner_, which records and then forwards to real_runner_ and so to
    // the real dfu-util.
    RecordingRunner runner_{real_runner_};
    dfu::DfuTool tool_{runner_, resources_.path()};
};

TEST_F(DfuUtilSim, ListingKeepsTheInternalFlashWithSerialAndPath)
{
    std::vector<std::string> log;
    const auto devices = dfu::list_devices(tool_, [&](const std::string &l) { log.push_back(l); });

    // The single candidate kept is alt 0.
    ASSERT_EQ(devices.size(), 1u); // option bytes, OTP and device feature interfaces dropped
    const auto &d = devices.front();
    EXPECT_EQ(d.device_selector(), "0483:df11");
    EXPECT_EQ(d.alt, 0);
    EXPECT_EQ(d.name, "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
    EXPECT_EQ(d.serial, "3276386D3235");
    EXPECT_EQ(d.path, "1-1");
    EXPECT_EQ(d.label(), "0483:df11 (n° 3276386D3235)");
    // From the name: 4×16 KiB + 1×64 KiB + 7×128 KiB = 64 + 64 + 896 KiB = 1024 KiB = 1048576
    // bytes.
    EXPECT_EQ(d.flash_size_bytes(), 1048576u);
    ASSERT_EQ(log.size(), 1u);
    // The whole stdout of the listing is logged as one entry, headed by the command.
    EXPECT_THAT(log[0], StartsWith("[dfu] dfu-util -l :\ndfu-util 0.11\n"));
    EXPECT_THAT(log[0], HasSubstr("name=\"@Option Bytes  /0x1FFFC000/01*016 e\""));
}

TEST_F(DfuUtilSim, FlashWithoutVerificationIsOneRunEndingWithLeave)
{
    const auto image = random_image(40000);
    const auto device = only_device();
    // Drops the listing run made by only_device(), so only the flash procedure's runs are counted.
    runner_.runs.clear();
    Recorded rec;

    // The request is image path, device, then whether to verify; false here.
    const auto result = dfu::flash_firmware(tool_, {write_image(image), device, false}, rec.callbacks());

    EXPECT_EQ(result.bytes_written, image.size());
    EXPECT_FALSE(result.verified);
    EXPECT_EQ(flash_prefix(0, image.size()), image);
    ASSERT_EQ(runner_.runs.size(), 1u);
    const QStringList &args = runner_.runs[0];
    // Without verification, the download and the restart happen in one run, through the ":leave"
    // suffix on the address.
    EXPECT_EQ(args.at(args.indexOf(QStringLiteral("-s")) + 1), "0x08000000:leave");
    // The serial selects the chip, so the tool never has to choose between identical chips.
    EXPECT_TRUE(args.contains(QStringLiteral("-S")) && args.contains(QStringLiteral("3276386D3235")));
    EXPECT_EQ(sim_.read_state(0).mode, dfuse_sim::Mode::app);
    EXPECT_FALSE(listed()) << "the chip should have left DFU mode";
    // 40000 bytes cover sectors 0 to 2 of 16 KiB; nothing else is erased.
    const auto events = sim_.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string &e) { return e.find(" erase ") != std::string::npos; }), 3);

    EXPECT_EQ(rec.phases, (std::vector<std::string>{"Effacement puis écriture en cours...",
                                                      "Effacement des pages nécessaires...", "Écriture en cours...",
                                                      "Terminé"}));
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    // The first report comes before dfu-util starts, at 0.05.
    EXPECT_DOUBLE_EQ(rec.progress.front(), 0.05);
    EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
    // One report per chunk of 2048 bytes as dfu-util announces it, between 0.3 and 1.0.
    const auto in_write = std::count_if(rec.progress.begin(), rec.progress.end(), [](double p) { return p > 0.3 && p < 1.0; });
    // 40000 / 2048 = 19.5, so 20 chunks are announced. At least 19 land strictly between 0.3 and
    // 1.0, since the last may reach 1.0.
    EXPECT_GE(in_write, 19);
    EXPECT_EQ(rec.log.back(), "Flash (DFU) terminé avec succès.");
}

TEST_F(DfuUtilSim, FlashWithVerificationWritesReadsBackThenRestarts)
{
    const auto image = random_image(70000, 11);
    const auto device = only_device();
    runner_.runs.clear();
    Recorded rec;

    const auto result = dfu::flash_firmware(tool_, {write_image(image), device, true}, rec.callbacks());

    EXPECT_EQ(result.bytes_written, image.size());
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(flash_prefix(0, image.size()), image);
    // With verification there are three runs: download without leave, upload of what was written,
    // then a run that only restarts the chip.
    ASSERT_EQ(runner_.runs.size(), 3u);
    auto arg_after = [](const QStringList &a, const char *opt) { return a.value(a.indexOf(QString::fromLatin1(opt)) + 1); };
    EXPECT_EQ(arg_after(runner_.runs[0], "-s"), "0x08000000");
    EXPECT_TRUE(runner_.runs[0].contains(QStringLiteral("-D")));
    // The upload length is the image size, so only the written 70000 bytes are read back and
    // compared.
    EXPECT_EQ(arg_after(runner_.runs[1], "-s"), "0x08000000:70000");
    // The read-back file must not exist before dfu-util writes it.
    EXPECT_FALSE(runner_.upload_target_existed);
    const QString read_back = arg_after(runner_.runs[1], "-U");
    EXPECT_TRUE(QFileInfo(read_back).fileName().startsWith(QStringLiteral("tovan_dfu_")));
    // The read-back file is deleted once compared.
    EXPECT_FALSE(QFileInfo::exists(read_back));
    EXPECT_EQ(arg_after(runner_.runs[2], "-s"), "0x08000000:leave");
    EXPECT_FALSE(runner_.runs[2].contains(QStringLiteral("-D")));
    // The restart run neither downloads (-D) nor carries a -L.
    EXPECT_FALSE(runner_.runs[2].contains(QStringLiteral("-L")));

    EXPECT_EQ(sim_.events().back(), "dev0 leave 0x08000000");
    EXPECT_FALSE(listed()) << "the restart should have taken the chip out of DFU mode";
    EXPECT_EQ(rec.phases, (std::vector<std::string>{"Effacement puis écriture en cours...",
                                                      "Effacement des pages nécessaires...", "Écriture en cours...",
                                                      "Vérification...", "Redémarrage du calculateur...", "Terminé"}));
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    // The upload's progress maps into the range above 0.6 and up to 0.9.
    EXPECT_TRUE(std::any_of(rec.progress.begin(), rec.progress.end(), [](double p) { return p > 0.6 && p <= 0.9; }))
        << "the read-back's percentages move the bar";
    EXPECT_THAT(rec.log, ::testing::Contains("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
    // The bytes for the status line: each chunk sent, then the read-back as its bar moves, both to the end.
    const auto written = rec.counts(flasher_core::TransferStep::writing, image.size());
    // 70000 / 2048 = 34.2, so 35 chunks; at least 34 counts are required.
    ASSERT_GE(written.size(), 34u) << "a count per 2048-byte chunk";
    // The first count is one full chunk, not zero.
    EXPECT_EQ(written.front(), 2048u);
    EXPECT_EQ(written.back(), image.size());
    const auto verified = rec.counts(flasher_core::TransferStep::verifying, image.size());
    ASSERT_FALSE(verified.empty());
    EXPECT_EQ(verified.back(), image.size());
    ASSERT_FALSE(rec.transfers.empty());
    EXPECT_EQ(rec.transfers.front().step, flasher_core::TransferStep::writing) << "writing counted before verifying";
}

TEST_F(DfuUtilSim, SilentCorruptionFailsTheVerificationAndKeepsTheChipInDfu)
{
    dfuse_sim::SimConfig config;
    // The corrupted offset lies inside the 9000-byte image, so only the read-back comparison can
    // catch it.
    config.corrupt_at = 5000;
    configure(config);
    const auto image = random_image(9000, 3);
    const auto device = only_device();
    runner_.runs.clear();

    try {
        dfu::flash_firmware(tool_, {write_image(image), device, true});
        FAIL() << "the corrupted byte went unnoticed";
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "Échec de la vérification : les données relues ne correspondent pas au firmware envoyé.");
    }
    // Download and read-back only: after a failed comparison the chip is not restarted, so it
    // stays listed.
    ASSERT_EQ(runner_.runs.size(), 2u) << "no restart after a failed verification";
    const QStringList &rb = runner_.runs[1];
    EXPECT_FALSE(QFileInfo::exists(rb.value(rb.indexOf(QStringLiteral("-U")) + 1)));
    EXPECT_TRUE(listed());
}

TEST_F(DfuUtilSim, WriteRefusedMidwayReportsTheCodeAndTheLastLines)
{
    dfuse_sim::SimConfig config;
    // 0x1000 = 4096 bytes, two chunks of 2048, which are written before the refusal.
    config.fail_write_at = 0x1000;
    configure(config);
    const auto image = random_image(8192, 5);
    const auto device = only_device();
    Recorded rec;

    try {
        dfu::flash_firmware(tool_, {write_image(image), device, true}, rec.callbacks());
        FAIL() << "a refused write was taken for a success";
    } catch (const dfu::DfuError &e) {
        const std::string message = e.what();
        // 74 is dfu-util's exit code for this failure. The "[…]" line shows that earlier output
        // was cut from the message.
        const std::string head = "dfu-util a échoué (code 74). Détail :\n[…] (sortie complète dans le journal "
                                 "historique.log)\n";
        ASSERT_THAT(message, StartsWith(head));
        // The last lines in the message; every line in the log.
        const auto output = last_run_output(rec.log);
        // The output must be longer than the message keeps, or the cut would not be exercised.
        ASSERT_GT(output.size(), static_cast<std::size_t>(dfu::MESSAGE_OUTPUT_LINES));
        std::string expected;
        // The expected tail is the last MESSAGE_OUTPUT_LINES lines, joined by newlines with no
        // trailing one.
        for (auto it = output.end() - dfu::MESSAGE_OUTPUT_LINES; it != output.end(); ++it)
            expected += (expected.empty() ? "" : "\n") + *it;
        EXPECT_EQ(message.substr(head.size()), expected);
        EXPECT_THAT(output, ::testing::Contains(HasSubstr("dfu-util 0.11")));
    }
    EXPECT_EQ(flash_prefix(0, 0x1000), std::vector<std::uint8_t>(image.begin(), image.begin() + 0x1000));
    // A failed write stops the procedure before the verification phase.
    EXPECT_THAT(rec.phases, ::testing::Not(::testing::Contains("Vérification...")));
}

TEST_F(DfuUtilSim, ChipPulledOutMidWriteFailsAndIsGone)
{
    dfuse_sim::SimConfig config;
    // 0x2100 = 8448, just past four 2048-byte chunks (8192), so the chip disappears during the
    // fifth chunk.
    config.unplug_at = 0x2100;
    configure(config);
    const auto device = only_device();

    EXPECT_THROW(
        try { dfu::flash_firmware(tool_, {write_image(random_image(30000)), device, false}); } catch (const dfu::DfuError &e) {
            EXPECT_THAT(e.what(), StartsWith("La carte ne répond plus (débranchée ou sortie du mode DFU) pendant l'écriture : la "
                                             "carte garde un firmware incomplet."));
            throw;
        },
        dfu::DfuError);
    // An unplugged chip is no longer listed.
    EXPECT_FALSE(listed());
}

TEST_F(DfuUtilSim, FullEraseLeavesTheChipInDfuAndRemovesItsFile)
{
    // The flash is filled with random bytes, so the erase is visible as all 0xFF afterwards.
    sim_.write_flash(0, random_image(dfuse_sim::FLASH_SIZE, 9));
    const auto device = only_device();
    runner_.runs.clear();
    Recorded rec;

    dfu::erase_only(tool_, device, rec.callbacks());

    EXPECT_EQ(sim_.read_flash(0), std::vector<std::uint8_t>(dfuse_sim::FLASH_SIZE, 0xFF));
    ASSERT_EQ(runner_.runs.size(), 1u);
    const QStringList &args = runner_.runs[0];
    // dfu-util needs a download file for this, which the procedure creates and then removes.
    EXPECT_EQ(args.value(args.indexOf(QStringLiteral("-s")) + 1), "0x08000000:mass-erase:force");
    EXPECT_FALSE(args.join(u' ').contains(QStringLiteral("leave")));
    const QString erase_file = args.value(args.indexOf(QStringLiteral("-D")) + 1);
    EXPECT_TRUE(erase_file.endsWith(QStringLiteral(".bin")));
    EXPECT_FALSE(QFileInfo::exists(erase_file));
    const auto events = sim_.events();
    EXPECT_THAT(events, ::testing::Contains("dev0 mass-erase"));
    EXPECT_THAT(events, ::testing::Not(::testing::Contains(HasSubstr("leave"))));
    // No leave is sent, so the chip stays in DFU mode and can be flashed next.
    EXPECT_TRUE(listed());
    EXPECT_EQ(rec.phases, (std::vector<std::string>{"Effacement en cours...", "Terminé"}));
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    EXPECT_EQ(rec.log.back(), "Effacement complet (DFU) terminé avec succès.");
}

TEST_F(DfuUtilSim, FailedEraseStillRemovesItsFile)
{
    // The device is taken before the refusal is configured, since listing would otherwise find
    // nothing.
    const auto device = only_device();
    dfuse_sim::SimConfig config;
    config.open_refused = true;
    configure(config);
    runner_.runs.clear();

    EXPECT_THROW(dfu::erase_only(tool_, device), dfu::DfuError);
    ASSERT_EQ(runner_.runs.size(), 1u);
    const QStringList &args = runner_.runs[0];
    // Even when dfu-util fails, the temporary erase file is removed.
    EXPECT_FALSE(QFileInfo::exists(args.value(args.indexOf(QStringLiteral("-D")) + 1)));
}

TEST_F(DfuUtilSim, OfTwoIdenticalChipsOnlyTheSelectedOneIsWritten)
{
    dfuse_sim::SimConfig config;
    config.devices = 2;
    configure(config);
    const auto devices = dfu::list_devices(tool_);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device_selector(), devices[1].device_selector());
    EXPECT_NE(devices[0].label(), devices[1].label());
    // The second chip is chosen, so a write landing on the first would show up.
    const auto chosen = std::find_if(devices.begin(), devices.end(), [](const auto &d) { return d.serial == dfuse_sim::SimDir::serial(1); });
    ASSERT_NE(chosen, devices.end());
    const auto image = random_image(5000, 21);

    const auto result = dfu::flash_firmware(tool_, {write_image(image), *chosen, true});

    EXPECT_TRUE(result.verified);
    EXPECT_EQ(flash_prefix(1, image.size()), image);
    // The other chip is still blank and still in DFU mode.
    EXPECT_EQ(sim_.read_flash(0), std::vector<std::uint8_t>(dfuse_sim::FLASH_SIZE, 0xFF));
    EXPECT_EQ(sim_.read_state(0).mode, dfuse_sim::Mode::dfu);
    EXPECT_EQ(sim_.read_state(1).mode, dfuse_sim::Mode::app);
}

TEST_F(DfuUtilSim, TwoIdenticalChipsAreRefusedByTheToolWhenNamedByIdsAlone)
{
    // What the serial and the path guard against: the tool will not pick one of two chips itself.
    dfuse_sim::SimConfig config;
    config.devices = 2;
    configure(config);
    std::vector<std::string> lines;
    // Runs the tool directly, bypassing DfuTool and the recorder, with only -d, -a and -s: no -S
    // and no -p. The empty braces leave the stream limits at their defaults.
    const int code = real_runner_.run_streaming(
        {QStringLiteral("dfu-util"), {QStringLiteral("-d"), QStringLiteral("0483:df11"), QStringLiteral("-a"), QStringLiteral("0"),
                                      QStringLiteral("-s"), QStringLiteral("0x08000000:leave")}},
        {}, [&](const std::string &l, pr::SegmentEnd) { lines.push_back(l); });
    EXPECT_EQ(code, 74);
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("More than one DFU capable USB device found!")));
}

TEST_F(DfuUtilSim, NoChipGivesAnEmptyListAndAFailingFlash)
{
    // The device is taken while one chip exists, so the request names a chip that is gone once the
    // config is changed.
    const auto device = only_device();
    dfuse_sim::SimConfig config;
    config.devices = 0;
    configure(config);

    EXPECT_TRUE(dfu::list_devices(tool_).empty());
    try {
        dfu::flash_firmware(tool_, {write_image(random_image(100)), device, true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_THAT(e.what(), StartsWith("Aucune carte en mode DFU n'a été trouvée"));
        // The message keeps dfu-util's own line after the plain-words sentence.
        EXPECT_THAT(e.what(), HasSubstr("No DFU capable USB device available"));
    }
}

TEST_F(DfuUtilSim, OpenRefusedListsNothingAndLogsTheToolsWarning)
{
    dfuse_sim::SimConfig config;
    config.open_refused = true;
    configure(config);
    std::vector<std::string> log;

    EXPECT_TRUE(dfu::list_devices(tool_, [&](const std::string &l) { log.push_back(l); }).empty());
    // Two entries: stdout first, then the tool's stderr under its own heading.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[1], StartsWith("[dfu] dfu-util -l (stderr) :\n"));
    EXPECT_THAT(log[1], HasSubstr("Cannot open DFU device 0483:df11"));
}

// The known failures of the real tool, each in plain words, through the procedure that meets it.
struct ToolFailure {
    // Used as the test's name and printed by PrintTo.
    const char *name;
    // Changes a default config before it is written.
    std::function<void(dfuse_sim::SimConfig &)> set_up;
    // True runs erase_only; false runs a verified flash.
    bool erase;
    bool device_by_ids_alone; // no serial, no path: the tool cannot tell two chips apart
    const char *message_start;
};
// Makes gtest print the case's name instead of the struct's raw bytes.
void PrintTo(const ToolFailure &c, std::ostream *os) { *os << c.name; }

class DfuUtilFailures : public DfuUtilSim, public ::testing::WithParamInterface<ToolFailure> {};

TEST_P(DfuUtilFailures, AreSaidInPlainWordsWithTheToolsLastLines)
{
    const ToolFailure &c = GetParam();
    auto device = only_device();
    // The comma operator clears both fields, leaving only VID:PID and alt. With two chips,
    // dfu-util then cannot choose.
    if (c.device_by_ids_alone)
        device.serial.clear(), device.path.clear();
    dfuse_sim::SimConfig config;
    // The device is listed before the failure is configured, so NoBoard and SeveralBoards still
    // have a candidate to pass.
    c.set_up(config);
    configure(config);
    Recorded rec;
    try {
        if (c.erase)
            dfu::erase_only(tool_, device, rec.callbacks());
        else
            dfu::flash_firmware(tool_, {write_image(random_image(30000)), device, true}, rec.callbacks());
        FAIL() << "the failure went unnoticed";
    } catch (const dfu::DfuError &e) {
        EXPECT_THAT(e.what(), StartsWith(c.message_start));
        EXPECT_THAT(e.what(), HasSubstr("\nDétail (dfu-util, code "));
        // The last line of the tool is in the message; the whole output is in the log.
        EXPECT_THAT(e.what(), HasSubstr(last_run_output(rec.log).back()));
    }
}

// The last argument names each case from its name field. gtest needs these names to be letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuUtilFailures,
    ::testing::Values(
        ToolFailure{"AccessRefused", [](dfuse_sim::SimConfig &c) { c.open_refused = true; }, false, false,
                    "Accès refusé à la carte en mode DFU."},
        ToolFailure{"Busy", [](dfuse_sim::SimConfig &c) { c.claim_busy = true; }, true, false,
                    "La carte en mode DFU est occupée par un autre programme"},
        ToolFailure{"UnpluggedMidWrite", [](dfuse_sim::SimConfig &c) { c.unplug_at = 0x2100; }, false, false,
                    "La carte ne répond plus (débranchée ou sortie du mode DFU) pendant l'écriture : la carte garde un "
                    "firmware incomplet."},
        ToolFailure{"SeveralBoards", [](dfuse_sim::SimConfig &c) { c.devices = 2; }, true, true,
                    "Plusieurs cartes en mode DFU répondent à cette désignation"},
        ToolFailure{"NoBoard", [](dfuse_sim::SimConfig &c) { c.devices = 0; }, true, false,
                    "Aucune carte en mode DFU n'a été trouvée"}),
    [](const auto &info) { return std::string(info.param.name); });

// The user's file replaced right after its check: the chip gets, and is verified against, what was checked.
TEST_F(DfuUtilSim, AFileSwappedAfterTheCheckIsNeverWritten)
{
    // Its entries are checked at the end, so no temporary copy of the image may remain.
    const test_files::PrivateTempFolder temp;
    const auto checked = random_image(20000, 31);
    const QString path = write_image(checked);
    const auto device = only_device();
    dfu::DfuFlashRequest request{path, device, true};
    // The check overwrites the same path (fw.bin) with a different image. The flash must still use
    // the bytes read before the check, and verify against them.
    request.check_image = [&](const QByteArray &) { write_image(random_image(20000, 32)); };

    const auto result = dfu::flash_firmware(tool_, request);

    EXPECT_TRUE(result.verified);
    EXPECT_EQ(flash_prefix(0, checked.size()), checked);
    EXPECT_TRUE(temp.entries().isEmpty()) << temp.entries().join(u' ').toStdString();
}

// A mass erase whose chip announces a long poll: dfu-util sleeps silently through it.
class DfuUtilLongErase : public DfuUtilSim {
protected:
    void SetUp() override
    {
        DfuUtilSim::SetUp();
        // The device is listed once, before any poll delay is configured.
        device_ = only_device();
    }

    // configure() resets the whole config to this one poll delay. clear_events() ensures
    // erase_started() sees only this erase. The future returned by std::async blocks in its
    // destructor until the erase ends, even if a test leaves early.
    std::future<void> start_erase(int poll_ms)
    {
        dfuse_sim::SimConfig config;
        config.mass_erase_poll_ms = poll_ms;
        configure(config);
        sim_.clear_events();
        // stop_ is shared with the erase job, so requests made from the test thread reach it.
        return std::async(std::launch::async, [this] { dfu::erase_only(tool_, {device_, stop_}, rec_.callbacks()); });
    }

    // The chip has started its erase: dfu-util is in its long wait.
    bool erase_started()
    {
        // Polls every 10 ms for up to 20 s. It returns false on timeout, so the ASSERT fails
        // instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto events = sim_.events();
            if (std::find(events.begin(), events.end(), "dev0 mass-erase") != events.end())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool some_dfu_util_alive() const
    {
        // Signal 0 only checks that the process exists. ESRCH means it is gone; any other error,
        // such as EPERM, counts as still running.
        for (const long pid : sim_.runs())
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
                return true;
        return false;
    }

    const test_files::PrivateTempFolder temp_;
    dfu::DfuDeviceCandidate device_;
    std::shared_ptr<flasher_core::JobStop> stop_ = std::make_shared<flasher_core::JobStop>();
    Recorded rec_;
};

// The first stop waits for the safe point: an erase under way is never cut by it.
TEST_F(DfuUtilLongErase, OneStopLetsTheEraseFinish)
{
    // The 1.5 s poll is short enough for the test to wait out the erase after the stop request.
    auto erase = start_erase(1500);
    ASSERT_TRUE(erase_started());
    // A single request lets the job finish the erase; no exception is expected.
    stop_->request();
    EXPECT_NO_THROW(erase.get());
    EXPECT_EQ(rec_.log.back(), "Effacement complet (DFU) terminé avec succès.");
    EXPECT_TRUE(temp_.entries().isEmpty());
}

// The second, immediate stop ends dfu-util at once and removes the erase file before the caller leaves.
TEST_F(DfuUtilLongErase, ASecondStopEndsDfuUtilAndLeavesNothingBehind)
{
    // A 30 s poll is far longer than the stop bound checked below, so finishing within that bound
    // shows dfu-util was cut.
    auto erase = start_erase(30000);
    ASSERT_TRUE(erase_started());
    ASSERT_FALSE(temp_.entries().isEmpty()) << "the erase file is there while dfu-util runs";
    stop_->request();
    const auto asked = std::chrono::steady_clock::now();
    // The second, immediate release must end dfu-util and report dfu_stopped within the grace
    // period plus 2 s.
    EXPECT_EQ(stop_->release_unit_now(), flasher_core::UnitRelease::dfu_stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, flasher_core::process_runner::STOP_GRACE + std::chrono::seconds(2));
    // What the caller finds when it leaves right after: nothing running, nothing left.
    EXPECT_FALSE(some_dfu_util_alive());
    EXPECT_TRUE(temp_.entries().isEmpty()) << temp_.entries().join(u' ').toStdString();
    try {
        // get() rethrows the exception thrown in the async task.
        erase.get();
        FAIL() << "an erase cut short was taken for a success";
    } catch (const dfu::DfuInterrupted &e) {
        EXPECT_THAT(e.what(), StartsWith("Opération interrompue pendant l'effacement complet : dfu-util a été arrêté, "
                                         "la carte n'est peut-être pas entièrement effacée."));
    }
}

class DfuUtilLookup : public ::testing::Test {
protected:
    // A PATH with no dfu-util on it.
    pr::QtProcessRunner runner_without_path()
    {
        // Keeps the simulation's library path but replaces PATH by an empty folder, so no dfu-util
        // can be found on it.
        QProcessEnvironment env = sim_environment(sim_dir_.path());
        env.insert(QStringLiteral("PATH"), empty_dir_.path());
        return pr::QtProcessRunner(env);
    }

    QTemporaryDir sim_dir_;
    QTemporaryDir empty_dir_;
    QTemporaryDir resources_;
};

TEST_F(DfuUtilLookup, AbsentToolGivesTheProbeMessageAndAListingError)
{
    auto runner = runner_without_path();
    // The resources folder is empty, so no shipped copy exists either.
    const dfu::DfuTool tool{runner, resources_.path()};

    // An empty optional means the tool is usable; otherwise it holds the message for the user.
    const auto message = dfu::check_dfu_util_available(tool);
    ASSERT_TRUE(message.has_value());
    EXPECT_THAT(*message, StartsWith("L'outil dfu-util (nécessaire pour le mode \"USB générique\") est introuvable ou "
                                     "inutilisable : "));
    EXPECT_THAT(*message, HasSubstr("dfu-util"));
    try {
        dfu::list_devices(tool);
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_THAT(e.what(), StartsWith("Impossible de lancer dfu-util : "));
        // The diagnostic form of the error is checked separately from what(); it must contain the
        // " <- " separator.
        EXPECT_THAT(flasher_core::diagnostic_str(e), HasSubstr(" <- "));
    }
}

TEST_F(DfuUtilLookup, ShippedCopyIsPreferredToThePath)
{
    // QFile::copy does not create folders, so tools is made first.
    ASSERT_TRUE(QDir(resources_.path()).mkpath(QStringLiteral("tools")));
    const QString shipped = QDir(resources_.path()).filePath(QString::fromLatin1(dfu::DFU_UTIL_RESOURCE));
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("dfu-util")), shipped));
    // This fixture has no SimDir member, so the default config is written directly and the shipped
    // copy finds one chip.
    dfuse_sim::SimDir(sim_dir_.path().toStdString()).write_config({});
    auto runner = runner_without_path();
    const dfu::DfuTool tool{runner, resources_.path()};

    EXPECT_EQ(dfu::dfu_util_path(resources_.path()), shipped);
    EXPECT_EQ(dfu::check_dfu_util_available(tool), std::nullopt);
    // With PATH empty, this listing can only have run through the shipped copy.
    EXPECT_EQ(dfu::list_devices(tool).size(), 1u);
}

TEST(DfuUtilProbe, InstalledToolIsAvailable)
{
    // A default runner with the unchanged process environment, without the simulation's library
    // path.
    pr::QtProcessRunner runner;
    QTemporaryDir resources;
    EXPECT_EQ(dfu::check_dfu_util_available({runner, resources.path()}), std::nullopt);
}

} // namespace
#endif
