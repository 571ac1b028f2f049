/*
 * Moves the virtual clock forward only, measures the real clock from its start, and adapts either
 * clock into a seconds reader and a sleep in seconds.
 */
#include "sim/sim_clock.h"

#include <thread>

namespace tovan::sim {

void VirtualClock::sleep_until(SimTime t)
{
    auto current = now_.load();
    // A target at or before the current time leaves the clock as it is; with concurrent sleepers,
    // the clock ends at the latest target.
    while (t.count() > current && !now_.compare_exchange_weak(current, t.count())) {
    }
}

SimTime RealClock::now() const
{
    return std::chrono::duration_cast<SimTime>(std::chrono::steady_clock::now() - start_);
}

void RealClock::sleep_until(SimTime t)
{
    std::this_thread::sleep_until(start_ + t);
}

std::function<double()> seconds_on(SimClock &clock)
{
    // The lambda holds a reference, so the clock must outlive the returned function.
    return [&clock] { return clock.seconds(); };
}

std::function<void(double)> sleep_on(SimClock &clock)
{
    return [&clock](double seconds) {
        if (seconds > 0)
            clock.sleep_for(std::chrono::duration_cast<SimTime>(std::chrono::duration<double>(seconds)));
    };
}

} // namespace tovan::sim
