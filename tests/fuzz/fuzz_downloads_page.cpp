// The company website's downloads page and the names in its packs, as the import reads them.
//
// Properties: reading a page ends in a list of .zip links or a FirmwareImportError, never anything else;
// every link's href ends in .zip once its query is cut; a cached file name made from any pack URL and any
// entry name is a plain file name: no folder separator, no drive, nothing that leaves the cache folder.
#include <QByteArray>
#include <QString>
#include <exception>

#include "flasher_core/firmware_import.h"
#include "fuzz_support.h"

namespace {

namespace fi = flasher_core::firmware_import;

void check_name(const QString &zip_url, const QString &entry_name)
{
    const QString name = fi::detail::safe_local_name(zip_url, entry_name);
    FUZZ_CHECK(!name.isEmpty(), "a cached name is never empty");
    FUZZ_CHECK(!name.contains('/') && !name.contains('\\') && !name.contains(':'), "no folder and no drive");
    FUZZ_CHECK(name != "." && name != "..", "never the folder itself or its parent");
    for (const QChar c : name)
        FUZZ_CHECK(c.unicode() >= 0x20, "no control character");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first line is an entry name inside a pack; the rest is the page.
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype end_of_line = input.indexOf('\n');
    const QString entry = QString::fromUtf8(end_of_line < 0 ? input : input.left(end_of_line));
    const QByteArray page = end_of_line < 0 ? QByteArray() : input.mid(end_of_line + 1);

    std::vector<fi::detail::Link> links;
    try {
        links = fi::detail::extract_zip_links(page);
    } catch (const fi::FirmwareImportError &) {
        return 0;
    } catch (const std::exception &) {
        FUZZ_CHECK(false, "a page fails only with FirmwareImportError");
    }
    check_name(QStringLiteral("https://www.example.com/telechargements/pack.zip"), entry);
    for (const auto &link : links) {
        const QString href = QString::fromStdString(link.href);
        FUZZ_CHECK(href.section('?', 0, 0).endsWith(".zip", Qt::CaseInsensitive), "only .zip links are kept");
        check_name(href, entry);
        check_name(href, QString::fromStdString(link.text));
    }
    return 0;
}
