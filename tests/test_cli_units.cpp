// Several ECUs flashed and erased at once by one command line, in-process on simulated ECUs plugged into
// one PC: each image in its own chip, a failing unit that leaves the others alone, what is refused before
// any unit is touched, the summary, the report and the history block of each unit; interrupts during four
// jobs on the line's real timing.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "file_test_support.h"
#include "sim/virtual_ecu.h"

namespace {

namespace systems = flasher_core::systems;
using tovan::sim::Bytes;
using tovan::sim::VirtualEcu;
using json = nlohmann::json;

// Drives the command-line entry tovan::cli::run in-process against a Bench of simulated ECUs that
// share one Platform. After each run the tests check each chip's flash contents and state, its
// bridge's pin trace and open handles, the captured standard and error output, the JSON report and
// the per-unit history lines. Each test builds its Bench, writes an image into the fixture's files
// folder, calls run() with an optional hook that adjusts the captured terminal, and then reads the
// results. Tests that interrupt or hot-plug use a second thread that polls the simulated chips or
// the history and then raises an atomic counter, which the terminal's interrupts callback returns.
constexpr std::uint32_t BASE = 0x08000000;

// A pattern that starts like a program linked for 0x08000000.
Bytes program(std::size_t n, std::uint8_t salt = 0)
{
    // Each byte comes from i and salt, so units given different salts hold different contents. For
    // example, i = 10 and salt = 0 give (73 ^ 0) = 73, and i = 300 gives 2103 ^ 1 = 2102, which is
    // 54 once cast to a byte.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(((i * 7 + 3) ^ (i >> 8)) + salt);
    // The first eight bytes are then overwritten by this fixed header, so n must be at least 8 for
    // the copy to stay inside b.
    const Bytes vectors = {0x00, 0x00, 0x02, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors.begin(), vectors.end(), b.begin());
    return b;
}

// Substring test behind the checks on output, history lines and report messages.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// std::getline splits on '\n' and drops the newline, so "a\nb\n" yields two lines with no empty
// third one.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Four ECUs (VECU0 to VECU3, bridges VECU-A to VECU-D reporting their serial numbers) on one clock:
// virtual, or the real one with the chips paced at the line's speed.
class Bench {
public:
    // All units share one clock instance. Unit i gets the port name VECUi, the bridge serial
    // "VECU-" plus the letter i places after A, and the USB location 1-1.(i+2); for i = 1 that is
    // VECU1, VECU-B and 1-1.3.
    explicit Bench(const systems::SystemProfile &profile, bool real_time = false, std::size_t count = 4)
    {
        std::shared_ptr<tovan::sim::SimClock> clock;
        // real_time picks the wall clock and also turns on each chip's timing; the interrupt tests
        // use it, while the other tests keep the virtual clock.
        if (real_time)
            clock = std::make_shared<tovan::sim::RealClock>();
        else
            clock = std::make_shared<tovan::sim::VirtualClock>();
        std::vector<VirtualEcu *> all;
        for (std::size_t i = 0; i < count; ++i) {
            tovan::sim::VirtualEcuOptions o;
            o.clock = clock;
            o.bridge_flash = {0x00, 0x10, 0x00, 0x00};
            o.port_name = "VECU" + std::to_string(i);
            o.bridge_serial = std::string("VECU-") + static_cast<char>('A' + i);
            o.usb_location = "1-1." + std::to_string(i + 2);
            o.chip.timing.enabled = real_time;
            // Each VirtualEcu is owned here, and a raw pointer to it is collected for the shared
            // platform.
            ecus_.push_back(std::make_unique<VirtualEcu>(profile, o));
            all.push_back(ecus_.back().get());
        }
        // The platform is built only after the loop, from the full list, so a single Platform
        // covers every unit of the bench.
        platform = tovan::sim::shared_platform(all);
        // Each trace is cleared after setup, so the pin checks start from empty and judge only
        // what a later run does.
        for (auto &ecu : ecus_)
            ecu->bridge().clear_trace();
    }

    VirtualEcu &operator[](std::size_t i) { return *ecus_[i]; }
    std::size_t size() const { return ecus_.size(); }

    // Checks five signs that a run left unit i alone: no pin movement, no open bridge handle, no
    // erase, the chip still in its application, and no open link.
    void expect_untouched(std::size_t i)
    {
        VirtualEcu &ecu = (*this)[i];
        SCOPED_TRACE("ECU " + ecu.port_name());
        EXPECT_TRUE(ecu.bridge().pin_trace().empty());
        EXPECT_EQ(ecu.bridge().open_handle_count(), 0);
        EXPECT_TRUE(ecu.chip().erases().empty());
        EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
        EXPECT_EQ(ecu.open_links(), 0);
    }

    // Public so that tests can wrap its list_ports to add interfaces before calling run.
    flasher_core::Platform platform;

private:
    // unique_ptr keeps each VirtualEcu at a fixed address while the vector grows, so the pointers
    // handed to shared_platform stay valid.
    std::vector<std::unique_ptr<VirtualEcu>> ecus_;
};

class CliUnits : public ::testing::Test {
protected:
    // A death test's child runs the test again from its start where there is no fork (Windows): it takes the
    // parent's folders, named in DEATH_TEST_DIRS, so that the parent reads what the child wrote.
    static constexpr char DEATH_TEST_DIRS[] = "TOVAN_TEST_DEATH_DIRS";

    // Saves APPDATA so TearDown can restore it. When DEATH_TEST_DIRS holds exactly two
    // '|'-separated paths, those folders replace this test's temporary ones; any other count of
    // parts falls back to the fixture's own folders.
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        const QStringList parents = qEnvironmentVariable(DEATH_TEST_DIRS).split(u'|', Qt::SkipEmptyParts);
        appdata_path_ = parents.size() == 2 ? parents[0] : appdata_.path();
        files_path_ = parents.size() == 2 ? parents[1] : files_.path();
        // The run and history() then use the same folder that APPDATA names.
        qputenv("APPDATA", appdata_path_.toLocal8Bit());
    }
    // DEATH_TEST_DIRS is cleared here so that a later test in the same process does not take this
    // test's folders.
    void TearDown() override
    {
        qputenv("APPDATA", saved_appdata_);
        qunsetenv(DEATH_TEST_DIRS);
    }

    // Holds a run's exit code and the text it wrote to standard output and standard error.
    struct Output {
        int code = -1;
        std::string out;
        std::string err;
    };

    // Runs the command line on a captured terminal whose read_line returns an empty string, so any
    // line the program reads comes back empty. The arrange hook runs after that default, so it may
    // replace it or set interactive or interrupts.
    Output run(const flasher_core::Platform &platform, const std::vector<std::string> &args,
               const std::function<void(tovan::cli::Terminal &)> &arrange = {})
    {
        cli_test::CapturedTerminal captured;
        captured.terminal.read_line = [] { return std::string(); };
        if (arrange)
            arrange(captured.terminal);
        Output o;
        // The output is read only after run returns, so it holds everything printed during the
        // whole job.
        o.code = tovan::cli::run(args, captured.terminal, platform);
        o.out = captured.out();
        o.err = captured.err();
        return o;
    }

    // Writes data under name in the files folder and returns that path as text, ready to pass as
    // the image argument.
    std::string image(const Bytes &data, const QString &name = "app.bin")
    {
        return test_files::write_file(files_path_, name, data).toStdString();
    }

    // The history log read from the folder that APPDATA points to during the test.
    std::string history() const { return cli_test::history_log(appdata_path_).toStdString(); }

    // The history lines of one unit, as a grep for its tag finds them.
    std::vector<std::string> block_of(const std::string &port) const
    {
        std::vector<std::string> block;
        // The tag includes both brackets and a trailing space, so "[VECU1] " does not also match a
        // line tagged with a longer name such as VECU10.
        for (const auto &line : lines_of(history()))
            if (contains(line, "[" + port + "] "))
                block.push_back(line);
        return block;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the file
    // fails to open, readAll gives empty text, and json::parse then throws, which fails the test.
    static json read_report(const QString &path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return json::parse(f.readAll().toStdString());
    }

    // Lists the plain files, hidden ones included, in the folder that holds path. A temporary file
    // left next to the report therefore shows up, and QDir's default name order is why the
    // expected lists are alphabetical.
    QStringList files_beside(const QString &path) const
    {
        return QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Names all four bench interfaces explicitly, as repeated --port pairs.
    static std::vector<std::string> four_ports()
    {
        return {"--port", "VECU0", "--port", "VECU1", "--port", "VECU2", "--port", "VECU3"};
    }

    QString file_path(const QString &name) const { return QDir(files_path_).filePath(name); }

    // The fixture's own temporary folders; a death-test child creates them too but works in the
    // parent's paths instead.
    QTemporaryDir appdata_;
    QTemporaryDir files_;
    // The folders actually in use: either the two above or the ones inherited through
    // DEATH_TEST_DIRS.
    QString appdata_path_;
    QString files_path_;
    QByteArray saved_appdata_;
};

// Concatenates argument lists. The left list is taken by value, then extended and returned, so the
// call sites can chain several + in one expression.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lower-case hex SHA-256 of the bytes, the same form as the report's firmware sha256 it is
// compared against.
std::string sha256_of(const Bytes &data)
{
    return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace

TEST_F(CliUnits, FourUnitsAreFlashedAtOnceEachWithTheImageInItsOwnChip)
{
    // Default Bench: four units on the virtual clock.
    Bench bench(systems::TARSEL);
    const Bytes firmware = program(5000);
    const std::string file = image(firmware);
    const QString report = file_path("rapport.json");
    const Output o = run(bench.platform, std::vector<std::string>{"flash", "--system", "tarsel"} + four_ports()
                                             + std::vector<std::string>{"--report", report.toStdString(), file});
    // ASSERT stops the test here, because every check below assumes that all units succeeded.
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err << o.out;

    for (std::size_t i = 0; i < bench.size(); ++i) {
        SCOPED_TRACE(bench[i].port_name());
        // Reads back firmware.size() bytes from BASE, so each chip must hold the exact 5000-byte
        // image, not just a prefix of it.
        EXPECT_EQ(bench[i].chip().flash_range(BASE, firmware.size()), firmware);
        EXPECT_EQ(bench[i].chip().state(), tovan::sim::Stm32SimState::Application) << "restarted by its own bridge";
        EXPECT_TRUE(bench[i].boot_pins_inactive());
        EXPECT_FALSE(bench[i].bridge().pin_trace().empty()) << "its own pins carried its entry";
        // Plain lines, each prefixed by its unit, and its result.
        EXPECT_TRUE(contains(o.out, "[" + bench[i].port_name() + "] Écriture en cours...\n")) << o.out;
        EXPECT_TRUE(contains(o.out, "[" + bench[i].port_name() + "] Flash terminé avec succès : 5000 octets écrits et "
                                                                 "vérifiés"))
            << o.out;
        // The unit's block of the history, read alone, is a whole job on its own bridge.
        const auto block = block_of(bench[i].port_name());
        // ASSERT rather than EXPECT, because front(), [1] and back() below need a non-empty block.
        ASSERT_FALSE(block.empty());
        // The leading "] " anchors the unit tag right after the line's first bracketed field, the
        // one strip_time later removes.
        const std::string tag = "] [" + bench[i].port_name() + "] ";
        const std::string bridge = std::string("pont n° de série VECU-") + static_cast<char>('A' + i);
        EXPECT_TRUE(contains(block.front(), tag + "--- Début flash : " + file + " sur " + bench[i].port_name() + ", "
                                                + bridge + " (système=tarsel, verify=True) ---"))
            << block.front();
        EXPECT_TRUE(contains(block[1], tag + "[connexion] Interface " + bench[i].port_name() + " reliée au " + bridge))
            << block[1];
        EXPECT_TRUE(contains(block.back(), tag + "--- Flash terminé avec succès (5000 octets) ---")) << block.back();
    }
    // Every line of a job carries its unit: none is left untagged between the first and the last.
    for (const auto &line : lines_of(history()))
        EXPECT_TRUE(contains(line, "] [VECU")) << line;

    EXPECT_TRUE(contains(o.out, "4 unité(s) sur 4 réussie(s).\n")) << o.out;
    // Takes everything from the first newline followed by "Unité" onwards. summary[0] is the empty
    // text before that newline, so the header row is summary[1] and VECU0's row is summary[2].
    const auto summary = lines_of(o.out.substr(o.out.find("\nUnité")));
    EXPECT_TRUE(contains(summary[1], "Unité") && contains(summary[1], "Vérification")) << summary[1];
    // Columns are separated by two spaces: interface, bridge serial, result.
    EXPECT_TRUE(contains(summary[2], "VECU0  n° de série VECU-A  réussi  ")) << summary[2];

    const json records = read_report(report);
    EXPECT_EQ(records["operation"], "flash");
    ASSERT_EQ(records["units"].size(), 4u);
    // Report records follow the order in which the ports were named, so record i belongs to VECUi.
    for (std::size_t i = 0; i < 4; ++i) {
        const json &r = records["units"][i];
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["system"], "tarsel");
        EXPECT_EQ(r["interface"], "VECU" + std::to_string(i));
        EXPECT_EQ(r["bridge_serial"], std::string("VECU-") + static_cast<char>('A' + i));
        EXPECT_EQ(r["usb_location"], "1-1." + std::to_string(i + 2));
        EXPECT_EQ(r["chip_id"], "0x0413");
        EXPECT_EQ(r["firmware"]["name"], "app.bin");
        EXPECT_EQ(r["firmware"]["size"], 5000);
        EXPECT_EQ(r["firmware"]["sha256"], sha256_of(firmware));
        EXPECT_EQ(r["result"], "succeeded");
        EXPECT_EQ(r["verification"], "read-back") << "the F405's bootloader lists no Get Checksum";
        EXPECT_EQ(r["bytes_written"], 5000);
        EXPECT_EQ(r["message"], "");
        // started and ended are compared as text, which orders them only while both use the same
        // fixed-width format.
        EXPECT_LE(r["started"].get<std::string>(), r["ended"].get<std::string>());
    }
    EXPECT_EQ(files_beside(report), QStringList({"app.bin", "rapport.json"})) << "no temporary file left";
}

TEST_F(CliUnits, OneUnitFailingMidWriteLeavesTheOthersToSucceed)
{
    Bench bench(systems::SOLVANE);
    // VECU2 loses its serial link during the job; the expected message below places that loss
    // during the writing, while the other three carry on.
    bench[2].pull_serial_cable_after(3000);
    const Bytes firmware = program(16 * 1024, 3);
    const Output o = run(bench.platform, std::vector<std::string>{"flash", "--system", "solvane"} + four_ports()
                                             + std::vector<std::string>{"--report", "-", image(firmware)});
    // A single failed unit is enough to make the whole command exit with EXIT_FAILED.
    EXPECT_EQ(o.code, tovan::cli::EXIT_FAILED) << o.err;
    const std::string lost = "La liaison avec le calculateur a été perdue pendant l'écriture";
    for (std::size_t i = 0; i < bench.size(); ++i) {
        SCOPED_TRACE(bench[i].port_name());
        EXPECT_TRUE(bench[i].boot_pins_inactive()) << "pins released, failed or not";
        // The failed unit only has to be out of its application; the image and history checks
        // below do not apply to it.
        if (i == 2) {
            EXPECT_NE(bench[i].chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
            continue;
        }
        EXPECT_EQ(bench[i].chip().flash_range(BASE, firmware.size()), firmware);
        EXPECT_EQ(bench[i].chip().state(), tovan::sim::Stm32SimState::Application);
        // The loss message appears only in VECU2's history block; a healthy unit's block must not
        // contain it.
        for (const auto &line : block_of(bench[i].port_name()))
            EXPECT_FALSE(contains(line, lost)) << "its message is its own: " << line;
    }
    // The report on standard output, the operator's text on the error output.
    const json records = json::parse(o.out);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(records["units"][i]["result"], i == 2 ? "failed" : "succeeded") << i;
    EXPECT_TRUE(contains(records["units"][2]["message"].get<std::string>(), lost)) << records.dump(2);
    EXPECT_EQ(records["units"][2]["chip_id"], "0x0413") << "read before it failed";
    // The error output lists the failed unit's message, indented under its interface name.
    EXPECT_TRUE(contains(o.err, "\n  VECU2 : " + lost)) << o.err;
    EXPECT_TRUE(contains(o.err, "3 unité(s) sur 4 réussie(s) ; en échec : VECU2.\n")) << o.err;
    EXPECT_TRUE(contains(history(), "] [VECU2] --- Échec du flash : " + lost)) << history();
}

// On a terminal: one line per unit, redrawn in place, and no plain lines.
TEST_F(CliUnits, ATerminalShowsOneLiveLinePerUnit)
{
    // Two units are enough to see the redraw of both live lines.
    Bench bench(systems::TARSEL, false, 2);
    const Output o = run(bench.platform, {"flash", "--system", "tarsel", "--port", "VECU0", "--port", "VECU1",
                                          image(program(2048))},
                         [](tovan::cli::Terminal &t) { t.interactive = true; });
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    EXPECT_FALSE(contains(o.out, "[VECU0] ")) << o.out;
    // rfind finds the last cursor-up-two-lines sequence, which starts the final redraw. Each
    // redrawn line begins with a carriage return and ends with an erase-to-end-of-line before its
    // newline.
    const std::string drawn = o.out.substr(o.out.rfind("\x1b[2A"));
    EXPECT_TRUE(contains(drawn, "\rVECU0  n° de série VECU-A  réussi (")) << drawn;
    EXPECT_TRUE(contains(drawn, "\x1b[K\n\rVECU1  n° de série VECU-B  réussi (")) << drawn;
    EXPECT_TRUE(contains(o.out, "2 unité(s) sur 2 réussie(s).")) << o.out;
}

TEST_F(CliUnits, EveryUnitIsErasedAndLeftInItsBootloader)
{
    Bench bench(systems::TARSEL, false, 3);
    // Each unit first holds a different 4096-byte program (salt i), so an erase is visible on
    // every chip.
    for (std::size_t i = 0; i < bench.size(); ++i)
        bench[i].chip().preload_flash(BASE, program(4096, static_cast<std::uint8_t>(i)));
    const QString report = file_path("effacement.json");
    // --all takes every interface of the system instead of named --port pairs.
    const Output o = run(bench.platform,
                         {"erase", "--system", "tarsel", "--all", "--yes", "--report", report.toStdString()});
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    for (std::size_t i = 0; i < bench.size(); ++i) {
        // Erased flash reads back as 0xFF over the whole preloaded range.
        EXPECT_EQ(bench[i].chip().flash_range(BASE, 4096), Bytes(4096, 0xFF)) << i;
        EXPECT_TRUE(bench[i].chip().boot0()) << "ready for a flash";
    }
    const json records = read_report(report);
    EXPECT_EQ(records["operation"], "erase");
    ASSERT_EQ(records["units"].size(), 3u);
    EXPECT_EQ(records["units"][1]["result"], "succeeded");
    // An erase has no image, so the record's firmware is null.
    EXPECT_TRUE(records["units"][1]["firmware"].is_null());
    EXPECT_TRUE(contains(o.out, "3 unité(s) sur 3 réussie(s).")) << o.out;
}

// Before any pin of any unit moves: every case leaves every ECU as it was, says why, and writes nothing.
TEST_F(CliUnits, WhatIsRefusedBeforeAnyUnitIsTouched)
{
    const std::string file = image(program(2048));
    const QString missing_folder = file_path("absent/rapport.json");
    // name labels the scoped trace; args go between "--system tarsel" and the image; arrange
    // alters the bench before the run; said is text the error output must contain.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void(Bench &)> arrange;
        std::string said;
    };
    const Case cases[] = {
        {"the same interface twice",
         {"--port", "VECU0", "--port", "VECU1", "--port", "VECU0"},
         {},
         "l'interface VECU0 est nommée deux fois"},
        {"an interface that is not one of the system's",
         {"--port", "VECU0", "--port", "/dev/ttyS0"},
         {},
         "l'interface /dev/ttyS0 n'est pas une interface du système tarsel"},
        {"two interfaces on one bridge",
         {"--port", "VECU0", "--port", "VECU9"},
         [](Bench &bench) {
             // A second serial interface that the PC sees on VECU0's USB device.
             const auto list = bench.platform.list_ports;
             // The old list_ports is copied into the lambda first, so the wrapper calls the
             // original listing rather than itself. It then appends a copy of the first listed
             // port renamed VECU9, which keeps that port's bridge identity.
             bench.platform.list_ports = [list] {
                 auto ports = list();
                 auto twin = ports.front();
                 twin.device = "VECU9";
                 ports.push_back(twin);
                 return ports;
             };
         },
         "les interfaces VECU0 et VECU9 sont reliées au même pont n° de série VECU-A"},
        {"--all with one bridge that cannot be tied",
         {"--all"},
         [](Bench &bench) {
             // VECU3's bridge then reports neither a serial nor a USB location, which leaves
             // nothing to tie its interface to a bridge.
             bench[3].bridge().set_serial_enumeration(false);
             bench[3].bridge().set_usb_location("");
         },
         "VECU3 : 4 calculateurs sont branchés et celui de l'interface VECU3 n'a pas pu être identifié"},
        {"a report that cannot be written",
         {"--port", "VECU0", "--port", "VECU1", "--report", missing_folder.toStdString()},
         {},
         "Le rapport " + missing_folder.toStdString() + " ne peut pas être écrit"},
        {"a report that is a folder",
         {"--all", "--report", files_path_.toStdString()},
         {},
         "c'est un dossier"},
    };
    // A fresh Bench per case, so one case's arrange cannot carry over into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(systems::TARSEL);
        if (c.arrange)
            c.arrange(bench);
        // Traces are cleared after arrange, so expect_untouched judges only what the run did.
        for (std::size_t i = 0; i < bench.size(); ++i)
            bench[i].bridge().clear_trace();
        const Output o = run(bench.platform, std::vector<std::string>{"flash", "--system", "tarsel"} + c.args
                                                 + std::vector<std::string>{file});
        // Every refusal ends the command with EXIT_FAILED.
        EXPECT_EQ(o.code, tovan::cli::EXIT_FAILED) << o.err;
        EXPECT_TRUE(contains(o.err, "Erreur : ") && contains(o.err, c.said)) << o.err;
        for (std::size_t i = 0; i < bench.size(); ++i)
            bench.expect_untouched(i);
    }
    // Neither report case left a report or a temporary file beside the image, including the case
    // whose report path is the files folder itself.
    EXPECT_EQ(files_beside(file_path("app.bin")), QStringList({"app.bin"})) << "no report, no temporary file";
}

// One unit with a report: its history lines are those of a single flash, byte for byte.
TEST_F(CliUnits, OneUnitWithAReportKeepsTheSingleFlashHistory)
{
    Bench bench(systems::TARSEL, false, 1);
    const std::string file = image(program(3000));
    // The first run has no report, so the log it leaves is the single-flash history used as the
    // reference.
    ASSERT_EQ(run(bench.platform, {"flash", "--system", "tarsel", "--port", "VECU0", file}).code, tovan::cli::EXIT_OK);
    const std::string single = history();
    const QString report = file_path("un.json");
    ASSERT_EQ(run(bench.platform, {"flash", "--system", "tarsel", "--port", "VECU0", "--report", report.toStdString(), file})
                  .code,
              tovan::cli::EXIT_OK);
    // Drops each line's text up to and including its first "] ", so "[t] text" becomes "text". On
    // a line without "] ", find returns npos, and npos + 2 wraps to 1, so only the first character
    // is dropped.
    const auto strip_time = [](const std::string &log) {
        std::string out;
        for (const auto &line : lines_of(log))
            out += line.substr(line.find("] ") + 2) + "\n";
        return out;
    };
    // The second run's lines are whatever follows the first run's text in the log, compared after
    // both have their time stamps removed.
    EXPECT_EQ(strip_time(history().substr(single.size())), strip_time(single));
    EXPECT_EQ(read_report(report)["units"].size(), 1u);
}

namespace {

// The chips' Write Memory commands so far: a unit is writing once its chip took one.
bool writing(VirtualEcu &ecu)
{
    // Takes the chip's command list as it stands at this moment; a later poll reads it again.
    const auto commands = ecu.chip().commands();
    // A command counts only if its code is 0x31 and the chip accepted it.
    return std::any_of(commands.begin(), commands.end(), [](const auto &c) { return c.code == 0x31 && c.accepted; });
}

} // namespace

// One interrupt while four units are being written on the line's real timing: each stops at its next
// safe point, its pins released and its partial image never run, and the report marks it interrupted.
TEST_F(CliUnits, AnInterruptDuringFourJobsStopsEveryUnit)
{
    // Real timing keeps the four 64 KiB writes in progress long enough for the driver to see all
    // of them writing.
    Bench bench(systems::TARSEL, true);
    const QString report = file_path("interrompu.json");
    std::atomic<int> interrupts{0};
    std::atomic<bool> all_writing{false};
    // Polls every 10 ms, up to 3000 times (at least 30 s), until all four chips have accepted a
    // Write Memory. It raises the count to 1 even on timeout, leaving all_writing false so that
    // the ASSERT below reports it.
    std::thread driver([&] {
        for (int i = 0; i < 3000; ++i) {
            bool every = true;
            for (std::size_t u = 0; u < bench.size(); ++u)
                every = every && writing(bench[u]);
            if (every) {
                all_writing = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        interrupts = 1;
    });
    const Output o = run(bench.platform,
                         std::vector<std::string>{"flash", "--system", "tarsel"} + four_ports()
                             + std::vector<std::string>{"--report", report.toStdString(), image(program(64 * 1024))},
                         [&](tovan::cli::Terminal &t) { t.interrupts = [&] { return interrupts.load(); }; });
    // Joined before any check, so all_writing and the chips' state are final.
    driver.join();
    ASSERT_TRUE(all_writing) << "the four jobs ran side by side";
    // An interrupted job gets its own exit code, distinct from EXIT_FAILED.
    EXPECT_EQ(o.code, tovan::cli::EXIT_INTERRUPTED) << o.err;
    EXPECT_TRUE(contains(o.err, "Interruption demandée : chaque calculateur s'arrête au prochain point sûr")) << o.err;
    const json records = read_report(report);
    for (std::size_t i = 0; i < bench.size(); ++i) {
        SCOPED_TRACE(bench[i].port_name());
        EXPECT_TRUE(bench[i].boot_pins_inactive());
        EXPECT_NE(bench[i].chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
        EXPECT_EQ(records["units"][i]["result"], "interrupted");
        EXPECT_TRUE(contains(records["units"][i]["message"].get<std::string>(),
                             "Opération interrompue à la demande de l'utilisateur."));
        // Each unit's history block records its own interrupted flash.
        EXPECT_TRUE(contains(history(), "] [" + bench[i].port_name() + "] --- Flash interrompu : "));
    }
    EXPECT_TRUE(contains(o.out, "0 unité(s) sur 4 réussie(s) ; interrompue(s) : VECU0, VECU1, VECU2, VECU3.")) << o.out;
}

namespace {

// The death test's child: four units written on the line's real timing, two interrupts once all four are
// writing. The program releases every unit's pins at once, writes the report and leaves.
[[noreturn]] void flash_four_then_two_interrupts(const std::string &image_path, const std::string &report_path)
{
    // The bench is built inside the child, so the jobs, pins and chips all live in the process
    // that exits.
    Bench bench(systems::TARSEL, true);
    std::atomic<int> interrupts{0};
    cli_test::CapturedTerminal captured;
    captured.terminal.err = stderr; // for the death test's pattern
    captured.terminal.interrupts = [&] { return interrupts.load(); };
    // Same polling as the previous test, but with no flag: the count is raised to 2 whether or not
    // all four chips were seen writing.
    std::thread driver([&] {
        for (int i = 0; i < 3000; ++i) {
            bool every = true;
            for (std::size_t u = 0; u < bench.size(); ++u)
                every = every && writing(bench[u]);
            if (every)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        interrupts = 2; // found together, as two Ctrl-C in a row are: no unit reaches its safe point first
        // If the process is still alive 5 s after the second interrupt, this thread prints a line
        // outside the death test's pattern and exits with 99, so the test fails instead of
        // hanging.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::fprintf(stderr, "still running 5 s after the second interrupt\n");
        std::_Exit(99);
    });
    // Detached because nothing joins it: the child ends through _Exit, either in this thread or
    // below.
    driver.detach();
    // The report and image go first, then one --port per unit.
    std::vector<std::string> args{"flash", "--system", "tarsel", "--report", report_path, image_path};
    for (std::size_t i = 0; i < bench.size(); ++i)
        args.insert(args.end(), {"--port", bench[i].port_name()});
    // The test expects the second interrupt to end the process from inside this call, with
    // EXIT_INTERRUPTED.
    tovan::cli::run(args, captured.terminal, bench.platform);
    // Reaching this point means run returned; the message and code 98 make the death test fail.
    std::fprintf(stderr, "the jobs ended before the program left at once\n");
    std::_Exit(98);
}

} // namespace

TEST_F(CliUnits, ASecondInterruptReleasesEveryUnitAtOnceAndKeepsTheReport)
{
    const std::string path = image(program(64 * 1024));
    const QString report = file_path("sortie.json");
    // Set before EXPECT_EXIT, so a child that reruns the test from its start writes its history
    // and report into these same folders.
    qputenv(DEATH_TEST_DIRS, (appdata_path_ + "|" + files_path_).toLocal8Bit());
    // The child's standard error must match the immediate-exit message, and the child must exit
    // with EXIT_INTERRUPTED.
    EXPECT_EXIT(flash_four_then_two_interrupts(path, report.toStdString()),
                ::testing::ExitedWithCode(tovan::cli::EXIT_INTERRUPTED), "Opération interrompue : sortie immédiate.");
    // The report read here is the one the child wrote before it left.
    const json records = read_report(report);
    ASSERT_EQ(records["units"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string port = "VECU" + std::to_string(i);
        SCOPED_TRACE(port);
        EXPECT_EQ(records["units"][i]["result"], "interrupted");
        // The bridge of each unit confirmed its release: at once, or by the job's own exit steps when it
        // reached its safe point first (the first interrupt asked it to stop a moment before).
        const bool released_at_once = contains(history(), "] [" + port + "] --- Opération interrompue : sortie "
                                                                        "immédiate, broches BOOT0/RESET du calculateur "
                                                                        "relâchées ---");
        const bool stopped_first = contains(history(), "] [" + port + "] --- Flash interrompu : ")
                                   && contains(history(), "] [" + port + "] [sortie] ");
        EXPECT_TRUE(released_at_once || stopped_first) << history();
    }
    // Only the image and the report remain; no temporary report file is left behind.
    EXPECT_EQ(files_beside(report), QStringList({"app.bin", "sortie.json"}));
}

// Watching: two ECUs plugged in one after the other are flashed as they come; one left plugged in is not
// flashed again; an interrupt ends the watch.
TEST_F(CliUnits, TheWatchFlashesEachUnitPluggedInOnce)
{
    Bench bench(systems::TARSEL, false, 2);
    // Both bridges start unplugged, so the watch begins with no interface to take.
    bench[0].bridge().unplug();
    bench[1].bridge().unplug();
    const Bytes firmware = program(3000, 9);
    // A unit counts as flashed once its chip holds the image and runs it again.
    const auto flashed = [&](VirtualEcu &ecu) {
        return ecu.chip().flash_range(BASE, firmware.size()) == firmware
               && ecu.chip().state() == tovan::sim::Stm32SimState::Application;
    };
    // Polls every 10 ms, up to 3000 times, then returns the last check, so a timeout yields false.
    const auto wait_until = [](const std::function<bool()> &done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    std::atomic<int> interrupts{0};
    std::atomic<bool> both{false};
    std::atomic<bool> first_flashed_once{false};
    // Plugs ECU 0 in and waits for it, then plugs ECU 1 in while ECU 0 stays connected, and
    // finally raises the interrupt whatever happened, which ends the watch.
    std::thread plugging([&] {
        bench[0].bridge().plug_in();
        if (wait_until([&] { return flashed(bench[0]); })) {
            bench[1].bridge().plug_in();
            // ECU 0 stays plugged in all the while ECU 1 is found and flashed.
            both = wait_until([&] { return flashed(bench[1]); });
            // One erase on ECU 0 means it was flashed only once, even though it stayed listed the
            // whole time ECU 1 was handled.
            first_flashed_once = bench[0].chip().erases().size() == 1;
        }
        interrupts = 1;
    });
    const QString report = file_path("veille.json");
    const Output o = run(bench.platform,
                         {"flash", "--system", "tarsel", "--watch", "--report", report.toStdString(), image(firmware)},
                         [&](tovan::cli::Terminal &t) { t.interrupts = [&] { return interrupts.load(); }; });
    // Joined before the checks, so both and first_flashed_once are final.
    plugging.join();
    ASSERT_TRUE(both) << o.out << o.err;
    EXPECT_TRUE(first_flashed_once) << "ECU 0 was flashed once while it stayed plugged in";
    EXPECT_EQ(bench[0].chip().erases().size(), 1u);
    EXPECT_EQ(bench[1].chip().erases().size(), 1u);
    // Ending a watch by interrupt still gives EXIT_OK when every unit taken succeeded.
    EXPECT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    EXPECT_TRUE(contains(o.out, "[VECU0] Flash terminé avec succès : 3000 octets écrits et vérifiés")) << o.out;
    EXPECT_TRUE(contains(o.out, "[VECU1] Flash terminé avec succès : 3000 octets écrits et vérifiés")) << o.out;
    EXPECT_TRUE(contains(o.out, "2 unité(s) sur 2 réussie(s).")) << o.out;
    const json records = read_report(report);
    ASSERT_EQ(records["units"].size(), 2u);
    // Records follow the order in which the units were plugged in.
    EXPECT_EQ(records["units"][0]["interface"], "VECU0");
    EXPECT_EQ(records["units"][1]["interface"], "VECU1");
    EXPECT_TRUE(contains(history(), "] [VECU1] --- Flash terminé avec succès (3000 octets) ---")) << history();
}

// Watching: an interface that appears on a bridge already driven for another is refused, not flashed.
TEST_F(CliUnits, TheWatchRefusesASecondInterfaceOnABridgeInUse)
{
    Bench bench(systems::TARSEL, false, 1);
    // Same twin interface as in the refusal case: VECU9 reports VECU0's bridge.
    const auto list = bench.platform.list_ports;
    bench.platform.list_ports = [list] {
        auto ports = list();
        auto twin = ports.front();
        twin.device = "VECU9"; // seen on VECU0's USB device
        ports.push_back(twin);
        return ports;
    };
    const Bytes firmware = program(2048, 4);
    std::atomic<int> interrupts{0};
    // Waits until VECU0 runs the new image, then interrupts to end the watch.
    std::thread watching([&] {
        // Restarted into the new image: verified, its job at its end.
        const auto flashed = [&] {
            return bench[0].chip().flash_range(BASE, firmware.size()) == firmware
                   && bench[0].chip().state() == tovan::sim::Stm32SimState::Application;
        };
        for (int i = 0; i < 3000 && !flashed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        interrupts = 1;
    });
    const Output o = run(bench.platform, {"flash", "--system", "tarsel", "--watch", image(firmware)},
                         [&](tovan::cli::Terminal &t) { t.interrupts = [&] { return interrupts.load(); }; });
    watching.join();
    // The VECU9 refusal is printed as a line but does not count as a unit, so the summary is 1 of
    // 1 and the exit code stays EXIT_OK.
    EXPECT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    EXPECT_TRUE(contains(o.out, "[VECU9] Erreur : l'interface VECU9 est reliée au pont n° de série VECU-A, déjà pris "
                                "par VECU0"))
        << o.out;
    EXPECT_EQ(bench[0].chip().erases().size(), 1u) << "flashed once, through VECU0";
    EXPECT_TRUE(contains(o.out, "1 unité(s) sur 1 réussie(s).")) << o.out;
}

// Watching on a system whose bootloader is entered by hand: each unit plugged in waits for its own
// bootloader as a single flash does; one whose button is never pressed fails on its own at the end of
// the wait, and stays taken while it is plugged in (not waited for again).
TEST_F(CliUnits, TheWatchWaitsForEachUnitsBootloaderOnTheManualBootSystems)
{
    // Two units of a manual-boot system, both unplugged at the start.
    Bench bench(systems::VELMONT, false, 2);
    bench[0].bridge().unplug();
    bench[1].bridge().unplug();
    const Bytes firmware = program(2500, 3);
    const auto wait_until = [](const std::function<bool()> &done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    std::atomic<int> interrupts{0};
    std::atomic<bool> first_flashed{false};
    std::atomic<bool> second_failed{false};
    std::thread plugging([&] {
        // ECU 0's boot button is pressed before its bridge appears, so its wait for the bootloader
        // can be met.
        bench[0].press_boot_button(4.0);
        bench[0].bridge().plug_in();
        first_flashed = wait_until([&] {
            return bench[0].chip().flash_range(BASE, firmware.size()) == firmware
                   && bench[0].chip().state() == tovan::sim::Stm32SimState::Application;
        });
        bench[1].bridge().plug_in(); // its button never pressed
        // Waits for VECU1's failure line in the history, which comes once its bootloader wait has
        // ended.
        second_failed = wait_until([&] { return contains(history(), "] [VECU1] --- Échec du flash : "); });
        // Listed again and again while it stays plugged in: not waited for a second time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        interrupts = 1;
    });
    const Output o = run(bench.platform, {"flash", "--system", "velmont", "--watch", image(firmware)},
                         [&](tovan::cli::Terminal &t) { t.interrupts = [&] { return interrupts.load(); }; });
    plugging.join();
    ASSERT_TRUE(first_flashed) << o.out << o.err;
    ASSERT_TRUE(second_failed) << o.out << o.err << history();
    // VECU1's failure makes the watch end with EXIT_FAILED, even though it was stopped by an
    // interrupt.
    EXPECT_EQ(o.code, tovan::cli::EXIT_FAILED) << o.err;
    EXPECT_TRUE(contains(o.out, "[VECU0] Flash terminé avec succès : 2500 octets écrits et vérifiés")) << o.out;
    EXPECT_TRUE(contains(o.out, "1 unité(s) sur 2 réussie(s) ; en échec : VECU1")) << o.out;
    // The manual-boot prompt is searched in both streams together.
    EXPECT_TRUE(contains(o.err + o.out, "Mets le calculateur en mode bootloader maintenant")) << o.out;
    EXPECT_TRUE(bench[1].chip().erases().empty());
    EXPECT_EQ(bench[1].open_links(), 0);
    // Counts the wait lines in one unit's block; each match adds the bool as 1.
    const auto waits = [&](const std::string &port) {
        std::size_t n = 0;
        for (const auto &line : block_of(port))
            n += contains(line, "En attente de la mise en bootloader manuelle du calculateur (jusqu'à 60 s)...");
        return n;
    };
    // Exactly one wait per unit: VECU1 is not waited for again, although it stays listed.
    EXPECT_EQ(waits("VECU0"), 1u) << history();
    EXPECT_EQ(waits("VECU1"), 1u) << history();
    // VECU1's failure line and the 60-second figure both appear in the history.
    EXPECT_TRUE(contains(history(), "] [VECU1] --- Échec du flash : ") && contains(history(), "60")) << history();
}

// On the generic system nothing tells an ECU's interface from any other serial port: the watch takes only
// the interfaces named, and refuses to start without them.
TEST_F(CliUnits, OnTheGenericSystemTheWatchTakesOnlyTheNamedInterfaces)
{
    Bench bench(systems::UART_GENERIC, false, 2);
    bench[0].press_boot_button(1.0); // would be flashed if it were taken
    bench[1].press_boot_button(1.0);
    const Bytes firmware = program(1800, 5);

    // A watch on the generic system with no --port is refused with EXIT_USAGE.
    const Output refused = run(bench.platform, {"flash", "--system", "uart_generic", "--watch", image(firmware)});
    EXPECT_EQ(refused.code, tovan::cli::EXIT_USAGE);
    EXPECT_TRUE(contains(refused.err, "avec --watch, nomme les interfaces à surveiller (--port, répété)"))
        << refused.err;
    // A watch that names the same interface twice is refused as well.
    EXPECT_TRUE(contains(run(bench.platform, {"flash", "--system", "uart_generic", "--watch", "--port", "VECU1",
                                              "--port", "VECU1", image(firmware)})
                             .err,
                         "l'interface VECU1 est nommée deux fois"));
    // Neither refusal opened a link or erased a chip.
    for (std::size_t i = 0; i < bench.size(); ++i) {
        EXPECT_TRUE(bench[i].chip().erases().empty());
        EXPECT_EQ(bench[i].open_links(), 0);
    }

    std::atomic<int> interrupts{0};
    // Waits for VECU1's success line in the history, then interrupts to end the watch.
    std::thread watching([&] {
        for (int i = 0; i < 3000 && !contains(history(), "] [VECU1] --- Flash terminé avec succès"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        interrupts = 1;
    });
    const Output o = run(bench.platform,
                         {"flash", "--system", "uart_generic", "--watch", "--port", "VECU1", image(firmware)},
                         [&](tovan::cli::Terminal &t) { t.interrupts = [&] { return interrupts.load(); }; });
    watching.join();
    EXPECT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    // Only the named interface VECU1 was flashed with the image.
    EXPECT_EQ(bench[1].chip().flash_range(BASE, firmware.size()), firmware);
    EXPECT_TRUE(contains(o.out, "1 unité(s) sur 1 réussie(s).")) << o.out;
    EXPECT_TRUE(bench[0].chip().erases().empty()) << "an interface not named is never taken";
    EXPECT_EQ(bench[0].open_links(), 0);
}
