/*
 * Six catalogue profiles are fixed here as constants built with designated initializers, so every
 * field left out keeps the default from systems.h. SYSTEMS() copies them into a map keyed by id on
 * its first call, SYSTEM_ORDER() gives the display order as a separate list of ids, and get()
 * finds a profile by id. The member functions derive their answers from advanced_options and the
 * optional BOOT0/RESET pins.
 */
#include "flasher_core/systems.h"

#include <stdexcept>

namespace flasher_core::systems {

// The bridge drives BOOT0 on GP0 and RESET on GP1, so managed_mcp_pins() gives {0, 1}.
const SystemProfile TARSEL{
    .id = "tarsel",
    .name_fr = "Tarsel",
    .name_en = "Tarsel",
    .mcu_family = "f4",
    .boot_control = BootControl::mcp_gpio,
    .interface = Interface::uart,
    .boot0_pin = 0,
    .reset_pin = 1,
};

// Velmont: mode on GP0 and voltage on GP1 (these pins are free of BOOT0/RESET there).
const SystemProfile VELMONT{
    .id = "velmont",
    .name_fr = "Velmont",
    .name_en = "Velmont",
    .mcu_family = "f4",
    .boot_control = BootControl::manual,
    .interface = Interface::uart,
    .advanced_options = {{OPTION_MODE, 0}, {OPTION_VOLTAGE, 1}},
    .remote_board = true,
};

// Lunar Vale: GP0 and GP1 drive two LEDs from the bridge's factory settings and are never touched.
const SystemProfile LUNAR_VALE{
    .id = "lunar_vale",
    .name_fr = "Lunar Vale",
    .name_en = "Lunar Vale",
    .mcu_family = "f4",
    .boot_control = BootControl::manual,
    .interface = Interface::uart,
    .advanced_options = {{OPTION_VOLTAGE, 2}},
    .remote_board = true,
};

// Boot lines on GP0/GP1 plus voltage on GP2 and mode on GP3: managed_mcp_pins() gives {0, 1, 2, 3}
// and option_pin("mode") gives 3.
const SystemProfile SOLVANE{
    .id = "solvane",
    .name_fr = "Solvane",
    .name_en = "Solvane",
    .mcu_family = "f4",
    .boot_control = BootControl::mcp_gpio,
    .interface = Interface::uart,
    .boot0_pin = 0,
    .reset_pin = 1,
    .advanced_options = {{OPTION_VOLTAGE, 2}, {OPTION_MODE, 3}},
};

// No pins and no MCU family: managed_mcp_pins() is empty, and is_generic makes
// uses_mcp2221_controller() false.
const SystemProfile UART_GENERIC{
    .id = "uart_generic",
    .name_fr = "UART générique",
    .name_en = "Generic UART",
    .boot_control = BootControl::manual,
    .interface = Interface::uart,
    .is_generic = true,
};

// Although boot_control is manual, waits_for_manual_boot() is false because the interface is not
// the serial bootloader.
const SystemProfile USB_GENERIC{
    .id = "usb_generic",
    .name_fr = "USB générique",
    .name_en = "Generic USB",
    .boot_control = BootControl::manual,
    .interface = Interface::usb_dfu,
    .is_generic = true,
};

const char *to_string(BootControl boot_control)
{
    switch (boot_control) {
    case BootControl::mcp_gpio:
        return "mcp_gpio";
    case BootControl::manual:
        return "manual";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum.
    return "?";
}

const char *to_string(Interface interface)
{
    switch (interface) {
    case Interface::uart:
        return "uart";
    case Interface::usb_dfu:
        return "usb_dfu";
    }
    return "?";
}

// The set merges duplicate pins and keeps them sorted; VELMONT, which has no boot pins, gives {0,
// 1} from its options alone.
std::set<int> SystemProfile::managed_mcp_pins() const
{
    std::set<int> pins;
    for (const auto &[key, pin] : advanced_options)
        pins.insert(pin);
    if (boot0_pin)
        pins.insert(*boot0_pin);
    if (reset_pin)
        pins.insert(*reset_pin);
    return pins;
}

// The match is exact, so "EN" or "en_US" also gives the French name.
const std::string &SystemProfile::name(const std::string &language) const
{
    return language == "en" ? name_en : name_fr;
}

// A linear scan that returns the first matching key; LUNAR_VALE has no mode option, so
// option_pin("mode") returns nothing.
std::optional<int> SystemProfile::option_pin(const std::string &option) const
{
    for (const auto &[key, pin] : advanced_options)
        if (key == option)
            return pin;
    return std::nullopt;
}

// std::map orders its keys alphabetically, which is why the display order is kept in
// SYSTEM_ORDER() instead.
const std::map<std::string, SystemProfile> &SYSTEMS()
{
    static const std::map<std::string, SystemProfile> systems{
        {TARSEL.id, TARSEL},           {VELMONT.id, VELMONT},           {LUNAR_VALE.id, LUNAR_VALE},
        {SOLVANE.id, SOLVANE},         {UART_GENERIC.id, UART_GENERIC}, {USB_GENERIC.id, USB_GENERIC},
    };
    return systems;
}

// These ids must match the keys of SYSTEMS(), or get() throws for the missing one.
const std::vector<std::string> &SYSTEM_ORDER()
{
    static const std::vector<std::string> order{
        "tarsel", "velmont", "lunar_vale", "solvane", "uart_generic", "usb_generic"};
    return order;
}

const SystemProfile &get(const std::string &system_id)
{
    const auto &all = SYSTEMS();
    auto it = all.find(system_id);
    if (it == all.end())
        throw std::invalid_argument("Système inconnu : " + system_id);
    return it->second;
}

} // namespace flasher_core::systems
