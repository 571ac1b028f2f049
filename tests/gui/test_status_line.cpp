// What the status line tells during and after a job besides the phase labels: the bytes written and
// read back with the time left, the instruction during a bootloader entered by hand, and the summary of
// the last job kept once its box is closed, in each language.
#include <QCheckBox>
#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <gmock/gmock.h>

#include "bench_test_support.h"
#include "gui/job_status.h"
#include "gui/texts.h"

using namespace gui_test;
using flasher_core::BootWait;
using flasher_core::TransferCount;
using flasher_core::TransferStep;
using Clock = flasher_core::Platform::Clock;

namespace {

QString number(const char *language, qulonglong n)
{
    return QLocale(QString::fromUtf8(language) == "en" ? QLocale::English : QLocale::French).toString(n);
}

constexpr int LANGUAGE_EN = 1; // position of "en" in the language selector

} // namespace

TEST(StatusLine, TheTimeLeftComesFromTheRateMeasuredInEachStep)
{
    Sandbox sandbox;
    const gui::Texts fr("fr");
    const Clock::time_point t0{};
    using std::chrono::milliseconds;
    struct Step {
        TransferCount count;
        Clock::time_point at;
        std::optional<double> left;
    };
    // 64 KiB written at 8 KiB/s once past the first block, then read back four times faster; a new step is
    // measured afresh, and nothing is estimated before a second of it has been measured.
    const Step steps[] = {
        {{TransferStep::writing, 256, 65536}, t0, std::nullopt},
        {{TransferStep::writing, 4352, 65536}, t0 + milliseconds(500), std::nullopt},
        {{TransferStep::writing, 16640, 65536}, t0 + milliseconds(2000), 48896.0 / 8192.0},
        {{TransferStep::writing, 65536, 65536}, t0 + milliseconds(7969), 0.0},
        {{TransferStep::verifying, 4096, 65536}, t0 + milliseconds(9000), std::nullopt},
        {{TransferStep::verifying, 36864, 65536}, t0 + milliseconds(10000), 28672.0 / 32768.0},
    };
    gui::TransferEstimate estimate;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.count.done);
        estimate.add(step.count, step.at);
        const std::optional<double> left = estimate.seconds_left();
        ASSERT_EQ(left.has_value(), step.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *step.left, 1e-9);
        }
    }
    EXPECT_EQ(gui::transfer_text(fr, estimate.last(), estimate.seconds_left()),
              "Vérification : " + number("fr", 36864) + " / " + number("fr", 65536) + " octets — reste environ 1 s");
    EXPECT_EQ(gui::transfer_text(gui::Texts("en"), {TransferStep::writing, 1000, 100000}, 990.0),
              "Writing: 1,000 / 100,000 bytes — about 16 min 30 s left");
    EXPECT_EQ(gui::transfer_text(fr, {TransferStep::writing, 256, 65536}, std::nullopt),
              "Écriture : 256 / " + number("fr", 65536) + " octets");
}

TEST(StatusLine, DurationsReadInSecondsThenMinutes)
{
    const std::pair<double, const char *> cases[] = {
        {0.0, "0 s"}, {0.4, "0 s"}, {59.4, "59 s"}, {59.6, "1 min 00 s"}, {65.0, "1 min 05 s"}, {3725.0, "62 min 05 s"}, {-3.0, "0 s"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(gui::duration_text(seconds), text) << seconds;
}

TEST(StatusLine, TheBootloaderWaitKeepsItsInstructionAndNeverCountsPastItsLimit)
{
    Sandbox sandbox;
    const gui::Texts fr("fr");
    const gui::Texts en("en");
    const QString fr_instruction = "Mets le calculateur en mode bootloader maintenant (bouton de la carte ou cavalier BOOT0) — attente : ";
    const std::pair<BootWait, const char *> cases[] = {
        {{0.0, 60.0}, "0 s / 60 s"}, {{12.7, 60.0}, "12 s / 60 s"}, {{59.9, 60.0}, "59 s / 60 s"},
        {{60.0, 60.0}, "60 s / 60 s"}, {{61.5, 60.0}, "60 s / 60 s"}, {{3.2, 2.0}, "2 s / 2 s"},
    };
    for (const auto &[wait, counter] : cases)
        EXPECT_EQ(gui::boot_wait_text(fr, wait), fr_instruction + counter) << wait.elapsed_s;
    EXPECT_EQ(gui::boot_wait_text(en, {12.7, 60.0}),
              "Put the ECU into bootloader mode now (board button or BOOT0 jumper) — waiting: 12 s / 60 s");
}

TEST(StatusLine, DuringAManualBootWaitTheInstructionStaysWithTheCounterUntilTheChipAnswers)
{
    Sandbox sandbox;
    QStringList statuses; // outlives the window, which may still report while it ends
    BenchWindow b;
    pick(b.view().system_combo, system_index("velmont"));
    b.choose_file(b.write_image(pattern(3000)));
    QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses << t; });
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    // Nobody presses the button for a while: the line goes on saying what to do.
    ASSERT_TRUE(wait_for([&] { return statuses.filter(" — attente : ").size() >= 3; }))
        << statuses.join('\n').toStdString();
    b.wiring.press_boot_button();
    ASSERT_TRUE(b.wait_for_boxes(before + 1));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info");

    const qsizetype first = statuses.indexOf("Connexion...") + 1;
    const qsizetype answered = statuses.indexOf("Lecture des informations du composant...");
    ASSERT_GT(first, 0);
    ASSERT_GT(answered, first + 1);
    int previous = 0;
    for (qsizetype i = first; i < answered; ++i) {
        const QRegularExpressionMatch m =
            QRegularExpression("^Mets le calculateur en mode bootloader maintenant \\(bouton de la carte ou cavalier "
                               "BOOT0\\) — attente : (\\d+) s / 60 s$")
                .match(statuses[i]);
        ASSERT_TRUE(m.hasMatch()) << statuses[i].toStdString();
        const int seconds = m.captured(1).toInt();
        EXPECT_GE(seconds, previous);
        EXPECT_LE(seconds, 60);
        previous = seconds;
    }
}

TEST(StatusLine, ALongWriteShowsItsBytesAndTheTimeLeftInTheLanguageOfTheWindow)
{
    Sandbox sandbox;
    bench::BenchSettings settings;
    settings.timing_model = true; // 115200 baud: long enough to measure a rate
    QStringList statuses;
    BenchWindow b(settings);
    b.choose_file(b.write_image(pattern(30000)));
    QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses << t; });
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    const QRegularExpression fr_line("^Écriture : [\\d\u202f]+ / " + number("fr", 30000) + " octets — reste environ \\d+ s$");
    ASSERT_TRUE(wait_for([&] { return statuses.indexOf(fr_line) >= 0; }, 60000)) << statuses.join('\n').toStdString();

    // Switched to English mid-write: the bytes read in English at once, with the time left.
    pick(b.view().language_combo, LANGUAGE_EN);
    EXPECT_TRUE(b.view().status_label->text().startsWith("Writing: ") || b.view().status_label->text().startsWith("Verifying: "))
        << b.view().status_label->text().toStdString();
    const QRegularExpression en_line("^(Writing|Verifying): [\\d,]+ / 30,000 bytes — about \\d+ s left$");
    ASSERT_TRUE(wait_for([&] { return statuses.indexOf(en_line) >= 0; }, 60000)) << statuses.join('\n').toStdString();
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info");
}

TEST(StatusLine, TheSummaryStaysAfterTheBoxFollowsTheLanguageAndGoesWhenTheNextJobStarts)
{
    Sandbox sandbox;
    QStringList statuses;
    BenchWindow b;
    b.choose_file(b.write_image(pattern(3000)));
    b.view().verify_check->setChecked(false);
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(2));
    const QRegularExpression fr_summary("^Dernier flash : " + number("fr", 3000) + " octets écrits \\(sans vérification\\) en \\d+ s\\.$");
    EXPECT_TRUE(fr_summary.match(b.view().status_label->text()).hasMatch()) << b.view().status_label->text().toStdString();
    // Nothing else changes it: a refresh of the list, another file.
    b.click(b.view().refresh_btn);
    b.choose_file(b.write_image(pattern(4000), "other.bin"));
    EXPECT_TRUE(fr_summary.match(b.view().status_label->text()).hasMatch()) << b.view().status_label->text().toStdString();

    pick(b.view().language_combo, LANGUAGE_EN);
    EXPECT_TRUE(QRegularExpression("^Last flash: 3,000 bytes written \\(not verified\\) in \\d+ s\\.$")
                    .match(b.view().status_label->text())
                    .hasMatch())
        << b.view().status_label->text().toStdString();

    // The next job replaces it from its start; an erase sums itself up in turn.
    b.dialogs().yes_no_answers = {true};
    QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses << t; });
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().erase_btn);
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_EQ(statuses.first(), "Operation in progress...");
    ASSERT_TRUE(b.wait_for_boxes(before + 2));
    EXPECT_TRUE(QRegularExpression("^Last full erase completed in \\d+ s\\.$").match(b.view().status_label->text()).hasMatch())
        << b.view().status_label->text().toStdString();
}

TEST(StatusLine, ALongFailureIsCutToTheLineNotWideningTheWindow)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    TestWindow w(ports.options());
    w.app->show();
    const int width = w.app->width();
    const QString message = QString("La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse 0x08000400. ").repeated(3);
    w.app->message_queue()->post(gui::JobError{message.toStdString()});
    ASSERT_TRUE(wait_for([&] { return w.dialogs->boxes.size() == 1; }));
    QApplication::processEvents();
    gui::StatusLabel *line = w.view().status_label;
    EXPECT_EQ(line->text(), ("Dernière opération en échec : " + message).simplified());
    EXPECT_EQ(line->toolTip(), line->text());
    EXPECT_EQ(w.app->width(), width);
    EXPECT_TRUE(line->displayed_text().endsWith(QChar(0x2026)));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->displayed_text()), line->contentsRect().width());
}
