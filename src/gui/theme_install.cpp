// Installing the theme on the window: Fusion, palette, fonts, style sheet, rounded frame outline.
#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "flasher_core/config.h"
#include "gui/flasher_app.h"
#include "gui/widgets.h"

namespace gui {

namespace cfg = flasher_core::config;

void FlasherApp::apply_theme()
{
    // Fusion draws backgrounds, borders and text in the colours it is given; without it the platform
    // style remains and the rest still applies.
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(fusion);
    }
    QApplication::setPalette(theme::palette());
    QApplication::setFont(theme::body_font());
    setPalette(theme::palette());
    setFont(theme::body_font());
    setStyleSheet(theme::style_sheet());
    // The rounded frame outline is drawn with the start-up work and installed by finish_startup().
}

QImage FlasherApp::make_rounded_image(const theme::ImageDrawingFn &image_drawing, QSize size, double radius,
                                      const QColor &fill, const std::optional<QColor> &outline, int outline_width,
                                      int scale)
{
    QImage image = image_drawing(size, radius, fill, outline, outline_width, scale);
    if (image.isNull() || image.size() != size)
        throw theme::ThemeError("Image de cadre arrondi non conforme");
    return image;
}

void FlasherApp::install_rounded_labelframe_style(const QImage &image, int border)
{
    if (border <= 0 || 2 * border >= std::min(image.width(), image.height()))
        throw theme::ThemeError("Bordure de cadre arrondi incompatible avec la taille de l'image");
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        throw theme::ThemeError("Conversion de l'image de cadre arrondi impossible");
    theme_images_.push_back(pixmap);
    frame_border_image_ = pixmap;
    frame_border_ = border;
    for (LabelledFrame *frame : findChildren<LabelledFrame *>())
        apply_frame_border(frame);
}

void FlasherApp::apply_frame_border(LabelledFrame *frame)
{
    if (frame_border_image_.isNull())
        return;
    frame->set_border_image(frame_border_image_, frame_border_);
    // The frame paints the outline itself; the style sheet keeps only its title and spacing.
    frame->setProperty(theme::ROUNDED_PROPERTY, true);
    theme::repolish(frame);
}

} // namespace gui
