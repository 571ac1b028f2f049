#include "flasher_core/process_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>

namespace flasher_core::process_runner {

namespace {

// How long one wait for output lasts before the loop looks at the clock, the stop and the channel again.
constexpr int READ_SLICE_MS = 50;
// Output is taken in pieces of at most this many bytes, so a progress redraw is seen as it comes.
constexpr qint64 READ_CHUNK = 256;
// A killed child is reaped within this time.
constexpr int KILL_WAIT_MS = 5000;
// A child that crashed has no exit code of its own.
constexpr int CRASH_EXIT_CODE = -1;

std::string text(const QString &s) { return s.toStdString(); }

std::string seconds_text(Milliseconds ms)
{
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

bool names_a_folder(const QString &program)
{
#ifdef Q_OS_WIN
    return program.contains(u'/') || program.contains(u'\\');
#else
    return program.contains(u'/');
#endif
}

// The program as the child's own PATH finds it.
QString resolve(const QString &program, const QProcessEnvironment &environment)
{
    if (names_a_folder(program))
        return program;
    const QStringList path = environment.value(QStringLiteral("PATH")).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    const QString found = path.isEmpty() ? QString() : QStandardPaths::findExecutable(program, path);
    if (found.isEmpty())
        throw ProcessStartError("programme introuvable : " + text(program));
    return found;
}

void prepare(QProcess &process, const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
#ifdef Q_OS_WIN
    // A console program started from a windowed one would open a console window for each run.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *args) { args->flags |= CREATE_NO_WINDOW_FLAG; });
#endif
}

void start(QProcess &process, const Command &command, const QProcessEnvironment &environment)
{
    process.start(resolve(command.program, environment), command.arguments);
    if (!process.waitForStarted(-1))
        throw ProcessStartError("démarrage impossible de " + text(command.program) + " ("
                                + text(process.errorString()) + ")");
    process.closeWriteChannel(); // nothing is ever typed to the child
}

void kill_and_reap(QProcess &process)
{
    process.kill();
    process.waitForFinished(KILL_WAIT_MS);
}

// Asked first, so that the child may leave the device as a clean end would; killed when it does not go.
void end_child(QProcess &process)
{
#ifdef Q_OS_WIN
    // terminate() posts WM_CLOSE, which a console program never reads.
    kill_and_reap(process);
#else
    process.terminate();
    if (!process.waitForFinished(static_cast<int>(STOP_GRACE.count())))
        kill_and_reap(process);
#endif
}

// A child counted as running for the ChildStop of a run, from its start to the end of the run.
class Counted {
public:
    explicit Counted(ChildStop *stop, const Command &command) : stop_(stop)
    {
        if (stop_ && !stop_->child_starting())
            throw ProcessStopped(text(command.program) + " n'a pas été lancé : arrêt demandé");
    }
    ~Counted()
    {
        if (stop_)
            stop_->child_ended();
    }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

private:
    ChildStop *stop_;
};

int exit_code_of(const QProcess &process)
{
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : CRASH_EXIT_CODE;
}

// Hands over every complete segment of `pending`, keeping the unterminated rest.
void split_segments(std::string &pending, const SegmentFn &on_segment)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = pending.find_first_of("\r\n", start);
        if (cut == std::string::npos)
            break;
        on_segment(text(QString::fromLocal8Bit(pending.data() + start, static_cast<qsizetype>(cut - start))),
                   SegmentEnd::separator);
        start = cut + 1;
    }
    pending.erase(0, start);
}

} // namespace

bool ChildStop::stop_now(Milliseconds wait)
{
    std::unique_lock lock(mutex_);
    stopping_.store(true);
    return ended_.wait_for(lock, wait, [this] { return !running_; });
}

bool ChildStop::child_starting()
{
    std::lock_guard lock(mutex_);
    if (stopping_.load())
        return false;
    running_ = true;
    return true;
}

void ChildStop::child_ended()
{
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_.notify_all();
}

QtProcessRunner::QtProcessRunner(QProcessEnvironment environment) : environment_(std::move(environment)) {}

CapturedRun QtProcessRunner::run_captured(const Command &command, Milliseconds time_limit)
{
    QProcess process;
    prepare(process, environment_);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    start(process, command, environment_);
    if (!process.waitForFinished(static_cast<int>(std::max<Milliseconds::rep>(time_limit.count(), 1)))) {
        kill_and_reap(process);
        throw ProcessTimeout(text(command.program) + " n'a pas terminé en " + seconds_text(time_limit));
    }
    return {exit_code_of(process), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

int QtProcessRunner::run_streaming(const Command &command, const StreamLimits &limits, const SegmentFn &on_segment)
{
    const Counted counted(limits.stop, command);
    QProcess process;
    prepare(process, environment_);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    start(process, command, environment_);

    std::string pending;
    char chunk[READ_CHUNK];
    qint64 last_output_ms = clock.elapsed();
    Milliseconds quiet_limit = limits.exit_wait;
    const SegmentFn take = [&](const std::string &segment, SegmentEnd end) {
        on_segment(segment, end);
        const std::optional<Milliseconds> announced = limits.quiet_after ? limits.quiet_after(segment) : std::nullopt;
        quiet_limit = announced ? std::max(*announced, limits.exit_wait) : limits.exit_wait;
    };
    auto drain = [&] {
        while (process.bytesAvailable() > 0) {
            const qint64 n = process.read(chunk, READ_CHUNK);
            if (n <= 0)
                break;
            last_output_ms = clock.elapsed();
            pending.append(chunk, static_cast<std::size_t>(n));
            split_segments(pending, take);
        }
    };

    // QProcess does not tell an output pipe closed by a child that lives on from one that is only quiet,
    // so the exit wait runs from the last output received: either way a child that neither writes nor
    // exits for that long is killed.
    for (;;) {
        drain();
        if (process.state() == QProcess::NotRunning)
            break;
        if (limits.stop && limits.stop->stopping()) {
            end_child(process);
            throw ProcessStopped(text(command.program) + " arrêté à la demande");
        }
        const qint64 now = clock.elapsed();
        qint64 slice = READ_SLICE_MS;
        if (limits.time_limit) {
            const qint64 left = limits.time_limit->count() - now;
            if (left <= 0) {
                end_child(process);
                throw ProcessTimeout(text(command.program) + " n'a pas terminé en " + seconds_text(*limits.time_limit));
            }
            slice = std::min(slice, left);
        }
        const qint64 quiet_left = quiet_limit.count() - (now - last_output_ms);
        if (quiet_left <= 0) {
            end_child(process);
            throw ProcessTimeout(text(command.program) + " ne s'est pas terminé " + seconds_text(quiet_limit)
                                 + " après sa dernière sortie");
        }
        slice = std::min(slice, quiet_left);
        process.waitForReadyRead(static_cast<int>(slice));
    }
    drain();
    if (!pending.empty())
        on_segment(text(QString::fromLocal8Bit(pending.data(), static_cast<qsizetype>(pending.size()))),
                   SegmentEnd::end_of_output);
    return exit_code_of(process);
}

} // namespace flasher_core::process_runner
