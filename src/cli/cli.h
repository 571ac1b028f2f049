// Command-line flasher on the same core as the window, for production lines and support scripts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "flasher_core/platform.h"

namespace tovan::cli {

// Exit statuses: 0 success, 1 the operation failed, 2 bad usage, 3 erase not confirmed, 4 interrupted.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_CANCELLED = 3;
inline constexpr int EXIT_INTERRUPTED = 4;

struct Terminal {
    std::FILE *out = stdout;
    std::FILE *err = stderr;
    bool interactive = false;               // out is a terminal: progress bar on one line
    std::function<std::string()> read_line; // answer to a question; empty string at end of input
    // Interrupt requests received so far (empty: none ever come), and whether a job is running, which
    // decides whether an interrupt is counted or ends the program.
    std::function<int()> interrupts;
    std::function<void(bool)> job_running;
};

// Serial ports, bridges and time come from `platform` (the real one in the program).
int run(const std::vector<std::string> &args, Terminal &terminal, const flasher_core::Platform &platform);

} // namespace tovan::cli
