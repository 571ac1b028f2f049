/*
 * Builds the bare platform every simulated one starts from, and converts between simulator time
 * and the platform's clock: it lists no port, fails every serial open, finds no HID device, and
 * reads and sleeps on the given clock, whose ownership its lambdas share.
 */
#include "sim/virtual_platform.h"

#include <string>
#include <vector>

namespace tovan::sim {

namespace {

// A machine with no bridge plugged in.
class NoHidBackend final : public flasher_core::hid::HidBackend {
public:
    // check_available never throws, so HID counts as present while enumerate finds nothing and
    // open always fails.
    void check_available() override {}
    std::vector<flasher_core::hid::HidDeviceInfo> enumerate(std::uint16_t, std::uint16_t) override { return {}; }
    std::unique_ptr<flasher_core::hid::HidDevice> open(const std::string &path) override
    {
        throw flasher_core::hid::HidError("Ouverture HID refusée (" + path + ") : périphérique absent");
    }
};

} // namespace

flasher_core::Platform platform_on(std::shared_ptr<SimClock> clock)
{
    using Clock = flasher_core::Platform::Clock;
    flasher_core::Platform platform;
    platform.open_serial_link = [](const std::string &) -> std::unique_ptr<flasher_core::serial_link::SerialLink> {
        throw flasher_core::serial_link::SerialLinkError("No such file or directory");
    };
    platform.list_ports = [] { return std::vector<flasher_core::port_finder::ListedPort>{}; };
    platform.hid = std::make_shared<NoHidBackend>();
    platform.now = [clock] { return platform_time(clock->now()); };
    platform.sleep = [clock](Clock::duration duration) { sleep_on(*clock, duration); };
    return platform;
}

flasher_core::Platform::Clock::time_point platform_time(SimTime time)
{
    using Clock = flasher_core::Platform::Clock;
    // Simulator time is taken as an offset from the platform clock's epoch: a SimTime of 1.5 s
    // becomes that epoch plus 1.5 s, truncated to the clock's tick.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(time));
}

void sleep_on(SimClock &clock, flasher_core::Platform::Clock::duration duration)
{
    // Zero and negative durations return without touching the clock.
    if (duration > flasher_core::Platform::Clock::duration::zero())
        clock.sleep_for(std::chrono::duration_cast<SimTime>(duration));
}

} // namespace tovan::sim
