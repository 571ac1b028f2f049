// A firmware pack as the import receives it: the input is the .zip a Tarsel link of the downloads page
// leads to, handed over by an HTTP client held in memory, and the import writes into a data folder of
// its own for each input.
//
// Properties: the import ends in a list of records or a FirmwareImportError, never anything else; whatever
// the entry names ("..", backslashes, drives, control characters) and whatever sizes the archive claims,
// every file written lies directly in the system's cache folder, none is larger than the entry limit and
// together they stay within the pack's limit; on success each record names a file of its own, holding as
// many bytes as it says, and nothing else was written.
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <exception>
#include <vector>

#include "flasher_core/app_data.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/http_client.h"
#include "fuzz_support.h"

namespace {

namespace fi = flasher_core::firmware_import;
namespace http = flasher_core::http;

constexpr char COMPANY_URL[] = "https://www.example.com";
constexpr char SYSTEM[] = "tarsel";

// Small limits, so that inputs of a few kilobytes reach them (a deflated entry expands about a
// thousandfold).
fi::ImportLimits fuzz_limits()
{
    fi::ImportLimits limits;
    limits.page_bytes = 4096;
    limits.pack_bytes = 1024 * 1024;
    limits.entry_bytes = 64 * 1024;
    limits.pack_extracted_bytes = 160 * 1024;
    return limits;
}

// The downloads page with one pack, and that pack. Keeps the client's rules the import relies on: an
// unknown address is a 404, a body over the request's limit is refused.
class PackSite final : public http::HttpClient {
public:
    explicit PackSite(QByteArray pack) : pack_(std::move(pack)) {}

    http::HttpResponse get(const http::HttpRequest &request) override
    {
        const QString url = request.url.toString();
        const QString page_url = QString::fromStdString(fi::downloads_page_url(COMPANY_URL));
        http::HttpResponse response{.status = 404, .final_url = request.url, .body = "Not Found"};
        if (url == page_url) {
            response.status = 200;
            response.body = "<ul><li><a href=\"packs/Tarsel_v1.zip\">Tarsel</a></li></ul>";
        } else if (url == page_url + "packs/Tarsel_v1.zip") {
            response.status = 200;
            response.body = pack_;
        }
        if (response.body.size() > request.max_body_bytes)
            throw http::HttpError(http::HttpFailure::body_too_large, "réponse trop volumineuse");
        return response;
    }

private:
    QByteArray pack_;
};

void check_written(const QString &data_dir, const QString &cache_dir, const std::vector<fi::ImportedFirmware> *records,
                   const fi::ImportLimits &limits)
{
    const QString cache = QFileInfo(cache_dir).canonicalFilePath();
    std::int64_t total = 0;
    QSet<QString> files;
    QDirIterator it(data_dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        FUZZ_CHECK(file.canonicalPath() == cache, "every file lies directly in the cache folder");
        FUZZ_CHECK(file.size() <= limits.entry_bytes, "no cached file exceeds the entry limit");
        total += file.size();
        files.insert(file.canonicalFilePath());
    }
    FUZZ_CHECK(total <= limits.pack_extracted_bytes, "the cached files stay within the pack's limit");
    if (records == nullptr)
        return;

    QSet<QString> named;
    for (const fi::ImportedFirmware &record : *records) {
        const QFileInfo file(record.local_path);
        FUZZ_CHECK(file.exists() && file.canonicalPath() == cache, "a record names a file of the cache folder");
        FUZZ_CHECK(file.size() == record.size_bytes, "a record's size is its file's");
        FUZZ_CHECK(!named.contains(file.canonicalFilePath().toCaseFolded()), "each record names a file of its own");
        named.insert(file.canonicalFilePath().toCaseFolded());
        FUZZ_CHECK(!record.display_name.contains(u'/') && !record.display_name.contains(u'\\'),
                   "the shown name has no folder");
    }
    FUZZ_CHECK(static_cast<qsizetype>(records->size()) == files.size(), "nothing is written but the records' files");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QTemporaryDir data_dir;
    FUZZ_CHECK(data_dir.isValid(), "a temporary data folder");
    PackSite site_client(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    const fi::ImportSite site{.client = site_client,
                              .company_url = COMPANY_URL,
                              .data_dir = data_dir.path(),
                              .limits = fuzz_limits()};
    const QString cache_dir = flasher_core::app_data::imported_firmware_dir(data_dir.path(), SYSTEM);

    std::vector<fi::ImportedFirmware> records;
    try {
        records = fi::fetch_available_firmwares(SYSTEM, site);
    } catch (const fi::FirmwareImportError &) {
        check_written(data_dir.path(), cache_dir, nullptr, site.limits);
        return 0;
    } catch (const std::exception &) {
        FUZZ_CHECK(false, "an import fails only with FirmwareImportError");
    }
    check_written(data_dir.path(), cache_dir, &records, site.limits);
    return 0;
}
