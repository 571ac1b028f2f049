/*
 * Tests the firmware import. It finds .zip pack links on the downloads page, keeps those matching
 * a system id, downloads each pack over HTTPS and unpacks its .bin entries into a per-system cache
 * folder under the data directory. The first tests call the detail helpers directly: the
 * HTML5-style link extractor, name normalizing, safe_local_name and the page address. The
 * FirmwareImportSite fixture runs the rest against a locally served simulated website. Tests
 * change the served resources or limits_ between calls to import(), which rebuilds its settings
 * from the fixture each time. The later tests trigger each kind of failure and check its message,
 * its cause and what is left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <optional>
#include <set>
#include <tuple>
#include <thread>

#include "flasher_core/errors.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/http_client.h"
#include "flasher_core/i18n.h"
#include "sim/website/company_website.h"

namespace fi = flasher_core::firmware_import;
namespace http = flasher_core::http;
using tovan::sim::CompanyWebsite;
using tovan::sim::WebResource;
using tovan::sim::ZipEntryKind;
using tovan::sim::ZipEntrySpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// --- the page and the names, without a server ---------------------------------------------------------------

struct LinkCase {
    // `what` names the case in failure output; `links` holds the expected href and text pairs, in
    // page order, with character references decoded.
    const char *what;
    QByteArray html;
    std::vector<fi::detail::Link> links;
};

TEST(FirmwareImportLinks, AnchorsAsAnHtml5ParserSeesThem)
{
    // Expected results follow HTML5 tokenizing. An unquoted value ends only at whitespace or >, so
    // href=v.zip/ keeps its slash and is not a pack. Anchors whose href is empty, has a fragment
    // or does not name a .zip are dropped. In text, &notit; is read as the legacy &not followed by
    // "it;". Inside the href, &copy= stays as written, because a reference followed by = in an
    // attribute is not decoded. &#0;, out-of-range and surrogate code points become the
    // replacement character.
    const LinkCase cases[] = {
        {"plain", R"(<a href="tarsel.zip">Tarsel</a>)", {{"tarsel.zip", "Tarsel"}}},
        {"upper-case tags and attributes", R"(<A HREF="X.ZIP">Pack</A>)", {{"X.ZIP", "Pack"}}},
        {"entities in href and text", R"(<a href="a&amp;b&#46;zip">Lunar &eacute;dition &lt;1&gt;</a>)",
         {{"a&b.zip", "Lunar \xC3\xA9" "dition <1>"}}},
        {"nested elements give their text", R"(<a href="p.zip"><span>Tar</span><b>sel <i>v2</i></b></a>)",
         {{"p.zip", "Tarsel v2"}}},
        {"unclosed list items and paragraphs",
         "<ul><li><a href=one.zip>One</a><li><a href=two.zip>Two</a></ul><p>text<p><a href=three.zip>Three</a>",
         {{"one.zip", "One"}, {"two.zip", "Two"}, {"three.zip", "Three"}}},
        {"query after .zip", R"(<a href="/f/pack.zip?v=2&amp;x=1">p</a>)", {{"/f/pack.zip?v=2&x=1", "p"}}},
        {"not a pack, no href, empty href",
         R"(<a href="notes.pdf">tarsel</a><a name="x">tarsel</a><a href="">tarsel.zip</a><a href="x.zip#top">t</a>)",
         {}},
        {"an anchor without a pack inside a pack's anchor keeps it open",
         R"(<a href="p.zip">A<a>B</a>)", {{"p.zip", "AB"}}},
        {"a link still open at the end of the page is not recorded", R"(<a href="p.zip">Tarsel)", {}},
        {"last of repeated href attributes", R"(<a href="first.zip" HREF="second.zip">x</a>)", {{"second.zip", "x"}}},
        {"unquoted and single-quoted values, spaces around =",
         "<a class=x href = 'q.zip'>Q</a><a href=u.zip>U</a><a href=v.zip/>V: the / belongs to the value</a>",
         {{"q.zip", "Q"}, {"u.zip", "U"}}},
        {"comments, declarations and processing instructions hide their anchors",
         "<!DOCTYPE html><!-- <a href=c.zip>c</a> --><!--><a href=d.zip>D</a><![CDATA[x]]><?php echo 1 ?>"
         "<a href=e.zip>E<!-- hidden -->e</a>",
         {{"d.zip", "D"}, {"e.zip", "Ee"}}},
        {"script and style are text, not markup",
         "<script>document.write('<a href=s.zip>s</a>')</script><style>a{}</style><a href=t.zip>T</a>",
         {{"t.zip", "T"}}},
        {"text of a script inside an anchor is its text", "<a href=t.zip>T<script>if (a<b) x();</script></a>",
         {{"t.zip", "Tif (a<b) x();"}}},
        {"title and textarea decode references but hold no tags",
         "<title>&lt;a href=x.zip&gt; <a href=y.zip></title><a href=z.zip>&amp;<textarea><a href=w.zip></textarea></a>",
         {{"z.zip", "&<a href=w.zip>"}}},
        {"references as an HTML parser decodes them",
         "<a href=\"r.zip?a=1&copy=2&amp;b=3&notit=4\">&notit; &notin; &#x41;&#66&#0;&#x110000;&#128;&#xD800; &bogus; "
         "&amp &#; &</a>",
         {{"r.zip?a=1&copy=2&b=3&notit=4",
           "\xC2\xACit; \xE2\x88\x89 AB\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD &bogus; & &#; &"}}},
        {"line ends become newlines", "<a href=n.zip>a\r\nb\rc</a>", {{"n.zip", "a\nb\nc"}}},
        {"a tag cut off by the end of the page is dropped", "<a href=x.zip>x</a><a href=\"y.zip", {{"x.zip", "x"}}},
        {"stray < and </ are text, a bogus end tag is skipped",
         "<a href=l.zip>1 < 2 </ 3> <3 </>4</a>", {{"l.zip", "1 < 2  <3 4"}}},
    };
    // Each case is checked on its own, with its description streamed into any failure.
    for (const LinkCase &c : cases)
        EXPECT_EQ(fi::detail::extract_zip_links(c.html), c.links) << c.what;
}

TEST(FirmwareImportLinks, InvalidUtf8IsReplacedNotFatal)
{
    // \xFF and \xFE are not valid UTF-8. Each becomes one replacement character, and the link is
    // still returned.
    const auto links = fi::detail::extract_zip_links("<a href=\"t.zip\">Tar\xFF\xFEsel</a>");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].text, "Tar\xEF\xBF\xBD\xEF\xBF\xBDsel");
}

// Pages that grew an HTML5 tree with the square of their length (formatting elements rebuilt in every
// paragraph) or nested it deeper than a stack allows: read in one pass, the link at the bottom found.
TEST(FirmwareImportLinks, HostilePagesUpToTheSizeLimitAreReadWhole)
{
    // Repeats unit while the page stays within page_bytes - 100, then appends the 27-byte target
    // anchor. Each page is thus close to the largest the import reads, with its only pack link at
    // the very end.
    const auto pad_to_limit = [](QByteArray unit) {
        const qsizetype limit = fi::ImportLimits{}.page_bytes - 100;
        QByteArray page;
        page.reserve(limit + 100);
        while (page.size() + unit.size() <= limit)
            page += unit;
        return page + "<a href=deep.zip>Tarsel</a>";
    };
    // For the attribute page, chopped(27) removes the anchor that pad_to_limit appended. The b=1
    // attributes then stay inside one tag, and the deep anchor follows that tag.
    const std::pair<const char *, QByteArray> pages[] = {
        {"nested divs", pad_to_limit("<div>")},
        {"nested anchors without packs", pad_to_limit("<a>")},
        {"formatting rebuilt in each paragraph", "<p>" + pad_to_limit("<b class=x><i>x</p><p>")},
        {"tables nested in tables", pad_to_limit("<table><tr><td>")},
        {"one tag with many attributes", "<a href=x.zip " + pad_to_limit("b=1 ").chopped(27) + ">x</a><a href=deep.zip>Tarsel</a>"},
        {"a comment of dashes", "<!--" + QByteArray(4'000'000, '-') + "!x--><a href=deep.zip>Tarsel</a>"},
    };
    for (const auto &[what, page] : pages) {
        // The page must itself fit the bound, so the result comes from reading it, not from a size
        // refusal.
        ASSERT_LE(page.size(), fi::ImportLimits{}.page_bytes) << what;
        const auto links = fi::detail::extract_zip_links(page);
        ASSERT_FALSE(links.empty()) << what;
        // links.back() must be the final anchor, which shows the extractor reached the last bytes
        // of each page.
        EXPECT_EQ(links.back(), (fi::detail::Link{"deep.zip", "Tarsel"})) << what;
    }
}

TEST(FirmwareImportLinks, APageOfMoreLinksThanTheBoundIsUnreadable)
{
    QByteArray page;
    for (int i = 0; i < 6; ++i)
        page += "<a href=p" + QByteArray::number(i) + ".zip>x</a><a href=notes.pdf>n</a>";
    // Only .zip links count towards the bound. Six packs among twelve anchors pass a bound of 6,
    // while the same page with a bound of 5 throws.
    EXPECT_EQ(fi::detail::extract_zip_links(page, 6).size(), 6u);
    try {
        fi::detail::extract_zip_links(page, 5);
        ADD_FAILURE() << "six links read with a bound of five";
    } catch (const fi::FirmwareImportError &error) {
        EXPECT_STREQ(error.what(), "Page téléchargements illisible : plus de 5 liens vers des packs .zip");
    }
}

TEST(FirmwareImportNames, Normalize)
{
    // Lowercases the text and turns each run of hyphens and underscores into one space, so
    // "a--__-b" gives "a b". Percent escapes are left as they are, so %20 never becomes a space.
    EXPECT_EQ(fi::detail::normalize("Lunar-Vale_pack.zip"), "lunar vale pack.zip");
    EXPECT_EQ(fi::detail::normalize("LUNAR VALE firmware"), "lunar vale firmware");
    EXPECT_EQ(fi::detail::normalize("a--__-b"), "a b");
    EXPECT_EQ(fi::detail::normalize("Lunar%20Vale.zip"), "lunar%20vale.zip");
}

TEST(FirmwareImportNames, SafeLocalNameStaysInTheFolder)
{
    const QString pack = "https://h/telechargements/Pack-2.zip";
    const std::pair<QString, QString> cases[] = {
        {"fw/latest/app.bin", "Pack-2__app.bin"},
        {"../../../etc/evil.bin", "Pack-2__evil.bin"},
        {"..\\..\\win\\evil.bin", "Pack-2__evil.bin"},
        {"C:\\firmware\\c.bin", "Pack-2__c.bin"},
        {"C:evil.bin", "Pack-2__C_evil.bin"},
        {"..", "Pack-2__.."},
        {"fw \xC3\xA9.bin", "Pack-2__fw_.bin"},
        {"mise \xC3\xA0 jour.bin", "Pack-2__mise_jour.bin"},
    };
    for (const auto &[entry, expected] : cases)
        EXPECT_EQ(fi::detail::safe_local_name(pack, QString::fromUtf8(entry.toUtf8())), expected) << entry.toStdString();
    // The stem is taken from the URL path without its query and .zip. A % is replaced like any
    // other character, so %20 gives _20.
    EXPECT_EQ(fi::detail::safe_local_name("https://h/d/tarsel%20v1.zip?x=1", "a.bin"), "tarsel_20v1__a.bin");
    // A pack URL without an extension keeps its whole last path segment as the stem.
    EXPECT_EQ(fi::detail::safe_local_name("https://h/d/noext", "a.bin"), "noext__a.bin");
}

TEST(FirmwareImportNames, PageAddressAndUserAgent)
{
    EXPECT_EQ(fi::downloads_page_url("https://www.example.com"), "https://www.example.com/telechargements/");
    // Trailing slashes of the site address are dropped before the fixed /telechargements/ path is
    // added.
    EXPECT_EQ(fi::downloads_page_url("https://www.example.com//"), "https://www.example.com/telechargements/");
    EXPECT_EQ(fi::user_agent("https://www.example.com"), "TOVANProgrammer/1.0 (+https://www.example.com)");
}

// --- against the local website ------------------------------------------------------------------------------

QByteArray read_file(const QString &path)
{
    // Returns an empty array when the file cannot be opened, so a missing file never equals
    // expected non-empty content.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets a fresh simulated site, its client, an empty temporary data folder and default
// limits. These members are what site() packs into an ImportSite.
class FirmwareImportSite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(data_.isValid()); }

    // Built anew on each call from the current members, so a change to limits_ between two imports
    // reaches the next one.
    fi::ImportSite site()
    {
        return fi::ImportSite{.client = *client_, .company_url = site_.base_url().toStdString(), .data_dir = data_.path(),
                              .stall_time_limit = std::chrono::seconds(10), .limits = limits_};
    }

    std::vector<fi::ImportedFirmware> import(const std::string &system_id)
    {
        // Log lines are collected in log_ in the order the import emits them.
        return fi::fetch_available_firmwares(system_id, site(), [this](const std::string &line) { log_.push_back(line); });
    }

    // The import's error message; the test fails when it succeeds.
    std::string import_error(const std::string &system_id)
    {
        try {
            import(system_id);
        } catch (const fi::FirmwareImportError &error) {
            return error.what();
        }
        ADD_FAILURE() << "import succeeded";
        return {};
    }

    void serve_pack(const QString &path, const std::vector<ZipEntrySpec> &entries)
    {
        site_.serve(path, WebResource::file(tovan::sim::make_zip(entries), "application/zip"));
    }

    // The folder an import writes for a system id: firmware_importe/<id> under the data folder.
    QString cache_dir(const QString &id = "tarsel") const { return data_.filePath("firmware_importe/" + id); }
    QString page() const { return site_.url(CompanyWebsite::DOWNLOADS_PATH); }
    std::string page_s() const { return page().toStdString(); }
    std::string url_s(const QString &target) const { return site_.url(target).toStdString(); }

    // Every file under the data folder, relative to it.
    QStringList files_under_data() const
    {
        QStringList files;
        // Hidden files are included, so a leftover temporary file from a failed import would
        // appear in the list.
        QDirIterator it(data_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(data_.path()).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    CompanyWebsite site_;
    // Declared after site_, so by member initialization order it is built from the already
    // constructed site.
    std::shared_ptr<http::HttpClient> client_ = site_.client();
    QTemporaryDir data_;
    fi::ImportLimits limits_;
    std::vector<std::string> log_;
};

TEST_F(FirmwareImportSite, KeepsThePacksOfTheSystemOnce)
{
    site_.serve_downloads_page(R"(<html><body>
        <a href="Lunar-Vale_pack.zip">download</a>
        <a href="/files/other.zip">LUNAR VALE firmware</a>
        <a href="Lunar%20Vale.zip">download</a>
        <a href="Lunar%20Vale2.zip">Lunar Vale</a>
        <a href="/raw/Lunar Vale.zip">download</a>
        <a href="tarsel2.zip">Tarsel</a>
        <a href="../packs/LV.ZIP?rev=3">lunar_vale</a>
        <a href="Lunar-Vale_pack.zip">same pack again</a>
        <a href="lunar-vale-notes.pdf">lunar vale notes</a>
        </body></html>)");
    const fi::ImportSite s = site();
    // A link is kept when its normalized text or file name contains the normalized id "lunar
    // vale". "Lunar%20Vale.zip" with text "download" is left out, because %20 is not normalized to
    // a space.
    const auto urls = fi::detail::matching_zip_urls("lunar_vale", s, [this](const std::string &l) { log_.push_back(l); });
    const QString base = site_.base_url();
    // Duplicate URLs are kept once, in first-seen order. Relative hrefs resolve against the page
    // address, "../packs" included. The raw space in "/raw/Lunar Vale.zip" comes back encoded as
    // %20.
    EXPECT_THAT(urls, ElementsAre(base + "/telechargements/Lunar-Vale_pack.zip", base + "/files/other.zip",
                                  base + "/telechargements/Lunar%20Vale2.zip", base + "/raw/Lunar%20Vale.zip",
                                  base + "/packs/LV.ZIP?rev=3"));
    EXPECT_THAT(log_, ElementsAre("[import] Chargement de " + page_s() + "...",
                                  "[import] 5 pack(s) .zip correspondant(s) trouvé(s) pour 'lunar_vale'."));
    // "tarsel" matches as a plain substring of tarsel2.zip.
    EXPECT_THAT(fi::detail::matching_zip_urls("tarsel", s, {}), ElementsAre(base + "/telechargements/tarsel2.zip"));
}

TEST_F(FirmwareImportSite, ImportsEveryBinOfEachPackInOrder)
{
    site_.serve_downloads_page(R"(<a href="Pack-2.zip">Tarsel</a>
        <a href="/dl/tarsel-empty.zip">x</a>
        <a href="Pack-2.zip">Tarsel again</a>
        <a href="https://127.0.0.1:1/velmont.zip">Velmont</a>
        <a href="/dl/tarsel-b.zip?build=7">b</a>)");
    serve_pack("/telechargements/Pack-2.zip", {{"fw/", {}, ZipEntryKind::folder},
                                               {"fw/latest/app.bin", "APP-2"},
                                               {"readme.txt", "read me"},
                                               {"boot.BIN", "BOOT"}});
    serve_pack("/dl/tarsel-empty.zip", {{"notes.txt", "nothing"}});
    serve_pack("/dl/tarsel-b.zip", {{"b.bin", QByteArray(3000, 'b')}});

    // Pack-2.zip is linked twice but fetched once. The velmont link does not match, so its
    // unreachable address is never asked for. Only .bin entries, in either case of extension,
    // become records, each named by its last path component.
    const auto records = import("tarsel");

    const QString pack2 = site_.url("/telechargements/Pack-2.zip");
    const QString pack_b = site_.url("/dl/tarsel-b.zip?build=7");
    const QString dir = cache_dir();
    // size_bytes is the entry's length ("APP-2" is 5 bytes). source_zip_url is the pack URL as the
    // page gave it, query included.
    EXPECT_THAT(records, ElementsAre(fi::ImportedFirmware{"app.bin", dir + "/Pack-2__app.bin", pack2, 5},
                                     fi::ImportedFirmware{"boot.BIN", dir + "/Pack-2__boot.BIN", pack2, 4},
                                     fi::ImportedFirmware{"b.bin", dir + "/tarsel-b__b.bin", pack_b, 3000}));
    EXPECT_EQ(read_file(dir + "/Pack-2__app.bin"), "APP-2");
    EXPECT_EQ(read_file(dir + "/tarsel-b__b.bin"), QByteArray(3000, 'b'));
    EXPECT_EQ(site_.request_count("/telechargements/Pack-2.zip"), 1);
    EXPECT_EQ(site_.request_count("/dl/tarsel-b.zip?build=7"), 1);
    // A pack with no .bin is logged and skipped rather than failing the import.
    EXPECT_THAT(log_, ElementsAre("[import] Chargement de " + page_s() + "...",
                                  "[import] 3 pack(s) .zip correspondant(s) trouvé(s) pour 'tarsel'.",
                                  "[import] Téléchargement de " + pack2.toStdString() + "...",
                                  "[import] Téléchargement de " + url_s("/dl/tarsel-empty.zip") + "...",
                                  "[import] Aucun .bin dans " + url_s("/dl/tarsel-empty.zip") + " (ignoré).",
                                  "[import] Téléchargement de " + pack_b.toStdString() + "...",
                                  "[import] 3 firmware(s) .bin importé(s) au total pour 'tarsel'."));
    // Every request, the page and the packs alike, carries the user agent built from the site
    // address.
    for (const auto &request : site_.requests())
        EXPECT_EQ(request.user_agent, "TOVANProgrammer/1.0 (+" + site_.base_url().toUtf8() + ")");
}

TEST_F(FirmwareImportSite, HostileEntryNamesLandDirectlyInTheCacheFolder)
{
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    serve_pack("/telechargements/tarsel.zip", {{"../../../escape.bin", "1"},
                                               {"..\\..\\win.bin", "2"},
                                               {"C:\\Windows\\drive.bin", "3"},
                                               {"D:rel.bin", "4"},
                                               {"/abs/root.bin", "5"},
                                               {"fw \xC3\xA9.bin", "6"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[1].display_name, "win.bin");
    EXPECT_EQ(records[5].display_name, QString::fromUtf8("fw \xC3\xA9.bin"));
    // Sorted file names: drive and backslash paths keep only their last component, D:rel.bin has
    // its colon replaced, and the non-ASCII name shrinks to fw_.bin while its display name keeps
    // the original.
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__D_rel.bin",
                                               "firmware_importe/tarsel/tarsel__drive.bin",
                                               "firmware_importe/tarsel/tarsel__escape.bin",
                                               "firmware_importe/tarsel/tarsel__fw_.bin",
                                               "firmware_importe/tarsel/tarsel__root.bin",
                                               "firmware_importe/tarsel/tarsel__win.bin"}));
    // No record ends up in a subfolder or outside: each file's directory is exactly the cache
    // folder.
    for (const auto &record : records)
        EXPECT_EQ(QFileInfo(record.local_path).absolutePath(), cache_dir());
}

TEST_F(FirmwareImportSite, EveryRecordNamesItsOwnContent)
{
    // "tarsel fw" and "tarsel_fw" clean to the same stem; the second pack holds app.bin twice in two folders,
    // and a name differing only in case, which merges with another on Windows and macOS.
    site_.serve_downloads_page(R"(<a href="/a/tarsel%20fw.zip">1</a><a href="/b/tarsel_fw.zip">2</a>)");
    serve_pack("/a/tarsel%20fw.zip", {{"app.bin", "FIRST"}});
    serve_pack("/b/tarsel_fw.zip", {{"app.bin", "SECOND"},
                                    {"v2/app.bin", "THIRD"},
                                    {"APP.bin", "FOURTH"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 4u);
    // "tarsel%20fw" gives the stem "tarsel_20fw", while "tarsel_fw" keeps its own stem, so the two
    // packs start apart. The second pack's three entries must still get three distinct files.
    EXPECT_EQ(records[0].local_path, cache_dir() + "/tarsel_20fw__app.bin");
    EXPECT_EQ(records[1].local_path, cache_dir() + "/tarsel_fw__app.bin"); // the free name is kept
    QStringList folded;
    const char *contents[] = {"FIRST", "SECOND", "THIRD", "FOURTH"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(read_file(records[i].local_path), contents[i]) << i;
        EXPECT_EQ(QFileInfo(records[i].local_path).absolutePath(), cache_dir());
        // Paths are compared case-folded, so names equal only on a case-insensitive file system,
        // such as APP.bin and app.bin, count as one. Four distinct folded paths mean no two
        // records share a file.
        folded << records[i].local_path.toCaseFolded();
    }
    folded.removeDuplicates();
    EXPECT_EQ(folded.size(), 4);

    // Equal stems in one import: the second pack's name takes a tag of its URL.
    site_.serve_downloads_page(R"(<a href="/a/tarsel.zip">1</a><a href="/b/tarsel.zip">2</a>)");
    serve_pack("/a/tarsel.zip", {{"app.bin", "A"}});
    serve_pack("/b/tarsel.zip", {{"app.bin", "B"}});
    const auto again = import("tarsel");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].local_path, cache_dir() + "/tarsel__app.bin");
    // Only the shape of the tag is checked (eight lowercase hex digits), together with the fact
    // that the two files stay apart. Its value is not.
    EXPECT_TRUE(QRegularExpression("^tarsel-[0-9a-f]{8}__app\\.bin$").match(QFileInfo(again[1].local_path).fileName()).hasMatch())
        << again[1].local_path.toStdString();
    EXPECT_EQ(read_file(again[0].local_path), "A");
    EXPECT_EQ(read_file(again[1].local_path), "B");
    // Display names stay equal; only the local paths tell the two packs apart.
    EXPECT_EQ(again[0].display_name, again[1].display_name);
}

TEST_F(FirmwareImportSite, GenericSystemsMakeNoRequest)
{
    site_.serve_downloads_page(R"(<a href="uart_generic.zip">uart generic usb generic</a>)");
    // The two generic ids return an empty list before anything is fetched, leaving no request, no
    // log line and no cache folder.
    for (const char *id : {"uart_generic", "usb_generic"})
        EXPECT_TRUE(import(id).empty()) << id;
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(QDir(data_.filePath("firmware_importe")).exists());
}

TEST_F(FirmwareImportSite, NoMatchingPackGivesAnEmptyListAndNoFolder)
{
    site_.serve_downloads_page(R"(<a href="velmont.zip">Velmont</a>)");
    // With no match the page is still loaded and a count of 0 is logged, but no cache folder is
    // created.
    EXPECT_TRUE(import("solvane").empty());
    EXPECT_THAT(log_, ElementsAre("[import] Chargement de " + page_s() + "...",
                                  "[import] 0 pack(s) .zip correspondant(s) trouvé(s) pour 'solvane'."));
    EXPECT_FALSE(QDir(data_.filePath("firmware_importe")).exists());
    EXPECT_EQ(site_.request_count("/telechargements/velmont.zip"), 0);
}

TEST_F(FirmwareImportSite, FollowsHttpsRedirects)
{
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::redirect(301, "/nouveau/"));
    site_.serve("/nouveau/", WebResource::html(R"(<a href="/p/tarsel.zip">t</a>)"));
    // The page moves with a 301, and the pack redirects to an absolute https URL on the same site;
    // both redirects are followed.
    site_.serve("/p/tarsel.zip", WebResource::redirect(302, site_.url("/q/tarsel.zip").toUtf8()));
    serve_pack("/q/tarsel.zip", {{"t.bin", "T"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 1u);
    // Links resolve against the page's own address; the record keeps the URL the page gave.
    EXPECT_EQ(records[0].source_zip_url, site_.url("/p/tarsel.zip"));
    EXPECT_EQ(read_file(records[0].local_path), "T");
}

TEST_F(FirmwareImportSite, SamplePacksGiveEachModelItsOwnFlashableImage)
{
    tovan::sim::publish_sample_packs(site_);
    // For each system id in SYSTEM_KEYWORDS, the sample packs must yield exactly one image. Its
    // vector table must pass image_start_problem, and it must contain the id's first keyword in
    // upper case.
    for (const auto &[id, keywords] : fi::SYSTEM_KEYWORDS()) {
        const auto records = import(id);
        ASSERT_EQ(records.size(), 1u) << id;
        const QByteArray image = read_file(records[0].local_path);
        EXPECT_EQ(records[0].size_bytes, image.size());
        EXPECT_EQ(flasher_core::firmware_image::image_start_problem(
                      flasher_core::firmware_image::Bytes(image.begin(), image.end())),
                  std::nullopt)
            << id;
        EXPECT_TRUE(image.contains(QByteArray::fromStdString(keywords[0]).toUpper())) << id;
    }
}

TEST_F(FirmwareImportSite, ImportRunsOnAWorkerThread)
{
    site_.serve_downloads_page(R"(<a href="solvane.zip">s</a>)");
    serve_pack("/telechargements/solvane.zip", {{"s.bin", "S"}});
    std::vector<fi::ImportedFirmware> records;
    std::string failure;
    // The exception is caught inside the thread, since one escaping a std::thread function would
    // end the program.
    std::thread worker([&] {
        try {
            records = import("solvane");
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(failure, "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(read_file(records[0].local_path), "S");
}

TEST_F(FirmwareImportSite, HttpClientKeepsItsRules)
{
    const auto get = [this](const QString &url) {
        return client_->get({.url = QUrl(url), .headers = {{"User-Agent", "t"}}, .time_limit = std::chrono::seconds(10),
                             .max_body_bytes = 100});
    };
    // Returns the HttpFailure carried by the thrown HttpError, or nullopt when get returns a
    // response.
    const auto failure_of = [&](const QString &url) -> std::optional<http::HttpFailure> {
        try {
            get(url);
        } catch (const http::HttpError &error) {
            return error.failure();
        }
        return std::nullopt;
    };
    // An error status is an answer, returned with its final address.
    site_.serve("/moved", WebResource::redirect(307, "/missing"));
    const http::HttpResponse missing = get(site_.url("/moved"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.final_url, QUrl(site_.url("/missing")));

    site_.serve("/loop", WebResource::redirect(302, "/loop"));
    EXPECT_EQ(failure_of(site_.url("/loop")), http::HttpFailure::too_many_redirects);
    // A redirect to itself is followed until the limit, so /loop sees at least MAX_REDIRECTS + 1
    // requests before too_many_redirects.
    EXPECT_GE(site_.request_count("/loop"), http::MAX_REDIRECTS + 1);

    site_.serve("/big", WebResource::file(QByteArray(101, 'x')));
    EXPECT_EQ(failure_of(site_.url("/big")), http::HttpFailure::body_too_large);
    // max_body_bytes is inclusive: a 100-byte body is returned, while 101 bytes fail with
    // body_too_large.
    site_.serve("/fits", WebResource::file(QByteArray(100, 'x')));
    EXPECT_EQ(get(site_.url("/fits")).body, QByteArray(100, 'x'));

    // file: and javascript: addresses are refused as invalid_url, even with a .zip ending.
    EXPECT_EQ(failure_of("file:///etc/passwd.zip"), http::HttpFailure::invalid_url);
    EXPECT_EQ(failure_of("javascript:alert(1).zip"), http::HttpFailure::invalid_url);
}

// --- failures ----------------------------------------------------------------------------------------------

TEST_F(FirmwareImportSite, NetworkFailuresNameTheUrl)
{
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::error(404));
    // An HTTP error status on the page becomes a FirmwareImportError naming the page's URL and the
    // status.
    EXPECT_EQ(import_error("tarsel"), "Impossible de contacter " + page_s() + " : erreur HTTP 404");

    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    site_.serve("/telechargements/tarsel.zip", WebResource::error(500));
    EXPECT_EQ(import_error("tarsel"),
              "Impossible de contacter " + url_s("/telechargements/tarsel.zip") + " : erreur HTTP 500");

    // https -> http is never followed: the plain address is not even asked for.
    serve_pack("/clair/tarsel.zip", {{"t.bin", "T"}});
    site_.serve("/telechargements/tarsel.zip",
                WebResource::redirect(302, (site_.plain_base_url() + "/clair/tarsel.zip").toUtf8()));
    EXPECT_THAT(import_error("tarsel"), StartsWith("Impossible de contacter " + url_s("/telechargements/tarsel.zip")
                                                   + " : redirection de https vers http refusée"));
    EXPECT_EQ(site_.request_count("/clair/tarsel.zip"), 0);
    // The plain address is live: a client that followed the downgrade would have fetched it.
    const auto plain = client_->get({.url = QUrl(site_.plain_base_url() + "/clair/tarsel.zip"), .headers = {},
                                     .time_limit = std::chrono::seconds(10), .max_body_bytes = 1 << 20});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(site_.request_count("/clair/tarsel.zip"), 1);
}

TEST_F(FirmwareImportSite, AStallEndsTheImportAndASlowPackThatKeepsComingArrives)
{
    using Failure = std::pair<std::string, std::string>; // message, advice
    fi::ImportSite s = site();
    // Limits of a second or more: a TLS handshake on a loaded machine (or under Wine) can take a few hundred ms.
    s.stall_time_limit = std::chrono::milliseconds(1000);
    const QString pack = "/telechargements/tarsel.zip";
    // zip.size() / 10 + 1 rounds the piece size up, so ten pieces cover the whole archive.
    const QByteArray zip = tovan::sim::make_zip({{"slow.bin", QByteArray(20000, 's'), ZipEntryKind::stored}});
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");

    // Sent in ten pieces over about 3 s, three times the stall limit: it arrives whole.
    site_.serve(pack, WebResource::paced(zip, zip.size() / 10 + 1, std::chrono::milliseconds(300)));
    const auto records = fi::fetch_available_firmwares("tarsel", s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(read_file(records[0].local_path), QByteArray(20000, 's'));

    // Returns the message and the advice key of the failure's cause; a successful import yields a
    // pair that no expectation uses.
    const auto failure = [&](const fi::ImportSite &with) -> Failure {
        try {
            fi::fetch_available_firmwares("tarsel", with);
        } catch (const fi::FirmwareImportError &error) {
            return {error.what(), fi::advice_key(error.cause())};
        }
        return {"import succeeded", ""};
    };
    // A server that never answers, and one that stops half-way through the pack: the network's fault.
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::stalled());
    EXPECT_EQ(failure(s), Failure("Impossible de contacter " + page_s()
                                                                  + " : aucune donnée reçue pendant 1 s",
                                                              "import_advice_network"));
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    WebResource half = WebResource::file(zip);
    // The pack stops sending after half its body, so the stall limit, not a size check, ends the
    // transfer.
    half.stall_after_body_bytes = zip.size() / 2;
    site_.serve(pack, half);
    EXPECT_EQ(failure(s).first, "Impossible de contacter " + url_s(pack) + " : aucune donnée reçue pendant 1 s");

    // The whole import has its own bound, however steadily the bytes come.
    site_.serve(pack, WebResource::paced(zip, zip.size() / 10 + 1, std::chrono::milliseconds(300)));
    fi::ImportSite bounded = s;
    // The whole import is bounded to 1500 ms, below the roughly 3 s the paced pack needs. It
    // therefore fails even though no single gap reaches the 1 s stall limit.
    bounded.import_time_limit = std::chrono::milliseconds(1500);
    EXPECT_EQ(failure(bounded), Failure(
                                    "Impossible de contacter " + url_s(pack)
                                        + " : durée maximale de l'import (1500 ms) dépassée",
                                    "import_advice_network"));
    // Only the file from the first, successful import remains; the failed imports left nothing
    // behind.
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__slow.bin"}));
}

TEST_F(FirmwareImportSite, UntrustedCertificateIsRefusedByDefault)
{
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    // A client with default options apart from the proxy, which is turned off so the connection
    // goes straight to the local site.
    http::QtHttpClientOptions options;
    options.use_system_proxy = false;
    const auto plain = http::qt_http_client(options);
    fi::ImportSite untrusting{.client = *plain, .company_url = site_.base_url().toStdString(), .data_dir = data_.path(),
                              .stall_time_limit = std::chrono::seconds(10), .limits = limits_};
    try {
        fi::fetch_available_firmwares("tarsel", untrusting);
        FAIL() << "import succeeded";
    } catch (const fi::FirmwareImportError &error) {
        EXPECT_THAT(error.what(), StartsWith("Impossible de contacter " + page_s() + " : connexion sécurisée refusée"));
        EXPECT_EQ(error.cause(), fi::ImportFailure::certificate);
    }
    // The secure connection is refused before any HTTP request is made, so the site records none.
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(FirmwareImportSite, BrokenPacksAreUnreadableArchives)
{
    const QString pack = "/telechargements/tarsel.zip";
    const std::string prefix = "Archive illisible (" + url_s(pack) + ") : ";
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");

    // The data starts with the local header signature but is no archive; only the start of the
    // message is checked.
    site_.serve(pack, WebResource::file("PK\x03\x04 this is not a zip archive at all"));
    EXPECT_THAT(import_error("tarsel"), StartsWith(prefix + "archive ZIP invalide"));

    serve_pack(pack, {{"a.bin", "A"}, {"locked.bin", "secret fw", ZipEntryKind::encrypted}});
    EXPECT_EQ(import_error("tarsel"), prefix + "l'entrée « locked.bin » est chiffrée");

    // One byte of a stored entry changed: its CRC no longer matches.
    QByteArray zip = tovan::sim::make_zip({{"crc.bin", "0123456789ABCDEF", ZipEntryKind::stored}});
    zip[zip.indexOf("0123456789ABCDEF") + 3] = 'X';
    site_.serve(pack, WebResource::file(zip));
    EXPECT_THAT(import_error("tarsel"), StartsWith(prefix + "l'entrée « crc.bin » est corrompue"));

    // The method field of the local and central headers set to IBM TERSE (19), which libzip cannot expand.
    zip = tovan::sim::make_zip({{"terse.bin", "0123456789ABCDEF", ZipEntryKind::stored}});
    // Offset 8 of the local file header and offset 10 of the central directory header hold the
    // compression method in the ZIP format.
    zip[zip.indexOf("PK\x03\x04") + 8] = 19;
    zip[zip.indexOf("PK\x01\x02") + 10] = 19;
    site_.serve(pack, WebResource::file(zip));
    EXPECT_EQ(import_error("tarsel"),
              prefix + "l'entrée « terse.bin » utilise une méthode de compression non prise en charge (19)");
}

TEST_F(FirmwareImportSite, AFailedImportLeavesTheCacheAsItWas)
{
    const QString pack = "/telechargements/tarsel.zip";
    const auto largest = static_cast<qsizetype>(flasher_core::firmware_image::max_image_bytes());
    // A file of an earlier import, under the name the new pack would write.
    QDir().mkpath(cache_dir());
    QFile earlier(cache_dir() + "/tarsel__ok.bin");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("EARLIER");
    earlier.close();

    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a><a href="tarsel-2.zip">t</a>)");
    // ok.bin is exactly max_image_bytes() long and accepted. huge.bin in the second pack is one
    // byte longer, so the whole import fails after the first pack was downloaded.
    serve_pack(pack, {{"ok.bin", QByteArray(largest, '\x11')}, {"other.bin", "O"}});
    serve_pack("/telechargements/tarsel-2.zip", {{"huge.bin", QByteArray(largest + 1, '\0')}});
    EXPECT_EQ(import_error("tarsel"), "Archive illisible (" + url_s("/telechargements/tarsel-2.zip")
                                          + ") : l'entrée « huge.bin » dépasse la plus grande mémoire flash prise en "
                                            "charge ("
                                          + std::to_string(largest) + " octets)");
    // Nothing of the failed import, no temporary file; the earlier file untouched.
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__ok.bin"}));
    EXPECT_EQ(read_file(cache_dir() + "/tarsel__ok.bin"), "EARLIER");

    // The same packs once the second is mended: every file in place.
    serve_pack("/telechargements/tarsel-2.zip", {{"fine.bin", "F"}});
    // Once the second pack is mended, all three entries are written, and ok.bin replaces the
    // earlier file with the full-size image.
    ASSERT_EQ(import("tarsel").size(), 3u);
    EXPECT_EQ(QFileInfo(cache_dir() + "/tarsel__ok.bin").size(), largest);
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel-2__fine.bin",
                                               "firmware_importe/tarsel/tarsel__ok.bin",
                                               "firmware_importe/tarsel/tarsel__other.bin"}));
}

TEST_F(FirmwareImportSite, LinksPlantedInTheCacheAreReplacedNeverWrittenThrough)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString target = outside.filePath("victim.txt");
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("precious");
    victim.close();
    QDir().mkpath(cache_dir());
    // A link under the name the pack writes, and a dangling one under the name of another entry.
    ASSERT_TRUE(QFile::link(target, cache_dir() + "/tarsel__app.bin"));
    ASSERT_TRUE(QFile::link(outside.filePath("created.txt"), cache_dir() + "/tarsel__new.bin"));

    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    serve_pack("/telechargements/tarsel.zip", {{"app.bin", "APP"}, {"new.bin", "NEW"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 2u);
    // The planted links are replaced, not followed. The target keeps its text, the dangling link
    // creates nothing outside, and no new file appears beside victim.txt.
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_FALSE(QFileInfo::exists(outside.filePath("created.txt")));
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"victim.txt"});
    for (const auto &record : records)
        EXPECT_FALSE(QFileInfo(record.local_path).isSymLink()) << record.local_path.toStdString();
    EXPECT_EQ(read_file(records[0].local_path), "APP");
    EXPECT_EQ(read_file(records[1].local_path), "NEW");
#endif
}

TEST_F(FirmwareImportSite, AnImportIsBoundedInPacksFilesAndBytes)
{
    // A page of more matching packs than an import takes: refused before any pack is asked for.
    QByteArray page;
    // i runs from 0 to 64, so the page offers 65 matching packs, one more than an import accepts.
    for (int i = 0; i <= 64; ++i)
        page += "<a href=\"tarsel-" + QByteArray::number(i) + ".zip\">Tarsel</a>";
    site_.serve_downloads_page(page);
    try {
        import("tarsel");
        ADD_FAILURE() << "import succeeded";
    } catch (const fi::FirmwareImportError &error) {
        EXPECT_STREQ(error.what(), "La page téléchargements propose 65 packs pour 'tarsel' : au plus 64 par import");
        EXPECT_EQ(error.cause(), fi::ImportFailure::site);
    }
    // Only the page was requested; the pack count is checked before any pack is downloaded.
    EXPECT_EQ(site_.requests().size(), 1u);

    // Files and bytes over all packs of one import, each pack within its own bounds.
    site_.serve_downloads_page(R"(<a href="/a/tarsel.zip">1</a><a href="/b/tarsel-b.zip">2</a>)");
    serve_pack("/a/tarsel.zip", {{"a1.bin", QByteArray(1000, '1')}, {"a2.bin", QByteArray(1000, '2')}});
    serve_pack("/b/tarsel-b.zip", {{"b1.bin", QByteArray(1000, '3')}, {"b2.bin", QByteArray(1000, '4')}});
    const std::string second = "Archive illisible (" + url_s("/b/tarsel-b.zip") + ") : ";
    // Four .bin files of 1000 bytes each across two packs. A file bound of 3 is crossed in the
    // second pack. A byte bound of 3500 is crossed there too, while 4000 fits exactly.
    limits_.files = 3;
    EXPECT_EQ(import_error("tarsel"), second + "plus de 3 fichiers .bin pour un import");
    limits_ = {};
    limits_.import_bytes = 3500;
    EXPECT_EQ(import_error("tarsel"), second + "les packs de l'import dépassent 3500 octets décompressés");
    // The failed imports wrote nothing, although the first pack alone fits both bounds.
    EXPECT_TRUE(files_under_data().isEmpty());
    limits_.import_bytes = 4000;
    EXPECT_EQ(import("tarsel").size(), 4u);
}

TEST_F(FirmwareImportSite, AnEntryNameTooLongForTheFileSystemIsSkipped)
{
    // The entry's last component is 304 characters, and with the "tarsel__" prefix 312, above 255.
    // The entry is therefore skipped with a log line, and the import goes on with short.bin.
    const QByteArray long_name = "fw/" + QByteArray(300, 'n') + ".bin";
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    serve_pack("/telechargements/tarsel.zip", {{long_name, "LONG"}, {"short.bin", "SHORT"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].display_name, "short.bin");
    EXPECT_THAT(log_, ::testing::Contains("[import] Entrée « " + long_name.toStdString() + " » de "
                                          + url_s("/telechargements/tarsel.zip")
                                          + " ignorée : son nom de fichier dépasserait 255 caractères."));
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__short.bin"}));
}

TEST_F(FirmwareImportSite, PlainHttpLinksAreNotFetched)
{
    serve_pack("/telechargements/tarsel-clair.zip", {{"clair.bin", "C"}});
    serve_pack("/telechargements/tarsel.zip", {{"sur.bin", "S"}});
    const QString plain = site_.plain_base_url() + "/telechargements/tarsel-clair.zip";
    site_.serve_downloads_page("<a href=\"" + plain.toUtf8() + "\">Tarsel</a><a href=\"tarsel.zip\">Tarsel</a>"
                               "<a href=\"ftp://127.0.0.1/tarsel.zip\">Tarsel</a>");
    // The http link on the site's plain port and the ftp link both match but are logged and
    // skipped, so only the https pack is fetched and counted.
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].display_name, "sur.bin");
    EXPECT_EQ(site_.request_count("/telechargements/tarsel-clair.zip"), 0);
    EXPECT_THAT(log_, ::testing::Contains("[import] Lien ignoré, il n'est pas en https : " + plain.toStdString()));
    EXPECT_THAT(log_, ::testing::Contains("[import] Lien ignoré, il n'est pas en https : ftp://127.0.0.1/tarsel.zip"));
    EXPECT_THAT(log_, ::testing::Contains("[import] 1 pack(s) .zip correspondant(s) trouvé(s) pour 'tarsel'."));
}

TEST_F(FirmwareImportSite, FilesOfTheSameNameReadApartInTheList)
{
    site_.serve_downloads_page(R"(<a href="/v1/Tarsel%20v1.zip">1</a><a href="/v2/tarsel_v2.zip?x=1">2</a>
                                  <a href="/old/tarsel_v2.zip">3</a><a href="/u/tarsel-u.zip">4</a>)");
    serve_pack("/v1/Tarsel%20v1.zip", {{"app.bin", "1"}, {"boot.bin", "B"}});
    serve_pack("/v2/tarsel_v2.zip", {{"fw/APP.bin", "2"}});
    serve_pack("/old/tarsel_v2.zip", {{"app.bin", "3"}});
    serve_pack("/u/tarsel-u.zip", {{"a/unique.bin", "4"}, {"b/unique.bin", "5"}});
    const auto records = import("tarsel");
    ASSERT_EQ(records.size(), 6u);
    // Labels add context only where display names collide, ignoring case. app.bin appears in three
    // packs, so each gets its pack file name, or its full URL where two packs share the file name
    // tarsel_v2.zip. Two unique.bin files from one pack also get a 1-based number.
    EXPECT_THAT(fi::list_labels(records),
                ElementsAre("app.bin (Tarsel v1.zip)", "boot.bin", "APP.bin (" + site_.url("/v2/tarsel_v2.zip?x=1") + ")",
                            "app.bin (" + site_.url("/old/tarsel_v2.zip") + ")", "unique.bin (tarsel-u.zip, 1)",
                            "unique.bin (tarsel-u.zip, 2)"));
    EXPECT_TRUE(fi::list_labels({}).empty());
}

TEST_F(FirmwareImportSite, PageAndPackSizesAreBounded)
{
    limits_.page_bytes = 1000;
    limits_.pack_bytes = 2000;
    limits_.pack_extracted_bytes = 5000;
    // The page is 26 bytes of anchor plus 1000 spaces, 1026 in all, above the 1000-byte bound.
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)" + QByteArray(1000, ' '));
    EXPECT_EQ(import_error("tarsel"),
              "Impossible de contacter " + page_s() + " : réponse trop volumineuse (plus de 1000 octets)");

    const QString pack = "/telechargements/tarsel.zip";
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    // 2001 bytes against a pack_bytes bound of 2000: refused during the download, before any
    // unpacking.
    site_.serve(pack, WebResource::file(QByteArray(2001, 'z')));
    EXPECT_EQ(import_error("tarsel"),
              "Impossible de contacter " + url_s(pack) + " : réponse trop volumineuse (plus de 2000 octets)");

    // Small compressed entries that together unpack to more than the pack may give.
    serve_pack(pack, {{"a.bin", QByteArray(3000, 'a')}, {"b.bin", QByteArray(3000, 'b')}});
    EXPECT_EQ(import_error("tarsel"),
              "Archive illisible (" + url_s(pack) + ") : contenu décompressé trop volumineux (plus de 5000 octets)");
}

TEST_F(FirmwareImportSite, EachFailureSaysItsCause)
{
    const QString pack = "/telechargements/tarsel.zip";
    const auto failure = [&]() -> std::pair<std::string, fi::ImportFailure> {
        try {
            import("tarsel");
        } catch (const fi::FirmwareImportError &error) {
            return {error.what(), error.cause()};
        }
        return {"import succeeded", fi::ImportFailure::storage};
    };
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");

    // The site answers with an error: not the network's fault.
    site_.serve(pack, WebResource::error(404));
    EXPECT_EQ(failure().second, fi::ImportFailure::site);

    site_.serve(pack, WebResource::file("PK\x03\x04 not an archive"));
    EXPECT_EQ(failure().second, fi::ImportFailure::archive);

    // A disk without the room an import leaves free.
    serve_pack(pack, {{"a.bin", "A"}});
    // Keeping 2^60 bytes free is more than any disk offers, so the free-space check refuses the
    // write.
    limits_.keep_free_bytes = std::int64_t(1) << 60;
    auto [message, cause] = failure();
    EXPECT_THAT(message, StartsWith("Espace disque insuffisant pour enregistrer "));
    EXPECT_EQ(cause, fi::ImportFailure::disk_full);
    limits_ = {};

    // A file where the cache folder should be: it cannot be written.
    QDir(cache_dir()).removeRecursively();
    QDir().mkpath(data_.filePath("firmware_importe"));
    // A plain file at the cache folder's path stops the folder from being created, which gives the
    // storage cause. That file stays the only entry under the data folder.
    QFile blocker(cache_dir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    std::tie(message, cause) = failure();
    EXPECT_THAT(message, StartsWith("Impossible d'enregistrer " + QDir::toNativeSeparators(cache_dir()).toStdString()));
    EXPECT_EQ(cause, fi::ImportFailure::storage);
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel"}));

    // Each cause its own sentence, in both languages; only the network's speaks of the connection.
    std::set<std::string> keys;
    // The six causes map to six distinct advice keys, each translated in French, and only the
    // network advice mentions the internet connection.
    for (const auto c : {fi::ImportFailure::network, fi::ImportFailure::certificate, fi::ImportFailure::site,
                         fi::ImportFailure::archive, fi::ImportFailure::disk_full, fi::ImportFailure::storage}) {
        keys.insert(fi::advice_key(c));
        const flasher_core::i18n::Translator fr("fr");
        EXPECT_NE(fr.t(fi::advice_key(c)), fi::advice_key(c));
        EXPECT_EQ(fr.t(fi::advice_key(c)).find("connexion internet") != std::string::npos, c == fi::ImportFailure::network);
    }
    EXPECT_EQ(keys.size(), 6u);
}

} // namespace
