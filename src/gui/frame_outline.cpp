/*
 * Draws the rounded frame outline through the drawing function it is given, checks the result, and
 * installs it as a nine-slice border on labelled frames. install() converts the image once and
 * outlines the frames already under its root; apply() then serves frames built later, and does
 * nothing until an install has succeeded.
 */
#include "gui/frame_outline.h"

#include <QColor>
#include <QWidget>

#include "flasher_core/config.h"
#include "gui/widgets.h"

namespace gui {

namespace cfg = flasher_core::config;

QImage FrameOutline::make_rounded_image(const theme::ImageDrawingFn &image_drawing, QSize size, double radius,
                                        const QColor &fill, const std::optional<QColor> &outline,
                                        int outline_width, int scale)
{
    QImage image = image_drawing(size, radius, fill, outline, outline_width, scale);
    // A null image or one of another size is refused here, so callers never get a wrong-sized
    // image.
    if (image.isNull() || image.size() != size)
        throw theme::ThemeError("Image de cadre arrondi non conforme");
    return image;
}

QImage FrameOutline::draw(const theme::ImageDrawingFn &image_drawing)
{
    return make_rounded_image(image_drawing, QSize(IMAGE_SIZE, IMAGE_SIZE), RADIUS, QColor(cfg::THEME_BG),
                              QColor(cfg::THEME_LINE), 1);
}

void FrameOutline::install(QWidget *root, const QImage &image, int border)
{
    // With the 32-pixel image, a border of 10 passes (20 < 32); a border of 16 gives 32 and is
    // refused, since it would leave no middle slice.
    if (border <= 0 || 2 * border >= std::min(image.width(), image.height()))
        throw theme::ThemeError("Bordure de cadre arrondi incompatible avec la taille de l'image");
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        throw theme::ThemeError("Conversion de l'image de cadre arrondi impossible");
    // images_ keeps every installed pixmap, so image_count() counts installs, while pixmap_ and
    // border_ hold only the latest.
    images_.push_back(pixmap);
    pixmap_ = pixmap;
    border_ = border;
    for (LabelledFrame *frame : root->findChildren<LabelledFrame *>())
        apply(frame);
}

void FrameOutline::apply(LabelledFrame *frame) const
{
    if (pixmap_.isNull())
        return;
    frame->set_border_image(pixmap_, border_);
    // The frame paints the outline itself; the style sheet keeps only its title and spacing.
    frame->setProperty(theme::ROUNDED_PROPERTY, true);
    theme::repolish(frame);
}

} // namespace gui
