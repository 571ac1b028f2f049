// The connect button in the header (systems whose bridge the window can hold a connection to).
#include <QPushButton>

#include "gui/flasher_app.h"

namespace gui {

void FlasherApp::refresh_connect_button()
{
    if (!connect_btn_)
        return;
    apply_connect_button_state(connecting_ ? ConnectState::Connecting : ConnectState::Disconnected);
}

void FlasherApp::apply_connect_button_state(ConnectState state)
{
    switch (state) {
    case ConnectState::Disconnected:
        connect_btn_->setText(qt("connect_button"));
        theme::set_role(connect_btn_, nullptr);
        connect_btn_->setEnabled(true);
        break;
    case ConnectState::Connecting:
        connect_btn_->setText(qt("connecting_status"));
        theme::set_role(connect_btn_, nullptr);
        connect_btn_->setEnabled(false);
        break;
    case ConnectState::Connected:
        // The button shows the state, not the action: a click on it disconnects.
        connect_btn_->setText(qt("connected_status"));
        theme::set_role(connect_btn_, theme::ROLE_CONNECTED);
        connect_btn_->setEnabled(true);
        break;
    }
}

} // namespace gui
