// The optional callbacks of every worker-side operation. They run on the worker thread; an empty one
// does nothing. log, progress and phase are what every caller gets; transfer and boot_wait carry the
// figures behind some phases for a caller that shows more than a label and a fraction (the window).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace flasher_core {

// The image going to the chip, or coming back from it for verification, in bytes.
enum class TransferStep { writing, verifying };
struct TransferCount {
    TransferStep step = TransferStep::writing;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The wait for a bootloader entered by hand: seconds waited so far (never more than the limit) and the limit.
struct BootWait {
    double elapsed_s = 0.0;
    double limit_s = 0.0;
};

using LogFn = std::function<void(const std::string &)>;
using ProgressFn = std::function<void(double)>;
using PhaseFn = std::function<void(const std::string &)>;
using TransferFn = std::function<void(const TransferCount &)>;
using BootWaitFn = std::function<void(const BootWait &)>;
// The chip's product ID, once read (a failed job may have read it: a record of the unit keeps it).
using ChipFn = std::function<void(std::uint32_t)>;

struct Callbacks {
    LogFn log;
    ProgressFn progress;
    PhaseFn phase;
    TransferFn transfer{};
    // A caller that takes the wait's figures shows the wait itself: the counting phase labels of the wait
    // ("En attente du bootloader... (3s / 60s)") are then not given.
    BootWaitFn boot_wait{};
    ChipFn chip{};

    void emit_log(const std::string &line) const { if (log) log(line); }
    void emit_progress(double fraction) const { if (progress) progress(fraction); }
    void emit_phase(const std::string &label) const { if (phase) phase(label); }
    void emit_transfer(const TransferCount &count) const { if (transfer) transfer(count); }
};

} // namespace flasher_core
