#include "gui/startup.h"

#include <QFontDatabase>
#include <QImageReader>
#include <future>
#ifdef TOVAN_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "flasher_core/config.h"
#include "flasher_core/resources.h"
#include "gui/frame_outline.h"

namespace gui::startup {

namespace cfg = flasher_core::config;

namespace {

// Largest icon entry the window loads for itself: the title bar and the task switcher use up to 64
// pixels (at 200 %); the larger entries are for the file manager.
constexpr int ICON_MAX_WINDOW_SIZE = 64;

// Set once by begin_font_configuration(), before any thread that waits for it exists.
std::shared_future<void> font_configuration;

} // namespace

void begin_font_configuration()
{
#ifdef TOVAN_HAVE_FONTCONFIG
    if (!font_configuration.valid())
        font_configuration = std::async(std::launch::async, [] { (void)FcInit(); }).share();
#endif
}

void await_font_configuration()
{
    if (font_configuration.valid())
        font_configuration.wait();
}

void load_font_database()
{
    await_font_configuration();
    // Any first use loads it under Qt's lock; the UI thread waits for it only if it needs a font sooner.
    (void)QFontDatabase::families();
}

FrameImage draw_frame_image(const theme::ImageDrawingFn &image_drawing)
{
    FrameImage frame;
    if (image_drawing) {
        frame.requested = true;
        try {
            frame.image = FrameOutline::draw(image_drawing);
        } catch (...) {
            frame.error = std::current_exception();
        }
    }
    return frame;
}

std::optional<QImage> read_logo_image()
{
    QImage image;
    if (!image.load(flasher_core::resources::resource_path(QString::fromUtf8(cfg::APP_LOGO_PNG))))
        return std::nullopt;
    return image;
}

QList<QImage> read_icon_images()
{
    QImageReader reader(flasher_core::resources::resource_path(QString::fromUtf8(cfg::APP_ICON_ICO)));
    if (!reader.canRead())
        return {};
    QList<QImage> small;
    QList<QImage> large;
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        const bool is_small = reader.size().isValid() && reader.size().width() <= ICON_MAX_WINDOW_SIZE;
        if (!is_small && !small.isEmpty())
            continue;
        const QImage image = reader.read();
        if (!image.isNull())
            (is_small ? small : large) << image;
    }
    // A file holding nothing small still gives its images.
    return small.isEmpty() ? large : small;
}

} // namespace gui::startup
