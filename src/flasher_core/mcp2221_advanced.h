// The ignition options kept as GP output levels in the bridge's flash: the voltage ("5V"/"12V") and
// the mode ("smart"/"dumb"). The profile's advanced_options map says which pin carries which option;
// no other pin is ever changed here (its flash byte is written back exactly as read).
//
// A wrong setting can damage the vehicle's ignition when it does not match the fitted hardware: the
// window guards it with a password and a confirmation question.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/systems.h"

namespace flasher_core::mcp2221_advanced {

class AdvancedSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The flash write was acknowledged and only the immediate application (the running levels) failed: the
// bridge's flash holds the new setting, which the bridge takes at its next power-up.
class StoredNotAppliedError : public AdvancedSettingsError {
public:
    using AdvancedSettingsError::AdvancedSettingsError;
};

// Option key -> value, remembering the order in which entries were made (log lines show it).
// Equality ignores that order.
class OptionValues {
public:
    using Entry = std::pair<std::string, bool>;

    OptionValues() = default;
    // A repeated key keeps its first place and its last value.
    OptionValues(std::initializer_list<Entry> entries);

    // Replaces the value of an existing key in place, or appends the key.
    void set(const std::string &key, bool value);
    std::optional<bool> get(const std::string &key) const;
    bool contains(const std::string &key) const { return get(key).has_value(); }
    bool erase(const std::string &key);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const OptionValues &a, const OptionValues &b);

private:
    std::vector<Entry> entries_;
};

// "{'voltage': True, 'mode': False}", in entry order.
std::string format_values(const OptionValues &values);

struct AdvancedSettings {
    // Option key (systems::OPTION_VOLTAGE, OPTION_MODE) -> value; an absent key is an option the
    // system does not offer. true = 12V / dumb, false = 5V / smart.
    OptionValues values;

    // "Allumage : 12V, smart" (voltage first), or "Aucun réglage".
    std::string describe_fr() const;
    // "Ignition : 5V", or "No setting".
    std::string describe_en() const;

    friend bool operator==(const AdvancedSettings &, const AdvancedSettings &) = default;
};

// The stored options, one entry per option of the profile, read from the bridge's flash.
AdvancedSettings read_current_settings(mcp2221_control::Mcp2221GpioController &controller,
                                       const systems::SystemProfile &profile);

// The readback after a successful apply. Success is decided by the bridge's acknowledgements; the
// readback only tells whether the setting could also be confirmed, which the user is told.
enum class Readback {
    agrees,  // the running levels read back are the ones asked for
    differs, // the bridge acknowledged, yet reads back other levels
    failed,  // the readback could not be made
};

struct ApplyReport {
    Readback readback = Readback::failed;
    OptionValues read; // the values read back (differs, agrees), in the profile's order
};

// Writes the profile's options into the bridge's flash (one write, even when unchanged), then sets
// the running levels of all option pins in one exchange, then reads the SRAM back.
// Log lines go to the history log only. Throws AdvancedSettingsError, StoredNotAppliedError when
// only the running levels failed (the flash holds the new setting).
ApplyReport apply_settings(mcp2221_control::Mcp2221GpioController &controller, const systems::SystemProfile &profile,
                           const AdvancedSettings &settings, const LogFn &log = {});

// What the bridge holds after apply_settings failed.
struct StoredAfterFailure {
    // What its flash holds, when it can be known.
    std::optional<AdvancedSettings> settings;
    // The flash holds the setting asked for and the running levels do not: it takes effect at the bridge's
    // next power-up.
    bool pending_power_up = false;
};

// After apply_settings failed with `failure`: the requested setting after a StoredNotAppliedError; after a
// failure of the flash phase, the flash read again (an acknowledgement lost on its way back leaves the new
// bytes stored; the read is logged); nothing known when nothing was sent (settings incomplete) or the flash
// cannot be read.
StoredAfterFailure stored_after_failure(mcp2221_control::Mcp2221GpioController &controller,
                                        const systems::SystemProfile &profile, const AdvancedSettings &settings,
                                        std::exception_ptr failure, const LogFn &log = {});

// The request restricted to the profile's options: what apply_settings writes, and what the flash holds
// after it, in the profile's order.
OptionValues written_values(const systems::SystemProfile &profile, const AdvancedSettings &settings);

namespace detail {
// The cause-chain diagnostic text ("message <- cause <- ...").
std::string diagnostic_str(const std::exception &error);
} // namespace detail

} // namespace flasher_core::mcp2221_advanced
