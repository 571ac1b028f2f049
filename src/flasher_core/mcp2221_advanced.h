// The ignition options kept as GP output levels in the bridge's flash: the voltage ("5V"/"12V") and
// the mode ("smart"/"dumb"). The profile's advanced_options map says which pin carries which option;
// no other pin is ever changed here (its flash byte is written back exactly as read).
//
// A wrong setting can damage the vehicle's ignition when it does not match the fitted hardware: the
// window guards it with a password and a confirmation question.
#pragma once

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

// Writes the profile's options into the bridge's flash (one write, even when unchanged), then sets
// the running levels of all option pins in one exchange, then reads the SRAM back for the log.
// Log lines go to the history log only. Throws AdvancedSettingsError.
void apply_settings(mcp2221_control::Mcp2221GpioController &controller, const systems::SystemProfile &profile,
                    const AdvancedSettings &settings, const LogFn &log = {});

namespace detail {
// The cause-chain diagnostic text ("message <- cause <- ...").
std::string diagnostic_str(const std::exception &error);
} // namespace detail

} // namespace flasher_core::mcp2221_advanced
