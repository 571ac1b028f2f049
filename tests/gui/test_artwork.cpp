// The ICO container our artwork renderer writes, and the committed logo and icon.
#include <QBuffer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <algorithm>
#include <gmock/gmock.h>

#include "gui_test_support.h"
#include "ico_writer.h"

using gui_test::colour_distance;

namespace {

QImage sample(int size)
{
    // Opaque indigo with a transparent top-left quadrant and one half-transparent bronze pixel.
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(QColor("#4742C2"));
    // The quadrant covers x and y in [0, size/2), e.g. 0..7 for 16, so (0,0) is transparent while
    // top-right (size-1, 0) stays indigo; a vertically flipped read would swap these corners,
    // which the readback test checks.
    for (int y = 0; y < size / 2; ++y)
        for (int x = 0; x < size / 2; ++x)
            image.setPixelColor(x, y, Qt::transparent);
    // The bottom-right pixel checks that partial alpha survives: its alpha is compared exactly
    // (128), its colour within a distance of 2.
    image.setPixelColor(size - 1, size - 1, QColor(164, 126, 61, 128));
    return image;
}

// Decodes every entry of an ICO byte array in stored order; an unreadable array gives zero
// entries, so callers' size checks fail instead of indexing past the end.
QList<QImage> read_all(const QByteArray &ico)
{
    QBuffer buffer;
    buffer.setData(ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QList<QImage> images;
    for (int i = 0; i < reader.imageCount(); ++i) {
        reader.jumpToImage(i);
        // Converting to ARGB32 lets pixelColor comparisons and the exact QImage equality at the
        // end compare like formats.
        images << reader.read().convertToFormat(QImage::Format_ARGB32);
    }
    return images;
}

} // namespace

TEST(IcoWriter, EveryEntryReadsBackWithItsSizeAndPixels)
{
    const QList<int> sizes{16, 24, 32, 48, 64, 256};
    QList<QImage> images;
    for (int size : sizes)
        images << sample(size);
    const QByteArray ico = artwork::write_ico(images);
    // At least the 6-byte ICO header is required before its first four bytes are read: reserved 0,
    // then type 1 (icon), little-endian.
    ASSERT_GE(ico.size(), 6);
    EXPECT_EQ(ico.left(4), QByteArray("\0\0\1\0", 4));

    const QList<QImage> back = read_all(ico);
    ASSERT_EQ(back.size(), sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const QImage &image = back[i];
        ASSERT_EQ(image.size(), QSize(sizes[i], sizes[i]));
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        EXPECT_EQ(image.pixelColor(sizes[i] - 1, 0), QColor("#4742C2")); // top-right: the rows are not flipped
        const QColor half = image.pixelColor(sizes[i] - 1, sizes[i] - 1);
        EXPECT_EQ(half.alpha(), 128);
        EXPECT_LE(colour_distance(half, QColor(164, 126, 61)), 2);
    }
}

TEST(IcoWriter, RefusesWhatAnIconCannotHold)
{
    // Each call breaks one rule: an empty list, a non-square image, a side above 256, and a null
    // image; each must throw.
    EXPECT_THROW(artwork::write_ico({}), std::invalid_argument);
    EXPECT_THROW(artwork::write_ico({QImage(16, 8, QImage::Format_ARGB32)}), std::invalid_argument);
    EXPECT_THROW(artwork::write_ico({sample(512)}), std::invalid_argument);
    EXPECT_THROW(artwork::write_ico({QImage()}), std::invalid_argument);
}

TEST(Artwork, TheCommittedIconHoldsEverySizeAndTheLogoIsInTheBrandColours)
{
    const QString assets = QStringLiteral(TOVAN_SOURCE_DIR "/assets/");
    const QIcon icon(assets + "logo.ico");
    const QList<QSize> sizes = icon.availableSizes();
    // The same six sizes the writer test round-trips.
    for (int size : {16, 24, 32, 48, 64, 256})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;

    const QImage logo(assets + "logo.png");
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.height(), 80);
    EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0); // transparent background, drawn on the window's white
    EXPECT_TRUE(gui_test::has_colour(logo, logo.rect(), QColor("#4742C2"), 3));
    EXPECT_TRUE(gui_test::has_colour(logo, logo.rect(), QColor("#A47E3D"), 3));
}

TEST(Artwork, TheDesktopIconIsTheIconsLargestEntry)
{
    // Rendered together; a drawing change that re-renders one without the other shows here.
    const QString assets = QStringLiteral(TOVAN_SOURCE_DIR "/assets/");
    const QImage emblem = QImage(assets + "emblem-256.png").convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(emblem.size(), QSize(256, 256));
    QFile ico(assets + "logo.ico");
    ASSERT_TRUE(ico.open(QIODevice::ReadOnly));
    const QList<QImage> entries = read_all(ico.readAll());
    // Located by width, not position, so the order of entries in the file does not matter.
    const auto largest = std::find_if(entries.begin(), entries.end(),
                                      [](const QImage &image) { return image.width() == 256; });
    ASSERT_NE(largest, entries.end());
    // Both sides are ARGB32, so any re-render of one file without the other makes this exact
    // comparison fail.
    EXPECT_EQ(*largest, emblem);
}
