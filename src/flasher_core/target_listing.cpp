/*
 * Wraps a route's tool check and target listing so the caller gets results as values. check_tools
 * passes the route's answer through and logs it. list turns any exception into a Failure inside
 * the Report, and the log_ helpers build their lines through report_text. Each function writes
 * nothing when log is empty.
 */
#include "flasher_core/target_listing.h"

#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"

namespace flasher_core::target_listing {

std::optional<std::string> check_tools(const flash_route::FlashRoute &route, const LogFn &log)
{
    std::optional<std::string> missing = route.check_tools();
    if (missing && log)
        log(report_text::tools_missing_line(*missing));
    return missing;
}

Report list(const flash_route::FlashRoute &route, bool every_port, const LogFn &log)
{
    Report report;
    try {
        report.targets = route.list_targets(every_port, log);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (log)
            log(report_text::listing_failed_line(route.road(), diagnostic_str(failure)));
        try {
            std::rethrow_exception(failure);
        } catch (const JobError &e) {
            report.failure = Failure{e.kind(), e.what()};
        } catch (...) {
            report.failure = Failure{FailureKind::unexpected, exception_message(failure)};
        }
    }
    return report;
}

void log_listed(flash_route::Road road, const std::vector<flash_route::Target> &targets, const LogFn &log)
{
    if (!log)
        return;
    std::vector<std::string> entries;
    // USB DFU entries show the target's label. Serial entries show the id and the port description
    // in parentheses, which stay empty when the target has no port.
    for (const flash_route::Target &target : targets)
        entries.push_back(road == flash_route::Road::usb_dfu
                              ? target.label
                              : target.id + " (" + (target.port ? target.port->description : std::string()) + ")");
    log(report_text::listed_line(road, entries));
}

void log_skipped_while_busy(const LogFn &log)
{
    if (log)
        log(report_text::listing_skipped_line());
}

} // namespace flasher_core::target_listing
