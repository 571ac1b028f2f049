#include "gui_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <algorithm>

#include "flasher_core/app_data.h"
#include "sim/virtual_platform.h"

namespace gui_test {

namespace pf = flasher_core::port_finder;

void RecordingDialogs::record(Box box)
{
    // The box is appended before on_box runs, so the callback already finds it counted in `boxes`.
    boxes.push_back(std::move(box));
    if (on_box)
        on_box(boxes.back());
}

void RecordingDialogs::info(QWidget *, const QString &title, const QString &text)
{
    record({"info", title, text, {}});
}

void RecordingDialogs::warning(QWidget *, const QString &title, const QString &text)
{
    record({"warning", title, text, {}});
}

void RecordingDialogs::error(QWidget *, const QString &title, const QString &text)
{
    record({"error", title, text, {}});
}

void RecordingDialogs::error_with_details(QWidget *, const QString &title, const QString &text,
                                          const QString &details_button, const QString &details)
{
    // The call receives the button label before the details, but Box holds details first, then
    // details_button, so the order is swapped here on purpose.
    record({"error", title, text, {}, details, details_button});
}

bool RecordingDialogs::ask_yes_no(QWidget *, const QString &title, const QString &text)
{
    record({"yes_no", title, text, {}});
    // Each question takes the front answer off the queue; once it is empty every further question
    // is answered "no". With {false, true}: no, then yes, then no.
    if (yes_no_answers.empty())
        return false;
    const bool answer = yes_no_answers.front();
    yes_no_answers.erase(yes_no_answers.begin());
    return answer;
}

QString RecordingDialogs::open_file(QWidget *, const QString &title, const QStringList &filters)
{
    record({"open_file", title, {}, filters});
    // An empty queue gives an empty path, as a cancelled file dialog would.
    if (files.empty())
        return {};
    const QString file = files.front();
    files.erase(files.begin());
    return file;
}

namespace {

// Gives back nullopt for an unset variable, so restore_env can unset it rather than leave it set
// to an empty value.
std::optional<QByteArray> swap_env(const char *name, const QByteArray &value)
{
    std::optional<QByteArray> old;
    if (qEnvironmentVariableIsSet(name))
        old = qgetenv(name);
    qputenv(name, value);
    return old;
}

void restore_env(const char *name, const std::optional<QByteArray> &old)
{
    if (old)
        qputenv(name, *old);
    else
        qunsetenv(name);
}

} // namespace

Sandbox::Sandbox()
{
    old_appdata_ = swap_env("APPDATA", appdata_.path().toLocal8Bit());
    // Saved before the overwrite below, so the destructor restores it, or unsets it when it was
    // unset.
    old_resource_root_ = qEnvironmentVariableIsSet("TOVAN_RESOURCE_ROOT")
        ? std::optional<QByteArray>(qgetenv("TOVAN_RESOURCE_ROOT"))
        : std::nullopt;
    // The artwork of the source tree, unless a test asks for none.
    qputenv("TOVAN_RESOURCE_ROOT", QByteArray(TOVAN_SOURCE_DIR));
}

Sandbox::~Sandbox()
{
    restore_env("APPDATA", old_appdata_);
    restore_env("TOVAN_RESOURCE_ROOT", old_resource_root_);
}

void Sandbox::use_empty_resource_root()
{
    // Only the variable changes; the value saved by the constructor is still what the destructor
    // restores.
    qputenv("TOVAN_RESOURCE_ROOT", resources_.path().toLocal8Bit());
}

void Sandbox::write_settings(const QByteArray &json)
{
    QFile file(flasher_core::app_data::settings_path());
    // A file that cannot be opened is skipped silently; the test then runs on default settings.
    if (file.open(QIODevice::WriteOnly))
        file.write(json);
}

QStringList Sandbox::history() const
{
    QFile file(flasher_core::app_data::history_log_path());
    // A missing log reads as an empty history.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    // Matches only a leading bracketed "date time" stamp followed by one space; lines without it
    // are kept whole.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "));
    // Splits on LF or CRLF, and empty lines are dropped, so a trailing newline adds no line.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QRegularExpression(QStringLiteral("\r?\n")))) {
        if (line.isEmpty())
            continue;
        QString text = line;
        text.remove(stamp);
        lines << text;
    }
    return lines;
}

int Sandbox::history_mark() const
{
    // Counts the same non-empty, stamp-stripped lines that history() returns, so the mark indexes
    // that list.
    return static_cast<int>(history().size());
}

QStringList Sandbox::history_since(int mark) const
{
    // mid() past the end gives an empty list. Mark 3 on a five-line history gives the lines at
    // indices 3 and 4.
    return history().mid(mark);
}

QStringList last_job_frame(const QStringList &history)
{
    int start = -1;
    // Keeps the last opening line, so an earlier job's frame is never returned.
    for (int i = 0; i < history.size(); ++i)
        if (history[i].startsWith(QStringLiteral("--- Début ")))
            start = i;
    if (start < 0)
        return {};
    // The search starts after the opening line, so the opening line is not taken for a closing one
    // even if it ends with " ---".
    int end = start + 1;
    while (end < history.size() && !(history[end].startsWith(QStringLiteral("--- ")) && history[end].endsWith(QStringLiteral(" ---"))))
        ++end;
    return history.mid(start, end - start + 1);
}

QString last_job_closing_line(const QStringList &history)
{
    const QStringList frame = last_job_frame(history);
    // A frame of one line is an opening with nothing after it. The last line must also have the
    // closing form, since an unclosed frame simply ends at the log's last line.
    if (frame.size() < 2 || !frame.last().startsWith(QStringLiteral("--- ")) || !frame.last().endsWith(QStringLiteral(" ---")))
        return {};
    return frame.last();
}

// The list sits behind a shared pointer so that platforms already built by platform() see later
// set() calls.
FakePorts::FakePorts(std::vector<pf::ListedPort> ports)
    : ports_(std::make_shared<std::vector<pf::ListedPort>>(std::move(ports)))
{
}

namespace pr = flasher_core::process_runner;

namespace {

// What dfu-util 0.11 prints for these arguments with nothing plugged in, and its exit code.
std::pair<std::string, int> dfu_util_without_devices(const QStringList &arguments)
{
    const std::string banner = "dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n";
    if (arguments == QStringList{QStringLiteral("--version")})
        return {banner, 0};
    if (arguments == QStringList{QStringLiteral("-l")})
        return {banner, 0};
    // Any other argument list gets the no-device line and exit code 74.
    return {banner + "dfu-util: No DFU capable USB device available\n", 74};
}

} // namespace

pr::CapturedRun DfuUtilWithoutDevices::run_captured(const pr::Command &command, pr::Milliseconds)
{
    // The timeout is ignored; the canned text goes in the second field and the third stays empty.
    const auto [output, code] = dfu_util_without_devices(command.arguments);
    return {code, output, {}};
}

int DfuUtilWithoutDevices::run_streaming(const pr::Command &command, const pr::StreamLimits &,
                                         const pr::SegmentFn &on_segment)
{
    const auto [output, code] = dfu_util_without_devices(command.arguments);
    std::size_t start = 0;
    // Hands over each line without its '\n', each marked as ending at a separator. Every canned
    // text ends with a newline, so none is left over.
    for (std::size_t cut; (cut = output.find('\n', start)) != std::string::npos; start = cut + 1)
        on_segment(output.substr(start, cut - start), pr::SegmentEnd::separator);
    return code;
}

flasher_core::Platform FakePorts::platform() const
{
    // Nothing else of the machine is reached: no bridge, no serial port opens; time is the real one.
    flasher_core::Platform platform = tovan::sim::platform_on(std::make_shared<tovan::sim::RealClock>());
    // The lambda holds its own copy of the shared pointer and returns a copy of the current list
    // on each call.
    platform.list_ports = [ports = ports_] { return *ports; };
    platform.processes = std::make_shared<DfuUtilWithoutDevices>();
    return platform;
}

gui::FlasherAppOptions FakePorts::options() const
{
    // Only the platform is set; TestWindow later fills in the dialogs and open_url.
    gui::FlasherAppOptions options;
    options.platform = platform();
    return options;
}

// Assigns in place rather than replacing the pointer, so every platform already handed out lists
// the new ports on its next call.
void FakePorts::set(std::vector<pf::ListedPort> ports)
{
    *ports_ = std::move(ports);
}

pf::ListedPort bridge_port(const std::string &device)
{
    // The same description and USB IDs that the screenshot tool lists for its bridge port.
    return {device, "MCP2221 USB-I2C/UART Combo", 0x04D8, 0x00DD, "USB VID:PID=04D8:00DD"};
}

pf::ListedPort other_port(const std::string &device, const std::string &description)
{
    return {device, description, 0x0403, 0x6001, "USB VID:PID=0403:6001"};
}

// Each accessor is read at the moment of the call. flash_tab() and firmware_frame() are
// dereferenced without checks, so the window must have both.
View view_of(const gui::FlasherApp &app)
{
    View v;
    v.logo = app.logo();
    v.system_combo = app.system_combo();
    v.system_label = app.system_label();
    v.language_combo = app.language_combo();
    v.language_label = app.language_label();
    v.connect_btn_row = app.connect_button_row();
    v.connect_btn = app.connect_button();
    v.footer_company = app.footer_company();
    v.footer_link = app.footer_link();
    v.notebook = app.notebook();
    v.advanced_tab = app.advanced_tab();
    const gui::FlashTab *tab = app.flash_tab();
    v.flash_tab = app.flash_tab();
    const gui::FirmwareFrame *firmware = tab->firmware_frame();
    v.firmware_frame = tab->firmware_frame();
    v.source_browse = firmware->source_browse();
    v.source_imported = firmware->source_imported();
    v.browse_row = firmware->browse_row();
    v.bin_label = firmware->bin_label();
    v.browse_btn = firmware->browse_button();
    v.import_row = firmware->import_row();
    v.import_combo = firmware->import_combo();
    v.import_btn = firmware->import_button();
    v.interface_frame = tab->interface_frame();
    v.target_combo = tab->target_combo();
    v.refresh_btn = tab->refresh_button();
    v.verify_check = tab->verify_check();
    v.flash_btn = tab->flash_button();
    v.erase_btn = tab->erase_button();
    v.progress = tab->progress_bar();
    v.status_label = tab->status_label();
    return v;
}

TestWindow::TestWindow(gui::FlasherAppOptions options)
{
    // Overrides any dialogs or URL opener the caller set, so no real box opens and no browser
    // starts.
    options.dialogs = dialogs;
    auto sink = opened;
    // The lambda keeps its own copy of the shared list, so recording works for as long as the
    // window holds the opener. Every URL counts as opened.
    options.open_url = [sink](const QUrl &url) {
        sink->push_back(url);
        return true;
    };
    app = std::make_unique<gui::FlasherApp>(std::move(options));
    // The window lists its interfaces in the background once it has been painted: a test starts from the
    // window as the user first sees it listed.
    settle();
}

bool TestWindow::settle(int timeout_ms)
{
    // qWaitFor runs the event loop while polling, so queued messages from the background work get
    // handled.
    return QTest::qWaitFor([this] { return !app->background_work_running(); }, timeout_ms);
}

bool drop(QWidget *target, QMimeData *data)
{
    // The centre of the target, in its own coordinates.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    const bool accepted = enter.isAccepted();
    // As with a real drag, the drop is sent only when the enter event was accepted.
    if (accepted) {
        QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
    }
    // drop() owns the data and frees it whichever way the drag went.
    delete data;
    return accepted;
}

QMimeData *files(const QStringList &paths)
{
    // The caller owns the result; drop() takes it over.
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

void pick(QComboBox *combo, int index)
{
    if (!combo->isEnabled())
        return; // a user cannot open a disabled list
    combo->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, and the window reacts to user picks, so the signal
    // is emitted by hand.
    emit combo->activated(index);
}

int colour_distance(QColor a, QColor b)
{
    // Alpha is ignored. (10,20,30) against (13,15,30) gives max(3,5,0) = 5.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

QColor centre_colour(QWidget *widget)
{
    // grab() renders the widget to a pixmap. For a 101×41 widget the pixel read is (50, 20).
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

bool has_colour(const QImage &image, const QRect &area, QColor colour, int tolerance)
{
    // Clipping first keeps pixelColor inside the image; an area wholly outside gives false.
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x)
            if (colour_distance(image.pixelColor(x, y), colour) <= tolerance)
                return true;
    return false;
}

} // namespace gui_test
