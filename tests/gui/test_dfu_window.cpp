// The generic USB system in the window, on the bench's DfuSe chip: the real dfu-util lists, flashes and
// erases it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>

#include "bench_test_support.h"
#include "flasher_core/process_runner.h"
#include "gui/widgets.h"

namespace {

using namespace gui_test;

// The DFU devices listed every 200 ms rather than every few seconds: the list follows the board within a
// test's patience, and every test runs beside that listing.
gui::FlasherAppOptions fast_listing()
{
    gui::FlasherAppOptions options;
    options.dfu_listing_interval_ms = 200;
    return options;
}

// The bench window switched to the generic USB system, its first listing shown.
class DfuWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bench::BenchDfuChip::available())
            GTEST_SKIP() << "no simulated DFU chip on this platform";
        pick(b.view().system_combo, system_index("usb_generic"));
        ASSERT_TRUE(listed());
    }

    bool listed()
    {
        return wait_for([&] { return !b.tab().listing_running() && b.app().message_queue()->empty(); });
    }

    QStringList items() const
    {
        QStringList out;
        for (int i = 0; i < b.view().target_combo->count(); ++i)
            out << b.view().target_combo->itemText(i);
        return out;
    }

    // Runs the event loop until `count` boxes have been shown; whether a listing started during the job
    // meanwhile (seen starting: not running at the previous look, during the job).
    bool listing_started_during_job(std::size_t count)
    {
        bool started = false;
        bool was_running = true;
        EXPECT_TRUE(wait_for([&] {
            const bool running = b.tab().listing_running();
            if (b.tab().busy_state() && running && !was_running)
                started = true;
            was_running = running;
            return b.dialogs().boxes.size() >= count;
        }, 60000));
        return started;
    }

    Sandbox sandbox;
    BenchWindow b{{}, fast_listing()};
};

const QString F405_LABEL = QStringLiteral("0483:df11 (n° 3276386D3235)");

TEST_F(DfuWindow, ListsTheChipThenFlashesVerifiesAndRestartsIt)
{
    EXPECT_EQ(items(), QStringList{F405_LABEL});
    EXPECT_EQ(b.view().target_combo->currentIndex(), 0);
    EXPECT_TRUE(b.view().refresh_btn->isEnabled());

    const Bytes image = pattern(70000);
    b.choose_file(b.write_image(image));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    EXPECT_FALSE(b.view().flash_btn->isEnabled()); // busy at once
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    const auto &box = b.dialogs().boxes.back();
    EXPECT_EQ(box.kind, "info") << box.text.toStdString();
    EXPECT_EQ(box.title, "Flash réussi");

    const auto flash = b.wiring.dfu_chip().flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_FALSE(b.wiring.dfu_chip().in_dfu_mode()); // restarted into the application
    const QStringList history = sandbox.history();
    EXPECT_TRUE(history.contains("--- Début flash (DFU) : " + b.write_image(image) + " sur " + F405_LABEL
                                 + " (verify=True) ---"))
        << history.join('\n').toStdString();
    EXPECT_TRUE(history.contains("--- Flash (DFU) terminé avec succès (70000 octets) ---"));
    EXPECT_TRUE(history.contains("Vérification réussie : le contenu de la flash correspond au fichier .bin."));

    // Gone from the list once it runs its application; back after a reset into DFU mode.
    b.click(b.view().refresh_btn);
    ASSERT_TRUE(listed());
    EXPECT_TRUE(items().isEmpty());
    b.wiring.dfu_chip().enter_dfu_mode();
    b.click(b.view().refresh_btn);
    ASSERT_TRUE(listed());
    EXPECT_EQ(items(), QStringList{F405_LABEL});
}

TEST_F(DfuWindow, AnImageLargerThanTheAnnouncedFlashIsRefusedBeforeAnythingStarts)
{
    // 1 MiB is what the chip's layout announces: one byte more is refused, exactly 1 MiB would go.
    b.choose_file(b.write_image(Bytes(1024 * 1024 + 1, 0xFF), "big.bin"));
    const std::size_t before = b.dialogs().boxes.size();
    const int before_click = sandbox.history_mark();
    b.click(b.view().flash_btn);
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_TRUE(b.dialogs().boxes.back().text.contains("1024 Ko détectés")) << b.dialogs().boxes.back().text.toStdString();
    EXPECT_FALSE(b.app().busy());
    EXPECT_TRUE(b.view().flash_btn->isEnabled());
    const QStringList clicked = sandbox.history_since(before_click);
    EXPECT_EQ(clicked.filter("[dfu] Flash refusé (taille du firmware incompatible) : ").size(), 1)
        << clicked.join('\n').toStdString();
    EXPECT_TRUE(clicked.filter("--- Début flash").isEmpty());
    EXPECT_TRUE(b.wiring.dfu_chip().in_dfu_mode()); // nothing was run
}

TEST_F(DfuWindow, EraseShowsTheElapsedTimeAndLeavesTheChipInDfuMode)
{
    b.wiring.dfu_chip().preload_flash(Bytes(4096, 0x00));
    b.wiring.dfu_chip().set_mass_erase_time(std::chrono::milliseconds(3500)); // dfu-util says nothing meanwhile
    std::vector<QString> statuses;
    QObject::connect(&b.app(), &gui::FlasherApp::status_text_changed, [&](const QString &t) { statuses.push_back(t); });
    b.dialogs().yes_no_answers = {true};
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().erase_btn);
    ASSERT_TRUE(b.wait_for_boxes(before + 2, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info") << b.dialogs().boxes.back().text.toStdString();
    const auto flash = b.wiring.dfu_chip().flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t x) { return x == 0xFF; }));
    EXPECT_TRUE(b.wiring.dfu_chip().in_dfu_mode());
    const QRegularExpression lasted(" — depuis \\d+ s$");
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const QString &t) { return lasted.match(t).hasMatch(); }))
        << QStringList(statuses.begin(), statuses.end()).join('\n').toStdString();
    EXPECT_TRUE(sandbox.history().contains("--- Effacement (DFU) terminé avec succès ---"));
}

// "dfu-util -l" opens every DFU device: while a job writes the board, neither the language list nor the
// refresh button can be used to list them.
TEST_F(DfuWindow, NoListingRunsWhileAJobHoldsTheBoard)
{
    b.wiring.dfu_chip().set_mass_erase_time(std::chrono::milliseconds(1500));
    b.dialogs().yes_no_answers = {true};
    const std::size_t before = b.dialogs().boxes.size();
    const int start = sandbox.history_mark();
    b.click(b.view().erase_btn);
    ASSERT_TRUE(b.app().busy());
    EXPECT_FALSE(b.view().refresh_btn->isEnabled());
    EXPECT_FALSE(b.view().language_combo->isEnabled());
    pick(b.view().language_combo, 1);
    b.click(b.view().refresh_btn);
    EXPECT_FALSE(listing_started_during_job(before + 2));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info") << b.dialogs().boxes.back().text.toStdString();
    const QStringList during = sandbox.history_since(start);
    EXPECT_TRUE(during.filter("[dfu] dfu-util -l").isEmpty()) << during.join('\n').toStdString();
    EXPECT_EQ(b.app().language(), "fr");
    // Listing comes back with the board free again.
    EXPECT_TRUE(b.view().refresh_btn->isEnabled());
    b.click(b.view().refresh_btn);
    ASSERT_TRUE(listed());
    EXPECT_EQ(items(), QStringList{F405_LABEL});
}

// Unplugged, the board leaves the list; back in DFU mode, it comes back selected: no click either time.
TEST_F(DfuWindow, TheListFollowsTheBoardWithoutAClick)
{
    const int mark = sandbox.history_mark();
    b.wiring.dfu_chip().unplug();
    ASSERT_TRUE(wait_for([&] { return items().isEmpty(); }, 10000));
    EXPECT_EQ(b.view().target_combo->currentIndex(), -1);
    b.wiring.dfu_chip().enter_dfu_mode();
    ASSERT_TRUE(wait_for([&] { return items() == QStringList{F405_LABEL}; }, 10000))
        << items().join(", ").toStdString();
    EXPECT_EQ(b.view().target_combo->currentIndex(), 0);
    // What changed is logged once each time, not every listing's output.
    const QStringList lines = sandbox.history_since(mark);
    EXPECT_EQ(lines.filter("[dfu] "), (QStringList{"[dfu] 0 périphérique(s) DFU détecté(s) : ",
                                                   "[dfu] 1 périphérique(s) DFU détecté(s) : " + F405_LABEL}))
        << lines.join('\n').toStdString();
}

// A flashed board runs its application: it leaves the list as the job ends, without waiting for the next
// periodic listing (stopped here), and the next flash finds no device rather than dfu-util's failure.
TEST_F(DfuWindow, AFlashedBoardThatLeftDfuModeLeavesTheList)
{
    b.tab().listing_timer()->stop();
    b.choose_file(b.write_image(pattern(5000)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    EXPECT_FALSE(listing_started_during_job(before + 1));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info") << b.dialogs().boxes.back().text.toStdString();
    ASSERT_FALSE(b.wiring.dfu_chip().in_dfu_mode());
    ASSERT_TRUE(wait_for([&] { return items().isEmpty(); }, 10000));
    b.click(b.view().flash_btn);
    ASSERT_EQ(b.dialogs().boxes.size(), before + 2);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "warning");
    EXPECT_FALSE(b.app().busy());
}

// dfu-util's output is for support: the box says what happened in a sentence, the tool's last lines stay
// behind its "Détails" button, and the status line says the sentence alone.
TEST_F(DfuWindow, TheToolsOutputOfAFailureStaysBehindTheDetailsButton)
{
    b.wiring.dfu_chip().fail_write_at(0x1000);
    b.choose_file(b.write_image(pattern(20000)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    const RecordingDialogs::Box &box = b.dialogs().boxes.back();
    ASSERT_EQ(box.kind, "error") << box.text.toStdString();
    EXPECT_EQ(box.details_button, "Détails");
    EXPECT_TRUE(box.details.startsWith("Détail")) << box.details.toStdString();
    EXPECT_EQ(box.text, "dfu-util a échoué (code 74).");
    // The tool's lines are in the details, none of them in the box's text.
    const QStringList tool_lines = box.details.split('\n').mid(1);
    ASSERT_GE(tool_lines.size(), 3) << box.details.toStdString();
    for (const QString &line : tool_lines)
        EXPECT_FALSE(box.text.contains(line)) << line.toStdString();
    EXPECT_FALSE(box.text.contains("dfu-util 0.11"));
    EXPECT_FALSE(box.text.isEmpty());
    EXPECT_FALSE(b.view().status_label->text().contains(tool_lines.last()));
    // The history keeps the whole of it.
    EXPECT_FALSE(sandbox.history().filter(tool_lines.last()).isEmpty());

    // In English, the button says so.
    b.wiring.dfu_chip().enter_dfu_mode();
    pick(b.view().language_combo, 1);
    ASSERT_TRUE(wait_for([&] { return items() == QStringList{F405_LABEL}; }, 10000));
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(before + 2, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().details_button, "Details");
}

TEST_F(DfuWindow, WithoutAListedChipFlashAndEraseSayNoDeviceIsSelected)
{
    b.wiring.dfu_chip().unplug();
    b.click(b.view().refresh_btn);
    ASSERT_TRUE(listed());
    EXPECT_TRUE(items().isEmpty());
    b.choose_file(b.write_image(pattern(1000)));
    b.dialogs().yes_no_answers = {true};
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    b.click(b.view().erase_btn);
    ASSERT_EQ(b.dialogs().boxes.size(), before + 3); // warning; the erase question, then the warning
    EXPECT_EQ(b.dialogs().boxes[before].kind, "warning");
    EXPECT_EQ(b.dialogs().boxes[before + 1].kind, "yes_no");
    EXPECT_EQ(b.dialogs().boxes[before + 2].kind, "warning");
    EXPECT_EQ(b.dialogs().boxes[before + 2].text, b.dialogs().boxes[before].text);
    EXPECT_FALSE(b.app().busy());
}

} // namespace

// dfu-util missing: the box when the system is chosen, logged, and an empty list; the window never waits.
TEST(DfuWindowWithoutTool, SwitchingToTheGenericUsbSystemShowsTheToolIsMissing)
{
    Sandbox sandbox;
    QTemporaryDir empty;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), empty.path());
    FakePorts ports({});
    gui::FlasherAppOptions options = ports.options();
    options.platform.processes = std::make_shared<flasher_core::process_runner::QtProcessRunner>(env);
    TestWindow w(options);
    QElapsedTimer switching;
    switching.start();
    pick(w.view().system_combo, system_index("usb_generic"));
    EXPECT_LT(switching.elapsed(), 2000); // the tool is looked for in the background
    ASSERT_TRUE(wait_for([&] { return !w.tab().listing_running() && w.app->message_queue()->empty(); }));
    ASSERT_FALSE(w.dialogs->boxes.empty());
    EXPECT_EQ(w.dialogs->boxes.back().kind, "error");
    EXPECT_EQ(w.dialogs->boxes.back().title, "Outil dfu-util indisponible");
    EXPECT_EQ(w.view().target_combo->count(), 0);
    const QStringList history = sandbox.history();
    EXPECT_FALSE(history.filter("[dfu] ").isEmpty());
    EXPECT_FALSE(history.filter("[dfu] Échec de la liste des périphériques : ").isEmpty());
}
