// What the window's first paint needs without touching a widget: the logo and the rounded frame image. It is
// read and drawn on the start-up worker thread, after the font list, while the UI thread builds the widgets
// (the start-up time is mostly font loading there), and used once they exist. The window's icon (its reader
// loads an image plugin) and the interfaces come once the window has been painted.
#pragma once

#include <QImage>
#include <QList>
#include <exception>
#include <optional>

#include "gui/theme.h"

namespace gui::startup {

struct StartupWork {
    std::optional<QImage> logo;     // none: missing or unreadable
    bool frame_requested = false;   // the image-drawing facility is present
    QImage frame_image;
    std::exception_ptr frame_error; // making the frame image failed
};

// Safe on any thread.
StartupWork prepare(const theme::ImageDrawingFn &image_drawing);

// Where fonts are found through fontconfig, reading its configuration files is most of the fonts' cost, and
// needs no Qt: begun on a thread of its own at the top of main, it runs while Qt starts. Elsewhere nothing.
void begin_font_configuration();
// Returns once the reading begun above has ended (at once when none was begun). Whoever asks Qt for a font
// first waits here, so that Qt does not read the same files a second time beside it.
void await_font_configuration();

// The system's font list: the largest single cost of the start, loaded first on the start-up worker thread
// while the UI thread creates the widgets (QFontDatabase is thread-safe).
void load_font_database();

std::optional<QImage> read_logo_image();
QList<QImage> read_icon_images();

} // namespace gui::startup
