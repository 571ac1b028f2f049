#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <optional>
#include <thread>

#include "flasher_core/errors.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/http_client.h"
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
    const char *what;
    QByteArray html;
    std::vector<fi::detail::Link> links;
};

TEST(FirmwareImportLinks, AnchorsAsAnHtml5ParserSeesThem)
{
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
         R"(<a href="p.zip">A<a>B</a>)", {{"p.zip", "A"}}},
        {"a link still open at the end of the page is not recorded", R"(<a href="p.zip">Tarsel)", {}},
        {"first of repeated href attributes", R"(<a href="first.zip" href="second.zip">x</a>)", {{"first.zip", "x"}}},
    };
    for (const LinkCase &c : cases)
        EXPECT_EQ(fi::detail::extract_zip_links(c.html), c.links) << c.what;
}

TEST(FirmwareImportLinks, InvalidUtf8IsReplacedNotFatal)
{
    const auto links = fi::detail::extract_zip_links("<a href=\"t.zip\">Tar\xFF\xFEsel</a>");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].text, "Tar\xEF\xBF\xBD\xEF\xBF\xBDsel");
}

TEST(FirmwareImportNames, Normalize)
{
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
    EXPECT_EQ(fi::detail::safe_local_name("https://h/d/tarsel%20v1.zip?x=1", "a.bin"), "tarsel_20v1__a.bin");
    EXPECT_EQ(fi::detail::safe_local_name("https://h/d/noext", "a.bin"), "noext__a.bin");
}

TEST(FirmwareImportNames, PageAddressAndUserAgent)
{
    EXPECT_EQ(fi::downloads_page_url("https://www.example.com"), "https://www.example.com/telechargements/");
    EXPECT_EQ(fi::downloads_page_url("https://www.example.com//"), "https://www.example.com/telechargements/");
    EXPECT_EQ(fi::user_agent("https://www.example.com"), "TOVANProgrammer/1.0 (+https://www.example.com)");
}

// --- against the local website ------------------------------------------------------------------------------

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FirmwareImportSite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(data_.isValid()); }

    fi::ImportSite site()
    {
        return fi::ImportSite{.client = *client_, .company_url = site_.base_url().toStdString(), .data_dir = data_.path(),
                              .request_time_limit = std::chrono::seconds(10), .limits = limits_};
    }

    std::vector<fi::ImportedFirmware> import(const std::string &system_id)
    {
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

    QString cache_dir(const QString &id = "tarsel") const { return data_.filePath("firmware_importe/" + id); }
    QString page() const { return site_.url(CompanyWebsite::DOWNLOADS_PATH); }
    std::string page_s() const { return page().toStdString(); }
    std::string url_s(const QString &target) const { return site_.url(target).toStdString(); }

    // Every file under the data folder, relative to it.
    QStringList files_under_data() const
    {
        QStringList files;
        QDirIterator it(data_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(data_.path()).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    CompanyWebsite site_;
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
    const auto urls = fi::detail::matching_zip_urls("lunar_vale", s, [this](const std::string &l) { log_.push_back(l); });
    const QString base = site_.base_url();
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

    const auto records = import("tarsel");

    const QString pack2 = site_.url("/telechargements/Pack-2.zip");
    const QString pack_b = site_.url("/dl/tarsel-b.zip?build=7");
    const QString dir = cache_dir();
    EXPECT_THAT(records, ElementsAre(fi::ImportedFirmware{"app.bin", dir + "/Pack-2__app.bin", pack2, 5},
                                     fi::ImportedFirmware{"boot.BIN", dir + "/Pack-2__boot.BIN", pack2, 4},
                                     fi::ImportedFirmware{"b.bin", dir + "/tarsel-b__b.bin", pack_b, 3000}));
    EXPECT_EQ(read_file(dir + "/Pack-2__app.bin"), "APP-2");
    EXPECT_EQ(read_file(dir + "/tarsel-b__b.bin"), QByteArray(3000, 'b'));
    EXPECT_EQ(site_.request_count("/telechargements/Pack-2.zip"), 1);
    EXPECT_EQ(site_.request_count("/dl/tarsel-b.zip?build=7"), 1);
    EXPECT_THAT(log_, ElementsAre("[import] Chargement de " + page_s() + "...",
                                  "[import] 3 pack(s) .zip correspondant(s) trouvé(s) pour 'tarsel'.",
                                  "[import] Téléchargement de " + pack2.toStdString() + "...",
                                  "[import] Téléchargement de " + url_s("/dl/tarsel-empty.zip") + "...",
                                  "[import] Aucun .bin dans " + url_s("/dl/tarsel-empty.zip") + " (ignoré).",
                                  "[import] Téléchargement de " + pack_b.toStdString() + "...",
                                  "[import] 3 firmware(s) .bin importé(s) au total pour 'tarsel'."));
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
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__D_rel.bin",
                                               "firmware_importe/tarsel/tarsel__drive.bin",
                                               "firmware_importe/tarsel/tarsel__escape.bin",
                                               "firmware_importe/tarsel/tarsel__fw_.bin",
                                               "firmware_importe/tarsel/tarsel__root.bin",
                                               "firmware_importe/tarsel/tarsel__win.bin"}));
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
    EXPECT_EQ(records[0].local_path, cache_dir() + "/tarsel_20fw__app.bin");
    EXPECT_EQ(records[1].local_path, cache_dir() + "/tarsel_fw__app.bin"); // the free name is kept
    QStringList folded;
    const char *contents[] = {"FIRST", "SECOND", "THIRD", "FOURTH"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(read_file(records[i].local_path), contents[i]) << i;
        EXPECT_EQ(QFileInfo(records[i].local_path).absolutePath(), cache_dir());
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
    EXPECT_TRUE(QRegularExpression("^tarsel-[0-9a-f]{8}__app\\.bin$").match(QFileInfo(again[1].local_path).fileName()).hasMatch())
        << again[1].local_path.toStdString();
    EXPECT_EQ(read_file(again[0].local_path), "A");
    EXPECT_EQ(read_file(again[1].local_path), "B");
    EXPECT_EQ(again[0].display_name, again[1].display_name);
}

TEST_F(FirmwareImportSite, GenericSystemsMakeNoRequest)
{
    site_.serve_downloads_page(R"(<a href="uart_generic.zip">uart generic usb generic</a>)");
    for (const char *id : {"uart_generic", "usb_generic"})
        EXPECT_TRUE(import(id).empty()) << id;
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(QDir(data_.filePath("firmware_importe")).exists());
}

TEST_F(FirmwareImportSite, NoMatchingPackGivesAnEmptyListAndNoFolder)
{
    site_.serve_downloads_page(R"(<a href="velmont.zip">Velmont</a>)");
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
    for (const auto &[id, keywords] : fi::SYSTEM_KEYWORDS()) {
        const auto records = import(id);
        ASSERT_EQ(records.size(), 1u) << id;
        const QByteArray image = read_file(records[0].local_path);
        EXPECT_EQ(records[0].size_bytes, image.size());
        EXPECT_EQ(flasher_core::flash_worker::image_start_problem(
                      flasher_core::stm32_bootloader::Bytes(image.begin(), image.end())),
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
    EXPECT_GE(site_.request_count("/loop"), http::MAX_REDIRECTS + 1);

    site_.serve("/big", WebResource::file(QByteArray(101, 'x')));
    EXPECT_EQ(failure_of(site_.url("/big")), http::HttpFailure::body_too_large);
    site_.serve("/fits", WebResource::file(QByteArray(100, 'x')));
    EXPECT_EQ(get(site_.url("/fits")).body, QByteArray(100, 'x'));

    EXPECT_EQ(failure_of("file:///etc/passwd.zip"), http::HttpFailure::invalid_url);
    EXPECT_EQ(failure_of("javascript:alert(1).zip"), http::HttpFailure::invalid_url);
}

// --- failures ----------------------------------------------------------------------------------------------

TEST_F(FirmwareImportSite, NetworkFailuresNameTheUrl)
{
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::error(404));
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

TEST_F(FirmwareImportSite, StalledServerEndsAtTheTimeLimit)
{
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::stalled());
    fi::ImportSite s = site();
    s.request_time_limit = std::chrono::milliseconds(300);
    try {
        fi::fetch_available_firmwares("tarsel", s);
        FAIL() << "import succeeded";
    } catch (const fi::FirmwareImportError &error) {
        EXPECT_EQ(std::string(error.what()), "Impossible de contacter " + page_s() + " : délai de 300 ms dépassé");
        EXPECT_EQ(flasher_core::diagnostic_str(error),
                  "Impossible de contacter " + page_s() + " : délai de 300 ms dépassé <- délai de 300 ms dépassé");
    }
}

TEST_F(FirmwareImportSite, UntrustedCertificateIsRefusedByDefault)
{
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    http::QtHttpClientOptions options;
    options.use_system_proxy = false;
    const auto plain = http::qt_http_client(options);
    fi::ImportSite untrusting{.client = *plain, .company_url = site_.base_url().toStdString(), .data_dir = data_.path(),
                              .request_time_limit = std::chrono::seconds(10), .limits = limits_};
    try {
        fi::fetch_available_firmwares("tarsel", untrusting);
        FAIL() << "import succeeded";
    } catch (const fi::FirmwareImportError &error) {
        EXPECT_THAT(error.what(), StartsWith("Impossible de contacter " + page_s() + " : connexion sécurisée refusée"));
    }
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(FirmwareImportSite, BrokenPacksAreUnreadableArchives)
{
    const QString pack = "/telechargements/tarsel.zip";
    const std::string prefix = "Archive illisible (" + url_s(pack) + ") : ";
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");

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
    zip[zip.indexOf("PK\x03\x04") + 8] = 19;
    zip[zip.indexOf("PK\x01\x02") + 10] = 19;
    site_.serve(pack, WebResource::file(zip));
    EXPECT_EQ(import_error("tarsel"),
              prefix + "l'entrée « terse.bin » utilise une méthode de compression non prise en charge (19)");
}

TEST_F(FirmwareImportSite, OversizedEntryIsRefusedAndEarlierFilesStayWhole)
{
    const QString pack = "/telechargements/tarsel.zip";
    const auto largest = static_cast<qsizetype>(flasher_core::flash_worker::max_image_bytes());
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    serve_pack(pack, {{"ok.bin", QByteArray(largest, '\x11')},
                      {"huge.bin", QByteArray(largest + 1, '\0')}});
    EXPECT_EQ(import_error("tarsel"), "Archive illisible (" + url_s(pack)
                                          + ") : l'entrée « huge.bin » dépasse la plus grande mémoire flash prise en "
                                            "charge ("
                                          + std::to_string(largest) + " octets)");
    // The image that fits was written whole; nothing of the refused one, no temporary file.
    EXPECT_EQ(files_under_data(), QStringList({"firmware_importe/tarsel/tarsel__ok.bin"}));
    EXPECT_EQ(QFileInfo(cache_dir() + "/tarsel__ok.bin").size(), largest);
}

TEST_F(FirmwareImportSite, PageAndPackSizesAreBounded)
{
    limits_.page_bytes = 1000;
    limits_.pack_bytes = 2000;
    limits_.pack_extracted_bytes = 5000;
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)" + QByteArray(1000, ' '));
    EXPECT_EQ(import_error("tarsel"),
              "Impossible de contacter " + page_s() + " : réponse trop volumineuse (plus de 1000 octets)");

    const QString pack = "/telechargements/tarsel.zip";
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    site_.serve(pack, WebResource::file(QByteArray(2001, 'z')));
    EXPECT_EQ(import_error("tarsel"),
              "Impossible de contacter " + url_s(pack) + " : réponse trop volumineuse (plus de 2000 octets)");

    // Small compressed entries that together unpack to more than the pack may give.
    serve_pack(pack, {{"a.bin", QByteArray(3000, 'a')}, {"b.bin", QByteArray(3000, 'b')}});
    EXPECT_EQ(import_error("tarsel"),
              "Archive illisible (" + url_s(pack) + ") : contenu décompressé trop volumineux (plus de 5000 octets)");
}

TEST_F(FirmwareImportSite, UnwritableCacheFolderIsAnArchiveError)
{
    site_.serve_downloads_page(R"(<a href="tarsel.zip">t</a>)");
    serve_pack("/telechargements/tarsel.zip", {{"a.bin", "A"}});
    // A file where the folder should be: the folder cannot exist, the write fails.
    QDir().mkpath(data_.filePath("firmware_importe"));
    QFile blocker(cache_dir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THAT(import_error("tarsel"), StartsWith("Archive illisible (" + url_s("/telechargements/tarsel.zip")
                                                   + ") : impossible d'écrire "));
}

} // namespace
