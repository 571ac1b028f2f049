// Ctrl-C, SIGTERM and, on Windows, the console closing, while a job runs.
//
// Outside a job an interrupt ends the program as it normally would. During a job it is only counted:
// the command line asks the job to stop at its next safe point on the first one, and releases the unit
// and leaves at once on the second (see JobStop). On Windows, closing the console gives the program a few
// seconds at most: it counts as a second interrupt straight away.
#pragma once

namespace tovan::cli {

void install_interrupt_handlers();
// Interrupts received while a job was running.
int interrupt_count();
// Whether interrupts are counted (a job runs) or end the program (no job).
void set_job_running(bool running);

} // namespace tovan::cli
