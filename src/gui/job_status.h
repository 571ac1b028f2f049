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

// The time left of the whole job, from the rate at which its overall fraction has grown since the first
// bytes were moved: writing and verifying are measured together, so the estimate never starts again
// between them. Nothing is estimated before MIN_MEASURED_S has been measured: a rate taken over the first
// blocks says little. The steps before the first bytes (connecting, erasing) are left out of the rate.
class JobEstimate {
public:
    using Clock = flasher_core::Platform::Clock;
    static constexpr double MIN_MEASURED_S = 1.0;

    void add(double fraction, Clock::time_point at);
    void reset() { first_.reset(); }
    std::optional<double> seconds_left() const;

private:
    struct Mark {
        double fraction;
        Clock::time_point at;
    };
    std::optional<Mark> first_;
    Mark last_{};
};

// What the job card says.
struct JobCard {
    enum class Kind { flash, erase };
    Kind kind = Kind::flash;
    QString file_name;       // flash only
    std::uint64_t bytes = 0; // flash only
    QString digest;          // flash only: the start of the file's SHA-256, in hex
    std::string system_id;
    QString unit; // the interface as the list names it
};
struct JobCardText {
    QString what;   // "Flash de firmware.bin"
    QString file;   // "65 536 octets — SHA-256 3f2a9c1b…", empty for an erase
    QString target; // "Système : Tarsel — interface : COM4 — Interface USB Compatible"
};
JobCardText job_card_text(const Texts &texts, const JobCard &card);

// How a job ended, as the status line keeps it.
struct JobSummary {
    // written_unverified: the image is written whole but the chip would not show it back; cancelled: the
    // user stopped the job.
    enum class Outcome { flashed, erased, failed, written_unverified, cancelled };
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
// "Écriture : 12 288 / 65 536 octets"
QString transfer_text(const Texts &texts, const flasher_core::TransferCount &count);
// "42 % — temps restant estimé : 35 s", or "42 %" before an estimate.
QString progress_text(const Texts &texts, int percent, std::optional<double> seconds_left);
// A phase whose length cannot be known, with the time it has lasted: "Effacement en cours... — depuis 9 s".
QString elapsed_text(const Texts &texts, const QString &phase, double seconds);
// The instruction to put the unit into its bootloader, with the seconds waited (never above the limit).
QString boot_wait_text(const Texts &texts, const flasher_core::BootWait &wait);
// One line, whatever the failure's message holds.
QString summary_text(const Texts &texts, const JobSummary &summary);

} // namespace gui
