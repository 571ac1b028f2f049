// The history log of the use cases besides flash and erase, line for line against recorded fixtures: an
// import and an ignition change, each as it succeeds and as it fails, run through the command line in-process
// (the local company website, a virtual ECU). The import's first line names the site the request goes to.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "cli_test_support.h"
#include "history_fixture.h"
#include "sim/virtual_ecu.h"
#include "sim/virtual_platform.h"
#include "sim/website/company_website.h"

namespace {

using tovan::sim::CompanyWebsite;
using tovan::sim::WebResource;
using tovan::sim::ZipEntryKind;

class UseCaseHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", appdata_.path().toLocal8Bit());
        lock_.password_digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"; // "test"
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    int run(const std::vector<std::string> &args, const flasher_core::Platform &platform)
    {
        cli_test::CapturedTerminal t;
        t.terminal.read_password = [](const std::string &) { return std::string("test"); };
        return tovan::cli::run(args, t.terminal, platform, lock_);
    }

    // The log with each time stamp checked and replaced by "[date]", the website's address by "{site}" and
    // the data folder by "{data}". Saved to $TOVAN_HISTORY_FIXTURE_OUT/jobs/<name>.log when set, to record
    // the fixture again.
    void expect_recorded(const std::string &name, const QString &site = {})
    {
        QString text = QString::fromUtf8(cli_test::history_log(appdata_.path()));
        if (!site.isEmpty())
            text.replace(site, QStringLiteral("{site}"));
        text.replace(appdata_.path(), QStringLiteral("{data}"));
        const std::string path = "jobs/" + name + ".log";
        EXPECT_EQ(history_fixture::normalized_lines(text, path), history_fixture::recorded(path));
    }

    QTemporaryDir appdata_;
    QByteArray saved_appdata_;
    tovan::cli::AdvancedOptionsLock lock_;
};

class ImportHistory : public UseCaseHistory {
protected:
    void SetUp() override
    {
        UseCaseHistory::SetUp();
        platform_.http = site_.client();
        platform_.website_url = site_.base_url().toStdString();
    }
    QString site() const { return site_.base_url(); }

    CompanyWebsite site_;
    flasher_core::Platform platform_ = tovan::sim::platform_on(std::make_shared<tovan::sim::RealClock>());
};

} // namespace

TEST_F(ImportHistory, ImportSucceeded)
{
    site_.serve_downloads_page(R"(<a href="/packs/tarsel_v2.zip">Tarsel v2</a> <a href="/packs/velmont.zip">Velmont</a>)");
    site_.serve("/packs/tarsel_v2.zip",
                WebResource::file(tovan::sim::make_zip({{"app/ecu main.bin", "0123456789", ZipEntryKind::file},
                                                        {"notes.txt", "read me", ZipEntryKind::file}}),
                                  "application/zip"));
    ASSERT_EQ(run({"import", "--system", "tarsel"}, platform_), tovan::cli::EXIT_OK);
    expect_recorded("import_succeeded", site());
}

TEST_F(ImportHistory, ImportFailed)
{
    site_.serve(CompanyWebsite::DOWNLOADS_PATH, WebResource::error(503));
    ASSERT_EQ(run({"import", "--system", "tarsel"}, platform_), tovan::cli::EXIT_FAILED);
    expect_recorded("import_failed", site());
}

TEST_F(UseCaseHistory, IgnitionChangeSucceeded)
{
    tovan::sim::VirtualEcuOptions options;
    options.bridge_flash = {0x00, 0x00, 0x00, 0x00};
    tovan::sim::VirtualEcu ecu(flasher_core::systems::VELMONT, options);
    ASSERT_EQ(run({"options", "set", "--system", "velmont", "--port", "VECU0", "--voltage", "12V", "--yes"},
                  ecu.platform()),
              tovan::cli::EXIT_OK);
    expect_recorded("ignition_change_succeeded");
}

TEST_F(UseCaseHistory, IgnitionChangeFailed)
{
    tovan::sim::VirtualEcuOptions options;
    options.bridge_flash = {0x00, 0x00, 0x00, 0x00};
    tovan::sim::VirtualEcu ecu(flasher_core::systems::VELMONT, options);
    // The flash write refused by the bridge.
    ecu.bridge().inject(tovan::sim::Fault{.kind = tovan::sim::FaultKind::status, .command = 0xB1, .value = 0x03});
    ASSERT_EQ(run({"options", "set", "--system", "velmont", "--port", "VECU0", "--voltage", "12V", "--yes"},
                  ecu.platform()),
              tovan::cli::EXIT_FAILED);
    expect_recorded("ignition_change_failed");
}
