// The serial facility on Windows, on the Win32 API: ports opened as \\.\COMn, one blocking ReadFile per
// wait, and the port listing from SetupAPI's Ports class. The rest of the program sees only the seams of
// serial_link.h and port_finder.h, which behave as they do elsewhere.
#include "flasher_core/serial_link.h"
#include "flasher_core/port_finder.h"

#include "flasher_core/bridge_tie.h"

#include <QString>

#include <algorithm>
#include <optional>
#include <thread>

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

namespace flasher_core::serial_link {

namespace {

using Clock = std::chrono::steady_clock;

// The system's own text for a Win32 error code, in the user's language, without the trailing line end.
std::string system_text(DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length > 0 ? QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed()
                              : QStringLiteral("erreur %1").arg(error);
    LocalFree(buffer);
    return text.toStdString();
}

// The same kinds of failure as the other platforms report, with the system's text after them.
std::string failure_text(const char *kind, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        kind = "périphérique introuvable";
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        kind = "accès refusé";
        break;
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_OPERATION_ABORTED:
        kind = "périphérique retiré ou inaccessible";
        break;
    default:
        break;
    }
    return std::string(kind) + " (" + system_text(error) + ")";
}

BYTE win32_parity(char parity)
{
    switch (parity) {
    case 'N': return NOPARITY;
    case 'E': return EVENPARITY;
    case 'O': return ODDPARITY;
    default: throw std::invalid_argument("Parité de port série invalide.");
    }
}

BYTE win32_stop_bits(int bits)
{
    switch (bits) {
    case 1: return ONESTOPBIT;
    case 2: return TWOSTOPBITS;
    default: throw std::invalid_argument("Nombre de bits de stop invalide.");
    }
}

BYTE win32_data_bits(int bits)
{
    if (bits < 5 || bits > 8)
        throw std::invalid_argument("Nombre de bits de données invalide.");
    return static_cast<BYTE>(bits);
}

// "COM10" opens as \\.\COM10 (names past COM9 only open that way); a name given whole is kept.
std::wstring device_path(const std::string &port_name)
{
    const QString name = QString::fromStdString(port_name);
    return (name.startsWith(QLatin1String("\\\\")) ? name : QStringLiteral("\\\\.\\") + name).toStdWString();
}

class Win32SerialLink final : public SerialLink {
public:
    Win32SerialLink(const std::string &port_name, const LineSettings &settings)
        : timeout_(settings.read_timeout), byte_time_(detail::byte_time(settings))
    {
        // Checked before the port is taken, so a bad setting leaves nothing open.
        const BYTE data_bits = win32_data_bits(settings.data_bits);
        const BYTE parity = win32_parity(settings.parity);
        const BYTE stop_bits = win32_stop_bits(settings.stop_bits);
        handle_ = CreateFileW(device_path(port_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE)
            throw SerialLinkError(failure_text("ouverture impossible", GetLastError()));
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        bool configured = GetCommState(handle_, &dcb);
        if (configured) {
            dcb.BaudRate = static_cast<DWORD>(settings.baud_rate);
            dcb.ByteSize = data_bits;
            dcb.Parity = parity;
            dcb.StopBits = stop_bits;
            dcb.fBinary = TRUE;
            dcb.fParity = parity != NOPARITY;
            // No flow control of any kind: the bootloader line is three wires.
            dcb.fOutxCtsFlow = FALSE;
            dcb.fOutxDsrFlow = FALSE;
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            dcb.fDsrSensitivity = FALSE;
            dcb.fOutX = FALSE;
            dcb.fInX = FALSE;
            dcb.fErrorChar = FALSE;
            dcb.fNull = FALSE;
            dcb.fAbortOnError = FALSE; // a parity error must not stall every later call
            configured = SetCommState(handle_, &dcb) && PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        }
        if (!configured) {
            const DWORD error = GetLastError();
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
            throw SerialLinkError(failure_text("configuration impossible", error));
        }
    }

    ~Win32SerialLink() override { close(); }

    void write(const Bytes &data) override
    {
        ensure_open();
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
            if (!WriteFile(handle_, data.data() + done, chunk, &written, nullptr))
                throw SerialLinkError(failure_text("écriture impossible", GetLastError()));
            if (written == 0)
                throw SerialLinkError(failure_text("écriture impossible", ERROR_GEN_FAILURE));
            done += written;
        }
    }

    Bytes read(std::size_t n) override
    {
        Bytes out(n);
        out.resize(read_into(out));
        return out;
    }

    std::size_t read_into(std::span<std::uint8_t> out) override
    {
        ensure_open();
        return detail::read_reply(out, timeout_, byte_time_,
                                  [this](std::span<std::uint8_t> into, Milliseconds wait) { return read_some(into, wait); });
    }

    void discard_input() override
    {
        ensure_open();
        if (!PurgeComm(handle_, PURGE_RXCLEAR))
            throw SerialLinkError(failure_text("lecture impossible", GetLastError()));
    }

    Bytes read_available(std::size_t max) override
    {
        Bytes out(max);
        out.resize(read_available_into(out));
        return out;
    }

    std::size_t read_available_into(std::span<std::uint8_t> out) override
    {
        ensure_open();
        return out.empty() ? 0 : read_some(out, Milliseconds{0});
    }

    Milliseconds timeout() const override { return timeout_; }

    void set_timeout(Milliseconds timeout) override { timeout_ = std::max(timeout, Milliseconds{0}); }

    void close() override
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

    bool is_open() const override { return handle_ != INVALID_HANDLE_VALUE; }

private:
    void ensure_open() const
    {
        if (handle_ == INVALID_HANDLE_VALUE)
            throw SerialLinkError("Port série fermé.");
    }

    // One ReadFile that returns at the first bytes in, or with nothing once `wait` has passed (at once
    // for a zero wait): MAXDWORD interval and multiplier with a constant is the driver's own "wait for
    // the first byte" mode.
    std::size_t read_some(std::span<std::uint8_t> out, Milliseconds wait)
    {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        if (wait.count() > 0) {
            timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
            // MAXDWORD itself would mean "no limit".
            timeouts.ReadTotalTimeoutConstant =
                static_cast<DWORD>(std::min<std::int64_t>(wait.count(), std::int64_t{MAXDWORD} - 1));
        }
        if (!applied_ || applied_->ReadTotalTimeoutConstant != timeouts.ReadTotalTimeoutConstant
            || applied_->ReadTotalTimeoutMultiplier != timeouts.ReadTotalTimeoutMultiplier) {
            if (!SetCommTimeouts(handle_, &timeouts))
                throw SerialLinkError(failure_text("lecture impossible", GetLastError()));
            applied_ = timeouts;
        }
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), MAXDWORD));
        if (!ReadFile(handle_, out.data(), wanted, &got, nullptr))
            throw SerialLinkError(failure_text("lecture impossible", GetLastError()));
        if (got == 0)
            throw_if_gone();
        return got;
    }

    // A quiet line and a vanished device both read as nothing: only the second fails to report its state.
    void throw_if_gone()
    {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status))
            throw SerialLinkError(failure_text("lecture impossible", GetLastError()));
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    Milliseconds timeout_;
    std::chrono::nanoseconds byte_time_;
    std::optional<COMMTIMEOUTS> applied_;
};

} // namespace

std::unique_ptr<SerialLink> open_serial_link(const std::string &port_name, const LineSettings &settings)
{
    return std::make_unique<Win32SerialLink>(port_name, settings);
}

} // namespace flasher_core::serial_link

namespace flasher_core::port_finder {

namespace {

// The Ports setup class (COM and LPT ports), {4D36E978-E325-11CE-BFC1-08002BE10318}.
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

QString registry_text(HDEVINFO set, SP_DEVINFO_DATA &data, DWORD property)
{
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type, reinterpret_cast<BYTE *>(text),
                                           sizeof(text) - sizeof(wchar_t), nullptr)
        || (type != REG_SZ && type != REG_MULTI_SZ))
        return {};
    return QString::fromWCharArray(text); // the first string of a multi-string
}

QString port_name(HDEVINFO set, SP_DEVINFO_DATA &data)
{
    HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[64] = {};
    DWORD size = sizeof(name) - sizeof(wchar_t);
    DWORD type = 0;
    const bool read = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size)
                          == ERROR_SUCCESS
                      && type == REG_SZ;
    RegCloseKey(key);
    return read ? QString::fromWCharArray(name) : QString();
}

std::optional<std::uint16_t> hex_after(const QString &id, QLatin1String tag)
{
    const qsizetype at = id.indexOf(tag, 0, Qt::CaseInsensitive);
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const uint value = id.mid(at + tag.size(), 4).toUInt(&ok, 16);
    return ok ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)) : std::nullopt;
}

// The ports the serial drivers announce under HARDWARE\DEVICEMAP\SERIALCOMM: the same ports, and those of
// drivers that make no device node of the Ports class (virtual ports, some adapters).
std::vector<std::string> registered_port_names()
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256] = {};
        DWORD value_name_size = 255;
        wchar_t data[64] = {};
        DWORD data_size = sizeof(data) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, index, value_name, &value_name_size, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS && type == REG_SZ)
            names.push_back(QString::fromWCharArray(data).toStdString());
    }
    RegCloseKey(key);
    return names;
}

int port_number(const std::string &device)
{
    return QString::fromStdString(device).mid(3).toInt();
}

} // namespace

std::vector<ListedPort> system_serial_ports()
{
    std::vector<ListedPort> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; set != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        const QString name = port_name(set, data);
        if (!name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
            continue; // LPT and other members of the class
        ListedPort port;
        port.device = name.toStdString();
        port.description = registry_text(set, data, SPDRP_DEVICEDESC).toStdString();
        // The USB device above the port's interface: "USB\VID_04D8&PID_00DD\<serial>", whose last part is
        // the serial number the device reports, or a generated place (with '&') when it reports none.
        const std::string usb = bridge_tie::usb_location_of_serial_port(port.device);
        const QString usb_id = QString::fromStdString(usb);
        port.vid = hex_after(usb_id, QLatin1String("VID_"));
        port.pid = hex_after(usb_id, QLatin1String("PID_"));
        if (port.vid && port.pid) {
            const QString tail = usb_id.section(QLatin1Char('\\'), -1);
            if (!tail.contains(QLatin1Char('&')))
                port.serial_number = tail.toStdString();
            port.usb_location = usb;
            port.hwid = QStringLiteral("USB VID:PID=%1:%2")
                            .arg(*port.vid, 4, 16, QLatin1Char('0'))
                            .arg(*port.pid, 4, 16, QLatin1Char('0'))
                            .toUpper()
                            .toStdString();
            if (!port.serial_number.empty())
                port.hwid += " SER=" + port.serial_number;
        }
        ports.push_back(std::move(port));
    }
    if (set != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(set);
    for (const std::string &name : registered_port_names()) {
        const bool known = std::any_of(ports.begin(), ports.end(), [&](const ListedPort &port) {
            return QString::fromStdString(port.device).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0;
        });
        if (!known && QString::fromStdString(name).startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) {
            ListedPort port;
            port.device = name;
            ports.push_back(std::move(port));
        }
    }
    // COM3 before COM10
    std::sort(ports.begin(), ports.end(),
              [](const ListedPort &a, const ListedPort &b) { return port_number(a.device) < port_number(b.device); });
    return ports;
}

} // namespace flasher_core::port_finder
