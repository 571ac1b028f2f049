#include "flasher_core/systems.h"

#include <stdexcept>

namespace flasher_core::systems {

const SystemProfile TARSEL{
    "tarsel", "Tarsel", "Tarsel", "f4", BOOT_CONTROL_MCP_GPIO, INTERFACE_UART, 0, 1, {}, false, false};

// Velmont: mode on GP0 and voltage on GP1 (these pins are free of BOOT0/RESET there).
const SystemProfile VELMONT{
    "velmont", "Velmont", "Velmont", "f4", BOOT_CONTROL_MANUAL, INTERFACE_UART, std::nullopt, std::nullopt,
    {{OPTION_MODE, 0}, {OPTION_VOLTAGE, 1}}, true, false};

// Lunar Vale: GP0 and GP1 drive two LEDs from the bridge's factory settings and are never touched.
const SystemProfile LUNAR_VALE{
    "lunar_vale", "Lunar Vale", "Lunar Vale", "f4", BOOT_CONTROL_MANUAL, INTERFACE_UART, std::nullopt,
    std::nullopt, {{OPTION_VOLTAGE, 2}}, true, false};

const SystemProfile SOLVANE{
    "solvane", "Solvane", "Solvane", "f4", BOOT_CONTROL_MCP_GPIO, INTERFACE_UART, 0, 1,
    {{OPTION_VOLTAGE, 2}, {OPTION_MODE, 3}}, false, false};

const SystemProfile UART_GENERIC{
    "uart_generic", "UART générique", "Generic UART", std::nullopt, BOOT_CONTROL_MANUAL, INTERFACE_UART,
    std::nullopt, std::nullopt, {}, false, true};

const SystemProfile USB_GENERIC{
    "usb_generic", "USB générique", "Generic USB", std::nullopt, BOOT_CONTROL_MANUAL, INTERFACE_USB_DFU,
    std::nullopt, std::nullopt, {}, false, true};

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

const std::string &SystemProfile::name(const std::string &language) const
{
    return language == "en" ? name_en : name_fr;
}

std::optional<int> SystemProfile::option_pin(const std::string &option) const
{
    for (const auto &[key, pin] : advanced_options)
        if (key == option)
            return pin;
    return std::nullopt;
}

const std::map<std::string, SystemProfile> &SYSTEMS()
{
    static const std::map<std::string, SystemProfile> systems{
        {TARSEL.id, TARSEL},           {VELMONT.id, VELMONT},           {LUNAR_VALE.id, LUNAR_VALE},
        {SOLVANE.id, SOLVANE},         {UART_GENERIC.id, UART_GENERIC}, {USB_GENERIC.id, USB_GENERIC},
    };
    return systems;
}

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
