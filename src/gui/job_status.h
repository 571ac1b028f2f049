// What the status line says about a flash or erase job besides the core's phase labels: the bytes moved
// with an estimate of the time left, the wait for a bootloader entered by hand, and the one-line summary
// the line keeps once the job's box is closed. Every text comes from the translation tables, so a
// language change can show it again in the new language.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/platform.h"

namespace gui {

class Texts;

// The time left of one transfer step, from the rate measured since the step's first count. Nothing is
// estimated before MIN_MEASURED_S of the step has passed: a rate taken over the first blocks (or over
// the pause between erasing and writing) says little.
class TransferEstimate {
public:
    using Clock = flasher_core::Platform::Clock;
    static constexpr double MIN_MEASURED_S = 1.0;

    void add(const flasher_core::TransferCount &count, Clock::time_point at);
    void reset() { first_.reset(); }
    bool active() const { return first_.has_value(); }
    const flasher_core::TransferCount &last() const { return last_; }
    std::optional<double> seconds_left() const;

private:
    struct Mark {
        flasher_core::TransferStep step;
        std::uint64_t done;
        Clock::time_point at;
    };
    std::optional<Mark> first_;
    flasher_core::TransferCount last_;
    Clock::time_point last_at_;
};

// How a job ended, as the status line keeps it.
struct JobSummary {
    enum class Outcome { flashed, erased, failed };
    enum class Verification { verified, not_asked };
    Outcome outcome = Outcome::failed;
    std::uint64_t bytes = 0;
    Verification verification = Verification::not_asked;
    double seconds = 0.0;
    // The failure's message, as the error box showed it.
    std::string message;
};

// "42 s", "1 min 05 s" (the same in both languages).
QString duration_text(double seconds);
// "Écriture : 12 288 / 65 536 octets — reste environ 8 s"
QString transfer_text(const Texts &texts, const flasher_core::TransferCount &count, std::optional<double> seconds_left);
// The instruction to put the unit into its bootloader, with the seconds waited (never above the limit).
QString boot_wait_text(const Texts &texts, const flasher_core::BootWait &wait);
// One line, whatever the failure's message holds.
QString summary_text(const Texts &texts, const JobSummary &summary);

} // namespace gui
