// What the window's first paint needs without touching a widget: the fonts' configuration, the rounded frame
// image and the logo. The start-up time is mostly fonts: where fontconfig finds them, reading its
// configuration runs on a thread of its own from the top of main while Qt starts and the window builds what
// needs no font. The frame image, which the tabs' frames take as they are made so that they are styled once,
// is drawn on the UI thread while that reading runs (the UI thread would wait for it anyway), on a worker
// elsewhere; the logo is read on a worker once the reading has ended. The window's icon (its reader loads an
// image plugin) and the interfaces come once the window has been painted.
#pragma once

#include <QImage>
#include <QList>
#include <exception>
#include <future>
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
// Drawn on the caller's thread when it asks for the result while the fonts' configuration is being read (see
// above), on a thread of its own otherwise.
std::future<FrameImage> start_frame_image(theme::ImageDrawingFn image_drawing);

// Linux with glibc: every first touch of a 4 KiB page of memory is a fault, 3.3 µs each on the development VM,
// and the start touches about 2 MiB of heap, most of it the image the window is painted into. Called first in
// main, this grows the heap by 4 MiB at once and marks the 2 MiB pages within it for large pages, which the system
// maps whole where it allows them (that image then costs a few faults instead of about 400); the heap is given
// back only past 8 MiB free. Elsewhere nothing.
void grow_heap_in_large_pages();

// Where fonts are found through fontconfig, reading its configuration files is most of the fonts' cost, and
// needs no Qt: begun at the top of main, on a thread started on another processor than the caller's where the
// system lets the program choose (a new thread otherwise waits on its creator's processor until the
// scheduler moves one of them, 1 to 2 ms at start-up). Elsewhere nothing.
void begin_font_configuration();
// The UI thread's wait for that reading (at once when none was begun): whoever asks Qt for a font first waits
// here, so that Qt does not read the same files a second time beside it. It stays awake, giving way to other
// threads, for up to 5 ms before it sleeps: woken from sleep, the UI thread ran again 0.5 to 1.5 ms after the
// reading had ended.
void await_font_configuration();

// The system's font list, loaded on a worker thread (QFontDatabase is thread-safe) once the fonts'
// configuration has been read, sleeping until then.
void load_font_database();

std::optional<QImage> read_logo_image();
QList<QImage> read_icon_images();

} // namespace gui::startup
