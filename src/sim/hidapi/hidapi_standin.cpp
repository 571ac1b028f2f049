// A stand-in hidapi for running the real programs against simulated MCP2221 bridges: named and versioned
// as the system's library, it is loaded instead of it through LD_LIBRARY_PATH, and forwards every call to
// the test process over the socket that hid_wire.h describes. Without that socket hid_init fails, as a
// missing library would.
#include <hidapi.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "hid_wire.h"

namespace wire = tovan::sim::hid_wire;

// The handle given to the program: fd is the connection held for this one device, and error is the
// last message for it that hid_error returns.
struct hid_device_ {
    int fd = -1;
    std::wstring error;
};

namespace {

// The message that hid_error(nullptr) returns for calls without a device; it is thread_local, so
// each thread of the program sees its own last failure.
thread_local std::wstring library_error;

// The lead byte selects how many continuation bytes follow and how many of its own low bits count;
// each continuation byte adds six bits. Example: bytes 0xC3 0xA9 give extra 1 and code 0x03, then
// (0x03 << 6) | 0x29 = 0xE9. A sequence cut short at the end keeps the bits gathered so far.
std::wstring wide(const std::string &utf8)
{
    std::wstring text;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t code = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        ++i;
        for (; extra > 0 && i < utf8.size(); --extra, ++i)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        text.push_back(static_cast<wchar_t>(code));
    }
    return text;
}

wchar_t *wide_copy(const std::string &utf8)
{
    const std::wstring text = wide(utf8);
    // calloc is used so that hid_free_enumeration can release the copy with std::free; the zeroed
    // extra element is the terminator. Returns nullptr when allocation fails.
    auto *copy = static_cast<wchar_t *>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    if (copy)
        std::wmemcpy(copy, text.c_str(), text.size());
    return copy;
}

int connect_to_test()
{
    const char *path = std::getenv(wire::SOCKET_ENV);
    // An empty value counts as unset.
    if (!path || !*path) {
        library_error = L"stand-in hidapi: no simulator socket";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    // One check covers a failed socket call and a failed connect; the descriptor is closed if it
    // was created.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        library_error = L"stand-in hidapi: the simulator does not answer";
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// One exchange; false when the connection is gone (the test process ended or closed it).
bool exchange(int fd, wire::Op op, const std::vector<std::uint8_t> &request, std::int32_t &status,
              std::vector<std::uint8_t> &answer)
{
    // No receive is tried when the send fails; status is taken from the answer's head.
    return wire::send_message(fd, op, request) && wire::receive_message(fd, status, answer);
}

// The payload of a failed answer is the server's exception message.
std::wstring reason(const std::vector<std::uint8_t> &answer)
{
    return wide(std::string(answer.begin(), answer.end()));
}

// Copies at most max - 1 wide characters and always terminates the buffer; returns -1 for a null
// buffer or a zero size.
int copy_string(const std::wstring &text, wchar_t *out, std::size_t max)
{
    if (!out || max == 0)
        return -1;
    std::wcsncpy(out, text.c_str(), max - 1);
    out[max - 1] = L'\0';
    return 0;
}

} // namespace

extern "C" {

int HID_API_EXPORT hid_init(void)
{
    // Only checks that the variable is set. No connection is made until enumerate or open, and
    // each of them connects anew.
    if (!std::getenv(wire::SOCKET_ENV)) {
        library_error = L"stand-in hidapi: no simulator socket";
        return -1;
    }
    return 0;
}

int HID_API_EXPORT hid_exit(void)
{
    return 0;
}

struct hid_device_info HID_API_EXPORT *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    // Each enumeration gets a fresh connection, closed as soon as the answer is in, so no device
    // stays open on the server for it.
    const int fd = connect_to_test();
    if (fd < 0)
        return nullptr;
    std::int32_t count = -1;
    std::vector<std::uint8_t> answer;
    const bool ok = exchange(fd, wire::op_enumerate,
                             wire::Writer().put<std::uint16_t>(vendor_id).put<std::uint16_t>(product_id).bytes,
                             count, answer);
    ::close(fd);
    // A negative count carries the server's reason; a lost connection gets a message of its own.
    if (!ok || count < 0) {
        library_error = ok ? reason(answer) : L"stand-in hidapi: the simulator went away";
        return nullptr;
    }
    wire::Reader reader(answer);
    hid_device_info *first = nullptr;
    hid_device_info **link = &first;
    // link always points at the next pointer to fill, so the list keeps the server's order. The
    // loop stops at the first malformed record or failed allocation and keeps the devices built so
    // far.
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint16_t vid = 0, pid = 0;
        std::int32_t interface_number = -1;
        std::string path, serial, product;
        if (!reader.get(vid) || !reader.get(pid) || !reader.get(interface_number) || !reader.get_text(path)
            || !reader.get_text(serial) || !reader.get_text(product))
            break;
        // calloc zeroes every field that the wire does not carry, next included, so the last entry
        // ends the list.
        auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
        if (!info)
            break;
        info->path = strdup(path.c_str());
        info->vendor_id = vid;
        info->product_id = pid;
        // An empty serial number is reported as a null pointer instead of an empty string.
        info->serial_number = serial.empty() ? nullptr : wide_copy(serial);
        // The manufacturer is not sent over the wire; every entry gets this fixed text.
        info->manufacturer_string = wide_copy("Microchip Technology Inc.");
        info->product_string = wide_copy(product);
        info->interface_number = interface_number;
        info->bus_type = HID_API_BUS_USB;
        *link = info;
        link = &info->next;
    }
    // An empty result returns nullptr with hidapi's own no-device message.
    if (!first)
        library_error = L"No HID devices found in the system.";
    return first;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *devs)
{
    // Each string is freed with std::free, matching the strdup and calloc that made it.
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device HID_API_EXPORT *hid_open_path(const char *path)
{
    // This connection stays open for the lifetime of the device; each opened device has one of its
    // own.
    const int fd = connect_to_test();
    if (fd < 0)
        return nullptr;
    std::int32_t status = -1;
    std::vector<std::uint8_t> answer;
    // A null path is sent as an empty one.
    const std::string name = path ? path : "";
    if (!exchange(fd, wire::op_open, std::vector<std::uint8_t>(name.begin(), name.end()), status, answer)
        || status != 0) {
        // The server's text is used when it answered with an error and gave one; otherwise the
        // general message is used.
        library_error = status != 0 && !answer.empty() ? reason(answer) : L"stand-in hidapi: open failed";
        ::close(fd);
        return nullptr;
    }
    // nothrow new, so a failed allocation returns nullptr instead of throwing out through the C
    // interface.
    auto *device = new (std::nothrow) hid_device_;
    if (!device) {
        ::close(fd);
        return nullptr;
    }
    device->fd = fd;
    return device;
}

hid_device HID_API_EXPORT *hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t *)
{
    hid_device_info *list = hid_enumerate(vendor_id, product_id);
    // Only the first listed device is opened, and the serial-number argument is not used.
    hid_device *device = list ? hid_open_path(list->path) : nullptr;
    hid_free_enumeration(list);
    return device;
}

int HID_API_EXPORT hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    std::int32_t status = -1;
    std::vector<std::uint8_t> answer;
    // The bytes go out as given, report-number byte included; Mcp2221Sim requires that byte to be
    // 0 and the report to be REPORT_SIZE + 1 bytes long.
    if (!exchange(dev->fd, wire::op_write, std::vector<std::uint8_t>(data, data + length), status, answer)) {
        dev->error = L"stand-in hidapi: the simulator went away";
        return -1;
    }
    if (status < 0)
        dev->error = reason(answer);
    // On success the status is the byte count, which is returned unchanged.
    return status;
}

int HID_API_EXPORT hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    std::int32_t status = -1;
    std::vector<std::uint8_t> answer;
    // The requested length and timeout travel as 4-byte values; the -1 from hid_read means wait
    // for ever on the wire.
    const auto request =
        wire::Writer().put(static_cast<std::uint32_t>(length)).put(static_cast<std::int32_t>(milliseconds)).bytes;
    if (!exchange(dev->fd, wire::op_read, request, status, answer)) {
        dev->error = L"stand-in hidapi: the simulator went away";
        return -1;
    }
    if (status < 0) {
        dev->error = reason(answer);
        return -1;
    }
    // Copies the smallest of what the status claims, what the payload holds and what the buffer
    // fits. Example: status 64, payload 64 bytes, length 10 gives 10 bytes.
    const std::size_t count = std::min<std::size_t>({static_cast<std::size_t>(status), answer.size(), length});
    if (count > 0)
        std::memcpy(data, answer.data(), count);
    return static_cast<int>(count);
}

int HID_API_EXPORT hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_read_timeout(dev, data, length, -1);
}

// Every read is already one request and one answer, so switching modes changes nothing and reports
// success.
int HID_API_EXPORT hid_set_nonblocking(hid_device *, int)
{
    return 0;
}

int HID_API_EXPORT hid_send_feature_report(hid_device *dev, const unsigned char *, size_t)
{
    // Feature reports fail without contacting the server.
    dev->error = L"stand-in hidapi: feature reports are not simulated";
    return -1;
}

int HID_API_EXPORT hid_get_feature_report(hid_device *dev, unsigned char *, size_t)
{
    dev->error = L"stand-in hidapi: feature reports are not simulated";
    return -1;
}

int HID_API_EXPORT hid_get_input_report(hid_device *dev, unsigned char *, size_t)
{
    dev->error = L"stand-in hidapi: input reports on request are not simulated";
    return -1;
}

// Closing the socket is what closes the device: serve's next receive fails and it releases its
// device.
void HID_API_EXPORT hid_close(hid_device *dev)
{
    if (!dev)
        return;
    ::close(dev->fd);
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *, wchar_t *string, size_t maxlen)
{
    // These strings are fixed and the server is not asked; the serial number is always empty.
    return copy_string(L"Microchip Technology Inc.", string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *, wchar_t *string, size_t maxlen)
{
    return copy_string(L"MCP2221 USB-I2C/UART Combo", string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *, wchar_t *string, size_t maxlen)
{
    return copy_string(L"", string, maxlen);
}

struct hid_device_info HID_API_EXPORT *hid_get_device_info(hid_device *dev)
{
    // Always fails and records the reason on the device.
    dev->error = L"stand-in hidapi: device information is not simulated";
    return nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t)
{
    dev->error = L"stand-in hidapi: indexed strings are not simulated";
    return -1;
}

HID_API_EXPORT const wchar_t *hid_error(hid_device *dev)
{
    // A null device reports the library-wide message; an empty message is returned as nullptr.
    if (!dev)
        return library_error.empty() ? nullptr : library_error.c_str();
    return dev->error.empty() ? nullptr : dev->error.c_str();
}

HID_API_EXPORT const struct hid_api_version *hid_version(void)
{
    // Reports the version of the hidapi header this library was built against.
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

HID_API_EXPORT const char *hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

} // extern "C"
