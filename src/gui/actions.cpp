// The flash and erase buttons: the checks and notes before a job, its start line in the history log,
// and the start of the job itself.
#include <QCheckBox>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
#include "gui/flasher_app.h"

namespace gui {

namespace app_data = flasher_core::app_data;
namespace systems = flasher_core::systems;

namespace {

QString app_title()
{
    return QString::fromUtf8(flasher_core::config::APP_WINDOW_TITLE);
}

} // namespace

bool FlasherApp::confirm_multi_device_if_needed(size_t count)
{
    // A note for support only: the selected interface is used without asking.
    if (count > 1)
        app_data::append_history("[info] " + std::to_string(count) +
                                 " périphériques détectés : utilisation de celui sélectionné dans la liste déroulante "
                                 "(aucune confirmation requise).");
    return true;
}

bool FlasherApp::confirm_manual_boot_if_needed()
{
    // The on-screen reminder comes from the phase labels while the session waits for the bootloader.
    if (!profile_->bridge_drives_boot())
        app_data::append_history("[info] Mode bootloader manuel : mets le calculateur en mode bootloader maintenant si "
                                 "ce n'est pas déjà fait (le logiciel attend jusqu'à 60 s).");
    return true;
}

std::optional<std::string> FlasherApp::port_for_job()
{
    const std::optional<std::string> port = selected_port_device();
    if (!port) {
        dialogs_->warning(this, app_title(), qt("no_port_selected"));
        return std::nullopt;
    }
    confirm_multi_device_if_needed(port_candidates_.size());
    confirm_manual_boot_if_needed();
    return port;
}

void FlasherApp::start_flash()
{
    if (busy())
        return;
    if (!bin_path_ || bin_path_->isEmpty()) {
        const bool imported_source = import_row_ && firmware_source_ == QStringLiteral("imported");
        dialogs_->warning(this, app_title(), qt(imported_source ? "no_imported_firmware_selected" : "no_bin_selected"));
        return;
    }
    const bool verify = verify_check_->isChecked();
    const QString bin_path = *bin_path_;

    if (profile_->uses_usb_dfu()) {
        // The DFU road starts from the device list, which dfu-util fills with the DFU actions; until a
        // device is listed none is selected, and that is the road's first check.
        dialogs_->warning(this, app_title(), qt("no_dfu_device_selected"));
        return;
    }

    const std::optional<std::string> port = port_for_job();
    if (!port)
        return;
    app_data::append_history("--- Début flash : " + bin_path.toStdString() + " sur " + *port +
                             " (système=" + profile_->id + ", verify=" + (verify ? "True" : "False") + ") ---");
    set_busy(true);
    flash_thread_ = start_daemon([context = start_job_context(), bin_path, port = *port, verify] {
        detail::run_flash_job(context, bin_path, port, verify);
    });
}

void FlasherApp::start_erase()
{
    if (busy())
        return;
    if (!dialogs_->ask_yes_no(this, qt("erase_confirm_title"), qt("erase_confirm_body")))
        return;

    if (profile_->uses_usb_dfu()) {
        // As for a DFU flash: no device can be selected before the DFU device list exists.
        dialogs_->warning(this, app_title(), qt("no_dfu_device_selected"));
        return;
    }

    const std::optional<std::string> port = port_for_job();
    if (!port)
        return;
    app_data::append_history("--- Début effacement complet sur " + *port + " (système=" + profile_->id + ") ---");
    set_busy(true);
    flash_thread_ = start_daemon([context = start_job_context(), port = *port] { detail::run_erase_job(context, port); });
}

} // namespace gui
