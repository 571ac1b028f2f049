/*
 * Builds each MCP2221 request in a zeroed report, places datasheet bytes through at(), and sends
 * it through detail::exchange, which empties queued input, writes, reads one answer and checks
 * that it echoes the command code. Except configure_gpio_outputs, each command function then
 * checks the answer's minimum length, and where the command reports one, the status byte at index
 * 1, before reading fields from it. open_hid_device picks an entry from the backend's enumeration
 * and hands its path to open_hid_path. Backend and I/O exceptions become Mcp2221RawError, except
 * hid::HidUnavailable, which is rethrown unchanged.
 */
#include "flasher_core/mcp2221_raw.h"

#include "flasher_core/errors.h"
#include "flasher_core/hex.h"

namespace flasher_core::mcp2221_raw {

namespace {

constexpr char MSG_COMMUNICATION_FAILED[] = "Échec de communication avec le calculateur.";
constexpr char MSG_NO_ANSWER[] = "Pas de réponse du calculateur.";
constexpr char MSG_UNEXPECTED_ANSWER[] = "Réponse inattendue du calculateur.";
constexpr char MSG_NO_BRIDGE[] = "Aucun calculateur détecté.";
constexpr char MSG_OPEN_REFUSED[] = "Le calculateur n'a pas pu être ouvert.";

// Stale answers dropped before a command; more than this means the device keeps talking on its own.
constexpr int MAX_STALE_REPORTS = 16;

// Datasheet byte k of the command lives at buffer index k + 1, after the report number.
constexpr std::size_t at(std::size_t datasheet_byte)
{
    // For example, at(0) is 1: index 0 holds the report number, so the command code goes at index
    // 1.
    return datasheet_byte + 1;
}

void require_length(const std::vector<std::uint8_t> &response, std::size_t minimum)
{
    // Runs before any field is indexed, so a short answer fails here instead of reading past the
    // vector's end.
    if (response.size() < minimum)
        throw Mcp2221RawError(MSG_UNEXPECTED_ANSWER);
}

void require_status(const std::vector<std::uint8_t> &response, const std::string &failure_prefix)
{
    // Index 1 is read unchecked, so callers must first pass require_length with at least
    // STATUS_MIN_RESPONSE (2).
    const std::uint8_t status = response[1];
    if (status != 0x00)
        throw Mcp2221RawError(failure_prefix + hex_byte(status) + ").");
}

void check_pin(int pin)
{
    // Only 0 to 3 exist, which also keeps the 4-byte stride in set_gpio_output_values inside the
    // report.
    if (pin < 0 || pin > 3)
        throw std::invalid_argument("Broche invalide : " + std::to_string(pin));
}

} // namespace

std::unique_ptr<hid::HidDevice> open_hid_device(std::uint16_t vendor_id, std::uint16_t product_id, int devnum,
                                                std::shared_ptr<hid::HidBackend> backend)
{
    if (!backend)
        throw hid::HidUnavailable("aucun accès HID fourni");
    std::vector<hid::HidDeviceInfo> found;
    try {
        found = backend->enumerate(vendor_id, product_id);
    } catch (const hid::HidUnavailable &) {
        // Missing HID access stays distinguishable from a failing device; any other std::exception
        // becomes a communication failure with its cause.
        throw;
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221RawError(MSG_COMMUNICATION_FAILED));
    }
    // For example, devnum 1 with a single bridge found throws the no-bridge error.
    if (devnum < 0 || static_cast<std::size_t>(devnum) >= found.size())
        throw Mcp2221RawError(MSG_NO_BRIDGE);
    // Opening by path reuses open_hid_path, so open failures are mapped the same way in both entry
    // points.
    return open_hid_path(found[static_cast<std::size_t>(devnum)].path, backend);
}

std::unique_ptr<hid::HidDevice> open_hid_path(const std::string &path, std::shared_ptr<hid::HidBackend> backend)
{
    if (!backend)
        throw hid::HidUnavailable("aucun accès HID fourni");
    try {
        return backend->open(path);
    } catch (const hid::HidUnavailable &) {
        throw;
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221RawError(MSG_OPEN_REFUSED));
    }
}

GpSramSnapshot get_sram_gp_settings(hid::HidDevice &device)
{
    Report request = detail::new_report();
    request[at(0)] = CMD_GET_SRAM_SETTINGS;
    const auto response = detail::exchange(device, request);
    // A length of 26 guarantees indices 22 to 25 exist.
    require_length(response, GET_SRAM_MIN_RESPONSE);
    GpSramSnapshot snapshot;
    for (std::size_t pin = 0; pin < 4; ++pin)
        snapshot.raw_bytes[pin] = response[22 + pin];
    return snapshot;
}

void configure_gpio_outputs(hid::HidDevice &device, int gp0_level, int gp1_level, int gp2_level, int gp3_level)
{
    Report request = detail::new_report();
    request[at(0)] = CMD_SET_SRAM_SETTINGS;
    // Bytes 2-6 (clock, DAC, ADC, interrupt) keep bit 7 clear: not altered.
    request[at(7)] = 0x80; // bytes 8-11 are the new GP settings
    request[at(8)] = gpio_output_byte(gp0_level);
    request[at(9)] = gpio_output_byte(gp1_level);
    request[at(10)] = gpio_output_byte(gp2_level);
    request[at(11)] = gpio_output_byte(gp3_level);
    // The answer's length and status are not checked here; only the echoed code is, inside
    // exchange.
    detail::exchange(device, request);
}

void set_gpio_output_values(hid::HidDevice &device, const std::map<int, int> &pin_levels, int timeout_ms)
{
    for (const auto &[pin, level] : pin_levels)
        check_pin(pin);

    Report request = detail::new_report();
    request[at(0)] = CMD_SET_GPIO_OUTPUT_VALUES;
    for (const auto &[pin, level] : pin_levels) {
        // For example, pin 2 gives base 10: the alter flag goes to buffer index 11 and the value
        // to 12.
        const auto base = static_cast<std::size_t>(2 + 4 * pin);
        request[at(base)] = 0x01;                   // alter the output value
        request[at(base + 1)] = level != 0 ? 1 : 0; // the value
        // base + 2, base + 3 stay 0: the direction is not altered.
    }

    const auto response = detail::exchange(device, request, timeout_ms);
    require_length(response, STATUS_MIN_RESPONSE);
    require_status(response, "Échec de réglage de sortie GPIO (code 0x");
    for (const auto &[pin, level] : pin_levels) {
        // Pin 0 maps to response index 4, pin 3 to 16; the size test guards these, since only 2
        // bytes were required.
        const auto marker_index = static_cast<std::size_t>(4 + 4 * pin);
        if (response.size() > marker_index && response[marker_index] == GPIO_NOT_ASSIGNED_MARKER)
            throw Mcp2221RawError("La broche GP" + std::to_string(pin)
                                  + " n'est pas assignée à la fonction GPIO.");
    }
}

void set_gpio_output_value(hid::HidDevice &device, int pin, int level)
{
    check_pin(pin);
    // The answer wait is READ_TIMEOUT_MS, the default.
    set_gpio_output_values(device, {{pin, level}});
}

GpBytes read_flash_gp_settings(hid::HidDevice &device)
{
    Report request = detail::new_report();
    request[at(0)] = CMD_READ_FLASH_DATA;
    request[at(1)] = FLASH_SUBCODE_GP_SETTINGS;
    const auto response = detail::exchange(device, request);
    require_length(response, READ_FLASH_MIN_RESPONSE);
    require_status(response, "Échec de lecture de la configuration du calculateur (code 0x");
    // Indices 4 to 7 are GP0 to GP3; a length of 8 guarantees them.
    return {response[4], response[5], response[6], response[7]};
}

void write_flash_gp_settings(hid::HidDevice &device, std::uint8_t gp0, std::uint8_t gp1, std::uint8_t gp2,
                             std::uint8_t gp3)
{
    Report request = detail::new_report();
    request[at(0)] = CMD_WRITE_FLASH_DATA;
    request[at(1)] = FLASH_SUBCODE_GP_SETTINGS;
    request[at(2)] = gp0;
    request[at(3)] = gp1;
    request[at(4)] = gp2;
    request[at(5)] = gp3;
    const auto response = detail::exchange(device, request);
    require_length(response, STATUS_MIN_RESPONSE);
    require_status(response, "Échec d'écriture de la configuration du calculateur (code 0x");
}

std::uint8_t gpio_output_byte(int level)
{
    // Any non-zero level counts as high, so -1 and 5 both give 0x10.
    return level != 0 ? GP_VALUE_BIT : 0x00;
}

int gpio_bit_value(std::uint8_t byte)
{
    // Direction and designation bits are ignored: 0x18 gives 1, 0x08 gives 0.
    return (byte & GP_VALUE_BIT) ? 1 : 0;
}

std::string hex_byte(std::uint8_t byte)
{
    return hex_digits(byte, 2);
}

std::string format_gp_bytes(const GpBytes &bytes)
{
    std::string text;
    // A space goes before every pin but the first, so there is no trailing space.
    for (std::size_t pin = 0; pin < bytes.size(); ++pin) {
        if (pin > 0)
            text += ' ';
        text += "gp" + std::to_string(pin) + "=0x" + hex_byte(bytes[pin]);
    }
    return text;
}

namespace detail {

Report new_report()
{
    // Value-initialised: every byte not set stays 0, which the set commands read as "not altered".
    return Report{};
}

std::vector<std::uint8_t> exchange(hid::HidDevice &device, const Report &request, int timeout_ms)
{
    // Kept before sending to compare with the echo at response[0].
    const std::uint8_t command = request[at(0)];
    std::vector<std::uint8_t> response;
    try {
        // An answer that came after its command was given up on is still queued: it is nobody's answer now.
        for (int i = 0; i < MAX_STALE_REPORTS && !device.read(PACKET_SIZE, 0).empty(); ++i) {
        }
        // The drain reads with a zero timeout, so it stops at the first empty read, or after 16
        // reports, and the write goes ahead either way.
        device.write(request);
        response = device.read(PACKET_SIZE, timeout_ms);
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221RawError(MSG_COMMUNICATION_FAILED));
    }
    // An empty read means the timeout ran out with no answer.
    if (response.empty())
        throw Mcp2221RawError(MSG_NO_ANSWER);
    if (response[0] != command) {
        // The answer of another command (one that arrived late): taking its bytes would be taking
        // another command's data for this one's.
        throw_with_cause(Mcp2221RawError(MSG_UNEXPECTED_ANSWER),
                         std::make_exception_ptr(std::runtime_error(
                             "réponse à la commande 0x" + hex_byte(response[0]) + " reçue pour la commande 0x"
                             + hex_byte(command))));
    }
    // Returned whole; its length depends on the device, so each caller checks the minimum it
    // needs.
    return response;
}

} // namespace detail

} // namespace flasher_core::mcp2221_raw
