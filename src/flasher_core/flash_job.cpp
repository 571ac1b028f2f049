/*
 * Runs flash and erase jobs on the serial bootloader and USB DFU roads. Each job is framed in the
 * log by an opening line and, on success, a closing line, and any exception is turned into a
 * Report. Serial jobs resolve their unit before the opening line: its log lines and any failure
 * are held in a Resolution and replayed after that line, inside the job's try. Watched wraps the
 * phase callback to record the last phase reached, which failure_report uses when the error names
 * none.
 */
#include "flasher_core/flash_job.h"

#include <exception>
#include <memory>
#include <span>

#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"

namespace flasher_core::flash_job {

namespace fw = flash_worker;

namespace {

// A missing log becomes a no-op, so every later call may log without checking.
LogFn log_or_nothing(const Callbacks &callbacks)
{
    return callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
}

// The callbacks of a job, which also keep the last phase it reached: a failure that does not say where
// it happened happened there.
struct Watched {
    // Shared so that the lambda stored in callbacks.phase, and any copy of it, writes to the same
    // optional that the job reads after a failure.
    std::shared_ptr<std::optional<Phase>> last = std::make_shared<std::optional<Phase>>();
    Callbacks callbacks;

    explicit Watched(const Callbacks &given) : callbacks(given)
    {
        // The caller's own phase callback, if any, still runs after the phase is recorded.
        callbacks.phase = [last = last, inner = given.phase](Phase phase) {
            *last = phase;
            if (inner)
                inner(phase);
        };
    }
};

// The failure being handled, as a record, logged with its whole chain of causes.
Report failure_report(JobKind job, Road road, std::optional<Phase> last_phase, const LogFn &log)
{
    // Valid only while an exception is being handled, as in the catch blocks of the run_
    // functions. Rethrowing it tells a JobError apart from anything else.
    const std::exception_ptr caught = std::current_exception();
    JobFailure failure;
    failure.job = job;
    failure.road = road;
    failure.phase = last_phase;
    failure.causes = cause_messages(caught);
    std::string sentence;
    std::string details;
    try {
        std::rethrow_exception(caught);
    } catch (const JobError &e) {
        failure.kind = e.kind();
        failure.message = e.what();
        // A phase carried by the error itself overrides the last phase watched.
        if (e.phase)
            failure.phase = e.phase;
        failure.address = e.address;
        failure.unit = e.unit;
        sentence = e.sentence;
        details = e.details;
    } catch (...) {
        // Anything that is not a JobError becomes unexpected, which outcome_of maps to
        // unexpected_error.
        failure.kind = FailureKind::unexpected;
        failure.message = exception_message(caught);
    }
    log(report_text::failure_line(failure));
    // sentence and details are set only after failed(), which leaves them empty.
    Report report = failed(std::move(failure));
    report.sentence = std::move(sentence);
    report.details = std::move(details);
    return report;
}

// The port, and the bridge when there were several to choose from.
std::string where(const std::string &port_device, const std::optional<bridge_tie::Tie> &bridge)
{
    // For example, "COM3" on one bridge among several gives "COM3, " followed by the bridge text.
    // A lone bridge, or none, gives just "COM3".
    if (bridge && bridge->among_several())
        return port_device + ", " + bridge->bridge_text();
    return port_device;
}

// The unit resolved before the job's opening line, so that the line can name its bridge. A failure is
// kept for the job to report after its opening line; the tie's own lines follow that line too.
struct Resolution {
    std::optional<fw::ResolvedUnit> unit;
    std::vector<std::string> lines;
    std::exception_ptr failure;

    // The unit, once the lines said while resolving it are logged; the failure otherwise.
    const fw::ResolvedUnit &replay(const LogFn &log) const
    {
        for (const std::string &line : lines)
            log(line);
        if (failure)
            std::rethrow_exception(failure);
        // Reached only when no failure was kept, because resolve_unit either returned a unit or
        // threw.
        return *unit;
    }
};

// Every failure is caught here, so the opening line is still logged and the failure is rethrown
// later by replay, inside the job's try.
Resolution resolve(const fw::UnitAccess &access)
{
    Resolution resolution;
    try {
        resolution.unit = fw::resolve_unit(access, [&](const std::string &line) { resolution.lines.push_back(line); });
    } catch (...) {
        resolution.failure = std::current_exception();
    }
    return resolution;
}

// A serial job's opening line ("--- Début flash : {path} sur {port} (système={id}, verify=True) ---", "--- Début
// effacement complet sur {port} (système={id}) ---"), naming the bridge as far as it was resolved.
std::string serial_start_line(JobKind job, const fw::UnitAccess &unit, const Resolution &resolution,
                              const std::string &file = {}, bool verify = false)
{
    // If resolution failed, the line falls back to the bridge given in the request, which may be
    // none.
    const auto &bridge = resolution.unit ? resolution.unit->bridge : unit.bridge;
    return report_text::start_line(
        {job, Road::serial_bootloader, file, where(unit.port_device, bridge), unit.profile.id, verify});
}

} // namespace

Outcome outcome_of(FailureKind kind)
{
    // Four kinds have an outcome of their own; every other kind falls through to failed.
    switch (kind) {
    case FailureKind::interrupted: return Outcome::interrupted;
    case FailureKind::image_refused: return Outcome::image_refused;
    case FailureKind::unverified: return Outcome::written_unverified;
    case FailureKind::unexpected: return Outcome::unexpected_error;
    case FailureKind::firmware_file:
    case FailureKind::image_too_large:
    case FailureKind::serial_port:
    case FailureKind::bridge:
    case FailureKind::bootloader:
    case FailureKind::link_lost:
    case FailureKind::verify_mismatch:
    case FailureKind::dfu_tool:
    case FailureKind::unknown_target: break;
    }
    return Outcome::failed;
}

Report failed(JobFailure failure)
{
    Report report;
    report.outcome = outcome_of(failure.kind);
    report.message = report_text::user_message(failure);
    // Only an interrupted job derives what it left in the unit; any other failure reports the unit
    // as usable.
    report.unit_left = failure.kind == FailureKind::interrupted ? unit_left(failure.unit) : UnitLeft::usable;
    report.failure = std::move(failure);
    return report;
}

Report run_flash(const fw::FlashRequest &request, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    const Watched watched(callbacks);
    const Resolution resolution = resolve(request.unit);
    // Logged before replay, so the resolution's lines and any failure come after the opening line.
    log(serial_start_line(JobKind::flash, request.unit, resolution, request.bin_path.toStdString(), request.verify));
    try {
        const fw::ResolvedUnit &unit = resolution.replay(log);
        Report report;
        report.result = fw::flash_firmware(request, unit, watched.callbacks);
        log(report_text::success_line(JobKind::flash, Road::serial_bootloader, report.result->bytes_written));
        return report;
    } catch (...) {
        // last may still be empty if the job failed before reporting any phase.
        return failure_report(JobKind::flash, Road::serial_bootloader, *watched.last, log);
    }
}

Report run_erase(const fw::EraseRequest &request, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    const Watched watched(callbacks);
    const Resolution resolution = resolve(request.unit);
    log(serial_start_line(JobKind::erase, request.unit, resolution));
    try {
        fw::erase_only(resolution.replay(log), watched.callbacks);
        log(report_text::success_line(JobKind::erase, Road::serial_bootloader));
        // A default Report means succeeded, with no result, since an erase has none.
        return {};
    } catch (...) {
        return failure_report(JobKind::erase, Road::serial_bootloader, *watched.last, log);
    }
}

Report run_dfu_flash(const dfu_flash::DfuTool &tool, const dfu_flash::DfuFlashRequest &request,
                     firmware_image::ImageCheck image_check, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    const Watched watched(callbacks);
    log(report_text::start_line(
        {JobKind::flash, Road::usb_dfu, request.bin_path.toStdString(), request.device.label(), {}, request.verify}));
    try {
        // A copy, so the caller's request is left unchanged. Its check_image runs the same
        // start-of-program check on the bytes the DFU job reads.
        dfu_flash::DfuFlashRequest checked = request;
        checked.check_image = [image_check](const QByteArray &image) {
            firmware_image::check_image_start(
                std::span(reinterpret_cast<const std::uint8_t *>(image.constData()), static_cast<std::size_t>(image.size())),
                image_check);
        };
        const dfu_flash::DfuFlashResult dfu = dfu_flash::flash_firmware(tool, checked, watched.callbacks);
        Report report;
        report.result.emplace();
        report.result->bytes_written = dfu.bytes_written;
        report.result->verified = dfu.verified;
        // A DFU flash is verified only by reading back, so an unverified one records no
        // verification.
        report.result->verification = dfu.verified ? fw::Verification::read_back : fw::Verification::none;
        report.result->restart_failure = dfu.restart_failure;
        log(report_text::success_line(JobKind::flash, Road::usb_dfu, dfu.bytes_written));
        return report;
    } catch (...) {
        return failure_report(JobKind::flash, Road::usb_dfu, *watched.last, log);
    }
}

Report run_dfu_erase(const dfu_flash::DfuTool &tool, const dfu_flash::DfuEraseRequest &request,
                     const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    const Watched watched(callbacks);
    // An erase names no file and no system id, and never verifies.
    log(report_text::start_line({JobKind::erase, Road::usb_dfu, {}, request.device.label(), {}, false}));
    try {
        dfu_flash::erase_only(tool, request, watched.callbacks);
        log(report_text::success_line(JobKind::erase, Road::usb_dfu));
        return {};
    } catch (...) {
        return failure_report(JobKind::erase, Road::usb_dfu, *watched.last, log);
    }
}

} // namespace flasher_core::flash_job
