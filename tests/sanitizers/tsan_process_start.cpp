// Linked into the test programs of a ThreadSanitizer build only.
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): the child runs in this process's memory, on
// the starting thread's thread-local storage, until it execs. ThreadSanitizer's clone interceptor takes every
// process-making clone for a fork and, in the child, switches off every check of the current thread and marks
// the process as a forked multi-threaded one. With the memory shared, that happens to this process: from then
// on the starting thread's locks go unseen, which shows as races on data it guards (the window's message
// queue), and the next thread started ends the run ("starting new threads after multi-threaded fork").
// Here such a clone leaves out CLONE_VM, so the child gets a copy of the memory, as after fork, which the
// sanitizer handles; the parent still waits for the exec (CLONE_VFORK) as Qt expects.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <csignal>
#include <cstdarg>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    std::va_list rest;
    va_start(rest, arg);
    pid_t *parent_tid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *child_tid = va_arg(rest, pid_t *);
    va_end(rest);

    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    // The next definition: the sanitizer's interceptor, which calls the C library's.
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    const bool makes_process = (flags & CLONE_THREAD) == 0 && (flags & CSIGNAL) == SIGCHLD;
    if (makes_process)
        flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
