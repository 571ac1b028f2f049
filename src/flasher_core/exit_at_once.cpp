/*
 * Flushes stdout and stderr, then ends the process with the status, on Windows through
 * TerminateProcess so no library detach runs.
 */
#include "flasher_core/exit_at_once.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace flasher_core {

void exit_at_once(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

} // namespace flasher_core
