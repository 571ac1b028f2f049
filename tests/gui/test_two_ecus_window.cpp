// Two ECUs on the virtual bench, seen from the window: the interface list tells them apart; connecting,
// flashing and changing an ignition option reach the ECU of the chosen interface only (pin traces and
// requests of both bridges); unplugging the other one leaves the connection alone; and a pair that cannot
// be told apart is refused before anything is sent.
#include <QComboBox>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include "bench_test_support.h"
#include "gui/advanced_tab.h"

using namespace gui_test;

namespace {

constexpr std::uint32_t FLASH_BASE = 0x08000000;

bench::BenchSettings two_ecus()
{
    bench::BenchSettings settings;
    settings.ecus = 2;
    return settings;
}

bool connect_and_wait(BenchWindow &b)
{
    b.click(b.view().connect_btn);
    return wait_for([&] { return b.app().connected(); });
}

// No request ever reached this ECU's bridge, and its chip was never erased nor put into its bootloader.
void expect_untouched(BenchWindow &b, int which)
{
    tovan::sim::VirtualEcu &ecu = b.wiring.ecu(which);
    SCOPED_TRACE("ECU " + ecu.port_name());
    EXPECT_TRUE(ecu.bridge().requests().empty());
    EXPECT_TRUE(ecu.bridge().pin_trace().empty());
    EXPECT_EQ(ecu.bridge().open_handle_count(), 0);
    EXPECT_TRUE(ecu.chip().erases().empty());
    EXPECT_FALSE(ecu.chip().boot0());
}

void forget_power_up(BenchWindow &b)
{
    for (int i = 0; i < 2; ++i) {
        b.wiring.ecu(i).bridge().clear_trace();
        b.wiring.ecu(i).bridge().clear_requests();
    }
}

} // namespace

TEST(TwoEcusWindow, TheSecondEcuIsConnectedAndFlashedWithoutTouchingTheFirst)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus());
    QComboBox *ports = b.view().target_combo;
    ASSERT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->itemText(0), "VECU0 — n° de série VB1001");
    EXPECT_EQ(ports->itemText(1), "VECU1 — n° de série VB1002");
    pick(b.view().language_combo, 1);
    EXPECT_EQ(b.view().target_combo->itemText(1), "VECU1 — serial no. VB1002");
    pick(b.view().language_combo, 0);

    pick(b.view().target_combo, 1);
    forget_power_up(b);
    ASSERT_TRUE(connect_and_wait(b));
    EXPECT_EQ(b.wiring.ecu(1).bridge().open_handle_count(), 1);
    EXPECT_TRUE(sandbox.history().contains(
        "[connexion] Interface VECU1 reliée au pont n° de série VB1002 (même numéro de série, 2 ponts branchés)."));
    expect_untouched(b, 0);

    const Bytes image = pattern(3000, 5);
    const QString path = b.write_image(image);
    b.choose_file(path);
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(before + 1));
    EXPECT_EQ(b.dialogs().boxes.back().title, "Flash réussi");
    EXPECT_EQ(b.wiring.ecu(1).chip().flash_range(FLASH_BASE, image.size()), image);
    EXPECT_TRUE(b.wiring.ecu(1).boot_pins_inactive());
    EXPECT_FALSE(b.wiring.ecu(1).bridge().pin_trace().empty());
    EXPECT_TRUE(sandbox.history().contains("--- Début flash : " + path
                                           + " sur VECU1, pont n° de série VB1002 (système=tarsel, verify=True) ---"));
    expect_untouched(b, 0);
    EXPECT_TRUE(b.app().connected());
}

TEST(TwoEcusWindow, UnpluggingTheOtherEcuLeavesTheConnectionAlone)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus());
    pick(b.view().target_combo, 1);
    ASSERT_TRUE(connect_and_wait(b));

    b.wiring.unplug(0);
    // Several checks go by without a word.
    QTest::qWait(8 * BenchWindow::CHECK_INTERVAL_MS);
    EXPECT_TRUE(b.app().connected());
    EXPECT_TRUE(b.dialogs().boxes.empty());
    EXPECT_FALSE(sandbox.history().contains("Calculateur débranché de façon inattendue."));

    // Its own cable is seen at once, though another bridge is back on the bench.
    b.wiring.plug_in(0);
    b.wiring.unplug(1);
    ASSERT_TRUE(b.wait_for_boxes(1, 5000));
    EXPECT_EQ(b.dialogs().boxes[0].title, "Calculateur débranché");
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().target_combo->count(), 1);
}

TEST(TwoEcusWindow, AnIgnitionChangeLandsInTheChosenBridgeOnly)
{
    Sandbox sandbox;
    gui::FlasherAppOptions options;
    options.advanced_password_digest =
        QCryptographicHash::hash(QByteArrayLiteral("atelier-42"), QCryptographicHash::Sha256).toHex().toStdString();
    BenchWindow b(two_ecus(), options);
    pick(b.view().system_combo, system_index("solvane"));
    ASSERT_EQ(b.view().target_combo->count(), 2);
    pick(b.view().target_combo, 1);
    gui::AdvancedTab &tab = *b.app().advanced_tab();
    tab.password_entry()->setText("atelier-42");
    QTest::keyClick(tab.password_entry(), Qt::Key_Return);
    forget_power_up(b);
    const auto first_flash = b.wiring.ecu(0).bridge().flash_gp();
    ASSERT_TRUE(connect_and_wait(b));
    ASSERT_TRUE(wait_for([&] { return !b.app().busy_advanced() && b.app().message_queue()->empty(); }));

    b.dialogs().yes_no_answers = {true};
    tab.choice("12V")->click();
    ASSERT_TRUE(wait_for([&] { return !b.app().busy_advanced() && b.app().message_queue()->empty(); }));
    EXPECT_EQ(b.dialogs().boxes.back().text, "Réglage appliqué et vérifié avec succès.");
    EXPECT_EQ(b.wiring.ecu(1).bridge().flash_gp()[2], 0x10);
    EXPECT_EQ(b.wiring.ecu(0).bridge().flash_gp(), first_flash);
    expect_untouched(b, 0);
}

TEST(TwoEcusWindow, APairThatCannotBeToldApartIsRefusedBeforeAnythingIsSent)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus());
    // Factory bridges on a platform that cannot say where each one is plugged.
    for (int i = 0; i < 2; ++i) {
        b.wiring.ecu(i).bridge().set_serial_enumeration(false);
        b.wiring.ecu(i).bridge().set_usb_location("");
    }
    b.click(b.view().refresh_btn);
    ASSERT_EQ(b.view().target_combo->count(), 2);
    EXPECT_EQ(b.view().target_combo->itemText(1), "VECU1 — Interface USB Compatible");
    pick(b.view().target_combo, 1);
    forget_power_up(b);

    b.click(b.view().connect_btn);
    ASSERT_TRUE(b.wait_for_boxes(1));
    EXPECT_EQ(b.dialogs().boxes[0].kind, "error");
    EXPECT_EQ(b.dialogs().boxes[0].title, "Calculateur non identifié");
    EXPECT_EQ(b.dialogs().boxes[0].text,
              "2 calculateurs sont branchés et celui de l'interface VECU1 n'a pas pu être identifié : rien ne lui a "
              "été envoyé. Débranche les autres calculateurs pour ne garder que celui-ci, puis réessaie.");
    EXPECT_FALSE(b.app().connected());
    EXPECT_TRUE(sandbox.history().contains(
        "[connexion] Pont MCP2221 de l'interface VECU1 non identifié parmi 2 ponts branchés : le port VECU1 ne donne "
        "ni numéro de série ni emplacement USB. Aucune broche pilotée, rien n'est écrit."));

    b.choose_file(b.write_image(pattern(1000, 2)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.wait_for_boxes(before + 1));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_TRUE(b.dialogs().boxes.back().text.contains("celui de l'interface VECU1 n'a pas pu être identifié"))
        << b.dialogs().boxes.back().text.toStdString();
    expect_untouched(b, 0);
    expect_untouched(b, 1);
}

namespace {

gui::FlasherAppOptions with_password()
{
    gui::FlasherAppOptions options;
    options.advanced_password_digest =
        QCryptographicHash::hash(QByteArrayLiteral("atelier-42"), QCryptographicHash::Sha256).toHex().toStdString();
    return options;
}

gui::AdvancedTab &unlocked_tab(BenchWindow &b)
{
    gui::AdvancedTab &tab = *b.app().advanced_tab();
    tab.password_entry()->setText("atelier-42");
    QTest::keyClick(tab.password_entry(), Qt::Key_Return);
    return tab;
}

bool advanced_idle(BenchWindow &b)
{
    return wait_for([&] { return !b.app().busy_advanced() && b.app().message_queue()->empty(); });
}

} // namespace

// Connected with VECU0 selected, then VECU1 picked in the list. The connection belongs to VECU0: picking VECU1 closes it first, and a change made after connecting again lands in VECU1,
// named by the tab, the question and the history line.
TEST(TwoEcusWindow, PickingTheOtherInterfaceWhileConnectedDisconnectsFirst)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus(), with_password());
    pick(b.view().system_combo, system_index("solvane"));
    ASSERT_EQ(b.view().target_combo->count(), 2);
    gui::AdvancedTab &tab = unlocked_tab(b);
    ASSERT_TRUE(connect_and_wait(b));
    ASSERT_TRUE(advanced_idle(b));
    EXPECT_EQ(tab.unit_label()->text(), "Connecté à VECU0 (n° de série VB1001)");
    const auto first_flash = b.wiring.ecu(0).bridge().flash_gp();
    const auto second_flash = b.wiring.ecu(1).bridge().flash_gp();

    // Picking the connected unit's own interface again changes nothing.
    pick(b.view().target_combo, 0);
    EXPECT_TRUE(b.app().connected());

    pick(b.view().target_combo, 1);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    EXPECT_EQ(b.view().connect_btn->text(), "Se connecter");
    EXPECT_EQ(sandbox.history().last(), "Déconnecté du calculateur.");
    EXPECT_EQ(tab.unit_label()->text(), "Aucun calculateur connecté.");
    EXPECT_EQ(b.wiring.ecu(0).bridge().open_handle_count(), 0);
    EXPECT_TRUE(b.wiring.ecu(0).boot_pins_inactive());
    EXPECT_TRUE(b.dialogs().boxes.empty());

    // A change now goes nowhere: the values read from the first unit are gone, the choices disabled.
    EXPECT_EQ(tab.voltage_choice(), "");
    EXPECT_FALSE(tab.voltage_row()->isEnabled());
    tab.choice("12V")->click();
    EXPECT_TRUE(b.dialogs().boxes.empty());
    EXPECT_EQ(tab.voltage_choice(), "");

    forget_power_up(b);
    ASSERT_TRUE(connect_and_wait(b));
    ASSERT_TRUE(advanced_idle(b));
    EXPECT_EQ(tab.unit_label()->text(), "Connecté à VECU1 (n° de série VB1002)");
    // A refresh keeps the connected unit's interface selected, not simply the first entry.
    b.click(b.view().refresh_btn);
    EXPECT_EQ(b.view().target_combo->currentIndex(), 1);
    EXPECT_TRUE(b.app().connected());
    b.dialogs().yes_no_answers = {true};
    tab.choice("12V")->click();
    ASSERT_TRUE(advanced_idle(b));
    const auto &question = b.dialogs().boxes[b.dialogs().boxes.size() - 2];
    EXPECT_EQ(question.kind, "yes_no");
    EXPECT_EQ(question.text, "Appliquer ce nouveau réglage d'allumage au calculateur de VECU1 (n° de série VB1002) ?\n\n"
                             "Allumage : 12V, smart");
    EXPECT_EQ(b.dialogs().boxes.back().text, "Réglage appliqué et vérifié avec succès.");
    EXPECT_EQ(b.wiring.ecu(1).bridge().flash_gp()[2], 0x10);
    EXPECT_NE(b.wiring.ecu(1).bridge().flash_gp(), second_flash);
    EXPECT_EQ(b.wiring.ecu(0).bridge().flash_gp(), first_flash);
    expect_untouched(b, 0);
    EXPECT_TRUE(sandbox.history().contains("Réglage avancé appliqué sur VECU1, pont n° de série VB1002 : Allumage : 12V, smart"))
        << sandbox.history().join("\n").toStdString();

    // A failure names it as well.
    b.wiring.ecu(1).bridge().inject({.kind = tovan::sim::FaultKind::status, .command = 0xB1, .value = 0x03});
    b.dialogs().yes_no_answers = {true};
    tab.choice("5V")->click();
    ASSERT_TRUE(advanced_idle(b));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_EQ(tab.voltage_choice(), "12V");
    EXPECT_EQ(sandbox.history().filter("Échec du réglage avancé sur VECU1, pont n° de série VB1002 : ").size(), 1);
    expect_untouched(b, 0);
}

TEST(TwoEcusWindow, TheUnitIsNamedByItsUsbPlaceWhenItHasNoSerialNumber)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus(), with_password());
    pick(b.view().system_combo, system_index("lunar_vale"));
    for (int i = 0; i < 2; ++i) {
        b.wiring.ecu(i).bridge().set_serial_enumeration(false);
        b.wiring.ecu(i).bridge().set_usb_location("1-1." + std::to_string(i + 2));
    }
    b.click(b.view().refresh_btn);
    ASSERT_EQ(b.view().target_combo->count(), 2);
    EXPECT_EQ(b.view().target_combo->itemText(1), "VECU1 — USB 1-1.3");
    pick(b.view().target_combo, 1);
    gui::AdvancedTab &tab = unlocked_tab(b);
    ASSERT_TRUE(connect_and_wait(b));
    ASSERT_TRUE(advanced_idle(b));
    EXPECT_EQ(tab.unit_label()->text(), "Connecté à VECU1 (USB 1-1.3)");
    b.dialogs().yes_no_answers = {false};
    tab.choice("12V")->click();
    EXPECT_EQ(b.dialogs().boxes.back().text,
              "Appliquer ce nouveau réglage d'allumage au calculateur de VECU1 (USB 1-1.3) ?\n\nAllumage : 12V");
}

namespace {

// The interfaces listed every 50 ms rather than every 2 s.
gui::FlasherAppOptions fast_listing()
{
    gui::FlasherAppOptions options;
    options.serial_listing_interval_ms = 50;
    return options;
}

} // namespace

// A unit plugged in or out shows in the list without a click; the unit selected stays selected while it is
// there; each change is logged once.
TEST(TwoEcusWindow, TheListFollowsTheCablesAndKeepsTheSelectedUnit)
{
    Sandbox sandbox;
    BenchWindow b(two_ecus(), fast_listing());
    QComboBox *ports = b.view().target_combo;
    ASSERT_EQ(ports->count(), 2);
    pick(ports, 1);
    const int mark = sandbox.history_mark();

    b.wiring.unplug(0);
    ASSERT_TRUE(wait_for([&] { return ports->count() == 1; }, 5000));
    EXPECT_EQ(b.tab().selected_port_device(), "VECU1");
    EXPECT_EQ(ports->itemText(0), "VECU1 — Interface USB Compatible"); // alone, it needs no serial number
    b.wiring.plug_in(0);
    ASSERT_TRUE(wait_for([&] { return ports->count() == 2; }, 5000));
    EXPECT_EQ(b.tab().selected_port_device(), "VECU1");
    EXPECT_EQ(ports->itemText(0), "VECU0 — n° de série VB1001");

    // The selected unit gone, the one left is selected.
    b.wiring.unplug(1);
    ASSERT_TRUE(wait_for([&] { return ports->count() == 1; }, 5000));
    EXPECT_EQ(b.tab().selected_port_device(), "VECU0");

    QTest::qWait(300); // listings that find nothing new say nothing
    const QStringList listed = sandbox.history_since(mark).filter("port(s) série détecté(s)");
    ASSERT_EQ(listed.size(), 3) << listed.join('\n').toStdString();
    EXPECT_TRUE(listed[0].startsWith("1 port(s) série détecté(s) : VECU1 ("));
    EXPECT_TRUE(listed[1].startsWith("2 port(s) série détecté(s) : VECU0 ("));
    EXPECT_TRUE(listed[2].startsWith("1 port(s) série détecté(s) : VECU0 ("));
}

// While a job drives a unit the list stays as the job started with it; it catches up once the job is over.
TEST(TwoEcusWindow, TheListIsNotListedAgainWhileAJobRuns)
{
    Sandbox sandbox;
    bench::BenchSettings settings = real_chip_times();
    settings.ecus = 2;
    BenchWindow b(settings, fast_listing());
    QComboBox *ports = b.view().target_combo;
    ASSERT_EQ(ports->count(), 2);
    b.choose_file(b.write_image(pattern(24 * 1024, 3)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.tab().busy_state());
    b.wiring.unplug(1);
    bool changed_during_job = false;
    ASSERT_TRUE(wait_for([&] {
        if (b.tab().busy_state() && ports->count() != 2)
            changed_during_job = true;
        return b.dialogs().boxes.size() > before;
    }, 60000));
    EXPECT_FALSE(changed_during_job);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info") << b.dialogs().boxes.back().text.toStdString();
    EXPECT_TRUE(wait_for([&] { return ports->count() == 1; }, 5000));
    EXPECT_EQ(b.tab().selected_port_device(), "VECU0");
}
