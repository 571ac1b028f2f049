/*
 * Tests the settings, history log and data folder code of flasher_core::app_data against a
 * temporary folder. The fixture points APPDATA at a fresh QTemporaryDir in SetUp, so every path
 * the module derives lands inside it, and TearDown puts APPDATA back and clears any settings write
 * hook a test installed. Settings tests write raw bytes into settings.json and read them back byte
 * for byte. History tests read historique.log back and check time stamps, line tagging, concurrent
 * writes, and the loss handler that reports a log that cannot be written.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "flasher_core/app_data.h"

namespace ad = flasher_core::app_data;

namespace {

class AppDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        // qgetenv gives an empty array both for an unset variable and for an empty one, so whether
        // it was set is kept apart to restore the exact earlier state.
        saved_appdata_ = qgetenv("APPDATA");
        had_appdata_ = qEnvironmentVariableIsSet("APPDATA");
        qputenv("APPDATA", tmp_.path().toLocal8Bit());
    }
    void TearDown() override
    {
        // Cleared here so a failing write stub from one test never reaches the next.
        ad::testing::set_settings_write_fn({});
        if (had_appdata_)
            qputenv("APPDATA", saved_appdata_);
        else
            qunsetenv("APPDATA");
    }

    QString data_dir() const { return tmp_.path() + "/TOVANFlasher"; }

    // Creates the data folder first, since settings.json cannot be opened inside a folder that
    // does not exist yet; the ASSERT only leaves this helper.
    void write_settings_bytes(const QByteArray &bytes)
    {
        QDir().mkpath(data_dir());
        QFile f(data_dir() + "/settings.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QByteArray settings_bytes()
    {
        QFile f(data_dir() + "/settings.json");
        // A missing file reads as an empty array, the same as an empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir tmp_;
    QByteArray saved_appdata_;
    bool had_appdata_ = false;
};

// Expected settings text is written with "\n"; on Windows the saved file holds "\r\n", so the
// expectation is converted before comparing bytes.
QByteArray native(QByteArray text)
{
#ifdef Q_OS_WIN
    text.replace("\n", "\r\n");
#endif
    return text;
}

} // namespace

TEST_F(AppDataTest, DataFolderFromAppdataOrHome)
{
    EXPECT_EQ(ad::app_data_dir(), data_dir());
    EXPECT_TRUE(QDir(data_dir()).exists());
    EXPECT_EQ(ad::settings_path(), data_dir() + "/settings.json");
    EXPECT_EQ(ad::history_log_path(), data_dir() + "/historique.log");

    // An empty APPDATA counts as unset: the folder falls back to the home directory.
    qputenv("APPDATA", "");
    EXPECT_EQ(ad::app_data_dir(), QDir(QDir::homePath()).filePath("TOVANFlasher"));
}

TEST_F(AppDataTest, UnusableSettingsGiveDefaultLanguage)
{
    EXPECT_EQ(ad::load_language(), "fr"); // no file at all
    const QByteArray bad[] = {
        "[\"en\"]",
        "{\"language\": \"en\"",
        "{\"language\": \"\xff\xfe\"}",
        "\xff\xfe{}",
        "",
        "42",
    };
    for (const auto &bytes : bad) {
        write_settings_bytes(bytes);
        // Printed as hex because several cases hold bytes that do not print.
        EXPECT_EQ(ad::load_language(), "fr") << bytes.toHex().toStdString();
        EXPECT_TRUE(ad::load_settings().empty());
    }
    write_settings_bytes("{\"language\": \"en\"}");
    EXPECT_EQ(ad::load_language(), "en");

    // Nested deeply enough to exhaust a recursive parser's stack: unreadable, never a crash.
    for (const char *open : {"[", "{\"a\":"}) {
        QByteArray deep = "{\"language\": \"en\", \"x\": ";
        // 200000 openers follow a valid language member, so a parser that stopped early could
        // still see "en"; expecting "fr" shows the whole file is rejected.
        for (int i = 0; i < 200000; ++i)
            deep += open;
        write_settings_bytes(deep);
        EXPECT_EQ(ad::load_language(), "fr");
    }
    // Brackets inside strings are text, not nesting.
    write_settings_bytes("{\"language\": \"en\", \"note\": \"" + QByteArray(500, '[') + "\\\"\"}");
    // The 500 '[' sit inside a string that ends with an escaped quote, so a reader that counted
    // brackets or missed the escape would not find the closing brace.
    EXPECT_EQ(ad::load_language(), "en");
}

TEST_F(AppDataTest, SaveKeepsOtherMembersInPlaceAndWritesUtf8)
{
    write_settings_bytes("{\"theme\": \"clair\", \"language\": \"fr\", \"n\": [1, 2]}");
    ad::save_language("en");
    // Saving rewrites the whole object with two-space indentation, keeps members in their order
    // and changes only the language value.
    EXPECT_EQ(settings_bytes(), native("{\n  \"theme\": \"clair\",\n  \"language\": \"en\",\n  \"n\": [\n    1,\n    2\n  ]\n}"));

    write_settings_bytes("{\"atelier\": \"Garage Émile\"}");
    ad::save_language("fr");
    // A file without a language member gets it appended last; non-ASCII text stays readable UTF-8
    // in the output.
    EXPECT_EQ(settings_bytes(), native("{\n  \"atelier\": \"Garage Émile\",\n  \"language\": \"fr\"\n}"));
    EXPECT_EQ(ad::load_settings()["atelier"], "Garage Émile");
}

TEST_F(AppDataTest, FirstSaveCreatesTheFile)
{
    ad::save_language("en");
    EXPECT_EQ(settings_bytes(), native("{\n  \"language\": \"en\"\n}"));
    EXPECT_EQ(ad::load_language(), "en");
}

TEST_F(AppDataTest, InterruptedSaveLeavesPreviousFileWholeAndNoTemporary)
{
    write_settings_bytes("{\n  \"language\": \"fr\",\n  \"poste\": 3\n}");
    const QByteArray before = settings_bytes();
    // The hook writes half the content and reports failure; the test then requires settings.json
    // unchanged and no other file left in the folder.
    ad::testing::set_settings_write_fn([](QIODevice &dev, const QByteArray &content) -> qint64 {
        dev.write(content.left(content.size() / 2));
        return -1; // the disk fills up half-way
    });
    ad::save_language("en");
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_EQ(ad::load_language(), "fr");
    EXPECT_EQ(QDir(data_dir()).entryList(QDir::Files), QStringList{"settings.json"});
}

TEST_F(AppDataTest, UnwritableFolderChangesNothingAndReportsNothing)
{
    // APPDATA naming a regular file: the data folder can never be created, even by root.
    QFile blocker(tmp_.path() + "/not-a-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // APPDATA names a regular file, so creating the data folder fails whatever the permissions.
    qputenv("APPDATA", (tmp_.path() + "/not-a-folder").toLocal8Bit());
    EXPECT_NO_THROW(ad::save_language("en"));
    EXPECT_EQ(ad::load_language(), "fr");
    EXPECT_NO_THROW(ad::append_history("perdu"));
    EXPECT_NO_THROW(ad::imported_firmware_dir("tarsel"));
    // Still a plain file: none of the calls replaced or removed it.
    EXPECT_TRUE(QFileInfo(tmp_.path() + "/not-a-folder").isFile());
}

TEST_F(AppDataTest, ImportedFirmwareFolderNeverLeavesItsRoot)
{
    // Each id with the folder name expected for it, e.g. "../x" gives "x" and "C:evil" gives
    // "Cevil", and ids left with nothing usable, such as "..", "!!!" or "", give "systeme";
    // letters such as É stay.
    const struct {
        const char *id;
        const char *folder;
    } cases[] = {
        {"tarsel", "tarsel"},     {"lunar_vale", "lunar_vale"}, {"../x", "x"},           {"..", "systeme"},
        {"/etc/passwd", "etcpasswd"}, {"a\\..\\b", "ab"},      {"!!!", "systeme"},       {"", "systeme"},
        {"Éclair-2", "Éclair-2"}, {"C:evil", "Cevil"},          {"x y\tz", "xyz"},
    };
    const QString root = QDir(data_dir()).filePath("firmware_importe");
    for (const auto &c : cases) {
        const QString dir = ad::imported_firmware_dir(c.id);
        EXPECT_EQ(dir, root + "/" + QString::fromUtf8(c.folder)) << c.id;
        EXPECT_TRUE(QDir(dir).exists()) << c.id;
        // The created folder's parent resolves to the root itself, so no id reaches a folder
        // outside it.
        EXPECT_EQ(QFileInfo(dir).canonicalPath(), QFileInfo(root).canonicalFilePath()) << c.id;
    }
}

TEST_F(AppDataTest, HistoryEntriesCarryTimestampAndKeepMultilineMessages)
{
    ad::append_history("[dfu] sortie :\nligne 2");
    ad::append_history("fin");
    QFile f(ad::history_log_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // Two entries make three lines plus the empty piece after the final line end; only each
    // entry's first line carries a stamp.
    ASSERT_EQ(lines.size(), 4); // trailing line end
    const QRegularExpression stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[0].endsWith("] [dfu] sortie :"));
    EXPECT_EQ(lines[1], "ligne 2");
    EXPECT_TRUE(stamp.match(lines[2]).hasMatch());
    EXPECT_TRUE(lines[2].endsWith("] fin"));
    EXPECT_EQ(lines[3], "");
}

// One unit among several: every line of its entry carries it, the following ones too.
TEST_F(AppDataTest, AUnitsEntryCarriesTheUnitOnEachLine)
{
    // The message's own trailing line end gives no extra tagged empty line.
    ad::append_history(ad::unit_entry("COM7", "[dfu] sortie :\nligne 2\n"));
    QFile f(ad::history_log_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith("] [COM7] [dfu] sortie :")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "[COM7] ligne 2");
    EXPECT_EQ(lines[2], "") << "nothing follows the last line end";
    EXPECT_EQ(ad::unit_entry("VECU1", "Bootloader détecté."), "[VECU1] Bootloader détecté.");
}

TEST_F(AppDataTest, ConcurrentAppendsStayWhole)
{
    // 8 threads × 1500 entries = 12000 lines, each padded to about 220 bytes so that interleaved
    // writes would break the full-line match below.
    constexpr int threads = 8;
    constexpr int per_thread = 1500;
    const std::string padding(200, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &padding] {
            for (int i = 0; i < per_thread; ++i)
                ad::append_history("t" + std::to_string(t) + " e" + std::to_string(i) + " " + padding + " é");
        });
    for (auto &w : workers)
        w.join();

    QFile f(ad::history_log_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * per_thread);
    const QRegularExpression whole(
        QString(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] t(\d) e(\d+) %1 é$)").arg(QString::fromStdString(padding)));
    std::vector<int> next(threads, 0);
    for (const auto &line : lines) {
        const auto m = whole.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.left(80).toStdString();
        const int t = m.captured(1).toInt();
        // Each thread's counter expects 0, 1, 2 and so on, so lines from one thread stay in their
        // written order.
        EXPECT_EQ(m.captured(2).toInt(), next[t]++) << "entries of one thread stay in order";
    }
}

// The log reopens once a second: a folder that comes back is written to from the next second on.
void wait_for_next_second()
{
    // Polls every 20 ms until the seconds counter moves on.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    while (QDateTime::currentSecsSinceEpoch() == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(AppDataTest, ALostHistoryIsReportedOnceUntilTheLogIsWrittenAgain)
{
    struct Reports {
        std::mutex mutex;
        std::vector<ad::HistoryLoss> losses;
    };
    // Held by shared_ptr because the registered handler keeps its own copy of the pointer, which
    // stays valid until Unset clears the handler.
    auto reports = std::make_shared<Reports>();
    ad::set_history_loss_handler([reports](const ad::HistoryLoss &loss) {
        std::lock_guard lock(reports->mutex);
        reports->losses.push_back(loss);
    });
    // Clears the handler on every exit from the test, including an ASSERT's early return.
    struct Unset {
        ~Unset() { ad::set_history_loss_handler({}); }
    } unset;
    const auto block = [&] {
        // A file where the data folder should be: it can never be created, even by root.
        QFile blocker(data_dir());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    };

    block();
    // Five lost entries raise a single report.
    for (int i = 0; i < 5; ++i)
        ad::append_history("perdu " + std::to_string(i));
    ASSERT_EQ(reports->losses.size(), 1u);
    EXPECT_EQ(reports->losses[0].path, data_dir() + "/historique.log");
    EXPECT_FALSE(reports->losses[0].reason.empty());

    // Writable again: the first entry written says how many were lost.
    ASSERT_TRUE(QFile::remove(data_dir()));
    wait_for_next_second();
    ad::append_history("revenu");
    ad::append_history("suite");
    QStringList lines;
    {
        QFile f(ad::history_log_path()); // closed before the folder goes: Windows deletes no open file
        ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
        lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    // The first line written after recovery counts the five lost entries and repeats the reason
    // given in the report.
    EXPECT_TRUE(lines[0].contains("] [historique] 5 ligne(s) du journal perdue(s) avant celle-ci ("
                                  + QString::fromStdString(reports->losses[0].reason) + ")."))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("] revenu"));
    EXPECT_TRUE(lines[2].endsWith("] suite"));
    EXPECT_EQ(reports->losses.size(), 1u);

    // Lost again: said again, once.
    ASSERT_TRUE(QDir(data_dir()).removeRecursively());
    block();
    wait_for_next_second();
    ad::append_history("perdu encore");
    ad::append_history("perdu encore");
    EXPECT_EQ(reports->losses.size(), 2u);

    // A new handler is told of the loss under way.
    std::vector<ad::HistoryLoss> told;
    // The new handler hears of the loss still under way once, though two more entries are lost.
    ad::set_history_loss_handler([&told](const ad::HistoryLoss &loss) { told.push_back(loss); });
    ad::append_history("perdu toujours");
    ad::append_history("perdu toujours");
    EXPECT_EQ(told.size(), 1u);
}

#ifndef Q_OS_WIN
TEST_F(AppDataTest, AFullDiskIsReportedWithTheSystemsReason)
{
    std::vector<ad::HistoryLoss> told;
    std::mutex mutex;
    // The handler may run on any appending thread, so the vector is guarded.
    ad::set_history_loss_handler([&](const ad::HistoryLoss &loss) {
        std::lock_guard lock(mutex);
        told.push_back(loss);
    });
    struct Unset {
        ~Unset() { ad::set_history_loss_handler({}); }
    } unset;
    ASSERT_TRUE(QDir().mkpath(data_dir()));
    // The log is a link to /dev/full, where every write fails with the system's no-space error.
    ASSERT_TRUE(QFile::link("/dev/full", ad::history_log_path()));
    // Entries from several threads, as a job's and the window's: one report.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                ad::append_history("plein");
        });
    for (auto &t : threads)
        t.join();
    // 4 threads × 50 entries, all failing, and still one report.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].path, ad::history_log_path());
    EXPECT_FALSE(told[0].reason.empty());
}
#endif
