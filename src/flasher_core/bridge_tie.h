// Which MCP2221 bridge belongs to which serial interface. A bridge is one USB device with two faces: a
// serial interface (the chip's bootloader line) and a HID interface (the GP pins wired to BOOT0 and
// RESET, the ignition options). The user picks the serial interface; the pins that get pulsed and the
// options that get written must be those of the same device, never those of another ECU on the bench.
//
// The two faces are tied through what they share: the USB serial number when the bridge reports one
// (a factory-fresh MCP2221 does not), otherwise the USB device they hang under — on Linux the sysfs
// directory of the USB device above the tty and the hidraw node, on Windows the device instance that is
// the configuration-manager parent of the COM port and of the HID interface. The listings carry those
// fields (port_finder::ListedPort, hid::HidDeviceInfo); tie_port below only compares them.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "flasher_core/hid_device.h"
#include "flasher_core/port_finder.h"

namespace flasher_core::bridge_tie {

// One bridge, as the HID listing names it.
struct BridgeId {
    std::string hid_path;      // what the HID backend opens
    std::string serial_number; // empty when the bridge reports none
    std::string usb_location;  // empty when the platform could not tell

    // What a person reads to tell two bridges apart: "n° de série X", else "USB 1-1.2", else the path.
    std::string text() const;

    friend bool operator==(const BridgeId &, const BridgeId &) = default;
};

enum class TieBasis {
    sole_bridge,   // one bridge present: it is the one, as when a single ECU is plugged in
    serial_number, // the port and exactly one bridge report the same USB serial number
    usb_location,  // the port and exactly one bridge hang under the same USB device
};

// A serial interface and its bridge.
struct Tie {
    std::string port_device;
    BridgeId bridge;
    TieBasis basis = TieBasis::sole_bridge;
    std::size_t bridges_present = 1;

    bool among_several() const { return bridges_present > 1; }
    // "pont n° de série X" / "pont USB 1-1.2", for the history lines that name the bridge used.
    std::string bridge_text() const;
};

// No bridge could be tied to the port: with several present, none may be driven.
struct Untied {
    std::string port_device; // empty: no interface chosen
    std::size_t bridges_present = 0;
    std::string reason; // why, in French, for the history log
};

using TieResult = std::variant<Tie, Untied>;

// Ties `port_device` (a device name of `ports`; empty when none is chosen) to one of `bridges`, the HID
// listing of the MCP2221s. One bridge present: that bridge, unless both sides name their USB device and
// the names differ. Several: the only bridge with the port's serial number, else the only one at the
// port's USB location; anything less certain is Untied. No bridge: Untied with bridges_present 0.
TieResult tie_port(const std::string &port_device, const std::vector<port_finder::ListedPort> &ports,
                   const std::vector<hid::HidDeviceInfo> &bridges);

// Whether the tied port is still listed as the same device (same name, and the same serial number and
// USB location where the listing gives them): the unplug check of a connection.
bool still_present(const Tie &tie, const std::vector<port_finder::ListedPort> &ports);

// The platform's part: the USB device above a serial port (by its device name as listed) and above a
// HID interface (by its hidapi path). Empty when it cannot be told.
std::string usb_location_of_serial_port(const std::string &device);
std::string usb_location_of_hid_path(const std::string &path);

namespace detail {
// The name of the USB device directory above <sysfs_root>/class/<cls>/<node> ("1-1.2"), empty when there
// is none: the Linux side of the two functions above, on any tree laid out as sysfs is.
std::string sysfs_usb_device(const std::string &sysfs_root, const std::string &cls, const std::string &node);
} // namespace detail

} // namespace flasher_core::bridge_tie
