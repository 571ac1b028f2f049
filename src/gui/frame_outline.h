// The rounded outline of the labelled frames: an image drawn by the image-drawing facility, shown as a
// nine-part border on every frame of the window, those built before it was installed and those after.
#pragma once

#include <QImage>
#include <QPixmap>
#include <optional>
#include <vector>

#include "gui/theme.h"

class QColor;
class QWidget;

namespace gui {

class LabelledFrame;

class FrameOutline {
public:
    // Image size, corner radius and nine-slice border, in pixels.
    static constexpr int IMAGE_SIZE = 32;
    static constexpr int RADIUS = 6;
    static constexpr int BORDER = 10;

    // The facility's rounded rectangle, checked; ThemeError when it is not the size asked for. Safe on
    // any thread.
    static QImage make_rounded_image(const theme::ImageDrawingFn &image_drawing, QSize size, double radius,
                                     const QColor &fill, const std::optional<QColor> &outline = std::nullopt,
                                     int outline_width = 1, int scale = 4);
    // The frames' outline in the theme's colours. Safe on any thread.
    static QImage draw(const theme::ImageDrawingFn &image_drawing);

    // Outlines every frame under `root` with `image`, and every frame given to apply() from now on.
    // ThemeError when the border does not fit the image or the image cannot be converted.
    void install(QWidget *root, const QImage &image, int border = BORDER);
    // Outlines `frame` when an outline is installed; leaves it square otherwise.
    void apply(LabelledFrame *frame) const;

    bool installed() const { return !pixmap_.isNull(); }
    std::size_t image_count() const { return images_.size(); }

private:
    std::vector<QPixmap> images_;
    QPixmap pixmap_;
    int border_ = 0;
};

} // namespace gui
