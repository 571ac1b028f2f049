// Platforms made of simulators, for the tests, the virtual bench and the benchmarks: the same value the
// program builds from the real backends (flasher_core/platform.h), with simulated parts behind it.
#pragma once

#include <memory>

#include "flasher_core/platform.h"
#include "sim/sim_clock.h"

namespace tovan::sim {

// A platform whose time is `clock` and that reaches no hardware: no serial port is listed or opens, no
// bridge is found. Callers put their simulated parts in its fields (VirtualEcu::platform does).
flasher_core::Platform platform_on(std::shared_ptr<SimClock> clock);

// A reading of a simulator clock as the platform's clock gives it, and a platform sleep on such a clock.
flasher_core::Platform::Clock::time_point platform_time(SimTime time);
void sleep_on(SimClock &clock, flasher_core::Platform::Clock::duration duration);

} // namespace tovan::sim
