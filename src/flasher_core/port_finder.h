// Lists the serial ports over which the STM32 bootloader can be reached: the MCP2221 bridges' ports
// for the ECU models, every port for the generic UART mode. Lists only; opens nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flasher_core::port_finder {

struct PortCandidate {
    std::string device;      // the name the port is opened under (COM3; /dev/ttyACM0 on Linux)
    std::string description; // the facility's description, empty when it gives none
    // What tells two bridges apart (bridge_tie.h); empty when the listing gives none.
    std::string serial_number = {};
    std::string usb_location = {};

    // device + " — " + description (ends in " — " when the description is empty).
    std::string text() const;
    // The bridge's serial number ("n° de série X"), else its USB location ("USB 1-1.2"), else empty.
    std::string identity_text() const;
    // text(), and " [" + identity_text() + "]" when several ports are listed and it is not empty: what
    // tells two ECUs plugged in side by side apart. One port alone reads as text().
    std::string text_among(std::size_t listed) const;

    friend bool operator==(const PortCandidate &, const PortCandidate &) = default;
};

// One port as the serial-port facility lists it. A USB port carries its vendor and product IDs as
// numbers; a facility that only gives a hardware-ID text ("USB VID:PID=04D8:00DD ...") fills hwid.
struct ListedPort {
    std::string device;
    std::string description;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::string hwid;
    // The USB serial number of the device the port belongs to, empty when it reports none, and the USB
    // device above the port (bridge_tie.h), empty when the platform cannot tell.
    std::string serial_number = {};
    std::string usb_location = {};
};

// The ports present now; the platform's (flasher_core/platform.h) is read afresh at each call.
using PortLister = std::function<std::vector<ListedPort>()>;

// The system's ports as the real platform lists them: Qt SerialPort's listing outside Windows, SetupAPI's
// Ports class on Windows (serial_qt.cpp, serial_win32.cpp).
std::vector<ListedPort> system_serial_ports();

// The ports whose USB identity is the MCP2221's, in the listing's order.
std::vector<PortCandidate> find_mcp2221_ports(const PortLister &list_ports);
// Every listed port, in the listing's order.
std::vector<PortCandidate> find_all_serial_ports(const PortLister &list_ports);

} // namespace flasher_core::port_finder
