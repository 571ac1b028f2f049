/*
 * Simulates a USB HID I2C/UART bridge for tests. Mcp2221Sim keeps the flash and running (SRAM) GP
 * settings, the plug state, logs of requests and pin changes, injected faults and a queue of
 * pending answers, all under mutex_. SimHidBackend lists and opens the plugged simulators, and
 * each SimHidDevice it hands out carries the generation current at open time, so it stops working
 * after an unplug. host_write checks the report, applies any matching Fault, runs the command
 * through execute and queues its answer with a ready time; host_read waits on the SimClock for the
 * front answer. Pin changes are collected under the lock and passed to the observer only after the
 * lock is released.
 */
#include "mcp2221_sim.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tovan::sim {

namespace hid = flasher_core::hid;

namespace {

// Command codes and answer layout of the MCP2221/MCP2221A datasheet.
constexpr std::uint8_t CMD_SET_GPIO_OUTPUT_VALUES = 0x50;
constexpr std::uint8_t CMD_SET_SRAM_SETTINGS = 0x60;
constexpr std::uint8_t CMD_GET_SRAM_SETTINGS = 0x61;
constexpr std::uint8_t CMD_READ_FLASH_DATA = 0xB0;
constexpr std::uint8_t CMD_WRITE_FLASH_DATA = 0xB1;

constexpr std::uint8_t STATUS_OK = 0x00;
constexpr std::uint8_t STATUS_READ_NOT_SUPPORTED = 0x01;  // Read Flash Data, unknown sub-code
constexpr std::uint8_t STATUS_WRITE_NOT_SUPPORTED = 0x02; // Write Flash Data, sub-code not modelled
// Written into all four answer bytes of a pin that is not set as GPIO.
constexpr std::uint8_t GPIO_NOT_ASSIGNED = 0xEE;

// Bits of one GP settings byte: the output value, the direction (set means input) and the
// designation (0 means GPIO).
constexpr std::uint8_t GP_VALUE_BIT = 0x10;
constexpr std::uint8_t GP_DIRECTION_INPUT_BIT = 0x08;
constexpr std::uint8_t GP_DESIGNATION_MASK = 0x07;

// Chip settings as a bridge fresh from the factory reports them.
constexpr std::uint8_t CHIP_SETTINGS_0 = 0x00; // unsecured
constexpr std::uint8_t SERIAL_ENUMERATION_BIT = 0x80; // chip settings 0, bit 7
constexpr std::uint8_t CLOCK_DIVIDER = 0x12;   // 50 % duty, 12 MHz
constexpr std::uint8_t DAC_SETTINGS = 0x00;
constexpr std::uint8_t ADC_INTERRUPT_SETTINGS = 0x00;
constexpr std::uint8_t USB_POWER_ATTRIBUTES = 0x80; // bus powered
constexpr std::uint8_t USB_REQUESTED_MA_HALF = 50;  // 100 mA
constexpr char MANUFACTURER[] = "Microchip Technology Inc.";
constexpr char PRODUCT[] = "MCP2221 USB-I2C/UART Combo";
// Returned as plain bytes by flash read subcode 0x05.
constexpr char FACTORY_SERIAL[] = "01234567";

// Shared by every simulator in the process; atomic, so simulators constructed at the same time
// each get a distinct number. The first unnamed simulator is SIM1.
std::atomic<int> next_serial{1};

// A pin works as GPIO only when its designation bits are 0; any other value selects another
// function.
bool is_gpio(std::uint8_t setting)
{
    return (setting & GP_DESIGNATION_MASK) == 0;
}

// Writes up to 30 characters from byte 4 onwards, each followed by a zero byte, so they fit in 4 +
// 60 bytes; byte 2 gets 2 + 2 * count. Example: "SIM1" gives byte 2 = 10 and bytes 4 to 11.
void put_usb_string(std::vector<std::uint8_t> &answer, const std::string &ascii)
{
    const std::size_t count = std::min<std::size_t>(ascii.size(), 30);
    answer[2] = static_cast<std::uint8_t>(2 + 2 * count);
    answer[3] = 0x03;
    for (std::size_t i = 0; i < count; ++i) {
        answer[4 + 2 * i] = static_cast<std::uint8_t>(ascii[i]);
        answer[5 + 2 * i] = 0;
    }
}

// The handle returned by open: it shares ownership of the simulator, so the simulator lives as
// long as any handle, and every call passes the generation recorded at open time.
class SimHidDevice final : public hid::HidDevice {
public:
    SimHidDevice(std::shared_ptr<Mcp2221Sim> sim, std::uint64_t generation)
        : sim_(std::move(sim)), generation_(generation)
    {
    }
    // Balances the increment in open_handle, so open_handle_count falls back when the handle is
    // destroyed.
    ~SimHidDevice() override { sim_->handle_closed(); }

    void write(std::span<const std::uint8_t> report) override
    {
        sim_->host_write(generation_, std::vector<std::uint8_t>(report.begin(), report.end()));
    }
    std::vector<std::uint8_t> read(std::size_t max_length, int timeout_ms) override
    {
        // A negative timeout is taken as 0, so it means no wait at all here.
        return sim_->host_read(generation_, max_length, std::chrono::milliseconds(std::max(timeout_ms, 0)));
    }

private:
    std::shared_ptr<Mcp2221Sim> sim_;
    std::uint64_t generation_;
};

} // namespace

// An empty serial gets the next SIMn. The path and the USB location are built from the final
// serial, so "ABC" gives "sim:mcp2221:ABC" and "sim-ABC". SRAM starts as a copy of flash, as after
// a power-up, and a RealClock is used when no clock is given.
Mcp2221Sim::Mcp2221Sim(GpBytes flash_gp, std::string serial_number, std::shared_ptr<SimClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RealClock>()),
      serial_number_(serial_number.empty() ? "SIM" + std::to_string(next_serial++) : std::move(serial_number)),
      path_("sim:mcp2221:" + serial_number_), usb_location_("sim-" + serial_number_), flash_gp_(flash_gp),
      sram_gp_(flash_gp)
{
}

void Mcp2221Sim::set_usb_location(std::string location)
{
    std::lock_guard lock(mutex_);
    usb_location_ = std::move(location);
}

void Mcp2221Sim::set_serial_enumeration(bool enabled)
{
    std::lock_guard lock(mutex_);
    serial_enumerated_ = enabled;
}

std::string Mcp2221Sim::usb_location() const
{
    std::lock_guard lock(mutex_);
    return usb_location_;
}

std::string Mcp2221Sim::usb_serial() const
{
    std::lock_guard lock(mutex_);
    // Empty while serial enumeration is off, so the host sees no serial number.
    return serial_enumerated_ ? serial_number_ : std::string();
}

// The listing entry for a port, with the bridge's description and IDs and its current serial and
// USB location.
flasher_core::port_finder::ListedPort Mcp2221Sim::listed_port(const std::string &device) const
{
    flasher_core::port_finder::ListedPort port;
    port.device = device;
    port.description = PRODUCT;
    port.vid = VENDOR_ID;
    port.pid = PRODUCT_ID;
    port.serial_number = usb_serial();
    port.usb_location = usb_location();
    return port;
}

// ---- power -------------------------------------------------------------------------------------

void Mcp2221Sim::set_powered(bool powered, std::vector<PinEvent> &events)
{
    // The caller holds mutex_. The levels of all four pins are taken before and after the change,
    // and only pins whose level differs produce an event, which also goes into trace_.
    std::array<std::optional<int>, 4> before;
    for (std::size_t pin = 0; pin < 4; ++pin)
        before[pin] = level_locked(pin);
    if (powered) {
        // A power-up copies flash into SRAM, which can change pin levels and produce events.
        sram_gp_ = flash_gp_; // power-up loads the running configuration from flash
        plugged_ = true;
    } else {
        plugged_ = false;
        ++generation_; // handles opened before stay dead, even after the next plug-in
        // Queued answers, a pending read error and a hang belong to the power period that has just
        // ended.
        pending_.clear();
        fail_next_read_ = false;
        hung_ = false; // its firmware starts afresh at the next power-up
    }
    const auto now = clock_->now();
    for (std::size_t pin = 0; pin < 4; ++pin) {
        const auto after = level_locked(pin);
        if (after != before[pin]) {
            events.push_back({static_cast<int>(pin), after, now});
            trace_.push_back(events.back());
        }
    }
}

void Mcp2221Sim::unplug()
{
    std::vector<PinEvent> events;
    {
        std::lock_guard lock(mutex_);
        // Only an actual change of state produces events; unplugging a bridge that is already
        // unplugged does nothing.
        if (plugged_)
            set_powered(false, events);
    }
    // Called after the lock is released, so the observer can call back into the simulator without
    // deadlocking on mutex_.
    notify(events);
}

void Mcp2221Sim::plug_in()
{
    std::vector<PinEvent> events;
    {
        std::lock_guard lock(mutex_);
        if (!plugged_)
            set_powered(true, events);
    }
    notify(events);
}

void Mcp2221Sim::power_cycle()
{
    // These are two separately locked steps; another thread can see the bridge unplugged between
    // them.
    unplug();
    plug_in();
}

bool Mcp2221Sim::plugged() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

// ---- state -------------------------------------------------------------------------------------

GpBytes Mcp2221Sim::flash_gp() const
{
    std::lock_guard lock(mutex_);
    return flash_gp_;
}

void Mcp2221Sim::set_flash_gp(const GpBytes &bytes)
{
    std::lock_guard lock(mutex_);
    flash_gp_ = bytes;
}

GpBytes Mcp2221Sim::sram_gp() const
{
    std::lock_guard lock(mutex_);
    return sram_gp_;
}

std::optional<int> Mcp2221Sim::pin_level(int pin) const
{
    std::lock_guard lock(mutex_);
    return level_locked(static_cast<std::size_t>(pin));
}

// The caller holds mutex_. Returns nullopt when the bridge is unplugged or the pin is not an
// output GPIO; at throws std::out_of_range for a pin of 4 or more. Example: 0x10 gives 1, 0x00
// gives 0, and 0x18 (an input) gives nullopt.
std::optional<int> Mcp2221Sim::level_locked(std::size_t pin) const
{
    const std::uint8_t setting = sram_gp_.at(pin);
    if (!plugged_ || !is_gpio(setting) || (setting & GP_DIRECTION_INPUT_BIT))
        return std::nullopt;
    return (setting & GP_VALUE_BIT) ? 1 : 0;
}

int Mcp2221Sim::flash_write_count() const
{
    std::lock_guard lock(mutex_);
    return flash_writes_;
}

std::vector<PinEvent> Mcp2221Sim::pin_trace() const
{
    std::lock_guard lock(mutex_);
    return trace_;
}

void Mcp2221Sim::clear_trace()
{
    std::lock_guard lock(mutex_);
    trace_.clear();
}

void Mcp2221Sim::set_pin_observer(std::function<void(const PinEvent &)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<std::vector<std::uint8_t>> Mcp2221Sim::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t Mcp2221Sim::request_count(std::uint8_t command) const
{
    std::lock_guard lock(mutex_);
    // Byte 0 of a logged report is the report number, so the command code is byte 1.
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto &report) {
        return report.size() > 1 && report[1] == command;
    }));
}

void Mcp2221Sim::clear_requests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void Mcp2221Sim::inject(const Fault &fault)
{
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void Mcp2221Sim::clear_faults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    // A read error that is already armed is cancelled too; a hang is not.
    fail_next_read_ = false;
}

void Mcp2221Sim::set_open_refused(bool refused)
{
    std::lock_guard lock(mutex_);
    open_refused_ = refused;
}

void Mcp2221Sim::set_response_latency(std::chrono::microseconds latency)
{
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

bool Mcp2221Sim::overlap_detected() const
{
    std::lock_guard lock(mutex_);
    return overlap_;
}

int Mcp2221Sim::open_handle_count() const
{
    std::lock_guard lock(mutex_);
    return open_handles_;
}

// ---- host side ---------------------------------------------------------------------------------

std::unique_ptr<hid::HidDevice> Mcp2221Sim::open_handle(const std::shared_ptr<Mcp2221Sim> &self)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // An absent bridge is reported before a refused open.
        if (!plugged_)
            throw hid::HidError("Ouverture HID refusée (" + path_ + ") : périphérique absent");
        if (open_refused_)
            throw hid::HidError("Ouverture HID refusée (" + path_ + ") : périphérique occupé");
        // Counted only once the open has succeeded; the SimHidDevice destructor takes it off
        // again.
        ++open_handles_;
        generation = generation_;
    }
    return std::make_unique<SimHidDevice>(self, generation);
}

void Mcp2221Sim::handle_closed()
{
    std::lock_guard lock(mutex_);
    --open_handles_;
}

// The caller holds mutex_. A handle from an earlier power period fails even after the bridge is
// plugged in again, because its generation no longer matches.
void Mcp2221Sim::check_connected(std::uint64_t generation) const
{
    if (!plugged_ || generation != generation_)
        throw hid::HidError("Périphérique HID débranché");
}

// The first fault whose command is unset or equal is chosen. While its skip is above 0, the
// matching command passes unfaulted and later faults are not tried. After that the fault fires
// times times and is then removed. Example: skip 1, times 2: the first matching command runs
// clean, the next two are faulted, then the fault is gone.
std::optional<Fault> Mcp2221Sim::take_fault(std::uint8_t command)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->command && *it->command != command)
            continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        Fault fault = *it;
        if (--it->times <= 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

void Mcp2221Sim::host_write(std::uint64_t generation, const std::vector<std::uint8_t> &report)
{
    std::vector<PinEvent> events;
    {
        std::lock_guard lock(mutex_);
        check_connected(generation);
        // Output reports are exactly 64 bytes, after report number 0 (the bridge uses no numbered reports).
        if (report.size() != REPORT_SIZE + 1 || report[0] != 0)
            throw hid::HidError("Rapport HID de sortie invalide (" + std::to_string(report.size()) + " octets)");
        // The command without the report number; command[0] is the command code.
        const std::vector<std::uint8_t> command(report.begin() + 1, report.end());
        // Once the bridge hangs, no further faults are used up.
        const auto fault = hung_ ? std::nullopt : take_fault(command[0]);
        if (fault && fault->kind == FaultKind::hang)
            hung_ = true;
        // While hung no answer is queued, so every read waits out its whole timeout.
        if (hung_) {
            // The report still goes out over USB; the bridge does nothing with it.
            requests_.push_back(report);
            return;
        }
        // A write error leaves the request unlogged and unexecuted.
        if (fault && fault->kind == FaultKind::write_error)
            throw hid::HidError("Écriture HID refusée : erreur d'E/S simulée");

        requests_.push_back(report);
        // An answer held back by a late_answer fault arrives now, just ahead of this request's answer: the
        // host gave up on it and sent the next command.
        bool earlier_answer_unread = false;
        // Every queued answer is released. overlap_ is set when one was already unheld, that is,
        // ready but still unread when this request came. A held answer alone does not set it.
        for (auto &entry : pending_) {
            earlier_answer_unread = earlier_answer_unread || !entry.held;
            entry.held = false;
        }
        if (earlier_answer_unread)
            overlap_ = true;

        std::vector<std::uint8_t> answer;
        // A status fault answers with the command code and the fault's status byte, without
        // running the command.
        if (fault && fault->kind == FaultKind::status) {
            answer.assign(REPORT_SIZE, 0);
            answer[0] = command[0];
            answer[1] = fault->value;
        } else if (fault && fault->kind == FaultKind::ignored) {
            // The answer of a command carried out, from a bridge whose state stays as it was.
            const GpBytes flash = flash_gp_;
            const GpBytes sram = sram_gp_;
            const int writes = flash_writes_;
            std::vector<PinEvent> dropped;
            answer = execute(command, dropped);
            flash_gp_ = flash;
            sram_gp_ = sram;
            flash_writes_ = writes;
        } else if (!fault || fault->executed) {
            answer = execute(command, events);
        } else {
            answer.assign(REPORT_SIZE, 0);
            answer[0] = command[0];
        }

        bool answered = true;
        bool held = false;
        if (fault) {
            switch (fault->kind) {
            // no_answer queues nothing; late_answer queues the answer held until the next write;
            // short_answer cuts it to value bytes; patch_byte sets one byte, throwing when index
            // is out of range; read_error makes the next read fail.
            case FaultKind::no_answer:
                answered = false;
                break;
            case FaultKind::late_answer:
                held = true;
                break;
            case FaultKind::short_answer:
                answer.resize(std::min<std::size_t>(fault->value, answer.size()));
                break;
            case FaultKind::patch_byte:
                answer.at(fault->index) = fault->value;
                break;
            case FaultKind::read_error:
                fail_next_read_ = true;
                break;
            case FaultKind::status:
            case FaultKind::write_error:
            case FaultKind::hang:
            case FaultKind::ignored:
                break;
            }
        }
        if (answered)
            pending_.push_back({std::move(answer), clock_->now() + latency_, held});
    }
    notify(events);
}

std::vector<std::uint8_t> Mcp2221Sim::host_read(std::uint64_t generation, std::size_t max_length,
                                                std::chrono::milliseconds timeout)
{
    SimTime ready_at;
    {
        std::lock_guard lock(mutex_);
        check_connected(generation);
        // The latest time this read may wait until.
        const SimTime give_up = clock_->now() + std::chrono::duration_cast<SimTime>(timeout);
        if (hung_) {
            // Nothing will come: the read sleeps through the caller's whole timeout and then
            // returns empty.
            ready_at = give_up; // nothing will come: the caller's whole wait passes
        } else {
            // With no answer queued, or only a held one, the read returns at once without sleeping
            // for the timeout.
            if (pending_.empty() || pending_.front().held)
                return {}; // the wait expires: no answer is coming in time
            ready_at = pending_.front().ready_at;
            // An answer that would be ready only after the timeout stays queued for a later read,
            // and this read returns empty at once.
            if (ready_at > give_up)
                return {};
        }
    }
    // Sleeps without the lock, so writes, unplugs and other calls go on during the wait.
    clock_->sleep_until(ready_at);
    std::lock_guard lock(mutex_);
    // Checked again because the bridge may have been unplugged, or may have hung, during the
    // sleep.
    check_connected(generation);
    if (hung_)
        return {};
    // The failed read uses up the front answer.
    if (fail_next_read_) {
        fail_next_read_ = false;
        pending_.erase(pending_.begin());
        throw hid::HidError("Lecture HID refusée : erreur d'E/S simulée");
    }
    // Another read may have taken the answer during the sleep.
    if (pending_.empty())
        return {};
    std::vector<std::uint8_t> answer = std::move(pending_.front().answer);
    pending_.erase(pending_.begin());
    // An answer longer than max_length is cut, and the rest is lost.
    if (answer.size() > max_length)
        answer.resize(max_length);
    return answer;
}

bool Mcp2221Sim::hung() const
{
    std::lock_guard lock(mutex_);
    return hung_;
}

void Mcp2221Sim::notify(const std::vector<PinEvent> &events)
{
    if (events.empty())
        return;
    // The observer is copied under the lock and called outside it, as in unplug.
    std::function<void(const PinEvent &)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer)
        for (const auto &event : events)
            observer(event);
}

// ---- command set -------------------------------------------------------------------------------

void Mcp2221Sim::set_sram(const GpBytes &bytes, std::vector<PinEvent> &events)
{
    // The caller holds mutex_. It uses the same before and after comparison as set_powered, so
    // only pins whose level changes produce events.
    std::array<std::optional<int>, 4> before;
    for (std::size_t pin = 0; pin < 4; ++pin)
        before[pin] = level_locked(pin);
    sram_gp_ = bytes;
    const auto now = clock_->now();
    for (std::size_t pin = 0; pin < 4; ++pin) {
        const auto after = level_locked(pin);
        if (after != before[pin]) {
            events.push_back({static_cast<int>(pin), after, now});
            trace_.push_back(events.back());
        }
    }
}

std::vector<std::uint8_t> Mcp2221Sim::execute(const std::vector<std::uint8_t> &command, std::vector<PinEvent> &events)
{
    // Every answer starts with the echoed command code and an OK status and is REPORT_SIZE bytes
    // long; the cases below overwrite fields.
    std::vector<std::uint8_t> answer(REPORT_SIZE, 0);
    answer[0] = command[0];
    answer[1] = STATUS_OK;

    switch (command[0]) {
    case CMD_GET_SRAM_SETTINGS:
        answer[2] = 18; // chip settings length
        answer[3] = 4;  // GP settings length
        answer[4] = CHIP_SETTINGS_0 | (serial_enumerated_ ? SERIAL_ENUMERATION_BIT : 0);
        answer[5] = CLOCK_DIVIDER;
        answer[6] = DAC_SETTINGS;
        answer[7] = ADC_INTERRUPT_SETTINGS;
        answer[8] = VENDOR_ID & 0xFF;
        answer[9] = VENDOR_ID >> 8;
        answer[10] = PRODUCT_ID & 0xFF;
        answer[11] = PRODUCT_ID >> 8;
        answer[12] = USB_POWER_ATTRIBUTES;
        answer[13] = USB_REQUESTED_MA_HALF;
        // 14-21: the flash password, never revealed (zeros).
        for (std::size_t pin = 0; pin < 4; ++pin)
            answer[22 + pin] = sram_gp_[pin];
        break;

    case CMD_SET_SRAM_SETTINGS:
        // Bytes 2-6 (clock, DAC, ADC, interrupts) are not modelled. Byte 7 bit 7: load new GP settings.
        if (command[7] & 0x80)
            set_sram({command[8], command[9], command[10], command[11]}, events);
        break;

    case CMD_SET_GPIO_OUTPUT_VALUES: {
        // Each pin has four command bytes from base = 2 + 4 * pin: change-value flag, value,
        // change-direction flag, direction. Example: pin 1 uses bytes 6 to 9.
        GpBytes next = sram_gp_;
        for (std::size_t pin = 0; pin < 4; ++pin) {
            const std::size_t base = 2 + 4 * pin;
            // A non-GPIO pin keeps its setting and answers 0xEE in all four of its bytes.
            if (!is_gpio(sram_gp_[pin])) {
                std::fill(answer.begin() + static_cast<std::ptrdiff_t>(base),
                          answer.begin() + static_cast<std::ptrdiff_t>(base + 4), GPIO_NOT_ASSIGNED);
                continue;
            }
            if (command[base] != 0)
                next[pin] = static_cast<std::uint8_t>((next[pin] & ~GP_VALUE_BIT) | (command[base + 1] ? GP_VALUE_BIT : 0));
            if (command[base + 2] != 0)
                next[pin] = static_cast<std::uint8_t>((next[pin] & ~GP_DIRECTION_INPUT_BIT)
                                                      | (command[base + 3] ? GP_DIRECTION_INPUT_BIT : 0));
            // A GPIO pin echoes its four command bytes in the answer.
            std::copy_n(command.begin() + static_cast<std::ptrdiff_t>(base), 4,
                        answer.begin() + static_cast<std::ptrdiff_t>(base));
        }
        // All four pins are applied in one step, so the events show only the net change of each
        // pin.
        set_sram(next, events);
        break;
    }

    case CMD_READ_FLASH_DATA:
        // answer_read_flash builds its own answer, header included.
        return answer_read_flash(command[1]);

    case CMD_WRITE_FLASH_DATA:
        // Only subcode 0x01 (the GP settings) is written, and each such write is counted.
        if (command[1] == 0x01) {
            // Takes effect at the next power-up; the running configuration is untouched.
            flash_gp_ = {command[2], command[3], command[4], command[5]};
            ++flash_writes_;
        } else {
            answer[1] = STATUS_WRITE_NOT_SUPPORTED;
        }
        break;

    default:
        // Any other command code gets this status.
        answer[1] = STATUS_READ_NOT_SUPPORTED;
        break;
    }
    return answer;
}

std::vector<std::uint8_t> Mcp2221Sim::answer_read_flash(std::uint8_t subcode) const
{
    // Byte 1 stays 0 (OK) except for an unknown subcode.
    std::vector<std::uint8_t> answer(REPORT_SIZE, 0);
    answer[0] = CMD_READ_FLASH_DATA;
    switch (subcode) {
    case 0x00: // chip settings
        answer[2] = 10;
        answer[4] = CHIP_SETTINGS_0 | (serial_enumerated_ ? SERIAL_ENUMERATION_BIT : 0);
        answer[5] = CLOCK_DIVIDER;
        answer[6] = DAC_SETTINGS;
        answer[7] = ADC_INTERRUPT_SETTINGS;
        answer[8] = VENDOR_ID & 0xFF;
        answer[9] = VENDOR_ID >> 8;
        answer[10] = PRODUCT_ID & 0xFF;
        answer[11] = PRODUCT_ID >> 8;
        answer[12] = USB_POWER_ATTRIBUTES;
        answer[13] = USB_REQUESTED_MA_HALF;
        break;
    case 0x01: // GP settings
        answer[2] = 4;
        for (std::size_t pin = 0; pin < 4; ++pin)
            answer[4 + pin] = flash_gp_[pin];
        break;
    case 0x02:
        put_usb_string(answer, MANUFACTURER);
        break;
    case 0x03:
        put_usb_string(answer, PRODUCT);
        break;
    case 0x04:
        // The simulator's serial is reported even while serial enumeration is off.
        put_usb_string(answer, serial_number_);
        break;
    case 0x05: {
        const std::string serial = FACTORY_SERIAL;
        // Unlike put_usb_string, this subcode gives plain bytes, and byte 2 is the character count
        // (8).
        answer[2] = static_cast<std::uint8_t>(serial.size());
        std::copy(serial.begin(), serial.end(), answer.begin() + 4);
        break;
    }
    default:
        answer[1] = STATUS_READ_NOT_SUPPORTED;
        break;
    }
    return answer;
}

// ---- backend -----------------------------------------------------------------------------------

void SimHidBackend::add(std::shared_ptr<Mcp2221Sim> device)
{
    std::lock_guard lock(mutex_);
    // No duplicate check: a simulator added twice is listed twice by enumerate.
    devices_.push_back(std::move(device));
}

void SimHidBackend::set_unavailable(bool unavailable)
{
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

void SimHidBackend::check_available()
{
    std::lock_guard lock(mutex_);
    if (unavailable_)
        throw hid::HidUnavailable("Bibliothèque HID introuvable (simulée)");
}

std::vector<hid::HidDeviceInfo> SimHidBackend::enumerate(std::uint16_t vendor_id, std::uint16_t product_id)
{
    // check_available takes and releases mutex_ before it is locked here; taking it while already
    // held would deadlock, since std::mutex is not recursive.
    check_available();
    std::lock_guard lock(mutex_);
    std::vector<hid::HidDeviceInfo> found;
    for (const auto &device : devices_) {
        // Unplugged simulators are not listed. The backend's lock is held while each simulator's
        // own lock is taken.
        if (!device->plugged())
            continue;
        // An ID of 0 matches any value.
        if ((vendor_id && vendor_id != Mcp2221Sim::VENDOR_ID) || (product_id && product_id != Mcp2221Sim::PRODUCT_ID))
            continue;
        hid::HidDeviceInfo info;
        info.path = device->path();
        info.vendor_id = Mcp2221Sim::VENDOR_ID;
        info.product_id = Mcp2221Sim::PRODUCT_ID;
        info.serial_number = device->usb_serial();
        info.usb_location = device->usb_location();
        info.product = PRODUCT;
        info.interface_number = 2; // the HID interface follows the two CDC interfaces
        found.push_back(std::move(info));
    }
    return found;
}

std::unique_ptr<hid::HidDevice> SimHidBackend::open(const std::string &path)
{
    check_available();
    std::shared_ptr<Mcp2221Sim> target;
    {
        std::lock_guard lock(mutex_);
        // When paths repeat, the last match wins. The plug state is not checked here; open_handle
        // does that.
        for (const auto &device : devices_)
            if (device->path() == path)
                target = device;
    }
    if (!target)
        throw hid::HidError("Ouverture HID refusée (" + path + ") : périphérique absent");
    // target is passed as self so the handle shares ownership of the simulator.
    return target->open_handle(target);
}

} // namespace tovan::sim
