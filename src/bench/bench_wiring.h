// The virtual bench: a simulated ECU behind every seam the main window's jobs go through, so the
// production window can flash, erase and connect without hardware. The bench program and the window's
// end-to-end tests build the same wiring.
//
// What the window sees, through the platform of its FlasherAppOptions:
// - the bridge: a HID backend that reaches the current ECU's MCP2221 (window connection and the
//   procedures' temporary controllers alike), sleeping on the ECU's clock;
// - the serial port: one port per ECU, named by the settings, that reaches its chip; it is listed as the
//   bridge's UART on the ECU models and as a plain USB serial adapter on the generic UART system, and
//   only while that ECU is plugged in;
// - a second ECU of the same system when the settings ask for it: its own bridge (another serial number,
//   another USB place), chip and port, so that two units can sit side by side as on a workshop bench;
// - the bootloader sessions: the ECU's clock (the real one: the window shows real progress);
// - dfu-util: the real tool, reaching the bench's DFU chip (bench_dfu.h) on the generic USB system;
// - the company website: a local HTTPS site whose downloads page publishes packs for three of the ECU
//   models (none for Solvane), so the import can be tried offline.
//
// The ECU follows the window's system: every time the window selects a system, a new virtual ECU is
// wired for it (the catalogue wires BOOT0 and RESET differently per system). A job that outlives the
// bench keeps what it uses alive, as it would on real hardware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dfu.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "gui/flasher_app.h"
#include "sim/virtual_ecu.h"
#include "sim/website/company_website.h"

namespace bench {

namespace detail {
struct BenchState;
} // namespace detail

// The chips the bench can put on the ECU.
struct ChipChoice {
    std::string id;    // "f405", "f103"
    std::string label; // shown in the bench controls
};
const std::vector<ChipChoice> &chip_choices();

struct BenchSettings {
    std::string chip = "f405";
    bool read_protected = false;
    // Byte times at 115200 baud, erase and programming times of the chip.
    bool timing_model = false;
    std::string port_name = "VECU0";
    // How many ECUs are on the bench (1 or 2); the second one is on second_port_name.
    int ecus = 1;
    std::string second_port_name = "VECU1";
};

class BenchWiring {
public:
    explicit BenchWiring(BenchSettings settings = {});
    BenchWiring(const BenchWiring &) = delete;
    BenchWiring &operator=(const BenchWiring &) = delete;

    // Serial port, listing, bridge and clock of whichever ECU is on the bench when they are used.
    const flasher_core::Platform &platform() const;
    // Puts a window on this bench's platform, and makes the ECU follow its system.
    void configure(gui::FlasherAppOptions &options);
    // Wires a new virtual ECU for `profile`, plugged in (the window does it through on_system_selected).
    void select_system(const flasher_core::systems::SystemProfile &profile);

    // ECU `which` (0: the first). Rebuilt by select_system and set_chip: do not keep the reference
    // across them.
    tovan::sim::VirtualEcu &ecu(int which = 0);
    int ecu_count() const;
    const flasher_core::systems::SystemProfile &profile() const;
    const BenchSettings &settings() const;
    const std::string &port_name(int which = 0) const;

    // The USB cable of ECU `which`. Unplugged, its bridge answers no more, its port leaves the listing and
    // its open serial port fails; the chip keeps its own supply. Plugging in again powers the bridge up.
    void unplug(int which = 0);
    void plug_in(int which = 0);
    bool plugged(int which = 0) const;
    // The remote board's boot button, on the systems whose bootloader is entered by hand.
    bool has_boot_button() const;
    void press_boot_button(double delay_s = 0.0);

    // Another chip on the ECUs: new ECUs are wired (only while no job uses the current ones).
    void set_chip(const std::string &chip_id);
    void set_read_protected(bool on);
    void set_timing_model(bool on);

    // The chip the generic USB system flashes through dfu-util; it stays the same across system switches.
    BenchDfuChip &dfu_chip() { return *dfu_chip_; }
    // The company website the import reads.
    tovan::sim::CompanyWebsite &website() { return *website_; }
    // The firmware of each pack the website publishes, by system id.
    static std::vector<std::uint8_t> published_firmware(const std::string &system_id);

private:
    std::shared_ptr<detail::BenchState> state_;
    std::shared_ptr<BenchDfuChip> dfu_chip_ = std::make_shared<BenchDfuChip>();
    std::shared_ptr<tovan::sim::CompanyWebsite> website_;
    flasher_core::Platform platform_; // its functions share state_
};

} // namespace bench
