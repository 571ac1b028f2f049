/*
 * Runs the read and apply jobs for the bridge's ignition options on a controller the caller holds,
 * and turns every exception into a report value plus an optional history line. Both jobs pass the
 * controller through connected, so a missing connection fails inside the try like any bridge
 * error. Apply works out the unit suffix before trying, so its success and failure lines both use
 * it.
 */
#include "flasher_core/advanced_job.h"

#include <stdexcept>

#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"

namespace flasher_core::advanced_job {

namespace adv = mcp2221_advanced;

namespace {

// Throwing on null lets each job's catch treat "no connection" exactly like a failure of the
// bridge itself.
Controller &connected(Controller *controller)
{
    if (!controller)
        throw std::logic_error("aucune connexion ouverte");
    return *controller;
}

} // namespace

ReadReport read_settings(Controller *controller, const systems::SystemProfile &profile, ReadPurpose purpose,
                         const LogFn &log)
{
    ReadReport report;
    try {
        report.settings = adv::read_current_settings(connected(controller), profile);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The bool picks the silent-refresh wording; the message below still goes to the caller
        // either way.
        if (log)
            log(report_text::advanced_read_failed_line(purpose == ReadPurpose::silent_refresh, diagnostic_str(failure)));
        report.message = exception_message(failure);
    }
    return report;
}

ApplyReport apply_settings(Controller *controller, const systems::SystemProfile &profile, const ApplyOrder &order,
                           const LogFn &log)
{
    const auto say = [&log](const std::string &line) {
        if (log)
            log(line);
    };
    // With several bridges plugged in, the lines name the unit the setting went to; a single ECU's lines
    // read as they always did.
    std::string unit;
    if (controller && order.naming == UnitNaming::among_several && controller->tie().among_several())
        unit = " sur " + controller->tie().port_device + ", " + controller->tie().bridge_text();
    ApplyReport report;
    try {
        report.readback = adv::apply_settings(connected(controller), profile, order.settings, log).readback;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        say(report_text::advanced_failed_line(unit, diagnostic_str(failure)));
        report.outcome = Outcome::failed;
        report.message = exception_message(failure);
        // Null means connected threw, so no flash was touched and stored keeps its default.
        if (controller)
            report.stored = adv::stored_after_failure(*controller, profile, order.settings, failure, log);
        // Returning here keeps the applied line from being logged after a failure.
        return report;
    }
    say(report_text::advanced_applied_line(unit, order.settings.describe_fr()));
    return report;
}

} // namespace flasher_core::advanced_job
