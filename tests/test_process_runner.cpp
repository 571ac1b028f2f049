// The QProcess runner with small shell children: arguments stay whole, output arrives in segments, and no
// child outlives a time limit.
#include <QElapsedTimer>
#include <QtGlobal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "flasher_core/process_runner.h"

#ifdef Q_OS_UNIX
namespace {

namespace pr = flasher_core::process_runner;
using Segments = std::vector<std::pair<std::string, pr::SegmentEnd>>;

// Runs script with "sh" as $0, so each extra argument becomes $1, $2, ... exactly as given,
// without word splitting.
pr::Command sh(const QString &script, QStringList args = {})
{
    return {QStringLiteral("sh"), QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args};
}

// Runs the command in streaming mode, collecting each segment with how it ended; the exit code is
// written only when code is given.
Segments stream(pr::QtProcessRunner &runner, const pr::Command &command, int *code = nullptr,
                pr::StreamLimits limits = {})
{
    Segments out;
    const int c = runner.run_streaming(command, limits, [&](const std::string &s, pr::SegmentEnd e) { out.emplace_back(s, e); });
    if (code)
        *code = c;
    return out;
}

TEST(QtProcessRunner, ArgumentsWithSpacesStayWholeAndNoShellReadsThem)
{
    pr::QtProcessRunner runner;
    // "$HOME;x" comes back unexpanded, which shows the argument reached the child as a single word
    // that no shell parsed.
    const auto run = runner.run_captured(sh(QStringLiteral("printf '%s|' \"$@\""), {QStringLiteral("a b"), QStringLiteral("$HOME;x")}),
                                         std::chrono::seconds(10));
    EXPECT_EQ(run.standard_output, "a b|$HOME;x|");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(QtProcessRunner, CapturedRunKeepsTheChannelsApartWithTheExitCode)
{
    pr::QtProcessRunner runner;
    // Captured mode keeps stdout and stderr in separate strings and returns the child's exit
    // status, here 3.
    const auto run = runner.run_captured(sh(QStringLiteral("echo out; echo err >&2; exit 3")), std::chrono::seconds(10));
    EXPECT_EQ(run.standard_output, "out\n");
    EXPECT_EQ(run.standard_error, "err\n");
    EXPECT_EQ(run.exit_code, 3);
}

TEST(QtProcessRunner, StreamingMergesAndCutsAtCarriageReturnsAndLineFeeds)
{
    pr::QtProcessRunner runner;
    int code = -2;
    // Streaming merges both channels into one sequence of segments. \r and \n both end a segment
    // and are dropped, and text still pending when output ends gets end_of_output.
    const auto segments = stream(runner, sh(QStringLiteral("printf 'a\\r b\\n'; printf 'err\\n' >&2; printf 'tail'; exit 74")), &code);
    EXPECT_EQ(code, 74);
    const Segments expected{{"a", pr::SegmentEnd::separator},
                            {" b", pr::SegmentEnd::separator},
                            {"err", pr::SegmentEnd::separator},
                            {"tail", pr::SegmentEnd::end_of_output}};
    EXPECT_EQ(segments, expected);
}

TEST(QtProcessRunner, SegmentsArriveWhileTheChildStillRuns)
{
    pr::QtProcessRunner runner;
    QElapsedTimer clock;
    qint64 first_at = -1;
    clock.start();
    // With no limits the run waits for the child; the callback records only when the first segment
    // arrived.
    runner.run_streaming(sh(QStringLiteral("echo first; sleep 1; echo second")), {},
                         [&](const std::string &, pr::SegmentEnd) { if (first_at < 0) first_at = clock.elapsed(); });
    // The first segment arrives well before the child's one-second sleep ends, and the run itself
    // lasts at least that long.
    EXPECT_LT(first_at, 800);
    EXPECT_GE(clock.elapsed(), 900);
}

TEST(QtProcessRunner, MissingProgramCannotStart)
{
    pr::QtProcessRunner runner;
    // Both a bare name not found on PATH and a missing absolute path fail to start, in either
    // mode.
    EXPECT_THROW(runner.run_captured({QStringLiteral("tovan-no-such-tool"), {}}, std::chrono::seconds(5)), pr::ProcessStartError);
    EXPECT_THROW(stream(runner, {QStringLiteral("/nonexistent/tool"), {}}), pr::ProcessStartError);
}

TEST(QtProcessRunner, ProgramIsLookedUpInTheChildsPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The runner looks the program up in the PATH it is given, so even "sh" cannot be found there.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
    pr::QtProcessRunner runner(env);
    EXPECT_THROW(runner.run_captured(sh(QStringLiteral("true")), std::chrono::seconds(5)), pr::ProcessStartError);
}

// Each case must end well before the child would: the limit killed it.
struct LimitCase {
    const char *name;
    const char *script;
    pr::StreamLimits limits;
};

// Lets gtest show a parameter by its name in failure output.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class QtProcessRunnerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(QtProcessRunnerLimits, ChildIsKilledAtTheLimit)
{
    pr::QtProcessRunner runner;
    QElapsedTimer clock;
    clock.start();
    // Each script would run much longer than four seconds, so ending sooner shows the child was
    // killed at its limit.
    EXPECT_THROW(stream(runner, sh(QString::fromLatin1(GetParam().script)), nullptr, GetParam().limits), pr::ProcessTimeout);
    EXPECT_LT(clock.elapsed(), 4000);
}

// StreamLimits starts with a limit on the whole run, then a limit on silence. The first case keeps
// printing, so only the 400 ms total limit can end it. The second closes its output and sleeps, so
// the 400 ms silence limit ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QtProcessRunnerLimits,
    ::testing::Values(
        LimitCase{"TotalLimitWhileOutputKeepsComing", "while true; do echo x; sleep 0.05; done",
                  {std::chrono::milliseconds(400), std::chrono::seconds(60)}},
        LimitCase{"NoExitAfterOutputEnded", "exec >/dev/null 2>&1; sleep 8", {std::nullopt, std::chrono::milliseconds(400)}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QtProcessRunner, CapturedRunIsKilledAtItsLimit)
{
    pr::QtProcessRunner runner;
    QElapsedTimer clock;
    clock.start();
    // The captured run's timeout ends the child the same way, throwing ProcessTimeout instead of
    // waiting out sleep 8.
    EXPECT_THROW(runner.run_captured(sh(QStringLiteral("sleep 8")), std::chrono::milliseconds(300)), pr::ProcessTimeout);
    EXPECT_LT(clock.elapsed(), 4000);
}

// A child that says it will be silent for a while is given that long; one that says nothing is not.
TEST(QtProcessRunner, AnAnnouncedSilenceIsWaitedFor)
{
    pr::QtProcessRunner runner;
    // There is no total limit, and the silence limit is 300 ms unless quiet_after grants more.
    pr::StreamLimits limits{std::nullopt, std::chrono::milliseconds(300)};
    // quiet_after sees each finished segment and may return a longer allowed silence for the gap
    // that follows it; nullopt keeps the normal limit.
    limits.quiet_after = [](const std::string &segment) -> std::optional<pr::Milliseconds> {
        if (segment == "long wait")
            return std::chrono::seconds(5);
        return std::nullopt;
    };
    int code = -2;
    // "long wait" is followed by one second of silence, which is more than 300 ms but within the 5
    // s granted, so the run ends normally with both segments.
    const auto segments = stream(runner, sh(QStringLiteral("echo 'long wait'; sleep 1; echo done")), &code, limits);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments.back().first, "done");
    // The announcement covers the silence after it only.
    EXPECT_THROW(stream(runner, sh(QStringLiteral("echo 'long wait'; echo other; sleep 3")), nullptr, limits),
                 pr::ProcessTimeout);
}

// Stopping from another thread: the child is asked to end, killed when it will not, and the stopping
// thread learns that it is gone.
struct StopCase {
    const char *name;
    const char *script;
    qint64 at_least_ms; // a child that ignores SIGTERM lives on for the grace
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class QtProcessRunnerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(QtProcessRunnerStop, ChildEndsAndTheStopperKnows)
{
    pr::QtProcessRunner runner;
    // The stop object is shared through StreamLimits::stop, so another thread can end the child
    // that run_streaming is waiting on.
    pr::ChildStop stop;
    pr::StreamLimits limits;
    limits.stop = &stop;
    // The promise is set only on "ready", which each script prints once; a second set_value would
    // throw.
    std::promise<void> started;
    auto run = std::async(std::launch::async, [&] {
        return runner.run_streaming(sh(QString::fromLatin1(GetParam().script)), limits,
                                    [&](const std::string &segment, pr::SegmentEnd) {
                                        if (segment == "ready")
                                            started.set_value();
                                    });
    });
    // Stopping begins only after the child has printed "ready", so a running child is what gets
    // stopped.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    QElapsedTimer clock;
    clock.start();
    // stop_now waits up to the given time for the child to be gone and returns whether it is; the
    // grace plus 3 s leaves room for a kill after the grace.
    EXPECT_TRUE(stop.stop_now(pr::STOP_GRACE + std::chrono::seconds(3)));
    const qint64 took = clock.elapsed();
    EXPECT_THROW(run.get(), pr::ProcessStopped);
    // A child that ends on SIGTERM may go at once; one that ignores it lives until the grace runs
    // out, hence at_least_ms of grace minus 100.
    EXPECT_GE(took, GetParam().at_least_ms);
    // Besides the worker thread's error, the stop object stays set: a later run with the same
    // limits is refused with ProcessStopped.
    EXPECT_LT(took, pr::STOP_GRACE.count() + 2500);
    // Nothing starts once stopped.
    EXPECT_THROW(stream(runner, sh(QStringLiteral("echo never")), nullptr, limits), pr::ProcessStopped);
}

// The first script replaces the shell with sleep, which ends on SIGTERM. The second ignores TERM
// and loops, so it only goes when killed after STOP_GRACE.
INSTANTIATE_TEST_SUITE_P(
    Cases, QtProcessRunnerStop,
    ::testing::Values(StopCase{"EndsWhenAsked", "echo ready; exec sleep 30", 0},
                      StopCase{"KilledAfterTheGrace", "trap '' TERM; echo ready; while :; do sleep 0.05; done",
                               pr::STOP_GRACE.count() - 100}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChildStop, WithNoChildRunningTheStopIsImmediate)
{
    pr::ChildStop stop;
    // With no child, stop_now returns true even with no time to wait, and the object is left in
    // its stopping state.
    EXPECT_TRUE(stop.stop_now(std::chrono::milliseconds(0)));
    EXPECT_TRUE(stop.stopping());
    EXPECT_FALSE(stop.child_starting());
}

} // namespace
#endif
