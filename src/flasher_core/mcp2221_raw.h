// MCP2221 HID commands: one function per command, each exactly one request/response exchange on a
// device the caller already holds open. An answer belongs to its command: stale input is dropped before
// each request, and an answer that does not echo the command code is refused. No state, no lock, no retries, no delays: waits between
// commands and the ordering of exchanges belong to the callers (mcp2221_control, mcp2221_advanced).
//
// Request buffers are PACKET_SIZE bytes: report number 0, then the 64-byte command, so the command
// byte that the datasheet numbers k sits at buffer index k + 1. Responses come back without a report
// number: response index k is the datasheet's byte k (0 = echoed code, 1 = completion status).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher_core/hid_device.h"

namespace flasher_core::mcp2221_raw {

inline constexpr std::size_t PACKET_SIZE = 65; // report number + 64-byte command; also the read size

inline constexpr std::uint8_t CMD_SET_SRAM_SETTINGS = 0x60;      // GP designations, once per connection
inline constexpr std::uint8_t CMD_GET_SRAM_SETTINGS = 0x61;      // running GP settings, diagnostics only
inline constexpr std::uint8_t CMD_SET_GPIO_OUTPUT_VALUES = 0x50; // every later level change
inline constexpr std::uint8_t CMD_READ_FLASH_DATA = 0xB0;        // power-up GP settings
inline constexpr std::uint8_t CMD_WRITE_FLASH_DATA = 0xB1;       // power-up GP settings
inline constexpr std::uint8_t FLASH_SUBCODE_GP_SETTINGS = 1;

// The bridge answers each command within a few milliseconds (a flash write included); a full second
// of silence means it is gone or wedged, not slow.
inline constexpr int READ_TIMEOUT_MS = 1000;

// 0x50 answer bytes of a pin that is not assigned to the GPIO function.
inline constexpr std::uint8_t GPIO_NOT_ASSIGNED_MARKER = 0xEE;

// Minimum answer lengths below which an answer is "unexpected".
inline constexpr std::size_t GET_SRAM_MIN_RESPONSE = 26;
inline constexpr std::size_t READ_FLASH_MIN_RESPONSE = 8;
inline constexpr std::size_t STATUS_MIN_RESPONSE = 2;

// GP setting byte (SRAM and flash alike): bit 4 output value, bit 3 direction (1 = input),
// bits 2-0 designation (0 = GPIO).
inline constexpr std::uint8_t GP_VALUE_BIT = 0x10;
inline constexpr std::uint8_t GP_DIRECTION_INPUT_BIT = 0x08;
inline constexpr std::uint8_t GP_DESIGNATION_MASK = 0x07;

class Mcp2221RawError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Report = std::array<std::uint8_t, PACKET_SIZE>;
// The four GP setting bytes GP0, GP1, GP2, GP3.
using GpBytes = std::array<std::uint8_t, 4>;

struct GpSramSnapshot {
    GpBytes raw_bytes{};
};

// Opens the bridge at position `devnum` (from 0) of the backend's enumeration of vendor_id/product_id.
// Mcp2221RawError when there is no such entry or the open is refused (cause attached);
// hid::HidUnavailable passes through untouched, and is what a null backend gives.
std::unique_ptr<hid::HidDevice> open_hid_device(std::uint16_t vendor_id, std::uint16_t product_id,
                                                int devnum, std::shared_ptr<hid::HidBackend> backend);

// Opens the bridge listed at `path`. Mcp2221RawError when the open is refused or the bridge has gone
// (cause attached); hid::HidUnavailable passes through untouched, and is what a null backend gives.
std::unique_ptr<hid::HidDevice> open_hid_path(const std::string &path, std::shared_ptr<hid::HidBackend> backend);

GpSramSnapshot get_sram_gp_settings(hid::HidDevice &device);
// All four pins become GPIO outputs at these levels (0 low, anything else high).
void configure_gpio_outputs(hid::HidDevice &device, int gp0_level, int gp1_level, int gp2_level,
                            int gp3_level);
// One exchange for every pin of the map; pins not named are left alone. std::invalid_argument
// "Broche invalide : {pin}" for a pin outside 0-3, before anything is sent. `timeout_ms`: how long the
// answer is waited for.
void set_gpio_output_values(hid::HidDevice &device, const std::map<int, int> &pin_levels,
                            int timeout_ms = READ_TIMEOUT_MS);
void set_gpio_output_value(hid::HidDevice &device, int pin, int level);
GpBytes read_flash_gp_settings(hid::HidDevice &device);
// Writes the four bytes exactly as given.
void write_flash_gp_settings(hid::HidDevice &device, std::uint8_t gp0, std::uint8_t gp1, std::uint8_t gp2,
                             std::uint8_t gp3);

// 0x10 for a non-zero level, 0x00 otherwise: a GPIO output at that level.
std::uint8_t gpio_output_byte(int level);
// Bit 4 of a GP setting byte, as 0 or 1.
int gpio_bit_value(std::uint8_t byte);

// "0A": two uppercase hexadecimal digits.
std::string hex_byte(std::uint8_t byte);
// "gp0=0x00 gp1=0x10 gp2=0x00 gp3=0x10".
std::string format_gp_bytes(const GpBytes &bytes);

namespace detail {
// A zeroed request buffer.
Report new_report();
// Drops answers still queued from earlier exchanges, writes the request and reads one answer (at most
// PACKET_SIZE bytes, waiting at most timeout_ms), which must echo the request's command code.
std::vector<std::uint8_t> exchange(hid::HidDevice &device, const Report &request, int timeout_ms = READ_TIMEOUT_MS);
} // namespace detail

} // namespace flasher_core::mcp2221_raw
