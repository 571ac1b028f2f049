/*
 * Presents a simulated chip as a serial link in the same process, driven by a shared clock. Each
 * call first checks that the port is open, then advances the chip to the clock's current time, so
 * writes land and replies are taken at that instant. A read keeps advancing the chip and sleeping
 * on the clock until enough bytes arrive or its timeout has passed.
 */
#include "sim/stm32_sim_link.h"

#include <algorithm>

namespace tovan::sim {

namespace {
// On the real clock a read wakes at least this often, so pin changes made by another thread are seen.
constexpr SimTime REAL_CLOCK_POLL{std::chrono::milliseconds(2)};
} // namespace

Stm32SimLink::Stm32SimLink(Stm32Sim &chip, SimClock &clock, Milliseconds timeout)
    : chip_(chip), clock_(clock), timeout_(timeout)
{
}

void Stm32SimLink::ensure_open() const
{
    if (!open_)
        throw flasher_core::serial_link::SerialLinkError("Port série fermé.");
}

void Stm32SimLink::write(const Bytes &data)
{
    ensure_open();
    const SimTime now = clock_.now();
    chip_.advance_to(now);
    chip_.host_write(now, data);
}

Bytes Stm32SimLink::read(std::size_t n)
{
    ensure_open();
    read_timeouts_.push_back(timeout_);
    Bytes out;
    // The deadline is fixed once, from the timeout in force when the read starts.
    const SimTime deadline = clock_.now() + std::chrono::duration_cast<SimTime>(timeout_);
    for (;;) {
        chip_.advance_to(clock_.now());
        const Bytes got = chip_.take_output(n - out.size());
        out.insert(out.end(), got.begin(), got.end());
        if (out.size() >= n)
            break;
        const SimTime now = clock_.now();
        if (now >= deadline)
            break;
        SimTime wake = deadline;
        // Sleeps only until the chip's next scheduled event, held between now and the deadline.
        if (const auto next = chip_.next_event_time())
            wake = std::clamp(*next, now, deadline);
        if (!clock_.is_virtual())
            wake = std::min(wake, now + REAL_CLOCK_POLL);
        if (wake <= now && clock_.is_virtual())
            continue; // something is due right now: handle it without moving time
        clock_.sleep_until(wake);
    }
    return out;
}

Bytes Stm32SimLink::read_available(std::size_t max)
{
    ensure_open();
    chip_.advance_to(clock_.now());
    return chip_.take_output(max);
}

void Stm32SimLink::discard_input()
{
    ensure_open();
    chip_.advance_to(clock_.now());
    // The largest size_t asks for every pending byte.
    chip_.take_output(static_cast<std::size_t>(-1));
}

} // namespace tovan::sim
