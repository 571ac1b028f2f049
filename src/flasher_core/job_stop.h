// Stopping a running flash or erase job from another thread (a Ctrl-C, a console closing, a session
// ending, the window closing).
//
// Two levels, because a unit must never be left held in reset:
// - request(): the job stops at its next safe point — between two blocks, between two steps, never inside
//   a bridge operation such as a RESET pulse — and runs its exit steps as after any failure.
// - release_unit_now(): for a second request, when the caller is about to leave at once. The pins of the
//   unit the job holds go to their safe idle state (BOOT0 low, RESET released, no pulse) without waiting
//   for the job: the bridge operation under way gives way, and the whole release takes one bridge
//   exchange at most, even when the bridge no longer answers. A DFU job holds no pins but a dfu-util
//   child: that child is ended (asked, then killed after a short grace) and the job's temporary files
//   removed, so that nothing goes on writing to the board once the caller has left.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace flasher_core {

// What release_unit_now did to the unit's pins, or to the dfu-util run of a DFU job.
enum class UnitRelease {
    no_unit,            // the job held no bridge-driven unit and ran no dfu-util: nothing to release
    released,           // the bridge confirmed BOOT0 and RESET inactive
    unconfirmed,        // the bridge did not confirm: the unit may still be held in reset
    dfu_stopped,        // dfu-util has ended and the job's temporary files are removed
    dfu_not_stopped     // dfu-util did not end in time (its temporary files are removed all the same)
};

// What the user is told after a DFU job was left at once: the board may hold a half-erased or
// half-written flash, but it stays in DFU mode.
inline constexpr char DFU_LEFT_ADVICE[] =
    "dfu-util a été arrêté : la carte n'a peut-être pas été effacée ou flashée entièrement. Elle reste en mode "
    "DFU : efface-la ou flashe-la à nouveau.";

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
    case UnitRelease::dfu_stopped:
        return "dfu-util arrêté, fichiers temporaires supprimés (carte à effacer ou flasher à nouveau)";
    case UnitRelease::dfu_not_stopped:
        return "dfu-util ne s'est pas arrêté à temps, fichiers temporaires supprimés (carte à effacer ou flasher à "
               "nouveau)";
    case UnitRelease::no_unit:
        break;
    }
    return {};
}

// What a job that stopped before its end left in the unit: something that may be used as it is (its earlier
// firmware, or a finished one), or a flash to write again (erased in part, written in part, or not verified).
enum class UnitLeft { usable, to_write_again };

class JobStop {
public:
    JobStop() = default;
    // The stop of one unit among several run together: a request to `parent` (one interrupt for all of
    // them) reaches this job too.
    explicit JobStop(std::shared_ptr<const JobStop> parent) : parent_(std::move(parent)) {}

    void request() noexcept { requested_.store(true); }
    bool requested() const noexcept { return requested_.load() || (parent_ && parent_->requested()); }

    UnitRelease release_unit_now() noexcept
    {
        std::lock_guard lock(mutex_);
        if (!release_)
            return UnitRelease::no_unit;
        const bool child = holds_child_;
        try {
            if (release_())
                return child ? UnitRelease::dfu_stopped : UnitRelease::released;
        } catch (...) {
            // the caller leaves anyway
        }
        return child ? UnitRelease::dfu_not_stopped : UnitRelease::unconfirmed;
    }

    // While a job holds a unit it says how to release it: `release` returns whether the bridge confirmed
    // the release, must be safe from any thread, must not throw and must end within one bridge exchange.
    // Holding ends before the job lets go of what `release` uses.
    void hold_unit(std::function<bool()> release)
    {
        std::lock_guard lock(mutex_);
        release_ = std::move(release);
        holds_child_ = false;
    }
    // The same for a DFU job: `end_child` ends its dfu-util run and removes its temporary files, and
    // returns whether the child is gone; it must end within a few seconds.
    void hold_child(std::function<bool()> end_child)
    {
        std::lock_guard lock(mutex_);
        release_ = std::move(end_child);
        holds_child_ = true;
    }
    void unhold_unit()
    {
        std::lock_guard lock(mutex_);
        release_ = nullptr;
        holds_child_ = false;
    }

private:
    std::atomic<bool> requested_{false};
    std::shared_ptr<const JobStop> parent_;
    std::mutex mutex_;
    std::function<bool()> release_;
    bool holds_child_ = false;
};

} // namespace flasher_core
