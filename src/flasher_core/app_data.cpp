#include "flasher_core/app_data.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "flasher_core/config.h"

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace flasher_core::app_data {

namespace {

std::mutex &write_fn_mutex()
{
    static std::mutex m;
    return m;
}

testing::WriteFn &write_fn()
{
    static testing::WriteFn fn;
    return fn;
}

// Serialises appends within the process so an entry is never interleaved with another.
std::mutex &history_mutex()
{
    static std::mutex m;
    return m;
}

QByteArray platform_line_endings(const std::string &text)
{
    QByteArray bytes = QByteArray::fromStdString(text);
#ifdef Q_OS_WIN
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

} // namespace

QString app_data_dir()
{
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = QDir::homePath();
    const QString dir = QDir(base).filePath(QString::fromLatin1(config::APP_NAME) + QStringLiteral("Flasher"));
    QDir().mkpath(dir); // best effort
    return dir;
}

QString settings_path()
{
    return QDir(app_data_dir()).filePath(QStringLiteral("settings.json"));
}

namespace {

constexpr qint64 MAX_SETTINGS_BYTES = 1024 * 1024;
constexpr int MAX_SETTINGS_DEPTH = 64;

// Deepest nesting of arrays and objects, strings skipped.
int nesting_depth(const QByteArray &text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

Settings load_settings()
{
    QFile file(settings_path());
    if (!file.open(QIODevice::ReadOnly))
        return Settings::object();
    const QByteArray content = file.read(MAX_SETTINGS_BYTES + 1);
    // Our file is a flat object of a few bytes: anything huge or deeply nested is not ours, and building
    // or tearing down such a tree could exhaust the stack.
    if (content.size() > MAX_SETTINGS_BYTES || nesting_depth(content) > MAX_SETTINGS_DEPTH)
        return Settings::object();
    try {
        Settings parsed = Settings::parse(content.constData(), content.constData() + content.size());
        if (parsed.is_object())
            return parsed;
    } catch (const std::exception &) {
        // not UTF-8 JSON: nothing usable
    }
    return Settings::object();
}

QByteArray serialize_settings(const Settings &settings)
{
    std::string text;
    try {
        text = settings.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception &) {
        text = "{}";
    }
    return platform_line_endings(text);
}

void save_settings(const Settings &settings)
{
    const QByteArray content = serialize_settings(settings);
    QSaveFile file(settings_path());
    if (!file.open(QIODevice::WriteOnly))
        return;
    qint64 written;
    {
        std::lock_guard lock(write_fn_mutex());
        written = write_fn() ? write_fn()(file, content) : file.write(content);
    }
    if (written != content.size()) {
        file.cancelWriting();
        return; // QSaveFile removes its temporary file; settings.json is untouched
    }
    file.commit();
}

std::string load_language()
{
    const Settings settings = load_settings();
    auto it = settings.find("language");
    if (it != settings.end() && it->is_string())
        return it->get<std::string>();
    if (it != settings.end() && !it->is_null())
        return it->dump(); // an odd value reaches the translator, which falls back to French
    return config::DEFAULT_LANGUAGE;
}

void save_language(const std::string &language)
{
    Settings settings = load_settings();
    settings["language"] = language;
    save_settings(settings);
}

QString history_log_path()
{
    return QDir(app_data_dir()).filePath(QStringLiteral("historique.log"));
}

QString imported_firmware_folder_name(const std::string &system_id)
{
    const QString id = QString::fromStdString(system_id);
    QString name;
    for (const char32_t c : id.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U'_' || c == U'-')
            name.append(QString::fromUcs4(&c, 1));
    }
    if (name.isEmpty())
        name = QStringLiteral("systeme");
    return name;
}

QString imported_firmware_dir(const std::string &system_id)
{
    return imported_firmware_dir(app_data_dir(), system_id);
}

QString imported_firmware_dir(const QString &data_dir, const std::string &system_id)
{
    const QString dir =
        QDir(data_dir).filePath(QStringLiteral("firmware_importe/") + imported_firmware_folder_name(system_id));
    QDir().mkpath(dir);
    return dir;
}

namespace {

// The history log as the appends of this process see it. A flash appends a line per block, tens a
// second: the file stays open and the time stamp is formatted once a second; the data folder is
// resolved, created and the file reopened only when the second changes or APPDATA names another folder,
// so a folder removed meanwhile comes back within a second, as it did when every line reopened it.
struct HistoryLog {
    QByteArray appdata;      // APPDATA when the file was opened
    std::int64_t second = -1; // of the stamp and of the last opening
    std::string stamp;
    QString path;              // of the last opening
    std::unique_ptr<QFile> file;
    QString open_error;        // why the last opening failed (no file)
    std::uint64_t lost = 0;    // entries lost since the last one written
    std::string lost_reason;   // why the first of them was
    bool loss_reported = false; // the handler was told of the current loss
    bool closed = false;        // closed after its last entry: open it again for the next
};

std::mutex &loss_handler_mutex()
{
    static std::mutex m;
    return m;
}

HistoryLossHandler &loss_handler()
{
    static HistoryLossHandler handler;
    return handler;
}

// The log opened for appending, unbuffered: each entry reaches the file in one write of its own. Null, and
// `error` says why, when it cannot be opened.
std::unique_ptr<QFile> open_for_append(const QString &path, QString &error)
{
    auto file = std::make_unique<QFile>(path);
#ifdef Q_OS_WIN
    if (file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return file;
    error = file->errorString();
    return nullptr;
#else
    // Opened here rather than in QFile's Append mode, which also seeks to the end once: a log that is a
    // device (pointed at one) refuses the seek with a warning on the error output, and O_APPEND puts
    // every write at the end anyway.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = qt_error_string(errno);
        return nullptr;
    }
    if (file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return file;
    error = file->errorString();
    ::close(fd);
    return nullptr;
#endif
}

// Writes `entry` at the end of the open log; false when it did not go in whole.
bool write_entry(QFile &file, const std::string &entry)
{
#ifdef Q_OS_WIN
    // Windows has no append mode that moves to the end on every write: another process may have
    // appended since this one last wrote.
    file.seek(file.size());
    const QByteArray bytes = platform_line_endings(entry);
    return file.write(bytes) == bytes.size();
#else
    return file.write(entry.data(), static_cast<qint64>(entry.size())) == static_cast<qint64>(entry.size());
#endif
}

HistoryLog &history_log()
{
    static HistoryLog log;
    return log;
}

} // namespace

void append_history(const std::string &message)
{
    const auto now = std::chrono::system_clock::now();
    const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    QByteArray appdata = qgetenv("APPDATA");

    std::optional<HistoryLoss> to_report;
    {
        std::lock_guard lock(history_mutex());
        HistoryLog &log = history_log();
        if (second != log.second || appdata != log.appdata || log.closed) {
            if (second != log.second) {
                log.stamp = QDateTime::fromSecsSinceEpoch(second)
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                .toStdString();
                log.second = second;
            }
            if (appdata != log.appdata) {
                // Another data folder, another log: the losses counted were those of the previous one.
                log.lost = 0;
                log.loss_reported = false;
            }
            log.appdata = std::move(appdata);
            log.path = history_log_path();
            log.file = open_for_append(log.path, log.open_error);
            log.closed = false;
        }
        const auto stamped = [&](const std::string &text) {
            std::string entry;
            entry.reserve(log.stamp.size() + text.size() + 5);
            entry.append("[").append(log.stamp).append("] ").append(text).append("\n");
            return entry;
        };
        if (log.file && log.lost > 0) {
            // The log is back: say first what it is missing.
            const std::string gap = "[historique] " + std::to_string(log.lost)
                                    + " ligne(s) du journal perdue(s) avant celle-ci (" + log.lost_reason + ").";
            if (write_entry(*log.file, stamped(gap))) {
                log.lost = 0;
                log.loss_reported = false;
            }
        }
        const bool written = log.file && log.lost == 0 && write_entry(*log.file, stamped(message));
        if (!written) {
            const QString failure = log.file ? log.file->errorString() : log.open_error;
            if (log.lost++ == 0)
                log.lost_reason = failure.toStdString();
            if (!log.loss_reported) {
                log.loss_reported = true;
                to_report = HistoryLoss{log.path, failure.toStdString()};
            }
        }
#ifdef Q_OS_WIN
        // Windows deletes, moves or renames no file that is open: the log is not held between entries.
        if (log.file) {
            log.file.reset();
            log.closed = true;
        }
#endif
    }
    if (to_report) {
        HistoryLossHandler handler;
        {
            std::lock_guard lock(loss_handler_mutex());
            handler = loss_handler();
        }
        if (handler) {
            try {
                handler(*to_report);
            } catch (...) {
                // telling is best effort too
            }
        }
    }
}

std::string unit_entry(const std::string &unit, const std::string &message)
{
    const std::string tag = "[" + unit + "] ";
    std::string entry = tag;
    entry.reserve(message.size() + tag.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        entry.push_back(message[i]);
        if (message[i] == '\n' && i + 1 < message.size())
            entry.append(tag);
    }
    return entry;
}

void set_history_loss_handler(HistoryLossHandler handler)
{
    {
        std::lock_guard lock(loss_handler_mutex());
        loss_handler() = std::move(handler);
    }
    std::lock_guard lock(history_mutex());
    history_log().loss_reported = false;
}

namespace testing {
void set_settings_write_fn(WriteFn fn)
{
    std::lock_guard lock(write_fn_mutex());
    write_fn() = std::move(fn);
}
} // namespace testing

} // namespace flasher_core::app_data
