// Stopping a running flash or erase job from another thread (a Ctrl-C, a console closing, a session
// ending, the window closing).
//
// Two levels, because a unit must never be left held in reset:
// - request(): the job stops at its next safe point — between two blocks, between two steps, never inside
//   a bridge operation such as a RESET pulse — and runs its exit steps as after any failure.
// - release_unit_now(): for a second request, when the caller is about to leave at once. The pins of the
//   unit the job holds go to their safe idle state (BOOT0 low, RESET released, no pulse) without waiting
//   for the job; only the bridge operation under way, if any, is waited for.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace flasher_core {

class JobStop {
public:
    void request() noexcept { requested_.store(true); }
    bool requested() const noexcept { return requested_.load(); }

    // Returns whether a unit was held (and so released).
    bool release_unit_now() noexcept
    {
        std::lock_guard lock(mutex_);
        if (!release_)
            return false;
        try {
            release_();
        } catch (...) {
            // best effort: the caller leaves anyway
        }
        return true;
    }

    // While a job holds a unit it says how to release it; `release` must be safe from any thread and
    // must not throw. Holding ends before the job lets go of what `release` uses.
    void hold_unit(std::function<void()> release)
    {
        std::lock_guard lock(mutex_);
        release_ = std::move(release);
    }
    void unhold_unit()
    {
        std::lock_guard lock(mutex_);
        release_ = nullptr;
    }

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::function<void()> release_;
};

} // namespace flasher_core
