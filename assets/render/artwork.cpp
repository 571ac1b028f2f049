/*
 * Draws the emblem and the header logo with QPainter into transparent images. Both render
 * functions call draw_emblem, which paints in a 64-unit box: render_emblem scales that box to the
 * requested pixel size, and render_logo scales it to 40 units before placing the wordmark and
 * tagline to its right. Each glyph function builds a filled path that starts at x = 0 and reports
 * its advance width. render_logo sums those widths to size its image. Painting happens on
 * premultiplied images, which are returned converted to plain ARGB32.
 */
#include "artwork.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

namespace artwork {

namespace {

// The emblem in a 64-unit box. `heavy` thickens every stroke for the smallest icon sizes, where the
// regular proportions would fall below one pixel.
void draw_emblem(QPainter &p, bool heavy)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(INDIGO));
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 14, 14);

    const double bar = heavy ? 12 : 9;    // T crossbar thickness
    const double stem = heavy ? 12 : 9;   // T stem width
    const double top = heavy ? 10 : 13;
    const double head_top = heavy ? 33 : 33;
    const double head_half = heavy ? 15 : 13;
    const double head_tip = heavy ? 47 : 46;

    QPainterPath t;
    t.addRect(QRectF(heavy ? 10 : 14, top, heavy ? 44 : 36, bar));
    // The stem starts one unit inside the crossbar and ends one unit inside the arrow head, so the
    // pieces overlap. For example, it runs from y = 21 with height 13, reaching 34, in both
    // variants.
    t.addRect(QRectF(32 - stem / 2, top + bar - 1, stem, head_top - top - bar + 2));
    QPolygonF head;
    head << QPointF(32 - head_half, head_top) << QPointF(32 + head_half, head_top) << QPointF(32, head_tip);
    t.addPolygon(head);
    t.closeSubpath();
    // With WindingFill, simplified() merges the overlapping rectangles and triangle into a single
    // outline before it is filled.
    t.setFillRule(Qt::WindingFill);
    p.setBrush(Qt::white);
    p.drawPath(t.simplified());

    // The chip the arrow writes into.
    p.setBrush(QColor(BRONZE));
    if (heavy)
        p.drawRoundedRect(QRectF(12, 50, 40, 6), 2, 2);
    else
        p.drawRoundedRect(QRectF(15, 50, 34, 5), 2, 2);
}

// Geometric capitals of the wordmark, cap height h and stroke s, each starting at x = 0.
struct Glyph {
    QPainterPath path;
    double width;
};

// Outlines a polyline as a band of the given width. Flat caps cut the ends square across the line,
// and a miter limit of 8 keeps sharp apexes mitred instead of bevelled.
QPainterPath stroked(const QPolygonF &line, double width)
{
    QPainterPath centre;
    centre.addPolygon(line);
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setJoinStyle(Qt::MiterJoin);
    stroker.setMiterLimit(8);
    stroker.setCapStyle(Qt::FlatCap);
    return stroker.createStroke(centre);
}

// Keeps only the part of the path between y = 0 and y = h. The band reaches one unit past each
// side, so a stroke touching x = 0 or x = width is not cut there.
QPainterPath clip_to_band(const QPainterPath &path, double width, double h)
{
    QPainterPath band;
    band.addRect(QRectF(-1, 0, width + 2, h));
    return path.intersected(band);
}

Glyph glyph_t(double h, double s)
{
    const double w = h * 0.82;
    QPainterPath p;
    p.addRect(QRectF(0, 0, w, s));
    p.addRect(QRectF(w / 2 - s / 2, 0, s, h));
    p.setFillRule(Qt::WindingFill);
    return {p.simplified(), w};
}

Glyph glyph_o(double h, double s)
{
    const double w = h * 1.02;
    QPainterPath p;
    p.addEllipse(QRectF(0, 0, w, h));
    // The inner ellipse is inset by s on every side and becomes the hole under OddEvenFill. For h
    // = 20 and s = 4.6, the outer ellipse is 20.4 by 20 and the inner one 11.2 by 10.8.
    p.addEllipse(QRectF(s, s, w - 2 * s, h - 2 * s));
    p.setFillRule(Qt::OddEvenFill);
    return {p, w};
}

Glyph glyph_v(double h, double s)
{
    const double w = h * 0.95;
    QPolygonF line;
    line << QPointF(s * 0.55, -h) << QPointF(w / 2, h + s) << QPointF(w - s * 0.55, -h);
    // Extend the arms past the band and cut them flat, so the top ends are horizontal.
    QPolygonF l2;
    // The slope is chosen so that each arm's centre line crosses y = 0 at 0.55 s from the glyph
    // edge. For h = 20, s = 4.6 and w = 19, the slope is about 0.283, so the extended arm's top
    // point at y = -h lies near x = -3.1.
    const double slope = (w / 2 - s * 0.55) / (h + s);
    l2 << QPointF(w / 2 - slope * (2 * h + s), -h) << QPointF(w / 2, h + s) << QPointF(w / 2 + slope * (2 * h + s), -h);
    (void)line;
    // After clipping to 0..h, the arm tops are cut flat at y = 0, and the apex, which sits at h +
    // s, is cut flat at the baseline.
    return {clip_to_band(stroked(l2, s * 1.1), w, h), w};
}

Glyph glyph_a(double h, double s)
{
    const double w = h * 0.95;
    const double slope = (w / 2 - s * 0.55) / (h + s);
    QPolygonF l;
    // This is the V turned over: the apex sits s above the band, and the legs run to 2h below it.
    // Clipping therefore flattens the apex at the top and leaves the feet 0.55 s from each edge at
    // the baseline.
    l << QPointF(w / 2 - slope * (2 * h + s), 2 * h) << QPointF(w / 2, -s) << QPointF(w / 2 + slope * (2 * h + s), 2 * h);
    QPainterPath p = clip_to_band(stroked(l, s * 1.1), w, h);
    // The crossbar, within the legs.
    QPainterPath bar;
    bar.addRect(QRectF(w * 0.25, h * 0.62, w * 0.5, s * 0.85));
    p = p.united(bar);
    return {p, w};
}

Glyph glyph_n(double h, double s)
{
    const double w = h * 0.86;
    QPainterPath p;
    p.addRect(QRectF(0, 0, s, h));
    p.addRect(QRectF(w - s, 0, s, h));
    QPolygonF diagonal;
    // The diagonal runs from the top of the left stem to the bottom of the right one and is 1.15 s
    // wide horizontally.
    diagonal << QPointF(0, 0) << QPointF(s * 1.15, 0) << QPointF(w, h) << QPointF(w - s * 1.15, h);
    p.addPolygon(diagonal);
    p.closeSubpath();
    p.setFillRule(Qt::WindingFill);
    return {p.simplified(), w};
}

} // namespace

QImage render_emblem(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The scale maps the 64-unit drawing onto the image, for example 0.25 for a 16-pixel icon.
    p.scale(size / 64.0, size / 64.0);
    draw_emblem(p, size <= 24);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage render_logo(int scale)
{
    // Units: the logo is 40 high; the emblem fills that height.
    const double cap = 20;  // wordmark cap height
    const double stroke = 4.6;
    const double gap = 2.6;   // between letters
    // The emblem spans x 0..40 (64 units scaled by 40/64), and an 11-unit space follows before the
    // wordmark.
    const double left = 40 + 11;

    const Glyph glyphs[] = {glyph_t(cap, stroke), glyph_o(cap, stroke), glyph_v(cap, stroke), glyph_a(cap, stroke),
                            glyph_n(cap, stroke)};
    double word_width = 0;
    for (const Glyph &g : glyphs)
        word_width += g.width;
    // Five letters need four gaps.
    word_width += gap * 4;

    // A one-unit margin is added on the right, and the pixel width is rounded up. With the current
    // glyphs the word is 102.4 units wide, so the width is 154.4 units, which becomes 309 pixels
    // at scale 2.
    const double width = left + word_width + 1;
    QImage image(static_cast<int>(std::ceil(width * scale)), 40 * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale, scale);

    p.save();
    p.scale(40 / 64.0, 40 / 64.0);
    draw_emblem(p, false);
    p.restore();

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(INDIGO));
    double x = left;
    // The 20-unit glyphs occupy y 2.5 to 22.5, above the tagline's baseline at 39.
    const double top = 2.5;
    for (const Glyph &g : glyphs) {
        p.save();
        p.translate(x, top);
        p.drawPath(g.path);
        p.restore();
        x += g.width + gap;
    }

    // Tagline, spread to the wordmark's width.
    const QString tagline = QStringLiteral("PROGRAMMER");
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(8);
    const QFontMetricsF metrics(font);
    const double plain = metrics.horizontalAdvance(tagline);
    // The width the plain text lacks is spread over the gaps between letters: nine gaps for the
    // ten letters of the tagline.
    font.setLetterSpacing(QFont::AbsoluteSpacing, (word_width - plain) / (tagline.size() - 1));
    QPainterPath text;
    text.addText(QPointF(left, 39), font, tagline);
    p.setBrush(QColor(BRONZE));
    p.drawPath(text);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace artwork
