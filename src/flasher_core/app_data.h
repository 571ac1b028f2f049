// The per-user data folder: settings.json, the history log and the imported-firmware cache.
// Every operation is best effort: I/O failures never stop what the program is doing. A history log that
// cannot be written is the one the user is told about (set_history_loss_handler): the log is the record
// of what was done to each unit.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class QIODevice;

namespace flasher_core::app_data {

using Settings = nlohmann::ordered_json; // always an object

// Data folder: %APPDATA% (when set and not empty) or the home folder, joined with "TOVANFlasher".
// Created with its parents on every call; the path is returned even when creation failed.
QString app_data_dir();
QString settings_path();

// Empty object when the file is missing, unreadable, not UTF-8 JSON or not a JSON object.
Settings load_settings();
// Replaces settings.json in one rename; a failure leaves the previous file as it was.
void save_settings(const Settings &settings);
// The stored "language", or DEFAULT_LANGUAGE when absent. Not validated here.
std::string load_language();
// Read-modify-write: other members keep their place, "language" is replaced or added last.
void save_language(const std::string &language);

// The exact bytes save_settings writes (two-space indentation, UTF-8, platform line endings).
QByteArray serialize_settings(const Settings &settings);

QString history_log_path();
// firmware_importe/<id reduced to letters, digits, '_' and '-'>, or ".../systeme" when nothing is left.
QString imported_firmware_dir(const std::string &system_id);
// The same inside another data folder (tests, the virtual bench).
QString imported_firmware_dir(const QString &data_dir, const std::string &system_id);
QString imported_firmware_folder_name(const std::string &system_id);
// Appends "[YYYY-MM-DD HH:MM:SS] message" and a line end, in one piece; safe from any thread. When the
// log cannot be opened or written (read-only folder, full disk) the entry is lost, and the loss handler
// is told. Once it can be written again, a line first says how many entries were lost.
void append_history(const std::string &message);

// An entry of one unit among several run together: "[unit] " before the message and before each of its
// following lines, so that grep -F "[unit] " finds the unit's whole block.
std::string unit_entry(const std::string &unit, const std::string &message);

// Why the history log is not being written.
struct HistoryLoss {
    QString path;       // the log file
    std::string reason; // as the system gives it (UTF-8)
};
// Called once when an entry cannot be written, not again until an entry has been written once more; on
// the thread that appended, outside any lock (a window posts it to its own thread). Setting a handler
// starts afresh: the next lost entry is reported to it. Empty: nobody is told.
using HistoryLossHandler = std::function<void(const HistoryLoss &loss)>;
void set_history_loss_handler(HistoryLossHandler handler);

namespace testing {
// Replaces the write of the settings content (tests simulate a failure part-way).
// The function returns the number of bytes written, or -1 on failure. Empty restores the default.
using WriteFn = std::function<qint64(QIODevice &, const QByteArray &)>;
void set_settings_write_fn(WriteFn fn);
} // namespace testing

} // namespace flasher_core::app_data
