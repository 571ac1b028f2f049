// The three optional callbacks of every worker-side operation. They run on the worker thread;
// an empty one does nothing.
#pragma once

#include <functional>
#include <string>

namespace flasher_core {

using LogFn = std::function<void(const std::string &)>;
using ProgressFn = std::function<void(double)>;
using PhaseFn = std::function<void(const std::string &)>;

struct Callbacks {
    LogFn log;
    ProgressFn progress;
    PhaseFn phase;

    void emit_log(const std::string &line) const { if (log) log(line); }
    void emit_progress(double fraction) const { if (progress) progress(fraction); }
    void emit_phase(const std::string &label) const { if (phase) phase(label); }
};

} // namespace flasher_core
