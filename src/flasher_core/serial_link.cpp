/*
 * Supplies the default buffer and no-wait reads of SerialLink, built on read() and the link's own
 * timeout, and the factory that opens system ports on the bootloader line from config. It also
 * holds the reply loop that platform links hand their single blocking reads to: read_reply paces
 * its waits by byte_time, so most of a reply is slept through rather than polled.
 */
#include "flasher_core/serial_link.h"

#include "flasher_core/config.h"

#include <algorithm>
#include <thread>

namespace flasher_core::serial_link {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a reply still awaited when a read wakes again after sleeping through the rest of it: the
// wake-up comes before the last bytes are due, so the reply is taken as soon as it is complete.
constexpr std::size_t STREAM_MARGIN_BYTES = 3;

std::size_t copy_into(const Bytes &data, std::span<std::uint8_t> out)
{
    // Bytes beyond the span's size are dropped, never written past it.
    const std::size_t n = std::min(data.size(), out.size());
    std::copy_n(data.begin(), n, out.begin());
    return n;
}

} // namespace

std::size_t SerialLink::read_into(std::span<std::uint8_t> out)
{
    return copy_into(read(out.size()), out);
}

std::size_t SerialLink::read_available_into(std::span<std::uint8_t> out)
{
    return copy_into(read_available(out.size()), out);
}

Bytes SerialLink::read_available(std::size_t max)
{
    const Milliseconds previous = timeout();
    set_timeout(Milliseconds{0});
    Bytes out;
    // The previous timeout is restored on both the normal and the throwing path, so a failed read
    // never leaves the link at a zero timeout.
    try {
        out = read(max);
    } catch (...) {
        set_timeout(previous);
        throw;
    }
    set_timeout(previous);
    return out;
}

SerialLinkFactory system_serial_link_factory()
{
    LineSettings bootloader_line;
    bootloader_line.baud_rate = config::UART_BAUDRATE;
    bootloader_line.data_bits = config::UART_BYTESIZE;
    bootloader_line.parity = config::UART_PARITY[0];
    bootloader_line.stop_bits = config::UART_STOPBITS;
    bootloader_line.read_timeout = Milliseconds{2000};
    return [bootloader_line](const std::string &port) { return open_serial_link(port, bootloader_line); };
}

namespace detail {

std::chrono::nanoseconds byte_time(const LineSettings &settings)
{
    // For 8E1 that is 1+8+1+1 = 11 bits, so at 115200 baud 11e9/115200 gives 95486 ns; the max()
    // keeps a zero baud rate from dividing by zero.
    const int bits = 1 + settings.data_bits + (settings.parity == 'N' ? 0 : 1) + settings.stop_bits;
    return std::chrono::nanoseconds(1'000'000'000LL * bits / std::max(settings.baud_rate, 1));
}

std::size_t read_reply(std::span<std::uint8_t> out, Milliseconds timeout, std::chrono::nanoseconds byte_time,
                       const ReadSome &read_some, Milliseconds max_wait)
{
    // A zero timeout ends the loop before any read_some call, so it returns 0.
    std::size_t got = 0;
    const auto deadline = Clock::now() + timeout;
    while (got < out.size()) {
        // Rounding up keeps a sub-millisecond remainder as a 1 ms wait instead of ending early.
        const auto remaining = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            break;
        const std::size_t taken = read_some(out.subspan(got), std::min(remaining, max_wait));
        got += taken;
        const std::size_t left = out.size() - got;
        // With 12 bytes awaited and 1 in, 8 byte times (about 764 µs at 8E1 115200) are slept,
        // never past the deadline; with 3 or fewer left, no sleep.
        if (taken > 0 && left > STREAM_MARGIN_BYTES) {
            const auto rest = byte_time * static_cast<std::int64_t>(left - STREAM_MARGIN_BYTES);
            std::this_thread::sleep_for(std::min<Clock::duration>(rest, deadline - Clock::now()));
        }
    }
    return got;
}

} // namespace detail

} // namespace flasher_core::serial_link
