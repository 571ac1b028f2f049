#include "flasher_core/flash_route.h"

#include <QFileInfo>
#include <stdexcept>

#include "flasher_core/port_finder.h"
#include "flasher_core/process_runner.h"
#include "flasher_core/resources.h"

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

    Road road() const override { return Road::serial_bootloader; }
    // The chip's CRC of each erase unit (Get Checksum) tells which already hold the image.
    Abilities abilities() const override
    {
        return {.skips_unchanged_units = true, .targets_held_by_connection = true, .listing_opens_targets = false};
    }
    TargetWords target_words() const override
    {
        return {.list_title = "section_port",
                .empty_list = "no_interface_placeholder",
                .none_selected = "no_port_selected",
                .unit_question = "question_ecu"};
    }

    std::vector<Target> list_targets(bool every_port, const LogFn &) const override
    {
        const auto ports = every_port ? port_finder::find_all_serial_ports(platform_.list_ports)
                                      : port_finder::find_mcp2221_ports(platform_.list_ports);
        std::vector<Target> targets;
        // The ECUs' bridges tell their units apart; every port is listed as the system gives it.
        for (const auto &port : ports)
            targets.push_back({port.device, every_port ? port.text() : port.text_among(ports.size()), std::nullopt, port});
        return targets;
    }

    flash_job::Report flash(const FlashOrder &order, const Callbacks &callbacks) const override
    {
        flash_worker::FlashRequest request;
        request.bin_path = order.bin_path;
        request.unit = unit(order.where);
        request.verify = order.verify;
        request.image_check = order.image_check;
        request.unchanged_units = order.unchanged_units;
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
        unit.port_device = where.target.id;
        unit.profile = profile_;
        unit.controller = where.controller;
        unit.stop = where.stop;
        unit.env.platform = platform_;
        return unit;
    }

    systems::SystemProfile profile_;
    Platform platform_;
};

// The chip's own USB DFU bootloader, driven by dfu-util; the chip is already in DFU mode when it is
// listed. A stop is taken between two dfu-util runs; only a second, immediate one ends a run.
class DfuRoute final : public FlashRoute {
public:
    DfuRoute(std::shared_ptr<process_runner::ProcessRunner> runner, QString resource_root)
        : runner_(std::move(runner)), resource_root_(std::move(resource_root))
    {
    }

    Road road() const override { return Road::usb_dfu; }
    // dfu-util erases and writes every page the image covers.
    Abilities abilities() const override
    {
        return {.skips_unchanged_units = false, .targets_held_by_connection = false, .listing_opens_targets = true};
    }
    TargetWords target_words() const override
    {
        return {.list_title = "section_dfu_device",
                .empty_list = "no_dfu_device_placeholder",
                .none_selected = "no_dfu_device_selected",
                .unit_question = "question_board"};
    }

    std::optional<std::string> check_tools() const override
    {
        return dfu_flash::check_dfu_util_available(tool());
    }

    std::vector<Target> list_targets(bool, const LogFn &log) const override
    {
        std::vector<Target> targets;
        for (auto &device : dfu_flash::list_devices(tool(), log)) {
            std::string id = !device.serial.empty() ? device.serial : !device.path.empty() ? device.path : device.label();
            std::string label = device.label();
            targets.push_back({std::move(id), std::move(label), std::move(device)});
        }
        return targets;
    }

    // Blocks only a certain overflow of the capacity the chip itself announces: a file that cannot be
    // sized, or a chip whose name gives no layout, is let through. The job checks its own copy again.
    std::optional<std::string> refuse_before_flash(const QString &bin_path, const Target &target,
                                                   const LogFn &log) const override
    {
        const QFileInfo file(bin_path);
        if (!target.dfu_device || !file.isFile())
            return std::nullopt;
        const auto problem = dfu_flash::capacity_problem(*target.dfu_device, static_cast<std::uint64_t>(file.size()));
        if (problem && log)
            log("[dfu] Flash refusé (taille du firmware incompatible) : " + *problem);
        return problem;
    }

    flash_job::Report flash(const FlashOrder &order, const Callbacks &callbacks) const override
    {
        if (!order.where.target.dfu_device)
            return not_listed(order.where.target, JobKind::flash);
        dfu_flash::DfuFlashRequest request;
        request.bin_path = order.bin_path;
        request.device = *order.where.target.dfu_device;
        request.verify = order.verify;
        request.stop = order.where.stop;
        return flash_job::run_dfu_flash(tool(), request, order.image_check, callbacks);
    }

    flash_job::Report erase(const JobTarget &where, const Callbacks &callbacks) const override
    {
        if (!where.target.dfu_device)
            return not_listed(where.target, JobKind::erase);
        return flash_job::run_dfu_erase(tool(), {*where.target.dfu_device, where.stop}, callbacks);
    }

private:
    dfu_flash::DfuTool tool() const { return {*runner_, resource_root_}; }

    // A target that did not come from a listing names no chip: nothing is run.
    static flash_job::Report not_listed(const Target &target, JobKind job)
    {
        JobFailure failure;
        failure.kind = FailureKind::unknown_target;
        failure.job = job;
        failure.road = Road::usb_dfu;
        failure.message = "Périphérique DFU inconnu : " + target.label + " (actualise la liste des périphériques).";
        return flash_job::failed(std::move(failure));
    }

    std::shared_ptr<process_runner::ProcessRunner> runner_;
    QString resource_root_;
};

} // namespace

std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform,
                                      const QString &resource_root)
{
    if (profile.uses_usb_dfu()) {
        if (!platform.processes)
            throw std::invalid_argument("route_for : la plateforme ne lance aucun processus (dfu-util)");
        return std::make_unique<DfuRoute>(platform.processes, resource_root);
    }
    return std::make_unique<SerialBootloaderRoute>(profile, platform);
}

std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform)
{
    return route_for(profile, platform, resources::resource_root());
}

} // namespace flasher_core::flash_route
