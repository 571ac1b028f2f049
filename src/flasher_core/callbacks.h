// The optional callbacks of every worker-side operation. They run on the worker thread; an empty one
// does nothing. log, progress and phase are what every caller gets; transfer and boot_wait carry the
// figures behind some phases. Phases are values (job_report.h); report_text.h gives their labels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flasher_core/job_report.h"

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
using PhaseFn = std::function<void(Phase)>;
using TransferFn = std::function<void(const TransferCount &)>;
using BootWaitFn = std::function<void(const BootWait &)>;
// The chip's product ID, once read (a failed job may have read it: a record of the unit keeps it).
using ChipFn = std::function<void(std::uint32_t)>;

struct Callbacks {
    LogFn log;
    ProgressFn progress;
    PhaseFn phase;
    TransferFn transfer{};
    // The wait of Phase::waiting_for_manual_boot, from its start and then as it goes on.
    BootWaitFn boot_wait{};
    ChipFn chip{};

    void emit_log(const std::string &line) const { if (log) log(line); }
    void emit_progress(double fraction) const { if (progress) progress(fraction); }
    void emit_phase(Phase reached) const { if (phase) phase(reached); }
    void emit_transfer(const TransferCount &count) const { if (transfer) transfer(count); }
};

} // namespace flasher_core
