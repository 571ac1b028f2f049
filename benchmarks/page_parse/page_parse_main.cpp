// Reads downloads pages built to hurt an HTML parser, each as large as the import accepts, and prints for
// each the time taken and the peak memory of the process that read it (one child process per page, so that
// each figure is its own). The figures to compare: a plain page of the same size.
//
//   page-parse            every page, one line each
//   page-parse <shape>    one page, in this process (what the children run)
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "flasher_core/firmware_import.h"

namespace fi = flasher_core::firmware_import;

namespace {

struct Shape {
    const char *name;
    QByteArray unit;   // repeated up to the size limit
    QByteArray prefix; // once, before
};

const Shape SHAPES[] = {
    {"plain-list", "<li><a href=\"notes.pdf\">Notes de version</a></li>\n", "<ul>"},
    {"nested-divs", "<div>", ""},
    {"nested-anchors", "<a>", ""},
    {"formatting-per-paragraph", "<b class=x><i>x</p><p>", "<p>"},
    {"nested-tables", "<table><tr><td>", ""},
    {"many-attributes", "b=1 ", "<a href=x.zip "},
    {"many-links", "<a href=p.zip>T</a>", ""},
};

QByteArray page_of(const Shape &shape)
{
    const qsizetype limit = fi::ImportLimits{}.page_bytes;
    QByteArray page = shape.prefix;
    page.reserve(limit);
    while (page.size() + shape.unit.size() <= limit)
        page += shape.unit;
    return page;
}

// Peak resident memory of this process, in KiB; 0 where the system does not say.
long peak_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

int run_one(const Shape &shape)
{
    const QByteArray page = page_of(shape);
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    try {
        outcome = std::to_string(fi::detail::extract_zip_links(page, fi::ImportLimits{}.page_links).size()) + " liens";
    } catch (const fi::FirmwareImportError &error) {
        outcome = error.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-26s %8lld octets %9.1f ms  pic %7ld Kio (page en mémoire avant lecture : %ld Kio)  %s\n", shape.name,
                static_cast<long long>(page.size()), ms, peak_kib(), before, outcome.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1) {
        for (const Shape &shape : SHAPES)
            if (std::strcmp(argv[1], shape.name) == 0)
                return run_one(shape);
        std::fprintf(stderr, "page-parse: unknown page shape %s\n", argv[1]);
        return 2;
    }
    for (const Shape &shape : SHAPES) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(shape.name)});
        if (!child.waitForFinished(600000) || child.exitCode() != 0)
            std::fprintf(stderr, "page-parse: %s did not finish\n", shape.name);
    }
    return 0;
}
