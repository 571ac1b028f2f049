// A thread that runs one function, with std::thread's shape (start at construction, joinable, join).
//
// Windows builds made with mingw-w64 start it as a native Windows thread rather than a POSIX one: when a
// POSIX thread of winpthreads ends, the emulated thread-local storage is freed before the thread_local
// destructors of the DLLs it used run (Qt keeps one for its regular expressions), and the thread crashes as
// it ends. A native thread has its DLLs' destructors run first, at thread detach.
#pragma once

#include <functional>
#include <memory>

namespace flasher_core {

class WorkerThread {
public:
    WorkerThread() = default;
    explicit WorkerThread(std::function<void()> body);
    // Joins a thread still joinable: the function has returned when the object is gone.
    ~WorkerThread();
    WorkerThread(WorkerThread &&other) noexcept;
    WorkerThread &operator=(WorkerThread &&other) noexcept;
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    bool joinable() const { return native_ != nullptr; }
    void join();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace flasher_core
