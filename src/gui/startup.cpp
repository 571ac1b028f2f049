// The part of the window's construction that touches no widget, run on a worker thread, and its
// hand-over to the widgets once they are built.
#include <QFontDatabase>
#include <QImageReader>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/resources.h"
#include "gui/flasher_app.h"

namespace gui {

namespace cfg = flasher_core::config;

namespace {

// Largest icon entry the window loads for itself: the title bar and the task switcher use up to 64
// pixels (at 200 %); the larger entries are for the file manager.
constexpr int ICON_MAX_WINDOW_SIZE = 64;

} // namespace

void FlasherApp::load_font_database()
{
    // Any first use loads it under Qt's lock; the UI thread waits for it only if it needs a font sooner.
    (void)QFontDatabase::families();
}

FlasherApp::StartupWork FlasherApp::prepare_startup(const theme::ImageDrawingFn &image_drawing,
                                                    const flasher_core::port_finder::PortLister &list_ports,
                                                    std::optional<bool> list_bridge_ports)
{
    StartupWork work;
    if (image_drawing) {
        work.frame_requested = true;
        try {
            work.frame_image = make_rounded_image(image_drawing, QSize(FRAME_IMAGE_SIZE, FRAME_IMAGE_SIZE),
                                                  FRAME_RADIUS, QColor(cfg::THEME_BG), QColor(cfg::THEME_LINE), 1);
        } catch (...) {
            work.frame_error = std::current_exception();
        }
    }
    work.logo = read_logo_image();
    work.icon = read_icon_images();
    if (list_bridge_ports)
        work.ports = list_serial_ports(list_ports, *list_bridge_ports);
    return work;
}

std::optional<QImage> FlasherApp::read_logo_image()
{
    QImage image;
    if (!image.load(flasher_core::resources::resource_path(QString::fromUtf8(cfg::APP_LOGO_PNG))))
        return std::nullopt;
    return image;
}

QList<QImage> FlasherApp::read_icon_images()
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

void FlasherApp::finish_startup(StartupWork work)
{
    set_icon(work.icon);
    if (work.frame_requested) {
        try {
            if (work.frame_error)
                std::rethrow_exception(work.frame_error);
            install_rounded_labelframe_style(work.frame_image);
        } catch (...) {
            // The square outline stays; the user sees nothing of it.
            flasher_core::app_data::append_history(
                "[thème] Coins arrondis des cadres désactivés (erreur non bloquante) : "
                + flasher_core::diagnostic_str(std::current_exception()));
        }
    }
    show_logo(work.logo);
    if (work.ports)
        show_ports(std::move(*work.ports));
}

} // namespace gui
