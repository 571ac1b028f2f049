// Child processes, as a small seam: the program runs dfu-util through it, tests may put a recording or a
// scripted runner in its place.
//
// A child is started from a program and an argument list, never through a command shell, so an argument
// with spaces stays one argument. A program named without a folder is looked up in the PATH of the
// environment the child gets, so that environment alone decides which tool runs. On Windows the child
// gets no console window (CREATE_NO_WINDOW).
//
// Both calls block the calling thread until the child is done, and need no event loop: any thread will
// do. A child still running when a time limit is reached, or when another thread stops the run
// (ChildStop), is ended before the call returns; none is left behind on any path.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace flasher_core::process_runner {

using Milliseconds = std::chrono::milliseconds;

// Windows' CREATE_NO_WINDOW creation flag; 0 where there is no such thing.
#ifdef Q_OS_WIN
inline constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0x08000000;
#else
inline constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0;
#endif

// A child that has neither exited nor written anything for this long after its last output is killed.
inline constexpr Milliseconds DEFAULT_EXIT_WAIT{60000};
// A child being stopped is asked to end (SIGTERM; on Windows, where a console program cannot be asked,
// it is ended at once), then killed when it has not ended within this time.
inline constexpr Milliseconds STOP_GRACE{1000};

// what() is a French phrase that callers put after their own words ("Impossible de lancer dfu-util : ").
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The program could not be started (not found, not executable).
class ProcessStartError : public ProcessError {
public:
    using ProcessError::ProcessError;
};
// A time limit ran out; the child has been killed.
class ProcessTimeout : public ProcessError {
public:
    using ProcessError::ProcessError;
};
// The run was stopped from another thread (ChildStop); its child, if one had started, has ended.
class ProcessStopped : public ProcessError {
public:
    using ProcessError::ProcessError;
};

// Stops a job's streaming runs from another thread, at once: no child starts any more, and the one
// running is terminated, then killed after STOP_GRACE. The runner does the stopping on the thread that
// runs the child, so the child is handled by its own QProcess only.
class ChildStop {
public:
    // Any thread. Returns whether no child is left running within `wait`.
    bool stop_now(Milliseconds wait);
    bool stopping() const noexcept { return stopping_.load(); }

    // For runners: whether a child may start (it then counts as running), and that it has ended.
    bool child_starting();
    void child_ended();

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
};

struct Command {
    QString program;
    QStringList arguments;
};

// A child that ran to its end. Its exit code is the caller's to judge.
struct CapturedRun {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// One piece of merged output: the text up to a line feed or a carriage return (the separator dropped),
// or the unterminated text left when the output ended.
enum class SegmentEnd { separator, end_of_output };
using SegmentFn = std::function<void(const std::string &segment, SegmentEnd end)>;

// How long a piece of output allows the child to stay silent after it; none: `exit_wait`.
using QuietAfterFn = std::function<std::optional<Milliseconds>(const std::string &segment)>;

struct StreamLimits {
    std::optional<Milliseconds> time_limit; // the whole run; none: as long as output keeps coming
    Milliseconds exit_wait = DEFAULT_EXIT_WAIT;
    // A child that announces a long silent wait (a mass erase) gets that long after saying so.
    QuietAfterFn quiet_after{};
    // Stops the run from another thread; may be null.
    ChildStop *stop = nullptr;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Runs to the end with standard output and standard error captured apart, within `time_limit`.
    virtual CapturedRun run_captured(const Command &command, Milliseconds time_limit) = 0;

    // Runs with standard error merged into standard output; every segment of the output is handed to
    // `on_segment` as soon as it has arrived, bytes decoded in the system's encoding. Returns the exit
    // code (-1 for a child that crashed). Throws ProcessTimeout when the time limit runs out, or when the
    // child has not exited within the quiet time after its last output (its output ended or it hangs
    // silent); ProcessStopped when `limits.stop` stopped it, or was stopping before it started.
    virtual int run_streaming(const Command &command, const StreamLimits &limits, const SegmentFn &on_segment) = 0;
};

// The QProcess runner. `environment` is what each child gets (by default the program's own).
class QtProcessRunner : public ProcessRunner {
public:
    explicit QtProcessRunner(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

    CapturedRun run_captured(const Command &command, Milliseconds time_limit) override;
    int run_streaming(const Command &command, const StreamLimits &limits, const SegmentFn &on_segment) override;

private:
    QProcessEnvironment environment_;
};

} // namespace flasher_core::process_runner
