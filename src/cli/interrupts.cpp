#include "interrupts.h"

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "flasher_core/app_data.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/report_text.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace tovan::cli {

namespace {

// Touched from signal handlers: lock-free atomics only. JobStop::request() is a store to such an atomic.
std::atomic<int> interrupts{0};
std::atomic<bool> job_running{false};
std::atomic<flasher_core::JobStop *> current_job{nullptr};
std::atomic<bool> leaving_abnormally{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free
              && std::atomic<flasher_core::JobStop *>::is_always_lock_free);

// Wakes the command line's loop (async-signal-safe).
void wake_interrupt_wait_from_handler();

// Counts one or more interrupts during a job and passes them on at once: the job is asked to stop from
// here, and the loop that answers a second interrupt is woken.
void count_interrupts(int count)
{
    interrupts.fetch_add(count);
    if (flasher_core::JobStop *stop = current_job.load())
        stop->request();
    wake_interrupt_wait_from_handler();
}

void write_stderr(const char *text)
{
#ifdef Q_OS_WIN
    _write(2, text, static_cast<unsigned int>(std::strlen(text)));
#else
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
#endif
}

#ifdef Q_OS_WIN
DWORD WINAPI end_after(LPVOID seconds)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(seconds)) * 1000);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}
#endif

// Ends the program at `seconds` from now whatever it is doing: the abnormal end's last act must not hang.
void arm_deadline(unsigned seconds)
{
#ifdef Q_OS_WIN
    const HANDLE killer =
        CreateThread(nullptr, 0, end_after, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(seconds)), 0, nullptr);
    if (killer)
        CloseHandle(killer);
#else
    std::signal(SIGALRM, SIG_DFL);
    alarm(seconds);
#endif
}

// The last act of a program ending abnormally: the job asked to stop, the pins of the unit it holds
// released, the history line. Only the first call acts; a failure inside it ends the program as it
// would have ended.
void leave_abnormally(const std::string &what) noexcept
{
    if (leaving_abnormally.exchange(true))
        return;
    arm_deadline(3);
    write_stderr(("Arrêt anormal du programme (" + what + ").\n").c_str());
    flasher_core::JobStop *stop = current_job.load();
    if (!stop)
        return; // no job: no unit held, nothing to release
    stop->request();
    const flasher_core::UnitRelease release = stop->release_unit_now();
    if (release == flasher_core::UnitRelease::released)
        write_stderr("Broches BOOT0/RESET du calculateur relâchées. Le calculateur n'a peut-être pas été flashé "
                     "entièrement : flashe-le à nouveau.\n");
    else if (release == flasher_core::UnitRelease::unconfirmed)
        write_stderr((std::string(flasher_core::mcp2221_control::RELEASE_UNCONFIRMED_ADVICE) + "\n").c_str());
    else if (release == flasher_core::UnitRelease::dfu_stopped || release == flasher_core::UnitRelease::dfu_not_stopped)
        write_stderr((std::string(flasher_core::DFU_LEFT_ADVICE) + "\n").c_str());
    try {
        flasher_core::app_data::append_history(flasher_core::report_text::abnormal_end_line(what, release));
    } catch (...) {
    }
}

[[noreturn]] void on_terminate()
{
    std::string what = "std::terminate";
    if (const std::exception_ptr failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            what = std::string("exception non rattrapée : ") + e.what();
        } catch (...) {
            what = "exception non rattrapée";
        }
    }
    leave_abnormally(what);
    std::signal(SIGABRT, SIG_DFL); // the crash handler has nothing left to do
    std::abort();
}

std::string signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
#ifndef Q_OS_WIN
    case SIGBUS: return "SIGBUS";
#endif
    default: return "signal " + std::to_string(signal_number);
    }
}

#ifdef Q_OS_WIN
const int CRASH_SIGNALS[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT};
#else
const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
#endif

extern "C" void on_crash(int signal_number)
{
    for (const int s : CRASH_SIGNALS)
        std::signal(s, SIG_DFL); // a crash inside the release ends the program
    leave_abnormally(signal_name(signal_number));
    std::raise(signal_number); // delivered once this handler returns (a fault: when it recurs)
}

#ifdef Q_OS_WIN
HANDLE wake_event = nullptr; // auto-reset

void wake_interrupt_wait_from_handler()
{
    if (wake_event)
        SetEvent(wake_event);
}

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!job_running.load())
            return FALSE; // the default handler ends the program
        count_interrupts(1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (!job_running.load())
            return FALSE;
        // Windows ends the process when this returns: let the main thread release the unit first.
        count_interrupts(2);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return TRUE;
    default:
        return FALSE;
    }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *info)
{
    char code[32];
    std::snprintf(code, sizeof code, "exception 0x%08lX",
                  info && info->ExceptionRecord ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode)
                                                : 0ul);
    leave_abnormally(code);
    return EXCEPTION_CONTINUE_SEARCH;
}
#else
int wake_pipe[2] = {-1, -1};

void wake_interrupt_wait_from_handler()
{
    if (wake_pipe[1] < 0)
        return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1); // full: a wake-up is pending anyway
    errno = saved;
}

extern "C" void on_interrupt(int signal_number)
{
    if (!job_running.load()) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    count_interrupts(1);
}

extern "C" void on_broken_pipe(int)
{
    // The write that raised it fails with EPIPE, and the command line goes on.
}

void handle(int signal_number, void (*handler)(int), int flags = 0)
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes carry on: the bootloader line's timing is the job's business.
    action.sa_flags = SA_RESTART | flags;
    sigaction(signal_number, &action, nullptr);
}
#endif

} // namespace

void install_interrupt_handlers()
{
    std::set_terminate(on_terminate);
#ifdef Q_OS_WIN
    wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    SetUnhandledExceptionFilter(on_unhandled_exception);
    for (const int s : CRASH_SIGNALS)
        std::signal(s, on_crash);
#else
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1; // the loop then polls
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        handle(s, on_interrupt);
    handle(SIGPIPE, on_broken_pipe);
    for (const int s : CRASH_SIGNALS)
        handle(s, on_crash);
#endif
}

int interrupt_count()
{
    return interrupts.load();
}

void set_job_running(bool running)
{
    job_running.store(running);
}

void set_current_job(flasher_core::JobStop *stop)
{
    current_job.store(stop);
}

void wait_for_interrupt(std::chrono::milliseconds timeout)
{
#ifdef Q_OS_WIN
    if (wake_event)
        WaitForSingleObject(wake_event, static_cast<DWORD>(timeout.count()));
    else
        std::this_thread::sleep_for(timeout);
#else
    if (wake_pipe[0] < 0) {
        std::this_thread::sleep_for(timeout);
        return;
    }
    pollfd wake{wake_pipe[0], POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) {
        char drained[64];
        while (::read(wake_pipe[0], drained, sizeof drained) > 0) {
        }
    }
#endif
}

void wake_interrupt_wait()
{
    wake_interrupt_wait_from_handler();
}

} // namespace tovan::cli
