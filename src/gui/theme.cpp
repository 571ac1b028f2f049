/*
 * Builds the window's look from fixed colours in theme.h and brand colours in
 * flasher_core::config: a palette, body fonts and one style sheet whose @-placeholders are filled
 * from a single table. set_role and repolish let a widget's "role" property be changed after it is
 * shown, since property selectors in the sheet only take effect when the widget is polished again.
 * draw_rounded_image renders a rounded rectangle `scale` times larger on a transparent canvas and
 * shrinks it with Lanczos resampling, throwing ThemeError on invalid parameters or a canvas that
 * cannot be allocated.
 */
#include "gui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QWidget>

#include "flasher_core/config.h"
#include "gui/lanczos.h"

namespace gui::theme {

namespace cfg = flasher_core::config;

QFont body_font()
{
    // Same family as the sheet's @BODY, so widgets styled by the sheet and those styled by the
    // palette share one typeface.
    return QFont(QString::fromLatin1(BODY_FAMILY), 10);
}

QFont fallback_logo_font()
{
    QFont font(QString::fromLatin1(BODY_FAMILY), 16);
    font.setBold(true);
    return font;
}

QPalette palette()
{
    // Base takes the window background too, so edit fields and lists stand on the same colour as
    // the window.
    const QColor bg(cfg::THEME_BG);
    const QColor ink(cfg::THEME_INK);
    QPalette p;
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, ink);
    p.setColor(QPalette::Base, bg);
    p.setColor(QPalette::AlternateBase, QColor(PLAIN_BUTTON_BG));
    p.setColor(QPalette::Text, ink);
    p.setColor(QPalette::Button, QColor(PLAIN_BUTTON_BG));
    p.setColor(QPalette::ButtonText, ink);
    p.setColor(QPalette::ToolTipBase, bg);
    p.setColor(QPalette::ToolTipText, ink);
    p.setColor(QPalette::PlaceholderText, QColor(cfg::THEME_MUTED));
    p.setColor(QPalette::Highlight, QColor(cfg::THEME_INDIGO));
    p.setColor(QPalette::HighlightedText, QColor(BUTTON_FG));
    p.setColor(QPalette::Link, QColor(cfg::THEME_INDIGO));
    // Disabled text in the three text roles gets the plain button's disabled grey, the same colour
    // as the sheet's QPushButton:disabled rule.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(PLAIN_BUTTON_DISABLED_FG));
    return p;
}

QString style_sheet()
{
    // Placeholders are filled from one table so every colour has a single source.
    QString qss = QStringLiteral(R"QSS(
QWidget#FlasherApp { background-color: @BG; }

QTabWidget::pane { background-color: @BG; border: 1px solid @LINE; top: 0px; }
QTabWidget::tab-bar { left: 0px; }
QTabBar::tab {
    background-color: @BG; color: @MUTED; border: none;
    font-family: "@HEADING"; font-size: 10pt; font-weight: bold;
    padding: 8px 16px;
}
QTabBar::tab:selected { color: @INDIGO; background-color: @BG; }

QGroupBox {
    background-color: @BG; border: 1px solid @LINE; border-radius: 0px;
    margin-top: 5px; padding: 12px 2px 2px 2px;
    font-family: "@HEADING"; font-size: 9pt; font-weight: bold;
}
QGroupBox[rounded="true"] { border-color: transparent; }
QGroupBox::title {
    subcontrol-origin: margin; subcontrol-position: top left;
    left: 14px; padding: 0px;
    color: @MUTED; background-color: @BG;
}

QLabel, QCheckBox, QRadioButton { color: @INK; }
QLabel[role="footer"] { color: @MUTED; font-family: "@BODY"; font-size: 8pt; font-weight: normal; }
QLabel[role="footer_link"] { color: @INDIGO; font-family: "@BODY"; font-size: 8pt; font-weight: bold; }

QPushButton {
    background-color: @PLAIN; color: @INK; border: none; border-radius: 5px;
    font-family: "@HEADING"; font-size: 10pt; font-weight: 600;
    padding: 6px 14px; min-height: 18px;
}
QPushButton:hover, QPushButton:pressed { background-color: @PLAIN_ACTIVE; }
QPushButton:disabled { color: @PLAIN_DISABLED_FG; }
QPushButton[role="primary"], QPushButton[role="secondary"], QPushButton[role="connected"] { color: @WHITE; }
QPushButton[role="primary"] { background-color: @INDIGO; padding: 14px 16px; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:pressed { background-color: @INDIGO_DARK; }
QPushButton[role="primary"]:disabled { background-color: @PRIMARY_DISABLED; color: @WHITE; }
QPushButton[role="secondary"] { background-color: @BRONZE; padding: 14px 16px; }
QPushButton[role="secondary"]:hover, QPushButton[role="secondary"]:pressed { background-color: @BRONZE_DARK; }
QPushButton[role="secondary"]:disabled { background-color: @SECONDARY_DISABLED; color: @WHITE; }
QPushButton[role="connected"] { background-color: @CONNECTED; }
QPushButton[role="connected"]:hover, QPushButton[role="connected"]:pressed { background-color: @CONNECTED_ACTIVE; }
QPushButton[role="connected"]:disabled { background-color: @CONNECTED_DISABLED; color: @WHITE; }

QProgressBar {
    background-color: @TROUGH; border: none; border-radius: 4px;
    min-height: 8px; max-height: 8px; text-align: center;
}
QProgressBar::chunk { background-color: @INDIGO; border-radius: 4px; }

QLineEdit { lineedit-password-character: 42; }
)QSS");
    // If @INDIGO were replaced first, "@INDIGO_DARK" would become the indigo value followed by
    // "_DARK", which is no colour; the same holds for @PLAIN before @PLAIN_ACTIVE and @CONNECTED
    // before @CONNECTED_DISABLED.
    const std::pair<const char *, QString> values[] = {
        // Longer names first, so that e.g. @INDIGO_DARK is not eaten by @INDIGO.
        {"@PLAIN_DISABLED_FG", QString::fromLatin1(PLAIN_BUTTON_DISABLED_FG)},
        {"@PLAIN_ACTIVE", QString::fromLatin1(PLAIN_BUTTON_ACTIVE_BG)},
        {"@PLAIN", QString::fromLatin1(PLAIN_BUTTON_BG)},
        {"@PRIMARY_DISABLED", QString::fromLatin1(PRIMARY_DISABLED_BG)},
        {"@SECONDARY_DISABLED", QString::fromLatin1(SECONDARY_DISABLED_BG)},
        {"@CONNECTED_ACTIVE", QString::fromLatin1(CONNECTED_ACTIVE_BG)},
        {"@CONNECTED_DISABLED", QString::fromLatin1(CONNECTED_DISABLED_BG)},
        {"@CONNECTED", QString::fromLatin1(CONNECTED_BG)},
        {"@INDIGO_DARK", QString::fromLatin1(cfg::THEME_INDIGO_DARK)},
        {"@INDIGO", QString::fromLatin1(cfg::THEME_INDIGO)},
        {"@BRONZE_DARK", QString::fromLatin1(cfg::THEME_BRONZE_DARK)},
        {"@BRONZE", QString::fromLatin1(cfg::THEME_BRONZE)},
        {"@LINE", QString::fromLatin1(cfg::THEME_LINE)},
        {"@MUTED", QString::fromLatin1(cfg::THEME_MUTED)},
        {"@INK", QString::fromLatin1(cfg::THEME_INK)},
        {"@BG", QString::fromLatin1(cfg::THEME_BG)},
        {"@TROUGH", QString::fromLatin1(PROGRESS_TROUGH)},
        {"@WHITE", QString::fromLatin1(BUTTON_FG)},
        {"@HEADING", QString::fromLatin1(HEADING_FAMILY)},
        {"@BODY", QString::fromLatin1(BODY_FAMILY)},
    };
    // Each name is replaced everywhere in the sheet in table order; a placeholder missing from the
    // table stays literally in the sheet.
    for (const auto &[name, value] : values)
        qss.replace(QLatin1String(name), value);
    return qss;
}

void set_role(QWidget *widget, const char *role)
{
    if (!widget)
        return;
    // A null role stores an empty string, which matches no [role="..."] rule, so the widget falls
    // back to the plain rules.
    widget->setProperty(ROLE_PROPERTY, role ? QString::fromLatin1(role) : QString());
    // Qt does not re-evaluate property selectors when a dynamic property changes; without this the
    // new role would show only after the next restyle.
    repolish(widget);
}

void repolish(QWidget *widget)
{
    // A widget not yet polished takes its rules when it first is; only a restyle needs a new polish.
    if (!widget->testAttribute(Qt::WA_WState_Polished))
        return;
    // Unpolish then polish makes the style recompute the sheet's rules for the widget; update()
    // repaints it with them.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QImage draw_rounded_image(QSize size, double radius, const QColor &fill, const std::optional<QColor> &outline,
                          int outline_width, int scale)
{
    // A zero or negative size or scale, a negative radius or a negative outline width is rejected
    // before any allocation.
    if (size.width() <= 0 || size.height() <= 0 || scale <= 0 || radius < 0 || outline_width < 0)
        throw ThemeError("Paramètres d'image arrondie invalides");
    // For example, a 40×30 image at scale 4 is drawn on a 160×120 canvas.
    const int w = size.width() * scale;
    const int h = size.height() * scale;
    QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
    // A null image means the canvas could not be allocated, for instance when size times scale is
    // very large.
    if (canvas.isNull())
        throw ThemeError("Mémoire insuffisante pour l'image arrondie");
    // Transparent corners outside the rounded shape stay clear after the shrink.
    canvas.fill(Qt::transparent);
    {
        // The painter lives in its own block so painting has ended before the canvas is resized.
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The pen is centred on the path: inset by half its width so the whole outline stays on the canvas,
        // as a shape drawn from pixel 0 to pixel w − 1 inclusive does.
        const double pen = outline ? static_cast<double>(outline_width) * scale : 0.0;
        // Worked example: outline_width 1 at scale 4 gives a 4-pixel pen, so the 160×120 canvas is
        // inset by 2 on every side; a radius of 6 becomes 6·4 − 2 = 22.
        const QRectF rect = QRectF(0, 0, w, h).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
        const double r = std::max(0.0, radius * scale - pen / 2);
        painter.setBrush(fill);
        // With an outline but width 0 no pen is drawn, and the rectangle is not inset because pen
        // is 0.
        if (outline && outline_width > 0)
            painter.setPen(QPen(*outline, pen, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        else
            painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(rect, r, r);
    }
    // Drawing large and shrinking gives smoother curved edges than drawing at the final size.
    return lanczos::resize(canvas, size.width(), size.height());
}

} // namespace gui::theme
