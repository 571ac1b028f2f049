// Tying a serial interface to its MCP2221 bridge: the pure tie on listings as Linux and Windows fill
// them, the unplug check's "still there", and the Linux sysfs walk on a small tree laid out as sysfs is.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <variant>

#include "flasher_core/bridge_tie.h"

namespace tie = flasher_core::bridge_tie;
using flasher_core::hid::HidDeviceInfo;
using flasher_core::port_finder::ListedPort;

namespace {

// Tests tie_port, which picks the MCP2221 bridge that belongs to a chosen serial interface from a
// port listing and a HID listing. It answers either a Tie, naming the bridge and the basis used,
// or an Untied with a French reason. The USB location decides first and the serial number next; a
// lone bridge is taken only when nothing contradicts it. still_present re-checks a Tie against a
// fresh port listing, and detail::sysfs_usb_device turns a tty or hidraw name into the USB device
// name that Linux uses as location. The helpers fill the listings as each platform's enumeration
// does, with empty strings for fields left unknown.
constexpr std::uint16_t VID = 0x04D8;
constexpr std::uint16_t PID = 0x00DD;

// Builds a listed serial port carrying the MCP2221 IDs; an empty serial or location stands for a
// field the enumeration did not fill, and such a field gives tie_port nothing to match on.
ListedPort port(const std::string &device, const std::string &serial, const std::string &location)
{
    ListedPort p;
    p.device = device;
    p.description = "MCP2221 USB-I2C/UART Combo";
    p.vid = VID;
    p.pid = PID;
    p.serial_number = serial;
    p.usb_location = location;
    return p;
}

// Builds the matching HID entry, always on interface 2, the interface under which the sysfs test
// below hangs the hidraw node.
HidDeviceInfo bridge(const std::string &path, const std::string &serial, const std::string &location)
{
    HidDeviceInfo b;
    b.path = path;
    b.vendor_id = VID;
    b.product_id = PID;
    b.serial_number = serial;
    b.usb_location = location;
    b.interface_number = 2;
    return b;
}

// Two factory bridges on Linux: no serial number, hidraw nodes, sysfs USB device names.
const std::vector<ListedPort> LINUX_PORTS{port("/dev/ttyACM0", "", "1-1.2"), port("/dev/ttyACM1", "", "1-1.3")};
// Enumeration order need not follow the ports' order: the second port's bridge is listed first.
const std::vector<HidDeviceInfo> LINUX_BRIDGES{bridge("/dev/hidraw1", "", "1-1.3"), bridge("/dev/hidraw0", "", "1-1.2")};

// The same on Windows: COM names, HID interface paths, the composite device's instance ID as location
// (the configuration manager spells it in capitals, the HID side may not).
const std::string WIN_A = "USB\\VID_04D8&PID_00DD\\6&2A3B4C5D&0&2";
const std::string WIN_B = "USB\\VID_04D8&PID_00DD\\6&2A3B4C5D&0&3";
const std::vector<ListedPort> WINDOWS_PORTS{port("COM5", "", WIN_A), port("COM7", "", WIN_B)};
// The first bridge gives WIN_A's location in lowercase while the port gives it in capitals, so the
// location comparison must ignore case for COM5 to tie to it.
const std::vector<HidDeviceInfo> WINDOWS_BRIDGES{
    bridge("\\\\?\\hid#vid_04d8&pid_00dd&mi_02#7&aa&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", "",
           "usb\\vid_04d8&pid_00dd\\6&2a3b4c5d&0&2"),
    bridge("\\\\?\\hid#vid_04d8&pid_00dd&mi_02#7&bb&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", "", WIN_B)};

// One table row: a non-empty hid_path means a Tie is expected with that path and basis; an empty
// one means an Untied with exactly this reason, and then basis is not checked.
struct TieCase {
    const char *name;
    std::string port_device;
    std::vector<ListedPort> ports;
    std::vector<HidDeviceInfo> bridges;
    // Tied: the bridge path and the basis. Untied: the reason.
    std::string hid_path;
    tie::TieBasis basis;
    std::string reason;
};

} // namespace

TEST(BridgeTie, TiesThePortToItsOwnBridgeOrRefuses)
{
    // Serial numbers only and no locations, so the serial number has to decide.
    const auto serial_ports = std::vector<ListedPort>{port("/dev/ttyACM0", "A1", ""), port("/dev/ttyACM1", "B2", "")};
    const auto serial_bridges = std::vector<HidDeviceInfo>{bridge("/dev/hidraw0", "A1", ""), bridge("/dev/hidraw1", "B2", "")};
    // Both ports and both bridges share one serial number, so only the location can tell them
    // apart.
    const auto twins_ports = std::vector<ListedPort>{port("COM5", "SAME", WIN_A), port("COM7", "SAME", WIN_B)};
    const auto twins_bridges = std::vector<HidDeviceInfo>{bridge("hidA", "SAME", WIN_A), bridge("hidB", "SAME", WIN_B)};
    // Bridges with neither serial nor location, which leaves a two-bridge listing nothing to match
    // on.
    const auto blind_bridges = std::vector<HidDeviceInfo>{bridge("/dev/hidraw0", "", ""), bridge("/dev/hidraw1", "", "")};
    // Trace of "a single bridge known to be elsewhere": ttyACM1 lies at 1-1.3 and the only bridge
    // lies at 1-1.2, so even a sole bridge is refused because the locations disagree. With no
    // location on either side ("a single bridge, nothing to compare"), the sole bridge is taken
    // with basis sole_bridge.
    const std::vector<TieCase> cases{
        {"Linux, by USB device", "/dev/ttyACM0", LINUX_PORTS, LINUX_BRIDGES, "/dev/hidraw0", tie::TieBasis::usb_location, ""},
        {"Linux, the other one", "/dev/ttyACM1", LINUX_PORTS, LINUX_BRIDGES, "/dev/hidraw1", tie::TieBasis::usb_location, ""},
        {"Windows, parent instance IDs in either case", "COM5", WINDOWS_PORTS, WINDOWS_BRIDGES,
         WINDOWS_BRIDGES[0].path, tie::TieBasis::usb_location, ""},
        {"Windows, the other one", "COM7", WINDOWS_PORTS, WINDOWS_BRIDGES, WINDOWS_BRIDGES[1].path,
         tie::TieBasis::usb_location, ""},
        {"serial numbers, no location", "/dev/ttyACM1", serial_ports, serial_bridges, "/dev/hidraw1",
         tie::TieBasis::serial_number, ""},
        {"one serial number on both bridges: the location decides", "COM7", twins_ports, twins_bridges, "hidB",
         tie::TieBasis::usb_location, ""},
        {"a single bridge, nothing to compare", "/dev/ttyACM0", {port("/dev/ttyACM0", "", "")},
         {bridge("/dev/hidraw0", "", "")}, "/dev/hidraw0", tie::TieBasis::sole_bridge, ""},
        {"a single bridge, no interface chosen", "", {}, {bridge("/dev/hidraw0", "", "1-1")}, "/dev/hidraw0",
         tie::TieBasis::sole_bridge, ""},
        {"a single bridge known to be elsewhere", "/dev/ttyACM1", LINUX_PORTS, {LINUX_BRIDGES[1]}, "",
         tie::TieBasis::sole_bridge,
         "le port /dev/ttyACM1 est à l'emplacement USB 1-1.3, le seul pont listé à l'emplacement USB 1-1.2"},
        {"no bridge", "/dev/ttyACM0", LINUX_PORTS, {}, "", tie::TieBasis::sole_bridge, "aucun pont MCP2221 n'est listé"},
        {"two bridges, no interface chosen", "", LINUX_PORTS, LINUX_BRIDGES, "", tie::TieBasis::sole_bridge,
         "aucune interface série n'est choisie"},
        {"two bridges, port gone", "/dev/ttyACM4", LINUX_PORTS, LINUX_BRIDGES, "", tie::TieBasis::sole_bridge,
         "le port /dev/ttyACM4 n'est plus listé"},
        {"two bridges, the port tells nothing", "/dev/ttyACM0", {port("/dev/ttyACM0", "", "")}, LINUX_BRIDGES, "",
         tie::TieBasis::sole_bridge, "le port /dev/ttyACM0 ne donne ni numéro de série ni emplacement USB"},
        {"two bridges that tell nothing", "/dev/ttyACM0", LINUX_PORTS, blind_bridges, "", tie::TieBasis::sole_bridge,
         "aucun des 2 ponts listés ne correspond au port /dev/ttyACM0 (emplacement USB 1-1.2)"},
        {"one serial number, no location to decide", "/dev/ttyACM0",
         {port("/dev/ttyACM0", "SAME", "")}, {bridge("h0", "SAME", ""), bridge("h1", "SAME", "")}, "",
         tie::TieBasis::sole_bridge, "2 ponts portent le numéro de série SAME"},
        {"two bridges claim one location", "COM5", WINDOWS_PORTS, {bridge("h0", "", WIN_A), bridge("h1", "", WIN_A)}, "",
         tie::TieBasis::sole_bridge, "2 ponts sont à l'emplacement USB 6&2A3B4C5D&0&2"},
    };
    for (const TieCase &c : cases) {
        SCOPED_TRACE(c.name);
        const tie::TieResult result = tie::tie_port(c.port_device, c.ports, c.bridges);
        if (!c.hid_path.empty()) {
            // ASSERT stops the row before std::get reads the wrong alternative; the streamed
            // reason is evaluated only when the assertion fails, and then the result is an Untied.
            ASSERT_TRUE(std::holds_alternative<tie::Tie>(result)) << std::get<tie::Untied>(result).reason;
            const auto &tied = std::get<tie::Tie>(result);
            EXPECT_EQ(tied.bridge.hid_path, c.hid_path);
            EXPECT_EQ(tied.basis, c.basis);
            EXPECT_EQ(tied.port_device, c.port_device);
            // bridges_present is the count of bridges listed, whether or not one was tied.
            EXPECT_EQ(tied.bridges_present, c.bridges.size());
        } else {
            ASSERT_TRUE(std::holds_alternative<tie::Untied>(result));
            const auto &untied = std::get<tie::Untied>(result);
            EXPECT_EQ(untied.reason, c.reason);
            EXPECT_EQ(untied.bridges_present, c.bridges.size());
            EXPECT_EQ(untied.port_device, c.port_device);
        }
    }
}

// text() prefers the serial number, then the USB location, then the HID path; a Windows instance
// ID is shown only after its last backslash, so WIN_A reads 6&2A3B4C5D&0&2.
TEST(BridgeTie, WhatTheUserReadsOfABridge)
{
    EXPECT_EQ((tie::BridgeId{"/dev/hidraw0", "A1", "1-1.2"}.text()), "n° de série A1");
    EXPECT_EQ((tie::BridgeId{"/dev/hidraw0", "", "1-1.2"}.text()), "USB 1-1.2");
    EXPECT_EQ((tie::BridgeId{"x", "", WIN_A}.text()), "USB 6&2A3B4C5D&0&2");
    EXPECT_EQ((tie::BridgeId{"/dev/hidraw0", "", ""}.text()), "/dev/hidraw0");
    // A Tie is built from the port, the bridge identity, the basis and the bridge count;
    // bridge_text puts "pont" before the bridge's text.
    EXPECT_EQ((tie::Tie{"COM5", {"x", "", WIN_A}, tie::TieBasis::usb_location, 2}.bridge_text()),
              "pont USB 6&2A3B4C5D&0&2");
}

TEST(BridgeTie, StillPresentFollowsTheTiedPortOnly)
{
    // by_place holds location 1-1.2 and no serial number; by_serial holds serial A1 and no
    // location, so each row tests one basis.
    const tie::Tie by_place{"/dev/ttyACM0", {"/dev/hidraw0", "", "1-1.2"}, tie::TieBasis::usb_location, 2};
    const tie::Tie by_serial{"COM5", {"h", "A1", ""}, tie::TieBasis::serial_number, 2};
    struct Case {
        const char *name;
        // A reference to one of the two ties above, which outlive the array.
        const tie::Tie &tied;
        std::vector<ListedPort> ports;
        bool present;
    };
    // Trace: for by_place the tied name /dev/ttyACM0 must be listed and, when the listing gives a
    // location, it must sit at 1-1.2. ttyACM0 at 1-1.4 fails, while ttyACM0 with no location still
    // counts as present. For by_serial, a different serial number under COM5 fails.
    const Case cases[] = {
        {"both plugged", by_place, LINUX_PORTS, true},
        {"the other ECU unplugged", by_place, {LINUX_PORTS[0]}, true},
        {"this ECU unplugged, the other still there", by_place, {LINUX_PORTS[1]}, false},
        {"its name now taken by a device elsewhere", by_place, {port("/dev/ttyACM0", "", "1-1.4")}, false},
        {"a listing without locations", by_place, {port("/dev/ttyACM0", "", "")}, true},
        {"same serial number", by_serial, {port("COM5", "A1", "")}, true},
        {"another serial number on the same name", by_serial, {port("COM5", "B2", "")}, false},
        {"nothing listed", by_serial, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tie::still_present(c.tied, c.ports), c.present);
    }
}

#ifdef Q_OS_LINUX // sysfs, and the symbolic links it is made of
// A sysfs-like tree: the tty and the hidraw node of one MCP2221 hang under interfaces 0 and 2 of the USB
// device 1-1.2, behind a hub 1-1 (which has busnum too, and must not be taken for it).
TEST(BridgeTie, SysfsWalkFindsTheUsbDeviceAboveTtyAndHidraw)
{
    // The temporary directory is passed below as the sysfs root, so the lookups read this tree.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dir(root.path());
    const QString device = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";
    const QString tty_interface = device + "/1-1.2:1.0";
    const QString hid_device = device + "/1-1.2:1.2/0003:04D8:00DD.0007";
    // Both the device directories and the class entries are created; each class entry then gets a
    // device link to the directory its device hangs in.
    for (const QString &path : {tty_interface + "/tty/ttyACM3", hid_device + "/hidraw/hidraw5",
                                QString("class/tty/ttyACM3"), QString("class/hidraw/hidraw5"),
                                QString("class/tty/ttyS0"), QString("devices/platform/serial8250")})
        ASSERT_TRUE(dir.mkpath(path));
    // The busnum files, created empty, mark usb1, the hub 1-1 and the device 1-1.2; the expected
    // 1-1.2 shows the lookup stops at the nearest such directory above the interface.
    for (const QString &with_busnum : {QString("devices/pci0000:00/0000:00:14.0/usb1"),
                                       QString("devices/pci0000:00/0000:00:14.0/usb1/1-1"), device}) {
        QFile file(dir.filePath(with_busnum + "/busnum"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(dir.filePath(tty_interface), dir.filePath("class/tty/ttyACM3/device")));
    ASSERT_TRUE(QFile::link(dir.filePath(hid_device), dir.filePath("class/hidraw/hidraw5/device")));
    // ttyS0 links under devices/platform, which has no busnum anywhere above it.
    ASSERT_TRUE(QFile::link(dir.filePath("devices/platform/serial8250"), dir.filePath("class/tty/ttyS0/device")));

    const std::string sysfs = root.path().toStdString();
    EXPECT_EQ(tie::detail::sysfs_usb_device(sysfs, "tty", "ttyACM3"), "1-1.2");
    EXPECT_EQ(tie::detail::sysfs_usb_device(sysfs, "hidraw", "hidraw5"), "1-1.2");
    EXPECT_EQ(tie::detail::sysfs_usb_device(sysfs, "tty", "ttyS0"), ""); // a built-in port: no USB device
    // ttyACM9 has no class entry at all, and the answer is again an empty name.
    EXPECT_EQ(tie::detail::sysfs_usb_device(sysfs, "tty", "ttyACM9"), ""); // not there
}
#endif
