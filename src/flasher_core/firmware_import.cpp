#include "flasher_core/firmware_import.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <gumbo.h>
#include <zip.h>

#include "flasher_core/app_data.h"
#include "flasher_core/errors.h"
#include "flasher_core/flash_worker.h"

namespace flasher_core::firmware_import {

namespace {

std::string utf8(const QString &s) { return s.toStdString(); }

void log_line(const LogFn &log, const std::string &line)
{
    if (log)
        log(line);
}

[[noreturn]] void throw_unreachable(const QString &url, const std::string &failure)
{
    throw_with_cause(FirmwareImportError("Impossible de contacter " + utf8(url) + " : " + failure));
}

[[noreturn]] void throw_unreadable_archive(const QString &url, const std::string &failure)
{
    throw_with_cause(FirmwareImportError("Archive illisible (" + utf8(url) + ") : " + failure));
}

QByteArray fetch(const ImportSite &site, const QString &url, std::int64_t max_bytes)
{
    http::HttpResponse response;
    try {
        response = site.client.get(http::HttpRequest{
            .url = QUrl(url),
            .headers = {{"User-Agent", QByteArray::fromStdString(user_agent(site.company_url))}},
            .time_limit = site.request_time_limit,
            .max_body_bytes = max_bytes,
        });
    } catch (const http::HttpError &error) {
        throw_unreachable(url, error.what());
    }
    if (response.status < 200 || response.status > 299)
        throw_unreachable(url, "erreur HTTP " + std::to_string(response.status));
    return response.body;
}

// --- the downloads page ------------------------------------------------------------------------------------

bool is_zip_href(const std::string &href)
{
    if (href.empty())
        return false;
    const QString lower = QString::fromStdString(href).toLower();
    return lower.left(lower.indexOf(u'?')).endsWith(QStringLiteral(".zip"));
}

// The anchors as start, text and end events over the parsed tree: the text of elements nested in an anchor
// belongs to it, other start tags leave an open link open.
class LinkExtractor {
public:
    explicit LinkExtractor(std::size_t page_length) : page_length_(page_length) {}

    void start(const GumboElement &element)
    {
        if (element.tag != GUMBO_TAG_A)
            return;
        const GumboAttribute *href = gumbo_get_attribute(&element.attributes, "href");
        if (href == nullptr || !is_zip_href(href->value))
            return;
        open_href_ = href->value;
        pieces_.clear();
    }

    void text(const char *piece)
    {
        if (open_href_)
            pieces_ += piece;
    }

    void end(const GumboElement &element)
    {
        if (element.tag != GUMBO_TAG_A || !open_href_)
            return;
        // The parser closes whatever is open when the page ends; such a link was never finished.
        const bool closed_by_page_end = element.original_end_tag.length == 0 && element.end_pos.offset >= page_length_;
        if (!closed_by_page_end)
            links_.push_back({*open_href_, pieces_});
        open_href_.reset();
        pieces_.clear();
    }

    std::vector<detail::Link> take() { return std::move(links_); }

private:
    std::size_t page_length_;
    std::vector<detail::Link> links_;
    std::optional<std::string> open_href_;
    std::string pieces_;
};

const GumboVector *children_of(const GumboNode *node)
{
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    default:
        return nullptr;
    }
}

// Document order without recursion: a deeply nested page must not exhaust the worker's stack.
void walk(const GumboNode *root, LinkExtractor &extractor)
{
    struct Frame {
        const GumboNode *node;
        unsigned int next_child;
    };
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame &frame = stack.back();
        const GumboVector *children = children_of(frame.node);
        if (children == nullptr || frame.next_child >= children->length) {
            if (frame.node->type == GUMBO_NODE_ELEMENT || frame.node->type == GUMBO_NODE_TEMPLATE)
                extractor.end(frame.node->v.element);
            stack.pop_back();
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(children->data[frame.next_child++]);
        switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            extractor.start(child->v.element);
            stack.push_back({child, 0});
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            extractor.text(child->v.text.text);
            break;
        default:
            break; // comments, the document type
        }
    }
}

// --- packs -------------------------------------------------------------------------------------------------

QString clean_name_part(const QString &text)
{
    static const QRegularExpression unsafe_run(QStringLiteral("[^A-Za-z0-9_.\\-]+"));
    return QString(text).replace(unsafe_run, QStringLiteral("_"));
}

QString pack_stem(const QString &zip_url)
{
    const QString last = zip_url.mid(zip_url.lastIndexOf(u'/') + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    return dot < 0 ? last : last.left(dot);
}

QString entry_base_name(const QString &entry_name)
{
    const QString slashed = QString(entry_name).replace(u'\\', u'/');
    return slashed.mid(slashed.lastIndexOf(u'/') + 1);
}

// Keeps each cached name of one import distinct, so that no record names another pack's content. File
// systems that ignore case would merge names differing only in case, so those count as equal.
class CachedNames {
public:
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
        const QString key = name.toCaseFolded();
        if (used_.contains(key))
            return false;
        used_.insert(key);
        return true;
    }

    QSet<QString> used_;
};

struct ZipCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipArchive open_pack(const QString &url, const QByteArray &pack)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(pack.constData(), static_cast<zip_uint64_t>(pack.size()), 0, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (archive == nullptr) {
        const std::string reason = zip_error_strerror(&error);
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
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        throw_unreadable_archive(url, quoted(entry.name) + " est chiffrée");
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0))
        throw_unreadable_archive(url, quoted(entry.name) + " utilise une méthode de compression non prise en charge ("
                                          + std::to_string(stat.comp_method) + ")");
    const std::string too_large = quoted(entry.name) + " dépasse la plus grande mémoire flash prise en charge ("
                                  + std::to_string(max_bytes) + " octets)";
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > static_cast<zip_uint64_t>(max_bytes))
        throw_unreadable_archive(url, too_large);

    ZipFile file(zip_fopen_index(archive, entry.index, 0));
    if (!file)
        throw_unreadable_archive(url, quoted(entry.name) + " ne peut pas être extraite (" + zip_strerror(archive) + ")");
    // The sizes in the archive are the sender's word: read no further than the limit allows.
    QByteArray content;
    char chunk[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), chunk, sizeof chunk);
        if (got < 0)
            throw_unreadable_archive(url, quoted(entry.name) + " est corrompue (" + zip_file_strerror(file.get()) + ")");
        if (got == 0)
            break;
        content.append(chunk, static_cast<qsizetype>(got));
        if (content.size() > max_bytes)
            throw_unreadable_archive(url, too_large);
    }
    return content;
}

// Whole or not at all: an interrupted import never leaves a truncated image under a firmware's name.
void write_cached(const QString &url, const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw_unreadable_archive(url, "impossible d'écrire " + utf8(QDir::toNativeSeparators(path)) + " ("
                                          + utf8(file.errorString()) + ")");
}

} // namespace

const std::map<std::string, std::vector<std::string>> &SYSTEM_KEYWORDS()
{
    static const std::map<std::string, std::vector<std::string>> keywords{
        {"tarsel", {"tarsel"}},
        {"velmont", {"velmont"}},
        {"lunar_vale", {"lunar vale"}},
        {"solvane", {"solvane"}},
    };
    return keywords;
}

std::string downloads_page_url(const std::string &company_url)
{
    std::string base = company_url;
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
    return static_cast<std::int64_t>(flash_worker::max_image_bytes());
}

namespace detail {

std::vector<Link> extract_zip_links(const QByteArray &page)
{
    // Invalid UTF-8 becomes replacement characters; the parser wants valid UTF-8.
    const QByteArray text = QString::fromUtf8(page).toUtf8();
    GumboOutput *output = gumbo_parse_with_options(&kGumboDefaultOptions, text.constData(),
                                                   static_cast<std::size_t>(text.size()));
    if (output == nullptr)
        throw FirmwareImportError("Page téléchargements illisible : l'analyse HTML a échoué");
    const std::unique_ptr<GumboOutput, void (*)(GumboOutput *)> owner(
        output, [](GumboOutput *o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    LinkExtractor extractor(static_cast<std::size_t>(text.size()));
    walk(output->document, extractor);
    return extractor.take();
}

QString normalize(const QString &text)
{
    static const QRegularExpression dash_runs(QStringLiteral("[-_]+"));
    return QString(text).replace(dash_runs, QStringLiteral(" ")).toLower();
}

std::vector<QString> matching_zip_urls(const std::string &system_id, const ImportSite &site, const LogFn &log)
{
    const auto found = SYSTEM_KEYWORDS().find(system_id);
    if (found == SYSTEM_KEYWORDS().end() || found->second.empty())
        return {};
    const std::string page_url = downloads_page_url(site.company_url);
    log_line(log, "[import] Chargement de " + page_url + "...");
    const QByteArray page = fetch(site, QString::fromStdString(page_url), site.limits.page_bytes);
    const std::vector<Link> links = extract_zip_links(page);

    const QUrl base(QString::fromStdString(page_url));
    std::vector<QString> urls;
    for (const Link &link : links) {
        const QString href = QString::fromStdString(link.href);
        const QString url = base.resolved(QUrl(href)).toString(QUrl::FullyEncoded);
        // Resolution never changes the last segment of a reference ending in ".zip", so it is read from the
        // href as written: neither decoded (%20 stays) nor encoded by QUrl (a raw space stays a space).
        const QString file_name = href.mid(href.lastIndexOf(u'/') + 1);
        const QString haystack = normalize(file_name) + u' ' + normalize(QString::fromStdString(link.text));
        const bool wanted = std::any_of(found->second.begin(), found->second.end(), [&](const std::string &keyword) {
            return haystack.contains(QString::fromStdString(keyword));
        });
        if (wanted && std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(url);
    }
    log_line(log, "[import] " + std::to_string(urls.size()) + " pack(s) .zip correspondant(s) trouvé(s) pour '" + system_id
                  + "'.");
    return urls;
}

QString safe_local_name(const QString &zip_url, const QString &entry_name)
{
    return clean_name_part(pack_stem(zip_url)) + QStringLiteral("__") + clean_name_part(entry_base_name(entry_name));
}

} // namespace detail

std::vector<ImportedFirmware> fetch_available_firmwares(const std::string &system_id, const ImportSite &site,
                                                        const LogFn &log)
{
    const std::vector<QString> urls = detail::matching_zip_urls(system_id, site, log);
    if (urls.empty())
        return {};
    const QDir cache(site.data_dir.isEmpty() ? app_data::imported_firmware_dir(system_id)
                                             : app_data::imported_firmware_dir(site.data_dir, system_id));

    std::vector<ImportedFirmware> imported;
    CachedNames names;
    for (const QString &url : urls) {
        log_line(log, "[import] Téléchargement de " + utf8(url) + "...");
        const QByteArray pack = fetch(site, url, site.limits.pack_bytes);
        const ZipArchive archive = open_pack(url, pack);
        const std::vector<BinEntry> entries = bin_entries(url, archive.get());
        if (entries.empty()) {
            log_line(log, "[import] Aucun .bin dans " + utf8(url) + " (ignoré).");
            continue;
        }
        std::int64_t extracted = 0;
        for (const BinEntry &entry : entries) {
            const QByteArray content = extract(url, archive.get(), entry, site.limits.entry_bytes);
            extracted += content.size();
            if (extracted > site.limits.pack_extracted_bytes)
                throw_unreadable_archive(url, "contenu décompressé trop volumineux (plus de "
                                                  + std::to_string(site.limits.pack_extracted_bytes) + " octets)");
            const QString path = cache.filePath(names.claim(url, entry.name));
            write_cached(url, path, content);
            imported.push_back({entry_base_name(entry.name), path, url, content.size()});
        }
    }
    log_line(log, "[import] " + std::to_string(imported.size()) + " firmware(s) .bin importé(s) au total pour '"
                  + system_id + "'.");
    return imported;
}

} // namespace flasher_core::firmware_import
