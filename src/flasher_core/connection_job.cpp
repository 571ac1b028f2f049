/*
 * Opens an ECU bridge connection by deriving controller options from the platform, finding the
 * bridge tied to the requested port, and building the GPIO controller on it. Success or the
 * failure's cause is written to the log, when one is given.
 */
#include "flasher_core/connection_job.h"

#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"

namespace flasher_core::connection_job {

std::unique_ptr<mcp2221_control::Mcp2221GpioController> connect(const ConnectRequest &request, const LogFn &log)
{
    std::unique_ptr<mcp2221_control::Mcp2221GpioController> controller;
    try {
        const mcp2221_control::ControllerOptions options = mcp2221_control::controller_options(request.platform);
        controller = std::make_unique<mcp2221_control::Mcp2221GpioController>(
            request.profile, mcp2221_control::bridge_for_port(request.port_device, options, log), log, options);
    } catch (...) {
        if (log)
            log(report_text::connection_failed_line(diagnostic_str(std::current_exception())));
        // Rethrows the caught exception itself, so callers still see its original type once the
        // failure line is logged.
        throw;
    }
    if (log)
        log(report_text::connected_line());
    return controller;
}

} // namespace flasher_core::connection_job
