/*
 * Builds the status line's texts for flash and erase jobs from the translation tables held by
 * Texts, and keeps a running estimate of the time a job has left. JobEstimate is fed overall
 * fractions with their time through add(), and seconds_left() answers from the span between its
 * lowest mark and its latest one; reset() empties it before a new job. The text functions hold no
 * state. Byte counts are grouped through a QLocale chosen from the interface language, and
 * durations all go through duration_text(), which the progress, elapsed and summary texts reuse.
 */
#include "gui/job_status.h"

#include <QLocale>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "flasher_core/systems.h"
#include "gui/texts.h"

namespace gui {

namespace {

double seconds_between(JobEstimate::Clock::time_point from, JobEstimate::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Byte counts grouped as the interface language writes them ("65 536", "65,536").
std::string grouped(const Texts &texts, std::uint64_t n)
{
    // Every language other than "en" has its counts grouped the French way.
    const QLocale locale(texts.language() == "en" ? QLocale::English : QLocale::French);
    return locale.toString(static_cast<qulonglong>(n)).toStdString();
}

} // namespace

void JobEstimate::add(double fraction, Clock::time_point at)
{
    // The first mark moves back whenever a lower fraction arrives, so a fraction that falls back
    // starts the measure again from there; the last mark always follows the latest call.
    if (!first_ || fraction < first_->fraction)
        first_ = Mark{fraction, at};
    last_ = Mark{fraction, at};
}

std::optional<double> JobEstimate::seconds_left() const
{
    // add() sets both marks at once, so last_ is only read once first_ exists.
    if (!first_)
        return std::nullopt;
    const double measured = seconds_between(first_->at, last_.at);
    const double grown = last_.fraction - first_->fraction;
    // The grown check also keeps the division below away from zero or a negative rate.
    if (measured < MIN_MEASURED_S || grown <= 0.0)
        return std::nullopt;
    // Example: first mark 0.10 at 0 s, last mark 0.40 at 6 s: measured 6, grown 0.30, left 0.60 ×
    // 6 / 0.30 = 12 s. A fraction above 1 gives 0.
    return std::max(0.0, 1.0 - last_.fraction) * measured / grown;
}

JobCardText job_card_text(const Texts &texts, const JobCard &card)
{
    JobCardText text;
    if (card.kind == JobCard::Kind::flash) {
        text.what = QString::fromStdString(texts.t("job_card_flash", {{"file", card.file_name.toStdString()}}));
        text.file = QString::fromStdString(
            texts.t("job_card_file", {{"bytes", grouped(texts, card.bytes)}, {"digest", card.digest.toStdString()}}));
    } else {
        text.what = texts.qt("job_card_erase");
    }
    // The system's name in the interface language, looked up by its id.
    const std::string &system = flasher_core::systems::get(card.system_id).name(texts.language());
    text.target = QString::fromStdString(
        texts.t("job_card_target", {{"system", system}, {"unit", card.unit.toStdString()}}));
    return text;
}

QString duration_text(double seconds)
{
    // Negative times count as zero, and rounding goes to the nearest second: 59.6 gives 60 and so
    // "1 min 00 s".
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole);
    // Seconds are padded to two digits: 65 gives "1 min 05 s".
    return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString transfer_text(const Texts &texts, const flasher_core::TransferCount &count)
{
    // Any step other than writing uses the verifying text.
    const char *key = count.step == flasher_core::TransferStep::writing ? "status_writing_bytes" : "status_verifying_bytes";
    return QString::fromStdString(
        texts.t(key, {{"done", grouped(texts, count.done)}, {"total", grouped(texts, count.total)}}));
}

QString progress_text(const Texts &texts, int percent, std::optional<double> seconds_left)
{
    // The percent shown is held between 0 and 100.
    const std::string shown = std::to_string(std::clamp(percent, 0, 100));
    if (!seconds_left)
        return QString::fromStdString(texts.t("progress_percent", {{"percent", shown}}));
    return QString::fromStdString(texts.t(
        "progress_time_left", {{"percent", shown}, {"time", duration_text(*seconds_left).toStdString()}}));
}

QString elapsed_text(const Texts &texts, const QString &phase, double seconds)
{
    // Whole seconds so far, rounded down: the line ticks once a second.
    const double whole = std::floor(std::max(0.0, seconds));
    return QString::fromStdString(
        texts.t("status_elapsed", {{"phase", phase.toStdString()}, {"time", duration_text(whole).toStdString()}}));
}

QString boot_wait_text(const Texts &texts, const flasher_core::BootWait &wait)
{
    // std::clamp needs limit_s to be zero or more.
    const double elapsed = std::clamp(wait.elapsed_s, 0.0, wait.limit_s);
    // Whole seconds, rounded down so that the counter reaches the limit only when the wait is over.
    const auto shown = static_cast<long long>(std::floor(elapsed));
    // The limit is rounded to the nearest second, and the count shown is capped by it: with a
    // limit of 10 s, 9.99 s shows 9 and 10.0 s shows 10.
    const auto limit = static_cast<long long>(std::llround(wait.limit_s));
    return QString::fromStdString(
        texts.t("status_boot_wait", {{"elapsed", std::to_string(std::min(shown, limit))}, {"limit", std::to_string(limit)}}));
}

QString summary_text(const Texts &texts, const JobSummary &summary)
{
    using Outcome = JobSummary::Outcome;
    using Verification = JobSummary::Verification;
    const std::string time = duration_text(summary.seconds).toStdString();
    switch (summary.outcome) {
    case Outcome::flashed: {
        const char *key =
            summary.verification == Verification::verified ? "summary_flash_verified" : "summary_flash_unverified";
        // Any verification other than verified uses the unverified text.
        return QString::fromStdString(texts.t(key, {{"bytes", grouped(texts, summary.bytes)}, {"time", time}}));
    }
    case Outcome::erased:
        return QString::fromStdString(texts.t("summary_erase", {{"time", time}}));
    case Outcome::written_unverified:
        // simplified() turns the newlines and runs of spaces in the message into single spaces, so
        // the summary stays on one line.
        return QString::fromStdString(texts.t("summary_flash_unverifiable", {{"message", summary.message}})).simplified();
    case Outcome::cancelled:
        return QString::fromStdString(texts.t("summary_cancelled", {{"message", summary.message}})).simplified();
    case Outcome::failed:
        break;
    }
    // failed, and any value outside the listed outcomes, ends here.
    return QString::fromStdString(texts.t("summary_failed", {{"message", summary.message}})).simplified();
}

} // namespace gui
