#include "interrupts.h"

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tovan::cli {

namespace {

// Touched from signal handlers: lock-free atomics only.
std::atomic<int> interrupts{0};
std::atomic<bool> job_running{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

#ifdef Q_OS_WIN
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!job_running.load())
            return FALSE; // the default handler ends the program
        interrupts.fetch_add(1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (!job_running.load())
            return FALSE;
        // Windows ends the process when this returns: let the main thread release the unit first.
        interrupts.fetch_add(2);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return TRUE;
    default:
        return FALSE;
    }
}
#else
extern "C" void on_signal(int signal_number)
{
    if (!job_running.load()) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    interrupts.fetch_add(1);
}
#endif

} // namespace

void install_interrupt_handlers()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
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

} // namespace tovan::cli
