// Lanczos resampling of RGBA images, used to shrink shapes drawn large so their curves come out smooth.
#pragma once

#include <QImage>

namespace gui::lanczos {

// Resamples `source` to width × height with a Lanczos window of `lobes` lobes (3 is the usual choice).
// Works on premultiplied alpha so transparent pixels do not bleed their colour into the edges.
// Returns ARGB32_Premultiplied. Throws std::invalid_argument for a null source, a non-positive target
// size or lobes outside 1..8.
QImage resize(const QImage &source, int width, int height, int lobes = 3);

// The Lanczos kernel L(x) = sinc(x)·sinc(x/lobes) for |x| < lobes, 0 outside.
double kernel(double x, int lobes);

} // namespace gui::lanczos
