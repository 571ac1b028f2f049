// dfu_flash on a scripted runner: what is parsed from dfu-util's output, how a run's output becomes log
// lines, progress and phases, and how the flash and erase procedures react to each run's outcome.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "file_test_support.h"
#include "flasher_core/dfu_flash.h"

namespace {

namespace dfu = flasher_core::dfu_flash;
namespace pr = flasher_core::process_runner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each run is answered by the script: it gets the arguments and a way to print, and returns the exit code.
class ScriptedRunner : public pr::ProcessRunner {
public:
    using Print = std::function<void(const std::string &raw)>;
    using Script = std::function<int(const QStringList &args, const Print &print)>;

    explicit ScriptedRunner(Script script) : script_(std::move(script)) {}

    pr::CapturedRun run_captured(const pr::Command &command, pr::Milliseconds) override
    {
        runs.push_back(command.arguments);
        pr::CapturedRun run;
        run.exit_code = script_(command.arguments, [&](const std::string &raw) { run.standard_output += raw; });
        return run;
    }

    // Cuts what the script prints as the real runner cuts a pipe's content.
    int run_streaming(const pr::Command &command, const pr::StreamLimits &, const pr::SegmentFn &fn) override
    {
        runs.push_back(command.arguments);
        std::string all;
        const int code = script_(command.arguments, [&](const std::string &raw) { all += raw; });
        std::size_t start = 0;
        for (std::size_t cut; (cut = all.find_first_of("\r\n", start)) != std::string::npos; start = cut + 1)
            fn(all.substr(start, cut - start), pr::SegmentEnd::separator);
        if (start < all.size())
            fn(all.substr(start), pr::SegmentEnd::end_of_output);
        return code;
    }

    std::vector<QStringList> runs;

private:
    Script script_;
};

dfu::DfuDeviceCandidate f405()
{
    dfu::DfuDeviceCandidate d;
    d.vid = 0x0483;
    d.pid = 0xdf11;
    d.name = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    d.serial = "3276386D3235";
    d.path = "1-1";
    return d;
}

QString arg_after(const QStringList &args, const char *option)
{
    return args.value(args.indexOf(QString::fromLatin1(option)) + 1);
}

// -------------------------------------------------------------- parsing

struct SizeCase {
    const char *name;
    std::optional<std::uint64_t> bytes;
};

class DfuseFlashSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DfuseFlashSize, SumsEveryGroup)
{
    EXPECT_EQ(dfu::parse_dfuse_flash_size(GetParam().name), GetParam().bytes) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, DfuseFlashSize,
    ::testing::Values(SizeCase{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", 1048576},
                      SizeCase{"@Internal Flash  /0x08000000/064*0002Kg", 131072},
                      SizeCase{"@Internal Flash /0x08000000/02*016Kg/@SRAM /0x20000000/01*001Mg", 32768 + 1048576},
                      SizeCase{"@Option Bytes  /0x1FFFC000/01*016 e", 16},
                      SizeCase{"@Flash /0x08000000/02*016kg", 32}, // a lower-case letter is no unit
                      SizeCase{"@Flash /0x08000000/none", std::nullopt}, SizeCase{"", std::nullopt},
                      SizeCase{"@Flash /0x08000000/04*000Kg,00*128Kg", std::nullopt},
                      SizeCase{"@Flash /0x08000000/00*016Kg,01*064Kg", 65536},
                      SizeCase{"@Flash /0x08000000/99999999999999999999*1 a", std::nullopt},
                      SizeCase{"@Flash /0x08000000/4294967296*4294967296 a", std::nullopt},
                      SizeCase{"@Flash /0x08000000/1*18014398509481984Mg", std::nullopt},
                      SizeCase{"@Flash /0x08000000/1*18446744073709551615 a,1*1 a", std::nullopt}));

TEST(DfuDeviceLine, ReadsIdsAltNameSerialAndPath)
{
    const auto d = dfu::detail::parse_device_line(
        R"(Found DFU: [0483:DF11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1.4", alt=0, name="@Internal Flash  /0x08000000/04*016Kg", serial="3276386D3235")");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->device_selector(), "0483:df11");
    EXPECT_EQ(d->alt, 0);
    EXPECT_EQ(d->name, "@Internal Flash  /0x08000000/04*016Kg");
    EXPECT_EQ(d->serial, "3276386D3235");
    EXPECT_EQ(d->path, "1-1.4");
    EXPECT_EQ(d->label(), "0483:df11 (n° 3276386D3235)");
}

TEST(DfuDeviceLine, OlderLinesWithoutSerialOrPathGiveTheSelectorAlone)
{
    const auto d = dfu::detail::parse_device_line(R"(Found DFU: [0483:df11] devnum=0, cfg=1, intf=0, alt=1, name="@Option Bytes")");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->serial, "");
    EXPECT_EQ(d->path, "");
    EXPECT_EQ(d->label(), "0483:df11");
    EXPECT_FALSE(d->is_internal_flash());
    EXPECT_FALSE(dfu::detail::parse_device_line("Found Runtime: [0483:df11] alt=0, name=\"x\"").has_value());
    // Without serial or path nothing but the IDs and the alternate setting name the chip.
    EXPECT_EQ(dfu::detail::device_arguments(*d).join(u' '), "-d 0483:df11 -a 1");
}

TEST(DfuListing, KeepsInternalFlashInAnyCaseAndUsesTheLinesOfAFailedRun)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("Found DFU: [0483:df11] path=\"1-2\", alt=1, name=\"@Option Bytes  /0x1FFFC000/01*016 e\", serial=\"A\"\n"
              "Found DFU: [0483:df11] path=\"1-2\", alt=0, name=\"@INTERNAL FLASH  /0x08000000/04*016Kg\", serial=\"A\"\n"
              "Found DFU: [1d50:6017] path=\"1-3\", alt=0, name=\"@Internal Flash   /0x08000000/8*001Ka\", serial=\"B\"\n");
        return 74;
    });
    QTemporaryDir resources;
    const auto devices = dfu::list_devices({runner, resources.path()});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].serial, "A");
    EXPECT_EQ(devices[1].device_selector(), "1d50:6017");
    EXPECT_EQ(runner.runs, (std::vector<QStringList>{{QStringLiteral("-l")}}));
}

TEST(DfuProgress, DownloadLinesGiveTheBytesReachedAndBarsTheirFirstPercentage)
{
    using dfu::detail::progress_of_line;
    const std::string chunk = "Download from image offset 00000800 to memory 08000800-08000fff, size 2048";
    EXPECT_DOUBLE_EQ(*progress_of_line(chunk, 8192), 0.5);
    EXPECT_EQ(progress_of_line(chunk, std::nullopt), std::nullopt);
    EXPECT_DOUBLE_EQ(*progress_of_line("Upload\t[=====   ]  45%  2048 bytes 90%", std::nullopt), 0.45);
    EXPECT_DOUBLE_EQ(*progress_of_line("Download\t[=========================] 100%", 4096), 1.0);
    EXPECT_DOUBLE_EQ(*progress_of_line("odd 250%", std::nullopt), 1.0);
    EXPECT_EQ(progress_of_line("Erasing page size 16384 at address 0x08000000", 4096), std::nullopt);
}

// -------------------------------------------------------------- one run

struct RunLog {
    std::vector<std::string> log;
    std::vector<double> progress;
};

TEST(DfuRun, EachRedrawIsALogLineAndAProgressReport)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("Upload\t[   ]   0%\rUpload\t[=  ]  40%\r\n   \nUpload\t[===] 100%\nDone 55%");
        return 0;
    });
    QTemporaryDir resources;
    RunLog r;
    const std::string out = dfu::detail::run_streaming(
        {runner, resources.path()},
        {{QStringLiteral("-U"), QStringLiteral("x y.bin")}, [&](const std::string &l) { r.log.push_back(l); },
         [&](double p) { r.progress.push_back(p); }, std::nullopt});

    EXPECT_THAT(r.log, ElementsAre("[dfu] Commande : dfu-util -U x y.bin", "[dfu] Upload\t[   ]   0%",
                                   "[dfu] Upload\t[=  ]  40%", "[dfu] Upload\t[===] 100%", "[dfu] Done 55%"));
    EXPECT_THAT(r.progress, ElementsAre(0.0, 0.4, 1.0)); // none from the unterminated last line
    EXPECT_EQ(out, "Upload\t[   ]   0%\nUpload\t[=  ]  40%\nUpload\t[===] 100%\nDone 55%");
}

TEST(DfuRun, SecondBarNeverTakesTheProgressBack)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("Erase   [=====] 100%\nDownload\t[     ]   0%\nDownload\t[=====] 100%\n");
        return 0;
    });
    QTemporaryDir resources;
    RunLog r;
    dfu::detail::run_streaming({runner, resources.path()}, {{}, {}, [&](double p) { r.progress.push_back(p); }, std::nullopt});
    EXPECT_THAT(r.progress, ElementsAre(1.0, 1.0, 1.0));
}

TEST(DfuRun, FailureCarriesTheCodeAndTheWholeOutput)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("dfu-util 0.11\r\n\r\nOpening DFU capable USB device...\ndfu-util: Cannot open device");
        return 74;
    });
    QTemporaryDir resources;
    try {
        dfu::detail::run_streaming({runner, resources.path()}, {{QStringLiteral("-l")}, {}, {}, std::nullopt});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "dfu-util a échoué (code 74). Détail :\ndfu-util 0.11\nOpening DFU capable USB device...\n"
                               "dfu-util: Cannot open device");
    }
}

TEST(DfuPhaseWatcher, ErasePagesThenWritingEachOnceAndTransferFirstIgnored)
{
    std::vector<std::string> phases;
    std::vector<double> progress;
    std::vector<std::string> log;
    const auto watch = dfu::detail::watch_erase_then_write_phase(
        [&](const std::string &l) { log.push_back(l); }, [&](const std::string &p) { phases.push_back(p); },
        [&](double p) { progress.push_back(p); });

    watch("[dfu]  Download from image offset 00000000 to memory 08000000-080007ff, size 2048");
    EXPECT_TRUE(phases.empty());
    watch("[dfu] Erasing page size 16384 at address 0x08000000, page starting at 0x08000000");
    watch("[dfu] Erasing page size 16384 at address 0x08004000, page starting at 0x08004000");
    watch("[dfu]  Download from image offset 00000000 to memory 08000000-080007ff, size 2048");
    watch("[dfu]  Download from image offset 00000800 to memory 08000800-08000fff, size 2048");
    EXPECT_THAT(phases, ElementsAre("Effacement des pages nécessaires...", "Écriture en cours..."));
    EXPECT_THAT(progress, ElementsAre(0.05, 0.3));
    EXPECT_EQ(log.size(), 5u);
}

TEST(DfuTempPath, RandomNameInTheTempFolderNotCreated)
{
    const QString a = dfu::detail::unique_temp_path(QStringLiteral(".bin"));
    EXPECT_EQ(QFileInfo(a).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tovan_dfu_[0-9a-f]{32}\\.bin$")).match(QFileInfo(a).fileName()).hasMatch());
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_NE(a, dfu::detail::unique_temp_path(QStringLiteral(".bin")));
}

// -------------------------------------------------------------- procedures

class DfuProcedure : public ::testing::Test {
protected:
    QString image(const QByteArray &content)
    {
        return test_files::write_file(files_.path(), QStringLiteral("fw.bin"), content);
    }

    // A chip that stores what is downloaded and gives it back on upload, the upload changed by `tamper`.
    ScriptedRunner::Script chip(std::function<void(QByteArray &)> tamper = {}, int restart_code = 0)
    {
        return [this, tamper, restart_code](const QStringList &args, const ScriptedRunner::Print &print) {
            if (args.contains(QStringLiteral("-D"))) {
                QFile f(arg_after(args, "-D"));
                f.open(QIODevice::ReadOnly);
                flash_ = f.readAll();
                print("Download done.\n");
                return 0;
            }
            if (args.contains(QStringLiteral("-U"))) {
                QByteArray back = flash_;
                if (tamper)
                    tamper(back);
                QFile f(arg_after(args, "-U"));
                f.open(QIODevice::NewOnly);
                f.write(back);
                print("Upload\t[=====] 100%\n");
                return 0;
            }
            print("dfu-util: can't leave\n");
            return restart_code;
        };
    }

    QTemporaryDir files_;
    QTemporaryDir resources_;
    QByteArray flash_;
    std::vector<std::string> log_;
    flasher_core::Callbacks callbacks_{[this](const std::string &l) { log_.push_back(l); }, {}, {}};
};

TEST_F(DfuProcedure, EmptyImageStartsNoRun)
{
    ScriptedRunner runner(chip());
    try {
        dfu::flash_firmware({runner, resources_.path()}, {image({}), f405(), true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "Le fichier .bin sélectionné est vide.");
    }
    EXPECT_TRUE(runner.runs.empty());
}

TEST_F(DfuProcedure, UnreadableImageStartsNoRun)
{
    ScriptedRunner runner(chip());
    EXPECT_THROW(
        try { dfu::flash_firmware({runner, resources_.path()}, {files_.filePath(QStringLiteral("gone.bin")), f405(), true}); } catch (
            const dfu::DfuError &e) {
            EXPECT_THAT(e.what(), StartsWith("Impossible de lire le fichier firmware : "));
            throw;
        },
        dfu::DfuError);
    EXPECT_TRUE(runner.runs.empty());
}

TEST_F(DfuProcedure, FailedRestartIsLoggedAndTheFlashSucceeds)
{
    ScriptedRunner runner(chip({}, 74));
    const auto result = dfu::flash_firmware({runner, resources_.path()}, {image("\x01\x02\x03"), f405(), true}, callbacks_);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.bytes_written, 3u);
    EXPECT_THAT(log_, ::testing::Contains(StartsWith("[dfu] Redémarrage automatique impossible (non bloquant) : "
                                                     "dfu-util a échoué (code 74). Détail :\n")));
    EXPECT_EQ(log_.back(), "Flash (DFU) terminé avec succès.");
}

struct TamperCase {
    const char *name;
    std::function<void(QByteArray &)> tamper;
};
void PrintTo(const TamperCase &c, std::ostream *os) { *os << c.name; }

class DfuReadBack : public DfuProcedure, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(DfuReadBack, DifferenceFailsTheVerificationWithoutRestartAndTheFileIsGone)
{
    ScriptedRunner runner(chip(GetParam().tamper));
    try {
        dfu::flash_firmware({runner, resources_.path()}, {image(QByteArray(3000, '\x5A')), f405(), true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "Échec de la vérification : les données relues ne correspondent pas au firmware envoyé.");
    }
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_FALSE(QFileInfo::exists(arg_after(runner.runs[1], "-U")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DfuReadBack,
                         ::testing::Values(TamperCase{"OneByte", [](QByteArray &b) { b[1234] = '\x00'; }},
                                           TamperCase{"Shorter", [](QByteArray &b) { b.chop(1); }},
                                           TamperCase{"Longer", [](QByteArray &b) { b.append('\xFF'); }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DfuProcedure, CommandLinesNameTheChipAndFollowTheTool)
{
    ScriptedRunner runner(chip());
    dfu::flash_firmware({runner, resources_.path()}, {image(QByteArray(10, 'a')), f405(), true}, callbacks_);
    ASSERT_EQ(runner.runs.size(), 3u);
    const QString dev = QStringLiteral("-d 0483:df11 -p 1-1 -S 3276386D3235 -a 0");
    EXPECT_EQ(runner.runs[0].join(u' '), dev + " -v -v -s 0x08000000 -D " + image(QByteArray(10, 'a')));
    EXPECT_TRUE(runner.runs[1].join(u' ').startsWith(dev + " -s 0x08000000:10 -U "));
    EXPECT_EQ(runner.runs[2].join(u' '), dev + " -s 0x08000000:leave");
    EXPECT_THAT(log_, ::testing::Contains("[dfu] Commande : dfu-util " + runner.runs[2].join(u' ').toStdString()));
}

} // namespace
