/*
 * Helpers for the GUI tests that drive a window wired to the virtual bench: deterministic test
 * images, bench settings with chip timing, event-pumping waits, and a BenchWindow whose FlasherApp
 * options are configured by its wiring, with the connection check interval set to
 * CHECK_INTERVAL_MS.
 */
#include "bench_test_support.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QFile>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <thread>

#include "flasher_core/systems.h"

namespace gui_test {

// Same size and seed give the same bytes: a linear congruential step per byte, keeping bits 16 to
// 23 of the state, so seed 0 first gives x = 12345 and byte 0.
Bytes pattern(std::size_t size, std::uint32_t seed)
{
    Bytes data(size);
    std::uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    // Starts like a program for 0x08000000 (stack in SRAM, reset handler right after the two vectors), so
    // the window does not question it.
    const Bytes vectors = {0x00, 0x00, 0x02, 0x20, 0x09, 0x00, 0x00, 0x08};
    // Images under 16 bytes keep only the pseudorandom bytes, with no vector table at their start.
    if (size >= 16)
        std::copy(vectors.begin(), vectors.end(), data.begin());
    return data;
}

bench::BenchSettings real_chip_times()
{
    bench::BenchSettings settings;
    settings.timing_model = true;
    return settings;
}

// qWaitFor keeps handling Qt events while it polls, so the window's own work can advance; false
// means `done` never held before the timeout.
bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    return QTest::qWaitFor(done, timeout_ms);
}

int system_index(const std::string &id)
{
    const auto &order = flasher_core::systems::SYSTEM_ORDER();
    // An unknown id gives the size of SYSTEM_ORDER, one past its last index.
    return static_cast<int>(std::find(order.begin(), order.end(), id) - order.begin());
}

gui::FlasherAppOptions BenchWindow::wired(bench::BenchWiring &wiring, gui::FlasherAppOptions options)
{
    wiring.configure(options);
    options.connection_check_interval_ms = CHECK_INTERVAL_MS;
    return options;
}

BenchWindow::BenchWindow(bench::BenchSettings settings, gui::FlasherAppOptions options)
    : wiring(std::move(settings)), window(wired(wiring, std::move(options)))
{
}

QString BenchWindow::write_image(const Bytes &data, const QString &name)
{
    const QString path = files_.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char *>(data.data()), static_cast<qint64>(data.size()));
    return path;
}

void BenchWindow::choose_file(const QString &path)
{
    dialogs().files.push_back(path);
    click(view().browse_btn);
}

void BenchWindow::click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

bool BenchWindow::connect()
{
    click(window.view().connect_btn);
    return wait_for([&] { return app().connected(); });
}

bool BenchWindow::wait_for_boxes(std::size_t count, int timeout_ms)
{
    return wait_for([this, count] { return dialogs().boxes.size() >= count; }, timeout_ms);
}

bool BenchWindow::catch_reset_pulse()
{
    // Polls pin 1 of the ECU's bridge every millisecond for up to five seconds; the result is the
    // level read after the loop ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ecu().bridge().pin_level(1) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ecu().bridge().pin_level(1) == 0;
}

} // namespace gui_test
