// Upper-case hexadecimal for log lines and messages ("0x" + hex_digits(address, 8)), the one formatter
// every module uses.
#pragma once

#include <cstdint>
#include <string>

namespace flasher_core {

// `value` in upper-case hexadecimal, zero-padded to at least `digits` digits.
std::string hex_digits(std::uint32_t value, int digits);

} // namespace flasher_core
