#include "flasher_core/flash_job.h"

#include <exception>

#include "flasher_core/errors.h"

namespace flasher_core::flash_job {

namespace fw = flash_worker;

namespace {

struct Framing {
    const char *failed;      // "--- Échec du flash : " ...
    const char *interrupted; // "--- Flash interrompu : " ...
};

constexpr Framing FLASH_FRAMING{"--- Échec du flash : ", "--- Flash interrompu : "};
constexpr Framing ERASE_FRAMING{"--- Échec de l'effacement : ", "--- Effacement interrompu : "};

// The failure being handled, logged with its whole chain of causes and sorted for the user.
Report failure_report(const Framing &framing, const LogFn &log)
{
    const std::exception_ptr failure = std::current_exception();
    Report report;
    try {
        std::rethrow_exception(failure);
    } catch (const fw::FlashInterrupted &e) {
        log(framing.interrupted + diagnostic_str(e) + " ---");
        report.outcome = Outcome::interrupted;
        report.message = e.what();
    } catch (const fw::FlashError &e) {
        log(framing.failed + diagnostic_str(e) + " ---");
        report.outcome = dynamic_cast<const fw::ImageRefused *>(&e) ? Outcome::image_refused : Outcome::failed;
        report.message = e.what();
    } catch (...) {
        log("--- Erreur inattendue : " + diagnostic_str(failure) + " ---");
        report.outcome = Outcome::unexpected_error;
        report.message = "Erreur inattendue : " + exception_message(failure);
    }
    return report;
}

} // namespace

std::string flash_start_line(const fw::FlashRequest &request)
{
    return "--- Début flash : " + request.bin_path.toStdString() + " sur " + request.unit.port_device
           + " (système=" + request.unit.profile.id + ", verify=" + (request.verify ? "True" : "False") + ") ---";
}

std::string erase_start_line(const fw::EraseRequest &request)
{
    return "--- Début effacement complet sur " + request.unit.port_device + " (système=" + request.unit.profile.id
           + ") ---";
}

Report run_flash(const fw::FlashRequest &request, const Callbacks &callbacks)
{
    const LogFn log = callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
    log(flash_start_line(request));
    try {
        Report report;
        report.result = fw::flash_firmware(request, callbacks);
        log("--- Flash terminé avec succès (" + std::to_string(report.result->bytes_written) + " octets) ---");
        return report;
    } catch (...) {
        return failure_report(FLASH_FRAMING, log);
    }
}

Report run_erase(const fw::EraseRequest &request, const Callbacks &callbacks)
{
    const LogFn log = callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
    log(erase_start_line(request));
    try {
        fw::erase_only(request, callbacks);
        log("--- Effacement terminé avec succès ---");
        return {};
    } catch (...) {
        return failure_report(ERASE_FRAMING, log);
    }
}

} // namespace flasher_core::flash_job
