/*
 * Runs a flash or a full erase on several units at once, each on its own thread, and watches for
 * units being plugged in. run_units checks everything first: the route, the report path, the
 * image, the interfaces and each interface's bridge tie. Only then does it start every job.
 * watch_units instead lists the interfaces every half second and starts a job for each new one
 * until the first interrupt. A Board holds every unit's state under one mutex: the job threads
 * write it through their callbacks, and the main thread reads it to redraw, summarise and build
 * the JSON report. UnitsRun owns the job threads and the shared stop, answers interrupts and joins
 * every job before it goes away.
 */
#include "units.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_errors.h"
#include "flasher_core/app_data.h"
#include "flasher_core/bridge_tie.h"
#include "flasher_core/errors.h"
#include "flasher_core/exit_at_once.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/flash_job.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/hex.h"
#include "flasher_core/job_notes.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/report_text.h"

namespace tovan::cli {

namespace fc = flasher_core;
namespace fw = fc::flash_worker;

namespace {

// The live lines of a terminal are redrawn this often; interrupts are answered at once all the same.
constexpr std::chrono::milliseconds REDRAW_EVERY{100};
// Cells in the live progress bar: a fraction of 0.37 fills 7 of them with '#' and leaves 13 as
// '-'.
constexpr int BAR_WIDTH = 20;
// Below this share of the work done, a time left would be a guess.
constexpr double ESTIMATE_FROM = 0.02;

// A unit stays running until Board::end records its job's outcome, or Board::leave_running marks
// it interrupted on an immediate exit.
enum class UnitResult { running, succeeded, failed, interrupted };

// Pairs a result with its report identifier and its summary text; named() finds it by a linear
// scan.
struct ResultName {
    UnitResult result;
    const char *id; // in the report
    const char *fr; // in the summary
};

constexpr ResultName RESULT_NAMES[] = {
    {UnitResult::running, "running", "en cours"},
    {UnitResult::succeeded, "succeeded", "réussi"},
    {UnitResult::failed, "failed", "échec"},
    {UnitResult::interrupted, "interrupted", "interrompu"},
};

const ResultName &named(UnitResult result)
{
    for (const auto &name : RESULT_NAMES)
        if (name.result == result)
            return name;
    // Only reached for a value missing from the table; each of the four results is listed.
    return RESULT_NAMES[0];
}

struct VerificationName {
    fw::Verification verification;
    const char *id;
    const char *fr;
};

// The verification a flash result records: the identifier goes into the JSON report, the text into
// the terminal lines.
constexpr VerificationName VERIFICATION_NAMES[] = {
    {fw::Verification::none, "none", "aucune"},
    {fw::Verification::checksum, "checksum", "somme de contrôle"},
    {fw::Verification::read_back, "read-back", "relecture"},
};

const VerificationName &named(fw::Verification verification)
{
    for (const auto &name : VERIFICATION_NAMES)
        if (name.verification == verification)
            return name;
    // Only reached for a verification missing from the table; each of the three is listed.
    return VERIFICATION_NAMES[0];
}

// Only succeeded and interrupted keep their own result. Every other outcome, a write that was not
// verified included, breaks out of the switch and counts as failed.
UnitResult result_of(fc::flash_job::Outcome outcome)
{
    switch (outcome) {
    case fc::flash_job::Outcome::succeeded: return UnitResult::succeeded;
    case fc::flash_job::Outcome::interrupted: return UnitResult::interrupted;
    case fc::flash_job::Outcome::failed:
    case fc::flash_job::Outcome::written_unverified: // not verified is not flashed
    case fc::flash_job::Outcome::image_refused:
    case fc::flash_job::Outcome::unexpected_error: break;
    }
    return UnitResult::failed;
}

// The image every unit receives, as the report records it.
struct Firmware {
    // The file name without its directory, as QFileInfo::fileName gives it.
    std::string name;
    // Bytes read by read_firmware.
    std::uint64_t size = 0;
    // Lowercase hexadecimal digest, as QByteArray::toHex gives it.
    std::string sha256;
};

using SystemTime = std::chrono::system_clock::time_point;
using Steady = std::chrono::steady_clock;

// One unit's run; everything but port, tie and stop is guarded by the board's mutex.
struct Unit {
    std::string port;
    std::optional<fc::bridge_tie::Tie> tie;
    // Built on the run's shared stop, so one request on that stop reaches this unit's job;
    // release_unit_now on it releases this unit's pins.
    std::shared_ptr<fc::JobStop> stop;

    // The label of the latest phase or bootloader wait, shown on the live line.
    std::string phase;
    double fraction = 0.0;
    // Set at the first progress above zero; the time left is estimated from it, so any wait before
    // the transfer is left out.
    std::optional<Steady::time_point> progress_began;
    // Counted from writing transfers while the job runs, then replaced by the result's
    // bytes_written when the job ends with a result.
    std::uint64_t written = 0;
    std::optional<std::uint32_t> chip_id;
    // Wall-clock times for the report; began and finished_at are steady-clock times for durations.
    SystemTime started{};
    SystemTime ended{};
    Steady::time_point began{};
    Steady::time_point finished_at{};
    UnitResult result = UnitResult::running;
    std::string message;
    std::optional<fw::FlashResult> flash;
    // The last decile printed in plain mode; it starts at 0, so "0 %" is never printed.
    int printed_decile = 0;

    std::string bridge_text() const { return tie ? tie->bridge.text() : "-"; }
    double seconds(Steady::time_point now) const
    {
        // A running unit's duration grows until now; an ended one stays fixed at finished_at.
        const auto end = result == UnitResult::running ? now : finished_at;
        return std::chrono::duration<double>(end - began).count();
    }
};

// Characters, not bytes: the texts carry accents.
std::string padded(const std::string &text, std::size_t width)
{
    // QString::size counts UTF-16 units, one per accented Latin letter: "Unité" is 6 bytes but 5
    // long, so padding it to 8 adds 3 spaces.
    const auto length = static_cast<std::size_t>(QString::fromStdString(text).size());
    return length >= width ? text : text + std::string(width - length, ' ');
}

std::size_t width_of(const std::string &text)
{
    return static_cast<std::size_t>(QString::fromStdString(text).size());
}

// One digit after the point, rounded by printf: 12.36 gives "12.4".
std::string one_decimal(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// ISO 8601 in UTC with milliseconds, as the report's started and ended fields need.
std::string iso_time(SystemTime at)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// Every unit, what the terminal shows of them, and the report's records.
class Board {
public:
    // `tagged`: the history lines of each unit carry it (several units, or units coming one after another).
    Board(Terminal &t, const UnitsRequest &request, std::vector<Unit> units, std::optional<Firmware> firmware,
          bool tagged)
        : request_(request), units_(std::make_move_iterator(units.begin()), std::make_move_iterator(units.end())),
          firmware_(std::move(firmware)), tagged_(tagged),
          report_to_output_(request.report_path && *request.report_path == "-"),
          // Standard output carries the report: the operator's text goes to the error output, plainly.
          human_(report_to_output_ ? t.err : t.out), live_(t.interactive && !report_to_output_)
    {
        // The port and bridge columns start as wide as the widest initial unit; add() widens them
        // for later units.
        for (const auto &unit : units_) {
            port_width_ = std::max(port_width_, width_of(unit.port));
            bridge_width_ = std::max(bridge_width_, width_of(unit.bridge_text()));
        }
    }

    // Locked because watch_units adds units while job threads and the release threads read the
    // count.
    std::size_t size()
    {
        const std::lock_guard lock(mutex_);
        return units_.size();
    }
    // A unit stays where it is while others are added.
    Unit &unit(std::size_t i)
    {
        // units_ is a deque and add() only appends, so this reference stays valid while units are
        // added.
        const std::lock_guard lock(mutex_);
        return units_[i];
    }
    std::size_t add(Unit unit)
    {
        // Widths are updated under the lock, so the next redraw aligns the new unit with the
        // others. The returned index is what UnitsRun::start takes.
        const std::lock_guard lock(mutex_);
        port_width_ = std::max(port_width_, width_of(unit.port));
        bridge_width_ = std::max(bridge_width_, width_of(unit.bridge_text()));
        units_.push_back(std::move(unit));
        return units_.size() - 1;
    }
    // A plain line of the unit on `port`, or a line below the live ones.
    void say(const std::string &port, const std::string &text)
    {
        // Resetting drawn_ makes the next redraw start below this line instead of moving the
        // cursor up over it.
        const std::lock_guard lock(mutex_);
        std::fprintf(human_, "[%s] %s\n", port.c_str(), text.c_str());
        std::fflush(human_);
        drawn_ = 0;
    }
    // For UnitsRun::wait's condition variable, which job ends notify.
    std::mutex &mutex() { return mutex_; }
    std::FILE *human() const { return human_; }
    bool live() const { return live_; }

    // The callbacks of unit i's job. With several units each history line carries the unit.
    fc::Callbacks callbacks(std::size_t i)
    {
        // The history callback takes copies of the tag flag and the port, so it never touches
        // units_. The others capture this and i and take the board's mutex.
        const bool tagged = tagged_;
        const std::string port = units_[i].port;
        fc::Callbacks callbacks;
        callbacks.log = [tagged, port](const std::string &line) {
            fc::app_data::append_history(tagged ? fc::app_data::unit_entry(port, line) : line);
        };
        // Phases and the manual bootloader wait are said by their labels.
        const auto show = [this, i](const std::string &label) {
            const std::lock_guard lock(mutex_);
            units_[i].phase = label;
            if (!live_)
                say(units_[i], label);
        };
        callbacks.phase = [show](fc::Phase phase) { show(fc::report_text::phase_label(phase)); };
        callbacks.boot_wait = [show](const fc::BootWait &wait) { show(fc::report_text::boot_wait_label(wait)); };
        // The fraction is clamped to [0, 1] before use. The 1e-9 keeps a product such as 2.9999999
        // from flooring to 2, so 0.3 gives decile 3. A jump from 0.15 to 0.42 prints only "40 %".
        callbacks.progress = [this, i](double fraction) {
            const std::lock_guard lock(mutex_);
            Unit &unit = units_[i];
            unit.fraction = std::clamp(fraction, 0.0, 1.0);
            if (!unit.progress_began && fraction > 0.0)
                unit.progress_began = Steady::now();
            const int decile = static_cast<int>(std::floor(unit.fraction * 10.0 + 1e-9));
            if (!live_ && decile != unit.printed_decile) {
                unit.printed_decile = decile;
                say(unit, "  " + std::to_string(decile * 10) + " %");
            }
        };
        // Only the writing step counts, so the byte count shown is bytes written and not bytes
        // read back.
        callbacks.transfer = [this, i](const fc::TransferCount &count) {
            if (count.step != fc::TransferStep::writing)
                return;
            const std::lock_guard lock(mutex_);
            units_[i].written = count.done;
        };
        // Kept for the report, which writes it as "0x" and four hexadecimal digits.
        callbacks.chip = [this, i](std::uint32_t chip_id) {
            const std::lock_guard lock(mutex_);
            units_[i].chip_id = chip_id;
        };
        return callbacks;
    }

    // Stamped on the job's own thread just before its route call, so a duration covers the job
    // alone.
    void begin(std::size_t i)
    {
        const std::lock_guard lock(mutex_);
        units_[i].started = std::chrono::system_clock::now();
        units_[i].began = Steady::now();
    }

    // The job of unit i has ended with `report`.
    void end(std::size_t i, const fc::flash_job::Report &report)
    {
        // Called once per started job. ended_ counts these calls for all_ended(); leave_running()
        // does not add to it.
        const std::lock_guard lock(mutex_);
        Unit &unit = units_[i];
        unit.ended = std::chrono::system_clock::now();
        unit.finished_at = Steady::now();
        unit.result = result_of(report.outcome);
        unit.message = report.message;
        unit.flash = report.result;
        if (unit.flash)
            unit.written = unit.flash->bytes_written;
        ++ended_;
        if (!live_)
            say(unit, ending_text(unit));
    }

    // Units still running are left as they are: interrupted, with what their pins were left in.
    void leave_running(const std::vector<fc::UnitRelease> &releases)
    {
        // releases[i] belongs to units_[i], as release_every_unit builds it. Only units still
        // running change: each gets the summary for its release, the advice to flash again, and
        // its history note, tagged like its job's lines.
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < units_.size(); ++i) {
            Unit &unit = units_[i];
            if (unit.result != UnitResult::running)
                continue;
            unit.ended = std::chrono::system_clock::now();
            unit.finished_at = Steady::now();
            unit.result = UnitResult::interrupted;
            unit.message = fc::report_text::immediate_exit_summary(releases[i]) + ". "
                           + fc::report_text::not_flashed_whole_advice();
            fc::job_notes::note_immediate_exit(releases[i], [this, &unit](const std::string &line) {
                fc::app_data::append_history(tagged_ ? fc::app_data::unit_entry(unit.port, line) : line);
            });
        }
    }

    // True at once for an empty board (0 == 0), so a watch that started no job finishes
    // immediately.
    bool all_ended()
    {
        const std::lock_guard lock(mutex_);
        return ended_ == units_.size();
    }

    // One line per unit, drawn over the previous ones.
    void redraw()
    {
        // live_ never changes, so it is read before locking. The cursor moves up over the drawn_
        // lines (ESC [ n A), then each unit's line is rewritten from column 0 and cleared to its
        // end (ESC [ K). After three units, the next redraw begins with "\x1b[3A". A unit added
        // since then gets a new line below.
        if (!live_)
            return;
        const std::lock_guard lock(mutex_);
        const auto now = Steady::now();
        std::string text;
        if (drawn_ > 0)
            text += "\x1b[" + std::to_string(drawn_) + "A";
        for (const Unit &unit : units_)
            text += "\r" + live_line(unit, now) + "\x1b[K\n";
        std::fputs(text.c_str(), human_);
        std::fflush(human_);
        drawn_ = units_.size();
    }

    // Something said below the live lines: they are drawn afresh under it.
    void note(std::FILE *where, const std::string &text)
    {
        // `where` may be the error output while the live lines are on standard output. The lines
        // are drawn afresh below the text either way.
        const std::lock_guard lock(mutex_);
        std::fprintf(where, "%s\n", text.c_str());
        std::fflush(where);
        drawn_ = 0;
    }

    // The redraw first shows every unit's final live line. Then comes a six-column table whose
    // widths come from the widest cell, header included. The last column is not padded. With 3
    // units and one failure on COM4 the count line reads "2 unité(s) sur 3 réussie(s) ; en échec :
    // COM4."
    void print_summary()
    {
        redraw();
        const std::lock_guard lock(mutex_);
        const auto now = Steady::now();
        struct Row {
            std::string cells[6];
        };
        std::vector<Row> rows;
        rows.push_back({{"Unité", "Pont", "Résultat", "Octets", "Vérification", "Durée"}});
        for (const Unit &unit : units_) {
            // Bytes and verification mean something only for a flash; an erase shows "-" in both.
            const bool flashed = request_.job == UnitsJob::flash;
            const std::string verification =
                flashed && unit.flash ? named(unit.flash->verification).fr : std::string("-");
            rows.push_back({{unit.port, unit.bridge_text(), named(unit.result).fr,
                             flashed ? std::to_string(unit.written) : std::string("-"), verification,
                             one_decimal(unit.seconds(now)) + " s"}});
        }
        std::size_t widths[6] = {};
        for (const Row &row : rows)
            for (int c = 0; c < 6; ++c)
                widths[c] = std::max(widths[c], width_of(row.cells[c]));
        std::string text = "\n";
        for (const Row &row : rows) {
            std::string line;
            for (int c = 0; c < 6; ++c)
                line += c == 5 ? row.cells[c] : padded(row.cells[c], widths[c]) + "  ";
            text += line + "\n";
        }
        std::vector<std::string> failed, interrupted;
        for (const Unit &unit : units_) {
            if (unit.result == UnitResult::failed)
                failed.push_back(unit.port);
            if (unit.result == UnitResult::interrupted)
                interrupted.push_back(unit.port);
            // A unit that did not succeed shows its message. One that succeeded shows any warnings
            // its flash result carries.
            if (unit.result != UnitResult::succeeded)
                text += "  " + unit.port + " : " + unit.message + "\n";
            else
                for (const auto &warning : warnings(unit))
                    text += "  " + unit.port + " : Attention : " + warning + "\n";
        }
        const std::size_t succeeded = units_.size() - failed.size() - interrupted.size();
        text += std::to_string(succeeded) + " unité(s) sur " + std::to_string(units_.size()) + " réussie(s)";
        if (!failed.empty())
            text += " ; en échec : " + fc::report_text::join(failed, ", ");
        if (!interrupted.empty())
            text += " ; interrompue(s) : " + fc::report_text::join(interrupted, ", ");
        text += ".\n";
        std::fputs(text.c_str(), human_);
        std::fflush(human_);
        drawn_ = 0;
    }

    // Any interrupted unit makes the status 4, whatever else failed. Otherwise any unit that did
    // not succeed makes it 1. An empty board gives 0.
    int exit_status()
    {
        const std::lock_guard lock(mutex_);
        bool any_failed = false;
        for (const Unit &unit : units_) {
            if (unit.result == UnitResult::interrupted)
                return EXIT_INTERRUPTED;
            any_failed = any_failed || unit.result != UnitResult::succeeded;
        }
        return any_failed ? EXIT_FAILED : EXIT_OK;
    }

    // Written whole or not at all; a failure is said on the error output.
    void write_report(Terminal &t)
    {
        // The JSON is built under the lock and written without it, so jobs are not held back by a
        // slow disk.
        if (!request_.report_path)
            return;
        std::string text;
        {
            const std::lock_guard lock(mutex_);
            text = report().dump(2) + "\n";
        }
        // "-" sends the report to standard output. The constructor has already moved the
        // operator's text to the error output for this case.
        if (report_to_output_) {
            std::fputs(text.c_str(), t.out);
            std::fflush(t.out);
            return;
        }
        // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves any
        // earlier report in place. The failure is said but does not change the exit status.
        QSaveFile file(QString::fromStdString(*request_.report_path));
        if (file.open(QIODevice::WriteOnly) && file.write(text.data(), static_cast<qint64>(text.size()))
                                                   == static_cast<qint64>(text.size())
            && file.commit())
            return;
        std::fprintf(t.err, "Erreur : le rapport %s n'a pas pu être écrit : %s\n", request_.report_path->c_str(),
                     file.errorString().toStdString().c_str());
        std::fflush(t.err);
    }

private:
    // In this order: the erase warning, then the restart failure, each only when the flash result
    // carries it.
    static std::vector<std::string> warnings(const Unit &unit)
    {
        std::vector<std::string> said;
        if (unit.flash && unit.flash->erase_warning)
            said.push_back(*unit.flash->erase_warning);
        if (unit.flash && unit.flash->restart_failure)
            said.push_back(*unit.flash->restart_failure);
        return said;
    }

    // A plain line of unit `unit` (the board's mutex held).
    void say(const Unit &unit, const std::string &text)
    {
        // No lock and no drawn_ reset: each caller holds the mutex and calls it only in plain
        // mode, where nothing is redrawn.
        std::fprintf(human_, "[%s] %s\n", unit.port.c_str(), text.c_str());
        std::fflush(human_);
    }

    // Three texts: a flash that succeeded, with bytes, verification and warnings; an erase that
    // succeeded; and, for any other result, "Interrompu : " or "Erreur : " followed by the
    // message.
    std::string ending_text(const Unit &unit) const
    {
        std::string text;
        if (unit.result == UnitResult::succeeded && request_.job == UnitsJob::flash) {
            const fw::Verification verification = unit.flash ? unit.flash->verification : fw::Verification::none;
            text = "Flash terminé avec succès : " + std::to_string(unit.written) + " octets écrits"
                   + (verification == fw::Verification::none ? std::string(" (sans vérification)")
                                                             : " et vérifiés (" + std::string(named(verification).fr) + ")")
                   + ".";
            for (const auto &warning : warnings(unit))
                text += " Attention : " + warning;
        } else if (unit.result == UnitResult::succeeded) {
            text = "Effacement complet terminé avec succès. Le calculateur reste en mode bootloader.";
        } else {
            text = std::string(unit.result == UnitResult::interrupted ? "Interrompu : " : "Erreur : ") + unit.message;
        }
        return text;
    }

    // A finished unit shows its result and duration. A running one shows the bar, the percentage,
    // its phase, the bytes written for a flash, and the time left.
    std::string live_line(const Unit &unit, Steady::time_point now) const
    {
        std::string line = padded(unit.port, port_width_) + "  " + padded(unit.bridge_text(), bridge_width_) + "  ";
        if (unit.result != UnitResult::running)
            return line + named(unit.result).fr + " (" + one_decimal(unit.seconds(now)) + " s)";
        // Truncated, and the fraction is clamped, so filled stays between 0 and BAR_WIDTH.
        const int filled = static_cast<int>(unit.fraction * BAR_WIDTH);
        line += "[" + std::string(static_cast<std::size_t>(filled), '#')
                + std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '-') + "] ";
        char percent[8];
        // At most "100 %" plus the terminator, which fits the 8 bytes.
        std::snprintf(percent, sizeof percent, "%3d %%", static_cast<int>(unit.fraction * 100.0 + 1e-9));
        line += std::string(percent) + "  " + unit.phase;
        if (request_.job == UnitsJob::flash && unit.written > 0)
            line += "  " + std::to_string(unit.written) + " octets";
        // Time left is spent × (1 − f) / f, rounded up. A unit at 0.25 after 10 s shows "reste 30
        // s". Below 2 % or at 100 % nothing is shown.
        if (unit.progress_began && unit.fraction >= ESTIMATE_FROM && unit.fraction < 1.0) {
            const double spent = std::chrono::duration<double>(now - *unit.progress_began).count();
            line += "  reste " + std::to_string(static_cast<long long>(std::ceil(spent * (1.0 - unit.fraction) / unit.fraction)))
                    + " s";
        }
        return line;
    }

    // ordered_json keeps keys in insertion order. Unknown values are null: no tie or an empty
    // bridge field, no chip id, no firmware (an erase), no end while running, no byte count for an
    // erase.
    nlohmann::ordered_json report() const
    {
        using json = nlohmann::ordered_json;
        json records = json::array();
        for (const Unit &unit : units_) {
            json record;
            record["system"] = request_.profile->id;
            record["interface"] = unit.port;
            const auto text_or_null = [](const std::string &text) { return text.empty() ? json() : json(text); };
            record["bridge_serial"] = unit.tie ? text_or_null(unit.tie->bridge.serial_number) : json();
            record["usb_location"] = unit.tie ? text_or_null(unit.tie->bridge.usb_location) : json();
            record["chip_id"] = unit.chip_id ? json("0x" + fc::hex_digits(*unit.chip_id, 4)) : json();
            if (firmware_)
                record["firmware"] = {{"name", firmware_->name}, {"size", firmware_->size}, {"sha256", firmware_->sha256}};
            else
                record["firmware"] = json();
            record["started"] = iso_time(unit.started);
            record["ended"] = unit.result == UnitResult::running ? json() : json(iso_time(unit.ended));
            record["result"] = named(unit.result).id;
            // A unit with no flash result, an erase among them, is recorded as "none".
            record["verification"] = named(unit.flash ? unit.flash->verification : fw::Verification::none).id;
            record["bytes_written"] = request_.job == UnitsJob::flash ? json(unit.written) : json();
            record["message"] = unit.message;
            records.push_back(std::move(record));
        }
        json top;
        top["operation"] = request_.job == UnitsJob::flash ? "flash" : "erase";
        top["units"] = std::move(records);
        return top;
    }

    // A reference: the request must outlive the board.
    const UnitsRequest &request_;
    // A deque, so references handed out by unit() survive add().
    std::deque<Unit> units_;
    std::optional<Firmware> firmware_;
    bool tagged_;
    bool report_to_output_;
    std::FILE *human_;
    bool live_;
    // Guards units_ (apart from port, tie and stop), ended_, drawn_ and both widths.
    std::mutex mutex_;
    std::size_t ended_ = 0;
    std::size_t drawn_ = 0;
    std::size_t port_width_ = 0;
    std::size_t bridge_width_ = 0;
};

// --- what is checked before any unit is touched -------------------------------------------------------

void check_report_writable(const std::optional<std::string> &path)
{
    // No report, or a report sent to standard output, needs no file check.
    if (!path || *path == "-")
        return;
    const QString file = QString::fromStdString(*path);
    if (QFileInfo(file).isDir())
        throw Refusal("Le rapport " + *path + " ne peut pas être écrit : c'est un dossier. Rien n'a été envoyé.");
    // The same temporary file beside the target that the final write uses, removed at once.
    QSaveFile probe(file);
    if (!probe.open(QIODevice::WriteOnly))
        throw Refusal("Le rapport " + *path + " ne peut pas être écrit : " + probe.errorString().toStdString()
                      + ". Rien n'a été envoyé.");
    probe.cancelWriting();
}

// The whole image is read once, here, before any unit is touched. An image error becomes a Refusal
// with the same text; any other exception passes through.
Firmware firmware_of(const QString &bin_path)
{
    try {
        const auto bytes = fc::firmware_image::read_firmware(bin_path);
        Firmware firmware;
        firmware.name = QFileInfo(bin_path).fileName().toStdString();
        firmware.size = bytes.size();
        firmware.sha256 = QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                                   QCryptographicHash::Sha256)
                              .toHex()
                              .toStdString();
        return firmware;
    } catch (const fc::firmware_image::ImageError &e) {
        throw Refusal(e.what());
    }
}

// The interfaces to run on: those named, each once and each one of the system's, or every one of them.
// Each interface named more than once, said once.
std::vector<std::string> named_twice(const std::vector<std::string> &ports)
{
    // Exactly one earlier copy means *it is the second naming. In {A, B, A, A}, index 2 reports A
    // and index 3, with two earlier copies, does not.
    std::vector<std::string> problems;
    for (auto it = ports.begin(); it != ports.end(); ++it)
        if (std::count(ports.begin(), it, *it) == 1)
            problems.push_back("l'interface " + *it + " est nommée deux fois");
    return problems;
}

// Used by watch_units, which takes named interfaces as a filter and not as a list that must all be
// present.
void refuse_named_twice(const std::vector<std::string> &ports)
{
    if (const auto problems = named_twice(ports); !problems.empty())
        throw Refusal(fc::report_text::units_refused_message(problems));
}

// Systems without the bridge controller list every serial port; the others list their bridges'
// interfaces.
std::vector<std::string> chosen_ports(const UnitsRequest &request, const fc::flash_route::FlashRoute &route)
{
    const fc::systems::SystemProfile &profile = *request.profile;
    // The ECU models' interfaces are their bridges' ones; the generic system takes any serial port.
    const auto listed = route.list_targets(!profile.uses_mcp2221_controller());
    // --all takes every listed interface in listing order and refuses when none is plugged in.
    if (request.all) {
        std::vector<std::string> every;
        for (const auto &target : listed)
            every.push_back(target.id);
        if (every.empty())
            throw Refusal("Aucune interface du système " + profile.id + " n'est branchée (voir : tovan-programmer-cli "
                                                                         "ports --system "
                          + profile.id + ").");
        return every;
    }
    std::vector<std::string> problems = named_twice(request.ports);
    for (std::size_t i = 0; i < request.ports.size(); ++i) {
        const std::string &port = request.ports[i];
        // Skips later copies of a port, so an interface that is not listed is reported once even
        // when named twice.
        if (std::find(request.ports.begin(), request.ports.begin() + static_cast<std::ptrdiff_t>(i), port)
            != request.ports.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        // One unit alone runs as a single flash does, listed or not.
        if (request.ports.size() > 1
            && std::none_of(listed.begin(), listed.end(), [&](const auto &target) { return target.id == port; }))
            problems.push_back("l'interface " + port + " n'est pas une interface du système " + profile.id
                               + " (voir : tovan-programmer-cli ports --system " + profile.id + ")");
    }
    if (!problems.empty())
        throw Refusal(fc::report_text::units_refused_message(problems));
    return request.ports;
}

// Each interface tied to its own bridge, every one before any unit is touched: one that cannot be tied,
// or a bridge that two interfaces would share, refuses the whole run. What the ties say is logged only
// then: each job ties its unit again and logs it in its own block, as a single job does.
std::vector<Unit> tied_units(const UnitsRequest &request, const std::vector<std::string> &ports,
                             const fc::Platform &platform, const std::shared_ptr<const fc::JobStop> &all, bool tagged)
{
    // Each unit gets its own stop built on the shared one, so one request on the shared stop
    // reaches every job.
    std::vector<Unit> units;
    std::vector<std::string> problems;
    std::map<std::string, std::string> port_of_bridge; // HID path -> the first interface tied to it
    std::vector<std::string> said;
    // The tie lines go to `said` and reach the history only on a refusal. On success they are
    // dropped, since each job ties its unit again.
    for (const std::string &port : ports) {
        const auto log = [&](const std::string &line) {
            said.push_back(tagged ? fc::app_data::unit_entry(port, line) : line);
        };
        fw::UnitAccess access;
        access.port_device = port;
        access.profile = *request.profile;
        access.env.platform = platform;
        Unit unit;
        unit.port = port;
        unit.stop = std::make_shared<fc::JobStop>(all);
        try {
            // A FlashError adds a problem and skips the unit, so every failing port is listed at
            // once. Other exceptions propagate.
            unit.tie = fw::bridge_for_unit(access, log);
        } catch (const fw::FlashError &e) {
            problems.push_back(port + " : " + e.what());
            continue;
        }
        if (unit.tie) {
            // The first interface keeps the bridge, and the conflict names both interfaces.
            const auto [first, inserted] = port_of_bridge.emplace(unit.tie->bridge.hid_path, port);
            if (!inserted)
                problems.push_back("les interfaces " + first->second + " et " + port + " sont reliées au même "
                                   + unit.tie->bridge_text() + " : un pont ne pilote les broches que d'un calculateur");
        }
        units.push_back(std::move(unit));
    }
    if (!problems.empty()) {
        const std::string message = fc::report_text::units_refused_message(problems);
        for (const auto &line : said)
            fc::app_data::append_history(line);
        fc::app_data::append_history(fc::report_text::units_refused_line(message));
        throw Refusal(message);
    }
    return units;
}

// Releases every unit's pins at once, each on its own thread: one bridge that no longer answers does not
// hold back the others.
std::vector<fc::UnitRelease> release_every_unit(Board &board)
{
    // A unit whose thread never stores a value keeps no_unit. Each thread writes only its own
    // index, and every thread is joined before returning.
    std::vector<fc::UnitRelease> releases(board.size(), fc::UnitRelease::no_unit);
    std::vector<std::thread> releasing;
    for (std::size_t i = 0; i < board.size(); ++i)
        releasing.emplace_back([&board, &releases, i] { releases[i] = board.unit(i).stop->release_unit_now(); });
    for (auto &thread : releasing)
        thread.join();
    return releases;
}

} // namespace

// Prints the reminder to the operator's output only when note_manual_boot returns true.
// note_manual_boot is also given the history writer.
void remind_manual_boot(std::FILE *out, const fc::systems::SystemProfile &profile)
{
    if (fc::job_notes::note_manual_boot(profile, fc::app_data::append_history))
        std::fprintf(out, "%s\n", fc::report_text::manual_boot_reminder().c_str());
}

namespace {

// Watching for new units: how often the interfaces are listed.
constexpr std::chrono::milliseconds LIST_EVERY{500};

// What a run of several units shares: the route, the board, the stop that reaches every job, and the jobs.
class UnitsRun {
public:
    // The abnormal-end release goes through every unit. The release call comes before && so that
    // it is never skipped, and the result is false if any release is unconfirmed. before_ is a
    // baseline, so interrupts received before the run are not counted. Setting job_running makes
    // interrupts counted instead of ending the program.
    UnitsRun(Terminal &t, const UnitsRequest &request, std::unique_ptr<fc::flash_route::FlashRoute> route,
             Board &board, std::shared_ptr<fc::JobStop> all)
        : t_(t), request_(request), route_(std::move(route)), board_(board), all_(std::move(all))
    {
        // An abnormal end releases every unit (one after the other: it runs in a handler).
        all_->hold_unit([this]() noexcept {
            bool confirmed = true;
            for (std::size_t i = 0; i < board_.size(); ++i)
                confirmed = board_.unit(i).stop->release_unit_now() != fc::UnitRelease::unconfirmed && confirmed;
            return confirmed;
        });
        before_ = t_.interrupts ? t_.interrupts() : 0;
        if (t_.job_stop)
            t_.job_stop(all_.get());
        if (t_.job_running)
            t_.job_running(true);
    }
    // Every job is joined first, so no job is still running when the release hook and the
    // registered stop are removed. The steps undo the constructor's.
    ~UnitsRun()
    {
        for (auto &job : jobs_)
            job.join();
        all_->unhold_unit();
        if (t_.job_running)
            t_.job_running(false);
        if (t_.job_stop)
            t_.job_stop(nullptr);
    }
    UnitsRun(const UnitsRun &) = delete;
    UnitsRun &operator=(const UnitsRun &) = delete;

    // Unit i's job on a thread of its own: the same job as a single unit's.
    void start(std::size_t i)
    {
        // Each job copies the request's order and gives it its own target and stop. After
        // board_.end, the notify and the wake let the main loop see the end before its timeout.
        jobs_.emplace_back([this, i] {
            Unit &unit = board_.unit(i);
            fc::flash_route::JobTarget where{{unit.port, unit.port, std::nullopt}, nullptr, unit.stop};
            board_.begin(i);
            fc::flash_job::Report report;
            if (request_.job == UnitsJob::flash) {
                fc::flash_route::FlashOrder order = request_.order;
                order.where = std::move(where);
                report = route_->flash(order, board_.callbacks(i));
            } else {
                report = route_->erase(where, board_.callbacks(i));
            }
            board_.end(i, report);
            ended_.notify_all();
            if (t_.wake)
                t_.wake();
        });
    }

    // Answers interrupts: the first asks every job to stop at its next safe point (true from then on); the
    // second releases every unit's pins at once, records where each was left and leaves the program.
    bool stop_asked()
    {
        // Counts only interrupts received since this run began.
        const int received = t_.interrupts ? t_.interrupts() - before_ : 0;
        if (received >= 1 && !stop_requested_) {
            stop_requested_ = true;
            all_->request();
            // The message is printed only when exactly one interrupt is seen. Two that arrive
            // together go straight to the immediate exit below.
            if (received == 1)
                board_.note(t_.err, "Interruption demandée : chaque calculateur s'arrête au prochain point sûr "
                                    "(Ctrl-C encore une fois pour quitter aussitôt).");
        }
        // The second interrupt releases every unit in parallel and marks the running ones
        // interrupted, with their release. Then come the summary and the report, and
        // fc::exit_at_once with EXIT_INTERRUPTED (4), without joining the jobs.
        if (received >= 2) {
            board_.leave_running(release_every_unit(board_));
            board_.print_summary();
            board_.write_report(t_);
            board_.note(t_.err, fc::report_text::immediate_exit_summary() + ".");
            std::fflush(t_.out);
            fc::exit_at_once(EXIT_INTERRUPTED);
        }
        return stop_requested_;
    }

    // Redraws, then waits `timeout` at most for an interrupt or a job's end.
    void wait(std::chrono::milliseconds timeout)
    {
        // With the terminal's wait, an interrupt or a job's wake ends it early. Otherwise only a
        // job's end notifies ended_, and interrupts are seen at the timeout. An early wake-up only
        // brings the next redraw forward.
        board_.redraw();
        if (t_.wait_for_interrupt) {
            t_.wait_for_interrupt(timeout);
        } else {
            std::unique_lock lock(board_.mutex());
            ended_.wait_for(lock, timeout);
        }
    }

    // Until every job started has ended, interrupts answered. The live lines are there from the start.
    void wait_for_jobs()
    {
        // Interrupts are checked at least every REDRAW_EVERY, and at once when the terminal's wait
        // is woken.
        board_.redraw();
        while (!board_.all_ended()) {
            stop_asked();
            wait(REDRAW_EVERY);
        }
    }

    // Summary, then report, then the status computed from the same final state.
    int finish()
    {
        wait_for_jobs();
        board_.print_summary();
        board_.write_report(t_);
        return board_.exit_status();
    }

    const fc::flash_route::FlashRoute &route() const { return *route_; }

private:
    Terminal &t_;
    const UnitsRequest &request_;
    std::unique_ptr<fc::flash_route::FlashRoute> route_;
    Board &board_;
    std::shared_ptr<fc::JobStop> all_;
    std::vector<std::thread> jobs_;
    std::condition_variable ended_;
    int before_ = 0;
    bool stop_requested_ = false;
};

// Only the serial bootloader road takes several units or a report. Any other road is bad usage:
// exit status 2 with the usage text.
std::unique_ptr<fc::flash_route::FlashRoute> serial_route(const UnitsRequest &request, const fc::Platform &platform)
{
    auto route = fc::flash_route::route_for(*request.profile, platform);
    if (route->road() != fc::flash_route::Road::serial_bootloader)
        throw UsageError("Plusieurs calculateurs à la fois (--port répété, --all, --watch) et --report : seulement sur "
                         "les systèmes à interface série.");
    return route;
}

} // namespace

// Each check can refuse before any unit is touched, in this order: road, report path, image,
// interfaces, bridge ties. History lines are tagged only when there is more than one port.
int run_units(Terminal &t, const UnitsRequest &request, const fc::Platform &platform)
{
    auto route = serial_route(request, platform);
    check_report_writable(request.report_path);
    std::optional<Firmware> firmware;
    if (request.job == UnitsJob::flash)
        firmware = firmware_of(request.order.bin_path);
    const std::vector<std::string> ports = chosen_ports(request, *route);
    // One interrupt reaches every unit's job through this stop.
    const auto all = std::make_shared<fc::JobStop>();
    Board board(t, request, tied_units(request, ports, platform, all, ports.size() > 1), std::move(firmware),
                ports.size() > 1);
    remind_manual_boot(board.human(), *request.profile);
    // Declared after the board, so it is destroyed first: its destructor joins every job while the
    // board still exists.
    UnitsRun run(t, request, std::move(route), board, all);
    for (std::size_t i = 0; i < board.size(); ++i)
        run.start(i);
    return run.finish();
}

int watch_units(Terminal &t, const UnitsRequest &request, const fc::Platform &platform)
{
    auto route = serial_route(request, platform);
    refuse_named_twice(request.ports);
    check_report_writable(request.report_path);
    std::optional<Firmware> firmware = firmware_of(request.order.bin_path);
    const auto all = std::make_shared<fc::JobStop>();
    // The board starts empty, and lines are always tagged, since units come one after another.
    Board board(t, request, {}, std::move(firmware), true);
    remind_manual_boot(board.human(), *request.profile);
    board.note(board.human(), "En attente des calculateurs à flasher (Ctrl-C pour terminer)...");
    UnitsRun run(t, request, std::move(route), board, all);
    // Named interfaces only, when given (always on the systems without a bridge): any serial port then.
    const bool every_port = !request.profile->uses_mcp2221_controller();
    const std::set<std::string> named(request.ports.begin(), request.ports.end());
    // With no interfaces named, every listed one is watched.
    const auto watched = [&](const std::string &id) { return named.empty() || named.count(id) > 0; };
    // Interfaces plugged in and taken (flashed, being flashed, or refused): not again until unplugged; and
    // the bridge of each, which no other interface may drive meanwhile.
    std::set<std::string> taken;
    std::map<std::string, std::string> bridge_taken_by; // HID path -> interface
    // Runs until the first interrupt; finish() then waits for the jobs already started, which that
    // interrupt has asked to stop.
    while (!run.stop_asked()) {
        std::vector<fc::flash_route::Target> listed;
        // A failed listing leaves the list empty for this round.
        try {
            listed = run.route().list_targets(every_port);
        } catch (const std::exception &) {
            // the next listing tells
        }
        std::set<std::string> present;
        for (const auto &target : listed)
            present.insert(target.id);
        // An interface no longer listed is said unplugged, and both its entry and its bridge are
        // freed, so plugging it in again starts a new job.
        for (auto it = taken.begin(); it != taken.end();) {
            if (present.count(*it))
                ++it;
            else {
                board.say(*it, "Débranché.");
                std::erase_if(bridge_taken_by, [&](const auto &entry) { return entry.second == *it; });
                it = taken.erase(it);
            }
        }
        for (const auto &target : listed) {
            // Inserted before tying, so an interface that is refused is not tried again until it
            // is unplugged.
            if (!watched(target.id) || !taken.insert(target.id).second)
                continue;
            const std::vector<Unit> tied = [&] {
                try {
                    // With a single port, tied_units cannot find a shared bridge itself;
                    // bridge_taken_by checks that against the units already running. A refusal is
                    // already in the history and is said here too.
                    return tied_units(request, {target.id}, platform, all, true);
                } catch (const Refusal &e) {
                    board.say(target.id, std::string("Erreur : ") + e.what());
                    return std::vector<Unit>{};
                }
            }();
            if (tied.empty())
                continue;
            if (const auto &tie = tied.front().tie) {
                // The interface stays in taken on a conflict, so the refusal is said once per
                // plugging.
                const auto [holder, free] = bridge_taken_by.emplace(tie->bridge.hid_path, target.id);
                if (!free) {
                    board.say(target.id, "Erreur : l'interface " + target.id + " est reliée au " + tie->bridge_text()
                                             + ", déjà pris par " + holder->second
                                             + " : un pont ne pilote les broches que d'un calculateur. Rien n'a été "
                                               "envoyé.");
                    continue;
                }
            }
            // The unit is copied out of the const vector. The copy shares the same stop.
            run.start(board.add(tied.front()));
        }
        // Up to LIST_EVERY between listings; a job's end or an interrupt wakes it earlier.
        run.wait(LIST_EVERY);
    }
    // A second interrupt during this final wait still releases every unit and leaves at once.
    return run.finish();
}

} // namespace tovan::cli
