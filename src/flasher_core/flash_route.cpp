#include "flasher_core/flash_route.h"

#include "flasher_core/port_finder.h"

namespace flasher_core::flash_route {

namespace {

// The STM32 system bootloader over a serial line: the ECU bridges' serial interfaces on the ECU models,
// any serial port on the generic UART system.
class SerialBootloaderRoute final : public FlashRoute {
public:
    SerialBootloaderRoute(systems::SystemProfile profile, Platform platform)
        : profile_(std::move(profile)), platform_(std::move(platform))
    {
    }

    std::vector<Target> list_targets(bool every_port) const override
    {
        const auto ports = every_port ? port_finder::find_all_serial_ports(platform_.list_ports)
                                      : port_finder::find_mcp2221_ports(platform_.list_ports);
        std::vector<Target> targets;
        for (const auto &port : ports)
            targets.push_back({port.device, port.text()});
        return targets;
    }

    flash_job::Report flash(const FlashOrder &order, const Callbacks &callbacks) const override
    {
        flash_worker::FlashRequest request;
        request.bin_path = order.bin_path;
        request.unit = unit(order.where);
        request.verify = order.verify;
        request.image_check = order.image_check;
        return flash_job::run_flash(request, callbacks);
    }

    flash_job::Report erase(const JobTarget &where, const Callbacks &callbacks) const override
    {
        flash_worker::EraseRequest request;
        request.unit = unit(where);
        return flash_job::run_erase(request, callbacks);
    }

private:
    flash_worker::UnitAccess unit(const JobTarget &where) const
    {
        flash_worker::UnitAccess unit;
        unit.port_device = where.target;
        unit.profile = profile_;
        unit.controller = where.controller;
        unit.stop = where.stop;
        unit.env.platform = platform_;
        return unit;
    }

    systems::SystemProfile profile_;
    Platform platform_;
};

} // namespace

std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform)
{
    if (profile.uses_serial_bootloader())
        return std::make_unique<SerialBootloaderRoute>(profile, platform);
    return nullptr;
}

} // namespace flasher_core::flash_route
