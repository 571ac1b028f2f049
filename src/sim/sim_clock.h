// The one time type of the simulators: a SimTime from a SimClock, which is either virtual (it jumps
// instead of sleeping: unit tests never wait) or the real monotonic clock (pseudo-terminals, the bench,
// benchmarks). The chip, the bridge and the virtual ECU all read the clock they are given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tovan::sim {

// Time since the clock started.
using SimTime = std::chrono::nanoseconds;

class SimClock {
public:
    virtual ~SimClock() = default;
    virtual SimTime now() const = 0;
    virtual void sleep_until(SimTime t) = 0;
    // A virtual clock moves only when someone sleeps on it.
    virtual bool is_virtual() const = 0;

    void sleep_for(SimTime d) { sleep_until(now() + d); }
    double seconds() const { return std::chrono::duration<double>(now()).count(); }
};

class VirtualClock final : public SimClock {
public:
    SimTime now() const override { return SimTime{now_.load()}; }
    void sleep_until(SimTime t) override;
    bool is_virtual() const override { return true; }
    void advance(SimTime d) { sleep_until(now() + d); }

private:
    std::atomic<SimTime::rep> now_{0};
};

class RealClock final : public SimClock {
public:
    RealClock() : start_(std::chrono::steady_clock::now()) {}
    SimTime now() const override;
    void sleep_until(SimTime t) override;
    bool is_virtual() const override { return false; }

private:
    std::chrono::steady_clock::time_point start_;
};

// Adapters for Stm32Bootloader::set_clock: seconds on `clock`, and a sleep that moves it.
std::function<double()> seconds_on(SimClock &clock);
std::function<void(double)> sleep_on(SimClock &clock);

} // namespace tovan::sim
