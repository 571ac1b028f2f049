// A serial link whose far end is the fuzz input: after each write the peer answers with the next chunk
// of the input: a length byte, then that many bytes (0xFE: the length follows on two bytes, for a whole
// 256-byte block; 0xFF: the port fails instead).
// Reads return what has arrived and, when it is less than asked, move a virtual clock on by the read
// timeout, as a silent line would. Everything written and every byte the client got is kept in order.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "flasher_core/serial_link.h"
#include "fuzz_support.h"

namespace tovan::fuzz {

using flasher_core::serial_link::Bytes;

inline constexpr std::uint8_t CHUNK_LONG = 0xFE;
inline constexpr std::uint8_t CHUNK_PORT_FAILS = 0xFF;

struct VirtualTime {
    double seconds = 0.0;
};

class PeerLink final : public flasher_core::serial_link::SerialLink {
public:
    struct Event {
        bool from_host; // a write; otherwise bytes the client received
        Bytes bytes;
    };

    // `greedy`: a faulty driver that hands over everything pending, even beyond what was asked.
    PeerLink(ByteReader &replies, VirtualTime &time, bool greedy = false)
        : replies_(replies), time_(time), greedy_(greedy)
    {
    }

    void write(const Bytes &data) override
    {
        check_usable();
        transcript_.push_back({true, data});
        ++writes_;
        if (replies_.empty())
            return;
        std::size_t length = replies_.byte();
        if (length == CHUNK_PORT_FAILS) {
            failed_ = true;
            throw flasher_core::serial_link::SerialLinkError("port vanished (fuzz peer)");
        }
        if (length == CHUNK_LONG)
            length = replies_.u16();
        for (const auto b : replies_.bytes(length))
            pending_.push_back(b);
    }

    Bytes read(std::size_t n) override
    {
        check_usable();
        ++reads_;
        const std::size_t take = greedy_ ? pending_.size() : std::min(n, pending_.size());
        Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
        if (out.size() < n)
            time_.seconds += std::chrono::duration<double>(timeout_).count();
        // What a correct client keeps: never more than it asked for.
        transcript_.push_back({false, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size())))});
        return out;
    }

    void discard_input() override
    {
        check_usable();
        pending_.clear();
    }
    Milliseconds timeout() const override { return timeout_; }
    void set_timeout(Milliseconds timeout) override
    {
        check_usable();
        timeout_ = timeout;
    }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    const std::vector<Event> &transcript() const { return transcript_; }
    bool failed() const { return failed_; }
    std::size_t writes() const { return writes_; }
    std::size_t reads() const { return reads_; }

    // Every byte the client received, in order.
    Bytes received() const
    {
        Bytes all;
        for (const auto &e : transcript_)
            if (!e.from_host)
                all.insert(all.end(), e.bytes.begin(), e.bytes.end());
        return all;
    }

private:
    void check_usable() const
    {
        if (!open_)
            throw flasher_core::serial_link::SerialLinkError("port closed");
        if (failed_)
            throw flasher_core::serial_link::SerialLinkError("port vanished (fuzz peer)");
    }

    ByteReader &replies_;
    VirtualTime &time_;
    bool greedy_;
    bool open_ = true;
    bool failed_ = false;
    Milliseconds timeout_{2000};
    std::deque<std::uint8_t> pending_;
    std::vector<Event> transcript_;
    std::size_t writes_ = 0;
    std::size_t reads_ = 0;
};

} // namespace tovan::fuzz
