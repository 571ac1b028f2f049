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

#include "dfu_test_support.h"
#include "file_test_support.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/report_text.h"
#include "flasher_core/job_stop.h"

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

    // Records the arguments, lets the script print into one captured output with no cutting into
    // segments, and returns the script's exit code as the run's code; the time limit is ignored.
    pr::CapturedRun run_captured(const pr::Command &command, pr::Milliseconds) override
    {
        // Recorded before the script runs, so a run whose script ends it early still counts in
        // `runs`.
        runs.push_back(command.arguments);
        pr::CapturedRun run;
        // The lambda holds `run` by reference, so each print call appends to the output that this
        // call returns.
        run.exit_code = script_(command.arguments, [&](const std::string &raw) { run.standard_output += raw; });
        return run;
    }

    // Cuts what the script prints as the real runner cuts a pipe's content.
    int run_streaming(const pr::Command &command, const pr::StreamLimits &, const pr::SegmentFn &fn) override
    {
        // Recorded first, as in run_captured, so tests can count every run that was started.
        runs.push_back(command.arguments);
        std::string all;
        // All printed text is gathered before any cutting, so segment boundaries never depend on
        // how the script split its print calls.
        const int code = script_(command.arguments, [&](const std::string &raw) { all += raw; });
        std::size_t start = 0;
        // Each '\r' or '\n' ends a segment, so "\r\n" gives an empty segment between them. For
        // "a\r\nb": '\r' at 1 gives "a" and start 2, then '\n' at 2 gives "" and start 3, and the
        // leftover "b" goes out below.
        for (std::size_t cut; (cut = all.find_first_of("\r\n", start)) != std::string::npos; start = cut + 1)
            fn(all.substr(start, cut - start), pr::SegmentEnd::separator);
        // Only text after the last separator is sent with end_of_output. Output that ends on a
        // separator sends no such segment.
        if (start < all.size())
            fn(all.substr(start), pr::SegmentEnd::end_of_output);
        return code;
    }

    // Arguments of each run in start order, from both run kinds; tests compare its size and
    // contents.
    std::vector<QStringList> runs;

private:
    Script script_;
};

// Returns the argument that follows `option`. When the option is last this is an empty QString.
// When the option is absent, indexOf gives -1, so the first argument comes back.
QString arg_after(const QStringList &args, const char *option)
{
    return args.value(args.indexOf(QString::fromLatin1(option)) + 1);
}

// -------------------------------------------------------------- parsing

struct SizeCase {
    // A DfuSe alternate-setting name as dfu-util prints it.
    const char *name;
    // Expected total in bytes, or nullopt when the name gives no usable size.
    std::optional<std::uint64_t> bytes;
};

class DfuseFlashSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DfuseFlashSize, SumsEveryGroup)
{
    // The name is streamed on failure so the failing case shows up in the output.
    EXPECT_EQ(dfu::parse_dfuse_flash_size(GetParam().name), GetParam().bytes) << GetParam().name;
}

// Worked totals: 4*16K+1*64K+7*128K = 65536+65536+917504 = 1048576, and 64*2K = 131072. Groups
// after a second '/@' segment are added too (32768+1048576). Unit ' ' means bytes (16). Lower-case
// 'k' gives 2*16 = 32. An all-zero total is nullopt, but one zero group beside a nonzero one is
// not (65536). Each case that overflows 64 bits is nullopt: a 20-digit count, 2^32*2^32 = 2^64,
// 2^54 megabytes = 2^74 bytes, and (2^64-1)+1.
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
    // A current dfu-util line carrying the version, devnum, path, alt, name and serial fields.
    const auto d = dfu::detail::parse_device_line(
        R"(Found DFU: [0483:DF11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1.4", alt=0, name="@Internal Flash  /0x08000000/04*016Kg", serial="3276386D3235")");
    ASSERT_TRUE(d.has_value());
    // The selector is built from the bracketed IDs, with hex digits in lower case even though the
    // line had "DF11".
    EXPECT_EQ(d->device_selector(), "0483:df11");
    EXPECT_EQ(d->alt, 0);
    EXPECT_EQ(d->name, "@Internal Flash  /0x08000000/04*016Kg");
    EXPECT_EQ(d->serial, "3276386D3235");
    EXPECT_EQ(d->path, "1-1.4");
    // With a serial present, the label adds it after the selector.
    EXPECT_EQ(d->label(), "0483:df11 (n° 3276386D3235)");
}

TEST(DfuDeviceLine, OlderLinesWithoutSerialOrPathGiveTheSelectorAlone)
{
    // An older line with no path, serial or ver field must still parse.
    const auto d = dfu::detail::parse_device_line(R"(Found DFU: [0483:df11] devnum=0, cfg=1, intf=0, alt=1, name="@Option Bytes")");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->serial, "");
    EXPECT_EQ(d->path, "");
    EXPECT_EQ(d->label(), "0483:df11");
    // "@Option Bytes" is not taken as the internal flash.
    EXPECT_FALSE(d->is_internal_flash());
    // Only "Found DFU:" lines give a device; a "Found Runtime:" line with the same IDs gives
    // nothing.
    EXPECT_FALSE(dfu::detail::parse_device_line("Found Runtime: [0483:df11] alt=0, name=\"x\"").has_value());
    // Without serial or path nothing but the IDs and the alternate setting name the chip.
    EXPECT_EQ(dfu::detail::device_arguments(*d).join(u' '), "-d 0483:df11 -a 1");
}

TEST(DfuListing, KeepsInternalFlashInAnyCaseAndUsesTheLinesOfAFailedRun)
{
    // The listing run prints three devices and still fails with code 74. The test expects
    // list_devices to use those lines rather than throw.
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("Found DFU: [0483:df11] path=\"1-2\", alt=1, name=\"@Option Bytes  /0x1FFFC000/01*016 e\", serial=\"A\"\n"
              "Found DFU: [0483:df11] path=\"1-2\", alt=0, name=\"@INTERNAL FLASH  /0x08000000/04*016Kg\", serial=\"A\"\n"
              "Found DFU: [1d50:6017] path=\"1-3\", alt=0, name=\"@Internal Flash   /0x08000000/8*001Ka\", serial=\"B\"\n");
        return 74;
    });
    QTemporaryDir resources;
    const auto devices = dfu::list_devices({runner, resources.path()});
    // Two are kept: the option-bytes alt of board A is dropped, and "@INTERNAL FLASH" in upper
    // case is still taken as the internal flash.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].serial, "A");
    EXPECT_EQ(devices[1].device_selector(), "1d50:6017");
    // Listing is exactly one run, with "-l" as its only argument.
    EXPECT_EQ(runner.runs, (std::vector<QStringList>{{QStringLiteral("-l")}}));
}

TEST(DfuProgress, DownloadLinesGiveTheBytesReachedAndBarsTheirFirstPercentage)
{
    using dfu::detail::progress_of_line;
    // Offset 0x800 = 2048 plus size 2048 reaches 4096 bytes.
    const std::string chunk = "Download from image offset 00000800 to memory 08000800-08000fff, size 2048";
    // 4096 of an 8192-byte image gives 0.5.
    EXPECT_DOUBLE_EQ(*progress_of_line(chunk, 8192), 0.5);
    // Without a known total, a download line yields no progress.
    EXPECT_EQ(progress_of_line(chunk, std::nullopt), std::nullopt);
    // Only the first percentage on a line is used: 45, not the later 90.
    EXPECT_DOUBLE_EQ(*progress_of_line("Upload\t[=====   ]  45%  2048 bytes 90%", std::nullopt), 0.45);
    EXPECT_DOUBLE_EQ(*progress_of_line("Download\t[=========================] 100%", 4096), 1.0);
    // A percentage above 100 is held at 1.0.
    EXPECT_DOUBLE_EQ(*progress_of_line("odd 250%", std::nullopt), 1.0);
    // Erase lines carry no progress.
    EXPECT_EQ(progress_of_line("Erasing page size 16384 at address 0x08000000", 4096), std::nullopt);
}

// -------------------------------------------------------------- one run

struct RunLog {
    // Each line handed to the log callback, in order.
    std::vector<std::string> log;
    // Each value handed to the progress callback, in order.
    std::vector<double> progress;
};

TEST(DfuRun, EachRedrawIsALogLineAndAProgressReport)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        // Cut by the runner this becomes "…0%" and "…40%" (each ended by '\r'), then an empty
        // segment, a blank one, "…100%", and "Done 55%" with end_of_output. Only the three bar
        // segments report progress, and the empty and blank segments are neither logged nor
        // returned.
        print("Upload\t[   ]   0%\rUpload\t[=  ]  40%\r\n   \nUpload\t[===] 100%\nDone 55%");
        return 0;
    });
    QTemporaryDir resources;
    RunLog r;
    // The argument "x y.bin" holds a space and is expected in the logged command as it stands,
    // with no quoting.
    const std::string out = dfu::detail::run_streaming(
        {runner, resources.path()},
        {{QStringLiteral("-U"), QStringLiteral("x y.bin")}, [&](const std::string &l) { r.log.push_back(l); },
         [&](double p) { r.progress.push_back(p); }, std::nullopt});

    // The command line is logged first, and every kept segment gets the "[dfu] " prefix.
    EXPECT_THAT(r.log, ElementsAre("[dfu] Commande : dfu-util -U x y.bin", "[dfu] Upload\t[   ]   0%",
                                   "[dfu] Upload\t[=  ]  40%", "[dfu] Upload\t[===] 100%", "[dfu] Done 55%"));
    EXPECT_THAT(r.progress, ElementsAre(0.0, 0.4, 1.0)); // none from the unterminated last line
    // The returned text joins the kept lines with '\n' and adds none after the last one.
    EXPECT_EQ(out, "Upload\t[   ]   0%\nUpload\t[=  ]  40%\nUpload\t[===] 100%\nDone 55%");
}

TEST(DfuRun, SecondBarNeverTakesTheProgressBack)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        // The erase bar already reached 100%, so the download bar's 0% must not lower the reported
        // value.
        print("Erase   [=====] 100%\nDownload\t[     ]   0%\nDownload\t[=====] 100%\n");
        return 0;
    });
    QTemporaryDir resources;
    RunLog r;
    // The request has no arguments and no log callback; only progress is watched.
    dfu::detail::run_streaming({runner, resources.path()}, {{}, {}, [&](double p) { r.progress.push_back(p); }, std::nullopt});
    EXPECT_THAT(r.progress, ElementsAre(1.0, 1.0, 1.0));
}

TEST(DfuRun, FailureCarriesTheCodeAndTheWholeOutput)
{
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        // "\r\n" and the empty line after it must not leave blank lines in the message's detail.
        print("dfu-util 0.11\r\n\r\nOpening DFU capable USB device...\ndfu-util: Cannot open device");
        return 74;
    });
    QTemporaryDir resources;
    try {
        dfu::detail::run_streaming({runner, resources.path()}, {{QStringLiteral("-l")}, {}, {}, std::nullopt});
        FAIL();
    } catch (const dfu::DfuError &e) {
        // The message gives the exit code, then the output lines joined by single line breaks.
        EXPECT_STREQ(e.what(), "dfu-util a échoué (code 74). Détail :\ndfu-util 0.11\nOpening DFU capable USB device...\n"
                               "dfu-util: Cannot open device");
    }
}

TEST(DfuPhaseWatcher, ErasePagesThenWritingEachOnceAndTransferFirstIgnored)
{
    std::vector<std::string> phases;
    std::vector<double> progress;
    std::vector<std::string> log;
    // Takes a log callback, a phase callback and a progress callback, and returns a function to be
    // fed each prefixed log line.
    const auto watch = dfu::detail::watch_erase_then_write_phase(
        [&](const std::string &l) { log.push_back(l); }, [&](flasher_core::Phase p) { phases.push_back(flasher_core::report_text::phase_label(p)); },
        [&](double p) { progress.push_back(p); });

    // A download line before any erase line is only logged and starts no phase.
    watch("[dfu]  Download from image offset 00000000 to memory 08000000-080007ff, size 2048");
    EXPECT_TRUE(phases.empty());
    // The first erase line starts the erase phase and reports 0.05. The second erase line adds
    // nothing.
    watch("[dfu] Erasing page size 16384 at address 0x08000000, page starting at 0x08000000");
    watch("[dfu] Erasing page size 16384 at address 0x08004000, page starting at 0x08004000");
    // The first download after an erase starts the write phase and reports 0.3. Later download
    // lines add nothing.
    watch("[dfu]  Download from image offset 00000000 to memory 08000000-080007ff, size 2048");
    watch("[dfu]  Download from image offset 00000800 to memory 08000800-08000fff, size 2048");
    EXPECT_THAT(phases, ElementsAre("Effacement des pages nécessaires...", "Écriture en cours..."));
    EXPECT_THAT(progress, ElementsAre(0.05, 0.3));
    // All five lines are passed on to the log, including the one that was ignored for phases.
    EXPECT_EQ(log.size(), 5u);
}

TEST(DfuTempPath, RandomNameInTheTempFolderNotCreated)
{
    // The suffix given is kept at the end of the name.
    const QString a = dfu::detail::unique_temp_path(QStringLiteral(".bin"));
    EXPECT_EQ(QFileInfo(a).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    // A fixed prefix, 32 lower-case hex digits, then the suffix.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tovan_dfu_[0-9a-f]{32}\\.bin$")).match(QFileInfo(a).fileName()).hasMatch());
    // Only a path is made. The chip below opens its upload file with NewOnly, which would fail on
    // an existing file.
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_NE(a, dfu::detail::unique_temp_path(QStringLiteral(".bin")));
}

// -------------------------------------------------------------- procedures

class DfuProcedure : public ::testing::Test {
protected:
    // Always writes "fw.bin", so a later call in the same test rewrites the same file and returns
    // the same path.
    QString image(const QByteArray &content)
    {
        return test_files::write_file(files_.path(), QStringLiteral("fw.bin"), content);
    }

    // A chip that stores what is downloaded and gives it back on upload, the upload changed by `tamper`.
    ScriptedRunner::Script chip(std::function<void(QByteArray &)> tamper = {}, int restart_code = 0)
    {
        // `this` is captured, so `flash_` carries what a download stored over to later upload runs
        // of the same fixture. A run with "-D" stores the named file. A run with "-U" writes the
        // stored bytes, after `tamper` if given, to a new file. Any other run counts as the
        // restart and returns `restart_code`.
        return [this, tamper, restart_code](const QStringList &args, const ScriptedRunner::Print &print) {
            if (args.contains(QStringLiteral("-D"))) {
                QFile f(arg_after(args, "-D"));
                // The open results here and below are not checked. A failed open leaves `flash_`
                // empty or the upload file unwritten, which the tests would notice.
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
            // The restart run prints this even when `restart_code` is 0.
            print("dfu-util: can't leave\n");
            return restart_code;
        };
    }

    QTemporaryDir files_;
    QTemporaryDir resources_;
    QByteArray flash_;
    std::vector<std::string> log_;
    // Only the log callback is set; the phase and progress callbacks stay empty.
    flasher_core::Callbacks callbacks_{[this](const std::string &l) { log_.push_back(l); }, {}, {}};
};

TEST_F(DfuProcedure, EmptyImageStartsNoRun)
{
    ScriptedRunner runner(chip());
    try {
        // The image is checked before any run, so an empty file never reaches dfu-util.
        dfu::flash_firmware({runner, resources_.path()}, {image({}), dfu_test::f405_board(), true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "Le fichier .bin sélectionné est vide.");
    }
    EXPECT_TRUE(runner.runs.empty());
}

TEST_F(DfuProcedure, UnreadableImageStartsNoRun)
{
    ScriptedRunner runner(chip());
    // The inner try checks the message and then rethrows, so EXPECT_THROW still sees the DfuError.
    EXPECT_THROW(
        try { dfu::flash_firmware({runner, resources_.path()}, {files_.filePath(QStringLiteral("gone.bin")), dfu_test::f405_board(), true}); } catch (
            const dfu::DfuError &e) {
            EXPECT_THAT(e.what(), StartsWith("Impossible de lire le fichier firmware : "));
            throw;
        },
        dfu::DfuError);
    EXPECT_TRUE(runner.runs.empty());
}

// The same bound as on the serial road: no chip of the table holds more.
TEST_F(DfuProcedure, AnImageLargerThanAnyFlashStartsNoRun)
{
    ScriptedRunner runner(chip());
    const QString big = files_.filePath(QStringLiteral("enorme.bin"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing makes a file one byte past the limit without writing its content.
        ASSERT_TRUE(file.resize(static_cast<qint64>(flasher_core::firmware_image::max_image_bytes()) + 1));
    }
    try {
        dfu::flash_firmware({runner, resources_.path()}, {big, dfu_test::f405_board(), true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        // The error is typed as a firmware-file fault, not as a dfu-util failure.
        EXPECT_EQ(e.kind(), flasher_core::FailureKind::firmware_file);
        EXPECT_THAT(e.what(), StartsWith("Le fichier .bin sélectionné ("));
    }
    EXPECT_TRUE(runner.runs.empty());
}

TEST_F(DfuProcedure, FailedRestartIsLoggedAndTheFlashSucceeds)
{
    // Download and upload behave normally; only the restart run fails, with code 74.
    ScriptedRunner runner(chip({}, 74));
    const auto result = dfu::flash_firmware({runner, resources_.path()}, {image("\x01\x02\x03"), dfu_test::f405_board(), true}, callbacks_);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.bytes_written, 3u);
    // The restart failure is logged with its full DfuError text, and the procedure goes on.
    EXPECT_THAT(log_, ::testing::Contains(StartsWith("[dfu] Redémarrage automatique impossible (non bloquant) : "
                                                     "dfu-util a échoué (code 74). Détail :\n")));
    // A failed restart still ends with the success line.
    EXPECT_EQ(log_.back(), "Flash (DFU) terminé avec succès.");
    // Told to the user as on the serial road: the board stays in DFU mode until it is power-cycled.
    ASSERT_TRUE(result.restart_failure);
    EXPECT_THAT(*result.restart_failure, HasSubstr("n'a pas quitté le mode DFU"));
}

TEST_F(DfuProcedure, AGoodRestartLeavesNothingToSay)
{
    ScriptedRunner runner(chip());
    const auto result = dfu::flash_firmware({runner, resources_.path()}, {image("\x01\x02\x03"), dfu_test::f405_board(), true}, callbacks_);
    // An empty `restart_failure` means the board left DFU mode with nothing to tell the user.
    EXPECT_FALSE(result.restart_failure);
}

struct TamperCase {
    const char *name;
    std::function<void(QByteArray &)> tamper;
};
// Lets gtest name each case by `name` instead of dumping the struct's bytes.
void PrintTo(const TamperCase &c, std::ostream *os) { *os << c.name; }

class DfuReadBack : public DfuProcedure, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(DfuReadBack, DifferenceFailsTheVerificationWithoutRestartAndTheFileIsGone)
{
    // The download stores the image, and the upload gives back a copy changed by the case's tamper
    // function.
    ScriptedRunner runner(chip(GetParam().tamper));
    try {
        dfu::flash_firmware({runner, resources_.path()}, {image(QByteArray(3000, '\x5A')), dfu_test::f405_board(), true});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_STREQ(e.what(), "Échec de la vérification : les données relues ne correspondent pas au firmware envoyé.");
    }
    // Download and upload only. No restart run follows a failed verification.
    ASSERT_EQ(runner.runs.size(), 2u);
    // The upload's temporary file is removed even though the verification failed.
    EXPECT_FALSE(QFileInfo::exists(arg_after(runner.runs[1], "-U")));
}

// A changed byte inside the 3000 bytes, one byte fewer and one byte more must each fail. A size
// mismatch alone counts as a difference.
INSTANTIATE_TEST_SUITE_P(Cases, DfuReadBack,
                         ::testing::Values(TamperCase{"OneByte", [](QByteArray &b) { b[1234] = '\x00'; }},
                                           TamperCase{"Shorter", [](QByteArray &b) { b.chop(1); }},
                                           TamperCase{"Longer", [](QByteArray &b) { b.append('\xFF'); }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DfuProcedure, CommandLinesNameTheChipAndFollowTheTool)
{
    ScriptedRunner runner(chip());
    // A full good flash: download, upload and restart.
    dfu::flash_firmware({runner, resources_.path()}, {image(QByteArray(10, 'a')), dfu_test::f405_board(), true}, callbacks_);
    ASSERT_EQ(runner.runs.size(), 3u);
    // The board's IDs, USB path, serial and alt, as the tests expect from dfu_test::f405_board().
    const QString dev = QStringLiteral("-d 0483:df11 -p 1-1 -S 3276386D3235 -a 0");
    // dfu-util downloads the job's own copy of the image, never the user's file.
    const QString copy = arg_after(runner.runs[0], "-D");
    // Download at the flash base address with doubled verbosity.
    EXPECT_EQ(runner.runs[0].join(u' '), dev + " -v -v -s 0x08000000 -D " + copy);
    // Calling image() again rewrites "fw.bin" with the same bytes and returns the user's path,
    // which must differ from the copy given to the tool.
    EXPECT_NE(copy, image(QByteArray(10, 'a')));
    EXPECT_TRUE(QFileInfo(copy).fileName().startsWith(QStringLiteral("tovan_dfu_")));
    // The read-back length after ':' is the image size, here 10 bytes.
    EXPECT_TRUE(runner.runs[1].join(u' ').startsWith(dev + " -s 0x08000000:10 -U "));
    // The restart is a zero-length access at the base address with the "leave" modifier.
    EXPECT_EQ(runner.runs[2].join(u' '), dev + " -s 0x08000000:leave");
    // Each run's full command is logged, including the restart.
    EXPECT_THAT(log_, ::testing::Contains("[dfu] Commande : dfu-util " + runner.runs[2].join(u' ').toStdString()));
}

// -------------------------------------------------------------- the image checked is the image written

// The user's file is replaced once it has been checked: what dfu-util writes, and what the read-back is
// compared with, is the copy that was checked.
TEST_F(DfuProcedure, AFileSwappedAfterTheCheckIsNotWhatGetsWritten)
{
    // The assertions below expect the tool's copy to sit in this folder and the folder to be empty
    // at the end.
    const test_files::PrivateTempFolder temp;
    const QByteArray checked_image(4096, '\x11');
    const QString path = image(checked_image);
    QString handed_to_tool;
    // The wrapper holds its own chip. On the download run it notes the path handed to the tool and
    // swaps the user's file for different bytes before the chip reads the download file.
    ScriptedRunner runner([&, chip = chip()](const QStringList &args, const ScriptedRunner::Print &print) {
        if (args.contains(QStringLiteral("-D"))) {
            handed_to_tool = arg_after(args, "-D");
            // Rewrites the user's "fw.bin" with 0x66 bytes, while the checked image holds 0x11
            // bytes.
            test_files::write_file(files_.path(), QStringLiteral("fw.bin"), QByteArray(4096, '\x66'));
        }
        return chip(args, print);
    });
    QByteArray seen_by_check;
    dfu::DfuFlashRequest request{path, dfu_test::f405_board(), true};
    // Receives the exact bytes that will be written, before any run.
    request.check_image = [&](const QByteArray &bytes) { seen_by_check = bytes; };
    const auto result = dfu::flash_firmware({runner, resources_.path()}, request, callbacks_);

    EXPECT_EQ(seen_by_check, checked_image);
    // The chip stored the checked bytes, not the swapped file's content.
    EXPECT_EQ(flash_, checked_image);
    // The read-back was compared with the checked copy, so it matches despite the swap.
    EXPECT_TRUE(result.verified);
    EXPECT_NE(handed_to_tool, path);
    EXPECT_EQ(QFileInfo(handed_to_tool).absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
    // Both the download copy and the upload file are removed after a success.
    EXPECT_TRUE(temp.entries().isEmpty()) << temp.entries().join(u' ').toStdString();
}

TEST_F(DfuProcedure, ARefusedImageStartsNoRunAndLeavesNoCopy)
{
    const test_files::PrivateTempFolder temp;
    ScriptedRunner runner(chip());
    dfu::DfuFlashRequest request{image(QByteArray(64, 'x')), dfu_test::f405_board(), true};
    // A check that throws must stop the procedure before any copy is written or any run starts.
    request.check_image = [](const QByteArray &) { throw dfu::DfuError("refusé"); };
    EXPECT_THROW(dfu::flash_firmware({runner, resources_.path()}, request), dfu::DfuError);
    EXPECT_TRUE(runner.runs.empty());
    EXPECT_TRUE(temp.entries().isEmpty());
}

TEST_F(DfuProcedure, AnImageLargerThanTheAnnouncedFlashIsRefusedFromTheCopy)
{
    ScriptedRunner runner(chip());
    dfu::DfuDeviceCandidate small = dfu_test::f405_board();
    // 2 pages of 1K give a 2048-byte internal flash.
    small.name = "@Internal Flash  /0x08000000/02*001Kg";
    try {
        // 2049 bytes are one byte more than the announced flash, so the image is refused.
        dfu::flash_firmware({runner, resources_.path()}, {image(QByteArray(2049, 'x')), small, true}, callbacks_);
        FAIL();
    } catch (const dfu::DfuError &e) {
        // The message gives the detected size in kilobytes: 2048 bytes are "2 Ko".
        EXPECT_THAT(e.what(), HasSubstr("2 Ko détectés"));
    }
    EXPECT_TRUE(runner.runs.empty());
}

// -------------------------------------------------------------- stopping a job

enum class StopAt { before_start, during_write };

struct StopCase {
    const char *name;
    // Whether the stop is requested before the procedure or from within the download run.
    StopAt at;
    int write_code; // -1: dfu-util died of the interrupt too
    // Expected start of the DfuInterrupted message.
    const char *message_start;
    // How many runs must have started.
    std::size_t runs;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class DfuStop : public DfuProcedure, public ::testing::WithParamInterface<StopCase> {};

// A stop is taken between two runs; a run it cut short is an interruption too, never a plain failure.
TEST_P(DfuStop, TheJobStopsAtTheNextRunAndSaysWhatTheBoardHolds)
{
    const test_files::PrivateTempFolder temp;
    const StopCase &c = GetParam();
    auto stop = std::make_shared<flasher_core::JobStop>();
    // A stop already set on entry must prevent every run.
    if (c.at == StopAt::before_start)
        stop->request();
    // The download run requests the stop itself. With a nonzero write_code it fails with that
    // code; otherwise it completes normally through the chip.
    ScriptedRunner runner([&, chip = chip()](const QStringList &args, const ScriptedRunner::Print &print) {
        if (args.contains(QStringLiteral("-D"))) {
            stop->request();
            if (c.write_code != 0)
                return c.write_code;
        }
        return chip(args, print);
    });
    dfu::DfuFlashRequest request{image(QByteArray(100, 'a')), dfu_test::f405_board(), true};
    // The procedure reads this shared stop between runs.
    request.stop = stop;
    try {
        dfu::flash_firmware({runner, resources_.path()}, request, callbacks_);
        FAIL();
    } catch (const dfu::DfuInterrupted &e) {
        EXPECT_THAT(e.what(), StartsWith(c.message_start));
    }
    EXPECT_EQ(runner.runs.size(), c.runs);
    // No temporary copy or upload file is left behind after an interruption.
    EXPECT_TRUE(temp.entries().isEmpty()) << temp.entries().join(u' ').toStdString();
}

// With the stop set first, nothing starts. If the download ends, the stop is taken before the
// upload, so one run and an unverified firmware. If the download fails with -1 after the stop,
// that is reported as an interruption with an incomplete firmware, not as a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuStop,
    ::testing::Values(
        StopCase{"BeforeAnything", StopAt::before_start, 0, "Flash interrompu avant l'écriture : rien n'a été écrit.", 0},
        StopCase{"DuringTheWriteWhichEnds", StopAt::during_write, 0,
                 "Flash interrompu après l'écriture : le firmware est écrit mais n'a pas été vérifié.", 1},
        StopCase{"DuringTheWriteWhichTheInterruptEnds", StopAt::during_write, -1,
                 "Opération interrompue pendant l'écriture : dfu-util a été arrêté, la carte garde un firmware "
                 "incomplet.",
                 1}),
    [](const auto &info) { return std::string(info.param.name); });

// -------------------------------------------------------------- failures in plain words

struct PlainCase {
    const char *name;
    // The operation running when the failure happens; it chooses wording that mentions the
    // operation.
    dfu::detail::Operation operation;
    const char *output;
    // Expected start of the plain-words advice.
    const char *message_start;
};
void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.name; }

class DfuPlainWords : public ::testing::TestWithParam<PlainCase> {};

TEST_P(DfuPlainWords, AKnownFailureSaysWhatToDoThenTheToolsLastLines)
{
    const PlainCase &c = GetParam();
    ScriptedRunner runner([&](const QStringList &, const ScriptedRunner::Print &print) {
        // The tool's output is the version line followed by the case's own text, and the run fails
        // with code 74.
        print(std::string("dfu-util 0.11\n") + c.output + "\n");
        return 74;
    });
    QTemporaryDir resources;
    try {
        // The fifth request field gives the operation; the earlier tests leave it out.
        dfu::detail::run_streaming({runner, resources.path()}, {{}, {}, {}, std::nullopt, c.operation});
        FAIL();
    } catch (const dfu::DfuError &e) {
        EXPECT_THAT(e.what(), StartsWith(c.message_start));
        // The advice is followed by the tool's code and its output lines.
        EXPECT_THAT(e.what(), HasSubstr(std::string("\nDétail (dfu-util, code 74) :\ndfu-util 0.11\n") + c.output));
    }
}

// The same LIBUSB_ERROR_NO_DEVICE text gives two messages: an incomplete firmware during a write,
// a possibly partial erase during a mass erase.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuPlainWords,
    ::testing::Values(
        PlainCase{"AccessRefused", dfu::detail::Operation::write,
                  "dfu-util: Cannot open DFU device 0483:df11 found on devnum 10 (LIBUSB_ERROR_ACCESS)\n"
                  "dfu-util: No DFU capable USB device available",
                  "Accès refusé à la carte en mode DFU. Sous Windows, installe le pilote WinUSB"},
        PlainCase{"Busy", dfu::detail::Operation::mass_erase, "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY",
                  "La carte en mode DFU est occupée par un autre programme"},
        PlainCase{"SeveralBoards", dfu::detail::Operation::write,
                  "dfu-util: More than one DFU capable USB device found! Try `--list' and specify the serial number "
                  "or disconnect all but one device",
                  "Plusieurs cartes en mode DFU répondent à cette désignation"},
        PlainCase{"GoneMidWrite", dfu::detail::Operation::write,
                  "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)",
                  "La carte ne répond plus (débranchée ou sortie du mode DFU) pendant l'écriture : la carte garde un firmware "
                  "incomplet."},
        PlainCase{"GoneMidErase", dfu::detail::Operation::mass_erase,
                  "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)",
                  "La carte ne répond plus (débranchée ou sortie du mode DFU) pendant l'effacement complet : la carte n'est "
                  "peut-être pas entièrement effacée."},
        PlainCase{"NoBoard", dfu::detail::Operation::read_back, "dfu-util: No DFU capable USB device available",
                  "Aucune carte en mode DFU n'a été trouvée"}),
    [](const auto &info) { return std::string(info.param.name); });

// dfu-util "-v -v" writes up to thousands of lines: the message keeps the last few, the log has them all.
TEST(DfuRun, ALongOutputGivesItsLastLinesOnly)
{
    // Forty numbered lines, then a failure with code 1.
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        for (int i = 1; i <= 40; ++i)
            print("line " + std::to_string(i) + "\n");
        return 1;
    });
    QTemporaryDir resources;
    RunLog r;
    try {
        dfu::detail::run_streaming({runner, resources.path()},
                                   {{}, [&](const std::string &l) { r.log.push_back(l); }, {}, std::nullopt});
        FAIL();
    } catch (const dfu::DfuError &e) {
        // Only the last five lines are kept, after a marker that points to the full log.
        EXPECT_STREQ(e.what(), "dfu-util a échoué (code 1). Détail :\n[…] (sortie complète dans le journal "
                               "historique.log)\nline 36\nline 37\nline 38\nline 39\nline 40");
    }
    // The log keeps the command line and all forty lines, even though the message is cut.
    EXPECT_EQ(r.log.size(), 41u); // the command line, then every line
}

// -------------------------------------------------------------- how long a run may stay silent

struct SilenceCase {
    const char *name;
    dfu::detail::Operation operation;
    // A line the run has just printed.
    const char *line;
    // Expected silence allowed after that line.
    std::chrono::milliseconds silence;
};
void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.name; }

class DfuSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(DfuSilence, EachOperationWaitsAsLongAsItCanTake)
{
    EXPECT_EQ(dfu::detail::silence_after(GetParam().operation, GetParam().line), GetParam().silence);
}

// A plain write line gets the default wait. A mass erase gets its own bound. An announced poll of
// 100000 ms gets that time plus the margin, while a 20 ms poll is too short to change the default.
// "Setting timeout to 300 seconds" gives 300 s plus the margin.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuSilence,
    ::testing::Values(
        SilenceCase{"WriteLine", dfu::detail::Operation::write,
                    " Download from image offset 00000000 to memory 08000000-080007ff, size 2048",
                    dfu::EXIT_WAIT_AFTER_OUTPUT},
        SilenceCase{"MassErase", dfu::detail::Operation::mass_erase, "Performing mass erase, this can take a moment",
                    dfu::MASS_ERASE_SILENCE},
        SilenceCase{"LongPollAnnounced", dfu::detail::Operation::write, "   Poll timeout 100000 ms",
                    std::chrono::milliseconds(100000) + dfu::POLL_SILENCE_MARGIN},
        SilenceCase{"ShortPollAnnounced", dfu::detail::Operation::read_back, "   Poll timeout 20 ms",
                    dfu::EXIT_WAIT_AFTER_OUTPUT},
        SilenceCase{"TransferTimeoutDuringAnErase", dfu::detail::Operation::mass_erase,
                    "Setting timeout to 300 seconds", std::chrono::seconds(300) + dfu::POLL_SILENCE_MARGIN}),
    [](const auto &info) { return std::string(info.param.name); });

// A run silent for longer than its operation may take is ended, and the message names the operation.
TEST(DfuRun, ASilentRunPastItsBoundNamesItsOperation)
{
    // Reports no output at all: it records the wait it was given and throws a timeout at once, so
    // the empty script is never called.
    class SilentRunner : public ScriptedRunner {
    public:
        SilentRunner() : ScriptedRunner({}) {}
        int run_streaming(const pr::Command &, const pr::StreamLimits &limits, const pr::SegmentFn &) override
        {
            exit_wait = limits.exit_wait;
            throw pr::ProcessTimeout("dfu-util ne s'est pas terminé 180 s après sa dernière sortie");
        }
        pr::Milliseconds exit_wait{};
    } runner;
    QTemporaryDir resources;
    try {
        dfu::detail::run_streaming({runner, resources.path()},
                                   {{}, {}, {}, std::nullopt, dfu::detail::Operation::mass_erase});
        FAIL();
    } catch (const dfu::DfuError &e) {
        // The timeout becomes a DfuError that names the operation ("effacement complet") before
        // the runner's own text.
        EXPECT_THAT(e.what(), StartsWith("dfu-util ne répondait plus pendant l'effacement complet et a été arrêté : "));
    }
    // Even before any output, a mass erase is given its own silence bound as the exit wait.
    EXPECT_EQ(runner.exit_wait, dfu::MASS_ERASE_SILENCE);
}

// -------------------------------------------------------------- availability

TEST(DfuProbe, AToolThatFailsItsOwnVersionIsUnusable)
{
    // Stands in for a dfu-util that cannot load its shared library and exits 127 when asked for
    // its version.
    ScriptedRunner runner([](const QStringList &, const ScriptedRunner::Print &print) {
        print("error while loading shared libraries: libusb-1.0.so.0\n");
        return 127;
    });
    QTemporaryDir resources;
    // Returns a message only when the tool is unusable; an empty result means it can be used.
    const auto message = dfu::check_dfu_util_available({runner, resources.path()});
    ASSERT_TRUE(message);
    // The message says the version run failed and gives its code.
    EXPECT_THAT(*message, HasSubstr("est introuvable ou inutilisable : dfu-util --version a échoué (code 127)"));
}

} // namespace
