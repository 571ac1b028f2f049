// Stopping a running flash or erase job from another thread (a Ctrl-C, a console closing, a session
// ending, the window closing).
//
// Two levels, because a unit must never be left held in reset:
// - request(): the job stops at its next safe point — between two blocks, between two steps, never inside
//   a bridge operation such as a RESET pulse — and runs its exit steps as after any failure.
// - release_unit_now(): for a second request, when the caller is about to leave at once. The pins of the
//   unit the job holds go to their safe idle state (BOOT0 low, RESET released, no pulse) without waiting
//   for the job: the bridge operation under way gives way, and the whole release takes one bridge
//   exchange at most, even when the bridge no longer answers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace flasher_core {

// What release_unit_now did to the unit's pins.
enum class UnitRelease {
    no_unit,    // the job held no bridge-driven unit: nothing to release
    released,   // the bridge confirmed BOOT0 and RESET inactive
    unconfirmed // the bridge did not confirm: the unit may still be held in reset
};

// For the history line of a job left at once: what its unit was left in, as confirmed; empty when it
// held none.
inline std::string unit_release_text(UnitRelease release)
{
    switch (release) {
    case UnitRelease::released:
        return "broches BOOT0/RESET du calculateur relâchées";
    case UnitRelease::unconfirmed:
        return "relâchement des broches BOOT0/RESET non confirmé par le pont (calculateur peut-être maintenu en "
               "reset)";
    case UnitRelease::no_unit:
        break;
    }
    return {};
}

class JobStop {
public:
    void request() noexcept { requested_.store(true); }
    bool requested() const noexcept { return requested_.load(); }

    UnitRelease release_unit_now() noexcept
    {
        std::lock_guard lock(mutex_);
        if (!release_)
            return UnitRelease::no_unit;
        try {
            return release_() ? UnitRelease::released : UnitRelease::unconfirmed;
        } catch (...) {
            return UnitRelease::unconfirmed; // the caller leaves anyway
        }
    }

    // While a job holds a unit it says how to release it: `release` returns whether the bridge confirmed
    // the release, must be safe from any thread, must not throw and must end within one bridge exchange.
    // Holding ends before the job lets go of what `release` uses.
    void hold_unit(std::function<bool()> release)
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
    std::function<bool()> release_;
};

} // namespace flasher_core
