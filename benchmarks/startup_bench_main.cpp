// Start-up benchmark: launches tovan-programmer (its first-paint build, which prints "shown" and ends
// there) and a minimal Qt window program alternately, and prints the median time from launch to the first
// paint of the window, and their ratio (target: at most 1.25).
//
// Usage: startup-bench [RUNS]   (default 15; on Qt's offscreen platform unless QT_QPA_PLATFORM is set)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr double RATIO_TARGET = 1.25;

// Milliseconds from launch to the "shown" line, or nothing when the program did not get there.
std::optional<double> launch(const QString &program, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    if (!process.waitForStarted(10000))
        return std::nullopt;
    QByteArray out;
    while (!out.contains("shown\n")) {
        if (!process.waitForReadyRead(20000))
            break;
        out += process.readAllStandardOutput();
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    process.waitForFinished(10000);
    if (!out.contains("shown\n"))
        return std::nullopt;
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 15;

    QTemporaryDir appdata; // the program writes its history log there, not in the user's folder
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("APPDATA"), appdata.path());

    const QString programs[2] = {QStringLiteral(TOVAN_PROGRAMMER_PATH), QStringLiteral(STARTUP_MINIMAL_PATH)};
    std::vector<double> times[2];
    // One unmeasured launch each, so that both start from a warm disk cache.
    for (const QString &program : programs)
        launch(program, env);
    for (int i = 0; i < runs; ++i) {
        for (int p = 0; p < 2; ++p) {
            const std::optional<double> ms = launch(programs[p], env);
            if (!ms) {
                std::fprintf(stderr, "%s did not show its window\n", qPrintable(programs[p]));
                return 1;
            }
            times[p].push_back(*ms);
        }
    }
    const double program = median(times[0]);
    const double minimal = median(times[1]);
    const double ratio = program / minimal;
    std::printf("runs: %d each, platform: %s\n", runs, qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"))));
    std::printf("tovan-programmer: median %.1f ms (min %.1f, max %.1f)\n", program,
                *std::min_element(times[0].begin(), times[0].end()), *std::max_element(times[0].begin(), times[0].end()));
    std::printf("minimal window:   median %.1f ms (min %.1f, max %.1f)\n", minimal,
                *std::min_element(times[1].begin(), times[1].end()), *std::max_element(times[1].begin(), times[1].end()));
    std::printf("ratio: %.2f (target <= %.2f: %s)\n", ratio, RATIO_TARGET, ratio <= RATIO_TARGET ? "met" : "NOT met");
    return 0;
}
