/*
 * Turns the platform's port listing into candidates to choose from, either every port or only
 * those whose USB identity is the MCP2221's, and builds their labels. Each call reads the listing
 * afresh through the PortLister. A port is matched on its numeric VID and PID when both are
 * listed, and otherwise by searching its hardware-ID text.
 */
#include "flasher_core/port_finder.h"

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
    // Numeric IDs take precedence: when both are present, the hwid text is not consulted even if
    // it would match.
    if (port.vid && port.pid)
        return *port.vid == config::MCP2221_VID && *port.pid == config::MCP2221_PID;
    // Built once on first use. The hwid is uppercased before the search, so the match does not
    // depend on the case of the listing's text.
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
    // With one port listed, the identity is left out even when known. With two or more, it is
    // added only when it is not empty.
    const std::string identity = listed > 1 ? identity_text() : std::string();
    return identity.empty() ? text() : text() + " [" + identity + "]";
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
