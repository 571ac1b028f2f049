// Renders assets/logo.png, assets/logo.ico and assets/emblem-256.png (scripts/render-artwork).
//
// Usage: render-artwork ASSETS_FOLDER
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "artwork.h"
#include "ico_writer.h"

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ASSETS_FOLDER\n", argv[0]);
        return 64;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    // Twice the header's size, for high-density screens; the window scales it to 40 pixels high.
    const QImage logo = artwork::render_logo(2);
    if (!logo.save(out.filePath(QStringLiteral("logo.png")), "PNG")) {
        std::fprintf(stderr, "cannot write logo.png\n");
        return 74;
    }

    QList<QImage> sizes;
    for (int size : {16, 24, 32, 48, 64, 256})
        sizes << artwork::render_emblem(size);
    QFile ico(out.filePath(QStringLiteral("logo.ico")));
    if (!ico.open(QIODevice::WriteOnly) || ico.write(artwork::write_ico(sizes)) < 0) {
        std::fprintf(stderr, "cannot write logo.ico\n");
        return 74;
    }
    // The desktop entry's icon on Linux, where icons are PNG files.
    const QString emblem = out.filePath(QStringLiteral("emblem-256.png"));
    if (!artwork::render_emblem(256).save(emblem, "PNG")) {
        std::fprintf(stderr, "cannot write emblem-256.png\n");
        return 74;
    }
    std::printf("wrote %s, %s and %s\n", qPrintable(out.filePath(QStringLiteral("logo.png"))),
                qPrintable(ico.fileName()), qPrintable(emblem));
    return 0;
}
