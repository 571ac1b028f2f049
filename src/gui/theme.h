// The window's look: Fusion, one palette, one style sheet whose rules are keyed by a "role" property,
// and the rounded outline of labelled frames drawn from one small image.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

class QWidget;

namespace gui::theme {

// Failure while making or installing the rounded frame outline; never shown, only logged.
class ThemeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Widgets name their look with this dynamic property; the style sheet has one rule set per value.
inline constexpr char ROLE_PROPERTY[] = "role";
inline constexpr char ROLE_PRIMARY[] = "primary";         // flash button
inline constexpr char ROLE_SECONDARY[] = "secondary";     // erase button
inline constexpr char ROLE_CONNECTED[] = "connected";     // connect button while connected
inline constexpr char ROLE_FOOTER[] = "footer";           // footer text, system-selector caption
inline constexpr char ROLE_FOOTER_LINK[] = "footer_link"; // footer website link
// Set (true) on a labelled frame that paints the rounded outline itself.
inline constexpr char ROUNDED_PROPERTY[] = "rounded";

// Fixed colours of the table of roles (the brand colours are in flasher_core::config).
inline constexpr char PLAIN_BUTTON_BG[] = "#F2F2F4";
inline constexpr char PLAIN_BUTTON_ACTIVE_BG[] = "#E6E6EA";
inline constexpr char PLAIN_BUTTON_DISABLED_FG[] = "#A0A0A6";
inline constexpr char PRIMARY_DISABLED_BG[] = "#B9B7E6";
inline constexpr char SECONDARY_DISABLED_BG[] = "#D8C39C";
inline constexpr char CONNECTED_BG[] = "#4CAF50";
inline constexpr char CONNECTED_ACTIVE_BG[] = "#43A047";
inline constexpr char CONNECTED_DISABLED_BG[] = "#BFE2C0";
inline constexpr char BUTTON_FG[] = "#FFFFFF";
inline constexpr char PROGRESS_TROUGH[] = "#ECECEF";
inline constexpr char WARNING_FG[] = "#B00020";

inline constexpr char BODY_FAMILY[] = "Segoe UI";
inline constexpr char HEADING_FAMILY[] = "Segoe UI Semibold";

QFont body_font();          // "Segoe UI" 10 pt
QFont fallback_logo_font(); // "Segoe UI" 16 pt bold, the header text when the logo cannot be shown

QPalette palette();

// The whole style sheet. Labelled frames get a square 1-pixel THEME_LINE border, or a transparent one
// when their "rounded" property is set (they then paint the rounded outline themselves).
QString style_sheet();

// Sets `role` on a widget and makes the style sheet pick it up again.
void set_role(QWidget *widget, const char *role);
// Makes the style sheet look at an already polished widget again after a property change.
void repolish(QWidget *widget);

// The image-drawing facility: a rounded rectangle drawn `scale` times larger on a transparent canvas
// from (0, 0) to (w·scale − 1, h·scale − 1), shrunk to `size` with Lanczos resampling.
using ImageDrawingFn = std::function<QImage(QSize size, double radius, const QColor &fill,
                                            const std::optional<QColor> &outline, int outline_width, int scale)>;

QImage draw_rounded_image(QSize size, double radius, const QColor &fill, const std::optional<QColor> &outline,
                          int outline_width, int scale);

} // namespace gui::theme
