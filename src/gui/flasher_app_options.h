// What the main window is wired to: its dialogs and browser default to Qt's; its platform is always given
// (the program's main passes the real one; the bench, the tests and the benchmarks their own). Nothing
// here is read from the environment or the command line.
#pragma once

#include <QUrl>
#include <functional>
#include <memory>
#include <string>

#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "gui/theme.h"

namespace gui {

class Dialogs;

// The UI-thread timers: the message-queue poll, the connection check and the periodic listing of the
// interfaces (its listing itself runs on a job thread). Listing the serial ports is cheap; listing the DFU
// devices starts dfu-util, which opens each of them: less often.
inline constexpr int QUEUE_POLL_INTERVAL_MS = 100;
inline constexpr int CONNECTION_CHECK_INTERVAL_MS = 2000;
inline constexpr int SERIAL_LISTING_INTERVAL_MS = 2000;
inline constexpr int DFU_LISTING_INTERVAL_MS = 3000;

struct FlasherAppOptions {
    // Message boxes and the file-open dialog; null gives QtDialogs.
    std::shared_ptr<Dialogs> dialogs;
    // Opens a URL in the default browser; empty gives QDesktopServices::openUrl.
    std::function<bool(const QUrl &)> open_url;
    // Image drawing for the rounded frame outlines; empty means the facility is absent (square outlines).
    theme::ImageDrawingFn image_drawing = theme::draw_rounded_image;
    // File drag and drop onto the browse row.
    bool drag_and_drop = true;
    // Show the window at the end of construction (the program does; tests may not need to).
    bool show = true;
    // What the window and its jobs reach: serial ports and their listing, bridges, time. The program's
    // is the real one; the bench and the tests put a virtual ECU or fed listings behind it. One left empty
    // reaches nothing.
    flasher_core::Platform platform;
    // Called on the UI thread whenever a system becomes the selected one: at construction, and on each
    // switch once the previous system's connection is closed and before the new one's interfaces are
    // listed. The bench rebuilds its virtual ECU there.
    std::function<void(const flasher_core::systems::SystemProfile &)> on_system_selected;
    // SHA-256 digest of the advanced-options password (the build's; empty: the tab cannot be unlocked).
    std::string advanced_password_digest = flasher_core::config::ADVANCED_OPTIONS_PASSWORD_HASH;
    // Period of the check that the connected ECU is still plugged in (tests shorten it).
    int connection_check_interval_ms = CONNECTION_CHECK_INTERVAL_MS;
    // Periods of the listing that makes the interface list follow the cables (tests shorten them; 0:
    // listed only when asked).
    int serial_listing_interval_ms = SERIAL_LISTING_INTERVAL_MS;
    int dfu_listing_interval_ms = DFU_LISTING_INTERVAL_MS;
};

} // namespace gui
