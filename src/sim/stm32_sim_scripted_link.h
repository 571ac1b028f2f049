// A serial seam with a scripted peer, for wire-level tests of the bootloader client: it records every
// write and every timeout change, and answers through a responder called after each write. A read that
// finds fewer bytes than asked is a silent line: it returns what there is and moves the virtual clock on
// by the read timeout, so no test waits.
#pragma once

#include <deque>
#include <functional>

#include "flasher_core/serial_link.h"
#include "sim/sim_clock.h"
#include "sim/stm32_sim.h"

namespace tovan::sim {

class ScriptedLink final : public flasher_core::serial_link::SerialLink {
public:
    using Milliseconds = flasher_core::serial_link::Milliseconds;
    // Called after each write with the bytes written; answers with queue_input().
    using Responder = std::function<void(const Bytes &written, ScriptedLink &link)>;

    struct ReadRecord {
        std::size_t asked = 0;
        std::size_t got = 0;
        Milliseconds timeout{0};
    };

    explicit ScriptedLink(VirtualClock *clock = nullptr, Milliseconds timeout = Milliseconds{2000});

    // The peer answers each write with the next entry (nothing once the list is used up).
    static Responder replies(std::vector<Bytes> per_write);

    void set_responder(Responder responder) { responder_ = std::move(responder); }
    void queue_input(const Bytes &bytes);

    void write(const Bytes &data) override;
    Bytes read(std::size_t n) override;
    void discard_input() override;
    // Takes what is queued without moving the clock; not recorded in reads().
    Bytes read_available(std::size_t max) override;
    Milliseconds timeout() const override { return timeout_; }
    void set_timeout(Milliseconds timeout) override;
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    // Everything written, concatenated, and write by write.
    Bytes written() const;
    const std::vector<Bytes> &writes() const { return writes_; }
    const std::vector<ReadRecord> &reads() const { return reads_; }
    const std::vector<Milliseconds> &timeout_changes() const { return timeout_changes_; }
    std::size_t discards() const { return discards_; }
    std::size_t pending_input() const { return input_.size(); }

private:
    VirtualClock *clock_;
    Milliseconds timeout_;
    bool open_ = true;
    Responder responder_;
    std::deque<std::uint8_t> input_;
    std::vector<Bytes> writes_;
    std::vector<ReadRecord> reads_;
    std::vector<Milliseconds> timeout_changes_;
    std::size_t discards_ = 0;
};

} // namespace tovan::sim
