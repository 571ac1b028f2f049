// Helpers of the window tests: a recording stand-in for the message boxes, a private data folder,
// a fake port listing, and pixel checks on rendered widgets.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/port_finder.h"
#include "flasher_core/process_runner.h"
#include "gui/dialogs.h"
#include "gui/advanced_tab.h"
#include "gui/firmware_frame.h"
#include "gui/flash_tab.h"
#include "gui/flasher_app.h"
#include "gui/widgets.h"

class QCheckBox;
class QMimeData;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

// Readable failure messages for Qt strings.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace gui_test {

// Records every box and answers from queues (yes/no answers, file-dialog results).
class RecordingDialogs : public gui::Dialogs {
public:
    struct Box {
        std::string kind; // "info", "warning", "error", "yes_no", "open_file"
        QString title;
        QString text;
        QStringList filters;
        // What stays behind the details button, and that button's label.
        QString details = {};
        QString details_button = {};
    };

    void info(QWidget *, const QString &title, const QString &text) override;
    void warning(QWidget *, const QString &title, const QString &text) override;
    void error(QWidget *, const QString &title, const QString &text) override;
    void error_with_details(QWidget *, const QString &title, const QString &text, const QString &details_button,
                            const QString &details) override;
    bool ask_yes_no(QWidget *, const QString &title, const QString &text) override;
    QString open_file(QWidget *, const QString &title, const QStringList &filters) override;

    std::vector<Box> boxes;
    std::vector<bool> yes_no_answers;
    // Called with each box as it opens, while the window is in the state it shows the box in.
    std::function<void(const Box &)> on_box;
    std::vector<QString> files; // next results of open_file; empty result when none is left

private:
    void record(Box box);
};

// Points APPDATA and TOVAN_RESOURCE_ROOT at folders of the test for its lifetime, and restores them.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString appdata() const { return appdata_.path(); }
    // Makes resources resolve under an empty folder (no logo, no icon).
    void use_empty_resource_root();
    void write_settings(const QByteArray &json);
    // The history log's lines, without their time stamps.
    QStringList history() const;
    // How many lines the history holds now: taken before an action, it finds the action's lines with
    // history_since(). A test reads what its action wrote, never "the last line", which background work of
    // the window (a DFU listing, an import, a job) may have written after it.
    int history_mark() const;
    QStringList history_since(int mark) const;

private:
    QTemporaryDir appdata_;
    QTemporaryDir resources_;
    std::optional<QByteArray> old_appdata_;
    std::optional<QByteArray> old_resource_root_;
};

// dfu-util as it answers with no DFU device plugged in: the window tests that do not drive the real tool
// never reach the machine's USB.
class DfuUtilWithoutDevices : public flasher_core::process_runner::ProcessRunner {
public:
    flasher_core::process_runner::CapturedRun run_captured(const flasher_core::process_runner::Command &command,
                                                           flasher_core::process_runner::Milliseconds) override;
    int run_streaming(const flasher_core::process_runner::Command &command,
                      const flasher_core::process_runner::StreamLimits &,
                      const flasher_core::process_runner::SegmentFn &on_segment) override;
};

// A serial-port listing that the test sets, on the real platform otherwise (dfu-util seeing no device).
class FakePorts {
public:
    explicit FakePorts(std::vector<flasher_core::port_finder::ListedPort> ports);
    void set(std::vector<flasher_core::port_finder::ListedPort> ports);
    // The real platform, listing these ports.
    flasher_core::Platform platform() const;
    // Window options on platform().
    gui::FlasherAppOptions options() const;

private:
    std::shared_ptr<std::vector<flasher_core::port_finder::ListedPort>> ports_;
};

flasher_core::port_finder::ListedPort bridge_port(const std::string &device);
flasher_core::port_finder::ListedPort other_port(const std::string &device, const std::string &description);

// The window's widgets by name, read through the accessors of the window and its parts at the time of
// the call: take a fresh one after a system switch, which rebuilds the content. Absent widgets are null.
struct View {
    QLabel *logo = nullptr;
    QComboBox *system_combo = nullptr;
    QLabel *system_label = nullptr;
    QComboBox *language_combo = nullptr;
    QLabel *language_label = nullptr;
    QWidget *connect_btn_row = nullptr;
    QPushButton *connect_btn = nullptr;
    QLabel *footer_company = nullptr;
    gui::LinkLabel *footer_link = nullptr;
    QTabWidget *notebook = nullptr;
    QWidget *flash_tab = nullptr;
    QWidget *advanced_tab = nullptr;
    gui::LabelledFrame *firmware_frame = nullptr;
    QRadioButton *source_browse = nullptr;
    QRadioButton *source_imported = nullptr;
    QWidget *browse_row = nullptr;
    gui::FileLabel *bin_label = nullptr;
    QPushButton *browse_btn = nullptr;
    QWidget *import_row = nullptr;
    QComboBox *import_combo = nullptr;
    QPushButton *import_btn = nullptr;
    gui::LabelledFrame *interface_frame = nullptr;
    QComboBox *target_combo = nullptr;
    QPushButton *refresh_btn = nullptr;
    QCheckBox *verify_check = nullptr;
    QPushButton *flash_btn = nullptr;
    QPushButton *erase_btn = nullptr;
    QProgressBar *progress = nullptr;
    gui::StatusLabel *status_label = nullptr;
};
View view_of(const gui::FlasherApp &app);

// A window for tests: recording dialogs, URL opener recording into `opened`.
// The window stops and waits for its background work when it is destroyed (FlasherApp::end_background_work),
// so nothing of it writes to the test's history log or reaches its platform afterwards: declare the Sandbox
// and whatever the platform uses before the window.
struct TestWindow {
    explicit TestWindow(gui::FlasherAppOptions options);
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;
    // Runs the event loop until the window's background work is over (every job thread it started has
    // ended and its messages have been handled); false when `timeout_ms` passed first.
    bool settle(int timeout_ms = 20000);
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::shared_ptr<std::vector<QUrl>> opened = std::make_shared<std::vector<QUrl>>();
    std::unique_ptr<gui::FlasherApp> app;
    View view() const { return view_of(*app); }
    gui::FlashTab &tab() const { return *app->flash_tab(); }
};

// The lines of the last job framed in `history`: from its opening line ("--- Début ...") to its closing
// one ("--- ... ---"), both included; up to the end when it is not closed yet, none when no job started.
// Lines that other work wrote meanwhile may stand in between, never after the closing line.
QStringList last_job_frame(const QStringList &history);
// The closing line of that job ("--- Flash terminé avec succès (...) ---", "--- Échec du flash : ... ---"),
// or an empty text when the last job has not closed (or none started).
QString last_job_closing_line(const QStringList &history);

// Drags `data` over `target` and drops it there, as the platform does; takes `data`. Returns whether the
// drag was accepted when it entered.
bool drop(QWidget *target, QMimeData *data);
// Drop data holding these local files.
QMimeData *files(const QStringList &paths);

// Picks entry `index` of a combo box as a user would (the activated signal); nothing on a disabled one.
void pick(QComboBox *combo, int index);

// Colour distance (max over R, G, B).
int colour_distance(QColor a, QColor b);
// The colour of the pixel at the centre of the widget once rendered.
QColor centre_colour(QWidget *widget);
// Whether any pixel of `image` inside `area` is within `tolerance` of `colour`.
bool has_colour(const QImage &image, const QRect &area, QColor colour, int tolerance);

} // namespace gui_test
