// The fixed catalogue of systems the program can flash, and how each uses its MCP2221 bridge.
// The pin wiring is safety data: a wrong assignment can damage the ECU hardware.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace flasher_core::systems {

inline constexpr char OPTION_VOLTAGE[] = "voltage";
inline constexpr char OPTION_MODE[] = "mode";

// How the chip enters its bootloader: the bridge's GP pins drive BOOT0 and RESET, or the user does it
// (boot button, BOOT0 jumper) while the program waits.
enum class BootControl { mcp_gpio, manual };
// The road into the chip: the serial bootloader (AN3155) or USB DFU through dfu-util.
enum class Interface { uart, usb_dfu };

// The catalogue's names ("mcp_gpio", "manual"; "uart", "usb_dfu").
const char *to_string(BootControl boot_control);
const char *to_string(Interface interface);

struct SystemProfile {
    std::string id;
    std::string name_fr;
    std::string name_en;
    std::optional<std::string> mcu_family{};
    BootControl boot_control = BootControl::manual;
    Interface interface = Interface::uart;
    std::optional<int> boot0_pin{};
    std::optional<int> reset_pin{};
    // Option key -> GP pin, in catalogue order.
    std::vector<std::pair<std::string, int>> advanced_options{};
    bool remote_board = false;
    bool is_generic = false;

    // Every decision on the road and the boot entry goes through these, never through the raw fields.
    bool uses_serial_bootloader() const { return interface == Interface::uart; }
    bool uses_usb_dfu() const { return interface == Interface::usb_dfu; }
    // The bridge puts the chip into its bootloader and restarts it (BOOT0/RESET on GP pins).
    bool bridge_drives_boot() const { return boot_control == BootControl::mcp_gpio; }
    // The serial bootloader is entered by hand while the program waits for it.
    bool waits_for_manual_boot() const { return uses_serial_bootloader() && !bridge_drives_boot(); }

    bool has_advanced_options() const { return !advanced_options.empty(); }
    bool uses_mcp2221_controller() const { return !is_generic; }
    // Pins whose level the program may set; any other pin keeps what the bridge's flash gives it.
    std::set<int> managed_mcp_pins() const;

    // The display name in the given language ("en" gives name_en, anything else name_fr).
    const std::string &name(const std::string &language) const;
    // Pin carrying the given option, if this system has it.
    std::optional<int> option_pin(const std::string &option) const;
};

extern const SystemProfile TARSEL;
extern const SystemProfile VELMONT;
extern const SystemProfile LUNAR_VALE;
extern const SystemProfile SOLVANE;
extern const SystemProfile UART_GENERIC;
extern const SystemProfile USB_GENERIC;

// id -> profile.
const std::map<std::string, SystemProfile> &SYSTEMS();
// Display order; the first one is selected at start.
const std::vector<std::string> &SYSTEM_ORDER();

// The profile of that id; std::invalid_argument "Système inconnu : {id}" otherwise.
const SystemProfile &get(const std::string &system_id);

} // namespace flasher_core::systems
