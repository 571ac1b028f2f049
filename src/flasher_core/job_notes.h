// The notes written to the history log around a job rather than by it: before it starts (which unit among
// several, the bootloader to enter by hand), and when the program leaves at once in the middle of one.
#pragma once

#include <cstddef>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/systems.h"

namespace flasher_core::job_notes {

// With several interfaces listed, the selected one is used without asking.
void note_several_interfaces(std::size_t count, const LogFn &log);
// The system's bootloader is entered by hand while the job waits for it. Whether it was noted.
bool note_manual_boot(const systems::SystemProfile &profile, const LogFn &log);
// Several DFU boards and none named: the first listed, `label`, is used. The note, as logged without its tag.
std::string note_dfu_board_chosen(std::size_t count, const std::string &label, const LogFn &log);
// The program leaves at once, the unit's pins released as `release` says.
void note_immediate_exit(UnitRelease release, const LogFn &log);

} // namespace flasher_core::job_notes
