// The way into the chip, chosen once from the system's profile. The window and the command line list its
// targets and run its flash and erase jobs without asking how the chip is reached: today the serial
// bootloader (the bridge's pins or the user's button put the chip into it); the USB DFU road through
// dfu-util is the second route to come.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/flash_job.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"

namespace flasher_core::flash_route {

// Something a job can be run on: a serial interface (its device name) or, later, a DFU device.
struct Target {
    std::string id;    // what the job opens
    std::string label; // what the user is shown
};

// What a job needs beyond the route: where, and how it may be stopped.
struct JobTarget {
    std::string target; // a Target's id
    // The window's connection to the unit's bridge, used and left open; none: the job opens its own.
    flash_worker::Controller *controller = nullptr;
    std::shared_ptr<JobStop> stop;
};

struct FlashOrder {
    QString bin_path;
    JobTarget where;
    bool verify = true;
    flash_worker::ImageCheck image_check = flash_worker::ImageCheck::refuse_unexpected;
};

class FlashRoute {
public:
    virtual ~FlashRoute() = default;
    // `every_port`: on the serial road, every serial port rather than the ECU bridges' only.
    virtual std::vector<Target> list_targets(bool every_port = false) const = 0;
    // Both run a whole job, framed in the log by the job's opening and closing lines.
    virtual flash_job::Report flash(const FlashOrder &order, const Callbacks &callbacks) const = 0;
    virtual flash_job::Report erase(const JobTarget &where, const Callbacks &callbacks) const = 0;
};

// The route of `profile` on `platform`, or none for a road this build does not drive yet (USB DFU).
std::unique_ptr<FlashRoute> route_for(const systems::SystemProfile &profile, const Platform &platform);

} // namespace flasher_core::flash_route
