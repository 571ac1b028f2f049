/*
 * Packs square images into the bytes of a Windows .ico file. write_ico checks each image, converts
 * it to ARGB32 and encodes it as PNG at 256 pixels or as a BMP entry below that. It then writes
 * the six-byte header, one 16-byte directory record per image, and the entries in the same order,
 * each record holding its entry's byte offset.
 */
#include "ico_writer.h"

#include <QBuffer>
#include <QDataStream>
#include <stdexcept>

namespace artwork {

namespace {

// A BITMAPINFOHEADER, the XOR image bottom-up in BGRA, then the 1-bit AND mask (set where the pixel is
// fully transparent), each mask row padded to 32 bits. The header's height counts both halves.
QByteArray bmp_entry(const QImage &image)
{
    const int size = image.width();
    // Bytes per mask row: one bit per pixel, rounded up to whole 32-bit words. For example, 16 or
    // 32 pixels give 4 bytes, and 48 pixels give 8.
    const int mask_row = ((size + 31) / 32) * 4;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    // The image-size field counts the colour data plus the mask, for example 16·16·4 + 4·16 = 1088
    // bytes at 16 pixels. The resolution and palette fields stay zero.
    s << quint32(40) << qint32(size) << qint32(2 * size) << quint16(1) << quint16(32) << quint32(0)
      << quint32(size * size * 4 + mask_row * size) << qint32(0) << qint32(0) << quint32(0) << quint32(0);
    // Rows are written bottom-up, and each pixel is unpacked into B, G, R, A bytes explicitly
    // rather than copied as a QRgb.
    for (int y = size - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < size; ++x)
            s << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x])) << quint8(qAlpha(line[x]));
    }
    for (int y = size - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QByteArray row(mask_row, '\0');
        for (int x = 0; x < size; ++x)
            if (qAlpha(line[x]) == 0)
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        s.writeRawData(row.constData(), row.size());
    }
    return out;
}

QByteArray png_entry(const QImage &image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw std::runtime_error("PNG encoding failed");
    return out;
}

} // namespace

QByteArray write_ico(const QList<QImage> &images)
{
    if (images.isEmpty())
        throw std::invalid_argument("an icon needs at least one image");
    QList<QByteArray> entries;
    for (const QImage &source : images) {
        if (source.isNull() || source.width() != source.height() || source.width() < 1 || source.width() > 256)
            throw std::invalid_argument("icon images must be square, 1 to 256 pixels");
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        // Only the 256-pixel image is stored as PNG.
        entries << (image.width() == 256 ? png_entry(image) : bmp_entry(image));
    }

    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(images.size());
    // Entries begin after the header and all directory records, for example at 6 + 16·6 = 102
    // bytes for six images.
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const int size = images[i].width();
        // 256 is written as 0 in the one-byte size fields.
        s << quint8(size == 256 ? 0 : size) << quint8(size == 256 ? 0 : size) << quint8(0) << quint8(0)
          << quint16(1) << quint16(32) << quint32(entries[i].size()) << quint32(offset);
        // Each next entry starts where the previous one ends, matching the order in which the
        // entries are written below.
        offset += static_cast<quint32>(entries[i].size());
    }
    for (const QByteArray &entry : entries)
        s.writeRawData(entry.constData(), entry.size());
    return out;
}

} // namespace artwork
