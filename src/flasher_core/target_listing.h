// Listing a route's targets for the user: the route's tools checked, its targets listed, what was found
// and what failed written to the history log, the end reported as a value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/flash_route.h"
#include "flasher_core/job_report.h"

namespace flasher_core::target_listing {

// Whether the route's tools can be run: nothing when they can, else the user's message, logged.
std::optional<std::string> check_tools(const flash_route::FlashRoute &route, const LogFn &log);

struct Failure {
    FailureKind kind = FailureKind::unexpected; // dfu_tool: dfu-util could not list
    std::string message;                        // the user's
};

struct Report {
    std::vector<flash_route::Target> targets;
    std::optional<Failure> failure; // nothing could be listed
};

// The route's targets (see FlashRoute::list_targets). A failure is logged when `log` is given; a quiet
// listing passes none and writes nothing.
Report list(const flash_route::FlashRoute &route, bool every_port, const LogFn &log);

// The line that says what a listing found, as shown to the user.
void log_listed(flash_route::Road road, const std::vector<flash_route::Target> &targets, const LogFn &log);
// A DFU listing skipped while a job holds the board.
void log_skipped_while_busy(const LogFn &log);

} // namespace flasher_core::target_listing
