#include "gui/job_status.h"

#include <QLocale>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "gui/texts.h"

namespace gui {

namespace {

double seconds_between(TransferEstimate::Clock::time_point from, TransferEstimate::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Byte counts grouped as the interface language writes them ("65 536", "65,536").
std::string grouped(const Texts &texts, std::uint64_t n)
{
    const QLocale locale(texts.language() == "en" ? QLocale::English : QLocale::French);
    return locale.toString(static_cast<qulonglong>(n)).toStdString();
}

} // namespace

void TransferEstimate::add(const flasher_core::TransferCount &count, Clock::time_point at)
{
    // A new step (verification after writing) is measured on its own: reading back runs at another rate.
    if (!first_ || first_->step != count.step || count.done < first_->done)
        first_ = Mark{count.step, count.done, at};
    last_ = count;
    last_at_ = at;
}

std::optional<double> TransferEstimate::seconds_left() const
{
    if (!first_)
        return std::nullopt;
    const double measured = seconds_between(first_->at, last_at_);
    if (measured < MIN_MEASURED_S || last_.done <= first_->done)
        return std::nullopt;
    const double rate = static_cast<double>(last_.done - first_->done) / measured;
    const std::uint64_t left = last_.total > last_.done ? last_.total - last_.done : 0;
    return static_cast<double>(left) / rate;
}

QString duration_text(double seconds)
{
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole);
    return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString transfer_text(const Texts &texts, const flasher_core::TransferCount &count, std::optional<double> seconds_left)
{
    const char *key = count.step == flasher_core::TransferStep::writing ? "status_writing_bytes" : "status_verifying_bytes";
    std::string text = texts.t(key, {{"done", grouped(texts, count.done)}, {"total", grouped(texts, count.total)}});
    if (seconds_left)
        text = texts.t("status_time_left", {{"progress", text}, {"time", duration_text(*seconds_left).toStdString()}});
    return QString::fromStdString(text);
}

QString boot_wait_text(const Texts &texts, const flasher_core::BootWait &wait)
{
    const double elapsed = std::clamp(wait.elapsed_s, 0.0, wait.limit_s);
    // Whole seconds, rounded down so that the counter reaches the limit only when the wait is over.
    const auto shown = static_cast<long long>(std::floor(elapsed));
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
        return QString::fromStdString(texts.t(key, {{"bytes", grouped(texts, summary.bytes)}, {"time", time}}));
    }
    case Outcome::erased:
        return QString::fromStdString(texts.t("summary_erase", {{"time", time}}));
    case Outcome::failed:
        break;
    }
    return QString::fromStdString(texts.t("summary_failed", {{"message", summary.message}})).simplified();
}

} // namespace gui
