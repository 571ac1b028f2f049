// What the job area tells during and after a job besides the phase labels: the bytes written and read
// back, the percentage and the time left of the whole job, the instruction during a bootloader entered by
// hand, and the summary of the last job kept once its box is closed, in each language.
#include <QCheckBox>
#include <QLabel>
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

TEST(StatusLine, OneTimeLeftForTheWholeJobMeasuredFromItsFirstBytes)
{
    Sandbox sandbox;
    const Clock::time_point t0{};
    using std::chrono::milliseconds;
    struct Step {
        double fraction;
        Clock::time_point at;
        std::optional<double> left;
    };
    // Writing fills 70 % of the bar at 10 % a second, verifying the rest twice as fast. The estimate is one
    // for the whole job: it goes on through the change of step instead of starting again, and says nothing
    // before a second has been measured.
    const Step steps[] = {
        {0.05, t0, std::nullopt},
        {0.10, t0 + milliseconds(500), std::nullopt},
        {0.15, t0 + milliseconds(1000), 8.5},
        {0.70, t0 + milliseconds(6500), 3.0},
        {0.80, t0 + milliseconds(7000), 0.2 * 7.0 / 0.75},
        {1.00, t0 + milliseconds(8000), 0.0},
    };
    gui::JobEstimate estimate;
    EXPECT_FALSE(estimate.seconds_left());
    for (const Step &step : steps) {
        SCOPED_TRACE(step.fraction);
        estimate.add(step.fraction, step.at);
        const std::optional<double> left = estimate.seconds_left();
        ASSERT_EQ(left.has_value(), step.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *step.left, 1e-9);
        }
    }
    // A bar that does not move gives no rate to go by.
    gui::JobEstimate still;
    still.add(0.3, t0);
    still.add(0.3, t0 + milliseconds(5000));
    EXPECT_FALSE(still.seconds_left());

    const gui::Texts fr("fr");
    const gui::Texts en("en");
    EXPECT_EQ(gui::progress_text(fr, 42, 65.0), "42 % — temps restant estimé : 1 min 05 s");
    EXPECT_EQ(gui::progress_text(en, 42, 65.0), "42% — estimated time left: 1 min 05 s");
    EXPECT_EQ(gui::progress_text(fr, 7, std::nullopt), "7 %");
    EXPECT_EQ(gui::transfer_text(fr, {TransferStep::verifying, 36864, 65536}),
              "Vérification : " + number("fr", 36864) + " / " + number("fr", 65536) + " octets");
    EXPECT_EQ(gui::transfer_text(en, {TransferStep::writing, 1000, 100000}), "Writing: 1,000 / 100,000 bytes");
    EXPECT_EQ(gui::elapsed_text(fr, "Effacement en cours...", 9.7), "Effacement en cours... — depuis 9 s");
    EXPECT_EQ(gui::elapsed_text(en, "Effacement en cours...", 75.0), "Effacement en cours... — for 1 min 15 s");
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

TEST(StatusLine, ALongWriteShowsItsBytesThePercentageAndOneTimeLeftInTheLanguageOfTheWindow)
{
    for (const char *language : {"fr", "en"}) {
        SCOPED_TRACE(language);
        Sandbox sandbox;
        sandbox.write_settings(QByteArray("{\"language\": \"") + language + "\"}");
        bench::BenchSettings settings;
        settings.timing_model = true; // 115200 baud: long enough to measure a rate
        QStringList statuses;
        QStringList progress_texts;
        BenchWindow b(settings);
        b.choose_file(b.write_image(pattern(30000)));
        QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses << t; });
        QLabel *progress_text = b.tab().job_area()->progress_text();
        QObject::connect(b.tab().job_area(), &gui::JobArea::progress_text_changed,
                         [&](const QString &t) { progress_texts << t; });
        const std::size_t before = b.dialogs().boxes.size();
        b.click(b.view().flash_btn);
        ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
        EXPECT_EQ(b.dialogs().boxes.back().kind, "info");

        const bool fr = QString(language) == "fr";
        const QRegularExpression bytes(fr ? "^(Écriture|Vérification) : [\\d\u202f]+ / " + number("fr", 30000) + " octets$"
                                          : "^(Writing|Verifying): [\\d,]+ / 30,000 bytes$");
        EXPECT_GE(statuses.indexOf(bytes), 0) << statuses.join('\n').toStdString();
        // The time left is the whole job's: it never climbs back when verification follows writing.
        const QRegularExpression left(fr ? "^(\\d+) % — temps restant estimé : (\\d+) s$"
                                         : "^(\\d+)% — estimated time left: (\\d+) s$");
        int last_percent = -1;
        int last_left = 1 << 30;
        int estimates = 0;
        for (const QString &text : progress_texts) {
            const QRegularExpressionMatch m = left.match(text);
            if (!m.hasMatch())
                continue;
            ++estimates;
            EXPECT_GE(m.captured(1).toInt(), last_percent) << text.toStdString();
            EXPECT_LE(m.captured(2).toInt(), last_left + 1) << text.toStdString(); // a second of jitter
            last_percent = m.captured(1).toInt();
            last_left = m.captured(2).toInt();
        }
        EXPECT_GE(estimates, 3) << progress_texts.join('\n').toStdString();
        EXPECT_EQ(progress_text->text(), "") << "no percentage once the job is over";
    }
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

TEST(StatusLine, ALongFailureWrapsWholeWithoutWideningTheWindow)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    TestWindow w(ports.options());
    w.app->show();
    const int width = w.app->width();
    const QString message =
        QString("La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse 0x08000400. ").repeated(3)
        + "Le calculateur contient un firmware incomplet : il reste en mode bootloader et doit être flashé à nouveau.";
    w.app->message_queue()->post(gui::JobError{message.toStdString()});
    ASSERT_TRUE(wait_for([&] { return w.dialogs->boxes.size() == 1; }));
    gui::StatusLabel *line = w.view().status_label;
    ASSERT_TRUE(wait_for([&] { return line->text().startsWith("Dernière opération en échec : "); }));
    // Laid out again with the new text: the line grows to the lines it needs.
    const auto needed_height = [&] {
        return line->fontMetrics().boundingRect(line->contentsRect(), Qt::TextWordWrap, line->text()).height();
    };
    EXPECT_TRUE(wait_for([&] { return needed_height() <= line->contentsRect().height(); }, 2000))
        << needed_height() << " > " << line->contentsRect().height();
    EXPECT_EQ(line->text(), ("Dernière opération en échec : " + message).simplified());
    EXPECT_EQ(w.app->width(), width);
    // Every word is painted, over as many lines as it takes: the end of the sentence is there to read.
    EXPECT_TRUE(line->wordWrap());
    EXPECT_TRUE(line->toolTip().isEmpty()) << "nothing needs a tooltip to be read";
    const QRect needed = line->fontMetrics().boundingRect(line->contentsRect(), Qt::TextWordWrap, line->text());
    EXPECT_GT(needed.height(), 2 * line->fontMetrics().height()) << "the text takes several lines";
    EXPECT_LE(needed.height(), line->contentsRect().height()) << "and the line is as tall as they are";
    EXPECT_LE(needed.width(), line->contentsRect().width());
}
