// MCP2221 simulator: the HID side of the bridge as its datasheet describes it, behind the HID seam.
//
// Commands: 0x60 Set SRAM Settings (GP designations), 0x61 Get SRAM Settings, 0x50 Set GPIO Output
// Values (0xEE in a pin's four answer bytes when that pin is not a GPIO), 0xB0 Read Flash Data
// (sub-codes 0-5), 0xB1 Write Flash Data (GP settings; other sub-codes are not modelled and are
// answered "not supported"). Every answer is 64 bytes: echoed code, status, data.
//
// State: the flash GP settings (power-up configuration), the SRAM GP settings (running configuration,
// reloaded from flash at every power-up), a count of flash writes, every request received, and the
// output level of each pin over time. A pin drives a level only while it is a GPIO output; otherwise
// (GPIO input, dedicated or alternate function, bridge unpowered) its level is empty.
//
// Faults: no answer, a late answer (it arrives after the next request), a short answer, a non-zero status, a patched answer byte, a failing write or
// read, a bridge that stops answering altogether (hang), a command acknowledged but dropped, an open
// refused (device held by another program), and unplugging (enumeration no longer lists the device and
// I/O on its open handles fails, even after it is plugged in again).
//
// An expired read wait returns at once: the simulator knows no answer is coming, so tests do not wait
// out the caller's timeout. A hung bridge is the exception: there the wait is the point, so a read
// waits out its whole timeout on the bridge's clock. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/hid_device.h"
#include "flasher_core/port_finder.h"
#include "sim/sim_clock.h"

namespace tovan::sim {

using GpBytes = std::array<std::uint8_t, 4>;

struct PinEvent {
    int pin = 0;
    std::optional<int> level; // empty: the pin no longer drives a GPIO output level
    SimTime time; // on the bridge's clock
};

enum class FaultKind {
    no_answer,    // the answer never comes
    short_answer, // the answer is cut to `value` bytes
    status,       // the command is refused with status `value` (not carried out)
    patch_byte,   // answer byte `index` is replaced by `value`
    write_error,  // the output report cannot be written (the command never reaches the bridge)
    read_error,   // reading the answer fails
    late_answer,  // the answer comes too late: readable only once the next request has been written
    hang,         // the bridge stops answering: from this command on nothing is carried out or answered, a
                  // read waits out its whole timeout, and the pins keep their levels (USB still powers
                  // the bridge) until it loses power
    ignored,      // the answer says the command was carried out, but the bridge dropped it: nothing changes
};

struct Fault {
    FaultKind kind = FaultKind::no_answer;
    std::optional<std::uint8_t> command; // empty: whatever the next command is
    std::uint8_t value = 0;
    std::size_t index = 0;
    // For no_answer, short_answer, patch_byte and read_error: whether the bridge still carries the
    // command out (an answer lost on the way back).
    bool executed = true;
    int skip = 0;  // matching commands let through untouched before the fault applies
    int times = 1; // matching commands it then applies to
};

class Mcp2221Sim {
public:
    static constexpr std::uint16_t VENDOR_ID = 0x04D8;
    static constexpr std::uint16_t PRODUCT_ID = 0x00DD;
    static constexpr std::size_t REPORT_SIZE = 64;

    // Powered and plugged in, SRAM loaded from `flash_gp`. The serial number names the device. Answer
    // latency and pin times are on `clock` (null: a real clock of its own).
    explicit Mcp2221Sim(GpBytes flash_gp = {0x08, 0x08, 0x08, 0x08}, std::string serial_number = {},
                        std::shared_ptr<SimClock> clock = nullptr);

    const std::string &path() const { return path_; }
    SimClock &clock() const { return *clock_; }
    const std::string &serial_number() const { return serial_number_; }

    // A listing entry for this bridge's serial port (for port_finder's lister seam): the same USB serial
    // number and location as the HID listing gives.
    flasher_core::port_finder::ListedPort listed_port(const std::string &device) const;

    // Where the host sees the bridge: the USB device above its serial and HID interfaces (default
    // "sim-" + serial number), and whether the bridge reports its serial number over USB (chip settings
    // bit 7, CDC serial number enumeration; off on a part fresh from the factory, on by default here).
    void set_usb_location(std::string location);
    void set_serial_enumeration(bool enabled);
    std::string usb_location() const;
    // The serial number as the USB listings give it: empty unless enumerated.
    std::string usb_serial() const;

    // Power.
    void unplug();
    void plug_in(); // power-up: the SRAM GP settings are reloaded from flash
    void power_cycle();
    bool plugged() const;

    // State.
    GpBytes flash_gp() const;
    // Programs the flash from outside (a factory tool): not counted as a flash write.
    void set_flash_gp(const GpBytes &bytes);
    GpBytes sram_gp() const;
    std::optional<int> pin_level(int pin) const;
    int flash_write_count() const;

    // Pin trace: every change of a pin's driven level, with its time.
    std::vector<PinEvent> pin_trace() const;
    void clear_trace();
    // Called on every level change, outside the simulator's lock (wiring to a simulated STM32).
    void set_pin_observer(std::function<void(const PinEvent &)> observer);

    // Every output report received, as written (report number first, 65 bytes).
    std::vector<std::vector<std::uint8_t>> requests() const;
    std::size_t request_count(std::uint8_t command) const;
    void clear_requests();

    void inject(const Fault &fault);
    void clear_faults();
    void set_open_refused(bool refused);
    // Delay between a request and its answer becoming readable.
    void set_response_latency(std::chrono::microseconds latency);
    // Whether a hang fault has struck and the bridge has not lost power since.
    bool hung() const;
    // True once a request arrived while the answer to an earlier one was still unread: two exchanges
    // interleaved on the device.
    bool overlap_detected() const;
    int open_handle_count() const;

    // Host side, used by the simulated HID device.
    std::unique_ptr<flasher_core::hid::HidDevice> open_handle(const std::shared_ptr<Mcp2221Sim> &self);
    void host_write(std::uint64_t generation, const std::vector<std::uint8_t> &report);
    // An answer not readable within `timeout` is not waited for.
    std::vector<std::uint8_t> host_read(std::uint64_t generation, std::size_t max_length,
                                        std::chrono::milliseconds timeout);
    void handle_closed();

private:
    struct Pending {
        std::vector<std::uint8_t> answer;
        SimTime ready_at;
        bool held = false; // a late answer still on its way
    };

    std::vector<std::uint8_t> execute(const std::vector<std::uint8_t> &command, std::vector<PinEvent> &events);
    std::vector<std::uint8_t> answer_read_flash(std::uint8_t subcode) const;
    std::optional<Fault> take_fault(std::uint8_t command);
    void set_sram(const GpBytes &bytes, std::vector<PinEvent> &events);
    void set_powered(bool powered, std::vector<PinEvent> &events);
    std::optional<int> level_locked(std::size_t pin) const;
    void check_connected(std::uint64_t generation) const;
    void notify(const std::vector<PinEvent> &events);

    mutable std::mutex mutex_;
    std::shared_ptr<SimClock> clock_;
    std::string serial_number_;
    std::string path_;
    std::string usb_location_;
    bool serial_enumerated_ = true;
    GpBytes flash_gp_;
    GpBytes sram_gp_;
    bool plugged_ = true;
    std::uint64_t generation_ = 1;
    int flash_writes_ = 0;
    int open_handles_ = 0;
    bool open_refused_ = false;
    bool overlap_ = false;
    bool fail_next_read_ = false;
    bool hung_ = false;
    std::chrono::microseconds latency_{0};
    std::vector<Pending> pending_;
    std::vector<Fault> faults_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::vector<PinEvent> trace_;
    std::function<void(const PinEvent &)> observer_;
};

// A HID backend that enumerates the simulated bridges, in the order they were added.
class SimHidBackend : public flasher_core::hid::HidBackend {
public:
    void add(std::shared_ptr<Mcp2221Sim> device);
    // Makes check_available() fail as a missing HID library would.
    void set_unavailable(bool unavailable);

    void check_available() override;
    std::vector<flasher_core::hid::HidDeviceInfo> enumerate(std::uint16_t vendor_id,
                                                            std::uint16_t product_id) override;
    std::unique_ptr<flasher_core::hid::HidDevice> open(const std::string &path) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Mcp2221Sim>> devices_;
    bool unavailable_ = false;
};

} // namespace tovan::sim
