/*
 * Reads and writes a system's advanced options as levels of the MCP2221's GP pins, with each
 * option key mapped to a pin by the profile. read_current_settings decodes the flash GP bytes.
 * apply_settings writes the flash, drives the pins at once, then reads SRAM back only as a
 * diagnostic. stored_after_failure rereads the flash after a failed apply to tell what was kept.
 * OptionValues, an insertion-ordered key-to-bool list, carries the values between them.
 */
#include "flasher_core/mcp2221_advanced.h"

#include <algorithm>
#include <map>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/mcp2221_raw.h"

namespace flasher_core::mcp2221_advanced {

namespace raw = mcp2221_raw;
using mcp2221_control::Mcp2221Error;
using mcp2221_control::Mcp2221GpioController;

namespace {

// Used when the flash write was acknowledged but the live pin update failed; stored_after_failure
// then treats the values as stored.
constexpr char MSG_APPLY_FAILED[] =
    "Le réglage a été écrit en mémoire mais n'a pas pu être appliqué immédiatement. Il sera actif au prochain "
    "débranchement/rebranchement du calculateur.";

// Labels come in a fixed order, voltage then mode, and absent options are skipped. For example,
// voltage true with no mode gives "Allumage : 12V"; with neither present, `none` is returned
// without the prefix.
std::string describe(const OptionValues &values, const std::string &prefix, const std::string &none)
{
    std::vector<std::string> labels;
    if (const auto voltage = values.get(systems::OPTION_VOLTAGE))
        labels.push_back(*voltage ? "12V" : "5V");
    if (const auto mode = values.get(systems::OPTION_MODE))
        labels.push_back(*mode ? "dumb" : "smart");
    if (labels.empty())
        return none;
    std::string text = prefix + " : ";
    for (std::size_t i = 0; i < labels.size(); ++i)
        text += (i ? ", " : "") + labels[i];
    return text;
}

// The GP byte arrays hold GP0 to GP3, so any other profile pin throws instead of indexing out of
// range.
std::size_t pin_index(int pin)
{
    if (pin < 0 || pin > 3)
        throw std::invalid_argument("Broche invalide : " + std::to_string(pin));
    return static_cast<std::size_t>(pin);
}

} // namespace

// A duplicate key keeps the last value, at the position where it first appeared, because set
// replaces in place.
OptionValues::OptionValues(std::initializer_list<Entry> entries)
{
    for (const auto &[key, value] : entries)
        set(key, value);
}

void OptionValues::set(const std::string &key, bool value)
{
    for (auto &entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

std::optional<bool> OptionValues::get(const std::string &key) const
{
    for (const auto &entry : entries_)
        if (entry.first == key)
            return entry.second;
    return std::nullopt;
}

bool OptionValues::erase(const std::string &key)
{
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.first == key; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

// The comparison ignores order: the sizes must match and every key of `a` must be in `b` with the
// same value.
bool operator==(const OptionValues &a, const OptionValues &b)
{
    if (a.size() != b.size())
        return false;
    return std::all_of(a.begin(), a.end(), [&](const OptionValues::Entry &e) { return b.get(e.first) == e.second; });
}

// Insertion order is kept, giving for example {'a': True, 'b': False}; empty values give {}.
std::string format_values(const OptionValues &values)
{
    std::string text = "{";
    bool first = true;
    for (const auto &[key, value] : values) {
        if (!first)
            text += ", ";
        text += "'" + key + "': " + (value ? "True" : "False");
        first = false;
    }
    return text + "}";
}

std::string AdvancedSettings::describe_fr() const
{
    return describe(values, "Allumage", "Aucun réglage");
}

std::string AdvancedSettings::describe_en() const
{
    return describe(values, "Ignition", "No setting");
}

AdvancedSettings read_current_settings(Mcp2221GpioController &controller, const systems::SystemProfile &profile)
{
    raw::GpBytes flash;
    {
        // The lock covers only the device read; decoding needs no device access.
        const auto lock = controller.operation_lock();
        try {
            flash = raw::read_flash_gp_settings(controller.hid_device());
        } catch (const raw::Mcp2221RawError &error) {
            throw_with_cause(AdvancedSettingsError(error.what()));
        }
    }
    AdvancedSettings settings;
    // An option is true when its pin's flash bit value is 1; only options the profile lists
    // appear.
    for (const auto &[key, pin] : profile.advanced_options)
        settings.values.set(key, raw::gpio_bit_value(flash[pin_index(pin)]) == 1);
    return settings;
}

// Keys the profile has no pin for are dropped; this set is what gets written and what readbacks
// are compared against.
OptionValues written_values(const systems::SystemProfile &profile, const AdvancedSettings &settings)
{
    OptionValues written;
    for (const auto &[key, pin] : profile.advanced_options)
        if (const auto value = settings.values.get(key))
            written.set(key, *value);
    return written;
}

namespace {

std::vector<std::string> missing_options(const systems::SystemProfile &profile, const AdvancedSettings &settings)
{
    std::vector<std::string> missing;
    for (const auto &[key, pin] : profile.advanced_options)
        if (!settings.values.contains(key))
            missing.push_back(key);
    std::sort(missing.begin(), missing.end());
    return missing;
}

} // namespace

ApplyReport apply_settings(Mcp2221GpioController &controller, const systems::SystemProfile &profile,
                           const AdvancedSettings &settings, const LogFn &log)
{
    const auto emit = [&log](const std::string &line) {
        if (log)
            log(line);
    };
    const auto &options = profile.advanced_options;

    // Checked before the lock or any device access, so the later *get(key) dereferences always
    // find a value.
    if (const std::vector<std::string> missing = missing_options(profile, settings); !missing.empty()) {
        std::string list;
        for (const auto &key : missing)
            list += (list.empty() ? "'" : ", '") + key + "'";
        throw AdvancedSettingsError("Réglage(s) manquant(s) pour ce système : [" + list + "].");
    }

    // One operation from the flash read to the readback: no flash job may slip in between.
    const auto lock = controller.operation_lock();
    auto &device = controller.hid_device();

    try {
        // Pins the profile does not use keep their stored flash bytes; only the option pins are
        // replaced.
        const raw::GpBytes current = raw::read_flash_gp_settings(device);
        emit("[avancé] Flash NVRAM avant écriture : " + raw::format_gp_bytes(current));
        raw::GpBytes wanted = current;
        for (const auto &[key, pin] : options)
            wanted[pin_index(pin)] = raw::gpio_output_byte(*settings.values.get(key) ? 1 : 0);
        emit("[avancé] Écriture flash demandée (profil " + profile.id + ") : " + raw::format_gp_bytes(wanted)
             + " (valeurs demandées : " + format_values(settings.values) + ")");
        raw::write_flash_gp_settings(device, wanted[0], wanted[1], wanted[2], wanted[3]);
        emit("[avancé] Écriture flash : réponse succès.");
    } catch (const raw::Mcp2221RawError &error) {
        // A failure while reading or writing the flash becomes the same persistent-write error,
        // which stored_after_failure treats as possibly written.
        emit("[avancé] Échec de l'écriture flash : " + detail::diagnostic_str(error));
        throw_with_cause(AdvancedSettingsError(std::string("Échec de l'écriture persistante en mémoire flash : ")
                                               + error.what()));
    }

    controller.sleep(config::ADVANCED_SETTLE_DELAY_S);

    // Keying by pin sorts the pins, so the logged list is ascending; for example, options on pins
    // 2 and 0 log "[0, 2]".
    std::map<int, int> levels;
    for (const auto &[key, pin] : options)
        levels[pin] = *settings.values.get(key) ? 1 : 0;
    try {
        controller.set_generic_outputs(levels);
    } catch (const Mcp2221Error &error) {
        emit("[avancé] Échec de l'application immédiate : " + detail::diagnostic_str(error));
        // The flash already holds the new setting here, hence the distinct StoredNotAppliedError.
        throw_with_cause(StoredNotAppliedError(MSG_APPLY_FAILED));
    }
    std::string pins;
    for (const auto &[pin, level] : levels)
        pins += (pins.empty() ? "" : ", ") + std::to_string(pin);
    emit("[avancé] Application immédiate (commande 0x50) : réponse succès pour [" + pins + "].");

    controller.sleep(config::ADVANCED_SETTLE_DELAY_S);

    // Success was decided by the acknowledgements above, never by this readback; it only says whether the
    // setting could be confirmed as well.
    ApplyReport report;
    try {
        const auto sram = raw::get_sram_gp_settings(device);
        OptionValues read_back;
        std::string bytes;
        for (const auto &[key, pin] : options) {
            const std::uint8_t byte = sram.raw_bytes[pin_index(pin)];
            read_back.set(key, raw::gpio_bit_value(byte) == 1);
            bytes += (bytes.empty() ? "" : " ") + ("gp" + std::to_string(pin) + "=0x" + raw::hex_byte(byte));
        }
        emit("[avancé] Relecture SRAM (diagnostic) : " + bytes);
        // Compared with what was written: a key the system does not have is not written, nor read back.
        report.readback = read_back == written_values(profile, settings) ? Readback::agrees : Readback::differs;
        report.read = read_back;
        if (report.readback == Readback::differs)
            emit("[avancé] Écart de relecture connu et ignoré (demandé " + format_values(settings.values) + ", lu "
                 + format_values(read_back) + ") — voir docstring apply_settings.");
        else
            emit("[avancé] Relecture SRAM conforme à la demande (pas de désynchronisation observée cette fois).");
    } catch (...) {
        // A readback failure of any kind is swallowed: the report goes back to a default
        // ApplyReport and the apply still succeeds.
        report = ApplyReport{};
    }
    return report;
}

// Gives an empty result when nothing could have been sent: no failure, or missing keys stopped
// apply_settings before the device. After StoredNotAppliedError it returns the written values as
// stored; after a flash-phase error it rereads the flash.
StoredAfterFailure stored_after_failure(Mcp2221GpioController &controller, const systems::SystemProfile &profile,
                                        const AdvancedSettings &settings, std::exception_ptr failure, const LogFn &log)
{
    const OptionValues written = written_values(profile, settings);
    if (!failure || !missing_options(profile, settings).empty())
        return {}; // nothing was sent
    try {
        std::rethrow_exception(failure);
    } catch (const StoredNotAppliedError &) {
        return {AdvancedSettings{written}, true};
    } catch (const AdvancedSettingsError &) {
        // The flash phase failed: the write may still have landed, its acknowledgement lost on the way back.
    } catch (...) {
        // Any other exception, such as an invalid pin, gives the empty result without a reread.
        return {};
    }
    const auto emit = [&log](const std::string &line) {
        if (log)
            log(line);
    };
    try {
        AdvancedSettings stored = read_current_settings(controller, profile);
        // True only if every option decoded from flash matches what was asked.
        const bool landed = stored.values == written;
        emit("[avancé] Flash relue après l'échec : " + format_values(stored.values)
             + (landed ? " — le réglage demandé y est enregistré." : " — le réglage demandé n'y est pas."));
        return {std::move(stored), landed};
    } catch (const std::exception &error) {
        // A failed reread is logged and gives the empty result rather than throwing.
        emit("[avancé] Flash non relue après l'échec : " + detail::diagnostic_str(error));
        return {};
    }
}

namespace detail {

std::string diagnostic_str(const std::exception &error)
{
    return flasher_core::diagnostic_str(error);
}

} // namespace detail

} // namespace flasher_core::mcp2221_advanced
