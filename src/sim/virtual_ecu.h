// A whole ECU in simulation: the MCP2221 bridge and the STM32 wired as the catalogue wires them.
//
// Tarsel and Solvane: GP0 drives BOOT0 and GP1 drives NRST. A pin the bridge does not drive (not a GPIO
// output, bridge unplugged) falls back to the board's resistors: BOOT0 pulled down, NRST pulled up.
// Velmont and Lunar Vale: no bridge pin reaches the chip; the remote board's button puts it into its
// bootloader (press_boot_button). Generic modes: the chip alone, with a plain serial adapter.
//
// The bridge's UART is the chip's serial side: opening the port named port_name() through the ECU's
// platform reaches the chip. The chip starts running its application (BOOT0 low at power-up).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/flash_worker.h"
#include "flasher_core/platform.h"
#include "flasher_core/serial_link.h"
#include "flasher_core/systems.h"
#include "sim/mcp2221_sim.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"
#include "sim/virtual_platform.h"

namespace tovan::sim {

struct VirtualEcuOptions {
    Stm32SimOptions chip;
    // Bridge flash GP settings at power-up: GPIO outputs at level 0 by default.
    GpBytes bridge_flash{0x00, 0x00, 0x00, 0x00};
    // Virtual time (unit tests: nothing really waits) or the real clock (bench, pseudo-terminal).
    bool virtual_time = true;
    std::string port_name = "VECU0";
    // A clock shared with other ECUs on the same PC (shared_platform); null: one of the ECU's own, as
    // virtual_time says.
    std::shared_ptr<SimClock> clock;
    // The bridge's serial number (empty: "VECU-" + the system id), whether it reports it over USB, and
    // the USB device the host sees it as (empty: the simulator's default).
    std::string bridge_serial;
    bool serial_enumeration = true;
    std::string usb_location;
};

class VirtualEcu {
public:
    VirtualEcu(const flasher_core::systems::SystemProfile &profile, VirtualEcuOptions options = {});
    ~VirtualEcu();
    VirtualEcu(const VirtualEcu &) = delete;
    VirtualEcu &operator=(const VirtualEcu &) = delete;

    Stm32Sim &chip() { return *chip_; }
    Mcp2221Sim &bridge() { return *bridge_; }
    const std::shared_ptr<Mcp2221Sim> &bridge_ptr() const { return bridge_; }
    const flasher_core::systems::SystemProfile &profile() const { return profile_; }
    std::shared_ptr<SimHidBackend> hid_backend() { return backend_; }
    SimClock &clock() { return *clock_; }
    const std::string &port_name() const { return options_.port_name; }

    // Everything the program reaches, on this ECU: port_name() opens the chip (any other name fails as
    // a missing port would) and is listed as the bridge's UART (a plain USB serial adapter on the generic
    // systems); the HID facility finds this bridge; time is the ECU's clock. The ECU must outlive it.
    flasher_core::Platform platform();
    // Session environment on platform().
    flasher_core::flash_worker::SessionEnvironment environment(double manual_boot_timeout_s = 60.0);
    // Controller options for a controller opened on this ECU's bridge (the window's connection).
    flasher_core::mcp2221_control::ControllerOptions controller_options();

    // A serial link to the chip, as the bridge's UART.
    std::unique_ptr<flasher_core::serial_link::SerialLink> open_link();

    // The remote board's button: the chip resets into its bootloader `delay_s` after now (chip time).
    void press_boot_button(double delay_s = 0.0);
    // The serial side of the USB cable comes out once the host has written more than this many bytes
    // (counted over every link of this ECU): from then on every operation on an open link fails, and so
    // does opening one. The chip and the bridge keep their state.
    void pull_serial_cable_after(std::size_t written_bytes);

    struct CableState {
        std::optional<std::size_t> pull_after_written;
        std::size_t written = 0;
        bool pulled = false;
    };

    // Whether BOOT0 and NRST are at their inactive levels (BOOT0 low, NRST high).
    bool boot_pins_inactive() const;
    int open_links() const;

    // This ECU's serial port as the PC lists it (none on the generic USB system).
    std::vector<flasher_core::port_finder::ListedPort> listed_ports() const;

private:
    void apply_pin(const PinEvent &event);

    flasher_core::systems::SystemProfile profile_;
    VirtualEcuOptions options_;
    std::shared_ptr<SimClock> clock_;
    std::unique_ptr<Stm32Sim> chip_;
    std::shared_ptr<Mcp2221Sim> bridge_;
    std::shared_ptr<SimHidBackend> backend_;
    std::shared_ptr<int> open_links_;
    std::shared_ptr<CableState> cable_;
};

// Several ECUs plugged into one PC: their serial ports and bridges listed together in the order given,
// each port reaching its own chip, on one clock. The ECUs must be made on the same clock
// (VirtualEcuOptions::clock) with port names and bridge serial numbers of their own, and outlive the
// platform. A bridge that is unplugged leaves both listings, as a USB cable pulled out does.
flasher_core::Platform shared_platform(const std::vector<VirtualEcu *> &ecus);

} // namespace tovan::sim
