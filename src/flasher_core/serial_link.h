// The serial line to the STM32 bootloader, as a small interface so that a simulated chip can stand in for
// the real port. Which factory opens the ports is the platform's choice (flasher_core/platform.h); listing
// the ports is not part of this seam (see port_finder).
//
// A link is used by one thread at a time. The Qt implementation must be opened and used on the same
// thread; it needs no event loop, so a plain worker thread is fine.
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

// Opens the named port through Qt SerialPort ("COM10" on Windows, "/dev/ttyACM0" or "ttyACM0" on Linux).
// Throws SerialLinkError with Qt's error text when the port cannot be opened or configured. Outside
// Windows, reads and writes then go to the port's descriptor directly (one blocking read per reply).
std::unique_ptr<SerialLink> open_qt_serial_link(const std::string &port_name,
                                                const LineSettings &settings = {});

// How the flash procedures obtain their link: by port name, through the platform's factory.
using SerialLinkFactory = std::function<std::unique_ptr<SerialLink>(const std::string &port)>;

// Opens Qt ports on the bootloader line (the default LineSettings).
SerialLinkFactory qt_serial_link_factory();

} // namespace flasher_core::serial_link
