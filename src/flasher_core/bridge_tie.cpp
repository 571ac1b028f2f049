#include "flasher_core/bridge_tie.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwchar>
#endif

namespace flasher_core::bridge_tie {

namespace {

// Serial numbers and Windows instance IDs are compared without regard to case: the configuration
// manager spells instance IDs in capitals, hidapi gives the string descriptor as the device wrote it.
bool same_text(const std::string &a, const std::string &b)
{
    return !a.empty() && QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The last part of a location: "1-1.2" of a sysfs name, the tail of a Windows instance ID.
std::string location_text(const std::string &location)
{
    const std::size_t cut = location.find_last_of("/\\");
    return cut == std::string::npos ? location : location.substr(cut + 1);
}

BridgeId bridge_of(const hid::HidDeviceInfo &info)
{
    return {info.path, info.serial_number, info.usb_location};
}

std::vector<const hid::HidDeviceInfo *> matching(const std::vector<const hid::HidDeviceInfo *> &among,
                                                 std::string hid::HidDeviceInfo::*field, const std::string &value)
{
    std::vector<const hid::HidDeviceInfo *> found;
    for (const hid::HidDeviceInfo *bridge : among)
        if (same_text(bridge->*field, value))
            found.push_back(bridge);
    return found;
}

std::string what_the_port_gives(const port_finder::ListedPort &port)
{
    std::string text;
    if (!port.serial_number.empty())
        text = "numéro de série " + port.serial_number;
    if (!port.usb_location.empty())
        text += (text.empty() ? "" : ", ") + std::string("emplacement USB ") + location_text(port.usb_location);
    return text;
}

} // namespace

std::string BridgeId::text() const
{
    if (!serial_number.empty())
        return "n° de série " + serial_number;
    if (!usb_location.empty())
        return "USB " + location_text(usb_location);
    return hid_path;
}

std::string Tie::bridge_text() const
{
    return "pont " + bridge.text();
}

TieResult tie_port(const std::string &port_device, const std::vector<port_finder::ListedPort> &ports,
                   const std::vector<hid::HidDeviceInfo> &bridges)
{
    const std::size_t count = bridges.size();
    const auto untied = [&](std::string reason) { return Untied{port_device, count, std::move(reason)}; };
    if (count == 0)
        return untied("aucun pont MCP2221 n'est listé");

    const auto port = std::find_if(ports.begin(), ports.end(),
                                   [&](const port_finder::ListedPort &p) { return p.device == port_device; });
    if (count == 1) {
        // A single ECU: its bridge, as always, unless the port is known to hang under another USB device.
        const hid::HidDeviceInfo &only = bridges.front();
        if (port != ports.end() && !port->usb_location.empty() && !only.usb_location.empty()
            && !same_text(port->usb_location, only.usb_location) && !same_text(port->serial_number, only.serial_number))
            return untied("le port " + port_device + " est à l'emplacement USB " + location_text(port->usb_location)
                          + ", le seul pont listé à l'emplacement USB " + location_text(only.usb_location));
        return Tie{port_device, bridge_of(only), TieBasis::sole_bridge, 1};
    }

    if (port_device.empty())
        return untied("aucune interface série n'est choisie");
    if (port == ports.end())
        return untied("le port " + port_device + " n'est plus listé");
    if (port->serial_number.empty() && port->usb_location.empty())
        return untied("le port " + port_device + " ne donne ni numéro de série ni emplacement USB");

    std::vector<const hid::HidDeviceInfo *> candidates;
    for (const hid::HidDeviceInfo &bridge : bridges)
        candidates.push_back(&bridge);
    bool shared_serial = false;
    if (!port->serial_number.empty()) {
        const auto same_serial = matching(candidates, &hid::HidDeviceInfo::serial_number, port->serial_number);
        if (same_serial.size() == 1)
            return Tie{port_device, bridge_of(*same_serial.front()), TieBasis::serial_number, count};
        // Bridges given one serial number alike: only the location can still tell them apart.
        if (same_serial.size() > 1) {
            candidates = same_serial;
            shared_serial = true;
        }
    }
    if (!port->usb_location.empty()) {
        const auto same_place = matching(candidates, &hid::HidDeviceInfo::usb_location, port->usb_location);
        if (same_place.size() == 1)
            return Tie{port_device, bridge_of(*same_place.front()), TieBasis::usb_location, count};
        if (same_place.size() > 1)
            return untied(std::to_string(same_place.size()) + " ponts sont à l'emplacement USB "
                          + location_text(port->usb_location));
    }
    if (shared_serial)
        return untied(std::to_string(candidates.size()) + " ponts portent le numéro de série " + port->serial_number);
    return untied("aucun des " + std::to_string(count) + " ponts listés ne correspond au port " + port_device + " ("
                  + what_the_port_gives(*port) + ")");
}

bool still_present(const Tie &tie, const std::vector<port_finder::ListedPort> &ports)
{
    for (const port_finder::ListedPort &port : ports) {
        if (port.device != tie.port_device)
            continue;
        if (tie.basis == TieBasis::serial_number && !port.serial_number.empty()
            && !same_text(port.serial_number, tie.bridge.serial_number))
            return false;
        if (!port.usb_location.empty() && !tie.bridge.usb_location.empty()
            && !same_text(port.usb_location, tie.bridge.usb_location))
            return false;
        return true;
    }
    return false;
}

namespace detail {

// The USB device directory above a class device of sysfs: <root>/class/<cls>/<node>/device points into an
// interface of the USB device (through the HID device for hidraw), and the USB device's own directory is
// the nearest one above that carries "busnum". Its name ("1-1.2": bus, then the hub ports) is unique while
// the device stays plugged in where it is.
std::string sysfs_usb_device(const std::string &sysfs_root, const std::string &cls, const std::string &node)
{
    const QString root = QString::fromStdString(sysfs_root);
    const QString start = QFileInfo(root + "/class/" + QString::fromStdString(cls) + "/" + QString::fromStdString(node)
                                    + "/device")
                              .canonicalFilePath();
    if (start.isEmpty())
        return {};
    const QString top = QFileInfo(root).canonicalFilePath();
    for (QDir dir(start); dir.absolutePath().startsWith(top) && dir.absolutePath() != top; dir.cdUp()) {
        if (QFileInfo::exists(dir.filePath("busnum")))
            return dir.dirName().toStdString();
        if (dir.isRoot())
            break;
    }
    return {};
}

} // namespace detail

#ifdef Q_OS_WIN

namespace {

// The Ports setup class (COM and LPT ports), {4D36E978-E325-11CE-BFC1-08002BE10318}; spelt here so that no
// GUID storage has to be instantiated from devguid.h.
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::wstring device_id(DEVINST node)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return id;
}

// The USB device a device node belongs to: up the parents to the first "USB\..." instance that is not one
// interface of a composite device ("&MI_xx"). The COM port (interface 0) and the HID interface (interface
// 2) of one MCP2221 reach the same one.
std::string usb_device_above(DEVINST node)
{
    for (int depth = 0; depth < 8; ++depth) {
        const QString id = QString::fromStdWString(device_id(node));
        if (id.startsWith("USB\\", Qt::CaseInsensitive) && !id.contains("&MI_", Qt::CaseInsensitive))
            return id.toStdString();
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
            return {};
        node = parent;
    }
    return {};
}

} // namespace

std::string usb_location_of_serial_port(const std::string &device)
{
    const std::wstring wanted = QString::fromStdString(device).toStdWString();
    HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::string location;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; location.empty() && SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
        DWORD size = sizeof(name) - sizeof(wchar_t);
        DWORD type = 0;
        const bool read = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size)
                              == ERROR_SUCCESS
                          && type == REG_SZ;
        RegCloseKey(key);
        if (read && _wcsicmp(name, wanted.c_str()) == 0)
            location = usb_device_above(data.DevInst);
    }
    SetupDiDestroyDeviceInfoList(set);
    return location;
}

std::string usb_location_of_hid_path(const std::string &path)
{
    // SetupAPI gives the device node of an interface path with the same calls under every Windows
    // compiler (mingw-w64's configuration manager header lacks the interface property call).
    const std::wstring interface_path = QString::fromStdString(path).toStdWString();
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::string location;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (SetupDiOpenDeviceInterfaceW(set, interface_path.c_str(), 0, &interface_data)) {
        DWORD needed = 0;
        // Called without a detail buffer it fails with ERROR_INSUFFICIENT_BUFFER, having filled `device`.
        SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &needed, &device);
        if (device.DevInst != 0)
            location = usb_device_above(device.DevInst);
    }
    SetupDiDestroyDeviceInfoList(set);
    return location;
}

#else

std::string usb_location_of_serial_port(const std::string &device)
{
    // /dev/serial/by-id/... names are links to the tty node.
    QString node = QFileInfo(QString::fromStdString(device)).canonicalFilePath();
    if (node.isEmpty())
        node = QString::fromStdString(device);
    return detail::sysfs_usb_device("/sys", "tty", QFileInfo(node).fileName().toStdString());
}

std::string usb_location_of_hid_path(const std::string &path)
{
    // hidapi's hidraw backend names devices by their node, /dev/hidrawN.
    const QString node = QFileInfo(QString::fromStdString(path)).fileName();
    if (!node.startsWith("hidraw"))
        return {};
    return detail::sysfs_usb_device("/sys", "hidraw", node.toStdString());
}

#endif

} // namespace flasher_core::bridge_tie
