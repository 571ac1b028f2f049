// Firmware import: the .zip packs of a system, found on the company's downloads page, fetched over HTTPS and
// their .bin entries written into the system's cache folder, where they are flashed like any chosen file.
//
// Everything that comes from outside is bounded: the page, each pack and each entry have a size limit, and a
// cached file is written whole or not at all, so a broken or hostile site can neither exhaust memory or disk
// nor leave a truncated image that looks like firmware. Within one import every record names its own file.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/config.h"
#include "flasher_core/http_client.h"

namespace flasher_core::firmware_import {

// No byte for this long, while connecting or during a transfer, ends the import; a slow link that keeps
// delivering is never cut short.
inline constexpr std::chrono::seconds HTTP_TIMEOUT{20};
// The page and every pack of one import together.
inline constexpr std::chrono::minutes IMPORT_TIME_LIMIT{10};

// System id -> keywords, lower case, words separated by single spaces. Generic systems have none.
const std::map<std::string, std::vector<std::string>> &SYSTEM_KEYWORDS();

// The company URL without trailing "/", then "/telechargements/".
std::string downloads_page_url(const std::string &company_url = config::COMPANY_URL);
// "TOVANProgrammer/1.0 (+<company url>)".
std::string user_agent(const std::string &company_url = config::COMPANY_URL);

struct ImportedFirmware {
    QString display_name;   // the entry's file name in the archive, without folders
    QString local_path;     // the cached copy, flashed like a browsed file
    QString source_zip_url; // absolute URL of its pack
    std::int64_t size_bytes = 0;

    friend bool operator==(const ImportedFirmware &, const ImportedFirmware &) = default;
};

// What made an import fail, for the advice given with the message.
enum class ImportFailure {
    network,     // the site cannot be reached, or the transfer stopped
    certificate, // the site's certificate was refused
    site,        // the site answered, but not with what the import expects (error status, page, limits)
    archive,     // a pack is not a valid archive of firmware images
    disk_full,   // no room left in the cache folder
    storage,     // the cache folder cannot be written for another reason
};

// The translation key of the sentence that tells the user what to do about such a failure.
const char *advice_key(ImportFailure cause);

// Network failure, unreadable page or archive, cache not writable. what() is the user's sentence.
class FirmwareImportError : public std::runtime_error {
public:
    FirmwareImportError(ImportFailure cause, const std::string &message)
        : std::runtime_error(message), cause_(cause) {}
    ImportFailure cause() const { return cause_; }

private:
    ImportFailure cause_;
};

struct ImportLimits {
    std::int64_t page_bytes = 4 * 1024 * 1024;
    // Links to .zip files on the page; a page with more is not the downloads page.
    std::size_t page_links = 10000;
    std::int64_t pack_bytes = 64 * 1024 * 1024;
    // Each .bin entry: no larger than the largest flash of the chip table.
    std::int64_t entry_bytes = default_entry_bytes();
    // All .bin entries of one pack together: many small compressed entries must not fill the disk.
    std::int64_t pack_extracted_bytes = 256 * 1024 * 1024;
    // One import, all packs together: a page of many packs must not fill the disk either.
    std::size_t packs = 64;
    std::size_t files = 256;
    std::int64_t import_bytes = 128 * 1024 * 1024;
    // Room left on the cache folder's disk after each file, so that an import never fills it.
    std::int64_t keep_free_bytes = 64 * 1024 * 1024;

    static std::int64_t default_entry_bytes();
};

// Where the import reads from and writes to. The program uses the defaults; tests and the bench point it at
// their local website and a data folder of their own.
struct ImportSite {
    http::HttpClient &client;
    std::string company_url = config::COMPANY_URL;
    QString data_dir{}; // empty: the per-user data folder
    std::chrono::milliseconds stall_time_limit = HTTP_TIMEOUT;
    std::chrono::milliseconds import_time_limit = IMPORT_TIME_LIMIT;
    ImportLimits limits = {};
};

// Fetches the page and the matching packs and caches every .bin they hold. An empty list is not a failure.
// Blocks on the network: call it from a worker thread. Throws FirmwareImportError.
std::vector<ImportedFirmware> fetch_available_firmwares(const std::string &system_id, const ImportSite &site,
                                                        const LogFn &log = {});

// What the list of imported firmware shows for each record, in order: its display name, followed by its
// pack's file name when another record has the same display name, or by the pack's whole address when the
// pack's file name is shared too; so that no two entries of the list read alike.
std::vector<QString> list_labels(const std::vector<ImportedFirmware> &firmwares);

namespace detail {

struct Link {
    std::string href; // character references decoded
    std::string text; // every text inside the anchor, nested elements included

    friend bool operator==(const Link &, const Link &) = default;
};

// The anchors whose href, cut at "?", ends with ".zip" (any case), in page order; at most `max_links` of
// them. Time and memory grow linearly with the page. Throws FirmwareImportError.
std::vector<Link> extract_zip_links(const QByteArray &page, std::size_t max_links = ImportLimits{}.page_links);
// Runs of "-" and "_" become one space, then lower case.
QString normalize(const QString &text);
// The pack URLs whose file name or link text holds a keyword of the system, in page order, each once.
std::vector<QString> matching_zip_urls(const std::string &system_id, const ImportSite &site, const LogFn &log);
std::vector<QString> matching_zip_urls(const std::string &system_id, const ImportSite &site, const LogFn &log,
                                       std::chrono::steady_clock::time_point deadline);
// "<cleaned pack stem>__<cleaned entry base name>": never a folder, a drive or a special name.
QString safe_local_name(const QString &zip_url, const QString &entry_name);

} // namespace detail

} // namespace flasher_core::firmware_import
