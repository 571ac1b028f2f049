// What the window's first paint needs without touching a widget: the rounded frame image and the logo. They are
// drawn and read on the start-up worker thread while the UI thread builds the widgets (the start-up time is
// mostly font loading there): the frame image first, which the tabs' frames take as they are made, so that
// they are styled once. The window's icon (its reader loads an image plugin) and the interfaces come once the
// window has been painted.
#pragma once

#include <QImage>
#include <QList>
#include <exception>
#include <optional>

#include "gui/theme.h"

namespace gui::startup {

struct FrameImage {
    bool requested = false;   // the image-drawing facility is present
    QImage image;
    std::exception_ptr error; // drawing it failed
};

// Safe on any thread.
FrameImage draw_frame_image(const theme::ImageDrawingFn &image_drawing);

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
