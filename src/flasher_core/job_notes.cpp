/*
 * Each function writes at most one note, and only when `log` is set; the wording comes from
 * report_text. Only note_dfu_board_chosen tags its line and returns the untagged text, and
 * note_manual_boot says whether it applied.
 */
#include "flasher_core/job_notes.h"

#include "flasher_core/report_text.h"

namespace flasher_core::job_notes {

void note_several_interfaces(std::size_t count, const LogFn &log)
{
    // A count of 0 or 1 writes nothing.
    if (count > 1 && log)
        log(report_text::several_interfaces_note(count));
}

bool note_manual_boot(const systems::SystemProfile &profile, const LogFn &log)
{
    // The on-screen reminder comes from the phase labels while the job waits for the bootloader.
    if (!profile.waits_for_manual_boot())
        return false;
    if (log)
        log(report_text::manual_boot_note());
    return true;
}

std::string note_dfu_board_chosen(std::size_t count, const std::string &label, const LogFn &log)
{
    std::string note = report_text::dfu_board_chosen_note(count, label);
    if (log)
        log("[info] " + note);
    return note;
}

void note_immediate_exit(UnitRelease release, const LogFn &log)
{
    if (log)
        log(report_text::immediate_exit_line(release));
}

} // namespace flasher_core::job_notes
