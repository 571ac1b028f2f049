// The way into the chip, chosen once from the system's profile. The window and the command line list its
// targets and run its flash and erase jobs without asking how the chip is reached: the serial bootloader
// (the bridge's pins or the user's button put the chip into it), or the chip's own USB DFU bootloader
// through dfu-util.
//
// A route is immutable once made: any thread may list, check and run jobs on it at the same time.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/flash_job.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/platform.h"
#include "flasher_core/port_finder.h"
#include "flasher_core/systems.h"

namespace flasher_core::flash_route {

// Something a job can be run on: a serial interface, or a chip in its DFU bootloader.
struct Target {
    // Serial: the device name the job opens. DFU: the chip's serial number, else its USB path, else its
    // label.
    std::string id;
    std::string label; // what the user is shown
    // The DFU interface as dfu-util listed it (DFU route only): the job names the chip by it.
    std::optional<dfu_flash::DfuDeviceCandidate> dfu_device;
    // The serial port as the system listed it (serial route only): what a window labels it with in its
    // own language, and what tells two bridges apart.
    std::optional<port_finder::PortCandidate> port = {};

    friend bool operator==(const Target &, const Target &) = default;
};

// What a job needs beyond the route: where, and how it may be stopped.
struct JobTarget {
    Target target;
    // The window's connection to the unit's bridge, used and left open; none: the job opens its own.
    flash_worker::Controller *controller = nullptr;
    std::shared_ptr<JobStop> stop;
};

struct FlashOrder {
    QString bin_path;
    JobTarget where;
    bool verify = true;
    firmware_image::ImageCheck image_check = firmware_image::ImageCheck::refuse_unexpected;
    // Serial road only: dfu-util writes every page it covers.
    flash_worker::UnchangedUnits unchanged_units = flash_worker::UnchangedUnits::skip;
};

using Road = flasher_core::Road;

// What a route can do beyond flashing and erasing, so that a face offers only that.
struct Abilities {
    // Leaves the erase units that already hold the image as they are (FlashOrder::unchanged_units).
    bool skips_unchanged_units = false;
    // Its targets are the interfaces of ECU bridges, which a face's connection may hold.
    bool targets_held_by_connection = false;
    // Listing opens the targets themselves (dfu-util opens every DFU device): it checks the route's tools
    // first, never runs beside a job, and a target a job ended may have left the list.
    bool listing_opens_targets = false;
};

// How a face names the route's targets: keys of the interface's translation table (i18n.h).
struct TargetWords {
    const char *list_title;    // the frame around the list
    const char *empty_list;    // the list's placeholder while nothing is listed
    const char *none_selected; // a job asked for with nothing selected
    const char *unit_question; // the line naming the unit above a question: "Calculateur concerné : …"
};

class FlashRoute {
public:
    virtual ~FlashRoute() = default;
    virtual Road road() const = 0;
    virtual Abilities abilities() const = 0;
    virtual TargetWords target_words() const = 0;
    // Whether the tools the route runs can be used: nothing when they can, else the user's message.
    virtual std::optional<std::string> check_tools() const { return std::nullopt; }
    // `every_port`: on the serial road, every serial port rather than the ECU bridges' only. What the
    // listing itself says goes to `log`. Throws the road's error when nothing could be listed
    // (dfu_flash::DfuError).
    virtual std::vector<Target> list_targets(bool every_port = false, const LogFn &log = {}) const = 0;
    // Why `bin_path` must not be flashed on `target`, checked before anything starts; nothing when it may
    // be (an unreadable file is left to the job, which reports it). Logged here when refused.
    virtual std::optional<std::string> refuse_before_flash(const QString &bin_path, const Target &target,
                                                           const LogFn &log = {}) const
    {
        (void)bin_path, (void)target, (void)log;
        return std::nullopt;
    }
    // Both run a whole job, framed in the log by the job's opening and closing lines.
    virtual flash_job::Report flash(const FlashOrder &order, const Callbacks &callbacks) const = 0;
    virtual flash_job::Report erase(const JobTarget &where, const Callbacks &callbacks) const = 0;
};

// The route of `profile` on `platform`. dfu-util is looked for under `resource_root` first (see
// dfu_flash::dfu_util_path), then on the PATH.
std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform,
                                      const QString &resource_root);
// The same with the program's resource root.
std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform);

} // namespace flasher_core::flash_route
