// The serial line to the STM32 bootloader, as a small interface so that a simulated chip can stand in for
// the real port. Which factory opens the ports is the platform's choice (flasher_core/platform.h); listing
// the ports is not part of this seam (see port_finder).
//
// A link is used by one thread at a time, and opened and used on the same thread; no event loop is
// needed, so a plain worker thread is fine. The system's ports are reached through Qt SerialPort outside
// Windows and through the Win32 API on Windows (serial_win32.cpp), with one behaviour on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace flasher_core::serial_link {

using Bytes = std::vector<std::uint8_t>;
using Milliseconds = std::chrono::milliseconds;

// A failure of the port itself (cannot open, device gone, write refused). what() is the port's own
// error text, without any decoration, so callers can embed it in their own message.
class SerialLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialLink {
public:
    using Milliseconds = std::chrono::milliseconds;

    virtual ~SerialLink() = default;

    // Sends every byte; blocks until they are handed to the driver (there is no write timeout).
    virtual void write(const Bytes &data) = 0;

    // Reads up to `n` bytes in one wait bounded by the read timeout: returns as soon as `n` bytes are
    // in, or whatever arrived when the timeout runs out (possibly nothing). The timeout bounds the
    // whole call, not each byte.
    virtual Bytes read(std::size_t n) = 0;

    // Drops every byte received and not yet read.
    virtual void discard_input() = 0;

    // Up to `max` bytes that have already arrived, without waiting. The default reads under a zero
    // timeout; a link that can look at its buffer directly does better.
    virtual Bytes read_available(std::size_t max);

    // read() and read_available() into the caller's buffer, returning how many bytes were stored. The
    // defaults go through the two above; a link that can fill the buffer directly saves an allocation
    // per reply.
    virtual std::size_t read_into(std::span<std::uint8_t> out);
    virtual std::size_t read_available_into(std::span<std::uint8_t> out);

    virtual Milliseconds timeout() const = 0;
    virtual void set_timeout(Milliseconds timeout) = 0;

    // Idempotent; reads and writes on a closed link throw SerialLinkError.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

// Line settings of a port opened by name. The defaults are the bootloader line: 115200 8E1, a 2-second
// read timeout, no flow control.
struct LineSettings {
    int baud_rate = 115200;
    int data_bits = 8;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stop_bits = 1;
    Milliseconds read_timeout{2000};
};

// Opens the system's port by name ("COM10" on Windows, "/dev/ttyACM0" or "ttyACM0" on Linux). Throws
// SerialLinkError with the kind of failure and the system's text when the port cannot be opened or
// configured. Reads and writes then go to the port directly, one blocking read per reply.
std::unique_ptr<SerialLink> open_serial_link(const std::string &port_name, const LineSettings &settings = {});

// How the flash procedures obtain their link: by port name, through the platform's factory.
using SerialLinkFactory = std::function<std::unique_ptr<SerialLink>(const std::string &port)>;

// Opens the system's ports on the bootloader line (115200 8E1, a 2-second read timeout).
SerialLinkFactory system_serial_link_factory();

namespace detail {

// Bits on the line per byte (start, data, parity, stop) over the baud rate.
std::chrono::nanoseconds byte_time(const LineSettings &settings);

// Waits for one reply of out.size() bytes within `timeout`, the same way on every platform: `read_some`
// takes what arrives within its wait (returning at the first bytes in, or with none when the wait runs
// out); once the reply has started, the rest cannot come faster than the line carries it, so the wait
// sleeps through most of it at once rather than waking for every byte or two. Returns the count read.
using ReadSome = std::function<std::size_t(std::span<std::uint8_t> out, Milliseconds wait)>;
std::size_t read_reply(std::span<std::uint8_t> out, Milliseconds timeout, std::chrono::nanoseconds byte_time,
                       const ReadSome &read_some, Milliseconds max_wait = Milliseconds::max());

} // namespace detail

} // namespace flasher_core::serial_link
