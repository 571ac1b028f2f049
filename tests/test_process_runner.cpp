// The QProcess runner with small shell children: arguments stay whole, output arrives in segments, and no
// child outlives a time limit.
#include <QElapsedTimer>
#include <QtGlobal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flasher_core/process_runner.h"

#ifdef Q_OS_UNIX
namespace {

namespace pr = flasher_core::process_runner;
using Segments = std::vector<std::pair<std::string, pr::SegmentEnd>>;

pr::Command sh(const QString &script, QStringList args = {})
{
    return {QStringLiteral("sh"), QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args};
}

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
    const auto run = runner.run_captured(sh(QStringLiteral("printf '%s|' \"$@\""), {QStringLiteral("a b"), QStringLiteral("$HOME;x")}),
                                         std::chrono::seconds(10));
    EXPECT_EQ(run.standard_output, "a b|$HOME;x|");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(QtProcessRunner, CapturedRunKeepsTheChannelsApartWithTheExitCode)
{
    pr::QtProcessRunner runner;
    const auto run = runner.run_captured(sh(QStringLiteral("echo out; echo err >&2; exit 3")), std::chrono::seconds(10));
    EXPECT_EQ(run.standard_output, "out\n");
    EXPECT_EQ(run.standard_error, "err\n");
    EXPECT_EQ(run.exit_code, 3);
}

TEST(QtProcessRunner, StreamingMergesAndCutsAtCarriageReturnsAndLineFeeds)
{
    pr::QtProcessRunner runner;
    int code = -2;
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
    runner.run_streaming(sh(QStringLiteral("echo first; sleep 1; echo second")), {},
                         [&](const std::string &, pr::SegmentEnd) { if (first_at < 0) first_at = clock.elapsed(); });
    EXPECT_LT(first_at, 800);
    EXPECT_GE(clock.elapsed(), 900);
}

TEST(QtProcessRunner, MissingProgramCannotStart)
{
    pr::QtProcessRunner runner;
    EXPECT_THROW(runner.run_captured({QStringLiteral("tovan-no-such-tool"), {}}, std::chrono::seconds(5)), pr::ProcessStartError);
    EXPECT_THROW(stream(runner, {QStringLiteral("/nonexistent/tool"), {}}), pr::ProcessStartError);
}

TEST(QtProcessRunner, ProgramIsLookedUpInTheChildsPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class QtProcessRunnerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(QtProcessRunnerLimits, ChildIsKilledAtTheLimit)
{
    pr::QtProcessRunner runner;
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(stream(runner, sh(QString::fromLatin1(GetParam().script)), nullptr, GetParam().limits), pr::ProcessTimeout);
    EXPECT_LT(clock.elapsed(), 4000);
}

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
    EXPECT_THROW(runner.run_captured(sh(QStringLiteral("sleep 8")), std::chrono::milliseconds(300)), pr::ProcessTimeout);
    EXPECT_LT(clock.elapsed(), 4000);
}

} // namespace
#endif
