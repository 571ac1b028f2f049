// The command line's import, run in-process against the local company website: what a script reads from
// it, and that the cached file it names is the pack's content.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "cli_test_support.h"
#include "sim/website/company_website.h"
#include "sim/virtual_platform.h"

namespace {

using tovan::sim::CompanyWebsite;
using tovan::sim::WebResource;
using tovan::sim::ZipEntryKind;

// The result of one in-process run: the exit code, left at -1 until a run sets it, and the text
// captured from standard output and standard error.
struct Output {
    int code = -1;
    std::string out;
    std::string err;
};

// Each test gets its own simulated website and its own APPDATA folder, so the cached packs and the
// history log that a run writes land in a temporary directory that is removed with the fixture.
class CliImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // APPDATA is saved before it is pointed at the temporary folder, so that TearDown can put
        // it back; the cached files and the history log are then found under appdata_.
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", appdata_.path().toLocal8Bit());
        // The platform's HTTP client and website address both come from site_, so every request
        // the command makes is answered and counted by the simulated site.
        platform_.http = site_.client();
        platform_.website_url = site_.base_url().toStdString();
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    Output run(const std::vector<std::string> &args)
    {
        cli_test::CapturedTerminal t;
        Output o;
        o.code = tovan::cli::run(args, t.terminal, platform_);
        o.out = t.out();
        o.err = t.err();
        return o;
    }

    // The history log lines are French, so they are decoded as UTF-8 before the tests search them.
    QString history() const { return QString::fromUtf8(cli_test::history_log(appdata_.path())); }

    CompanyWebsite site_;
    QTemporaryDir appdata_;
    QByteArray saved_appdata_;
    // Built on the real clock; SetUp replaces its HTTP client and website URL before any run uses
    // it.
    flasher_core::Platform platform_ = tovan::sim::platform_on(std::make_shared<tovan::sim::RealClock>());
};

TEST_F(CliImport, PrintsEachFirmwaresNameSizeAndCachedPath)
{
    // Two packs are linked but only the tarsel one is served; the test later checks that
    // velmont.zip was never requested at all.
    site_.serve_downloads_page(R"(<a href="/packs/tarsel_v2.zip">Tarsel v2</a> <a href="/packs/velmont.zip">Velmont</a>)");
    // The pack holds a .bin inside a folder whose name has a space, and a text file; only the .bin
    // is expected in the output, under its bare file name.
    site_.serve("/packs/tarsel_v2.zip",
                WebResource::file(tovan::sim::make_zip({{"app/ecu main.bin", "0123456789", ZipEntryKind::file},
                                                        {"notes.txt", "read me", ZipEntryKind::file}}),
                                  "application/zip"));
    const Output o = run({"import", "--system", "tarsel"});
    ASSERT_EQ(o.code, 0) << o.err;
    // name <TAB> size <TAB> path, one line per firmware
    const QStringList fields = QString::fromStdString(o.out).trimmed().split('\t');
    // Exactly three fields means exactly one line: a second firmware would add a newline and more
    // tab-separated fields.
    ASSERT_EQ(fields.size(), 3) << o.out;
    EXPECT_EQ(fields[0], "ecu main.bin");
    // Ten bytes: the size of the entry's content "0123456789".
    EXPECT_EQ(fields[1], "10 octets");
    QFile cached(fields[2]);
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly)) << fields[2].toStdString();
    EXPECT_EQ(cached.readAll(), "0123456789");
    // The cached copy lives under the APPDATA folder set in SetUp.
    EXPECT_TRUE(fields[2].startsWith(appdata_.path()));
    EXPECT_EQ(site_.request_count("/packs/velmont.zip"), 0);
    EXPECT_TRUE(history().contains(") : système=tarsel ---"));
}

TEST_F(CliImport, NothingFoundIsNotAFailureAndASiteErrorIs)
{
    site_.serve_downloads_page(R"(<a href="/packs/velmont.zip">Velmont</a>)");
    // Only a velmont pack is linked, so solvane finds nothing; that is reported on standard output
    // with exit code 0.
    Output o = run({"import", "--system", "solvane"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("Aucun fichier .bin correspondant"), std::string::npos) << o.out;

    // The downloads page itself answers HTTP 503: exit code 1, and the whole error names the URL
    // and the status.
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::error(503));
    o = run({"import", "--system", "tarsel"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Erreur : Impossible de contacter " + site_.url(CompanyWebsite::DOWNLOADS_PATH).toStdString()
                         + " : erreur HTTP 503\nLe site n'a pas fourni ce que le programme attend : réessaie plus tard "
                           "et, si le problème persiste, contacte le support.\n");

    // A pack that is no archive: the advice names the pack, not the connection.
    site_.serve_downloads_page(R"(<a href="/packs/tarsel.zip">Tarsel</a>)");
    // A pack whose bytes are no zip archive must be blamed on the pack, not on the internet
    // connection.
    site_.serve("/packs/tarsel.zip", WebResource::file("not a zip"));
    o = run({"import", "--system", "tarsel"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("\nUn pack téléchargé est endommagé ou non conforme"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("connexion internet"), std::string::npos) << o.err;

    // The generic systems publish nothing: refused before any request.
    const int requests = static_cast<int>(site_.requests().size());
    // Exit code 2, and the request count taken just before is unchanged: the site is never
    // contacted for a generic system.
    o = run({"import", "--system", "uart_generic"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(static_cast<int>(site_.requests().size()), requests);
}

TEST_F(CliImport, FilesOfTheSameNameNameTheirPacks)
{
    // Both packs hold a file named app.bin; the output must tell them apart by the pack's file
    // name.
    site_.serve_downloads_page(R"(<a href="/v1/tarsel_v1.zip">Tarsel</a> <a href="/v2/tarsel_v2.zip">Tarsel</a>)");
    site_.serve("/v1/tarsel_v1.zip", WebResource::file(tovan::sim::make_zip({{"app.bin", "1", ZipEntryKind::file}})));
    site_.serve("/v2/tarsel_v2.zip", WebResource::file(tovan::sim::make_zip({{"app.bin", "22", ZipEntryKind::file}})));
    const Output o = run({"import", "--system", "tarsel"});
    ASSERT_EQ(o.code, 0) << o.err;
    const QStringList lines = QString::fromStdString(o.out).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << o.out;
    // The sizes follow the contents: "1" gives 1 octets, "22" gives 2 octets.
    EXPECT_TRUE(lines[0].startsWith("app.bin (tarsel_v1.zip)\t1 octets\t")) << o.out;
    EXPECT_TRUE(lines[1].startsWith("app.bin (tarsel_v2.zip)\t2 octets\t")) << o.out;
}

} // namespace
