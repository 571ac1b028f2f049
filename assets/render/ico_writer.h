// Writes Windows .ico files: 32-bit BMP entries (with their AND mask) below 256 pixels, a PNG entry at
// 256, as Windows Vista and later expect them.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

namespace artwork {

// One entry per image, in the order given. Images must be square, 1 to 256 pixels, and are converted
// to ARGB32. Throws std::invalid_argument otherwise.
QByteArray write_ico(const QList<QImage> &images);

} // namespace artwork
