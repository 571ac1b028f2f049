// The lock of the advanced-options tab. Only the SHA-256 digest of the password is configured (at
// build time); the password itself is stored nowhere, and neither it nor an attempt is logged or kept.
#pragma once

#include <string_view>

namespace flasher_core::auth {

// True when a password digest is configured (config::ADVANCED_OPTIONS_PASSWORD_HASH not empty).
bool advanced_options_configured();

// True when the attempt (UTF-8, exactly as typed: no trimming, no case folding) is the configured
// password. Always false when no digest is configured.
bool check_password(std::string_view attempt);

// Same check against a given digest (64 lowercase hexadecimal digits; an empty digest matches nothing,
// and so does an upper-case one).
bool check_password(std::string_view attempt, std::string_view configured_digest);

} // namespace flasher_core::auth
