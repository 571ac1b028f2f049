// Flash and erase from the window's buttons to the result box, on the virtual bench: the busy state,
// the status line and progress bar, the history log, the checks before a job, and the message queue.
#include <QCheckBox>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gmock/gmock.h>
#include <thread>

#include "bench_test_support.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/serial_link.h"
#include "gui/widgets.h"

using namespace gui_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Runs whole flash and erase jobs, from the window's buttons to their result box, on the simulated
// bench. It also checks the message queue and the bridge queue that jobs report through and share
// the bridge with. Snapshots hooks the dialogs' on_box callback and the app's status and progress
// signals. Each test can then compare what the window showed when a box opened with what it shows
// once the box is closed, which expect_idle checks. index_of places history lines so a test can
// prove what was logged before what. The close and session-end tests use start_long_flash, so the
// job is partway through writing when it is interrupted.
constexpr std::uint32_t FLASH_BASE = 0x08000000;

// Index of the first history line equal to `line` (or starting with it when `prefix`), -1 when absent.
int index_of(const QStringList &history, const QString &line, bool prefix = false)
{
    // A linear scan, so a line logged more than once is found at its earliest place.
    for (int i = 0; i < history.size(); ++i)
        if (prefix ? history[i].startsWith(line) : history[i] == line)
            return i;
    return -1;
}

// What the window showed when a box opened.
struct AtBox {
    // The fields the dialogs recorded for the box.
    std::string kind;
    QString title;
    QString text;
    // What the window showed as the box opened.
    QString status;
    // Defaults apply only until the hook fills every field.
    int progress = -1;
    bool flash_enabled = true;
    bool busy = false;
};

// Records, for each box that opens, the status line, the bar value, the flash button state and the
// busy flag. It also records every status text and bar value emitted while it lives. It takes over
// the dialogs' on_box hook and clears it when destroyed. It must therefore be created after the
// boxes it should ignore, such as the file dialog, and be gone before a test sets on_box itself.
class Snapshots {
public:
    explicit Snapshots(BenchWindow &b) : b_(b)
    {
        // Runs as the box opens and before it is answered, so the values are those shown alongside
        // it.
        b.dialogs().on_box = [this](const RecordingDialogs::Box &box) {
            const auto v = b_.view();
            at_box.push_back({box.kind, box.title, box.text, v.status_label->text(), v.progress->value(),
                              v.flash_btn->isEnabled(), b_.app().busy()});
        };
        // Every status text in emission order, including those that only flash by between boxes.
        QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed,
                         [this](const QString &text) { statuses << text; });
        // Every bar value in order, including the reset to 0 after the job.
        QObject::connect(b.view().progress, &QProgressBar::valueChanged, [this](int value) { bar.push_back(value); });
    }
    ~Snapshots() { b_.dialogs().on_box = nullptr; }

    std::vector<AtBox> at_box;
    QStringList statuses;
    std::vector<int> bar;

private:
    BenchWindow &b_;
};

// The status line once a job's box is closed: the summary of that job, kept until the next one.
const QString FLASH_SUMMARY_START = QStringLiteral("Dernier flash : ");
// Prefixes of the summary the status line keeps after a flash or a failure.
const QString FAILURE_SUMMARY_START = QStringLiteral("Dernière opération en échec : ");

// "12 288" as the French interface writes it.
QString fr_number(qulonglong n)
{
    // Uses French digit grouping, so expected texts match the window whatever the machine's locale
    // is.
    return QLocale(QLocale::French).toString(n);
}

void expect_idle(BenchWindow &b, const QString &summary_start = QString())
{
    const auto v = b.view();
    // An empty summary_start means no job ran, and the line must be blank.
    if (summary_start.isEmpty())
        EXPECT_EQ(v.status_label->text(), "");
    else
        EXPECT_TRUE(v.status_label->text().startsWith(summary_start)) << v.status_label->text().toStdString();
    // The tab's status key is back to ready, whatever text the line shows.
    EXPECT_EQ(b.tab().status_key(), "status_ready");
    EXPECT_EQ(v.progress->value(), 0);
    EXPECT_TRUE(v.flash_btn->isEnabled());
    EXPECT_TRUE(v.erase_btn->isEnabled());
    // Checked only when the view has a connect button.
    if (v.connect_btn) {
        EXPECT_TRUE(v.connect_btn->isEnabled());
    }
}

} // namespace

// Follows a Tarsel flash from the click, through each phase's status and the bar, to the success
// box, the summary line, the history and the chip's contents.
TEST(WindowFlash, TarselFlashGoesFromTheButtonToTheSuccessBox)
{
    Sandbox sandbox;
    BenchWindow b;
    const Bytes image = pattern(5000);
    const QString path = b.write_image(image);
    b.choose_file(path);
    // Created after choose_file, so the file dialog is not recorded and at_box holds only the
    // result box.
    Snapshots snap(b);
    const auto v = b.view();

    b.click(v.flash_btn);
    // The busy state is entered before the job has said anything.
    EXPECT_TRUE(b.app().busy());
    EXPECT_FALSE(v.flash_btn->isEnabled());
    EXPECT_FALSE(v.erase_btn->isEnabled());
    EXPECT_FALSE(v.connect_btn->isEnabled());
    EXPECT_EQ(v.status_label->text(), "Opération en cours...");
    b.click(v.flash_btn); // disabled: a second job never starts

    ASSERT_TRUE(b.wait_for_boxes(2)); // the file dialog, then the result
    ASSERT_EQ(b.dialogs().boxes.size(), 2u);
    ASSERT_EQ(snap.at_box.size(), 1u);
    const AtBox &box = snap.at_box[0];
    EXPECT_EQ(box.kind, "info");
    EXPECT_EQ(box.title, "Flash réussi");
    EXPECT_EQ(box.text, "Flash terminé avec succès !");
    // While the box is open the result status shows, the bar is full and the buttons still wait.
    EXPECT_EQ(box.status, "Terminé avec succès.");
    EXPECT_EQ(box.progress, 100);
    // The flash button stays disabled while the result box is open.
    EXPECT_FALSE(box.flash_enabled);
    // Closing it ends the busy state; the line keeps what was done.
    expect_idle(b, FLASH_SUMMARY_START);
    // The summary gives the size in French grouping, then the elapsed seconds, as in "Dernier
    // flash : 5 000 octets écrits et vérifiés en 3 s.".
    const QString summary = "Dernier flash : " + fr_number(5000) + " octets écrits et vérifiés en ";
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(summary) + "\\d+ s\\.$")
                    .match(b.view().status_label->text())
                    .hasMatch())
        << b.view().status_label->text().toStdString();

    // Between the phases, the bytes written and read back (an estimate of the time left needs a longer job).
    // (A phase that lasts shows its time as well, on a slow machine.)
    QStringList phases;
    // Drops byte counts and elapsed-time repeats, leaving the phase texts, whose order is fixed.
    for (const QString &status : snap.statuses)
        if (!status.startsWith("Écriture : ") && !status.startsWith("Vérification : ") && !status.contains(" — depuis "))
            phases << status;
    EXPECT_THAT(phases, ElementsAre("Opération en cours...", "Connexion...", "Lecture des informations du composant...",
                                    "Effacement des secteurs nécessaires...", "Écriture en cours...",
                                    "Vérification...", "Terminé", "Terminé avec succès.", b.view().status_label->text()));
    EXPECT_TRUE(snap.statuses.contains("Écriture : " + fr_number(5000) + " / " + fr_number(5000) + " octets"));
    EXPECT_TRUE(snap.statuses.contains("Vérification : " + fr_number(5000) + " / " + fr_number(5000) + " octets"));
    // A 5000-byte job is too short to get a time-left estimate.
    EXPECT_TRUE(snap.statuses.filter(u8"reste environ").isEmpty()) << snap.statuses.join('\n').toStdString();
    ASSERT_FALSE(snap.bar.empty());
    // All values but the last are non-decreasing. The last one is the reset to 0 after the box,
    // and the one before it is the full bar.
    EXPECT_TRUE(std::is_sorted(snap.bar.begin(), snap.bar.end() - 1)) << "the bar only moves forward during a job";
    EXPECT_EQ(*(snap.bar.end() - 2), 100);
    EXPECT_EQ(snap.bar.back(), 0);

    const QStringList history = sandbox.history();
    const QString start = "--- Début flash : " + path + " sur VECU0 (système=tarsel, verify=True) ---";
    // The start line, the loaded-file line and the verification line must appear in that order.
    const int start_at = index_of(history, start);
    const int loaded_at = index_of(history, "Firmware chargé : 5000 octets depuis " + path);
    const int verified_at = index_of(history, "Vérification réussie : le contenu de la flash correspond au fichier .bin.");
    ASSERT_GE(start_at, 0);
    EXPECT_LT(start_at, loaded_at);
    EXPECT_LT(loaded_at, verified_at);
    EXPECT_EQ(last_job_closing_line(history), "--- Flash terminé avec succès (5000 octets) ---");
    // Exactly one job ran, despite the second click.
    EXPECT_EQ(history.filter("--- Début flash").size(), 1);
    EXPECT_TRUE(history.filter("Mode bootloader manuel").isEmpty()) << "the bridge enters the bootloader itself";

    EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application);
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    // No bridge handle stays open after the job.
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 0) << "the procedure's own connection was released";
}

// Each way into the bootloader gives its own history line, while the box and the written image are
// the same.
TEST(WindowFlash, EachRoadEndsWithItsOwnBox)
{
    struct Case {
        const char *name;
        std::string system;
        bench::BenchSettings settings;
        bool press_boot_button;
        const char *kind;
        const char *title;
        const char *text;
        const char *history_line;
    };
    bench::BenchSettings f103;
    // A bare F103 chip instead of the default one, for the serial-adapter case.
    f103.chip = "f103";
    const Case cases[] = {
        {"manual bootloader on a remote board", "velmont", {}, true, "info", "Flash réussi",
         "Flash terminé avec succès !",
         "[info] Mode bootloader manuel : mets le calculateur en mode bootloader maintenant si ce n'est pas déjà "
         "fait (le logiciel attend jusqu'à 60 s)."},
        {"bare F103 on a serial adapter", "uart_generic", f103, true, "info", "Flash réussi",
         "Flash terminé avec succès !", "Identifiant du composant STM32 : 0x0410"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        BenchWindow b(c.settings);
        pick(b.view().system_combo, system_index(c.system));
        // Picking a system in the window also rewires the bench to it.
        ASSERT_EQ(b.wiring.profile().id, c.system) << "the bench follows the window";
        const Bytes image = pattern(3000, 7);
        b.choose_file(b.write_image(image));
        // Pressed before the flash is clicked, so the job finds the board already in its
        // bootloader.
        if (c.press_boot_button)
            b.wiring.press_boot_button();
        // Created after the file choice, so only the result box is recorded.
        Snapshots snap(b);
        b.click(b.view().flash_btn);
        ASSERT_TRUE(b.wait_for_boxes(2));
        ASSERT_EQ(snap.at_box.size(), 1u);
        EXPECT_EQ(snap.at_box[0].kind, c.kind);
        EXPECT_EQ(snap.at_box[0].title, c.title);
        EXPECT_EQ(snap.at_box[0].text, c.text);
        EXPECT_EQ(snap.at_box[0].status, "Terminé avec succès.");
        expect_idle(b, FLASH_SUMMARY_START);
        const QStringList history = sandbox.history();
        // Matched as a prefix, since the history line can go on past the expected text.
        EXPECT_GE(index_of(history, c.history_line, true), 0);
        EXPECT_EQ(last_job_closing_line(history), "--- Flash terminé avec succès (3000 octets) ---");
        EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
    }
}

// The skip-unchanged checkbox decides whether pages that already hold the image's bytes are erased
// and rewritten.
TEST(WindowFlash, TheSkipUnchangedSettingReachesTheJob)
{
    Sandbox sandbox;
    bench::BenchSettings g474;
    g474.chip = "g474";
    BenchWindow b(g474);
    pick(b.view().system_combo, system_index("uart_generic"));
    QCheckBox *skip = b.tab().skip_unchanged_check();
    ASSERT_NE(skip, nullptr);
    EXPECT_TRUE(skip->isChecked());
    EXPECT_EQ(skip->text(), "Ne pas réécrire les secteurs déjà identiques (plus rapide)");
    // Three pages of 2048 bytes each, preloaded with the same bytes, so every page already matches
    // the file.
    const Bytes image = pattern(3 * 2048, 7);
    b.ecu().chip().preload_flash(FLASH_BASE, image);
    b.choose_file(b.write_image(image));
    // Counts every box so far, so each round waits for one more.
    std::size_t boxes = b.dialogs().boxes.size();
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        skip->setChecked(checked);
        // Cleared each round, so erases() counts only this round's job.
        b.ecu().chip().clear_logs();
        // Each round's job needs the board in its bootloader again.
        b.wiring.press_boot_button();
        const int mark = sandbox.history_mark();
        b.click(b.view().flash_btn);
        ASSERT_TRUE(b.wait_for_boxes(++boxes));
        EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
        // Checked: all three pages are skipped and nothing is erased. Unchecked: one erase is
        // logged.
        EXPECT_EQ(b.ecu().chip().erases().size(), checked ? 0u : 1u);
        // The skip line, listing pages 0 to 2, appears only when the box is checked.
        EXPECT_EQ(index_of(sandbox.history_since(mark), "3 secteur(s)/page(s) sur 3 déjà identique(s) au firmware, ni "
                                                        "effacé(s) ni réécrit(s) : [0, 1, 2].") >= 0,
                  checked);
        EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
    }
    // dfu-util writes every page it covers: no such setting there.
    pick(b.view().system_combo, system_index("usb_generic"));
    // The accessor returns null on a system without the checkbox.
    EXPECT_EQ(b.tab().skip_unchanged_check(), nullptr);
}

// Each failure shows only its message in an error box, and the history line adds the causes after
// " <- ".
TEST(WindowFlash, AFailureShowsItsMessageAloneAndLogsItsCauses)
{
    struct Case {
        const char *name;
        std::function<void(BenchWindow &, const QString &path)> arrange;
        std::string box_prefix;  // what the box says
        std::string log_prefix;  // how the history line starts
        // Whether the history line carries causes after the message.
        bool with_causes;
    };
    const Case cases[] = {
        {"ECU unplugged after the list was made",
         [](BenchWindow &b, const QString &) { b.wiring.unplug(); }, "", "--- Échec du flash : ", true},
        {"file deleted after it was chosen",
         [](BenchWindow &, const QString &path) { QFile::remove(path); }, "Impossible de lire le fichier firmware : ",
         "--- Échec du flash : ", false},
        {"the window's connection fails under the procedure",
         [](BenchWindow &b, const QString &) {
             // Connects first, so the job goes through the window's connection.
             b.click(b.view().connect_btn);
             ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
             tovan::sim::Fault refused;
             refused.kind = tovan::sim::FaultKind::status;
             refused.command = 0x50; // setting the BOOT0 level
             refused.value = 0x01;
             // The bridge answers the BOOT0 command with a failing status, so the job fails when
             // it tries to enter the bootloader.
             b.ecu().bridge().inject(refused);
         },
         "Échec de communication avec le calculateur.", "--- Échec du flash : ", true},
        // A chip that refuses the read-back has its own outcome: test_job_area.cpp.
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        BenchWindow b;
        const QString path = b.write_image(pattern(2000));
        b.choose_file(path);
        // Runs after the file choice, so the failure happens between choosing the file and
        // flashing it.
        c.arrange(b, path);
        const std::size_t before = b.dialogs().boxes.size();
        Snapshots snap(b);
        b.click(b.view().flash_btn);
        ASSERT_TRUE(b.wait_for_boxes(before + 1));
        ASSERT_EQ(snap.at_box.size(), 1u);
        const AtBox &box = snap.at_box[0];
        EXPECT_EQ(box.kind, "error");
        EXPECT_EQ(box.title, "Erreur");
        EXPECT_EQ(box.status, "Échec.");
        // rfind(prefix, 0) == 0 is a starts-with test. An empty prefix always matches, so the
        // unplug case does not check the box text.
        EXPECT_TRUE(box.text.toStdString().rfind(c.box_prefix, 0) == 0) << box.text.toStdString();
        // Once the box is closed the line keeps the failure, on one line.
        expect_idle(b, FAILURE_SUMMARY_START);
        // simplified() turns line breaks and runs of spaces into single spaces, so the summary
        // fits on one line.
        EXPECT_EQ(b.view().status_label->text(), (FAILURE_SUMMARY_START + box.text).simplified());

        // The history line holds the box's message (without "Erreur inattendue" for an unexpected failure),
        // followed by its causes.
        QString message = box.text;
        // Removes the 20 characters of "Erreur inattendue : " when the text starts with them,
        // since the history line leaves that prefix out.
        message.remove(0, message.startsWith("Erreur inattendue : ") ? 20 : 0);
        const QStringList history = sandbox.history();
        const QString failure_line = last_job_closing_line(history);
        EXPECT_TRUE(failure_line.startsWith(QString::fromStdString(c.log_prefix) + message)) << failure_line.toStdString();
        EXPECT_TRUE(failure_line.endsWith(" ---"));
        // Causes appear only where the case expects them, and never in the box.
        EXPECT_EQ(failure_line.contains(" <- "), c.with_causes) << failure_line.toStdString();
        EXPECT_FALSE(box.text.contains(" <- "));
        EXPECT_EQ(history.filter("--- Flash terminé avec succès").size(), 0);
    }
}

// Checks before a job stop at the first missing choice, with one warning. No job starts and
// nothing is logged.
TEST(WindowFlash, ChecksBeforeAJobStopAtTheFirstMissingChoice)
{
    struct Case {
        const char *name;
        std::string system;
        bool with_file;
        bool unplugged;
        bool imported_source;
        bool erase;
        std::vector<std::string> kinds;
        QString warning;
    };
    const Case cases[] = {
        {"no file and no interface: only the file is asked for", "tarsel", false, true, false, false, {"warning"},
         "Choisis d'abord un fichier .bin à flasher."},
        {"imported source without a pick", "solvane", false, false, true, false, {"warning"},
         "Choisis un firmware importé dans la liste (ou clique sur \"Importer\")."},
        {"file but no interface", "tarsel", true, true, false, false, {"open_file", "warning"},
         "Aucune interface USB sélectionnée. Clique sur Actualiser."},
        {"erase without interface: the question comes first", "tarsel", false, true, false, true,
         {"yes_no", "warning"}, "Aucune interface USB sélectionnée. Clique sur Actualiser."},
        {"generic USB without a listed device", "usb_generic", true, false, false, false, {"open_file", "warning"},
         "Aucun périphérique DFU sélectionné. Branche le composant en mode bootloader et clique sur Actualiser."},
        {"generic USB erase", "usb_generic", false, false, false, true, {"yes_no", "warning"},
         "Aucun périphérique DFU sélectionné. Branche le composant en mode bootloader et clique sur Actualiser."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        BenchWindow b;
        pick(b.view().system_combo, system_index(c.system));
        // Unplugging and then refreshing empties the interface list.
        if (c.unplugged) {
            b.wiring.unplug();
            b.click(b.view().refresh_btn);
        }
        if (c.with_file)
            b.choose_file(b.write_image(pattern(100)));
        if (c.imported_source)
            b.view().source_imported->click();
        // Answers yes, so an erase question lets the check that follows run.
        b.dialogs().yes_no_answers = {true};
        b.click(c.erase ? b.view().erase_btn : b.view().flash_btn);

        // Every box's kind in order, including the file dialog and the question.
        std::vector<std::string> kinds;
        for (const auto &box : b.dialogs().boxes)
            kinds.push_back(box.kind);
        EXPECT_EQ(kinds, c.kinds);
        // Each warning uses the program's name as its title.
        EXPECT_EQ(b.dialogs().boxes.back().title, "TOVAN Programmer");
        EXPECT_EQ(b.dialogs().boxes.back().text, c.warning);
        EXPECT_FALSE(b.app().busy());
        expect_idle(b); // no job ran: nothing to sum up
        // No job's start line was written.
        EXPECT_TRUE(sandbox.history().filter("--- Début").isEmpty());
    }
}

// An erase asks first. A no does nothing, and a yes erases the whole chip and leaves it in its
// bootloader.
TEST(WindowErase, AsksFirstThenErasesTheWholeChipAndLeavesItInItsBootloader)
{
    Sandbox sandbox;
    BenchWindow b;
    // 4096 bytes preloaded, so the erase has something to clear.
    b.ecu().chip().preload_flash(FLASH_BASE, pattern(4096));

    // First attempt: answered no.
    b.dialogs().yes_no_answers = {false};
    b.click(b.view().erase_btn);
    ASSERT_EQ(b.dialogs().boxes.size(), 1u);
    EXPECT_EQ(b.dialogs().boxes[0].kind, "yes_no");
    EXPECT_EQ(b.dialogs().boxes[0].title, "Confirmer l'effacement complet");
    EXPECT_TRUE(b.dialogs().boxes[0].text.startsWith("Calculateur concerné : VECU0 — Interface USB Compatible\n\n"
                                                     "Cette action efface ENTIÈREMENT la mémoire du calculateur."));
    EXPECT_FALSE(b.app().busy());
    // Kept to prove later that the refused question added no line.
    const QStringList before = sandbox.history();

    // Created now, so at_box[0] is the accepted question and at_box[1] is the result.
    Snapshots snap(b);
    b.dialogs().yes_no_answers = {true};
    b.click(b.view().erase_btn);
    EXPECT_TRUE(b.app().busy());
    // Three boxes: the refused question, the accepted one and the result.
    ASSERT_TRUE(b.wait_for_boxes(3));
    ASSERT_EQ(snap.at_box.size(), 2u);
    EXPECT_EQ(snap.at_box[1].kind, "info");
    EXPECT_EQ(snap.at_box[1].title, "Effacement réussi");
    EXPECT_EQ(snap.at_box[1].text, "Effacement complet terminé avec succès.");
    EXPECT_EQ(snap.at_box[1].status, "Terminé avec succès.");
    EXPECT_EQ(snap.at_box[1].progress, 100);
    expect_idle(b, "Dernier effacement complet terminé en ");
    EXPECT_THAT(snap.statuses, ElementsAre("Opération en cours...", "Connexion...",
                                           "Lecture des informations du composant...", "Effacement en cours...",
                                           "Terminé", "Terminé avec succès.", b.view().status_label->text()));

    // The refused question wrote nothing.
    const QStringList history = sandbox.history();
    // The lines from before the accepted question are unchanged, and the very next line starts the
    // erase.
    EXPECT_EQ(history.mid(0, before.size()), before);
    EXPECT_EQ(history[before.size()], "--- Début effacement complet sur VECU0 (système=tarsel) ---");
    EXPECT_EQ(last_job_closing_line(history), "--- Effacement terminé avec succès ---");

    // Erased flash reads back as 0xFF.
    EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, 4096), Bytes(4096, 0xFF));
    // The chip is left waiting for a bootloader command, with BOOT0 set and out of reset.
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::AwaitingCommand);
    EXPECT_TRUE(b.ecu().chip().boot0()) << "ready for an immediate flash";
    EXPECT_TRUE(b.ecu().chip().nrst()) << "never left in reset";
}

// With two serial adapters, the port picked in the list is the one opened. The notes about several
// devices and the manual bootloader are logged before the job starts.
TEST(WindowFlash, SeveralInterfacesAndManualBootAreNotedAndTheSelectedPortIsUsed)
{
    Sandbox sandbox;
    // Two serial ports, so the list holds two devices.
    FakePorts ports({other_port("COM1", "FTDI"), other_port("COM2", "FTDI")});
    std::vector<std::string> opened;
    gui::FlasherAppOptions options = ports.options();
    // Records each port the job opens and fails it at once with a serial link error.
    options.platform.open_serial_link = [&opened](const std::string &port)
        -> std::unique_ptr<flasher_core::serial_link::SerialLink> {
        opened.push_back(port);
        throw flasher_core::serial_link::SerialLinkError("Accès refusé");
    };
    // A 64-byte image in a temporary folder, written and closed before the window reads it.
    QTemporaryDir files;
    const QString path = files.filePath("firmware.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const Bytes image = pattern(64);
        file.write(reinterpret_cast<const char *>(image.data()), static_cast<qint64>(image.size()));
    }
    std::vector<RecordingDialogs::Box> boxes;
    {
        // Scoped, so the window is destroyed before the checks and its boxes are copied out first.
        TestWindow w(options);
        pick(w.view().system_combo, system_index("uart_generic"));
        w.dialogs->files = {path};
        QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);
        w.view().verify_check->setChecked(false);
        // Index 1 selects COM2.
        w.view().target_combo->setCurrentIndex(1);
        QTest::mouseClick(w.view().flash_btn, Qt::LeftButton);
        // Two boxes: the file dialog and the result.
        ASSERT_TRUE(wait_for([&] { return w.dialogs->boxes.size() == 2 && !w.app->busy(); }));
        boxes = w.dialogs->boxes;
    }
    // Only COM2 was opened, and only once.
    EXPECT_EQ(opened, std::vector<std::string>{"COM2"});
    EXPECT_EQ(boxes[1].kind, "error");
    EXPECT_EQ(boxes[1].text, "Impossible d'ouvrir le port COM2 : Accès refusé");

    const QStringList history = sandbox.history();
    const int note = index_of(history, "[info] 2 périphériques détectés : utilisation de celui sélectionné dans la "
                                       "liste déroulante (aucune confirmation requise).");
    const int manual = index_of(history, "[info] Mode bootloader manuel : mets le calculateur en mode bootloader "
                                         "maintenant si ce n'est pas déjà fait (le logiciel attend jusqu'à 60 s).");
    // The note, the manual-bootloader line and the start line must come in that order.
    const int start = index_of(history, "--- Début flash : " + path + " sur COM2 (système=uart_generic, verify=False) ---");
    ASSERT_GE(note, 0);
    EXPECT_LT(note, manual);
    EXPECT_LT(manual, start);
    // The closing line repeats the message, then its cause after " <- ".
    EXPECT_EQ(last_job_closing_line(history),
              "--- Échec du flash : Impossible d'ouvrir le port COM2 : Accès refusé <- Accès refusé ---");
}

// The system combo is disabled during a flash, so a pick does nothing and both the app and the
// bench stay on Tarsel.
TEST(WindowFlash, TheSystemSelectorIsLockedDuringAFlash)
{
    Sandbox sandbox;
    BenchWindow b;
    b.choose_file(b.write_image(pattern(1000)));
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.app().busy()); // the bridge's RESET pulse alone takes half a second
    EXPECT_FALSE(b.view().system_combo->isEnabled());
    // A pick on the disabled combo changes nothing and opens no box.
    pick(b.view().system_combo, system_index("velmont"));
    // Only the file dialog so far.
    ASSERT_EQ(b.dialogs().boxes.size(), 1u) << "nothing to refuse: the list cannot be opened";
    EXPECT_EQ(b.view().system_combo->currentIndex(), 0);
    EXPECT_EQ(b.view().system_combo->currentText(), "Tarsel");
    EXPECT_EQ(b.app().profile().id, "tarsel");
    EXPECT_EQ(b.wiring.profile().id, "tarsel");

    ASSERT_TRUE(b.wait_for_boxes(2));
    EXPECT_EQ(b.dialogs().boxes[1].title, "Flash réussi");
    EXPECT_TRUE(b.view().system_combo->isEnabled());
    // No system change was logged.
    EXPECT_TRUE(sandbox.history().filter("Système changé").isEmpty());
}

// Each message taken from the queue is handled in the order it was posted, and messages that do
// not concern the current system are dropped.
TEST(MessageQueue, HandlesEveryMessageOfAPollInPostingOrder)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto queue = w.app->message_queue();
    QStringList statuses;
    QObject::connect(w.app.get(), &gui::FlasherApp::status_text_changed,
                     [&](const QString &text) { statuses << text; });

    struct Case {
        double fraction;
        int bar;
    };
    // The bar clamps to 0..100 and drops fractions: 1.7 gives 100, -0.25 gives 0, and 0.333 gives
    // 33.
    for (const Case c : {Case{0.5, 50}, Case{1.7, 100}, Case{-0.25, 0}, Case{0.333, 33}, Case{1.0, 100}}) {
        queue->post(gui::Progress{c.fraction});
        ASSERT_TRUE(wait_for([&] { return queue->empty(); }));
        EXPECT_EQ(w.view().progress->value(), c.bar) << c.fraction;
    }

    // Three messages posted before the queue is drained are handled in order.
    queue->post(gui::PhaseReached{flasher_core::Phase::connecting});
    queue->post(gui::PhaseReached{flasher_core::Phase::writing});
    queue->post(gui::Progress{0.25});
    ASSERT_TRUE(wait_for([&] { return queue->empty(); }));
    // Only the two phases change the status text. The progress message moves the bar alone, to 25.
    EXPECT_THAT(statuses, ElementsAre("Connexion...", "Écriture en cours..."));
    EXPECT_EQ(w.view().status_label->text(), "Écriture en cours...");
    EXPECT_EQ(w.view().progress->value(), 25);

    // A message for a part the system does not have (Tarsel has no advanced tab) is dropped; one for
    // another system too; the import failure of this one shows its box.
    flasher_core::mcp2221_advanced::AdvancedSettings applied;
    applied.values.set("voltage", true);
    // Dropped, since Tarsel has no advanced tab.
    queue->post(gui::AdvApplied{applied});
    // Dropped, since it concerns Velmont.
    queue->post(gui::ImportFailed{"velmont", "dropped: another system"});
    queue->post(gui::ImportFailed{"tarsel", "délai dépassé"});
    // The Tarsel failure must give exactly one box.
    ASSERT_TRUE(wait_for([&] { return queue->empty() && w.dialogs->boxes.size() == 1; }));
    EXPECT_EQ(w.dialogs->boxes[0].kind, "error");
    EXPECT_EQ(w.dialogs->boxes[0].title, "Importation impossible");
    EXPECT_TRUE(w.dialogs->boxes[0].text.contains("\ndélai dépassé\n"));
    // The import failure leaves the status line blank.
    EXPECT_EQ(w.view().status_label->text(), "");
}

// Every message kind maps to a fixed name through to_string.
TEST(MessageQueue, EachKindKeepsItsWireName)
{
    const std::pair<gui::Message, const char *> cases[] = {
        {gui::PhaseReached{flasher_core::Phase::connecting}, "phase"},
        {gui::Progress{0.5}, "progress"},
        {gui::TransferProgress{}, "transfer"},
        {gui::BootWaitTick{}, "boot_wait"},
        {gui::FlashDone{}, "flash_done"},
        {gui::EraseDone{}, "erase_done"},
        {gui::JobError{"Erreur"}, "error"},
        {gui::AdvState{}, "adv_state"},
        {gui::AdvReadFailed{}, "adv_read_failed"},
        {gui::AdvApplied{}, "adv_applied"},
        {gui::AdvApplyFailed{}, "adv_apply_failed"},
        {gui::ConnectDone{}, "connect_done"},
        {gui::ConnectFailed{}, "connect_failed"},
        {gui::ImportDone{"tarsel", {}}, "import_done"},
        {gui::ImportFailed{"tarsel", "délai dépassé"}, "import_failed"},
        {gui::DfuToolMissing{"usb_generic", "dfu-util introuvable"}, "dfu_tool_missing"},
        {gui::TargetsListed{"usb_generic", 1, {}}, "targets_listed"},
        {gui::IconRead{}, "icon_read"},
        {gui::HistoryLost{"historique.log", "No space left on device"}, "history_lost"},
    };
    // The count of cases must equal the number of message kinds, so a kind added without a name
    // here fails to compile.
    static_assert(std::size(cases) == std::variant_size_v<gui::Message>);
    for (const auto &[message, name] : cases)
        EXPECT_STREQ(gui::to_string(message), name);
}

TEST(MessageQueue, KeepsEachPostersOrderAcrossThreads)
{
    // A bare queue, used without a window.
    gui::MessageQueue queue;
    constexpr int PER_THREAD = 2000;
    std::vector<std::thread> posters;
    // Four threads post 2000 Progress messages each, carrying values t × 2000 + i.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&queue, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                queue.post(gui::Progress{static_cast<double>(t * PER_THREAD + i)});
        });
    std::vector<int> last(4, -1);
    int taken = 0;
    // The main thread polls. take() returns an empty optional when nothing waits, and such rounds
    // do not count.
    while (taken < 4 * PER_THREAD) {
        if (auto message = queue.take()) {
            const int value = static_cast<int>(std::get<gui::Progress>(*message).fraction);
            // Recovers the posting thread: thread 2's fifth message is 2 × 2000 + 4 = 4004, and
            // 4004 / 2000 = 2.
            const int t = value / PER_THREAD;
            // Each thread's values must rise, so each poster's order is kept, whatever the
            // interleaving.
            EXPECT_GT(value, last[t]);
            last[t] = value;
            ++taken;
        }
    }
    for (auto &poster : posters)
        poster.join();
    // Everything posted was taken, and taking again gives nothing.
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.take().has_value());
}

// Turns on the bridge are granted in the order they were taken. A dropped turn is skipped rather
// than waited for.
TEST(BridgeQueue, GivesTheBridgeInTheOrderTurnsWereTakenAndSkipsDroppedOnes)
{
    auto queue = std::make_shared<gui::BridgeQueue>();
    // Four turns taken in order, the second to be released unused.
    auto first = queue->take_turn();
    auto dropped = queue->take_turn();
    auto second = queue->take_turn();
    auto third = queue->take_turn();

    std::mutex m;
    std::vector<int> order;
    // Each thread waits for its turn, records its id under the mutex and then ends the turn.
    const auto use = [&](const std::shared_ptr<gui::BridgeQueue::Turn> &turn, int id) {
        turn->wait();
        {
            std::lock_guard lock(m);
            order.push_back(id);
        }
        turn->end();
    };
    // Started in reverse: the threads still get the bridge in turn order.
    std::thread t3(use, third, 3);
    // Threads 3 and 2 start before thread 1 and must block in wait.
    std::thread t2(use, second, 2);
    // Gives threads 3 and 2 time to block before the dropped turn is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dropped.reset(); // a job that never used its turn
    std::thread t1(use, first, 1);
    t1.join();
    t2.join();
    t3.join();
    // Order follows the turns, not the thread start order.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Once every turn has ended, a new one gets the bridge at once.
    auto next = queue->take_turn();
    // With all earlier turns ended, this wait returns at once.
    next->wait();
    next->end();
    next->end(); // ending twice gives nothing away twice
}

// An image whose reset vector points elsewhere than the flash base asks before anything is erased.
// No leaves the chip as it was, and yes flashes the image.
TEST(WindowFlash, AnImageForAnotherAddressIsQuestionedBeforeAnythingIsErased)
{
    for (const bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "yes" : "no");
        Sandbox sandbox;
        BenchWindow b;
        // A known preload, to prove that nothing was touched after a no.
        b.ecu().chip().preload_flash(FLASH_BASE, pattern(64, 5));
        Bytes offset_build = pattern(3000);
        offset_build[5] = 0x41; // reset handler at 0x08004109: built to sit behind a bootloader
        b.choose_file(b.write_image(offset_build));
        // The single answer the question will get in this round.
        b.dialogs().yes_no_answers = {go_on};
        const std::size_t before = b.dialogs().boxes.size();
        b.click(b.view().flash_btn);
        // The question opens during the click itself.
        ASSERT_GT(b.dialogs().boxes.size(), before);
        const auto &question = b.dialogs().boxes[before];
        EXPECT_EQ(question.kind, "yes_no");
        EXPECT_EQ(question.title, "Fichier inhabituel");
        EXPECT_TRUE(question.text.startsWith("Calculateur concerné : VECU0 — Interface USB Compatible\n\n"
                                             "Le fichier .bin ne ressemble pas à un programme STM32 prévu pour "
                                             "l'adresse 0x08000000 : le vecteur de reset (0x08004109)"))
            << question.text.toStdString();
        const QStringList history = sandbox.history();
        // The user's answer is the last thing written before the job (which may already be under way).
        const int answer_at = index_of(history, "[info] Le fichier .bin ne ressemble pas", true);
        // The answer is logged, and either the job's start line follows it or nothing does.
        ASSERT_GE(answer_at, 0);
        EXPECT_TRUE(answer_at == history.size() - 1 || history[answer_at + 1].startsWith("--- Début flash : "))
            << history.join('\n').toStdString();
        if (!go_on) {
            EXPECT_FALSE(b.app().busy());
            EXPECT_TRUE(b.ecu().chip().erases().empty());
            EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, 64), pattern(64, 5));
            // The no is recorded with the cancellation at the end of the answer line.
            EXPECT_TRUE(history[answer_at].endsWith("Flash annulé par l'utilisateur.")) << history[answer_at].toStdString();
            EXPECT_TRUE(history.filter("--- Début flash").isEmpty());
            continue;
        }
        // Two boxes after the question: the question itself and the result.
        ASSERT_TRUE(b.wait_for_boxes(before + 2));
        EXPECT_EQ(b.dialogs().boxes.back().kind, "info");
        EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, offset_build.size()), offset_build);
    }
}

// The session ending during a write stops the job within the call, releases the unit and still
// shows the cancelled box.
TEST(WindowFlash, TheSessionEndingDuringAFlashStopsItWithTheUnitReleased)
{
    Sandbox sandbox;
    bench::BenchSettings settings;
    settings.timing_model = true; // a flash long enough to be under way when the session ends
    BenchWindow b(settings);
    b.choose_file(b.write_image(pattern(20000)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    // 2560 of 20000 bytes is 12.8 %, logged as 12 %.
    ASSERT_TRUE(wait_for([&] { return sandbox.history().contains("Écriture : 2560/20000 octets (12 %)"); }));
    // Called directly. It returns only once the job has stopped or its grace period has run out.
    b.app().on_session_ending();
    EXPECT_FALSE(b.tab().busy()) << "stopped within the grace period";
    const QStringList history = sandbox.history();
    EXPECT_GE(index_of(history, "[info] Fin de la session pendant une opération", true), 0);
    EXPECT_GE(index_of(history, "Opération interrompue à la demande de l'utilisateur pendant l'écriture."), 0);
    EXPECT_GE(index_of(history, "--- Flash interrompu : Opération interrompue", true), 0);
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    // The partial image is not started.
    EXPECT_NE(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
    ASSERT_TRUE(b.wait_for_boxes(before + 1));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "warning");
    EXPECT_EQ(b.dialogs().boxes.back().title, "Opération annulée");
}

namespace {

// A flash on the chip's real times, under way (its first blocks written) when this returns.
void start_long_flash(BenchWindow &b, Sandbox &sandbox, const Bytes &image)
{
    // An ASSERT in this void helper ends only the helper, not the calling test.
    b.choose_file(b.write_image(image));
    b.click(b.view().flash_btn);
    // The write has begun once 2560 bytes are logged.
    ASSERT_TRUE(wait_for([&] { return !sandbox.history().filter("Écriture : 2560/").isEmpty(); }));
}

} // namespace

// Closing during a flash asks first. A no keeps the window and lets the flash finish.
TEST(WindowClose, DuringAFlashItAsksAndKeepingOnFinishesTheFlash)
{
    Sandbox sandbox;
    BenchWindow b(real_chip_times());
    const Bytes image = pattern(20000);
    start_long_flash(b, sandbox, image);
    const std::size_t before = b.dialogs().boxes.size();
    // No means keep going.
    b.dialogs().yes_no_answers = {false};
    // close() returns false, and the window stays open and busy.
    EXPECT_FALSE(b.app().close());
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "yes_no");
    EXPECT_EQ(b.dialogs().boxes.back().title, "Opération en cours");
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith("Calculateur concerné : VECU0 — Interface USB Compatible\n\n"
                                                         "Un flash ou un effacement est en cours."));
    EXPECT_TRUE(b.app().isVisible());
    EXPECT_TRUE(b.app().busy());

    // Up to 60 s for the real-time flash to finish.
    ASSERT_TRUE(b.wait_for_boxes(before + 2, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info");
    EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
    EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application);
    EXPECT_TRUE(b.app().isVisible());
    // The refused close is logged.
    EXPECT_GE(index_of(sandbox.history(), "[info] Fermeture de la fenêtre refusée : l'opération en cours continue."), 0);

    // Idle, the window closes without a question.
    b.app().close();
    // Idle, close() hides the window without asking.
    EXPECT_FALSE(b.app().isVisible());
    EXPECT_EQ(b.dialogs().boxes.size(), before + 2);
}

// A yes to the close question stops the job at its next safe point. The window shows what the unit
// holds, then goes.
TEST(WindowClose, StoppingReleasesTheUnitAtASafePointThenTheWindowCloses)
{
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "through the window's connection" : "through the job's own connection");
        Sandbox sandbox;
        BenchWindow b(real_chip_times());
        if (connected) {
            ASSERT_TRUE(b.connect());
        }
        start_long_flash(b, sandbox, pattern(20000));
        const std::size_t before = b.dialogs().boxes.size();
        b.dialogs().yes_no_answers = {true};
        // close() returns false at first: the window waits for the job to stop.
        EXPECT_FALSE(b.app().close()) << "the window waits for the job";
        EXPECT_TRUE(b.app().isVisible());
        EXPECT_EQ(b.view().status_label->text(),
                  "Arrêt en cours : la fenêtre se fermera dès que le calculateur sera relâché...");
        b.dialogs().yes_no_answers = {true};
        b.app().close(); // a second request while stopping asks nothing more
        // The erase had begun: before the window goes, it says what the unit now holds.
        bool visible_at_warning = false;
        // Records whether the window was still visible when the warning box opened.
        b.dialogs().on_box = [&](const RecordingDialogs::Box &) { visible_at_warning = b.app().isVisible(); };
        ASSERT_TRUE(wait_for([&] { return !b.app().isVisible(); }));
        b.dialogs().on_box = nullptr;

        // Two boxes: the question, then the warning about what the unit holds.
        ASSERT_EQ(b.dialogs().boxes.size(), before + 2) << "the question, then what the unit holds";
        EXPECT_EQ(b.dialogs().boxes.back().kind, "warning");
        EXPECT_EQ(b.dialogs().boxes.back().title, "Opération annulée");
        EXPECT_TRUE(b.dialogs().boxes.back().text.endsWith(
            "Le calculateur contient un firmware incomplet : il reste en mode bootloader et doit être flashé à nouveau."))
            << b.dialogs().boxes.back().text.toStdString();
        // The warning came before the window went.
        EXPECT_TRUE(visible_at_warning);
        EXPECT_TRUE(b.ecu().boot_pins_inactive());
        EXPECT_TRUE(b.ecu().chip().nrst());
        EXPECT_NE(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
        // The job's last hold on the bridge goes with its thread.
        EXPECT_TRUE(wait_for([&] { return b.ecu().bridge().open_handle_count() == 0; }));
        const QStringList history = sandbox.history();
        const int asked = index_of(history, "[info] Fermeture de la fenêtre pendant une opération : arrêt demandé", true);
        const int stopped = index_of(history, "--- Flash interrompu : Opération interrompue à la demande de l'utilisateur", true);
        ASSERT_GE(asked, 0);
        // The stop line follows the close request in the history.
        EXPECT_GT(stopped, asked);
        EXPECT_GE(index_of(history, "Opération interrompue à la demande de l'utilisateur pendant l'écriture."), 0);
    }
}

// If the job ends while the close question is open, its result box is held until the question is
// answered, then shown. The window stays open either way.
TEST(WindowClose, AJobEndingWhileTheQuestionIsOpenShowsItsResultAfterTheAnswerNotOverIt)
{
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "keep going");
        Sandbox sandbox;
        BenchWindow b(real_chip_times());
        const Bytes image = pattern(6000);
        start_long_flash(b, sandbox, image);
        const std::size_t before = b.dialogs().boxes.size();
        // The question stays open, its event loop running, until the job's thread has finished.
        std::size_t boxes_while_asking = 0;
        // Acts only on the first yes/no box, so the later result box does not run it again.
        b.dialogs().on_box = [&](const RecordingDialogs::Box &box) {
            if (box.kind != "yes_no" || boxes_while_asking != 0)
                return;
            // Runs while the question is open, waiting up to 60 s for the job to finish behind it.
            EXPECT_TRUE(wait_for([&] { return !sandbox.history().filter("--- Flash terminé avec succès").isEmpty(); },
                                 60000));
            wait_for([] { return false; }, 300); // time for the result to reach the window, were it not held
            // The box count with the question still open, recorded before the hook returns.
            boxes_while_asking = b.dialogs().boxes.size();
        };
        b.dialogs().yes_no_answers = {stop};
        b.app().close();
        // Only the question had opened while it was up.
        EXPECT_EQ(boxes_while_asking, before + 1) << "only the question while it is open";
        EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
        // With nothing left to stop, its result is shown either way, and the window stays until closed again.
        ASSERT_TRUE(b.wait_for_boxes(before + 2));
        EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
        EXPECT_TRUE(b.app().isVisible());
        if (stop) {
            // Stopping after the job had finished is logged as showing its result.
            EXPECT_GE(index_of(sandbox.history(), "[info] Fermeture de la fenêtre : l'opération s'est terminée pendant la "
                                                  "question, son résultat s'affiche."),
                      0);
        }
        ASSERT_TRUE(wait_for([&] { return !b.app().busy(); }));
        // Idle now, so this close asks nothing.
        b.app().close();
        EXPECT_FALSE(b.app().isVisible());
        EXPECT_EQ(b.dialogs().boxes.size(), before + 2) << "idle: no second question";
        EXPECT_TRUE(b.ecu().boot_pins_inactive());
        EXPECT_TRUE(b.ecu().chip().nrst());
    }
}

// Stopping while the reset pulse is under way lets the pulse finish. The unit is never left held
// in reset, and nothing is erased.
TEST(WindowClose, StoppingDuringTheResetPulseLetsThePulseEnd)
{
    Sandbox sandbox;
    BenchWindow b(real_chip_times());
    b.click(b.view().connect_btn);
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    b.choose_file(b.write_image(pattern(600)));
    b.click(b.view().flash_btn);
    // Returns once the bridge's reset pulse is caught under way.
    ASSERT_TRUE(b.catch_reset_pulse());
    b.dialogs().yes_no_answers = {true};
    // Answers yes to stopping while the pulse runs.
    b.app().close();
    ASSERT_TRUE(wait_for([&] { return !b.app().isVisible(); }));
    // Nothing was erased, so the unit restarts into what it held; it is never left held in reset.
    EXPECT_TRUE(b.ecu().chip().erases().empty());
    EXPECT_TRUE(b.ecu().chip().nrst());
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    // The interrupted job is logged.
    EXPECT_GE(index_of(sandbox.history(), "--- Flash interrompu : ", true), 0);
}
