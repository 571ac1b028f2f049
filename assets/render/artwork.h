// Our artwork, drawn with QPainter: the emblem (an indigo tile with a T whose stem is an arrow writing
// into a bronze chip bar) and the header logo (emblem, geometric TOVAN wordmark, PROGRAMMER tagline).
#pragma once

#include <QImage>

namespace artwork {

inline constexpr char INDIGO[] = "#4742C2";
inline constexpr char INDIGO_DARK[] = "#3733A0";
inline constexpr char BRONZE[] = "#A47E3D";

// The emblem as a square icon image of `size` pixels; sizes up to 24 use heavier, pixel-aligned strokes.
QImage render_emblem(int size);

// The header logo, 40 units high, drawn at `scale` pixels per unit on a transparent background.
QImage render_logo(int scale);

} // namespace artwork
