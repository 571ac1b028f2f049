// The serial-interface list of the flash tab.
#include <QComboBox>

#include "flasher_core/app_data.h"
#include "gui/flasher_app.h"

namespace gui {

namespace port_finder = flasher_core::port_finder;

std::vector<port_finder::PortCandidate> FlasherApp::list_serial_ports(const port_finder::PortLister &list_ports,
                                                                      bool bridge)
{
    // The ECU models carry an MCP2221: only its ports can be the ECU. The generic UART mode takes any
    // serial adapter.
    return bridge ? port_finder::find_mcp2221_ports(list_ports) : port_finder::find_all_serial_ports(list_ports);
}

void FlasherApp::refresh_ports()
{
    show_ports(list_serial_ports(options_.platform.list_ports, profile_->uses_mcp2221_controller()));
}

void FlasherApp::show_ports(std::vector<port_finder::PortCandidate> candidates)
{
    const bool bridge = profile_->uses_mcp2221_controller();
    port_candidates_ = std::move(candidates);

    if (port_combo_) {
        port_combo_->clear();
        const std::string bridge_text = t("usb_interface_generic");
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
    flasher_core::app_data::append_history(line);
}

std::optional<std::string> FlasherApp::selected_port_device() const
{
    if (!port_combo_)
        return std::nullopt;
    const int index = port_combo_->currentIndex();
    if (index < 0 || index >= static_cast<int>(port_candidates_.size()))
        return std::nullopt;
    return port_candidates_[static_cast<size_t>(index)].device;
}

} // namespace gui
