// The main window: the header (logo, system and language selectors, connect button), the tab set rebuilt
// for each system, and the footer. It composes its parts and hands each job message to the part it is for:
// - FlashTab (flash_tab.h): firmware and interface frames, flash and erase, progress and status;
// - Connection (connection.h): the connection to the ECU's bridge, the bridge lock, what jobs take along;
// - Texts (texts.h): the interface language and every translated widget;
// - FrameOutline (frame_outline.h): the rounded outline of the labelled frames.
// - AdvancedTab (advanced_tab.h): the password-locked ignition options, on the models that have them.
// The import row is a part of the flash tab's firmware frame (import_row.h).
#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/systems.h"
#include "gui/flasher_app_options.h"
#include "gui/frame_outline.h"
#include "gui/jobs.h"
#include "gui/messages.h"
#include "gui/texts.h"
#include "gui/theme.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace gui {

class AdvancedTab;
class Connection;
class Dialogs;
class FlashTab;
class LinkLabel;
namespace startup {
struct FrameImage;
}

class FlasherApp : public QWidget {
    Q_OBJECT
public:
    static constexpr int WINDOW_WIDTH_DEFAULT = 640;
    static constexpr int WINDOW_HEIGHT_INITIAL = 625;
    static constexpr int MIN_WIDTH = 580;
    static constexpr int MIN_HEIGHT = 555;

    explicit FlasherApp(FlasherAppOptions options, QWidget *parent = nullptr);
    // end_background_work(): no job of the window outlives it.
    ~FlasherApp() override;

    const flasher_core::systems::SystemProfile &profile() const { return *profile_; }
    const std::string &language() const { return texts_.language(); }
    std::vector<std::string> system_choice_labels() const;
    std::string system_display_name() const;
    bool rounded_frames() const { return frame_outline_.installed(); }
    std::size_t theme_image_count() const { return frame_outline_.image_count(); }
    bool has_logo_image() const { return logo_image_.has_value(); }

    // The user's session ends (log-off, shutdown) while the window is open: a flash or erase job is asked to
    // stop at its next safe point and given `grace_ms` to run its exit steps; after that the unit's pins are
    // released at once, since the system ends the process soon after.
    void on_session_ending(int grace_ms = SESSION_END_GRACE_MS);
    static constexpr int SESSION_END_GRACE_MS = 4000;

    // Jobs and the connection.
    bool busy() const;          // a flash or erase job runs
    bool busy_advanced() const; // an advanced-options job runs
    bool import_busy() const;   // an import job runs
    bool connecting() const;
    bool connected() const;
    // Any job at all, the connection job included: what a system switch refuses.
    bool operation_running() const;
    // The queue the jobs post to; tests post into it as a job would.
    const std::shared_ptr<MessageQueue> &message_queue() const { return msg_queue_; }

    // The window's background work: the icon and the first listing still to start, its job threads
    // (flash, erase, connection, advanced options, icon, interface listings and the DFU probe, import) and the
    // messages they posted that the window has not handled yet. A
    // caller that waits for what an action started waits for this to turn false, with the event loop running.
    bool background_work_running() const;
    // Ends the background work for good, before the window goes: the queue is no longer read, the unplug
    // check stops, the bridge kept by a close during a job is given back, every job is asked to stop at its
    // next safe point (never inside a bridge operation) and every job thread is waited for. The destructor
    // does it; the shipped program never gets there, as it leaves by an immediate exit (app/main.cpp).
    void end_background_work();

    // The header and footer live as long as the window; the tab set and its tabs, and the connect button,
    // are rebuilt on a system switch (take them again after one). Absent widgets are null.
    QLabel *logo() const { return logo_label_; }
    QComboBox *system_combo() const { return system_combo_; }
    QLabel *system_label() const { return system_label_; }
    QComboBox *language_combo() const { return language_combo_; }
    QLabel *language_label() const { return language_label_; }
    QWidget *connect_button_row() const { return connect_btn_row_; }
    QPushButton *connect_button() const { return connect_btn_; }
    QLabel *footer_company() const { return footer_company_; }
    LinkLabel *footer_link() const { return footer_link_; }
    QTabWidget *notebook() const { return notebook_; }
    FlashTab *flash_tab() const { return flash_tab_; }
    AdvancedTab *advanced_tab() const { return advanced_tab_; }

signals:
    // Every text the status line is given, free texts and keyed statuses alike.
    void status_text_changed(const QString &text);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply_theme();
    void build_widgets();
    void build_header(QVBoxLayout *root);
    void build_footer(QVBoxLayout *root);
    void build_content(std::optional<QString> browsed_bin_path);
    // What lies outside the flash tab and a running job must not change: system, language, advanced options.
    void lock_outside_tab(bool locked);
    // Every list of the window ignores the mouse wheel.
    void guard_lists_from_wheel();
    // The rounded outline for the frames made from here on; a drawing that failed leaves them square.
    void install_frame_outline(startup::FrameImage frame);
    // Once, after the first paint (at once for a window not shown): the icon is read and the flash tab's
    // interfaces listed, in the background.
    void start_after_first_paint();
    void retranslate();
    void refresh_system_selector();
    void adjust_window_height();
    void set_icon(const QList<QImage> &images);
    void show_logo(const std::optional<QImage> &image);
    void open_company_site();

    void poll_queue();
    void dispatch(const Message &message);
    // A flash, erase or advanced job drives the bridge.
    bool bridge_jobs_running() const;

    void on_language_change();
    void on_system_combo_change();
    void switch_system(const std::string &new_system_id);
    void on_close();
    // Whether a close request is carried out now. During a flash or erase the user is asked whether to
    // stop it (no by default); on yes the job stops at its next safe point and the window closes after it.
    bool close_may_go_on();
    void close_once_job_thread_ended();

    FlasherAppOptions options_;
    std::shared_ptr<Dialogs> dialogs_;
    Texts texts_;
    FrameOutline frame_outline_;
    const flasher_core::systems::SystemProfile *profile_ = nullptr;
    std::shared_ptr<MessageQueue> msg_queue_ = std::make_shared<MessageQueue>();
    // Every job thread of the window; ended (joined) by the destructor before anything else of the window goes.
    JobThreads jobs_;
    Connection *connection_ = nullptr;

    // Header and footer.
    std::optional<QPixmap> logo_image_;
    QLabel *logo_label_ = nullptr;
    QLabel *system_label_ = nullptr;
    QComboBox *system_combo_ = nullptr;
    QLabel *language_label_ = nullptr;
    QComboBox *language_combo_ = nullptr;
    QWidget *connect_btn_row_ = nullptr;
    QLabel *footer_company_ = nullptr;
    LinkLabel *footer_link_ = nullptr;
    QWidget *notebook_container_ = nullptr;

    // Content: rebuilt by build_content().
    QPushButton *connect_btn_ = nullptr;
    QTabWidget *notebook_ = nullptr;
    FlashTab *flash_tab_ = nullptr;
    AdvancedTab *advanced_tab_ = nullptr;

    QTimer *poll_timer_ = nullptr;
    // The close request was handled: the poll stays stopped and no message is handled any more.
    bool closed_ = false;
    // The user's session ends: a close asks nothing.
    bool session_ending_ = false;
    // What waits for the first paint (the icon, the first listing) has not started yet.
    bool after_first_paint_pending_ = true;
    // No system switch has listed the interfaces since the construction.
    bool first_listing_pending_ = true;
};

} // namespace gui
