// Language and system switching from the header's selectors.
#include <QComboBox>
#include <QTabWidget>

#include "flasher_core/app_data.h"
#include "gui/flasher_app.h"

namespace gui {

namespace systems = flasher_core::systems;

std::vector<std::string> FlasherApp::system_choice_labels() const
{
    std::vector<std::string> labels;
    for (const std::string &id : systems::SYSTEM_ORDER())
        labels.push_back(systems::get(id).name(translator_.language()));
    return labels;
}

std::string FlasherApp::system_display_name() const
{
    return profile_->name(translator_.language());
}

void FlasherApp::on_language_change()
{
    const std::string language = language_combo_->currentText().toStdString();
    translator_.set_language(language);
    flasher_core::app_data::save_language(translator_.language());

    refresh_system_selector();
    notebook_->setTabText(notebook_->indexOf(flash_tab_), qt("tab_flash"));
    if (advanced_tab_)
        notebook_->setTabText(notebook_->indexOf(advanced_tab_), qt("tab_advanced"));
    retranslate();
    // The serial entries hold translated text; listing again also selects the first entry again.
    if (profile_->uses_serial_bootloader())
        refresh_ports();
    refresh_connect_button();
}

void FlasherApp::on_system_combo_change()
{
    const int index = system_combo_->currentIndex();
    const auto &order = systems::SYSTEM_ORDER();
    if (index < 0 || index >= static_cast<int>(order.size()))
        return;
    switch_system(order[static_cast<size_t>(index)]);
}

void FlasherApp::switch_system(const std::string &new_system_id)
{
    if (new_system_id == profile_->id)
        return;
    if (operation_running()) {
        dialogs_->warning(this, qt("error_title"), qt("system_switch_busy"));
        refresh_system_selector(); // the selector shows the running system again
        return;
    }
    if (controller_) {
        close_connection(std::exchange(controller_, nullptr));
        flasher_core::app_data::append_history("Déconnecté (changement de système).");
    }

    profile_ = &systems::get(new_system_id);
    advanced_unlocked_ = false;
    confirmed_values_ = {};
    port_candidates_.clear();
    imported_bin_path_.reset();
    // The rebuilt tab starts on the browsed source, so the file to flash is the last browsed one.
    bin_path_ = browsed_bin_path_;
    if (options_.on_system_selected)
        options_.on_system_selected(*profile_);

    refresh_system_selector();
    build_content();
    adjust_window_height();
    retranslate();
    // The generic USB system lists its DFU devices through dfu-util, with the DFU actions.
    if (profile_->uses_serial_bootloader())
        refresh_ports();
    flasher_core::app_data::append_history("Système changé : " + system_display_name());
}

} // namespace gui
