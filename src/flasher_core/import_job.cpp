/*
 * Runs one firmware import and turns how it ended into a Report instead of letting exceptions
 * escape. An import error keeps its cause so advice_key can pick the matching advice. Any other
 * exception is logged with its diagnostic and reported as unexpected_error.
 */
#include "flasher_core/import_job.h"

#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"

namespace flasher_core::import_job {

namespace fi = firmware_import;

const char *Report::advice_key() const
{
    // With no cause, as after imported or unexpected_error, the generic advice key is given.
    return cause ? fi::advice_key(*cause) : "import_advice_unexpected";
}

Report run_import(const std::string &system_id, const Platform &platform, const LogFn &log)
{
    const auto say = [&log](const std::string &line) {
        if (log)
            log(line);
    };
    say(report_text::import_start_line(platform.website_url, system_id));
    Report report;
    try {
        if (!platform.http)
            throw std::logic_error("aucun client HTTPS");
        fi::ImportSite site{*platform.http};
        site.company_url = platform.website_url;
        report.firmwares = fi::fetch_available_firmwares(system_id, site, log);
    } catch (const fi::FirmwareImportError &e) {
        // fetch_available_firmwares has logged what it was doing.
        report.outcome = Outcome::failed;
        report.cause = e.cause();
        report.message = e.what();
    } catch (...) {
        // Capturing the exception once lets the log line and the user message describe the same
        // failure, including the logic_error for a missing HTTP client.
        const std::exception_ptr failure = std::current_exception();
        say(report_text::import_unexpected_line(diagnostic_str(failure)));
        report.outcome = Outcome::unexpected_error;
        report.message = exception_message(failure);
    }
    return report;
}

} // namespace flasher_core::import_job
