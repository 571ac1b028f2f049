#include "flasher_core/dfu_flash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUuid>
#include <algorithm>
#include <limits>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"

namespace flasher_core::dfu_flash {

namespace {

using process_runner::Command;
using process_runner::SegmentEnd;

const QRegularExpression FOUND_DFU_RE(
    QStringLiteral(R"re(Found DFU:\s*\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\].*?alt=(\d+).*?name="([^"]*)"(?:.*?serial="([^"]*)")?)re"));
// The USB path dfu-util 0.11 prints before the alternate setting.
const QRegularExpression DFU_PATH_RE(QStringLiteral(R"re(path="([^"]*)")re"));
const QRegularExpression DFUSE_SEGMENT_RE(QStringLiteral(R"((\d+)\*(\d+)([KM]?))"));
const QRegularExpression PERCENT_RE(QStringLiteral(R"((\d{1,3})%)"));
// "-v" output before each chunk: " Download from image offset 00000800 to memory 08000800-08000fff, size 2048".
const QRegularExpression DOWNLOAD_LINE_RE(
    QStringLiteral(R"(Download from image offset ([0-9a-fA-F]+) to memory [0-9a-fA-F]+-[0-9a-fA-F]+, size (\d+))"));

constexpr char PHASE_ERASE[] = "Effacement en cours...";
constexpr char PHASE_FLASH[] = "Effacement puis écriture en cours...";
constexpr char PHASE_ERASING_PAGES[] = "Effacement des pages nécessaires...";
constexpr char PHASE_WRITING[] = "Écriture en cours...";
constexpr char PHASE_VERIFYING[] = "Vérification...";
constexpr char PHASE_RESTARTING[] = "Redémarrage du calculateur...";
constexpr char PHASE_DONE[] = "Terminé";

constexpr double PROGRESS_FIRST_ERASE = 0.05;
constexpr double PROGRESS_FIRST_TRANSFER = 0.3;

constexpr char ERASED_BYTE = '\xFF';

QString q(const std::string &s) { return QString::fromStdString(s); }
std::string s(const QString &q) { return q.toStdString(); }

// "0x" and eight upper-case hex digits: 0x08000000.
QString start_address()
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(config::FLASH_START_ADDRESS, 8, 16, QLatin1Char('0')).toUpper();
}

std::string hex4(std::uint16_t value) { return s(QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'))); }

std::string trimmed(const std::string &text) { return s(q(text).trimmed()); }

LogFn or_nothing(LogFn f) { return f ? f : [](const std::string &) {}; }
ProgressFn or_nothing(ProgressFn f) { return f ? f : [](double) {}; }

void remove_quietly(const QString &path) { QFile::remove(path); }

} // namespace

// ---------------------------------------------------------------- device record

std::string DfuDeviceCandidate::device_selector() const { return hex4(vid) + ":" + hex4(pid); }

bool DfuDeviceCandidate::is_internal_flash() const { return q(name).toLower().contains(u"internal flash"); }

std::optional<std::uint64_t> DfuDeviceCandidate::flash_size_bytes() const { return parse_dfuse_flash_size(name); }

std::string DfuDeviceCandidate::label() const
{
    return serial.empty() ? device_selector() : device_selector() + " (n° " + serial + ")";
}

std::optional<std::uint64_t> parse_dfuse_flash_size(const std::string &name)
{
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    auto it = DFUSE_SEGMENT_RE.globalMatch(q(name));
    while (it.hasNext()) {
        const auto m = it.next();
        const std::uint64_t unit = m.captured(3) == u"K" ? 1024 : m.captured(3) == u"M" ? 1048576 : 1;
        bool count_read = false;
        bool size_read = false;
        const std::uint64_t count = m.captured(1).toULongLong(&count_read);
        const std::uint64_t bytes = m.captured(2).toULongLong(&size_read);
        // A layout beyond 64 bits is no chip's: no capacity rather than a wrapped one.
        if (!count_read || !size_read || (bytes != 0 && unit > MAX / bytes))
            return std::nullopt;
        const std::uint64_t sector = bytes * unit;
        if ((sector != 0 && count > MAX / sector) || count * sector > MAX - total)
            return std::nullopt;
        total += count * sector;
    }
    // Also nothing for sectors of no size: a zero capacity would refuse every image.
    if (total == 0)
        return std::nullopt;
    return total;
}

// ---------------------------------------------------------------- locating and listing

QString dfu_util_path(const QString &resource_root)
{
    const QString shipped = QDir(resource_root).filePath(QString::fromLatin1(DFU_UTIL_RESOURCE));
    if (!resource_root.isEmpty() && QFileInfo(shipped).isFile())
        return shipped;
    return QString::fromLatin1(DFU_UTIL_COMMAND);
}

std::optional<std::string> check_dfu_util_available(const DfuTool &tool)
{
    try {
        tool.runner.run_captured({dfu_util_path(tool.resource_root), {QStringLiteral("--version")}}, PROBE_TIME_LIMIT);
        return std::nullopt;
    } catch (const process_runner::ProcessError &e) {
        return std::string("L'outil dfu-util (nécessaire pour le mode \"USB générique\") est introuvable ou "
                           "inutilisable : ")
               + e.what();
    }
}

std::vector<DfuDeviceCandidate> list_devices(const DfuTool &tool, const LogFn &log_in)
{
    const LogFn log = or_nothing(log_in);
    process_runner::CapturedRun run;
    try {
        run = tool.runner.run_captured({dfu_util_path(tool.resource_root), {QStringLiteral("-l")}}, LIST_TIME_LIMIT);
    } catch (const process_runner::ProcessError &e) {
        throw_with_cause(DfuError(std::string("Impossible de lancer dfu-util : ") + e.what()));
    }
    log("[dfu] dfu-util -l :\n" + run.standard_output);
    if (!run.standard_error.empty())
        log("[dfu] dfu-util -l (stderr) :\n" + run.standard_error);

    std::vector<DfuDeviceCandidate> kept;
    for (const QString &line : q(run.standard_output).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        auto candidate = detail::parse_device_line(s(line));
        // One chip lists option bytes, OTP and other areas too; only its internal flash is written.
        if (candidate && candidate->is_internal_flash())
            kept.push_back(std::move(*candidate));
    }
    return kept;
}

namespace detail {

std::optional<DfuDeviceCandidate> parse_device_line(const std::string &line)
{
    const QString text = q(line);
    const auto m = FOUND_DFU_RE.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    DfuDeviceCandidate c;
    c.vid = static_cast<std::uint16_t>(m.captured(1).toUInt(nullptr, 16));
    c.pid = static_cast<std::uint16_t>(m.captured(2).toUInt(nullptr, 16));
    c.alt = m.captured(3).toInt();
    c.name = s(m.captured(4));
    c.serial = s(m.captured(5));
    const auto p = DFU_PATH_RE.match(text, m.capturedStart(0));
    if (p.hasMatch() && p.capturedStart(0) < m.capturedStart(3))
        c.path = s(p.captured(1));
    return c;
}

// ---------------------------------------------------------------- command lines

QStringList device_arguments(const DfuDeviceCandidate &device)
{
    QStringList args{QStringLiteral("-d"), q(device.device_selector())};
    if (!device.path.empty())
        args << QStringLiteral("-p") << q(device.path);
    if (!device.serial.empty())
        args << QStringLiteral("-S") << q(device.serial);
    args << QStringLiteral("-a") << QString::number(device.alt);
    return args;
}

QStringList write_arguments(const DfuDeviceCandidate &device, const QString &bin_path, bool leave)
{
    // "-v" twice: dfu-util then reports each page it erases and each chunk it sends.
    return device_arguments(device)
           << QStringLiteral("-v") << QStringLiteral("-v") << QStringLiteral("-s")
           << (leave ? start_address() + QStringLiteral(":leave") : start_address()) << QStringLiteral("-D")
           << bin_path;
}

QStringList read_back_arguments(const DfuDeviceCandidate &device, std::uint64_t length, const QString &path)
{
    return device_arguments(device) << QStringLiteral("-s") << start_address() + u':' + QString::number(length)
                                    << QStringLiteral("-U") << path;
}

QStringList restart_arguments(const DfuDeviceCandidate &device)
{
    // dfu-util 0.11 has no option of its own for this: a leave request with no file does it.
    return device_arguments(device) << QStringLiteral("-s") << start_address() + QStringLiteral(":leave");
}

QStringList erase_arguments(const DfuDeviceCandidate &device, const QString &erase_file)
{
    // "force": dfu-util refuses a mass erase without it. No ":leave": the chip stays ready for a flash.
    // The modifiers apply only to a download, hence the one-byte file.
    return device_arguments(device) << QStringLiteral("-s") << start_address() + QStringLiteral(":mass-erase:force")
                                    << QStringLiteral("-D") << erase_file;
}

// ---------------------------------------------------------------- running

std::optional<std::uint64_t> downloaded_bytes(const std::string &line)
{
    const auto m = DOWNLOAD_LINE_RE.match(q(line));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toULongLong(nullptr, 16) + m.captured(2).toULongLong();
}

std::optional<double> progress_of_line(const std::string &line, std::optional<std::uint64_t> image_length)
{
    if (image_length && *image_length > 0) {
        if (const auto reached = downloaded_bytes(line))
            return std::min(1.0, static_cast<double>(*reached) / static_cast<double>(*image_length));
    }
    const auto m = PERCENT_RE.match(q(line));
    if (!m.hasMatch())
        return std::nullopt;
    return std::min(1.0, m.captured(1).toInt() / 100.0);
}

std::string run_streaming(const DfuTool &tool, const StreamingRun &run)
{
    const LogFn log = or_nothing(run.log);
    const QString program = dfu_util_path(tool.resource_root);
    log("[dfu] Commande : " + s((QStringList(program) + run.arguments).join(u' ')));

    std::vector<std::string> lines;
    double reached = 0.0;
    auto take = [&](const std::string &segment, SegmentEnd end) {
        const std::string line = trimmed(segment);
        if (line.empty())
            return;
        lines.push_back(line);
        log("[dfu] " + line);
        // Erase and download bars each run from 0 to 100 %: the run's progress only moves forward.
        if (run.progress && end == SegmentEnd::separator) {
            if (const auto fraction = progress_of_line(line, run.image_length)) {
                reached = std::max(reached, *fraction);
                run.progress(reached);
            }
        }
    };

    int exit_code = 0;
    try {
        exit_code = tool.runner.run_streaming({program, run.arguments},
                                              {std::nullopt, EXIT_WAIT_AFTER_OUTPUT}, take);
    } catch (const process_runner::ProcessStartError &e) {
        throw_with_cause(DfuError(std::string("Impossible de lancer dfu-util : ") + e.what()));
    }
    std::string output;
    for (const std::string &line : lines) {
        if (!output.empty())
            output += '\n';
        output += line;
    }
    if (exit_code != 0)
        throw DfuError("dfu-util a échoué (code " + std::to_string(exit_code) + "). Détail :\n" + output);
    return output;
}

LogFn watch_erase_then_write_phase(LogFn log_in, PhaseFn phase_in, ProgressFn progress_in)
{
    struct Seen {
        bool erase = false;
        bool transfer = false;
    };
    auto seen = std::make_shared<Seen>();
    const LogFn log = or_nothing(std::move(log_in));
    const ProgressFn progress = or_nothing(std::move(progress_in));
    const PhaseFn phase = phase_in ? std::move(phase_in) : [](const std::string &) {};
    return [=](const std::string &line) {
        log(line);
        const QString lower = q(line).toLower();
        // Verbose runs name each page and chunk; plain runs draw "Erase" and "Download" bars.
        const bool erase_line = lower.contains(u"erasing page") || lower.contains(QStringLiteral("] erase "))
                                || lower.startsWith(QStringLiteral("[dfu] erase "));
        const bool transfer_line = lower.contains(u"download from image offset")
                                   || lower.startsWith(QStringLiteral("[dfu] download\t"))
                                   || lower.startsWith(QStringLiteral("[dfu] download "));
        if (!seen->erase && erase_line) {
            seen->erase = true;
            phase(PHASE_ERASING_PAGES);
            progress(PROGRESS_FIRST_ERASE);
        } else if (seen->erase && !seen->transfer && transfer_line) {
            seen->transfer = true;
            phase(PHASE_WRITING);
            progress(PROGRESS_FIRST_TRANSFER);
        }
    };
}

QString unique_temp_path(const QString &suffix)
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("tovan_dfu_") + QUuid::createUuid().toString(QUuid::Id128)
                                           + suffix);
}

} // namespace detail

// ---------------------------------------------------------------- flash and erase

namespace {

// A file that cannot be read here (the read-back missing after a successful run, the image gone) is an
// I/O failure of this machine, not something dfu-util or the chip did: no DfuError.
QByteArray read_whole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Impossible de lire le fichier " + s(path) + " : " + s(file.errorString()));
    return file.readAll();
}

} // namespace

DfuFlashResult flash_firmware(const DfuTool &tool, const DfuFlashRequest &request, const Callbacks &callbacks)
{
    const LogFn log = or_nothing(callbacks.log);
    const ProgressFn progress = or_nothing(callbacks.progress);
    const PhaseFn phase = callbacks.phase ? callbacks.phase : [](const std::string &) {};
    const DfuDeviceCandidate &device = request.device;

    QFile image(request.bin_path);
    if (!image.open(QIODevice::ReadOnly))
        throw DfuError("Impossible de lire le fichier firmware : " + s(image.errorString()));
    const auto length = static_cast<std::uint64_t>(image.size());
    image.close();
    if (length == 0)
        throw DfuError("Le fichier .bin sélectionné est vide.");

    phase(PHASE_FLASH);
    const double write_span = request.verify ? 0.3 : 0.7;
    const LogFn watch_phase = detail::watch_erase_then_write_phase(log, phase, progress);
    // The verbose chunk lines count the bytes sent; the read-back only draws a bar, so its count follows it.
    const LogFn watch_write = [&](const std::string &line) {
        watch_phase(line);
        if (const auto reached = detail::downloaded_bytes(line))
            callbacks.emit_transfer({TransferStep::writing, std::min(*reached, length), length});
    };
    detail::run_streaming(tool, {detail::write_arguments(device, request.bin_path, !request.verify), watch_write,
                                 [&](double p) { progress(PROGRESS_FIRST_TRANSFER + p * write_span); }, length});

    bool verified = false;
    if (request.verify) {
        phase(PHASE_VERIFYING);
        const QString read_back = detail::unique_temp_path(QStringLiteral(".bin"));
        try {
            detail::run_streaming(tool, {detail::read_back_arguments(device, length, read_back), log,
                                         [&](double p) {
                                             progress(0.6 + p * 0.3);
                                             callbacks.emit_transfer(
                                                 {TransferStep::verifying,
                                                  static_cast<std::uint64_t>(p * static_cast<double>(length)), length});
                                         },
                                         std::nullopt});
            if (read_whole(request.bin_path) != read_whole(read_back))
                throw DfuError("Échec de la vérification : les données relues ne correspondent pas au firmware envoyé.");
        } catch (...) {
            remove_quietly(read_back);
            throw;
        }
        remove_quietly(read_back);
        log("Vérification réussie : le contenu de la flash correspond au fichier .bin.");
        verified = true;

        phase(PHASE_RESTARTING);
        try {
            detail::run_streaming(tool, {detail::restart_arguments(device), log, {}, std::nullopt});
        } catch (const DfuError &e) {
            log(std::string("[dfu] Redémarrage automatique impossible (non bloquant) : ") + e.what());
        }
    }

    progress(1.0);
    phase(PHASE_DONE);
    log("Flash (DFU) terminé avec succès.");
    return {length, verified};
}

void erase_only(const DfuTool &tool, const DfuDeviceCandidate &device, const Callbacks &callbacks)
{
    const LogFn log = or_nothing(callbacks.log);
    const ProgressFn progress = or_nothing(callbacks.progress);
    callbacks.emit_phase(PHASE_ERASE);

    QTemporaryFile erase_file(QDir(QDir::tempPath()).filePath(QStringLiteral("tovan_dfu_erase_XXXXXX.bin")));
    if (!erase_file.open() || erase_file.write(&ERASED_BYTE, 1) != 1 || !erase_file.flush())
        throw std::runtime_error("Impossible de créer le fichier d'effacement : " + s(erase_file.errorString()));
    erase_file.close(); // dfu-util opens it by name; the object deletes it on every path

    detail::run_streaming(tool, {detail::erase_arguments(device, erase_file.fileName()), log, progress, std::nullopt});
    log("Composant laissé en mode DFU (non redémarré) après l'effacement : prêt pour un flash immédiat, sans avoir à "
        "le remettre en mode DFU.");
    erase_file.remove();

    progress(1.0);
    callbacks.emit_phase(PHASE_DONE);
    log("Effacement complet (DFU) terminé avec succès.");
}

} // namespace flasher_core::dfu_flash
