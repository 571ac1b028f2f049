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

// The weights of one output sample: the source indices it reads and their normalised weights.
struct Tap {
    int first = 0;
    std::vector<double> weights;
};

// Builds the taps for resampling a line of `in` samples to `out` samples. When shrinking, the kernel
// is stretched by the scale factor so that it also acts as the low-pass filter.
std::vector<Tap> make_taps(int in, int out, int lobes)
{
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    const double support = lobes * stretch;
    std::vector<Tap> taps(out);
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale; // in source coordinates, pixel centres at k + 0.5
        const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int last = std::min(in - 1, static_cast<int>(std::ceil(centre + support)));
        Tap &tap = taps[i];
        tap.first = first;
        double sum = 0.0;
        for (int k = first; k <= last; ++k) {
            const double w = kernel((k + 0.5 - centre) / stretch, lobes);
            tap.weights.push_back(w);
            sum += w;
        }
        // Edges lose part of the kernel; renormalising keeps flat areas flat right up to the border.
        if (sum != 0.0)
            for (double &w : tap.weights)
                w /= sum;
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
    const std::vector<Tap> htaps = make_taps(sw, width, lobes);
    std::vector<double> mid(static_cast<size_t>(width) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const Tap &tap = htaps[x];
            double acc[4] = {0, 0, 0, 0};
            for (size_t j = 0; j < tap.weights.size(); ++j) {
                const QRgb p = line[tap.first + static_cast<int>(j)];
                const double w = tap.weights[j];
                acc[0] += w * qAlpha(p);
                acc[1] += w * qRed(p);
                acc[2] += w * qGreen(p);
                acc[3] += w * qBlue(p);
            }
            std::copy(acc, acc + 4, mid.begin() + (static_cast<size_t>(y) * width + x) * 4);
        }
    }

    const std::vector<Tap> vtaps = make_taps(sh, height, lobes);
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    if (out.isNull())
        throw std::runtime_error("Mémoire insuffisante pour l'image");
    for (int y = 0; y < height; ++y) {
        const Tap &tap = vtaps[y];
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (size_t j = 0; j < tap.weights.size(); ++j) {
                const double *p = &mid[(static_cast<size_t>(tap.first + static_cast<int>(j)) * width + x) * 4];
                const double w = tap.weights[j];
                for (int c = 0; c < 4; ++c)
                    acc[c] += w * p[c];
            }
            // Lanczos rings: clamp, and keep colour channels within alpha as premultiplication requires.
            const int a = std::clamp(static_cast<int>(std::lround(acc[0])), 0, 255);
            auto channel = [a](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, a); };
            line[x] = qRgba(channel(acc[1]), channel(acc[2]), channel(acc[3]), a);
        }
    }
    return out;
}

} // namespace gui::lanczos
