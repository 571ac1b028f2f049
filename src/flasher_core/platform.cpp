/*
 * Builds the real Platform from the system's serial, HID, HTTP and process facilities, a steady
 * clock and a thread sleep. It also turns a Platform's clock and sleep into callables counted in
 * seconds.
 */
#include "flasher_core/platform.h"

#include "flasher_core/http_client.h"
#include "flasher_core/process_runner.h"

#include <thread>

namespace flasher_core {

std::function<double()> Platform::seconds_clock() const
{
    // The init-capture copies `now`, so the returned function does not depend on this Platform
    // staying alive; 1.5 s of steady-clock time since its epoch reads as 1.5.
    return [now = now] { return std::chrono::duration<double>(now().time_since_epoch()).count(); };
}

std::function<void(double)> Platform::seconds_sleep() const
{
    return [sleep = sleep](double seconds) {
        // A zero or negative wait returns at once without calling sleep, so a delay computed past
        // its deadline costs nothing.
        if (seconds > 0)
            sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    };
}

Platform real_platform()
{
    Platform platform;
    platform.open_serial_link = serial_link::system_serial_link_factory();
    platform.list_ports = port_finder::system_serial_ports;
    platform.hid = hid::hidapi_backend();
    platform.http = http::qt_http_client();
    platform.processes = std::make_shared<process_runner::QtProcessRunner>();
    platform.now = [] { return Platform::Clock::now(); };
    platform.sleep = [](Platform::Clock::duration duration) { std::this_thread::sleep_for(duration); };
    return platform;
}

} // namespace flasher_core
