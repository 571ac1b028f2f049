// Every way the command line can be ended while a job holds a unit, and what each leaves.
//
// Interrupts: Ctrl-C (SIGINT), SIGTERM, SIGHUP (the terminal closed, a remote login dropped), SIGQUIT
// (Ctrl-\) and, on Windows, Ctrl-C, Ctrl-Break and the console closing. Outside a job an interrupt ends the
// program as it normally would. During a job each one is counted and reaches the job at once, from the
// handler itself (JobStop::request(), an atomic store): the job stops at its next safe point, so an
// interrupt that comes before the erase begins means no erase. The command line's loop is woken at once
// too (a self-pipe on POSIX, an event on Windows): on the second interrupt it releases the unit's pins
// and leaves (see JobStop). On Windows, closing the console gives the program a few seconds at most: it
// counts as two interrupts straight away.
//
// A closed standard output (SIGPIPE, e.g. `| head`): ignored at all times (by a handler that does
// nothing, so that the programs the command line starts, dfu-util, get the default back). A write that
// fails is never fatal to a job: the job goes on and ends as it would have, its history line included.
//
// The remaining ways out, and what they leave:
// - an uncaught exception, std::terminate: the terminate handler asks the job to stop, releases the pins
//   of the unit it holds (BOOT0 low, RESET released, no pulse), writes the history line, then aborts;
// - a crash signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT; an unhandled structured exception on
//   Windows): the same, as a last act of a program that is no longer sound, under a 3-second deadline
//   after which the program ends anyway (a crash inside the bridge's own operation may keep the release
//   from happening, and a stack overflow leaves the handler no stack to run on); then the default action
//   (a core dump where enabled);
// - SIGKILL, the power or the machine failing: nothing can run. The bridge keeps its pins as they were
//   (BOOT0 high, RESET possibly held low): unplugging the ECU's USB cable releases them.
#pragma once

#include <chrono>

namespace flasher_core {
class JobStop;
}

namespace tovan::cli {

void install_interrupt_handlers();
// Interrupts received while a job was running.
int interrupt_count();
// Whether interrupts are counted (a job runs) or end the program (no job).
void set_job_running(bool running);
// The job interrupts ask to stop at once, and whose unit the abnormal ends release; null when none runs.
// It must outlive its registration.
void set_current_job(flasher_core::JobStop *stop);
// Waits until an interrupt comes or wake_interrupt_wait() is called (returns at once if one of them came
// since the last wait), or `timeout` passes.
void wait_for_interrupt(std::chrono::milliseconds timeout);
void wake_interrupt_wait();

} // namespace tovan::cli
