// The HID seam under the MCP2221 bridge: a backend that lists and opens devices, and an open device
// that writes one output report and reads one input report. The hidapi backend is the real one; tests,
// the virtual ECU and bench programs hand a simulated backend to the controller through their platform.
//
// Buffer rules (as hidapi's): an output report is the report number followed by the report data, so an
// MCP2221 command is 65 bytes, report number 0 first. An input report comes back without its report
// number: 64 bytes for the MCP2221.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace flasher_core::hid {

// A failure of the HID facility itself (enumeration, open, write, read). Technical text: it only
// reaches the history log, as the cause of the bridge's own errors.
class HidError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The HID library could not be loaded or initialised.
class HidUnavailable : public HidError {
public:
    using HidError::HidError;
};

struct HidDeviceInfo {
    std::string path; // what open() takes
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial_number; // UTF-8, empty when the device gives none
    std::string product;       // UTF-8, empty when the device gives none
    int interface_number = -1;
    // The USB device the interface belongs to (bridge_tie.h), empty when the platform cannot tell.
    std::string usb_location = {};
};

// One open device. Closed when destroyed. Not safe for use by two threads at once: an exchange is a
// write followed by the read of its own answer, and the owner keeps those from interleaving.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;

    // Writes one whole output report (report number first). Throws HidError on failure.
    virtual void write(std::span<const std::uint8_t> report) = 0;
    // Reads one input report of at most max_length bytes, waiting at most timeout_ms milliseconds.
    // An expired wait returns an empty vector. Throws HidError on failure.
    virtual std::vector<std::uint8_t> read(std::size_t max_length, int timeout_ms) = 0;

protected:
    HidDevice() = default;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Throws HidUnavailable when the HID support cannot be loaded or initialised.
    virtual void check_available() = 0;
    // The devices with these IDs, in the library's enumeration order. Throws HidError.
    virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    // Opens the device at `path`. Throws HidError when it is absent or refused (held by another program).
    virtual std::unique_ptr<HidDevice> open(const std::string &path) = 0;
};

// The process-wide hidapi backend. hid_init runs on first use; hid_exit once the backend and every
// device it opened are gone.
std::shared_ptr<HidBackend> hidapi_backend();

} // namespace flasher_core::hid
