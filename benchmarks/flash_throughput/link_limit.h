// The time no client can beat on the bootloader line, computed from what a client actually exchanged.
//
// The recorded host bytes are replayed, one at a time, into a fresh chip of the same model on a virtual
// clock, by a host with no overhead at all: each byte goes out the moment the line is free, and the host
// waits only while the chip is answering or busy. The replay thereby counts the replies (turnarounds) and
// the chip's busy time, and the time it ends at is
//
//     limit = (host bytes + chip bytes) x bits per byte / baud        every byte on the wire, both ways
//           + replies x reply latency                                  one turnaround per reply
//           + erase time + programming time                            the chip's own work (model figures)
//
// The replayed chip must send back exactly the bytes the real run received: otherwise the transcript was
// not understood and the figure means nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/stm32_sim.h"

namespace flash_throughput {

// One turn of the conversation: what the host sent before the chip answered, and how many bytes the answer
// had (0 for bytes the chip never answered, at the end).
struct Exchange {
    tovan::sim::Bytes sent;
    std::size_t reply_bytes = 0;
};

struct LinkLimit {
    std::size_t host_bytes = 0;
    std::size_t chip_bytes = 0;
    std::size_t replies = 0;
    tovan::sim::SimTime line{0};    // every byte at the line's byte time
    tovan::sim::SimTime latency{0}; // replies x reply latency
    tovan::sim::SimTime erase{0};   // from the erase requests and the model's erase times
    tovan::sim::SimTime program{0}; // the rest of the chip's busy time: flash programming
    tovan::sim::SimTime total{0};
    bool transcript_replayed = false; // the replayed chip answered byte for byte as the real one did
    // When each command (as the chip records them) reached the replayed chip: set against the real
    // run's, the gaps show where the time over the limit went.
    std::vector<tovan::sim::SimTime> command_times;
    // The run cut into its exchanges, for a client that replays it with no work of its own.
    std::vector<Exchange> exchanges;
};

// `options`: the chip the run talked to (model, timing), without faults; `flash_at_start`: what its flash
// held from its start on (nothing: erased). `host` and `chip`: every byte it received and sent, from a
// fresh start.
LinkLimit link_limit(const tovan::sim::Stm32SimOptions &options, const tovan::sim::Bytes &flash_at_start,
                     const tovan::sim::Bytes &host, const tovan::sim::Bytes &chip);

// Modelled duration of the erases a chip performed.
tovan::sim::SimTime erase_time(const tovan::sim::Stm32ChipModel &model,
                               const std::vector<tovan::sim::Stm32EraseRecord> &erases);

// "mass erase (1024 KiB)" or "sectors [0, 1, 2] (48 KiB)"; "nothing" when nothing was erased.
std::string describe_erases(const tovan::sim::Stm32ChipModel &model,
                            const std::vector<tovan::sim::Stm32EraseRecord> &erases);

} // namespace flash_throughput
