// The job area on the virtual bench: the form locked while a job runs, the card that says what runs, the
// countdown of a bootloader entered by hand, the Cancel button (the job stops at its next safe point, the
// unit released), and outcomes said once: a flash that could not be verified, a cancelled one.
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QFontInfo>
#include <QLocale>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <gmock/gmock.h>

#include "bench_test_support.h"
#include "gui/advanced_tab.h"
#include "gui/job_area.h"

using namespace gui_test;

namespace {

// Checks the job area while a flash or an erase runs on the simulated bench. It covers the form's
// lock, the card that names the job, the countdown of a bootloader entered by hand, cancelling,
// and outcomes that are neither a plain success nor a plain failure. Most tests start a Velmont
// flash through start_waiting_flash, which leaves the job waiting for the board's boot button. The
// test can then check the window at leisure and end the job by pressing that button or by clicking
// Cancel. form_controls lists the controls that must be disabled during a job and enabled again
// after it, and has_line finds history lines by prefix.
constexpr std::uint32_t FLASH_BASE = 0x08000000;

bool has_line(const QStringList &history, const QString &start)
{
    // True when any line starts with start. An empty history gives false.
    return std::any_of(history.begin(), history.end(), [&](const QString &line) { return line.startsWith(start); });
}

// Every control of the form a user could change a job's choices with, by name, on the current system.
std::vector<std::pair<const char *, QWidget *>> form_controls(BenchWindow &b)
{
    // Built from the window's current widgets on each call. Each name is used only in failure
    // messages, to say which control misbehaved.
    const View v = b.view();
    gui::FirmwareFrame *frame = b.tab().firmware_frame();
    return {{"browse", v.browse_btn},          {"source browse", frame->source_browse()},
            {"source imported", frame->source_imported()}, {"import list", frame->import_combo()},
            {"import", frame->import_button()}, {"interfaces", v.target_combo},
            {"refresh", v.refresh_btn},         {"verify", v.verify_check},
            {"skip unchanged", b.tab().skip_unchanged_check()}, {"system", v.system_combo},
            {"language", v.language_combo},     {"advanced tab", b.app().advanced_tab()},
            {"flash", v.flash_btn},             {"erase", v.erase_btn},
            {"connect", v.connect_btn}};
}

// Velmont waits for its bootloader to be entered by hand: a job that stays under way until the test
// presses the board's button. Returns once the wait is shown.
void start_waiting_flash(BenchWindow &b, const QString &path)
{
    // The system is picked first, so the file choice and the flash apply to Velmont.
    pick(b.view().system_combo, system_index("velmont"));
    b.choose_file(path);
    b.click(b.view().flash_btn);
    // An ASSERT in this void helper ends only the helper. isVisibleTo checks that the panel would
    // show inside the window, whether or not the window itself is on screen.
    ASSERT_TRUE(wait_for([&] { return b.tab().job_area()->boot_panel()->isVisibleTo(&b.app()); }));
}

} // namespace

// While a Velmont flash waits for its bootloader, every form control is disabled, Cancel stays
// usable, and the card names the job. Once the button is pressed, the job ends and all of it is
// undone.
TEST(JobArea, TheFormIsLockedWhileAJobRunsAndTheCardSaysWhatRuns)
{
    Sandbox sandbox;
    BenchWindow b;
    const Bytes image = pattern(3000);
    const QString path = b.write_image(image);
    // A second image with another pattern seed, used to try to change the file during the job.
    const QString other = b.write_image(pattern(2000, 7), QStringLiteral("other.bin"));
    start_waiting_flash(b, path);

    for (const auto &[name, control] : form_controls(b)) {
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->isEnabled()) << name << " is usable during the job";
    }
    gui::JobArea *area = b.tab().job_area();
    // Cancel is the one control left enabled during the job.
    EXPECT_TRUE(area->cancel_button()->isEnabled());
    EXPECT_EQ(area->cancel_button()->text(), "Annuler");
    // The reason is said on the status line, whatever the job's phase says above it.
    EXPECT_TRUE(area->lock_reason()->isVisibleTo(&b.app()));
    EXPECT_EQ(area->lock_reason()->text(), "Les réglages restent verrouillés jusqu'à la fin de l'opération.");

    // Neither the browse button nor a drop changes the file being written.
    const std::size_t files_left = b.dialogs().files.size();
    // choose_file still queues the path as a file-dialog answer. No dialog opens, so the answer is
    // left queued, and it is cleared before it can be used by a later step.
    b.choose_file(other);
    EXPECT_EQ(b.dialogs().files.size(), files_left + 1) << "no file dialog opened";
    b.dialogs().files.clear();
    // drop returns false when the label refuses the dragged file. The bin path and the label keep
    // the first file.
    EXPECT_FALSE(drop(b.view().bin_label, files({other})));
    EXPECT_EQ(b.tab().bin_path(), path);
    EXPECT_EQ(b.view().bin_label->text(), path);

    // The card: file, size, digest, system and unit.
    const QByteArray bytes(reinterpret_cast<const char *>(image.data()), static_cast<qsizetype>(image.size()));
    // The card shows the first 12 hex characters of the image's SHA-256, followed by an ellipsis.
    const QString digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12);
    ASSERT_TRUE(area->card()->isVisibleTo(&b.app()));
    EXPECT_EQ(area->card()->title(), "Opération en cours");
    EXPECT_EQ(area->card_title()->text(), "Flash de firmware.bin");
    // 3000 is written with the French locale's grouping, so the expected text matches whatever the
    // machine's locale is.
    EXPECT_EQ(area->card_file()->text(), QLocale(QLocale::French).toString(3000) + " octets — SHA-256 " + digest + "…");
    EXPECT_EQ(area->card_target()->text(), "Système : Velmont — interface : VECU0 — Interface USB Compatible");

    // The press lets the waiting job go on. Box 2 is the result, after the file dialog.
    b.wiring.press_boot_button();
    ASSERT_TRUE(b.wait_for_boxes(2));
    EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
    // Each control of the form is enabled again, and the card, the lock reason and the boot panel
    // are hidden.
    for (const auto &[name, control] : form_controls(b))
        EXPECT_TRUE(control->isEnabled()) << name << " stays locked after the job";
    EXPECT_FALSE(area->card()->isVisibleTo(&b.app()));
    EXPECT_FALSE(area->lock_reason()->isVisibleTo(&b.app()));
    EXPECT_FALSE(area->boot_panel()->isVisibleTo(&b.app()));
    // The image really was written, so the lock did not swap the file.
    EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
}

TEST(JobArea, TheManualBootWaitShowsItsInstructionWholeAndALargeCountdown)
{
    Sandbox sandbox;
    BenchWindow b;
    start_waiting_flash(b, b.write_image(pattern(1000)));
    gui::JobArea *area = b.tab().job_area();
    QLabel *countdown = area->boot_countdown();
    // Captures the number of seconds in a countdown text such as "42 s".
    const QRegularExpression seconds("^(\\d+) s$");
    // The seconds left count down from 60 while nobody presses the button.
    ASSERT_TRUE(seconds.match(countdown->text()).hasMatch()) << countdown->text().toStdString();
    // The first value read must be at most 60. Within wait_for's default time it must then drop
    // below that value.
    const int first = seconds.match(countdown->text()).captured(1).toInt();
    EXPECT_LE(first, 60);
    ASSERT_TRUE(wait_for([&] { return seconds.match(countdown->text()).captured(1).toInt() < first; }));
    // The countdown's font must be more than twice the status line's pixel size.
    EXPECT_GT(QFontInfo(countdown->font()).pixelSize(), 2 * QFontInfo(b.view().status_label->font()).pixelSize())
        << "read from across the bench";
    // The instruction is whole on the status line, wrapped rather than cut.
    const QString instruction =
        "Mets le calculateur en mode bootloader maintenant (bouton de la carte ou cavalier BOOT0) — attente : ";
    // The status line starts with the whole instruction, and the remaining countdown follows the
    // prefix.
    EXPECT_TRUE(b.view().status_label->text().startsWith(instruction)) << b.view().status_label->text().toStdString();
    EXPECT_TRUE(b.view().status_label->wordWrap());

    b.wiring.press_boot_button();
    // After the press, the boot panel hides and the result box follows.
    ASSERT_TRUE(wait_for([&] { return !area->boot_panel()->isVisibleTo(&b.app()); }));
    ASSERT_TRUE(b.wait_for_boxes(2));
}

TEST(JobArea, CancelDuringTheManualBootWaitStopsBeforeAnythingIsErased)
{
    // Runs once per language. Each pass builds its own sandbox and window, so the passes share
    // nothing.
    for (const char *language : {"fr", "en"}) {
        SCOPED_TRACE(language);
        Sandbox sandbox;
        // The settings are written before the window is built, so the window starts in that
        // language.
        sandbox.write_settings(QByteArray("{\"language\": \"") + language + "\"}");
        BenchWindow b;
        start_waiting_flash(b, b.write_image(pattern(1000)));
        // history_since(mark) later reads only the lines written after the cancel.
        const int mark = sandbox.history_mark();
        b.click(b.tab().job_area()->cancel_button());
        const bool fr = QString(language) == "fr";
        // Until the job reaches its next safe point, the status line says the cancel was asked
        // for.
        EXPECT_EQ(b.view().status_label->text(), fr ? "Annulation demandée : l'opération s'arrête au prochain point sûr..."
                                                    : "Cancelling: the operation stops at its next safe point...");
        EXPECT_FALSE(b.tab().job_area()->cancel_button()->isEnabled()) << "asked once";
        QString status_at_box;
        // on_box runs as the box opens, so it records the status shown alongside the box.
        b.dialogs().on_box = [&](const RecordingDialogs::Box &) { status_at_box = b.view().status_label->text(); };
        ASSERT_TRUE(b.wait_for_boxes(2));
        b.dialogs().on_box = nullptr;
        const RecordingDialogs::Box &box = b.dialogs().boxes.back();
        EXPECT_EQ(box.kind, "warning");
        EXPECT_EQ(box.title, fr ? "Opération annulée" : "Operation cancelled");
        // The box text and the summary's tail stay in French under en as well. Only the title and
        // the status framing follow the language.
        EXPECT_EQ(box.text, "Opération interrompue à la demande de l'utilisateur.") << "nothing was erased";
        EXPECT_EQ(status_at_box, fr ? "Opération annulée." : "Operation cancelled.");
        EXPECT_EQ(b.view().status_label->text(),
                  fr ? "Dernière opération annulée : Opération interrompue à la demande de l'utilisateur."
                     : "Last operation cancelled: Opération interrompue à la demande de l'utilisateur.");

        const QStringList history = sandbox.history_since(mark);
        EXPECT_TRUE(has_line(history, "[info] Annulation demandée depuis la fenêtre : arrêt au prochain point sûr."));
        EXPECT_TRUE(has_line(history, "--- Flash interrompu : Opération interrompue à la demande de l'utilisateur"));
        // No erase was logged, the boot pins are inactive and the reset line is released:
        // cancelling before the erase leaves the unit as it was.
        EXPECT_TRUE(b.ecu().chip().erases().empty());
        EXPECT_TRUE(b.ecu().boot_pins_inactive());
        EXPECT_TRUE(b.ecu().chip().nrst());
        EXPECT_TRUE(b.view().flash_btn->isEnabled());
    }
}

TEST(JobArea, CancelDuringTheWriteReleasesTheUnitAndSaysItMustBeFlashedAgain)
{
    // Runs once with a job that opens its own connection, and once through the window's existing
    // connection.
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "through the window's connection" : "through the job's own connection");
        Sandbox sandbox;
        // Real chip times make the write last long enough to be cancelled partway through.
        BenchWindow b(real_chip_times());
        if (connected) {
            ASSERT_TRUE(b.connect());
        }
        b.choose_file(b.write_image(pattern(20000)));
        const int mark = sandbox.history_mark();
        b.click(b.view().flash_btn);
        // Waits until the history shows 2560 bytes written, so the cancel lands during the write.
        ASSERT_TRUE(wait_for([&] { return !sandbox.history_since(mark).filter("Écriture : 2560/").isEmpty(); }));
        b.click(b.tab().job_area()->cancel_button());
        const std::size_t before = b.dialogs().boxes.size();
        // Allows up to 60 s for the job to reach its safe point and report.
        ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
        const RecordingDialogs::Box &box = b.dialogs().boxes.back();
        EXPECT_EQ(box.kind, "warning");
        EXPECT_EQ(box.title, "Opération annulée");
        EXPECT_EQ(box.text, "Opération interrompue à la demande de l'utilisateur. Le calculateur contient un firmware "
                            "incomplet : il reste en mode bootloader et doit être flashé à nouveau.");
        // The status line keeps the whole message down to its last words.
        EXPECT_TRUE(b.view().status_label->text().endsWith("doit être flashé à nouveau.")) << "the line says it whole";

        EXPECT_TRUE(b.ecu().boot_pins_inactive());
        EXPECT_TRUE(b.ecu().chip().nrst());
        // An interrupted write never leaves the chip running the partial image.
        EXPECT_NE(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
        const QStringList history = sandbox.history_since(mark);
        EXPECT_TRUE(has_line(history, "Opération interrompue à la demande de l'utilisateur pendant l'écriture."));
        EXPECT_TRUE(has_line(history, "--- Flash interrompu : Opération interrompue"));
        // Cancelling neither opens nor closes the window's connection.
        EXPECT_EQ(b.app().connected(), connected) << "the connection stays as it was";
    }
}

// During a full erase, the status line repeats the elapsed time, and each repeat shows a later
// time.
TEST(JobArea, AFullEraseShowsHowLongItHasLasted)
{
    Sandbox sandbox;
    QStringList statuses;
    BenchWindow b(real_chip_times()); // the F405's mass erase takes 8 s
    // Collects every status text the app emits, in order.
    QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses << t; });
    // Answers yes to the erase question.
    b.dialogs().yes_no_answers = {true};
    b.click(b.view().erase_btn);
    EXPECT_EQ(b.tab().job_area()->card_title()->text(), "Effacement complet de la mémoire");
    // An erase has no file, so the card's file line is hidden.
    EXPECT_FALSE(b.tab().job_area()->card_file()->isVisibleTo(&b.app()));
    ASSERT_TRUE(b.wait_for_boxes(2, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().title, "Effacement réussi");
    // Keeps only the erase-progress lines that carry an elapsed time in whole seconds.
    const QStringList lasted = statuses.filter(QRegularExpression("^Effacement en cours\\.\\.\\. — depuis \\d+ s$"));
    ASSERT_GE(lasted.size(), 2) << statuses.join('\n').toStdString();
    // Compared as strings, the first elapsed-time line must sort before the last.
    EXPECT_LT(lasted.front(), lasted.back()) << "the time goes on";
}

// A chip that takes the erase and the write but refuses the read-back ends with a warning box, not
// a success or an error box.
TEST(JobArea, AFlashThatCouldNotBeVerifiedSaysSoOnTheLineAndInTheSummary)
{
    Sandbox sandbox;
    bench::BenchSettings settings;
    settings.read_protected = true; // the chip takes the erase and the write, and refuses the read-back
    BenchWindow b(settings);
    b.choose_file(b.write_image(pattern(3000)));
    QString status_at_box;
    b.dialogs().on_box = [&](const RecordingDialogs::Box &) { status_at_box = b.view().status_label->text(); };
    const int mark = sandbox.history_mark();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(2));
    b.dialogs().on_box = nullptr;
    const RecordingDialogs::Box &box = b.dialogs().boxes.back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, "Firmware écrit, non vérifié");
    EXPECT_TRUE(box.text.startsWith("Le calculateur a refusé la relecture de sa mémoire flash")) << box.text.toStdString();
    EXPECT_EQ(status_at_box, "Écrit, non vérifié.");
    // After the box, the status line keeps a summary that ends with the box's own text.
    EXPECT_EQ(b.view().status_label->text(), "Dernier flash : écrit, non vérifié — " + box.text);
    const QString closing = last_job_closing_line(sandbox.history_since(mark));
    // The history's closing line holds the box text, then " <- " and the causes.
    EXPECT_TRUE(closing.startsWith("--- Échec du flash : " + box.text + " <- ")) << closing.toStdString();
    EXPECT_FALSE(box.text.contains(" <- ")) << "the causes are for the history log";
    // A write that could not be verified does not make the chip start the image.
    EXPECT_NE(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application) << "an unverified image is not started";
}

// With two ECUs, every question box begins by naming the selected unit by its interface text.
TEST(JobArea, WithSeveralEcusEveryQuestionNamesTheUnitByWhatTellsItApart)
{
    Sandbox sandbox;
    bench::BenchSettings settings;
    settings.ecus = 2;
    // The timing model keeps the flash busy long enough for the close question to be asked during
    // it.
    settings.timing_model = true;
    BenchWindow b(settings);
    ASSERT_EQ(b.view().target_combo->count(), 2);
    // Selects the second unit, whose text carries a serial number.
    pick(b.view().target_combo, 1);
    const QString second = b.view().target_combo->currentText();
    EXPECT_TRUE(second.startsWith("VECU1 — n° de série ")) << second.toStdString();
    // The prefix each question to the user must begin with.
    const QString named = "Calculateur concerné : " + second + "\n\n";

    // The erase question, answered no: nothing starts.
    b.dialogs().yes_no_answers = {false};
    // Answered no: the question is the last box and no job starts.
    b.click(b.view().erase_btn);
    ASSERT_EQ(b.dialogs().boxes.back().kind, "yes_no");
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith(named + "Cette action efface")) << b.dialogs().boxes.back().text.toStdString();
    EXPECT_FALSE(b.app().busy());

    // An unusual file, answered yes, then the close question during its flash, answered no.
    Bytes odd = pattern(3000);
    odd[5] = 0x41; // reset handler behind a bootloader
    b.choose_file(b.write_image(odd));
    b.dialogs().yes_no_answers = {true};
    b.click(b.view().flash_btn);
    // The unusual-file question names the unit too. The yes answer starts the flash.
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith(named + "Le fichier .bin ne ressemble pas")) << b.dialogs().boxes.back().text.toStdString();
    ASSERT_TRUE(b.app().busy());
    // The card names the same unit as the questions.
    EXPECT_EQ(b.tab().job_area()->card_target()->text(), "Système : Tarsel — interface : " + second);
    b.dialogs().yes_no_answers = {false};
    // close() returns false while the job runs and the user answers no.
    EXPECT_FALSE(b.app().close());
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith(named + "Un flash ou un effacement est en cours.")) << b.dialogs().boxes.back().text.toStdString();
    const std::size_t before = b.dialogs().boxes.size();
    // The flash then finishes normally.
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
}
