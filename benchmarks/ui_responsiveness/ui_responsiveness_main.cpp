// Flashes an image (1 MB by default) from the main window on the virtual bench, chip timing model on, and
// measures the longest gap between two ticks of a 10 ms timer on the UI thread during the flash. The
// window must never stall: the target is a gap under 100 ms. Prints its figures; it is not a test.
//
// Usage: ui-responsiveness [SIZE_KB]      (runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_wiring.h"
#include "gui/app_main.h"
#include "gui/firmware_frame.h"
#include "gui/flash_tab.h"
#include "gui/flasher_app.h"

namespace {

constexpr int TICK_MS = 10;
constexpr double TARGET_MS = 100.0;

// Boxes are answered at once; the result box ends the run.
class BenchDialogs : public gui::Dialogs {
public:
    void info(QWidget *, const QString &title, const QString &) override { finish("info", title); }
    void warning(QWidget *, const QString &title, const QString &text) override { finish("warning", title + " : " + text); }
    void error(QWidget *, const QString &title, const QString &text) override { finish("error", title + " : " + text); }
    void error_with_details(QWidget *, const QString &title, const QString &text, const QString &,
                            const QString &) override
    {
        finish("error", title + " : " + text);
    }
    bool ask_yes_no(QWidget *, const QString &, const QString &) override { return false; }
    QString open_file(QWidget *, const QString &, const QStringList &) override { return file; }

    QString file;
    QString result;
    bool success = false;
    bool done = false;

private:
    void finish(const char *kind, const QString &text)
    {
        result = QString::fromLatin1(kind) + " — " + text;
        success = QString::fromLatin1(kind) == "info";
        done = true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    gui::Application app(argc, argv);
    const long size_kb = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    if (size_kb <= 0 || size_kb > 1024) {
        std::fprintf(stderr, "usage: %s [SIZE_KB]   (1 to 1024)\n", argv[0]);
        return 64;
    }
    QTemporaryDir data;
    if (!data.isValid())
        return 73;
    qputenv("APPDATA", data.path().toLocal8Bit()); // the history log of this run stays out of the user's

    const QString image_path = data.filePath("firmware.bin");
    {
        QFile image(image_path);
        if (!image.open(QIODevice::WriteOnly))
            return 73;
        QByteArray bytes(static_cast<int>(size_kb * 1024), '\0');
        std::uint32_t x = 1;
        for (char &b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 16);
        }
        // A program's vector table, so that the start-of-program check lets it through: initial stack in
        // RAM, reset handler (Thumb) inside the image.
        const std::uint32_t vectors[2] = {0x20001000u, 0x08000101u};
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(vectors[i / 4] >> (8 * (i % 4)));
        image.write(bytes);
    }

    bench::BenchSettings settings;
    settings.timing_model = true;
    bench::BenchWiring wiring(settings);
    auto dialogs = std::make_shared<BenchDialogs>();
    dialogs->file = image_path;
    gui::FlasherAppOptions options;
    options.dialogs = dialogs;
    wiring.configure(options);
    gui::FlasherApp window(options);
    window.flash_tab()->firmware_frame()->browse_button()->click();
    // The interfaces are listed in the background once the window is up.
    QElapsedTimer listing;
    listing.start();
    while (window.flash_tab()->targets().empty() && listing.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, TICK_MS);
    if (window.flash_tab()->targets().empty()) {
        std::fprintf(stderr, "the bench's interface was not listed within 10 s\n");
        return 69;
    }

    QElapsedTimer clock;
    std::vector<double> gaps;
    qint64 last_tick_ns = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(TICK_MS);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(static_cast<double>(now - last_tick_ns) / 1e6);
        last_tick_ns = now;
    });
    QObject::connect(&window, &gui::FlasherApp::status_text_changed, [&](const QString &text) {
        std::printf("%8.1f s  %s\n", static_cast<double>(clock.elapsed()) / 1000.0, qPrintable(text));
        std::fflush(stdout);
    });

    std::printf("flashing %ld KB on the virtual bench (Tarsel, STM32F405, timing model on, verify on)\n", size_kb);
    clock.start();
    ticker.start();
    window.flash_tab()->flash_button()->click();
    QEventLoop loop;
    QTimer finished;
    QObject::connect(&finished, &QTimer::timeout, [&] {
        if (dialogs->done)
            loop.quit();
    });
    finished.start(TICK_MS);
    loop.exec();
    ticker.stop();
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;

    std::sort(gaps.begin(), gaps.end());
    const double longest = gaps.empty() ? 0.0 : gaps.back();
    const auto percentile = [&](double p) {
        return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(p * static_cast<double>(gaps.size() - 1))];
    };
    const auto over = [&](double ms) { return std::count_if(gaps.begin(), gaps.end(), [ms](double g) { return g > ms; }); };
    std::printf("result: %s\n", qPrintable(dialogs->result));
    std::printf("flash: %.1f s, %zu ticks of a %d ms timer on the UI thread\n", seconds, gaps.size(), TICK_MS);
    std::printf("gap between ticks: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms (target: under %.0f ms)\n",
                percentile(0.5), percentile(0.99), longest, TARGET_MS);
    std::printf("gaps over 20 ms: %ld, over 50 ms: %ld, over 100 ms: %ld\n", static_cast<long>(over(20)),
                static_cast<long>(over(50)), static_cast<long>(over(100)));
    std::fflush(stdout);
    // As the program does: the window is gone with the process, workers are not waited for.
    std::_Exit(dialogs->success ? 0 : 1);
}
