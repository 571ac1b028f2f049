// Installing the theme on the window: Fusion, palette, fonts, style sheet, rounded frame outline.
#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "gui/flasher_app.h"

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
    setStyleSheet(theme::style_sheet(false));

    if (!options_.image_drawing)
        return;
    try {
        install_rounded_labelframe_style(QColor(cfg::THEME_BG), QColor(cfg::THEME_LINE));
    } catch (...) {
        frame_border_image_ = QPixmap();
        frame_border_ = 0;
        setStyleSheet(theme::style_sheet(false));
        flasher_core::app_data::append_history("[thème] Coins arrondis des cadres désactivés (erreur non bloquante) : "
                                               + flasher_core::diagnostic_str(std::current_exception()));
    }
}

QPixmap FlasherApp::make_rounded_image(QSize size, double radius, const QColor &fill,
                                       const std::optional<QColor> &outline, int outline_width, int scale)
{
    const QImage image = options_.image_drawing(size, radius, fill, outline, outline_width, scale);
    if (image.isNull() || image.size() != size)
        throw theme::ThemeError("Image de cadre arrondi non conforme");
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        throw theme::ThemeError("Conversion de l'image de cadre arrondi impossible");
    theme_images_.push_back(pixmap);
    return pixmap;
}

void FlasherApp::install_rounded_labelframe_style(const QColor &bg, const QColor &line, QSize size, double radius,
                                                  int border)
{
    if (border <= 0 || 2 * border >= std::min(size.width(), size.height()))
        throw theme::ThemeError("Bordure de cadre arrondi incompatible avec la taille de l'image");
    const QPixmap image = make_rounded_image(size, radius, bg, line, 1);
    frame_border_image_ = image;
    frame_border_ = border;
    // Frames now draw the image themselves; the style sheet keeps only their title and spacing.
    setStyleSheet(theme::style_sheet(true));
}

} // namespace gui
