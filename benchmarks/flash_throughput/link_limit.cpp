/*
 * Replays recorded host bytes one at a time into a fresh simulated chip with its faults cleared,
 * and after each byte runs the chip until it has no pending events, so the clock covers the whole
 * answer and any busy work. Bytes are grouped into exchanges, each closed by a byte that drew
 * output. The final clock is split into line, latency and erase terms, with the remainder counted
 * as programming. erase_time and describe_erases both walk the same erase records.
 */
#include "link_limit.h"

#include <limits>

namespace flash_throughput {

using tovan::sim::Bytes;
using tovan::sim::SimTime;
using tovan::sim::Stm32ChipModel;
using tovan::sim::Stm32EraseRecord;
using tovan::sim::Stm32Sim;
using tovan::sim::Stm32SimOptions;

LinkLimit link_limit(const Stm32SimOptions &options, const Bytes &flash_at_start, const Bytes &host,
                     const Bytes &chip)
{
    Stm32SimOptions replay_options = options;
    // Faults are cleared on a copy, so the caller's options stay as they were.
    replay_options.faults = {};
    Stm32Sim replay(replay_options);
    if (!flash_at_start.empty())
        replay.preload_flash(tovan::sim::STM32_FLASH_BASE, flash_at_start);
    const SimTime byte_time = replay_options.timing.byte_time();

    LinkLimit limit;
    limit.host_bytes = host.size();
    limit.chip_bytes = chip.size();

    Bytes answered;
    answered.reserve(chip.size());
    SimTime now{0};
    Exchange exchange;
    for (const auto byte : host) {
        exchange.sent.push_back(byte);
        replay.host_write(now, {byte});
        now += byte_time;
        replay.advance_to(now);
        // Wait out the chip's answer (and whatever it is busy with) before the next byte.
        bool replied = false;
        const std::size_t reply_start = answered.size();
        // The loop stops only when the simulator reports no further event, so `now` ends after the
        // reply and after any erase or write the chip was doing.
        while (const auto next = replay.next_event_time()) {
            now = *next;
            replay.advance_to(now);
            const Bytes out = replay.take_output(std::numeric_limits<std::size_t>::max());
            replied = replied || !out.empty();
            answered.insert(answered.end(), out.begin(), out.end());
        }
        // A byte that drew no output stays in the current exchange, so several bytes can pile up
        // before one reply.
        if (replied) {
            ++limit.replies;
            exchange.reply_bytes = answered.size() - reply_start;
            limit.exchanges.push_back(std::move(exchange));
            exchange = {};
        }
    }
    // Trailing bytes the chip never answered form a last exchange with reply_bytes 0.
    if (!exchange.sent.empty())
        limit.exchanges.push_back(std::move(exchange));

    limit.total = now;
    // Both directions are charged at the same byte time; for example, 100 host bytes plus 20 chip
    // bytes at byte time 10 give 1200.
    limit.line = byte_time * static_cast<SimTime::rep>(limit.host_bytes + limit.chip_bytes);
    limit.latency = replay_options.timing.reply_latency * static_cast<SimTime::rep>(limit.replies);
    limit.erase = erase_time(replay.model(), replay.erases());
    // Whatever the other three terms don't account for is counted as programming here.
    limit.program = limit.total - limit.line - limit.latency - limit.erase;
    limit.transcript_replayed = answered == chip;
    for (const auto &command : replay.commands())
        limit.command_times.push_back(command.at);
    return limit;
}

SimTime erase_time(const Stm32ChipModel &model, const std::vector<Stm32EraseRecord> &erases)
{
    SimTime total{0};
    for (const auto &erase : erases) {
        if (erase.mass) {
            total += model.mass_erase_time;
            continue;
        }
        for (const int unit : erase.units) {
            // at() throws for a unit index outside the model's list, and a unit size with no
            // listed time adds nothing.
            const auto size = model.erase_units.at(static_cast<std::size_t>(unit));
            const auto it = model.erase_time_by_unit_size.find(size);
            if (it != model.erase_time_by_unit_size.end())
                total += it->second;
        }
    }
    return total;
}

std::string describe_erases(const Stm32ChipModel &model, const std::vector<Stm32EraseRecord> &erases)
{
    if (erases.empty())
        return "nothing";
    std::string text;
    for (const auto &erase : erases) {
        if (!text.empty())
            text += ", then ";
        if (erase.mass) {
            // Flash size is divided by 1024 and rounded down.
            text += "mass erase (" + std::to_string(model.flash_size() / 1024) + " KiB)";
            continue;
        }
        std::uint64_t bytes = 0;
        std::string list;
        for (const int unit : erase.units) {
            bytes += model.erase_units.at(static_cast<std::size_t>(unit));
            list += (list.empty() ? "" : ", ") + std::to_string(unit);
        }
        text += "sectors [" + list + "] (" + std::to_string(bytes / 1024) + " KiB)";
    }
    return text;
}

} // namespace flash_throughput
