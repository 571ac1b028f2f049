/*
 * Formats a 32-bit value as zero-padded upper-case hexadecimal through snprintf's "%0*X"
 * conversion.
 */
#include "flasher_core/hex.h"

#include <cstdio>

namespace flasher_core {

std::string hex_digits(std::uint32_t value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(value));
    return buf;
}

} // namespace flasher_core
