/*
 * Checks the fixed configuration values and the catalogue of target systems: its order, lookup by
 * id, the error for an unknown id, each system's pin wiring and advanced options, and the
 * predicates derived from its interface and boot control. The tables pin down every catalogued
 * system, so adding or changing one means updating these rows.
 */
#include <gtest/gtest.h>

#include "flasher_core/config.h"
#include "flasher_core/systems.h"

namespace sys = flasher_core::systems;
namespace cfg = flasher_core::config;

TEST(Config, InactiveLevelsFollowActiveOnes)
{
    // Each inactive level is the opposite of its active one: BOOT0 is active high and reset is
    // active low.
    EXPECT_EQ(cfg::BOOT0_ACTIVE_LEVEL, 1);
    EXPECT_EQ(cfg::BOOT0_INACTIVE_LEVEL, 0);
    EXPECT_EQ(cfg::RESET_ACTIVE_LEVEL, 0);
    EXPECT_EQ(cfg::RESET_INACTIVE_LEVEL, 1);
    EXPECT_EQ(cfg::MCP2221_VID, 0x04D8);
    EXPECT_EQ(cfg::MCP2221_PID, 0x00DD);
    EXPECT_EQ(cfg::FLASH_START_ADDRESS, 0x08000000u);
    EXPECT_EQ(cfg::WRITE_BLOCK_SIZE, 256);
    // Even parity, consistent with the 11-bit byte time used in the simulator's timing test.
    EXPECT_STREQ(cfg::UART_PARITY, "E");
}

TEST(Config, DeploymentSettingsAreWellFormed)
{
    // rfind from position 0 is a starts-with check.
    EXPECT_EQ(std::string(cfg::COMPANY_URL).rfind("https://", 0), 0u) << cfg::COMPANY_URL;
    const std::string digest = cfg::ADVANCED_OPTIONS_PASSWORD_HASH;
    // The hash setting is either empty or exactly 64 characters long.
    EXPECT_TRUE(digest.empty() || digest.size() == 64) << digest;
}

TEST(Systems, CatalogueOrderAndLookup)
{
    const std::vector<std::string> expected{"tarsel", "velmont", "lunar_vale", "solvane", "uart_generic", "usb_generic"};
    EXPECT_EQ(sys::SYSTEM_ORDER(), expected);
    EXPECT_EQ(sys::SYSTEMS().size(), 6u);
    for (const auto &id : expected)
        EXPECT_EQ(sys::get(id).id, id);
    // Comparing addresses shows a lookup returns the catalogue's own entry, the same object
    // whichever way it is reached.
    EXPECT_EQ(&sys::get(sys::SYSTEM_ORDER().front()), &sys::get("tarsel"));
    EXPECT_EQ(sys::get("uart_generic").name_fr, "UART générique");
    EXPECT_EQ(sys::get("usb_generic").name_en, "Generic USB");
}

TEST(Systems, UnknownIdIsInvalidArgumentNamingIt)
{
    // Lookups match the id exactly, so a capitalised or space-padded id is unknown, and the
    // message ends with the id as given.
    for (const std::string id : {"", "Tarsel", "stm32", "tarsel "}) {
        try {
            sys::get(id);
            FAIL() << id;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "Système inconnu : " + id);
        }
    }
}

TEST(Systems, PinWiringAndDerivedProperties)
{
    struct Case {
        std::string id;
        std::set<int> managed;
        bool advanced;
        bool controller;
    };
    // Each row: the controller pins the system drives, whether it has advanced options, and
    // whether it uses the bridge controller; the two generic systems drive no pins.
    const Case cases[] = {
        {"tarsel", {0, 1}, false, true},     {"velmont", {0, 1}, true, true}, {"lunar_vale", {2}, true, true},
        {"solvane", {0, 1, 2, 3}, true, true}, {"uart_generic", {}, false, false}, {"usb_generic", {}, false, false},
    };
    for (const auto &c : cases) {
        const auto &p = sys::get(c.id);
        EXPECT_EQ(p.managed_mcp_pins(), c.managed) << c.id;
        EXPECT_EQ(p.has_advanced_options(), c.advanced) << c.id;
        EXPECT_EQ(p.uses_mcp2221_controller(), c.controller) << c.id;
    }
    const auto &velmont = sys::get("velmont");
    ASSERT_EQ(velmont.advanced_options.size(), 2u);
    // Each advanced option is a name paired with a pin number; velmont's two option pins are
    // exactly its managed pins {0, 1}.
    EXPECT_EQ(velmont.advanced_options[0], std::make_pair(std::string("mode"), 0));
    EXPECT_EQ(velmont.advanced_options[1], std::make_pair(std::string("voltage"), 1));
    const auto &solvane = sys::get("solvane");
    EXPECT_EQ(solvane.boot0_pin, 0);
    EXPECT_EQ(solvane.reset_pin, 1);
    EXPECT_EQ(solvane.option_pin("voltage"), 2);
    EXPECT_EQ(solvane.option_pin("mode"), 3);
    // lunar_vale drives only pin 2, and none of its pins is for BOOT0.
    EXPECT_FALSE(sys::get("lunar_vale").boot0_pin.has_value());
    EXPECT_FALSE(sys::get("uart_generic").mcu_family.has_value());
    EXPECT_EQ(sys::get("tarsel").mcu_family, "f4");
    EXPECT_EQ(sys::get("usb_generic").interface, sys::Interface::usb_dfu);
}

TEST(Systems, RoadAndBootEntryPredicates)
{
    struct Case {
        std::string id;
        const char *interface;
        const char *boot_control;
        bool serial;
        bool bridge_boot;
        bool manual_wait;
    };
    // From the rows: serial holds exactly for the uart systems, the bridge drives boot exactly
    // where boot control is mcp_gpio, and a manual wait needs both uart and manual, which is why
    // usb_generic is manual yet does not wait.
    const Case cases[] = {
        {"tarsel", "uart", "mcp_gpio", true, true, false},      {"velmont", "uart", "manual", true, false, true},
        {"lunar_vale", "uart", "manual", true, false, true},    {"solvane", "uart", "mcp_gpio", true, true, false},
        {"uart_generic", "uart", "manual", true, false, true},  {"usb_generic", "usb_dfu", "manual", false, false, false},
    };
    for (const auto &c : cases) {
        const auto &p = sys::get(c.id);
        EXPECT_STREQ(sys::to_string(p.interface), c.interface) << c.id;
        EXPECT_STREQ(sys::to_string(p.boot_control), c.boot_control) << c.id;
        EXPECT_EQ(p.uses_serial_bootloader(), c.serial) << c.id;
        // For every catalogued system, USB DFU is the exact complement of the serial bootloader.
        EXPECT_EQ(p.uses_usb_dfu(), !c.serial) << c.id;
        EXPECT_EQ(p.bridge_drives_boot(), c.bridge_boot) << c.id;
        EXPECT_EQ(p.waits_for_manual_boot(), c.manual_wait) << c.id;
    }
}
