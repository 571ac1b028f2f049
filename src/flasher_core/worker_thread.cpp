/*
 * WorkerThread has two implementations, chosen at compile time. A MinGW Windows build starts the
 * body with _beginthreadex and waits on its handle; other builds wrap std::thread. The heap-held
 * Native doubles as the joinable flag: join() waits for the thread, releases the native state and
 * resets the pointer, and both the destructor and move assignment join first.
 */
#include "flasher_core/worker_thread.h"

#include <stdexcept>
#include <system_error>

#if defined(_WIN32) && defined(__MINGW32__)
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>
#else
#include <thread>
#endif

namespace flasher_core {

#if defined(_WIN32) && defined(__MINGW32__)

struct WorkerThread::Native {
    std::function<void()> body;
    HANDLE handle = nullptr;
};

namespace {

unsigned __stdcall run_body(void *arg)
{
    auto *native = static_cast<std::function<void()> *>(arg);
    (*native)();
    return 0;
}

} // namespace

// The body is stored in Native before the thread starts, and the thread gets its address. Because
// Native is on the heap, that address stays valid when the WorkerThread is moved, since only the
// pointer moves.
WorkerThread::WorkerThread(std::function<void()> body) : native_(std::make_unique<Native>())
{
    native_->body = std::move(body);
    const uintptr_t handle = _beginthreadex(nullptr, 0, run_body, &native_->body, 0, nullptr);
    if (handle == 0)
        throw std::system_error(errno, std::generic_category(), "thread");
    native_->handle = reinterpret_cast<HANDLE>(handle);
}

void WorkerThread::join()
{
    if (!native_)
        throw std::logic_error("WorkerThread::join: not joinable");
    WaitForSingleObject(native_->handle, INFINITE);
    // The handle is closed only after the wait, and the reset makes a second join() throw
    // logic_error.
    CloseHandle(native_->handle);
    native_.reset();
}

#else

struct WorkerThread::Native {
    std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> body) : native_(std::make_unique<Native>())
{
    native_->thread = std::thread(std::move(body));
}

void WorkerThread::join()
{
    if (!native_)
        throw std::logic_error("WorkerThread::join: not joinable");
    native_->thread.join();
    native_.reset();
}

#endif

WorkerThread::~WorkerThread()
{
    if (joinable())
        join();
}

// The defaulted move leaves other.native_ null, so the moved-from object is not joinable and its
// destructor does nothing.
WorkerThread::WorkerThread(WorkerThread &&other) noexcept = default;

// The current thread is joined before other's is taken, so a running thread is never dropped
// without a join.
WorkerThread &WorkerThread::operator=(WorkerThread &&other) noexcept
{
    if (this != &other) {
        if (joinable())
            join();
        native_ = std::move(other.native_);
    }
    return *this;
}

} // namespace flasher_core
