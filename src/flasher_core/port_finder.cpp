#include "flasher_core/port_finder.h"

#include <QSerialPortInfo>
#include <QString>

#include "flasher_core/bridge_tie.h"
#include "flasher_core/config.h"
#include "flasher_core/hex.h"

namespace flasher_core::port_finder {

namespace {

std::string to_upper_ascii(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool is_mcp2221(const ListedPort &port)
{
    if (port.vid && port.pid)
        return *port.vid == config::MCP2221_VID && *port.pid == config::MCP2221_PID;
    static const std::string target = "VID:PID=" + hex_digits(config::MCP2221_VID, 4) + ":" + hex_digits(config::MCP2221_PID, 4);
    return to_upper_ascii(port.hwid).find(target) != std::string::npos;
}

PortCandidate candidate(const ListedPort &port)
{
    return {port.device, port.description, port.serial_number, port.usb_location};
}

} // namespace

std::string PortCandidate::text() const
{
    return device + " — " + description;
}

std::string PortCandidate::identity_text() const
{
    return bridge_tie::BridgeId{{}, serial_number, usb_location}.text();
}

std::string PortCandidate::text_among(std::size_t listed) const
{
    const std::string identity = listed > 1 ? identity_text() : std::string();
    return identity.empty() ? text() : text() + " [" + identity + "]";
}

std::vector<ListedPort> qt_serial_ports()
{
    std::vector<ListedPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        ListedPort port;
#ifdef Q_OS_WIN
        port.device = info.portName().toStdString(); // COM3: what the user knows and what opens
#else
        port.device = info.systemLocation().toStdString(); // /dev/ttyACM0 rather than a bare ttyACM0
#endif
        port.description = info.description().toStdString();
        if (info.hasVendorIdentifier())
            port.vid = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.pid = info.productIdentifier();
        port.serial_number = info.serialNumber().toStdString();
        if (port.vid)
            port.usb_location = bridge_tie::usb_location_of_serial_port(port.device);
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<PortCandidate> find_mcp2221_ports(const PortLister &list_ports)
{
    std::vector<PortCandidate> found;
    for (const ListedPort &port : list_ports())
        if (is_mcp2221(port))
            found.push_back(candidate(port));
    return found;
}

std::vector<PortCandidate> find_all_serial_ports(const PortLister &list_ports)
{
    std::vector<PortCandidate> found;
    for (const ListedPort &port : list_ports())
        found.push_back(candidate(port));
    return found;
}

} // namespace flasher_core::port_finder
