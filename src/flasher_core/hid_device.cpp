/*
 * Implements the HID backend and device interfaces on hidapi. One process-wide HidapiBackend
 * initialises hidapi on first need, which may be an availability check, an enumeration or an open,
 * always under a mutex, and copies each enumerated entry into a HidDeviceInfo. Each open hands out
 * an HidapiDevice that holds a shared reference to the backend, so hid_exit in the backend's
 * destructor cannot run while a device is still open. Writes and reads go straight to hidapi, and
 * failures and partial writes become HidError with hidapi's last error text.
 */
#include "flasher_core/hid_device.h"

#include "flasher_core/bridge_tie.h"

#include <QString>

#include <hidapi.h>

#include <mutex>

namespace flasher_core::hid {

namespace {

// Converts hidapi's wide strings to UTF-8 through Qt; a null pointer gives an empty string.
std::string from_wide(const wchar_t *text)
{
    if (!text)
        return {};
    return QString::fromWCharArray(text).toStdString();
}

// hid_error(nullptr) reports the last library-level failure (enumerate, open).
std::string library_error_text(::hid_device *device)
{
    // Falls back to a fixed text when hidapi gives no message, so a thrown error never carries an
    // empty cause.
    std::string text = from_wide(hid_error(device));
    return text.empty() ? std::string("erreur inconnue") : text;
}

class HidapiBackend;

// Wraps one open hidapi handle and closes it in the destructor; the base deletes copying, so the
// handle is closed exactly once.
class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(std::shared_ptr<HidapiBackend> owner, ::hid_device *device)
        : owner_(std::move(owner)), device_(device)
    {
    }
    ~HidapiDevice() override { hid_close(device_); }

    void write(std::span<const std::uint8_t> report) override
    {
        // hid_write returns a byte count or a negative value; a short count is reported as
        // incomplete, not retried.
        const int written = hid_write(device_, report.data(), report.size());
        if (written < 0)
            throw HidError("Écriture HID refusée : " + library_error_text(device_));
        if (static_cast<std::size_t>(written) != report.size())
            throw HidError("Écriture HID incomplète : " + std::to_string(written) + " octet(s) sur "
                           + std::to_string(report.size()));
    }

    std::vector<std::uint8_t> read(std::size_t max_length, int timeout_ms) override
    {
        // The buffer is sized to the maximum and then cut to what arrived, so an expired wait
        // (count 0) gives an empty vector.
        std::vector<std::uint8_t> buffer(max_length);
        const int count = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
        if (count < 0)
            throw HidError("Lecture HID refusée : " + library_error_text(device_));
        buffer.resize(static_cast<std::size_t>(count));
        return buffer;
    }

private:
    std::shared_ptr<HidapiBackend> owner_; // keeps hid_exit from running under an open device
    ::hid_device *device_;
};

// enable_shared_from_this lets open() give each device a shared reference to this backend; that
// requires the backend to be owned by a shared_ptr, as hidapi_backend creates it.
class HidapiBackend final : public HidBackend, public std::enable_shared_from_this<HidapiBackend> {
public:
    ~HidapiBackend() override
    {
        if (initialised_)
            hid_exit();
    }

    void check_available() override
    {
        // Only initialisation, enumeration and open are serialised by mutex_; reads and writes on
        // an open device take no lock.
        std::lock_guard lock(mutex_);
        ensure_initialised();
    }

    std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        // hidapi's enumeration and open are not documented as thread-safe; a connect job and a flash
        // job may both be looking for the bridge.
        std::lock_guard lock(mutex_);
        ensure_initialised();
        std::vector<HidDeviceInfo> found;
        hid_device_info *list = hid_enumerate(vendor_id, product_id);
        // Every entry is copied before hid_free_enumeration releases the list; a null path becomes
        // an empty string.
        for (const hid_device_info *entry = list; entry; entry = entry->next) {
            HidDeviceInfo info;
            info.path = entry->path ? entry->path : "";
            info.vendor_id = entry->vendor_id;
            info.product_id = entry->product_id;
            info.serial_number = from_wide(entry->serial_number);
            info.product = from_wide(entry->product_string);
            info.interface_number = entry->interface_number;
            info.usb_location = bridge_tie::usb_location_of_hid_path(info.path);
            found.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return found;
    }

    std::unique_ptr<HidDevice> open(const std::string &path) override
    {
        std::lock_guard lock(mutex_);
        ensure_initialised();
        ::hid_device *device = hid_open_path(path.c_str());
        // library_error_text gets nullptr here because no device handle exists yet.
        if (!device)
            throw HidError("Ouverture HID refusée (" + path + ") : " + library_error_text(nullptr));
        return std::make_unique<HidapiDevice>(shared_from_this(), device);
    }

private:
    // Runs only with mutex_ held; a failed hid_init leaves initialised_ false, so the next call
    // tries again.
    void ensure_initialised()
    {
        if (initialised_)
            return;
        if (hid_init() != 0)
            throw HidUnavailable("Initialisation de hidapi impossible : " + library_error_text(nullptr));
        initialised_ = true;
    }

    std::mutex mutex_;
    bool initialised_ = false;
};

} // namespace

std::shared_ptr<HidBackend> hidapi_backend()
{
    // A function-local static is created once, thread-safely, on the first call and is shared by
    // every caller; open devices keep it alive until the last one is destroyed.
    static const std::shared_ptr<HidapiBackend> backend = std::make_shared<HidapiBackend>();
    return backend;
}

} // namespace flasher_core::hid
