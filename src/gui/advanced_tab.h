// The advanced-options tab of the ECU models whose bridge keeps ignition options (voltage, mode) on GP
// pins: locked behind the password, then the current settings read silently from the bridge, and every
// change confirmed before it is written through the window's connection, to the unit the tab and the
// question name (the connection's: picking another interface closes it first, flash_tab.h).
//
// A wrong setting can damage the ignition hardware, so: no change without the password, an open
// connection and the user's yes; a change that does not go through puts the choices back to what the
// bridge holds: the values last read or applied, or the new ones when the bridge stored them but could not
// apply them at once (they take effect at its next power-up). Success is said as verified only when the
// readback agreed. Reads and writes are advanced jobs, one at a time, each in its turn on the bridge
// (connection.h), so they never interleave with a flash or erase.
//
// Only values read from the connected unit are shown: until then the choices are empty and disabled, and a
// line says why (no connection, connecting, reading, the read failed, a job running), pointing only at a
// control that can be used then.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/systems.h"
#include "gui/jobs.h"
#include "gui/messages.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace gui {

class Connection;
class Dialogs;
class Texts;

class AdvancedTab : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        const flasher_core::systems::SystemProfile &profile;
        Texts &texts;
        Dialogs &dialogs;
        Connection &connection;
        // SHA-256 digest of the password, 64 lower-case hex digits; empty: no password configured.
        std::string password_digest;
    };

    AdvancedTab(const Setup &setup, QWidget *parent = nullptr);

    bool unlocked() const { return unlocked_; }
    // A read or a write runs.
    bool busy() const { return thread_.alive(); }
    const flasher_core::mcp2221_advanced::OptionValues &confirmed_values() const { return confirmed_; }

    // The lock message and whether the entry can be used.
    void refresh_lock_message();
    // Reads the bridge's settings in the background when unlocked and connected; shows no box.
    void refresh_display();
    // The captions follow the language by their keys; the settings are read again.
    void retranslate();

    // A flash or erase job starts or ends: the tab is locked meanwhile, and says so.
    void set_job_running(bool running);

    void on_state(const AdvState &state);
    void on_read_failed();
    void on_applied(const AdvApplied &applied);
    void on_apply_failed(const AdvApplyFailed &failed);

    QWidget *locked_frame() const { return locked_frame_; }
    QLabel *locked_message() const { return locked_msg_; }
    QLineEdit *password_entry() const { return pw_entry_; }
    QPushButton *unlock_button() const { return unlock_btn_; }
    QWidget *content_frame() const { return content_frame_; }
    // Which unit the settings are read from and written to: "Connecté à VECU0", or that none is.
    QLabel *unit_label() const { return unit_label_; }
    // Why no value is shown or the choices cannot be used; hidden once the values are read and usable.
    QLabel *reason_label() const { return reason_label_; }
    QLabel *warning_label() const { return warning_; }
    // Values read from the connected unit are shown.
    bool values_read() const { return values_read_; }
    // Absent rows give null.
    QWidget *voltage_row() const { return voltage_row_; }
    QWidget *mode_row() const { return mode_row_; }
    // "5V", "12V", "smart", "dumb".
    QRadioButton *choice(const QString &text) const;
    QString voltage_choice() const;
    QString mode_choice() const;

private:
    QWidget *build_option_row(QWidget *parent, const char *caption_key, const QString &off, const QString &on,
                              QButtonGroup *&group);
    void try_unlock();
    void on_choice();
    void revert_selection();
    // The choices that show `values` (an absent option shows its false choice).
    void show_values(const flasher_core::mcp2221_advanced::OptionValues &values);
    void set_choice(QButtonGroup *group, const QString &text);
    void refresh_unit_label();
    // The connection changed: values read from a unit no longer connected are dropped.
    void on_unit_changed();
    // The choices usable or not, emptied while nothing has been read, and the reason line.
    void refresh_state();
    void clear_choices();
    // The settings' description in the interface language.
    std::string describe(const flasher_core::mcp2221_advanced::AdvancedSettings &settings) const;
    flasher_core::mcp2221_advanced::AdvancedSettings shown_settings() const;

    const flasher_core::systems::SystemProfile &profile_;
    Texts &texts_;
    Dialogs &dialogs_;
    Connection &connection_;
    std::string password_digest_;
    bool unlocked_ = false;
    flasher_core::mcp2221_advanced::OptionValues confirmed_;
    bool values_read_ = false;
    bool read_failed_ = false;
    bool job_running_ = false;
    JobHandle thread_;

    QWidget *locked_frame_ = nullptr;
    QLabel *locked_msg_ = nullptr;
    QLineEdit *pw_entry_ = nullptr;
    QPushButton *unlock_btn_ = nullptr;
    QWidget *content_frame_ = nullptr;
    QLabel *unit_label_ = nullptr;
    QLabel *warning_ = nullptr;
    QLabel *reason_label_ = nullptr;
    QWidget *voltage_row_ = nullptr;
    QWidget *mode_row_ = nullptr;
    QButtonGroup *voltage_group_ = nullptr;
    QButtonGroup *mode_group_ = nullptr;
};

} // namespace gui
