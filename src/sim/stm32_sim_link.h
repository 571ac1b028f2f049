// The serial seam connected to a simulated chip, in-process: what the client writes reaches the chip's
// RX pin, and a read waits (on the given clock) for the chip's replies, bounded by the read timeout.
// With a VirtualClock a silent line costs no real time: the read returns at once and the clock has
// moved on by the timeout.
#pragma once

#include "flasher_core/serial_link.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"

namespace tovan::sim {

class Stm32SimLink final : public flasher_core::serial_link::SerialLink {
public:
    using Milliseconds = flasher_core::serial_link::Milliseconds;

    Stm32SimLink(Stm32Sim &chip, SimClock &clock, Milliseconds timeout = Milliseconds{2000});

    void write(const Bytes &data) override;
    Bytes read(std::size_t n) override;
    void discard_input() override;
    Bytes read_available(std::size_t max) override;
    Milliseconds timeout() const override { return timeout_; }
    void set_timeout(Milliseconds timeout) override { timeout_ = timeout; }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    // Every timeout in force at the start of a read, in order: shows which reads ran under which limit.
    const std::vector<Milliseconds> &read_timeouts() const { return read_timeouts_; }

private:
    void ensure_open() const;

    Stm32Sim &chip_;
    SimClock &clock_;
    Milliseconds timeout_;
    bool open_ = true;
    std::vector<Milliseconds> read_timeouts_;
};

} // namespace tovan::sim
