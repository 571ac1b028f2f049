// The bridge controller and the advanced options against an MCP2221 whose answers come from the input:
// mostly what a healthy bridge would say (so inputs get deep), sometimes nothing, a HID failure, a raw
// answer or a healthy one with a byte changed.
//
// Input: system, the bridge's flash GP bytes, how the device is found, a list of operations (low nibble:
// which; high nibble: the option levels asked of apply_settings, by pin), then one control byte per
// answer.
// Properties (the pin rules of mcp2221_control.h and mcp2221_advanced.h, checked on every request the
// bridge received):
// - 0x50 never alters a direction, and alters only the pins the operation manages (none on connection,
//   BOOT0/RESET for the boot operations, the option pins for apply_settings);
// - 0x60 (connection) leaves clock, DAC, ADC and interrupts alone and makes every pin a GPIO output at
//   the level the flash last read gave it, except BOOT0/RESET, which go inactive;
// - 0xB1 writes every pin the operation does not manage back exactly as last read, the managed ones at
//   the requested level, and on connection only when the idle state is not already stored;
// - after each operation the last level sent to RESET is the inactive one;
// - only the documented errors leave; no device stays open after a failed connection or the end;
// - read_current_settings reports the option levels the flash read gave.
#include <exception>
#include <map>
#include <set>
#include <typeinfo>

#include "flasher_core/config.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "fuzz_support.h"

namespace {

namespace sys = flasher_core::systems;
namespace raw = flasher_core::mcp2221_raw;
namespace hid = flasher_core::hid;
namespace adv = flasher_core::mcp2221_advanced;
namespace cfg = flasher_core::config;
using flasher_core::mcp2221_control::ControllerOptions;
using flasher_core::mcp2221_control::Mcp2221Error;
using flasher_core::mcp2221_control::Mcp2221GpioController;
using tovan::fuzz::ByteReader;
using Answer = std::vector<std::uint8_t>;

// Datasheet byte k of a request sits at k + 1, after the report number.
constexpr std::size_t at(std::size_t k)
{
    return k + 1;
}

enum class Op { connect, enter_bootloader, restart_application, release_safe_idle, ensure_reset_inactive,
                close, read_current_settings, apply_settings, count };

struct Exchange {
    raw::Report request{};
    Answer answer; // as handed to the host; empty when none came
    Op during;
};

// The bridge as the input makes it answer, keeping a healthy bridge's state for the plain answers.
struct Bridge {
    ByteReader *in = nullptr;
    raw::GpBytes flash{};
    raw::GpBytes sram{};
    std::vector<Exchange> log;
    Op current = Op::connect;
    int open_devices = 0;

    Answer healthy(const raw::Report &r)
    {
        Answer a(64, 0);
        a[0] = r[at(0)];
        switch (r[at(0)]) {
        case raw::CMD_GET_SRAM_SETTINGS:
            for (std::size_t p = 0; p < 4; ++p)
                a[22 + p] = sram[p];
            break;
        case raw::CMD_SET_SRAM_SETTINGS:
            if (r[at(7)] & 0x80)
                for (std::size_t p = 0; p < 4; ++p)
                    sram[p] = r[at(8 + p)];
            break;
        case raw::CMD_SET_GPIO_OUTPUT_VALUES:
            for (std::size_t p = 0; p < 4; ++p) {
                if ((sram[p] & raw::GP_DESIGNATION_MASK) != 0) {
                    for (std::size_t k = 0; k < 4; ++k)
                        a[2 + 4 * p + k] = raw::GPIO_NOT_ASSIGNED_MARKER;
                } else if (r[at(2 + 4 * p)] == 1) {
                    sram[p] = static_cast<std::uint8_t>((sram[p] & ~raw::GP_VALUE_BIT)
                                                        | (r[at(3 + 4 * p)] ? raw::GP_VALUE_BIT : 0));
                }
            }
            break;
        case raw::CMD_READ_FLASH_DATA:
            a[2] = 4;
            for (std::size_t p = 0; p < 4; ++p)
                a[4 + p] = flash[p];
            break;
        case raw::CMD_WRITE_FLASH_DATA:
            for (std::size_t p = 0; p < 4; ++p)
                flash[p] = r[at(2 + p)];
            break;
        default:
            a[1] = 0x01;
        }
        return a;
    }

    Answer answer(const raw::Report &request)
    {
        const std::uint8_t control = in->byte();
        if ((control & 0xC0) != 0xC0)
            return healthy(request);
        switch (control & 0x03) {
        case 0: return {}; // silence
        case 1: throw hid::HidError("read failed (fuzz bridge)");
        case 2: return in->bytes(in->byte() % 65);
        default: {
            Answer a = healthy(request);
            const std::size_t index = in->byte() % a.size();
            a[index] = in->byte();
            return a;
        }
        }
    }
};

class FuzzDevice final : public hid::HidDevice {
public:
    explicit FuzzDevice(Bridge &bridge) : bridge_(bridge) { ++bridge_.open_devices; }
    ~FuzzDevice() override { --bridge_.open_devices; }

    void write(std::span<const std::uint8_t> report) override
    {
        FUZZ_CHECK(report.size() == raw::PACKET_SIZE && report[0] == 0, "a request is report 0 and 64 bytes");
        raw::Report r{};
        std::copy(report.begin(), report.end(), r.begin());
        bridge_.log.push_back({r, {}, bridge_.current});
    }

    std::vector<std::uint8_t> read(std::size_t max_length, int timeout_ms) override
    {
        if (timeout_ms == 0)
            return {}; // a look for stale answers before a request: this bridge never answers unasked
        FUZZ_CHECK(!bridge_.log.empty() && bridge_.log.back().answer.empty(), "one answer read per request");
        Answer a = bridge_.answer(bridge_.log.back().request);
        if (a.size() > max_length)
            a.resize(max_length);
        bridge_.log.back().answer = a;
        return a;
    }

private:
    Bridge &bridge_;
};

class FuzzBackend final : public hid::HidBackend {
public:
    enum class Finding { present, hid_missing, absent, refused };
    FuzzBackend(Bridge &bridge, Finding finding) : bridge_(bridge), finding_(finding) {}

    void check_available() override
    {
        if (finding_ == Finding::hid_missing)
            throw hid::HidUnavailable("no HID library (fuzz)");
    }
    std::vector<hid::HidDeviceInfo> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        if (finding_ == Finding::absent)
            return {};
        return {{"fuzz-bridge", vid, pid, "0001", "MCP2221", 2}};
    }
    std::unique_ptr<hid::HidDevice> open(const std::string &) override
    {
        if (finding_ == Finding::refused)
            throw hid::HidError("busy (fuzz)");
        return std::make_unique<FuzzDevice>(bridge_);
    }

private:
    Bridge &bridge_;
    Finding finding_;
};

// The flash GP bytes as the host last read them before exchange `before`, if it read them.
std::optional<raw::GpBytes> last_flash_read(const std::vector<Exchange> &log, std::size_t before)
{
    std::optional<raw::GpBytes> read;
    for (std::size_t i = 0; i < before; ++i) {
        const auto &e = log[i];
        if (e.request[at(0)] == raw::CMD_READ_FLASH_DATA && e.answer.size() >= raw::READ_FLASH_MIN_RESPONSE
            && e.answer[1] == 0)
            read = raw::GpBytes{e.answer[4], e.answer[5], e.answer[6], e.answer[7]};
    }
    return read;
}

std::set<int> option_pins(const sys::SystemProfile &profile)
{
    std::set<int> pins;
    for (const auto &[key, pin] : profile.advanced_options)
        pins.insert(pin);
    return pins;
}

std::set<int> boot_pins(const sys::SystemProfile &profile)
{
    std::set<int> pins;
    if (profile.bridge_drives_boot()) {
        if (profile.boot0_pin)
            pins.insert(*profile.boot0_pin);
        if (profile.reset_pin)
            pins.insert(*profile.reset_pin);
    }
    return pins;
}

// The level a pin must get on connection, when the flash was read as `flash`.
int connection_level(const sys::SystemProfile &profile, int pin, const raw::GpBytes &flash)
{
    if (profile.bridge_drives_boot()) {
        if (profile.boot0_pin == pin)
            return cfg::BOOT0_INACTIVE_LEVEL;
        if (profile.reset_pin == pin)
            return cfg::RESET_INACTIVE_LEVEL;
    }
    return raw::gpio_bit_value(flash[static_cast<std::size_t>(pin)]);
}

// Checks the requests from `first` on, all sent by one operation.
void check_requests(const Bridge &bridge, const sys::SystemProfile &profile, const adv::AdvancedSettings &wanted,
                    std::size_t first)
{
    for (std::size_t i = first; i < bridge.log.size(); ++i) {
        const Exchange &e = bridge.log[i];
        const auto &r = e.request;
        switch (r[at(0)]) {
        case raw::CMD_SET_GPIO_OUTPUT_VALUES: {
            const std::set<int> allowed = e.during == Op::apply_settings ? option_pins(profile)
                                          : e.during == Op::connect || e.during == Op::read_current_settings
                                              ? std::set<int>{}
                                              : boot_pins(profile);
            for (int p = 0; p < 4; ++p) {
                FUZZ_CHECK(r[at(4 + 4 * p)] == 0, "0x50 never alters a direction");
                if (r[at(2 + 4 * p)] != 0)
                    FUZZ_CHECK(allowed.count(p), "0x50 alters only the pins the operation manages");
            }
            break;
        }
        case raw::CMD_SET_SRAM_SETTINGS: {
            FUZZ_CHECK(e.during == Op::connect, "the GP designations are set on connection only");
            for (std::size_t k = 2; k <= 6; ++k)
                FUZZ_CHECK((r[at(k)] & 0x80) == 0, "0x60 leaves clock, DAC, ADC and interrupts alone");
            const auto flash = last_flash_read(bridge.log, i);
            FUZZ_CHECK(flash.has_value(), "the pins are configured only after the flash was read");
            for (int p = 0; p < 4; ++p)
                FUZZ_CHECK(r[at(8 + static_cast<std::size_t>(p))]
                               == raw::gpio_output_byte(connection_level(profile, p, *flash)),
                           "on connection every pin is a GPIO output at its power-up level, BOOT0/RESET inactive");
            break;
        }
        case raw::CMD_WRITE_FLASH_DATA: {
            FUZZ_CHECK(e.during == Op::connect || e.during == Op::apply_settings,
                       "the flash is written only to store the idle state or the options");
            FUZZ_CHECK(r[at(1)] == raw::FLASH_SUBCODE_GP_SETTINGS, "only the GP settings are written");
            const auto flash = last_flash_read(bridge.log, i);
            FUZZ_CHECK(flash.has_value(), "the flash is written only after it was read");
            std::map<int, std::uint8_t> managed;
            if (e.during == Op::connect) {
                FUZZ_CHECK(profile.bridge_drives_boot() && profile.boot0_pin && profile.reset_pin,
                           "the idle state is stored only by systems that drive BOOT0/RESET");
                managed[*profile.boot0_pin] = raw::gpio_output_byte(cfg::BOOT0_INACTIVE_LEVEL);
                managed[*profile.reset_pin] = raw::gpio_output_byte(cfg::RESET_INACTIVE_LEVEL);
                bool differs = false;
                for (const auto &[pin, byte] : managed)
                    differs |= (*flash)[static_cast<std::size_t>(pin)] != byte;
                FUZZ_CHECK(differs, "the idle state is not rewritten when already stored");
            } else {
                for (const auto &[key, pin] : profile.advanced_options)
                    managed[pin] = raw::gpio_output_byte(*wanted.values.get(key) ? 1 : 0);
            }
            for (int p = 0; p < 4; ++p) {
                const std::uint8_t written = r[at(2 + static_cast<std::size_t>(p))];
                const auto it = managed.find(p);
                if (it == managed.end())
                    FUZZ_CHECK(written == (*flash)[static_cast<std::size_t>(p)],
                               "an unmanaged pin's flash byte is written back as read");
                else
                    FUZZ_CHECK(written == it->second, "a managed pin's flash byte is the requested level");
            }
            break;
        }
        default: break;
        }
    }
}

void check_reset_released(const Bridge &bridge, const sys::SystemProfile &profile)
{
    if (!profile.bridge_drives_boot() || !profile.reset_pin)
        return;
    const std::size_t p = static_cast<std::size_t>(*profile.reset_pin);
    for (auto it = bridge.log.rbegin(); it != bridge.log.rend(); ++it) {
        const auto &r = it->request;
        if (r[at(0)] == raw::CMD_SET_GPIO_OUTPUT_VALUES && r[at(2 + 4 * p)] == 1) {
            FUZZ_CHECK(r[at(3 + 4 * p)] == cfg::RESET_INACTIVE_LEVEL, "RESET is never left active");
            return;
        }
    }
}

// The one place that calls into the controller and the advanced options.
void run(Mcp2221GpioController &controller, const sys::SystemProfile &profile, Op op,
         const adv::AdvancedSettings &wanted, const Bridge &bridge)
{
    switch (op) {
    case Op::enter_bootloader: controller.enter_bootloader(); break;
    case Op::restart_application: controller.restart_application(); break;
    case Op::release_safe_idle: controller.release_safe_idle(); break;
    case Op::ensure_reset_inactive: controller.ensure_reset_inactive(); break;
    case Op::close: controller.close(); break;
    case Op::read_current_settings: {
        const auto settings = adv::read_current_settings(controller, profile);
        const auto flash = last_flash_read(bridge.log, bridge.log.size());
        FUZZ_CHECK(flash.has_value(), "settings come from a flash read");
        for (const auto &[key, pin] : profile.advanced_options)
            FUZZ_CHECK(settings.values.get(key) == (raw::gpio_bit_value((*flash)[static_cast<std::size_t>(pin)]) == 1),
                       "read_current_settings gives the levels the flash holds");
        break;
    }
    case Op::apply_settings: adv::apply_settings(controller, profile, wanted); break;
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ByteReader in(data, size);
    static const char *const systems[] = {"tarsel", "velmont", "lunar_vale", "solvane"};
    const sys::SystemProfile &profile = sys::get(systems[in.byte() % 4]);
    Bridge bridge;
    bridge.in = &in;
    for (auto &b : bridge.flash)
        b = in.byte();
    bridge.sram = bridge.flash;
    const std::uint8_t how = in.byte();
    const auto finding = how == 0xFF   ? FuzzBackend::Finding::hid_missing
                         : how == 0xFE ? FuzzBackend::Finding::absent
                         : how == 0xFD ? FuzzBackend::Finding::refused
                                       : FuzzBackend::Finding::present;
    std::vector<std::pair<Op, adv::AdvancedSettings>> ops;
    for (int n = in.byte() % 8; n > 0; --n) {
        const std::uint8_t code = in.byte();
        adv::AdvancedSettings wanted;
        for (const auto &[key, pin] : profile.advanced_options)
            wanted.values.set(key, (code >> (4 + pin)) & 1);
        ops.emplace_back(static_cast<Op>(1 + (code & 0x0F) % (static_cast<int>(Op::count) - 1)), wanted);
    }

    ControllerOptions options;
    options.backend = std::make_shared<FuzzBackend>(bridge, finding);
    options.sleep = [](double s) { FUZZ_CHECK(s >= 0.0, "no negative pause"); };
    std::unique_ptr<Mcp2221GpioController> controller;
    try {
        controller = std::make_unique<Mcp2221GpioController>(
            profile, flasher_core::mcp2221_control::bridge_for_port({}, options), nullptr, options);
    } catch (const Mcp2221Error &) {
        FUZZ_CHECK(bridge.open_devices == 0, "a failed connection leaves no device open");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
        FUZZ_CHECK(false, "a connection fails only with Mcp2221Error");
    }
    check_requests(bridge, profile, {}, 0);
    check_reset_released(bridge, profile);
    if (!controller)
        return 0;

    for (const auto &[op, wanted] : ops) {
        bridge.current = op;
        const std::size_t first = bridge.log.size();
        try {
            run(*controller, profile, op, wanted, bridge);
        } catch (const Mcp2221Error &) {
            FUZZ_CHECK(op == Op::enter_bootloader || op == Op::restart_application,
                       "only the boot operations fail with Mcp2221Error");
        } catch (const adv::AdvancedSettingsError &) {
            FUZZ_CHECK(op == Op::apply_settings || op == Op::read_current_settings,
                       "only the advanced options fail with AdvancedSettingsError");
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
            FUZZ_CHECK(false, "only the documented errors leave an operation");
        }
        check_requests(bridge, profile, wanted, first);
        check_reset_released(bridge, profile);
    }
    controller.reset();
    FUZZ_CHECK(bridge.open_devices == 0, "the device is closed with its controller");
    return 0;
}
