/*
 * Puts an STM32 simulator and an MCP2221 bridge simulator together as one ECU and gives the
 * program a platform that reaches them. The constructor picks the clock, builds the chip in its
 * application, the bridge and an HID backend holding it, and, where the bridge drives boot,
 * forwards each bridge pin change to the chip. Each opened port is a fresh chip link wrapped in
 * CountingLink, which shares the open-link counter and the cable state with the ECU, so pulling
 * the cable fails every link at once. shared_platform merges several ECUs on one clock into one
 * platform.
 */
#include "sim/virtual_ecu.h"

#include "sim/stm32_sim_link.h"

#include <stdexcept>

namespace tovan::sim {

namespace {

// Counts the links that are open, so tests can see that every path closed its port, and fails every
// operation once the cable has been pulled, as the operating system does for a vanished USB device.
class CountingLink final : public flasher_core::serial_link::SerialLink {
public:
    // Each new link counts itself open at once and close() undoes it, so the counter reads how
    // many links are open right now.
    CountingLink(std::unique_ptr<Stm32SimLink> inner, std::shared_ptr<int> counter,
                 std::shared_ptr<VirtualEcu::CableState> cable)
        : inner_(std::move(inner)), counter_(std::move(counter)), cable_(std::move(cable))
    {
        ++*counter_;
    }
    // Closing on destruction keeps the count right for a link dropped without close(); close()
    // decrements only while the inner link is open, so an explicit close followed by destruction
    // counts once.
    ~CountingLink() override { close(); }

    void write(const Bytes &data) override
    {
        check_cable();
        cable_->written += data.size();
        // The bytes are counted before the test, and only a total above the threshold pulls the
        // cable: with pull_after_written 10, writes of 6 and 6 reach 12, so the second write
        // throws and never reaches the chip; a total of exactly 10 still goes through.
        if (cable_->pull_after_written && cable_->written > *cable_->pull_after_written) {
            cable_->pulled = true;
            check_cable();
        }
        inner_->write(data);
    }
    Bytes read(std::size_t n) override
    {
        check_cable();
        return inner_->read(n);
    }
    Bytes read_available(std::size_t max) override
    {
        check_cable();
        return inner_->read_available(max);
    }
    void discard_input() override
    {
        check_cable();
        inner_->discard_input();
    }
    Milliseconds timeout() const override { return inner_->timeout(); }
    void set_timeout(Milliseconds timeout) override { inner_->set_timeout(timeout); }
    void close() override
    {
        if (inner_->is_open()) {
            inner_->close();
            --*counter_;
        }
    }
    bool is_open() const override { return inner_->is_open(); }

private:
    using Milliseconds = flasher_core::serial_link::Milliseconds;

    void check_cable() const
    {
        if (cable_->pulled)
            throw flasher_core::serial_link::SerialLinkError("Input/output error");
    }

    std::unique_ptr<Stm32SimLink> inner_;
    std::shared_ptr<int> counter_;
    std::shared_ptr<VirtualEcu::CableState> cable_;
};

flasher_core::port_finder::ListedPort plain_serial_adapter(const std::string &device)
{
    return {device, "USB Serial Port", 0x0403, 0x6001, "USB VID:PID=0403:6001"};
}

} // namespace

VirtualEcu::VirtualEcu(const flasher_core::systems::SystemProfile &profile, VirtualEcuOptions options)
    : profile_(profile), options_(std::move(options)), open_links_(std::make_shared<int>(0)),
      cable_(std::make_shared<CableState>())
{
    // An explicit clock wins over virtual_time, so ECUs handed one shared clock read the same time
    // whatever their virtual_time says.
    if (options_.clock)
        clock_ = options_.clock;
    else if (options_.virtual_time)
        clock_ = std::make_shared<VirtualClock>();
    else
        clock_ = std::make_shared<RealClock>();
    options_.chip.boot0_high = false; // powered up running its application
    chip_ = std::make_unique<Stm32Sim>(options_.chip);

    bridge_ = std::make_shared<Mcp2221Sim>(options_.bridge_flash,
                                           options_.bridge_serial.empty() ? "VECU-" + profile.id : options_.bridge_serial,
                                           clock_);
    bridge_->set_serial_enumeration(options_.serial_enumeration);
    if (!options_.usb_location.empty())
        bridge_->set_usb_location(options_.usb_location);
    backend_ = std::make_shared<SimHidBackend>();
    backend_->add(bridge_);

    // The bridge's current levels on pins 0 to 3 are pushed through apply_pin once, so BOOT0 and
    // NRST match the bridge before any change is reported; apply_pin ignores pins the profile does
    // not name.
    if (profile_.bridge_drives_boot()) {
        bridge_->set_pin_observer([this](const PinEvent &event) { apply_pin(event); });
        for (int pin = 0; pin < 4; ++pin)
            apply_pin({pin, bridge_->pin_level(pin), {}});
    }
}

VirtualEcu::~VirtualEcu()
{
    // The observer captures this, and the bridge is shared with backends and platforms that may
    // outlive the ECU, so it is cleared before the ECU goes.
    bridge_->set_pin_observer({});
}

void VirtualEcu::apply_pin(const PinEvent &event)
{
    // The chip is first brought up to the current time so that whatever it had scheduled before
    // this edge, such as a boot button press, happens before the pin changes.
    chip_->advance_to(clock_->now());
    if (profile_.boot0_pin && event.pin == *profile_.boot0_pin)
        chip_->set_boot0(event.level.value_or(0) == 1); // pulled down when not driven
    if (profile_.reset_pin && event.pin == *profile_.reset_pin)
        chip_->set_nrst(event.level.value_or(1) == 1); // pulled up when not driven
}

flasher_core::Platform VirtualEcu::platform()
{
    flasher_core::Platform platform = platform_on(clock_);
    // Replaces the failing opener of platform_on: only options_.port_name opens, and each open
    // goes through open_link, so the cable state and the open-link count apply.
    platform.open_serial_link = [this](const std::string &port) -> std::unique_ptr<flasher_core::serial_link::SerialLink> {
        if (port != options_.port_name)
            throw flasher_core::serial_link::SerialLinkError("No such file or directory");
        return open_link();
    };
    platform.list_ports = [this] { return listed_ports(); };
    platform.hid = backend_;
    return platform;
}

std::vector<flasher_core::port_finder::ListedPort> VirtualEcu::listed_ports() const
{
    if (!profile_.uses_serial_bootloader())
        return {};
    if (profile_.uses_mcp2221_controller())
        return {bridge_->listed_port(options_.port_name)};
    return {plain_serial_adapter(options_.port_name)};
}

flasher_core::Platform shared_platform(const std::vector<VirtualEcu *> &ecus)
{
    // Clocks are compared by address, so two clocks with equal readings are refused. The platform
    // starts from the first ECU's, keeping its time functions, then takes a new HID backend
    // holding every bridge and listing and opening over all ECUs; the lambdas copy the vector of
    // pointers.
    if (ecus.empty())
        throw std::invalid_argument("shared_platform: no ECU");
    for (VirtualEcu *ecu : ecus)
        if (&ecu->clock() != &ecus.front()->clock())
            throw std::invalid_argument("shared_platform: the ECUs must share one clock");
    flasher_core::Platform platform = ecus.front()->platform();
    auto backend = std::make_shared<SimHidBackend>();
    for (VirtualEcu *ecu : ecus)
        backend->add(ecu->bridge_ptr());
    platform.hid = backend;
    platform.list_ports = [ecus] {
        std::vector<flasher_core::port_finder::ListedPort> ports;
        for (VirtualEcu *ecu : ecus)
            if (!ecu->profile().uses_mcp2221_controller() || ecu->bridge().plugged())
                for (auto &port : ecu->listed_ports())
                    ports.push_back(std::move(port));
        return ports;
    };
    platform.open_serial_link = [ecus](const std::string &port) -> std::unique_ptr<flasher_core::serial_link::SerialLink> {
        // The first ECU with that port name wins; a bridged ECU whose bridge is unplugged is
        // passed over as if its port were gone.
        for (VirtualEcu *ecu : ecus)
            if (ecu->port_name() == port && (!ecu->profile().uses_mcp2221_controller() || ecu->bridge().plugged()))
                return ecu->open_link();
        throw flasher_core::serial_link::SerialLinkError("No such file or directory");
    };
    return platform;
}

flasher_core::mcp2221_control::ControllerOptions VirtualEcu::controller_options()
{
    return flasher_core::mcp2221_control::controller_options(platform());
}

flasher_core::flash_worker::SessionEnvironment VirtualEcu::environment(double manual_boot_timeout_s)
{
    return {platform(), manual_boot_timeout_s};
}

std::unique_ptr<flasher_core::serial_link::SerialLink> VirtualEcu::open_link()
{
    // A pulled cable also refuses new opens, with the same message as a missing port.
    if (cable_->pulled)
        throw flasher_core::serial_link::SerialLinkError("No such file or directory");
    return std::make_unique<CountingLink>(std::make_unique<Stm32SimLink>(*chip_, *clock_), open_links_, cable_);
}

void VirtualEcu::press_boot_button(double delay_s)
{
    // The delay is converted from seconds to chip time: delay_s 0.25 schedules the bootloader
    // entry a quarter second after now.
    const SimTime at = clock_->now() + std::chrono::duration_cast<SimTime>(std::chrono::duration<double>(delay_s));
    chip_->schedule(at, [](Stm32Sim &chip) { chip.enter_bootloader(); });
}

bool VirtualEcu::boot_pins_inactive() const
{
    return !chip_->boot0() && chip_->nrst();
}

void VirtualEcu::pull_serial_cable_after(std::size_t written_bytes)
{
    cable_->pull_after_written = written_bytes;
}

int VirtualEcu::open_links() const
{
    return *open_links_;
}

} // namespace tovan::sim
