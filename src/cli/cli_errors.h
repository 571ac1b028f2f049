// How a command refuses to go on: bad usage (exit status 2, with the usage text), or a failure said
// before any job starts (exit status 1).
#pragma once

#include <stdexcept>

namespace tovan::cli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure to report before any job starts: its message, printed as an error, and exit status 1.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace tovan::cli
