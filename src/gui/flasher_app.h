// The main window: header (logo, system and language selectors, connect button), the content area
// rebuilt for each system (tab set with the flash tab), and the footer.
//
// The window is split by concern: flasher_app.cpp (construction, layout, texts, sizing, closing),
// flash_tab.cpp (the flash tab and the firmware source rows), file_selection.cpp (browsing and
// dropping), language.cpp (language and system switching), theme_install.cpp (theme), ports.cpp
// (the serial-interface list), actions.cpp (the flash and erase actions), job_results.cpp (the message
// queue's handlers, busy state, status line), connection.cpp (the connection to the ECU's bridge),
// jobs.cpp (the job threads).
//
// Who may drive the ECU's bridge, and when. The bridge answers one exchange at a time and its pins
// decide whether the chip runs, so:
// - The window holds its connection as a shared_ptr; every job that uses it holds a copy, so the
//   controller outlives any job that drives it.
// - One window-wide bridge lock is held by every job that opens or drives a bridge: the connection job
//   around the controller's construction, a flash or erase job around the whole procedure (with the
//   window's connection or a temporary one of its own), the advanced job around its read or write. It is
//   first come first served in the order the window starts the jobs, so a flash started during a
//   connection job waits for it (the status line shows status_running meanwhile); two bridge users never
//   interleave or configure pins concurrently.
// - The UI thread itself closes the connection (disconnect, unplug check, system switch, close) only when
//   no flash, erase or advanced job runs: a disconnect and the check are ignored then, a switch refused.
// - Closing the window while such a job runs does not release the connection: the window takes the
//   connection's operation lock and never gives it back, so the process, which ends right after, never
//   stops in the middle of a bridge operation such as a RESET pulse (the chip would stay in reset).
//   Closing while idle releases BOOT0 and RESET; during a connection job there is nothing to release.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/flash_worker.h"
#include "flasher_core/i18n.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/port_finder.h"
#include "flasher_core/systems.h"
#include "gui/dialogs.h"
#include "gui/jobs.h"
#include "gui/messages.h"
#include "gui/theme.h"

class QBoxLayout;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QMimeData;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace gui {

class FileLabel;
class LabelledFrame;
class LinkLabel;
class StatusLabel;

// The two UI-thread timers: the message-queue poll and the connection check.
inline constexpr int QUEUE_POLL_INTERVAL_MS = 100;
inline constexpr int CONNECTION_CHECK_INTERVAL_MS = 2000;

// What the window is wired to. The defaults are the real facilities; tests and the bench program
// replace them. Nothing here is read from the environment or the command line.
struct FlasherAppOptions {
    // Message boxes and the file-open dialog; null gives QtDialogs.
    std::shared_ptr<Dialogs> dialogs;
    // Opens a URL in the default browser; empty gives QDesktopServices::openUrl.
    std::function<bool(const QUrl &)> open_url;
    // Image drawing for the rounded frame outlines; empty means the facility is absent (square outlines).
    theme::ImageDrawingFn image_drawing = theme::draw_rounded_image;
    // File drag and drop onto the browse row.
    bool drag_and_drop = true;
    // Show the window at the end of construction (the program does; tests may not need to).
    bool show = true;
    // What the window and its jobs reach: serial ports and their listing, bridges, time. The program's
    // is the real one; the bench and the tests put a virtual ECU or fed listings behind it.
    flasher_core::Platform platform = flasher_core::real_platform();
    // Called on the UI thread whenever a system becomes the selected one: at construction, and on each
    // switch once the previous system's connection is closed and before the new one's interfaces are
    // listed. The bench rebuilds its virtual ECU there.
    std::function<void(const flasher_core::systems::SystemProfile &)> on_system_selected;
    // Period of the check that the connected ECU is still plugged in (tests shorten it).
    int connection_check_interval_ms = CONNECTION_CHECK_INTERVAL_MS;
};

class FlasherApp : public QWidget {
    Q_OBJECT
public:
    static constexpr int WINDOW_WIDTH_DEFAULT = 640;
    static constexpr int WINDOW_HEIGHT_INITIAL = 625;
    static constexpr int MIN_WIDTH = 580;
    static constexpr int MIN_HEIGHT = 555;
    // Rounded frame outline: image size, corner radius and nine-slice border, in pixels.
    static constexpr int FRAME_IMAGE_SIZE = 32;
    static constexpr int FRAME_RADIUS = 6;
    static constexpr int FRAME_BORDER = 10;

    explicit FlasherApp(FlasherAppOptions options = {}, QWidget *parent = nullptr);
    ~FlasherApp() override;

    // The translator's text for `key` (with placeholders filled when fields are given).
    std::string t(const std::string &key) const;
    std::string t(const std::string &key, const flasher_core::i18n::Fields &fields) const;
    QString qt(const std::string &key) const;

    // Read-only state, for the bench program and tests.
    const flasher_core::systems::SystemProfile &profile() const { return *profile_; }
    const std::string &language() const { return translator_.language(); }
    const std::optional<QString> &bin_path() const { return bin_path_; }
    const std::optional<QString> &browsed_bin_path() const { return browsed_bin_path_; }
    const std::optional<QString> &imported_bin_path() const { return imported_bin_path_; }
    const QString &firmware_source() const { return firmware_source_; }
    const std::string &status_key() const { return status_key_; }
    bool status_running() const { return status_running_; }
    bool rounded_frames() const { return !frame_border_image_.isNull(); }
    size_t theme_image_count() const { return theme_images_.size(); }
    bool has_logo_image() const { return logo_image_.has_value(); }
    const std::vector<flasher_core::port_finder::PortCandidate> &port_candidates() const { return port_candidates_; }
    // The device name of the selected serial interface, if any.
    std::optional<std::string> selected_port_device() const;
    std::vector<std::string> system_choice_labels() const;
    std::string system_display_name() const;

    // Jobs and the connection.
    bool busy() const;          // a flash or erase job runs
    bool busy_advanced() const; // an advanced-options job runs
    bool import_busy() const;   // an import job runs
    bool connecting() const { return connecting_; }
    bool connected() const { return controller_ != nullptr; }
    // Any job at all, the connection job included: what a system switch refuses.
    bool operation_running() const;
    // The queue the jobs post to; tests post into it as a job would.
    const std::shared_ptr<MessageQueue> &message_queue() const { return msg_queue_; }

    // The widgets that tests and the bench program drive. Content widgets are rebuilt on a system
    // switch: take a fresh view after one. Absent widgets are null.
    struct View {
        QLabel *logo = nullptr;
        QComboBox *system_combo = nullptr;
        QLabel *system_label = nullptr;
        QComboBox *language_combo = nullptr;
        QLabel *language_label = nullptr;
        QWidget *connect_btn_row = nullptr;
        QPushButton *connect_btn = nullptr;
        QLabel *footer_company = nullptr;
        LinkLabel *footer_link = nullptr;
        QTabWidget *notebook = nullptr;
        QWidget *flash_tab = nullptr;
        QWidget *advanced_tab = nullptr;
        LabelledFrame *firmware_frame = nullptr;
        QRadioButton *source_browse = nullptr;
        QRadioButton *source_imported = nullptr;
        QWidget *browse_row = nullptr;
        FileLabel *bin_label = nullptr;
        QPushButton *browse_btn = nullptr;
        QWidget *import_row = nullptr;
        QComboBox *import_combo = nullptr;
        QPushButton *import_btn = nullptr;
        LabelledFrame *interface_frame = nullptr;
        QComboBox *port_combo = nullptr;
        QComboBox *device_combo = nullptr;
        QPushButton *refresh_btn = nullptr;
        QCheckBox *verify_check = nullptr;
        QPushButton *flash_btn = nullptr;
        QPushButton *erase_btn = nullptr;
        QProgressBar *progress = nullptr;
        StatusLabel *status_label = nullptr;
    };
    View view() const;

signals:
    // Every text the status line is given, free texts and keyed statuses alike.
    void status_text_changed(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // One translated text: the widget, the property that shows it, the translation key.
    struct TrEntry {
        QPointer<QWidget> widget;
        QByteArray option;
        std::string key;
    };
    enum class ConnectState { Disconnected, Connecting, Connected };

    // What the construction needs without touching a widget: the artwork files, the rounded frame
    // image and the serial-port listing. It is read and drawn on a worker thread while the UI thread
    // builds the widgets (the start-up time is mostly font loading there), and used once they exist.
    struct StartupWork {
        std::optional<QImage> logo;          // none: missing or unreadable
        QList<QImage> icon;                  // empty: missing or unreadable
        bool frame_requested = false;        // the image-drawing facility is present
        QImage frame_image;
        std::exception_ptr frame_error;      // making the frame image failed
        std::optional<std::vector<flasher_core::port_finder::PortCandidate>> ports;
    };

    // Construction and layout (flasher_app.cpp).
    void build_widgets();
    void build_header(QVBoxLayout *root);
    void build_footer(QVBoxLayout *root);
    void build_content();
    void reg(QWidget *widget, const std::string &key, const char *option = "text");
    void retranslate();
    void refresh_system_selector();
    void adjust_window_height();
    void set_icon(const QList<QImage> &images);
    void show_logo(const std::optional<QImage> &image);
    void open_company_site();

    // Flash tab (flash_tab.cpp).
    void build_flash_tab();
    void build_firmware_frame(QVBoxLayout *tab);
    QComboBox *build_interface_frame(QVBoxLayout *tab, const std::string &title_key);
    void build_serial_interface_frame(QVBoxLayout *tab);
    void build_dfu_device_frame(QVBoxLayout *tab);
    LabelledFrame *make_labelled_frame(const std::string &title_key);
    void on_firmware_source_change();
    void refresh_import_combo();
    void update_status(const std::string &key, bool running = false);
    void set_status_text(const QString &text);

    // Message queue, busy state and job results (job_results.cpp).
    void poll_queue();
    void dispatch(const Message &message);
    void show_progress(double fraction);
    void on_flash_done(const FlashDone &done);
    void on_erase_done();
    void on_job_error(const JobError &error);
    void on_adv_applied(const AdvApplied &applied);
    void on_connect_done(const ConnectDone &done);
    void on_connect_failed();
    void on_import_failed(const ImportFailed &failure);
    void set_busy(bool busy);
    // What a job starting now takes with it, its turn on the bridge included: jobs get the bridge in
    // the order they are started here.
    JobContext start_job_context();

    // Flash and erase actions (actions.cpp).
    void start_flash();
    void start_erase();
    bool confirm_multi_device_if_needed(size_t count);
    bool confirm_manual_boot_if_needed();
    // The selected serial interface for a job, after its notes; a warning and none when nothing is selected.
    std::optional<std::string> port_for_job();

    // Firmware file selection (file_selection.cpp).
    void choose_bin();
    void on_drop_bin(const QMimeData &data);
    void set_bin_path(const std::optional<QString> &path);
    void update_bin_label();
    void register_drop_target(QWidget *widget);

    // Language and system switching (language.cpp).
    void on_language_change();
    void on_system_combo_change();
    void switch_system(const std::string &new_system_id);

    // Start-up work (startup.cpp). The static functions are safe on any thread.
    static StartupWork prepare_startup(const theme::ImageDrawingFn &image_drawing,
                                       const flasher_core::port_finder::PortLister &list_ports,
                                       std::optional<bool> list_bridge_ports);
    // The system's font list: the largest single cost of the start, loaded on its own worker thread
    // while the UI thread creates the widgets (QFontDatabase is thread-safe).
    static void load_font_database();
    static std::optional<QImage> read_logo_image();
    static QList<QImage> read_icon_images();
    void finish_startup(StartupWork work);

    // Theme (theme_install.cpp).
    void apply_theme();
    // The frame outline image: the facility's rounded rectangle, checked. Safe on any thread.
    static QImage make_rounded_image(const theme::ImageDrawingFn &image_drawing, QSize size, double radius,
                                     const QColor &fill, const std::optional<QColor> &outline = std::nullopt,
                                     int outline_width = 1, int scale = 4);
    // Every labelled frame, present and future, is outlined with `image` as a nine-part border.
    void install_rounded_labelframe_style(const QImage &image, int border = FRAME_BORDER);
    void apply_frame_border(LabelledFrame *frame);

    // Serial-interface list (ports.cpp).
    void refresh_ports();
    // The listing itself, safe on any thread; show_ports fills the list and logs it (UI thread).
    static std::vector<flasher_core::port_finder::PortCandidate>
    list_serial_ports(const flasher_core::port_finder::PortLister &list_ports, bool bridge);
    void show_ports(std::vector<flasher_core::port_finder::PortCandidate> candidates);

    // Connection to the ECU's bridge (connection.cpp). connect_ecu and disconnect_ecu: QObject already
    // has connect and disconnect.
    void refresh_connect_button();
    void apply_connect_button_state(ConnectState state);
    void toggle_connection();
    void connect_ecu();
    void disconnect_ecu();
    void check_connection_alive();
    void handle_unexpected_disconnect();
    // Releases BOOT0 and RESET and drops the window's reference; never fails.
    static void close_connection(std::shared_ptr<Controller> controller);
    void on_close();

    FlasherAppOptions options_;
    std::shared_ptr<Dialogs> dialogs_;

    // Window state.
    flasher_core::i18n::Translator translator_;
    const flasher_core::systems::SystemProfile *profile_ = nullptr;
    bool connecting_ = false;
    std::optional<QString> bin_path_;
    std::optional<QString> browsed_bin_path_;
    std::optional<QString> imported_bin_path_;
    std::vector<flasher_core::port_finder::PortCandidate> port_candidates_;
    bool advanced_unlocked_ = false;
    flasher_core::mcp2221_advanced::OptionValues confirmed_values_;
    std::vector<TrEntry> tr_registry_;
    std::vector<QPixmap> theme_images_;
    QPixmap frame_border_image_;
    int frame_border_ = 0;

    // Header and footer: they live as long as the window.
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
    size_t content_tr_registry_start_ = 0;

    // Content area: rebuilt by build_content().
    QPushButton *connect_btn_ = nullptr;
    QTabWidget *notebook_ = nullptr;
    QWidget *flash_tab_ = nullptr;
    QWidget *advanced_tab_ = nullptr;
    QString firmware_source_;
    LabelledFrame *firmware_frame_ = nullptr;
    QRadioButton *source_browse_radio_ = nullptr;
    QRadioButton *source_imported_radio_ = nullptr;
    QWidget *browse_row_ = nullptr;
    FileLabel *bin_label_ = nullptr;
    QPushButton *browse_btn_ = nullptr;
    QWidget *import_row_ = nullptr;
    QComboBox *import_combo_ = nullptr;
    QPushButton *import_btn_ = nullptr;
    LabelledFrame *interface_frame_ = nullptr;
    QComboBox *port_combo_ = nullptr;
    QComboBox *device_combo_ = nullptr;
    QPushButton *refresh_btn_ = nullptr;
    QCheckBox *verify_check_ = nullptr;
    QPushButton *flash_btn_ = nullptr;
    QPushButton *erase_btn_ = nullptr;
    QProgressBar *progress_ = nullptr;
    StatusLabel *status_label_ = nullptr;
    std::string status_key_ = "status_ready";
    bool status_running_ = false;

    // Jobs and the connection.
    std::shared_ptr<MessageQueue> msg_queue_ = std::make_shared<MessageQueue>();
    JobHandle flash_thread_;
    JobHandle advanced_thread_;
    JobHandle import_thread_;
    std::shared_ptr<Controller> controller_;
    std::shared_ptr<BridgeQueue> bridge_queue_ = std::make_shared<BridgeQueue>();
    // The busy state of the flash and erase buttons: entered when a flash job starts, left when its
    // final message has been handled (slightly after busy() turned false).
    bool busy_state_ = false;
    QTimer *poll_timer_ = nullptr;
    QTimer *connection_timer_ = nullptr;
    // The close request was handled: the timers stay stopped and no message is handled any more.
    bool closed_ = false;
};

} // namespace gui
