#include "gui/flash_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "flasher_core/app_data.h"
#include "gui/connection.h"
#include "gui/dialogs.h"
#include "gui/firmware_frame.h"
#include "gui/frame_outline.h"
#include "gui/startup.h"
#include "gui/texts.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace gui {

namespace app_data = flasher_core::app_data;
namespace port_finder = flasher_core::port_finder;

FlashTab::FlashTab(const Setup &setup, QWidget *parent)
    : QWidget(parent),
      profile_(setup.profile),
      texts_(setup.texts),
      dialogs_(setup.dialogs),
      connection_(setup.connection),
      list_ports_(setup.list_ports)
{
    auto *tab = new QVBoxLayout(this);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    firmware_frame_ = new FirmwareFrame({.texts = texts_,
                                         .dialogs = dialogs_,
                                         .with_import = !profile_.is_generic,
                                         .drag_and_drop = setup.drag_and_drop,
                                         .browsed_bin_path = setup.browsed_bin_path},
                                        this);
    setup.frame_outline.apply(firmware_frame_);
    add_padded(tab, firmware_frame_, QMargins(16, 14, 16, 14));

    if (profile_.uses_usb_dfu()) {
        // The device listing runs dfu-util; its refresh command is wired with the DFU actions.
        device_combo_ = build_interface_frame(tab, "section_dfu_device");
    } else {
        port_combo_ = build_interface_frame(tab, "section_port");
        connect(refresh_btn_, &QPushButton::clicked, this, [this] { refresh_ports(); });
    }
    setup.frame_outline.apply(interface_frame_);

    verify_check_ = new QCheckBox(this);
    verify_check_->setChecked(true);
    texts_.reg(verify_check_, "option_verify");
    add_padded(tab, verify_check_, QMargins(16, 6, 16, 16), 0, Qt::AlignLeft);

    build_buttons(tab);

    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    add_padded(tab, progress_, QMargins(16, 4, 16, 16));

    status_label_ = new StatusLabel(this);
    status_label_->setContentsMargins(0, 2, 0, 2);
    add_padded(tab, status_label_, QMargins(16, 0, 16, 18));

    tab->addStretch(1);
}

QComboBox *FlashTab::build_interface_frame(QVBoxLayout *tab, const std::string &title_key)
{
    // The serial and the DFU frames share one layout: the list taking the width, the refresh button at its right.
    interface_frame_ = new LabelledFrame(this);
    texts_.reg(interface_frame_, title_key, "title");
    auto *row = new QHBoxLayout(interface_frame_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *combo = new QComboBox(interface_frame_);
    combo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto *combo_cell = new QHBoxLayout;
    combo_cell->setContentsMargins(CELL_PAD, 18, CELL_PAD, 18);
    combo_cell->addWidget(combo);
    row->addLayout(combo_cell, 1);
    refresh_btn_ = new QPushButton(interface_frame_);
    texts_.reg(refresh_btn_, "refresh");
    auto *button_cell = new QHBoxLayout;
    button_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    button_cell->addWidget(refresh_btn_);
    row->addLayout(button_cell);
    add_padded(tab, interface_frame_, QMargins(16, 14, 16, 14));
    return combo;
}

void FlashTab::build_buttons(QVBoxLayout *tab)
{
    // Flash and erase share the row equally, 16 pixels apart.
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 8, 16, 16);
    buttons->setSpacing(16);
    flash_btn_ = new QPushButton(this);
    theme::set_role(flash_btn_, theme::ROLE_PRIMARY);
    texts_.reg(flash_btn_, "flash_button");
    erase_btn_ = new QPushButton(this);
    theme::set_role(erase_btn_, theme::ROLE_SECONDARY);
    texts_.reg(erase_btn_, "erase_button");
    connect(flash_btn_, &QPushButton::clicked, this, [this] { start_flash(); });
    connect(erase_btn_, &QPushButton::clicked, this, [this] { start_erase(); });
    buttons->addWidget(flash_btn_, 1);
    buttons->addWidget(erase_btn_, 1);
    tab->addLayout(buttons);
}

const std::optional<QString> &FlashTab::bin_path() const
{
    return firmware_frame_->bin_path();
}

const std::optional<QString> &FlashTab::browsed_bin_path() const
{
    return firmware_frame_->browsed_bin_path();
}

const std::optional<QString> &FlashTab::imported_bin_path() const
{
    return firmware_frame_->imported_bin_path();
}

const QString &FlashTab::firmware_source() const
{
    return firmware_frame_->source();
}

void FlashTab::retranslate()
{
    firmware_frame_->retranslate();
    update_status(status_key_, status_running_);
}

// ---- serial interfaces -------------------------------------------------------------------------

void FlashTab::refresh_ports()
{
    show_ports(startup::list_serial_ports(list_ports_, profile_.uses_mcp2221_controller()));
}

void FlashTab::show_ports(std::vector<port_finder::PortCandidate> candidates)
{
    const bool bridge = profile_.uses_mcp2221_controller();
    port_candidates_ = std::move(candidates);

    if (port_combo_) {
        port_combo_->clear();
        const std::string bridge_text = texts_.t("usb_interface_generic");
        for (const port_finder::PortCandidate &candidate : port_candidates_) {
            const std::string label = bridge ? candidate.device + " — " + bridge_text : candidate.text();
            port_combo_->addItem(QString::fromStdString(label));
        }
        // The first entry is selected on every refresh, even when the previous choice is still listed.
        port_combo_->setCurrentIndex(port_candidates_.empty() ? -1 : 0);
    }

    std::string line = std::to_string(port_candidates_.size()) + " port(s) série détecté(s) : ";
    for (size_t i = 0; i < port_candidates_.size(); ++i) {
        if (i > 0)
            line += ", ";
        line += port_candidates_[i].device + " (" + port_candidates_[i].description + ")";
    }
    app_data::append_history(line);
}

std::optional<std::string> FlashTab::selected_port_device() const
{
    if (!port_combo_)
        return std::nullopt;
    const int index = port_combo_->currentIndex();
    if (index < 0 || index >= static_cast<int>(port_candidates_.size()))
        return std::nullopt;
    return port_candidates_[static_cast<size_t>(index)].device;
}

// ---- flash and erase ---------------------------------------------------------------------------

std::optional<std::string> FlashTab::port_for_job()
{
    const std::optional<std::string> port = selected_port_device();
    if (!port) {
        dialogs_.warning(window(), app_title(), texts_.qt("no_port_selected"));
        return std::nullopt;
    }
    note_several_interfaces(port_candidates_.size());
    note_manual_boot(profile_);
    return port;
}

void FlashTab::start_flash()
{
    if (busy())
        return;
    const std::optional<QString> &bin_path = firmware_frame_->bin_path();
    if (!bin_path || bin_path->isEmpty()) {
        const char *key = firmware_frame_->imported_source() ? "no_imported_firmware_selected" : "no_bin_selected";
        dialogs_.warning(window(), app_title(), texts_.qt(key));
        return;
    }
    const bool verify = verify_check_->isChecked();
    const QString path = *bin_path;

    if (profile_.uses_usb_dfu()) {
        // The DFU road starts from the device list, which dfu-util fills with the DFU actions; until a
        // device is listed none is selected, and that is the road's first check.
        dialogs_.warning(window(), app_title(), texts_.qt("no_dfu_device_selected"));
        return;
    }

    const std::optional<std::string> port = port_for_job();
    if (!port)
        return;
    app_data::append_history("--- Début flash : " + path.toStdString() + " sur " + *port + " (système=" + profile_.id +
                             ", verify=" + (verify ? "True" : "False") + ") ---");
    set_busy(true);
    flash_thread_ = start_daemon([context = connection_.start_job(), path, port = *port, verify] {
        detail::run_flash_job(context, path, port, verify);
    });
}

void FlashTab::start_erase()
{
    if (busy())
        return;
    if (!dialogs_.ask_yes_no(window(), texts_.qt("erase_confirm_title"), texts_.qt("erase_confirm_body")))
        return;

    if (profile_.uses_usb_dfu()) {
        // As for a DFU flash: no device can be selected before the DFU device list exists.
        dialogs_.warning(window(), app_title(), texts_.qt("no_dfu_device_selected"));
        return;
    }

    const std::optional<std::string> port = port_for_job();
    if (!port)
        return;
    app_data::append_history("--- Début effacement complet sur " + *port + " (système=" + profile_.id + ") ---");
    set_busy(true);
    flash_thread_ = start_daemon([context = connection_.start_job(), port = *port] { detail::run_erase_job(context, port); });
}

// ---- job results -------------------------------------------------------------------------------

void FlashTab::show_phase(const std::string &label)
{
    set_status_text(QString::fromStdString(label));
}

void FlashTab::show_progress(double fraction)
{
    fraction = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0; // NaN too shows an empty bar
    progress_->setValue(static_cast<int>(std::lround(fraction * 100.0)));
}

void FlashTab::on_flash_done(const FlashDone &done)
{
    update_status("status_success");
    // Only a serial flash can have skipped its verification (the chip refused the read-back).
    const std::optional<std::string> &reason = done.result.verify_skipped_reason;
    if (reason && !reason->empty())
        dialogs_.warning(window(), texts_.qt("flash_verify_refused_title"), texts_.qt("flash_verify_refused_body"));
    else
        dialogs_.info(window(), texts_.qt("flash_success_title"), texts_.qt("flash_success_body"));
    set_busy(false);
}

void FlashTab::on_erase_done()
{
    update_status("status_success");
    dialogs_.info(window(), texts_.qt("erase_success_title"), texts_.qt("erase_success_body"));
    set_busy(false);
}

void FlashTab::on_job_error(const JobError &error)
{
    update_status("status_failed");
    // The core's message, unchanged: its causes are in the history log only.
    dialogs_.error(window(), texts_.qt("error_title"), QString::fromStdString(error.message));
    set_busy(false);
}

void FlashTab::on_import_failed(const ImportFailed &failure)
{
    if (QPushButton *import = firmware_frame_->import_button())
        import->setEnabled(true);
    update_status("status_ready");
    // A result for a system that is no longer selected is dropped.
    if (failure.system_id != profile_.id)
        return;
    dialogs_.error(window(), texts_.qt("import_failed_title"),
                   QString::fromStdString(texts_.t("import_failed_body", {{"detail", failure.detail}})));
}

void FlashTab::set_busy(bool busy)
{
    busy_state_ = busy;
    flash_btn_->setEnabled(!busy);
    erase_btn_->setEnabled(!busy);
    connection_.refresh_button();
    if (busy) {
        update_status("status_running", true);
    } else {
        update_status("status_ready");
        progress_->setValue(0);
    }
}

void FlashTab::update_status(const std::string &key, bool running)
{
    status_key_ = key;
    status_running_ = running;
    set_status_text(key == "status_ready" ? QString() : texts_.qt(key));
}

void FlashTab::set_status_text(const QString &text)
{
    status_label_->setText(text);
    emit status_text_changed(text);
}

} // namespace gui
