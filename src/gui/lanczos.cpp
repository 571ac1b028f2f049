#include "gui/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace gui::lanczos {

namespace {

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// The weights of every output sample of one axis, flattened: output i reads `width` source samples
// from first[i], with weights[i * width + j]; weights past the image edge are 0.
struct Taps {
    int width = 0;
    std::vector<int> first;
    std::vector<float> weights;
};

// Builds the taps for resampling a line of `in` samples to `out` samples. When shrinking, the kernel
// is stretched by the scale factor so that it also acts as the low-pass filter.
Taps make_taps(int in, int out, int lobes)
{
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    const double support = lobes * stretch;
    Taps taps;
    taps.width = std::min(in, static_cast<int>(std::ceil(2 * support)) + 2);
    taps.first.resize(static_cast<size_t>(out));
    taps.weights.assign(static_cast<size_t>(out) * taps.width, 0.0f);
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale; // in source coordinates, pixel centres at k + 0.5
        const int first = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in - taps.width);
        taps.first[static_cast<size_t>(i)] = first;
        float *w = &taps.weights[static_cast<size_t>(i) * taps.width];
        double sum = 0.0;
        for (int j = 0; j < taps.width; ++j) {
            const double v = kernel((first + j + 0.5 - centre) / stretch, lobes);
            w[j] = static_cast<float>(v);
            sum += v;
        }
        // Edges lose part of the kernel; renormalising keeps flat areas flat right up to the border.
        if (sum != 0.0)
            for (int j = 0; j < taps.width; ++j)
                w[j] = static_cast<float>(w[j] / sum);
    }
    return taps;
}

} // namespace

double kernel(double x, int lobes)
{
    if (std::abs(x) >= lobes)
        return 0.0;
    return sinc(x) * sinc(x / lobes);
}

QImage resize(const QImage &source, int width, int height, int lobes)
{
    if (source.isNull())
        throw std::invalid_argument("Image source vide");
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("Taille cible invalide");
    if (lobes < 1 || lobes > 8)
        throw std::invalid_argument("Nombre de lobes invalide");

    const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = src.width();
    const int sh = src.height();

    // Horizontal pass into a float buffer (4 channels, premultiplied), then the vertical pass.
    const Taps htaps = make_taps(sw, width, lobes);
    std::vector<float> mid(static_cast<size_t>(width) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(y));
        float *row = &mid[static_cast<size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const QRgb *p = line + htaps.first[static_cast<size_t>(x)];
            const float *w = &htaps.weights[static_cast<size_t>(x) * htaps.width];
            float a = 0, r = 0, g = 0, b = 0;
            for (int j = 0; j < htaps.width; ++j) {
                a += w[j] * qAlpha(p[j]);
                r += w[j] * qRed(p[j]);
                g += w[j] * qGreen(p[j]);
                b += w[j] * qBlue(p[j]);
            }
            row[x * 4 + 0] = a;
            row[x * 4 + 1] = r;
            row[x * 4 + 2] = g;
            row[x * 4 + 3] = b;
        }
    }

    const Taps vtaps = make_taps(sh, height, lobes);
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    if (out.isNull())
        throw std::runtime_error("Mémoire insuffisante pour l'image");
    std::vector<float> acc(static_cast<size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float *w = &vtaps.weights[static_cast<size_t>(y) * vtaps.width];
        for (int j = 0; j < vtaps.width; ++j) {
            const float *row = &mid[static_cast<size_t>(vtaps.first[static_cast<size_t>(y)] + j) * width * 4];
            for (size_t k = 0; k < acc.size(); ++k)
                acc[k] += w[j] * row[k];
        }
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Lanczos rings: clamp, and keep colour channels within alpha as premultiplication requires.
            const float *c = &acc[static_cast<size_t>(x) * 4];
            const int a = std::clamp(static_cast<int>(std::lround(c[0])), 0, 255);
            auto channel = [a](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, a); };
            line[x] = qRgba(channel(c[1]), channel(c[2]), channel(c[3]), a);
        }
    }
    return out;
}

} // namespace gui::lanczos
