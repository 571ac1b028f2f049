// The connection to the ECU's bridge from the window, on the virtual bench: the connect button's states,
// the connection job, disconnecting, the unplug check, system switches, closing the window, and the
// rule that two jobs never drive the bridge at once.
#include <QComboBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QPushButton>
#include <QTest>
#include <gmock/gmock.h>
#include <algorithm>
#include <chrono>
#include <thread>

#include "bench_test_support.h"
#include "gui/widgets.h"

using namespace gui_test;
using ::testing::Contains;

namespace {

constexpr std::uint32_t FLASH_BASE = 0x08000000;

bool connect_and_wait(BenchWindow &b)
{
    b.click(b.view().connect_btn);
    return wait_for([&] { return b.app().connected(); });
}

QString role(QWidget *widget)
{
    return widget->property("role").toString();
}

int count_prefix(const QStringList &history, const QString &prefix)
{
    return static_cast<int>(std::count_if(history.begin(), history.end(),
                                          [&](const QString &line) { return line.startsWith(prefix); }));
}

// Index of the first line starting with `prefix`, or the number of lines.
int count_until(const QStringList &history, const QString &prefix)
{
    return static_cast<int>(std::find_if(history.begin(), history.end(),
                                         [&](const QString &line) { return line.startsWith(prefix); }) -
                            history.begin());
}

int index_of(const QStringList &history, const QString &line)
{
    return static_cast<int>(history.indexOf(line));
}

} // namespace

TEST(Connection, ConnectsInTheBackgroundAndDisconnectsOnASecondClick)
{
    Sandbox sandbox;
    BenchWindow b;
    QPushButton *button = b.view().connect_btn;
    EXPECT_EQ(button->text(), "Se connecter");
    EXPECT_EQ(role(button), "");

    const int before_connecting = sandbox.history_mark();
    b.click(button);
    EXPECT_EQ(button->text(), "Connexion...");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(b.app().connecting());
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    EXPECT_FALSE(b.app().connecting());
    EXPECT_EQ(button->text(), "Connecté");
    EXPECT_EQ(role(button), "connected");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 1);
    EXPECT_THAT(sandbox.history_since(before_connecting), Contains("Connexion établie avec le calculateur."));
    EXPECT_TRUE(b.dialogs().boxes.empty());

    // A language change keeps the connection and says so in the new language.
    pick(b.view().language_combo, 1);
    EXPECT_TRUE(b.app().connected());
    EXPECT_EQ(button->text(), "Connected");
    pick(b.view().language_combo, 0);

    const int before_disconnecting = sandbox.history_mark();
    b.click(button);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(button->text(), "Se connecter");
    EXPECT_EQ(role(button), "");
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 0);
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    EXPECT_EQ(b.ecu().bridge().pin_level(0), 0); // BOOT0 driven low
    EXPECT_EQ(b.ecu().bridge().pin_level(1), 1); // RESET driven high
    EXPECT_EQ(sandbox.history_since(before_disconnecting).filter("Déconnecté"), QStringList{"Déconnecté du calculateur."});
    EXPECT_TRUE(b.dialogs().boxes.empty());
}

TEST(Connection, WithoutAnEcuTheButtonComesBackAndTheBoxSaysWhatToCheck)
{
    Sandbox sandbox;
    BenchWindow b;
    b.wiring.unplug();
    QPushButton *button = b.view().connect_btn;
    b.click(button);
    EXPECT_EQ(button->text(), "Connexion...");
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(b.wait_for_boxes(1));
    const auto &box = b.dialogs().boxes[0];
    EXPECT_EQ(box.kind, "error");
    EXPECT_EQ(box.title, "Connexion impossible");
    EXPECT_EQ(box.text, "Impossible de communiquer avec le calculateur. Vérifie qu'il est bien branché et qu'aucun "
                        "autre logiciel ne l'utilise déjà.");
    EXPECT_FALSE(b.app().connecting());
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(button->text(), "Se connecter");
    EXPECT_TRUE(button->isEnabled());
    // The technical cause is in the history log only.
    const QStringList failed = sandbox.history().filter(QRegularExpression("^Échec de connexion : "));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].contains("Aucun calculateur détecté.")) << failed[0].toStdString();
}

TEST(Connection, AnUnplugWhileIdleIsSeenAtTheNextCheck)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_TRUE(connect_and_wait(b));
    ASSERT_EQ(b.view().target_combo->count(), 1);
    b.wiring.unplug();
    QElapsedTimer seen;
    seen.start();
    ASSERT_TRUE(b.wait_for_boxes(1, 5000));
    // Within a few check periods (100 ms here, 2 s in the program).
    EXPECT_LT(seen.elapsed(), 10 * BenchWindow::CHECK_INTERVAL_MS);
    const auto &box = b.dialogs().boxes[0];
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, "Calculateur débranché");
    EXPECT_EQ(box.text, "ECU déconnecté. Rebranche-le puis clique sur \"Se connecter\".");
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().connect_btn->text(), "Se connecter");
    EXPECT_EQ(b.view().target_combo->count(), 0) << "the list was made again";
    // The unplug, then the list made again because of it.
    const QStringList history = sandbox.history();
    const int unplugged = index_of(history, "Calculateur débranché de façon inattendue.");
    ASSERT_GE(unplugged, 0);
    EXPECT_THAT(history.mid(unplugged + 1), Contains("0 port(s) série détecté(s) : "));

    // Never reopened by itself.
    b.wiring.plug_in();
    QTest::qWait(3 * BenchWindow::CHECK_INTERVAL_MS);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.dialogs().boxes.size(), 1u);
}

TEST(Connection, AFlashUsesTheOpenConnectionAndLeavesItOpen)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_TRUE(connect_and_wait(b));
    const int opened = count_prefix(sandbox.history(), "[connexion] Profil actif");
    const Bytes image = pattern(3000);
    b.choose_file(b.write_image(image));
    b.click(b.view().flash_btn);
    EXPECT_FALSE(b.view().connect_btn->isEnabled());
    ASSERT_TRUE(b.wait_for_boxes(2));
    EXPECT_EQ(b.dialogs().boxes[1].title, "Flash réussi");
    EXPECT_EQ(count_prefix(sandbox.history(), "[connexion] Profil actif"), opened) << "no temporary connection";
    EXPECT_TRUE(b.app().connected());
    EXPECT_EQ(b.view().connect_btn->text(), "Connecté");
    EXPECT_TRUE(b.view().connect_btn->isEnabled());
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 1);
    EXPECT_EQ(b.ecu().chip().flash_range(FLASH_BASE, image.size()), image);
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application);
}

TEST(Connection, AnUnplugDuringAFlashShowsTheJobsErrorAloneAndClosesTheConnection)
{
    Sandbox sandbox;
    bench::BenchSettings settings;
    settings.timing_model = true; // the cable goes while blocks are being written
    BenchWindow b(settings);
    ASSERT_TRUE(connect_and_wait(b));
    b.choose_file(b.write_image(pattern(20000)));
    std::vector<std::pair<std::string, bool>> boxes; // kind, still connected when it opened
    std::vector<QString> texts;
    b.dialogs().on_box = [&](const RecordingDialogs::Box &box) {
        boxes.emplace_back(box.kind, b.app().connected());
        texts.push_back(box.text);
    };
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(wait_for([&] { return !sandbox.history().filter("Écriture : 2560/").isEmpty(); }));
    b.wiring.unplug();
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    // Several checks of the connection pass while the box is open and after it: none adds a box.
    QTest::qWait(BenchWindow::CHECK_INTERVAL_MS * 5);
    b.dialogs().on_box = nullptr;
    // The job's own error, naming the lost link, is the one box; the connection went with the cable.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (std::pair<std::string, bool>{"error", false}));
    EXPECT_TRUE(texts[0].startsWith("La liaison avec le calculateur a été perdue pendant l'écriture"))
        << texts[0].toStdString();
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().connect_btn->text(), "Se connecter");
    EXPECT_EQ(b.view().target_combo->count(), 0) << "the list follows the cable";
    EXPECT_EQ(sandbox.history().filter("Calculateur débranché de façon inattendue.").size(), 1);
}

TEST(Connection, ASystemSwitchClosesTheConnectionAndTheNewSystemStartsDisconnected)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_TRUE(connect_and_wait(b));
    // The bridge of the ECU that leaves the bench, kept to look at it afterwards.
    const auto old_backend = b.ecu().hid_backend();
    tovan::sim::Mcp2221Sim &old_bridge = b.ecu().bridge();
    old_bridge.clear_trace();

    pick(b.view().system_combo, system_index("solvane"));
    EXPECT_EQ(b.app().profile().id, "solvane");
    EXPECT_EQ(b.wiring.profile().id, "solvane");
    EXPECT_EQ(old_bridge.open_handle_count(), 0);
    EXPECT_EQ(old_bridge.pin_level(0), 0);
    EXPECT_EQ(old_bridge.pin_level(1), 1);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().connect_btn->text(), "Se connecter");
    const QStringList history = sandbox.history();
    const int closed = index_of(history, "Déconnecté (changement de système).");
    ASSERT_GE(closed, 0);
    EXPECT_LT(closed, index_of(history, "Système changé : Solvane"));
    EXPECT_TRUE(b.dialogs().boxes.empty());

    // The new system connects to its own ECU.
    ASSERT_TRUE(connect_and_wait(b));
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 1);
}

TEST(Connection, ASwitchIsRefusedWhileConnecting)
{
    Sandbox sandbox;
    BenchWindow b;
    b.click(b.view().connect_btn);
    pick(b.view().system_combo, system_index("velmont")); // the connection job's result is not handled yet
    ASSERT_EQ(b.dialogs().boxes.size(), 1u);
    EXPECT_EQ(b.dialogs().boxes[0].text, "Termine l'opération en cours avant de changer de système.");
    EXPECT_EQ(b.view().system_combo->currentIndex(), 0);
    EXPECT_EQ(b.app().profile().id, "tarsel");
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
}

TEST(Connection, AFlashStartedWhileConnectingWaitsForTheBridge)
{
    Sandbox sandbox;
    BenchWindow b;
    // Slow answers: without the bridge lock the two jobs' exchanges would interleave.
    b.ecu().bridge().set_response_latency(std::chrono::milliseconds(15));
    b.choose_file(b.write_image(pattern(2000)));
    b.click(b.view().connect_btn);
    b.click(b.view().flash_btn);
    EXPECT_EQ(b.view().status_label->text(), "Opération en cours...");
    ASSERT_TRUE(b.wait_for_boxes(2));
    EXPECT_EQ(b.dialogs().boxes[1].title, "Flash réussi");
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    EXPECT_FALSE(b.ecu().bridge().overlap_detected());

    // The flash began once the connection was made; it opened its own connection, as it started without one.
    const QStringList history = sandbox.history();
    const int connected = index_of(history, "Connexion établie avec le calculateur.");
    ASSERT_GE(connected, 0);
    EXPECT_LT(connected, count_until(history, "Firmware chargé"));
    EXPECT_EQ(count_prefix(history, "[connexion] Profil actif"), 2);
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 1) << "the job's own connection is released";
}

TEST(Connection, ClosingTheWindowWhileIdleReleasesTheBootPins)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_TRUE(connect_and_wait(b));
    // An erase leaves BOOT0 active (the chip waits in its bootloader for the next flash).
    b.dialogs().yes_no_answers = {true};
    b.click(b.view().erase_btn);
    ASSERT_TRUE(b.wait_for_boxes(2));
    ASSERT_EQ(b.ecu().bridge().pin_level(0), 1);

    b.app().close();
    EXPECT_FALSE(b.app().isVisible());
    EXPECT_EQ(b.ecu().bridge().pin_level(0), 0);
    EXPECT_EQ(b.ecu().bridge().pin_level(1), 1);
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 0);
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
}

TEST(Connection, ClosingTheWindowAfterAnUnplugStillCloses)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_TRUE(connect_and_wait(b));
    b.wiring.unplug();
    b.app().close();
    EXPECT_FALSE(b.app().isVisible());
    EXPECT_TRUE(b.dialogs().boxes.empty());
}

TEST(Connection, ClosingTheWindowAtTheEndOfASessionDuringAJobNeverCutsABridgeOperationShort)
{
    Sandbox sandbox;
    // With the chip's real times the serial part of the job lasts long enough for the window to get
    // in between two bridge operations.
    bench::BenchSettings settings;
    settings.timing_model = true;
    BenchWindow b(settings);
    ASSERT_TRUE(connect_and_wait(b));
    b.choose_file(b.write_image(pattern(600)));
    b.click(b.view().flash_btn);
    // Close while the job holds RESET active for its pulse into the bootloader, as the system does when the
    // session ends and the job has not stopped in its grace time (none here): nothing is asked then.
    ASSERT_TRUE(b.catch_reset_pulse());
    b.app().on_session_ending(0);
    b.app().close();
    EXPECT_TRUE(std::none_of(b.dialogs().boxes.begin(), b.dialogs().boxes.end(),
                             [](const RecordingDialogs::Box &box) { return box.kind == "yes_no"; }));
    // The pulse was finished before the window let go: the chip is not held in reset, and the
    // connection was not released under the job (BOOT0 still active).
    EXPECT_EQ(b.ecu().bridge().pin_level(1), 1);
    EXPECT_TRUE(b.ecu().chip().nrst());
    EXPECT_FALSE(b.app().isVisible());

    // The program leaves by an immediate exit here, the job parked on the bridge the window kept (unless it
    // had already ended). A window destroyed instead (as every test's end does) gives the bridge back and
    // waits for the job, which was asked to stop: it ends at its next safe point, with its exit steps, and
    // nothing of it runs once the window is gone (the bench goes right after).
    b.window.app.reset();
    EXPECT_TRUE(b.ecu().chip().nrst());
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 0) << "the job's and the window's hold on the bridge are gone";
    EXPECT_GE(count_prefix(sandbox.history(), "--- Flash interrompu : "), 1);
}

TEST(Connection, DestroyingTheWindowDuringAFlashStopsTheJobAtASafePointAndWaitsForIt)
{
    Sandbox sandbox;
    BenchWindow b(real_chip_times());
    ASSERT_TRUE(connect_and_wait(b));
    b.choose_file(b.write_image(pattern(20000)));
    b.click(b.view().flash_btn);
    ASSERT_TRUE(wait_for([&] { return !sandbox.history().filter("Écriture : 2560/").isEmpty(); }));
    ASSERT_TRUE(b.app().busy());
    // No close, no question: the owner simply destroys the window, as a test's end does.
    b.window.app.reset();
    // The job was over when the window had gone: it stopped between two blocks and ran its exit steps.
    const QStringList job = last_job_frame(sandbox.history());
    ASSERT_FALSE(job.isEmpty());
    EXPECT_TRUE(job.last().startsWith("--- Flash interrompu : ")) << job.join('\n').toStdString();
    EXPECT_TRUE(b.ecu().boot_pins_inactive());
    EXPECT_TRUE(b.ecu().chip().nrst());
    EXPECT_NE(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application) << "a partial image never runs";
    EXPECT_EQ(b.ecu().bridge().open_handle_count(), 0);
    const int lines = static_cast<int>(sandbox.history().size());
    QTest::qWait(300);
    EXPECT_EQ(sandbox.history().size(), lines) << "nothing writes after the window";
}

namespace {

bench::BenchSettings two_ecus(bool timing_model = false)
{
    bench::BenchSettings settings;
    settings.ecus = 2;
    settings.timing_model = timing_model;
    return settings;
}

} // namespace

// The connection belongs to one unit: picking another interface closes it on the normal path, logged as a
// click on the button is; the same interface again changes nothing.
TEST(Connection, PickingAnotherInterfaceDisconnectsFirst)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus());
    ASSERT_TRUE(connect_and_wait(b));
    pick(b.view().target_combo, 0);
    EXPECT_TRUE(b.app().connected());

    pick(b.view().target_combo, 1);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    EXPECT_EQ(b.view().connect_btn->text(), "Se connecter");
    EXPECT_EQ(sandbox.history().last(), "Déconnecté du calculateur.");
    EXPECT_EQ(b.wiring.ecu(0).bridge().open_handle_count(), 0);
    EXPECT_TRUE(b.wiring.ecu(0).boot_pins_inactive());
    EXPECT_TRUE(b.dialogs().boxes.empty());

    // Not reopened by itself; the next connection is to the interface picked.
    QTest::qWait(3 * BenchWindow::CHECK_INTERVAL_MS);
    EXPECT_FALSE(b.app().connected());
    ASSERT_TRUE(connect_and_wait(b));
    EXPECT_EQ(b.wiring.ecu(1).bridge().open_handle_count(), 1);
    EXPECT_EQ(b.wiring.ecu(0).bridge().open_handle_count(), 0);
}

TEST(Connection, PickingAnotherInterfaceIsRefusedWhileConnecting)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus());
    pick(b.view().target_combo, 1);
    b.click(b.view().connect_btn);
    // The connection job's result is not handled yet: the list stays on the interface it is opening,
    // through a pick and a refresh alike.
    pick(b.view().target_combo, 0);
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    b.click(b.view().refresh_btn);
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    EXPECT_EQ(b.wiring.ecu(1).bridge().open_handle_count(), 1);
    EXPECT_EQ(b.wiring.ecu(0).bridge().open_handle_count(), 0);
}

TEST(Connection, PickingAnotherInterfaceIsRefusedWhileAJobDrivesTheUnit)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus(true)); // the chip's real times: the job lasts long enough to pick during it
    ASSERT_TRUE(connect_and_wait(b));
    b.choose_file(b.write_image(pattern(20000)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(wait_for([&] { return !sandbox.history().filter("Écriture : 2560/").isEmpty(); }));
    pick(b.view().target_combo, 1);
    EXPECT_EQ(b.view().target_combo->currentIndex(), 0);
    EXPECT_TRUE(b.app().connected());
    ASSERT_TRUE(b.wait_for_boxes(before + 1, 60000));
    EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
    EXPECT_TRUE(b.app().connected());
    EXPECT_FALSE(sandbox.history().contains("Déconnecté du calculateur."));
    EXPECT_EQ(b.wiring.ecu(1).bridge().open_handle_count(), 0);

    // Once the job is over, the pick goes through.
    pick(b.view().target_combo, 1);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
}
