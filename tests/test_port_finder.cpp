// Serial port discovery on fed listings: which ports are the bridge's, in the listing's order.
#include <gtest/gtest.h>

#include "flasher_core/platform.h"
#include "flasher_core/port_finder.h"

namespace pf = flasher_core::port_finder;
using pf::ListedPort;
using pf::PortCandidate;

namespace {

// The fixture replaces the system's port listing with a lister that returns fixed ports and counts
// how often it is asked.
class PortFinder : public ::testing::Test {
protected:
    void feed(std::vector<ListedPort> ports)
    {
        // The lambda holds its own copy of the list, so the list handed to feed can go away; each
        // call raises listings before returning that copy.
        lister = [this, ports] {
            ++listings;
            return ports;
        };
    }

    pf::PortLister lister;
    int listings = 0;
};

// A port whose USB vendor and product IDs are known as numbers, with an empty hardware-ID text.
ListedPort numeric(std::string device, std::string description, std::uint16_t vid, std::uint16_t pid)
{
    return {std::move(device), std::move(description), vid, pid, {}};
}

// A port with no numeric IDs, which the finder can only match through the hardware-ID text.
ListedPort textual(std::string device, std::string description, std::string hwid)
{
    return {std::move(device), std::move(description), std::nullopt, std::nullopt, std::move(hwid)};
}

} // namespace

TEST_F(PortFinder, KeepsBridgePortsInListingOrder)
{
    // The bridge's ports are picked out by vendor and product ID, whether given as numbers or in
    // upper- or lower-case hardware-ID text; the same vendor with another product (COM8) is left
    // out.
    feed({
        numeric("COM7", "USB Serial Port", 0x0403, 0x6001),                       // another adapter
        textual("COM5", "MCP2221 (lower)", "USB VID:PID=04d8:00dd SER=1 LOCATION=1-2:1.0"),
        textual("COM1", "Communications Port", ""),                               // built-in, no hardware ID
        numeric("COM9", "MCP2221 USB-I2C/UART Combo", 0x04D8, 0x00DD),
        textual("COM3", "", "USB VID:PID=04D8:00DD SER=2"),
        textual("COM4", "FTDI", "USB VID:PID=0403:6001 SER=A5"),
        numeric("COM8", "Same vendor, other product", 0x04D8, 0x000A),
    });

    // The matches keep the listing's order rather than device-name order, and a match with an
    // empty description is still returned.
    EXPECT_EQ(pf::find_mcp2221_ports(lister), (std::vector<PortCandidate>{
                                            {"COM5", "MCP2221 (lower)"},
                                            {"COM9", "MCP2221 USB-I2C/UART Combo"},
                                            {"COM3", ""},
                                        }));
    // The unfiltered listing returns every port, including ones with no hardware ID, again in
    // listing order.
    const auto all = pf::find_all_serial_ports(lister);
    std::vector<std::string> devices;
    for (const auto &candidate : all)
        devices.push_back(candidate.device);
    EXPECT_EQ(devices, (std::vector<std::string>{"COM7", "COM5", "COM1", "COM9", "COM3", "COM4", "COM8"}));
    EXPECT_EQ(listings, 2); // read afresh at each call
}

TEST_F(PortFinder, NoPortGivesEmptyLists)
{
    feed({});
    EXPECT_TRUE(pf::find_mcp2221_ports(lister).empty());
    EXPECT_TRUE(pf::find_all_serial_ports(lister).empty());
}

TEST_F(PortFinder, TextForm)
{
    // The device and description are always joined by " — ", even when the description is empty.
    EXPECT_EQ((PortCandidate{"COM3", "MCP2221 USB-I2C/UART Combo"}.text()), "COM3 — MCP2221 USB-I2C/UART Combo");
    EXPECT_EQ((PortCandidate{"COM3", ""}.text()), "COM3 — ");
}

TEST_F(PortFinder, TheRealPlatformListsQtsPorts)
{
    // The fed lister is set up but never passed in, so the listing count below shows that the real
    // platform does not use it.
    feed({numeric("COM9", "", 0x04D8, 0x00DD)});
    // Whatever this machine has, the real listing is Qt's and names every port.
    const auto qt = pf::system_serial_ports();
    // The real platform's list_ports has to name the same devices, in the same order, as the Qt
    // listing read just before.
    const auto all = pf::find_all_serial_ports(flasher_core::real_platform().list_ports);
    ASSERT_EQ(all.size(), qt.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].device, qt[i].device);
    EXPECT_EQ(listings, 0);
}
