#include "flasher_core/dfu_flash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/mcu_families.h"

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
// The waits dfu-util announces before a silent stretch: the chip's poll timeout ("-v"), and its own
// control-transfer timeout during a mass erase.
const QRegularExpression POLL_TIMEOUT_RE(QStringLiteral(R"(Poll timeout (\d+) ms)"));
const QRegularExpression TRANSFER_TIMEOUT_RE(QStringLiteral(R"(Setting timeout to (\d+) seconds)"));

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
    const std::string unusable =
        "L'outil dfu-util (nécessaire pour le mode \"USB générique\") est introuvable ou inutilisable : ";
    try {
        const process_runner::CapturedRun run =
            tool.runner.run_captured({dfu_util_path(tool.resource_root), {QStringLiteral("--version")}}, PROBE_TIME_LIMIT);
        // A file that starts but is no working dfu-util (a broken copy, a missing library) fails here.
        if (run.exit_code != 0)
            return unusable + "dfu-util --version a échoué (code " + std::to_string(run.exit_code) + ")";
        return std::nullopt;
    } catch (const process_runner::ProcessError &e) {
        return unusable + e.what();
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

namespace {

// What the user is told about each run: its name in a sentence, and what the board holds when it is cut.
struct OperationWords {
    const char *during;   // "pendant l'écriture"
    const char *leaves;   // what a run cut short leaves on the board, with what to do
};

OperationWords words(Operation operation)
{
    switch (operation) {
    case Operation::write:
        return {"pendant l'écriture",
                "la carte garde un firmware incomplet. Remets-la en mode DFU si besoin et flashe-la à nouveau."};
    case Operation::read_back:
        return {"pendant la vérification",
                "le firmware est écrit mais n'a pas été vérifié. Remets-la en mode DFU si besoin et flashe-la à "
                "nouveau."};
    case Operation::restart:
        return {"pendant le redémarrage", "la carte est restée en mode DFU."};
    case Operation::mass_erase:
        return {"pendant l'effacement complet",
                "la carte n'est peut-être pas entièrement effacée. Remets-la en mode DFU si besoin et efface-la à "
                "nouveau."};
    }
    return {"", ""};
}

// What a run the job's stop cut short leaves on the board: only a finished flash's restart leaves it usable.
UnitLeft left_by(Operation operation)
{
    return operation == Operation::restart ? UnitLeft::usable : UnitLeft::to_write_again;
}

// A run the job's stop cut short.
std::string interrupted_during(Operation operation)
{
    return std::string("Opération interrompue ") + words(operation).during + " : dfu-util a été arrêté, "
           + words(operation).leaves;
}

std::chrono::milliseconds base_silence(Operation operation)
{
    return operation == Operation::mass_erase ? MASS_ERASE_SILENCE : EXIT_WAIT_AFTER_OUTPUT;
}

// The last MESSAGE_OUTPUT_LINES lines of a run's output, and whether some were left out.
std::string output_tail(const std::vector<std::string> &lines)
{
    const std::size_t from = lines.size() > MESSAGE_OUTPUT_LINES ? lines.size() - MESSAGE_OUTPUT_LINES : 0;
    std::string tail = from > 0 ? "[…] (sortie complète dans le journal historique.log)\n" : "";
    for (std::size_t i = from; i < lines.size(); ++i)
        tail += (i > from ? "\n" : "") + lines[i];
    return tail;
}

} // namespace

std::chrono::milliseconds silence_after(Operation operation, const std::string &line)
{
    std::chrono::milliseconds silence = base_silence(operation);
    const QString text = q(line);
    if (const auto m = POLL_TIMEOUT_RE.match(text); m.hasMatch())
        silence = std::max(silence, std::chrono::milliseconds(m.captured(1).toLongLong()) + POLL_SILENCE_MARGIN);
    if (const auto m = TRANSFER_TIMEOUT_RE.match(text); m.hasMatch())
        silence = std::max(silence, std::chrono::milliseconds(m.captured(1).toLongLong() * 1000) + POLL_SILENCE_MARGIN);
    return silence;
}

std::optional<std::string> plain_failure(Operation operation, const std::string &output)
{
    const auto has = [&](const char *text) { return output.find(text) != std::string::npos; };
    // dfu-util skips a device it may not open and then finds none: the refusal comes first.
    if (has("LIBUSB_ERROR_ACCESS"))
        return std::string("Accès refusé à la carte en mode DFU. Sous Windows, installe le pilote WinUSB de la carte "
                           "(avec Zadig) ; sous Linux, installe les règles udev qui donnent accès aux périphériques "
                           "DFU STM32 (0483:df11). Puis débranche et rebranche la carte.");
    if (has("LIBUSB_ERROR_BUSY"))
        return std::string("La carte en mode DFU est occupée par un autre programme (un autre outil de "
                           "programmation ou une autre fenêtre de ce logiciel) : ferme-le, puis recommence.");
    if (has("More than one DFU capable USB device found"))
        return std::string("Plusieurs cartes en mode DFU répondent à cette désignation : débranche les autres "
                           "cartes, ou choisis la carte par son numéro de série, puis recommence.");
    // The board stopped answering mid-way: unplugged, reset, or out of DFU mode.
    if (has("LIBUSB_ERROR_NO_DEVICE") || has("Lost device") || has("No such device") || has("get_status")
        || has("libusb_control_transfer returned"))
        return std::string("La carte ne répond plus (débranchée ou sortie du mode DFU) ") + words(operation).during
               + " : " + words(operation).leaves;
    if (has("No DFU capable USB device available"))
        return std::string("Aucune carte en mode DFU n'a été trouvée : vérifie le câble USB, remets la carte en mode "
                           "DFU (BOOT0 au niveau haut au démarrage) et actualise la liste des périphériques.");
    return std::nullopt;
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

    process_runner::StreamLimits limits;
    limits.exit_wait = base_silence(run.operation);
    limits.quiet_after = [operation = run.operation](const std::string &segment) {
        return std::optional<std::chrono::milliseconds>(silence_after(operation, segment));
    };
    limits.stop = run.stop;
    int exit_code = 0;
    try {
        exit_code = tool.runner.run_streaming({program, run.arguments}, limits, take);
    } catch (const process_runner::ProcessStartError &e) {
        throw_with_cause(DfuError(std::string("Impossible de lancer dfu-util : ") + e.what()));
    } catch (const process_runner::ProcessStopped &e) {
        throw_with_cause(DfuInterrupted(interrupted_during(run.operation), left_by(run.operation)));
    } catch (const process_runner::ProcessTimeout &e) {
        log(std::string("[dfu] ") + e.what());
        throw_with_cause(DfuError(std::string("dfu-util ne répondait plus ") + words(run.operation).during
                                  + " et a été arrêté : " + words(run.operation).leaves
                                  + " Si cela se reproduit, débranche et rebranche la carte en mode DFU."));
    }
    std::string output;
    for (const std::string &line : lines) {
        if (!output.empty())
            output += '\n';
        output += line;
    }
    if (exit_code != 0) {
        const std::string code = "code " + std::to_string(exit_code);
        if (const auto plain = plain_failure(run.operation, output))
            throw DfuError(*plain, "\n", "Détail (dfu-util, " + code + ") :\n" + output_tail(lines));
        throw DfuError("dfu-util a échoué (" + code + ").", " ", "Détail :\n" + output_tail(lines));
    }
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
    const PhaseFn phase = phase_in ? std::move(phase_in) : [](Phase) {};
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
            phase(Phase::erasing_pages);
            progress(PROGRESS_FIRST_ERASE);
        } else if (seen->erase && !seen->transfer && transfer_line) {
            seen->transfer = true;
            phase(Phase::writing);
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

std::optional<std::string> capacity_problem(const DfuDeviceCandidate &device, std::uint64_t image_bytes)
{
    const std::optional<std::uint64_t> capacity = device.flash_size_bytes();
    if (!capacity)
        return std::nullopt;
    try {
        mcu_families::check_firmware_fits(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              image_bytes, std::numeric_limits<std::int64_t>::max())),
                                          static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              *capacity, std::numeric_limits<std::int64_t>::max())),
                                          "le périphérique DFU branché (" + device.label() + ", ~"
                                              + std::to_string(*capacity / 1024) + " Ko détectés)");
    } catch (const mcu_families::FirmwareSizeMismatch &e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

namespace {

using detail::Operation;

// A job's temporary files, its dfu-util run and its stop, together: on its normal end the job removes
// what it wrote; on a second stop, from another thread, the run under way is ended and every file the
// job wrote removed, with no new run or file after that.
class JobLeftovers {
public:
    explicit JobLeftovers(std::shared_ptr<JobStop> stop) : stop_(std::move(stop)), shared_(std::make_shared<Shared>())
    {
        if (stop_)
            stop_->hold_child([shared = shared_] { return shared->leave_now(); });
    }
    ~JobLeftovers()
    {
        if (stop_)
            stop_->unhold_unit();
        shared_->remove_all(false);
    }
    JobLeftovers(const JobLeftovers &) = delete;
    JobLeftovers &operator=(const JobLeftovers &) = delete;

    process_runner::ChildStop *child_stop() { return &shared_->child; }
    bool stop_requested() const { return stop_ && stop_->requested(); }
    // Whether a stop is asked now or within `grace`.
    bool stop_requested_within(std::chrono::milliseconds grace) const
    {
        const auto until = std::chrono::steady_clock::now() + grace;
        while (!stop_requested()) {
            if (!stop_ || std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A new file only this user may read, holding `content`, for dfu-util to download.
    QString write_private_file(const QByteArray &content, const char *what)
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->left)
            throw DfuInterrupted("Opération interrompue : rien n'a été lancé.");
        const QString path = detail::unique_temp_path(QStringLiteral(".bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw std::runtime_error(std::string("Impossible de créer ") + what + " : " + s(file.errorString()));
        shared_->files.push_back(path);
        if (file.write(content) != content.size() || !file.flush())
            throw std::runtime_error(std::string("Impossible d'écrire ") + what + " : " + s(file.errorString()));
        return path;
    }
    // A path that dfu-util creates (the read-back), removed like the others.
    QString reserve_path()
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->left)
            throw DfuInterrupted("Opération interrompue : rien n'a été lancé.");
        shared_->files.push_back(detail::unique_temp_path(QStringLiteral(".bin")));
        return shared_->files.back();
    }
    void remove(const QString &path)
    {
        const std::lock_guard lock(shared_->mutex);
        remove_quietly(path);
        std::erase(shared_->files, path);
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<QString> files;
        bool left = false;
        process_runner::ChildStop child;

        // Waits for the child a little longer than its grace and its kill take.
        bool leave_now()
        {
            const bool gone = child.stop_now(process_runner::STOP_GRACE + std::chrono::milliseconds(2000));
            remove_all(true);
            return gone;
        }
        void remove_all(bool leaving)
        {
            const std::lock_guard lock(mutex);
            left = left || leaving;
            for (const QString &path : files)
                remove_quietly(path);
            files.clear();
        }
    };

    std::shared_ptr<JobStop> stop_;
    std::shared_ptr<Shared> shared_;
};

// One run of a job: a stop asked meanwhile (the interrupt that reached dfu-util too, or the job's second
// stop) makes its failure an interruption, said with what the board holds.
std::string run_in_job(const DfuTool &tool, JobLeftovers &job, detail::StreamingRun run)
{
    run.stop = job.child_stop();
    const Operation operation = run.operation;
    try {
        return detail::run_streaming(tool, run);
    } catch (const DfuInterrupted &) {
        throw;
    } catch (const DfuError &) {
        // An interrupt sent to the whole process group ends dfu-util at the moment it reaches this process,
        // whose handler asks the job to stop a little later: that moment is waited for before the failure is
        // taken for dfu-util's own.
        if (!job.stop_requested_within(std::chrono::milliseconds(500)))
            throw;
        throw_with_cause(DfuInterrupted(detail::interrupted_during(operation), detail::left_by(operation)));
    }
}

// Stops the job here when it was asked to.
void safe_point(const JobLeftovers &job, const char *message, UnitLeft unit_left = UnitLeft::usable)
{
    if (job.stop_requested())
        throw DfuInterrupted(message, unit_left);
}

// The image, read once: everything after this works on this copy.
QByteArray read_image(const QString &bin_path)
{
    try {
        const firmware_image::Bytes image = firmware_image::read_firmware(bin_path);
        return QByteArray(reinterpret_cast<const char *>(image.data()), static_cast<qsizetype>(image.size()));
    } catch (const firmware_image::ImageError &e) {
        throw DfuError(e.what(), e.kind());
    }
}

QByteArray read_back_file(const QString &path)
{
    QFile file(path);
    // A read-back missing after a successful run is an I/O failure of this machine, not the chip's.
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Impossible de lire le fichier " + s(path) + " : " + s(file.errorString()));
    return file.readAll();
}

constexpr char RESTART_FAILED[] =
    "Le firmware est écrit et vérifié, mais la carte n'a pas quitté le mode DFU : débranche-la puis rebranche-la "
    "(BOOT0 au niveau bas) pour démarrer le nouveau firmware.";

} // namespace

DfuFlashResult flash_firmware(const DfuTool &tool, const DfuFlashRequest &request, const Callbacks &callbacks)
{
    const LogFn log = or_nothing(callbacks.log);
    const ProgressFn progress = or_nothing(callbacks.progress);
    const PhaseFn phase = callbacks.phase ? callbacks.phase : [](Phase) {};
    const DfuDeviceCandidate &device = request.device;

    const QByteArray image = read_image(request.bin_path);
    const auto length = static_cast<std::uint64_t>(image.size());
    if (request.check_image)
        request.check_image(image);
    if (const auto problem = capacity_problem(device, length)) {
        log(std::string("[dfu] Flash refusé (taille du firmware incompatible) : ") + *problem);
        throw DfuError(*problem, FailureKind::image_too_large);
    }

    JobLeftovers job(request.stop);
    safe_point(job, "Flash interrompu avant l'écriture : rien n'a été écrit. La carte reste en mode DFU.");
    // dfu-util reads its own copy: the file the user chose may change meanwhile, this one cannot.
    const QString image_copy = job.write_private_file(image, "la copie temporaire du firmware");

    phase(Phase::erasing_then_writing);
    const double write_span = request.verify ? 0.3 : 0.7;
    const LogFn watch_phase = detail::watch_erase_then_write_phase(log, phase, progress);
    // The verbose chunk lines count the bytes sent; the read-back only draws a bar, so its count follows it.
    const LogFn watch_write = [&](const std::string &line) {
        watch_phase(line);
        if (const auto reached = detail::downloaded_bytes(line))
            callbacks.emit_transfer({TransferStep::writing, std::min(*reached, length), length});
    };
    run_in_job(tool, job,
               {detail::write_arguments(device, image_copy, !request.verify), watch_write,
                [&](double p) { progress(PROGRESS_FIRST_TRANSFER + p * write_span); }, length, Operation::write});
    job.remove(image_copy);

    DfuFlashResult result{length, false, std::nullopt};
    if (request.verify) {
        safe_point(job,
                   "Flash interrompu après l'écriture : le firmware est écrit mais n'a pas été vérifié. La carte reste "
                   "en mode DFU : flashe-la à nouveau pour le vérifier.",
                   UnitLeft::to_write_again);
        phase(Phase::verifying);
        const QString read_back = job.reserve_path();
        run_in_job(tool, job,
                   {detail::read_back_arguments(device, length, read_back), log,
                    [&](double p) {
                        progress(0.6 + p * 0.3);
                        callbacks.emit_transfer({TransferStep::verifying,
                                                 static_cast<std::uint64_t>(p * static_cast<double>(length)), length});
                    },
                    std::nullopt, Operation::read_back});
        const bool same = read_back_file(read_back) == image;
        job.remove(read_back);
        if (!same)
            throw DfuError("Échec de la vérification : les données relues ne correspondent pas au firmware envoyé.",
                           FailureKind::verify_mismatch);
        log("Vérification réussie : le contenu de la flash correspond au fichier .bin.");
        result.verified = true;

        phase(Phase::restarting);
        try {
            run_in_job(tool, job, {detail::restart_arguments(device), log, {}, std::nullopt, Operation::restart});
        } catch (const DfuError &e) {
            log(std::string("[dfu] Redémarrage automatique impossible (non bloquant) : ") + e.what());
            result.restart_failure = RESTART_FAILED;
        }
    }

    progress(1.0);
    phase(Phase::done);
    log("Flash (DFU) terminé avec succès.");
    return result;
}

void erase_only(const DfuTool &tool, const DfuEraseRequest &request, const Callbacks &callbacks)
{
    const LogFn log = or_nothing(callbacks.log);
    const ProgressFn progress = or_nothing(callbacks.progress);
    callbacks.emit_phase(Phase::mass_erasing);

    JobLeftovers job(request.stop);
    safe_point(job, "Effacement interrompu avant de commencer : rien n'a été effacé. La carte reste en mode DFU.");
    // The modifiers of "-s" apply only to a download: one erased byte, which changes nothing.
    const QString erase_file = job.write_private_file(QByteArray(1, ERASED_BYTE), "le fichier d'effacement");
    run_in_job(tool, job,
               {detail::erase_arguments(request.device, erase_file), log, progress, std::nullopt, Operation::mass_erase});
    job.remove(erase_file);
    log("Composant laissé en mode DFU (non redémarré) après l'effacement : prêt pour un flash immédiat, sans avoir à "
        "le remettre en mode DFU.");

    progress(1.0);
    callbacks.emit_phase(Phase::done);
    log("Effacement complet (DFU) terminé avec succès.");
}

void erase_only(const DfuTool &tool, const DfuDeviceCandidate &device, const Callbacks &callbacks)
{
    erase_only(tool, DfuEraseRequest{device, nullptr}, callbacks);
}

} // namespace flasher_core::dfu_flash
