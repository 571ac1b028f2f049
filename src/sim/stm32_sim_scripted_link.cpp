/*
 * Stands in for a serial link with no chip behind it. Writes are recorded and may trigger a
 * responder that queues reply bytes, and reads hand out queued bytes in order. A read that comes
 * up short moves the optional virtual clock on by the whole timeout, as a silent line would.
 */
#include "sim/stm32_sim_scripted_link.h"

#include <memory>

namespace tovan::sim {

ScriptedLink::ScriptedLink(VirtualClock *clock, Milliseconds timeout) : clock_(clock), timeout_(timeout) {}

ScriptedLink::Responder ScriptedLink::replies(std::vector<Bytes> per_write)
{
    // All copies of the responder share this list, so each write consumes one entry; once it is
    // empty, further writes get no reply.
    auto remaining = std::make_shared<std::deque<Bytes>>(per_write.begin(), per_write.end());
    return [remaining](const Bytes &, ScriptedLink &link) {
        if (remaining->empty())
            return;
        link.queue_input(remaining->front());
        remaining->pop_front();
    };
}

void ScriptedLink::queue_input(const Bytes &bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void ScriptedLink::write(const Bytes &data)
{
    if (!open_)
        throw flasher_core::serial_link::SerialLinkError("Port série fermé.");
    writes_.push_back(data);
    if (responder_)
        responder_(data, *this);
}

Bytes ScriptedLink::read(std::size_t n)
{
    if (!open_)
        throw flasher_core::serial_link::SerialLinkError("Port série fermé.");
    Bytes out;
    while (out.size() < n && !input_.empty()) {
        out.push_back(input_.front());
        input_.pop_front();
    }
    reads_.push_back({n, out.size(), timeout_});
    // For example, asking for 4 bytes with 2 queued returns those 2, records {4, 2, timeout} and
    // advances the clock by the full timeout.
    if (out.size() < n && clock_)
        clock_->advance(std::chrono::duration_cast<SimTime>(timeout_));
    return out;
}

Bytes ScriptedLink::read_available(std::size_t max)
{
    if (!open_)
        throw flasher_core::serial_link::SerialLinkError("Port série fermé.");
    Bytes out;
    while (out.size() < max && !input_.empty()) {
        out.push_back(input_.front());
        input_.pop_front();
    }
    return out;
}

void ScriptedLink::discard_input()
{
    input_.clear();
    ++discards_;
}

void ScriptedLink::set_timeout(Milliseconds timeout)
{
    timeout_ = timeout;
    timeout_changes_.push_back(timeout);
}

Bytes ScriptedLink::written() const
{
    Bytes all;
    for (const auto &w : writes_)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

} // namespace tovan::sim
