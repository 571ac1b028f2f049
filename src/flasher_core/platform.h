// The outside world as the program reaches it: serial ports, the HID facility under the MCP2221
// bridges, the monotonic clock and sleeping. One value of it is handed to the window, the command-line
// flasher, the virtual bench and each test; nothing here is process-wide, so two windows or two tests
// can run on different platforms at once.
//
// The program builds it with real_platform(); the simulators' library builds one on a virtual ECU
// (sim/virtual_platform.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flasher_core/config.h"
#include "flasher_core/hid_device.h"
#include "flasher_core/port_finder.h"
#include "flasher_core/serial_link.h"

namespace flasher_core {

namespace http {
class HttpClient; // http_client.h
}
namespace process_runner {
class ProcessRunner; // process_runner.h
}

struct Platform {
    using Clock = std::chrono::steady_clock;

    // Opens a serial port by name on the bootloader line (115200 8E1, 2-second read timeout).
    serial_link::SerialLinkFactory open_serial_link;
    // The serial ports present now, read afresh at each call.
    port_finder::PortLister list_ports;
    // Lists and opens the MCP2221 bridges.
    std::shared_ptr<hid::HidBackend> hid;
    // Child processes (dfu-util): argument lists, no shell, output as it arrives, time limits.
    std::shared_ptr<process_runner::ProcessRunner> processes;
    // HTTPS requests (the firmware import), verified against the system's trust store.
    std::shared_ptr<http::HttpClient> http;
    // The company website the firmware import reads its downloads page from.
    std::string website_url = config::COMPANY_URL;
    // Monotonic time and waiting on it; simulated platforms may run them on virtual time.
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration)> sleep;

    // The same clock and sleep counted in seconds, for the protocol code whose delays are in seconds.
    std::function<double()> seconds_clock() const;
    std::function<void(double)> seconds_sleep() const;
};

// Qt serial ports and their listing, hidapi, Qt Network, std::chrono::steady_clock and
// std::this_thread::sleep_for.
Platform real_platform();

} // namespace flasher_core
