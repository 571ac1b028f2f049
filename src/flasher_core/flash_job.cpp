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
constexpr Framing DFU_FLASH_FRAMING{"--- Échec du flash (DFU) : ", "--- Flash (DFU) interrompu : "};
constexpr Framing DFU_ERASE_FRAMING{"--- Échec de l'effacement (DFU) : ", "--- Effacement (DFU) interrompu : "};

LogFn log_or_nothing(const Callbacks &callbacks)
{
    return callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
}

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
        report.unit_left = e.unit_left();
    } catch (const fw::FlashUnverified &e) {
        log(framing.failed + diagnostic_str(e) + " ---");
        report.outcome = Outcome::written_unverified;
        report.message = e.what();
    } catch (const fw::FlashError &e) {
        log(framing.failed + diagnostic_str(e) + " ---");
        report.outcome = dynamic_cast<const fw::ImageRefused *>(&e) ? Outcome::image_refused : Outcome::failed;
        report.message = e.what();
    } catch (const dfu_flash::DfuInterrupted &e) {
        log(framing.interrupted + diagnostic_str(e) + " ---");
        report.outcome = Outcome::interrupted;
        report.message = e.what();
        report.unit_left = e.unit_left();
    } catch (const dfu_flash::DfuError &e) {
        // A DFU failure, the run's whole output included, in its own words.
        log(framing.failed + diagnostic_str(e) + " ---");
        report.outcome = Outcome::failed;
        report.message = e.what();
        report.sentence = e.sentence();
        report.details = e.details();
    } catch (...) {
        log("--- Erreur inattendue : " + diagnostic_str(failure) + " ---");
        report.outcome = Outcome::unexpected_error;
        report.message = "Erreur inattendue : " + exception_message(failure);
    }
    return report;
}

} // namespace

namespace {

// The port, and the bridge when there were several to choose from.
std::string where(const fw::UnitAccess &unit)
{
    if (unit.bridge && unit.bridge->among_several())
        return unit.port_device + ", " + unit.bridge->bridge_text();
    return unit.port_device;
}

// Ties the unit's bridge before the job's opening line, so that the line can name it. A failure is kept
// for the job to report after its opening line; the tie's own lines follow that line too.
struct BridgeChoice {
    std::vector<std::string> lines;
    std::exception_ptr failure;
};

BridgeChoice choose_bridge(fw::UnitAccess &unit)
{
    BridgeChoice choice;
    try {
        unit.bridge = fw::bridge_for_unit(unit, [&](const std::string &line) { choice.lines.push_back(line); });
    } catch (...) {
        choice.failure = std::current_exception();
    }
    return choice;
}

void replay(const BridgeChoice &choice, const LogFn &log)
{
    for (const std::string &line : choice.lines)
        log(line);
    if (choice.failure)
        std::rethrow_exception(choice.failure);
}

} // namespace

std::string flash_start_line(const fw::FlashRequest &request)
{
    return "--- Début flash : " + request.bin_path.toStdString() + " sur " + where(request.unit)
           + " (système=" + request.unit.profile.id + ", verify=" + (request.verify ? "True" : "False") + ") ---";
}

std::string erase_start_line(const fw::EraseRequest &request)
{
    return "--- Début effacement complet sur " + where(request.unit) + " (système=" + request.unit.profile.id
           + ") ---";
}

Report run_flash(const fw::FlashRequest &given, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    fw::FlashRequest request = given;
    const BridgeChoice bridge = choose_bridge(request.unit);
    log(flash_start_line(request));
    try {
        replay(bridge, log);
        Report report;
        report.result = fw::flash_firmware(request, callbacks);
        log("--- Flash terminé avec succès (" + std::to_string(report.result->bytes_written) + " octets) ---");
        return report;
    } catch (...) {
        return failure_report(FLASH_FRAMING, log);
    }
}

Report run_erase(const fw::EraseRequest &given, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    fw::EraseRequest request = given;
    const BridgeChoice bridge = choose_bridge(request.unit);
    log(erase_start_line(request));
    try {
        replay(bridge, log);
        fw::erase_only(request, callbacks);
        log("--- Effacement terminé avec succès ---");
        return {};
    } catch (...) {
        return failure_report(ERASE_FRAMING, log);
    }
}

namespace {

// Refuses an image that does not start like a program for 0x08000000.
void check_image_start(const QByteArray &image)
{
    const stm32_bootloader::Bytes bytes(image.begin(), image.end());
    if (const auto problem = fw::image_start_problem(bytes))
        throw fw::ImageRefused(fw::unexpected_image_message(*problem));
}

} // namespace

Report run_dfu_flash(const dfu_flash::DfuTool &tool, const dfu_flash::DfuFlashRequest &request,
                     fw::ImageCheck image_check, const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    log("--- Début flash (DFU) : " + request.bin_path.toStdString() + " sur " + request.device.label()
        + " (verify=" + (request.verify ? "True" : "False") + ") ---");
    try {
        dfu_flash::DfuFlashRequest checked = request;
        if (image_check == fw::ImageCheck::refuse_unexpected)
            checked.check_image = check_image_start;
        const dfu_flash::DfuFlashResult dfu = dfu_flash::flash_firmware(tool, checked, callbacks);
        Report report;
        report.result.emplace();
        report.result->bytes_written = dfu.bytes_written;
        report.result->verified = dfu.verified;
        report.result->verification = dfu.verified ? fw::Verification::read_back : fw::Verification::none;
        report.result->restart_failure = dfu.restart_failure;
        log("--- Flash (DFU) terminé avec succès (" + std::to_string(dfu.bytes_written) + " octets) ---");
        return report;
    } catch (...) {
        return failure_report(DFU_FLASH_FRAMING, log);
    }
}

Report run_dfu_erase(const dfu_flash::DfuTool &tool, const dfu_flash::DfuEraseRequest &request,
                     const Callbacks &callbacks)
{
    const LogFn log = log_or_nothing(callbacks);
    log("--- Début effacement complet (DFU) sur " + request.device.label() + " ---");
    try {
        dfu_flash::erase_only(tool, request, callbacks);
        log("--- Effacement (DFU) terminé avec succès ---");
        return {};
    } catch (...) {
        return failure_report(DFU_ERASE_FRAMING, log);
    }
}

} // namespace flasher_core::flash_job
