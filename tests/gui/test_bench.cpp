// The virtual bench: the ECU follows the window's system, its serial port behaves as a USB one does when
// the cable is pulled, and the control window drives the bench.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "bench/bench_controls.h"
#include "bench_test_support.h"
#include "flasher_core/serial_link.h"

using namespace gui_test;
namespace serial_link = flasher_core::serial_link;

TEST(Bench, TheEcuFollowsTheWindowsSystemAndIsListedAsItsOwnKindOfPort)
{
    Sandbox sandbox;
    BenchWindow b;
    ASSERT_EQ(b.view().target_combo->count(), 1);
    EXPECT_EQ(b.view().target_combo->itemText(0), "VECU0 — Interface USB Compatible");

    pick(b.view().system_combo, system_index("uart_generic"));
    EXPECT_EQ(b.wiring.profile().id, "uart_generic");
    ASSERT_EQ(b.view().target_combo->count(), 1);
    EXPECT_EQ(b.view().target_combo->itemText(0), "VECU0 — USB Serial Port");

    pick(b.view().system_combo, system_index("solvane"));
    EXPECT_EQ(b.wiring.profile().id, "solvane");
    // Solvane's bridge drives the chip: connecting leaves it running its application, pins inactive.
    b.click(b.view().connect_btn);
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    EXPECT_TRUE(b.ecu().boot_pins_inactive());

    b.wiring.unplug();
    b.click(b.view().refresh_btn);
    EXPECT_EQ(b.view().target_combo->count(), 0);
    b.wiring.plug_in();
    b.click(b.view().refresh_btn);
    EXPECT_EQ(b.view().target_combo->count(), 1);
}

TEST(Bench, ThePulledPortFailsAndStaysDeadEvenWhenPluggedBack)
{
    bench::BenchWiring wiring;
    const flasher_core::Platform &platform = wiring.platform();
    EXPECT_THROW(platform.open_serial_link("COM1"), serial_link::SerialLinkError);
    auto link = platform.open_serial_link(wiring.port_name());
    EXPECT_NO_THROW(link->write({0x7F}));

    wiring.unplug();
    EXPECT_THROW(link->write({0x7F}), serial_link::SerialLinkError);
    EXPECT_THROW(link->read(1), serial_link::SerialLinkError);
    EXPECT_THROW(platform.open_serial_link(wiring.port_name()), serial_link::SerialLinkError);

    wiring.plug_in();
    EXPECT_THROW(link->write({0x7F}), serial_link::SerialLinkError);
    auto again = platform.open_serial_link(wiring.port_name());
    EXPECT_NO_THROW(again->write({0x7F}));
    link->close();
    EXPECT_FALSE(link->is_open());
}

TEST(Bench, TheControlWindowDrivesTheBench)
{
    Sandbox sandbox;
    BenchWindow b;
    bench::BenchControls controls(b.wiring, b.app());
    auto c = controls.view();
    EXPECT_EQ(c.ecu_label->text(), "Tarsel — port VECU0 du pont MCP2221");
    EXPECT_EQ(c.chip_combo->currentIndex(), 0);
    EXPECT_FALSE(c.boot_btn->isEnabled()) << "Tarsel's bridge enters the bootloader itself";

    // The cable.
    EXPECT_EQ(c.plug_btn->text(), "Débrancher le câble USB");
    b.click(c.plug_btn);
    EXPECT_FALSE(b.wiring.plugged());
    EXPECT_EQ(c.plug_btn->text(), "Rebrancher le câble USB");
    b.click(c.plug_btn);
    EXPECT_TRUE(b.wiring.plugged());

    // Chip options in place.
    c.read_protected->setChecked(true);
    EXPECT_TRUE(b.ecu().chip().read_protected());
    c.timing_model->setChecked(true);
    EXPECT_TRUE(b.wiring.settings().timing_model);

    // Another chip is another ECU: refused while connected, done when idle, options kept.
    b.click(b.view().connect_btn);
    ASSERT_TRUE(wait_for([&] { return b.app().connected(); }));
    controls.refresh();
    EXPECT_FALSE(c.chip_combo->isEnabled());
    b.click(b.view().connect_btn);
    controls.refresh();
    ASSERT_TRUE(c.chip_combo->isEnabled());
    pick(c.chip_combo, 1);
    EXPECT_EQ(b.wiring.settings().chip, "f103");
    EXPECT_EQ(b.ecu().chip().model().product_id, 0x410);
    EXPECT_TRUE(b.ecu().chip().read_protected());

    // The remote board's button, on a system whose bootloader is entered by hand.
    pick(b.view().system_combo, system_index("lunar_vale"));
    controls.refresh();
    EXPECT_EQ(c.ecu_label->text(), "Lunar Vale — port VECU0 du pont MCP2221");
    ASSERT_TRUE(c.boot_btn->isEnabled());
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::Application);
    b.click(c.boot_btn);
    b.ecu().chip().advance_to(b.ecu().clock().now());
    EXPECT_EQ(b.ecu().chip().state(), tovan::sim::Stm32SimState::AwaitingSync);
    controls.refresh();
    EXPECT_TRUE(c.state_label->text().startsWith("Puce : bootloader, attend la synchronisation"));
    // The ignition option as the bridge keeps it in its flash.
    EXPECT_TRUE(c.state_label->text().endsWith("Mémoire du pont : GP2 (voltage) bas")) << c.state_label->text().toStdString();
    auto stored = b.ecu().bridge().flash_gp();
    stored[2] = 0x10;
    b.ecu().bridge().set_flash_gp(stored);
    controls.refresh();
    EXPECT_TRUE(c.state_label->text().endsWith("Mémoire du pont : GP2 (voltage) haut"));

    // The generic USB system's board: restarted into its DFU bootloader.
    pick(b.view().system_combo, system_index("usb_generic"));
    controls.refresh();
    if (bench::BenchDfuChip::available()) {
        ASSERT_TRUE(c.boot_btn->isEnabled());
        b.wiring.dfu_chip().unplug();
        EXPECT_FALSE(b.wiring.dfu_chip().in_dfu_mode());
        b.click(c.boot_btn);
        EXPECT_TRUE(b.wiring.dfu_chip().in_dfu_mode());
        controls.refresh();
        EXPECT_EQ(c.state_label->text(), "Carte STM32F405 en USB : bootloader DFU");
    }
}
