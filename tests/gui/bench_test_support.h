// The main window wired to the virtual bench, for the window's end-to-end tests: the jobs really flash,
// erase and connect to a simulated ECU on the real clock.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_wiring.h"
#include "gui_test_support.h"

class QAbstractButton;

namespace gui_test {

using Bytes = std::vector<std::uint8_t>;

// Deterministic image contents.
Bytes pattern(std::size_t size, std::uint32_t seed = 1);

// Runs the event loop until `done` holds; false when `timeout_ms` passed first.
bool wait_for(const std::function<bool()> &done, int timeout_ms = 20000);

// The bench with the chip's real programming and erase times, for a job that must still be running when looked at.
bench::BenchSettings real_chip_times();

// Position of a system in the selector.
int system_index(const std::string &id);

class BenchWindow {
public:
    // The connection check runs every 100 ms instead of 2 s, so an unplug is seen at once.
    static constexpr int CHECK_INTERVAL_MS = 100;

    // The window is declared after the bench it is wired to: destroyed first, it stops and waits for its
    // jobs (at their next safe point), so none outlives the test's ECU.
    explicit BenchWindow(bench::BenchSettings settings = {}, gui::FlasherAppOptions options = {});

    gui::FlasherApp &app() { return *window.app; }
    View view() const { return window.view(); }
    gui::FlashTab &tab() const { return window.tab(); }
    RecordingDialogs &dialogs() { return *window.dialogs; }
    tovan::sim::VirtualEcu &ecu() { return wiring.ecu(); }

    QString write_image(const Bytes &data, const QString &name = QStringLiteral("firmware.bin"));
    // Picks the file through the browse button and its dialog, as a user does.
    void choose_file(const QString &path);
    void click(QAbstractButton *button);
    // Connects through the window's button, as a user does; false when no connection came within 20 s.
    bool connect();
    // Waits for the number of boxes shown so far to reach `count`.
    bool wait_for_boxes(std::size_t count, int timeout_ms = 20000);
    // Watches until the running job holds RESET active for its pulse into the bootloader; false after 5 s.
    // The job runs on its own thread: a tight watch, without the event loop, cannot miss the 150 ms pulse.
    bool catch_reset_pulse();

private:
    // The image files a job reads: they outlive the window too.
    QTemporaryDir files_;

public:
    bench::BenchWiring wiring;
    TestWindow window;

private:
    static gui::FlasherAppOptions wired(bench::BenchWiring &wiring, gui::FlasherAppOptions options);
};

} // namespace gui_test
