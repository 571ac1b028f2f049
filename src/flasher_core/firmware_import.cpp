/*
 * Imports firmware packs for one system into its cache folder. Under one deadline it fetches the
 * downloads page, collects its .zip anchors with LinkExtractor, and keeps the https links whose
 * file name or text holds a keyword of the system. Each pack is then downloaded into memory,
 * opened with libzip, and its .bin entries are extracted within the byte limits of ImportLimits.
 * CachedNames gives each entry a distinct file name, and StagedFiles writes it under a temporary
 * name that is renamed into place only after every pack has succeeded. Failures are thrown as
 * FirmwareImportError carrying the ImportFailure that selects the advice shown to the user.
 */
#include "flasher_core/firmware_import.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStorageInfo>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <zip.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN // keeps out the COM headers and their `interface` macro
#include <windows.h>
#else
#include <cstdio>
#endif

#include "flasher_core/app_data.h"
#include "flasher_core/errors.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/html_tokenizer.h"

namespace flasher_core::firmware_import {

namespace {

std::string utf8(const QString &s) { return s.toStdString(); }

void log_line(const LogFn &log, const std::string &line)
{
    // An empty LogFn is skipped, so callers may pass none.
    if (log)
        log(line);
}

[[noreturn]] void throw_unreachable(const QString &url, ImportFailure cause, const std::string &failure)
{
    // The caller chooses the cause, so the same sentence can be reported as a network, certificate
    // or site failure.
    throw_with_cause(FirmwareImportError(cause, "Impossible de contacter " + utf8(url) + " : " + failure));
}

[[noreturn]] void throw_unreadable_archive(const QString &url, const std::string &failure)
{
    throw_with_cause(FirmwareImportError(ImportFailure::archive, "Archive illisible (" + utf8(url) + ") : " + failure));
}

// Only a failure to reach the site, or one that stops mid-way, is the network's.
ImportFailure cause_of(http::HttpFailure failure)
{
    // Every enumerator is listed without a default; the four of them that break out of the switch,
    // and any other value, reach the site return below.
    switch (failure) {
    case http::HttpFailure::connection:
    case http::HttpFailure::timeout:
    case http::HttpFailure::stalled:
        return ImportFailure::network;
    case http::HttpFailure::tls:
        return ImportFailure::certificate;
    case http::HttpFailure::invalid_url:
    case http::HttpFailure::insecure_redirect:
    case http::HttpFailure::too_many_redirects:
    case http::HttpFailure::body_too_large:
        break;
    }
    return ImportFailure::site;
}

using Clock = std::chrono::steady_clock;

// `deadline`: when the whole import must be over.
QByteArray fetch(const ImportSite &site, const QString &url, std::int64_t max_bytes, Clock::time_point deadline)
{
    // The sentence is built first because two paths use it: a deadline that has already passed,
    // and a request that times out.
    const std::string too_long =
        "durée maximale de l'import (" + http::duration_text(site.import_time_limit) + ") dépassée";
    // Rounding up keeps a few microseconds of budget as 1 ms, so a request is still attempted; at
    // or past the deadline nothing is contacted.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
        throw FirmwareImportError(ImportFailure::network, "Impossible de contacter " + utf8(url) + " : " + too_long);
    http::HttpResponse response;
    try {
        // The request gets the rest of the import's budget as its time limit, not a fresh one, and
        // its body is capped at max_bytes.
        response = site.client.get(http::HttpRequest{
            .url = QUrl(url),
            .headers = {{"User-Agent", QByteArray::fromStdString(user_agent(site.company_url))}},
            .stall_limit = site.stall_time_limit,
            .time_limit = remaining,
            .max_body_bytes = max_bytes,
        });
    } catch (const http::HttpError &error) {
        // A timeout can only mean the import's overall limit ran out, because time_limit is the
        // remaining budget, so the user sees that limit rather than the client's text.
        throw_unreachable(url, cause_of(error.failure()),
                          error.failure() == http::HttpFailure::timeout ? too_long : error.what());
    }
    // Any status outside 200..299 is treated as the site's failure.
    if (response.status < 200 || response.status > 299)
        throw_unreachable(url, ImportFailure::site, "erreur HTTP " + std::to_string(response.status));
    return response.body;
}

// --- the downloads page ------------------------------------------------------------------------------------

bool is_zip_href(const std::string &href)
{
    if (href.empty())
        return false;
    const QString lower = QString::fromStdString(href).toLower();
    // The href is cut at the first '?'; with none, indexOf gives -1 and left(-1) keeps the whole
    // string. For example, "Pack.ZIP?v=2" becomes "pack.zip", which matches, while "a.zip#x" does
    // not match.
    return lower.left(lower.indexOf(u'?')).endsWith(QStringLiteral(".zip"));
}

// The anchors of the page, from the tokenizer's start, text and end events: the text of elements nested in an
// anchor belongs to it, other start tags leave an open link open, a link still open at the end is dropped.
class LinkExtractor : public html::TokenSink {
public:
    explicit LinkExtractor(std::size_t max_links) : max_links_(max_links) {}

    // Only an anchor whose href is a .zip opens a link. A second such anchor before a closing tag
    // replaces the open one and drops its text, and an anchor that is not a .zip leaves the open
    // link untouched.
    void start_tag(std::string_view name, const html::Attributes &attributes) override
    {
        if (name != "a")
            return;
        std::optional<std::string> href = attributes.last("href");
        if (!href || !is_zip_href(*href))
            return;
        open_href_ = std::move(href);
        pieces_.clear();
    }

    void text(std::string_view piece) override
    {
        if (open_href_)
            pieces_ += piece;
    }

    // Any closing "a" tag closes the open link. The count is checked before the push, so with
    // max_links 10000 the 10001st complete link throws instead of being dropped, and with 0 the
    // first link throws.
    void end_tag(std::string_view name) override
    {
        if (name != "a" || !open_href_)
            return;
        if (links_.size() == max_links_)
            throw FirmwareImportError(ImportFailure::site, "Page téléchargements illisible : plus de "
                                                               + std::to_string(max_links_) + " liens vers des packs .zip");
        links_.push_back({std::move(*open_href_), std::move(pieces_)});
        open_href_.reset();
        pieces_.clear();
    }

    // Moves the links out, so it is meant to be called once, after tokenizing.
    std::vector<detail::Link> take() { return std::move(links_); }

private:
    std::size_t max_links_;
    std::vector<detail::Link> links_;
    // Set only while inside a .zip anchor, and its presence decides whether text is collected into
    // pieces_.
    std::optional<std::string> open_href_;
    std::string pieces_;
};

// --- packs -------------------------------------------------------------------------------------------------

QString clean_name_part(const QString &text)
{
    // Each run of characters other than letters, digits, "_", "." and "-" becomes a single "_".
    // For example, "Lunar Vale (v2)" gives "Lunar_Vale_v2_". No "/" or "\" survives, so the result
    // is never a path.
    static const QRegularExpression unsafe_run(QStringLiteral("[^A-Za-z0-9_.\\-]+"));
    return QString(text).replace(unsafe_run, QStringLiteral("_"));
}

QString pack_stem(const QString &zip_url)
{
    // Takes the part after the last '/', then drops everything from its last '.'; for example,
    // ".../Tarsel-v1.zip" gives "Tarsel-v1".
    const QString last = zip_url.mid(zip_url.lastIndexOf(u'/') + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    return dot < 0 ? last : last.left(dot);
}

// The pack's file name as a person reads it: the last part of its path, decoded, without the query.
QString pack_file_name(const QString &zip_url)
{
    // The path is fully decoded, so "%20" reads as a space, and the query is not part of the path.
    const QString path = QUrl(zip_url).path(QUrl::FullyDecoded);
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString entry_base_name(const QString &entry_name)
{
    // Backslashes count as folder separators too, so both "fw\app.bin" and "fw/app.bin" give
    // "app.bin".
    const QString slashed = QString(entry_name).replace(u'\\', u'/');
    return slashed.mid(slashed.lastIndexOf(u'/') + 1);
}

// Keeps each cached name of one import distinct, so that no record names another pack's content. File
// systems that ignore case would merge names differing only in case, so those count as equal.
class CachedNames {
public:
    // The plain safe name is tried first. On a clash, the name gains the first 8 hex digits of the
    // SHA-256 of the pack URL, then a counter. For a pack holding x/app.bin, y/app.bin and
    // z/app.bin, the three names are "Tarsel__app.bin", "Tarsel-<tag>__app.bin" and
    // "Tarsel-<tag>-2__app.bin". The loop ends because every n gives a new name.
    QString claim(const QString &zip_url, const QString &entry_name)
    {
        QString name = detail::safe_local_name(zip_url, entry_name);
        if (try_claim(name))
            return name;
        const QString stem = clean_name_part(pack_stem(zip_url));
        const QString base = clean_name_part(entry_base_name(entry_name));
        const QString tag = QString::fromLatin1(
            QCryptographicHash::hash(zip_url.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
        // The pack's own tag; a number after it when one pack holds the same base name twice.
        for (int n = 1;; ++n) {
            name = stem + u'-' + tag + (n > 1 ? u'-' + QString::number(n) : QString()) + QStringLiteral("__") + base;
            if (try_claim(name))
                return name;
        }
    }

private:
    bool try_claim(const QString &name)
    {
        // Case folding makes "App.bin" and "app.BIN" one key, as a file system that ignores case
        // would.
        const QString key = name.toCaseFolded();
        if (used_.contains(key))
            return false;
        used_.insert(key);
        return true;
    }

    // Case-folded names claimed so far; one CachedNames lives for exactly one import.
    QSet<QString> used_;
};

struct ZipCloser {
    // zip_discard closes the archive without writing anything back; it was opened read-only.
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The buffer source is created with freep 0, so libzip does not own the bytes: `pack` must outlive
// the returned archive. In fetch_available_firmwares, `pack` is declared before `archive` and is
// therefore destroyed after it. ZIP_CHECKCONS asks libzip to check the archive's consistency when
// opening.
ZipArchive open_pack(const QString &url, const QByteArray &pack)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(pack.constData(), static_cast<zip_uint64_t>(pack.size()), 0, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (archive == nullptr) {
        // The message is copied before zip_error_fini releases the error that holds it.
        const std::string reason = zip_error_strerror(&error);
        // When opening fails, the source still belongs to the caller, so it is freed here.
        if (source)
            zip_source_free(source);
        zip_error_fini(&error);
        throw_unreadable_archive(url, "archive ZIP invalide (" + reason + ")");
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
}

struct BinEntry {
    zip_uint64_t index;
    QString name;
    zip_stat_t stat;
};

// Entries come back in archive order, which list_labels relies on for its numbering. Folders
// (names ending in "/") and names not ending in ".bin" (any case) are skipped. A single unreadable
// entry refuses the whole pack, and a negative count runs no iteration.
std::vector<BinEntry> bin_entries(const QString &url, zip_t *archive)
{
    std::vector<BinEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr)
            throw_unreadable_archive(url, "entrée " + std::to_string(i) + " illisible (" + zip_strerror(archive) + ")");
        const QString name = QString::fromUtf8(stat.name);
        if (name.endsWith(u'/') || !name.toLower().endsWith(QStringLiteral(".bin")))
            continue;
        entries.push_back({static_cast<zip_uint64_t>(i), name, stat});
    }
    return entries;
}

std::string quoted(const QString &entry_name) { return "l'entrée « " + utf8(entry_name) + " »"; }

QByteArray extract(const QString &url, zip_t *archive, const BinEntry &entry, std::int64_t max_bytes)
{
    const zip_stat_t &stat = entry.stat;
    // Each check applies only when libzip marks that stat field as valid; a field without that
    // mark is left to the read below.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        throw_unreadable_archive(url, quoted(entry.name) + " est chiffrée");
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0))
        throw_unreadable_archive(url, quoted(entry.name) + " utilise une méthode de compression non prise en charge ("
                                          + std::to_string(stat.comp_method) + ")");
    const std::string too_large = quoted(entry.name) + " dépasse la plus grande mémoire flash prise en charge ("
                                  + std::to_string(max_bytes) + " octets)";
    // A declared size over the limit is refused before anything is decompressed.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > static_cast<zip_uint64_t>(max_bytes))
        throw_unreadable_archive(url, too_large);

    ZipFile file(zip_fopen_index(archive, entry.index, 0));
    if (!file)
        throw_unreadable_archive(url, quoted(entry.name) + " ne peut pas être extraite (" + zip_strerror(archive) + ")");
    // The sizes in the archive are the sender's word: read no further than the limit allows.
    QByteArray content;
    // 64 KiB on the stack per read.
    char chunk[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), chunk, sizeof chunk);
        if (got < 0)
            throw_unreadable_archive(url, quoted(entry.name) + " est corrompue (" + zip_file_strerror(file.get()) + ")");
        // A read of 0 bytes marks the end of the entry.
        if (got == 0)
            break;
        content.append(chunk, static_cast<qsizetype>(got));
        // The size is checked after each append, so memory held for an entry never exceeds
        // max_bytes plus one chunk, whatever size the archive claims.
        if (content.size() > max_bytes)
            throw_unreadable_archive(url, too_large);
    }
    return content;
}

// Names longer than this are refused by the usual file systems (255 bytes on ext4, APFS and others, 255
// UTF-16 units on NTFS); cached names are plain ASCII, so one character is one byte.
constexpr qsizetype MAX_FILE_NAME_LENGTH = 255;
// The temporary files of an import, in the cache folder itself.
constexpr char STAGING_PREFIX[] = ".tovan-import-";

[[noreturn]] void throw_storage(ImportFailure cause, const std::string &message)
{
    throw_with_cause(FirmwareImportError(cause, message));
}

std::string native(const QString &path) { return utf8(QDir::toNativeSeparators(path)); }

// Replaces `to` by `from` in one step. A link at `to` is replaced, never followed.
bool replace_file(const QString &from, const QString &to)
{
#ifdef _WIN32
    // The UTF-16 buffers come from temporaries that live until the end of the full expression,
    // which covers the call. MOVEFILE_WRITE_THROUGH makes the call return only once the move is
    // flushed.
    return MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
           != 0;
#else
    // rename replaces `to` in one step only within one file system; the temporaries are created in
    // the cache folder itself, which keeps both names there.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

// The files of one import. Each is written under a fresh temporary name in the cache folder itself, created
// exclusively (so a link planted there is never written through), and takes its own name only once the
// whole import has succeeded: a failed import leaves neither a partial file nor any file of its own.
class StagedFiles {
public:
    StagedFiles(QString folder, std::int64_t keep_free_bytes) : folder_(std::move(folder)), keep_free_(keep_free_bytes) {}
    // During unwinding, files already renamed are deleted at their final path and the rest at
    // their temporary one. After a successful commit the list is empty and nothing is removed.
    ~StagedFiles()
    {
        for (const Staged &file : files_)
            QFile::remove(file.committed ? file.final_path : file.temporary);
    }
    // A copy would delete the same files a second time.
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    void write(const QString &final_path, const QByteArray &content)
    {
        check_free_space(final_path, content.size());
        const QString temporary = QDir(folder_).filePath(
            QString::fromLatin1(STAGING_PREFIX) + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".part"));
        QFile file(temporary);
        // NewOnly creates the file or fails: it never opens what is already there, a link included.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw_storage(ImportFailure::storage,
                          "Impossible d'enregistrer " + native(final_path) + " (" + utf8(file.errorString()) + ")");
        // The file is recorded as soon as it exists, so the destructor also removes it when the
        // write below fails.
        files_.push_back({temporary, final_path, false});
        if (file.write(content) != content.size() || !file.flush()) {
            const std::string reason = utf8(file.errorString());
            file.close();
            // Free space is checked again after a failed write, so a full disk is reported as
            // disk_full rather than as a storage failure.
            check_free_space(final_path, content.size());
            throw_storage(ImportFailure::storage, "Impossible d'enregistrer " + native(final_path) + " (" + reason + ")");
        }
        file.close();
    }

    // Files are renamed in the order they were written. The first failure stops the loop: the
    // files left are still temporaries and the destructor removes them, together with those
    // already renamed.
    void commit()
    {
        for (Staged &file : files_) {
            if (!replace_file(file.temporary, file.final_path))
                throw_storage(ImportFailure::storage, "Impossible d'enregistrer " + native(file.final_path) + " ("
                                                          + utf8(qt_error_string()) + ")");
            // Marked so that a later failure removes this file at its final path.
            file.committed = true;
        }
        // From here on the files belong to the cache, and the destructor leaves them.
        files_.clear();
    }

private:
    struct Staged {
        QString temporary;
        QString final_path;
        bool committed;
    };

    // The storage figures are refreshed so the check reads the current state of the disk. The free
    // space must cover the file plus keep_free_: a 10 MiB file with 64 MiB kept free needs
    // 77594624 bytes available.
    void check_free_space(const QString &final_path, qsizetype bytes) const
    {
        QStorageInfo storage(folder_);
        storage.refresh();
        if (!storage.isValid() || storage.bytesAvailable() < 0)
            return; // the system does not say; the write itself will tell
        if (storage.bytesAvailable() < bytes + keep_free_)
            throw_storage(ImportFailure::disk_full,
                          "Espace disque insuffisant pour enregistrer " + native(final_path) + " ("
                              + std::to_string(storage.bytesAvailable()) + " octets libres, "
                              + std::to_string(bytes + keep_free_) + " nécessaires)");
    }

    QString folder_;
    std::int64_t keep_free_;
    std::vector<Staged> files_;
};

} // namespace

const std::map<std::string, std::vector<std::string>> &SYSTEM_KEYWORDS()
{
    // Keywords are in the form normalize produces, so "lunar vale" matches a file named
    // "Lunar_Vale-pack.zip", which normalizes to "lunar vale pack.zip".
    static const std::map<std::string, std::vector<std::string>> keywords{
        {"tarsel", {"tarsel"}},
        {"velmont", {"velmont"}},
        {"lunar_vale", {"lunar vale"}},
        {"solvane", {"solvane"}},
    };
    return keywords;
}

const char *advice_key(ImportFailure cause)
{
    // storage, and any value not listed, fall through to the storage advice.
    switch (cause) {
    case ImportFailure::network:
        return "import_advice_network";
    case ImportFailure::certificate:
        return "import_advice_certificate";
    case ImportFailure::site:
        return "import_advice_site";
    case ImportFailure::archive:
        return "import_advice_archive";
    case ImportFailure::disk_full:
        return "import_advice_disk_full";
    case ImportFailure::storage:
        break;
    }
    return "import_advice_storage";
}

std::string downloads_page_url(const std::string &company_url)
{
    std::string base = company_url;
    // Every trailing slash is removed, so a URL ending in "//" still yields a single "/" before
    // "telechargements/".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/telechargements/";
}

std::string user_agent(const std::string &company_url)
{
    return "TOVANProgrammer/1.0 (+" + company_url + ")";
}

std::int64_t ImportLimits::default_entry_bytes()
{
    // Converts the unsigned maximum of firmware_image to this signed type.
    return static_cast<std::int64_t>(firmware_image::max_image_bytes());
}

namespace detail {

std::vector<Link> extract_zip_links(const QByteArray &page, std::size_t max_links)
{
    // Invalid UTF-8 becomes replacement characters; line ends become "\n", as an HTML parser reads them.
    QByteArray text = QString::fromUtf8(page).toUtf8();
    // "\r\n" is replaced first, so that a CRLF becomes one "\n" and not two.
    text.replace("\r\n", "\n").replace('\r', '\n');
    LinkExtractor extractor(max_links);
    // The tokenizer drives the extractor, so a throw from its end_tag, at too many links, passes
    // through here.
    html::tokenize(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), extractor);
    return extractor.take();
}

QString normalize(const QString &text)
{
    // For example, "Lunar_Vale--v2" gives "lunar vale v2".
    static const QRegularExpression dash_runs(QStringLiteral("[-_]+"));
    return QString(text).replace(dash_runs, QStringLiteral(" ")).toLower();
}

std::vector<QString> matching_zip_urls(const std::string &system_id, const ImportSite &site, const LogFn &log)
{
    // Without a deadline of its own, the page gets a full import budget starting now.
    return matching_zip_urls(system_id, site, log, Clock::now() + site.import_time_limit);
}

std::vector<QString> matching_zip_urls(const std::string &system_id, const ImportSite &site, const LogFn &log,
                                       std::chrono::steady_clock::time_point deadline)
{
    const auto found = SYSTEM_KEYWORDS().find(system_id);
    // An unknown system, or one without keywords, returns no URLs without contacting the site.
    if (found == SYSTEM_KEYWORDS().end() || found->second.empty())
        return {};
    const std::string page_url = downloads_page_url(site.company_url);
    log_line(log, "[import] Chargement de " + page_url + "...");
    const QByteArray page = fetch(site, QString::fromStdString(page_url), site.limits.page_bytes, deadline);
    const std::vector<Link> links = extract_zip_links(page, site.limits.page_links);

    const QUrl base(QString::fromStdString(page_url));
    std::vector<QString> urls;
    QSet<QString> kept;
    for (const Link &link : links) {
        const QString href = QString::fromStdString(link.href);
        // Relative hrefs are resolved against the page's address. URLs are compared and fetched in
        // their fully encoded form.
        const QString url = base.resolved(QUrl(href)).toString(QUrl::FullyEncoded);
        // Resolution never changes the last segment of a reference ending in ".zip", so it is read from the
        // href as written: neither decoded (%20 stays) nor encoded by QUrl (a raw space stays a space).
        const QString file_name = href.mid(href.lastIndexOf(u'/') + 1);
        const QString haystack = normalize(file_name) + u' ' + normalize(QString::fromStdString(link.text));
        const bool wanted = std::any_of(found->second.begin(), found->second.end(), [&](const std::string &keyword) {
            return haystack.contains(QString::fromStdString(keyword));
        });
        // A URL is recorded as seen before the https check, so a repeated plain http link is
        // logged only once.
        if (!wanted || kept.contains(url))
            continue;
        kept.insert(url);
        // A pack over plain http would arrive with nothing to vouch for it: not fetched.
        if (QUrl(url).scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
            log_line(log, "[import] Lien ignoré, il n'est pas en https : " + utf8(url));
            continue;
        }
        urls.push_back(url);
    }
    log_line(log, "[import] " + std::to_string(urls.size()) + " pack(s) .zip correspondant(s) trouvé(s) pour '" + system_id
                  + "'.");
    return urls;
}

QString safe_local_name(const QString &zip_url, const QString &entry_name)
{
    // For example, the pack URL ".../Tarsel%20v1.2.zip" with the entry "fw/app (1).bin" gives
    // "Tarsel_20v1.2__app_1_.bin".
    return clean_name_part(pack_stem(zip_url)) + QStringLiteral("__") + clean_name_part(entry_base_name(entry_name));
}

} // namespace detail

// Each pass relabels only the labels that are still shared, compared case-folded. First the pack's
// file name is appended; then the whole URL takes its place; then the file name with a counter.
// Two "app.bin" records from A.zip and B.zip become "app.bin (A.zip)" and "app.bin (B.zip)". Two
// records from folders of the same A.zip reach "app.bin (A.zip, 1)" and "app.bin (A.zip, 2)".
std::vector<QString> list_labels(const std::vector<ImportedFirmware> &firmwares)
{
    std::vector<QString> labels;
    for (const ImportedFirmware &firmware : firmwares)
        labels.push_back(firmware.display_name);
    // Each label still shared by several records gets the next, more precise, description of its pack. Names
    // are compared as a file system that ignores case would: "APP.bin" and "app.bin" look alike too.
    const auto tell_apart = [&](const std::function<QString(std::size_t, int)> &label_of) {
        QHash<QString, int> counts;
        for (const QString &label : labels)
            ++counts[label.toCaseFolded()];
        QHash<QString, int> seen;
        // Labels are replaced in a copy, so every count in a pass refers to the labels as they
        // stood before it.
        std::vector<QString> next = labels;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const QString key = labels[i].toCaseFolded();
            if (counts.value(key) > 1)
                next[i] = label_of(i, ++seen[key]);
        }
        labels = std::move(next);
    };
    tell_apart([&](std::size_t i, int) {
        return firmwares[i].display_name + QStringLiteral(" (") + pack_file_name(firmwares[i].source_zip_url) + u')';
    });
    tell_apart([&](std::size_t i, int) {
        return firmwares[i].display_name + QStringLiteral(" (") + firmwares[i].source_zip_url + u')';
    });
    // One pack holding the same name in two folders: numbered in archive order.
    tell_apart([&](std::size_t i, int n) {
        return firmwares[i].display_name + QStringLiteral(" (") + pack_file_name(firmwares[i].source_zip_url)
               + QStringLiteral(", ") + QString::number(n) + u')';
    });
    return labels;
}

std::vector<ImportedFirmware> fetch_available_firmwares(const std::string &system_id, const ImportSite &site,
                                                        const LogFn &log)
{
    // A single deadline covers the page and every pack.
    const Clock::time_point deadline = Clock::now() + site.import_time_limit;
    const std::vector<QString> urls = detail::matching_zip_urls(system_id, site, log, deadline);
    // Without matching packs, no cache folder is chosen and nothing is written.
    if (urls.empty())
        return {};
    const QDir cache(site.data_dir.isEmpty() ? app_data::imported_firmware_dir(system_id)
                                             : app_data::imported_firmware_dir(site.data_dir, system_id));

    const ImportLimits &limits = site.limits;
    // Too many packs refuses the whole import before any pack is downloaded.
    if (urls.size() > limits.packs)
        throw FirmwareImportError(ImportFailure::site, "La page téléchargements propose " + std::to_string(urls.size())
                                                           + " packs pour '" + system_id + "' : au plus "
                                                           + std::to_string(limits.packs) + " par import");

    std::vector<ImportedFirmware> imported;
    CachedNames names;
    // Declared before the loop, so any throw below unwinds through its destructor and leaves the
    // cache as it was.
    StagedFiles staged(cache.path(), limits.keep_free_bytes);
    std::int64_t import_bytes = 0;
    for (const QString &url : urls) {
        log_line(log, "[import] Téléchargement de " + utf8(url) + "...");
        const QByteArray pack = fetch(site, url, limits.pack_bytes, deadline);
        // `archive` reads straight from the bytes of `pack`, which is declared first and therefore
        // destroyed after it.
        const ZipArchive archive = open_pack(url, pack);
        const std::vector<BinEntry> entries = bin_entries(url, archive.get());
        if (entries.empty()) {
            log_line(log, "[import] Aucun .bin dans " + utf8(url) + " (ignoré).");
            continue;
        }
        std::int64_t extracted = 0;
        for (const BinEntry &entry : entries) {
            // The limit is checked before each extraction and counts only the files recorded, so
            // entries skipped for their names do not count toward it.
            if (imported.size() == limits.files)
                throw_unreadable_archive(url, "plus de " + std::to_string(limits.files) + " fichiers .bin pour un import");
            const QByteArray content = extract(url, archive.get(), entry, limits.entry_bytes);
            extracted += content.size();
            // `extracted` restarts with each pack, while `import_bytes` spans all packs. With the
            // default limits, the 128 MiB import limit is reached before the 256 MiB pack limit
            // can be.
            if (extracted > limits.pack_extracted_bytes)
                throw_unreadable_archive(url, "contenu décompressé trop volumineux (plus de "
                                                  + std::to_string(limits.pack_extracted_bytes) + " octets)");
            import_bytes += content.size();
            if (import_bytes > limits.import_bytes)
                throw_unreadable_archive(url, "les packs de l'import dépassent " + std::to_string(limits.import_bytes)
                                                  + " octets décompressés");
            // The name stays claimed even when the entry is skipped just below.
            const QString name = names.claim(url, entry.name);
            // A name that is too long skips the entry with a log line instead of failing the
            // import.
            if (name.size() > MAX_FILE_NAME_LENGTH) {
                log_line(log, "[import] Entrée « " + utf8(entry.name) + " » de " + utf8(url)
                                  + " ignorée : son nom de fichier dépasserait " + std::to_string(MAX_FILE_NAME_LENGTH)
                                  + " caractères.");
                continue;
            }
            const QString path = cache.filePath(name);
            staged.write(path, content);
            imported.push_back({entry_base_name(entry.name), path, url, content.size()});
        }
    }
    // Nothing takes its final name until every pack has been processed.
    staged.commit();
    log_line(log, "[import] " + std::to_string(imported.size()) + " firmware(s) .bin importé(s) au total pour '"
                  + system_id + "'.");
    return imported;
}

} // namespace flasher_core::firmware_import
