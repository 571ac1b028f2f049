// Command-line flasher on the same core as the window, for production lines and support scripts.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "flasher_core/config.h"
#include "flasher_core/platform.h"

namespace flasher_core {
class JobStop;
}

namespace tovan::cli {

// Exit statuses: 0 success, 1 the operation failed, 2 bad usage, 3 erase or change not confirmed,
// 4 interrupted, 5 wrong advanced-options password.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_CANCELLED = 3;
inline constexpr int EXIT_INTERRUPTED = 4;
inline constexpr int EXIT_WRONG_PASSWORD = 5;

struct Terminal {
    std::FILE *out = stdout;
    std::FILE *err = stderr;
    bool interactive = false;               // out is a terminal: progress bar on one line
    std::function<std::string()> read_line; // answer to a question; empty string at end of input
    // The advanced-options password, asked with `prompt`: typed without echo on a terminal, otherwise one
    // line of standard input; empty at end of input. What it returns is checked, then dropped: never
    // printed, logged or kept.
    std::function<std::string(const std::string &prompt)> read_password;
    // Interrupt requests received so far (empty: none ever come), and whether a job is running, which
    // decides whether an interrupt is counted or ends the program.
    std::function<int()> interrupts;
    std::function<void(bool)> job_running;
    // The running job's stop while it runs (null once it has ended), for whatever delivers interrupts to
    // ask the job to stop the moment one comes, without waiting for the command line's loop.
    std::function<void(flasher_core::JobStop *)> job_stop;
    // Waits at most `timeout` for an interrupt, returning early when one comes or `wake` is called (the
    // job has ended). Empty: the loop looks for interrupts every `timeout`.
    std::function<void(std::chrono::milliseconds timeout)> wait_for_interrupt;
    std::function<void()> wake;
};

// What unlocks the advanced options: the SHA-256 digest of the password (64 lowercase hexadecimal
// digits). The program passes the one configured at build time; empty means none is configured and the
// options stay locked.
struct AdvancedOptionsLock {
    std::string password_digest = flasher_core::config::ADVANCED_OPTIONS_PASSWORD_HASH;
};

// Serial ports, bridges and time come from `platform` (the real one in the program).
int run(const std::vector<std::string> &args, Terminal &terminal, const flasher_core::Platform &platform,
        const AdvancedOptionsLock &lock = {});

} // namespace tovan::cli
