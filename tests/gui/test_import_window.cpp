// The imported-firmware source on the bench: its company website publishes a pack for Tarsel (as for
// Velmont and Lunar Vale), none for Solvane.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include "bench_test_support.h"

namespace {

using namespace gui_test;
using tovan::sim::WebResource;

// Checks the firmware frame's imported source against the simulated company website: the combo
// list, the status line, the dialogs and the flash that follow an import. Each test starts on
// Tarsel with a Sandbox and a BenchWindow. It switches the frame to the imported source, runs
// import() and reads the combo back through entries(). import() returns only once the app's import
// flag is clear and its message queue is empty, so the job's result has reached the window before
// any check. Site faults are set up by serving an error or a stalled resource at the downloads
// path before importing.
class ImportWindow : public ::testing::Test {
protected:
    // Fetched again through the tab on every call rather than kept in the fixture.
    gui::FirmwareFrame &frame() { return *b.tab().firmware_frame(); }

    // Clicking the radio button, rather than setting its checked state, goes through the same
    // signal path as a user's click.
    void choose_imported() { frame().source_imported()->click(); }

    // Clicks the import button and waits for the job's message to be handled.
    void import()
    {
        b.click(frame().import_button());
        // Both conditions are needed: the flag clears when the job ends, but its result message
        // can still be waiting in the queue. An ASSERT in this void helper ends only the helper,
        // and the calling test goes on to its next check.
        ASSERT_TRUE(wait_for([&] { return !b.app().import_busy() && b.app().message_queue()->empty(); }));
    }

    // Copies every item text of the combo in order, so a test can compare the whole list at once.
    // An empty combo gives an empty list.
    QStringList entries()
    {
        QStringList out;
        for (int i = 0; i < frame().import_combo()->count(); ++i)
            out << frame().import_combo()->itemText(i);
        return out;
    }

    // Declared before b, so the sandbox exists while the window is built and is destroyed after
    // it.
    Sandbox sandbox;
    BenchWindow b;
};

// The default bench publishes one Tarsel pack, so one import gives one entry. That entry is listed
// but not selected, flashing is refused until it is picked, and the cached file is then what gets
// written.
TEST_F(ImportWindow, ImportedFirmwareIsPickedThenFlashedFromItsCachedFile)
{
    choose_imported();
    EXPECT_EQ(frame().import_combo()->placeholderText(), "Aucun firmware importé pour le moment");
    import();
    EXPECT_EQ(entries(), QStringList{"Tarsel v2.1.bin"});
    EXPECT_EQ(frame().import_combo()->currentIndex(), -1); // nothing picked for the user
    EXPECT_EQ(frame().import_combo()->placeholderText(), "Choisis un firmware dans cette liste");
    // The line says what was found, and that the choice is the user's.
    EXPECT_EQ(b.view().status_label->text(), "1 firmware(s) trouvé(s) : choisis-en un dans la liste.");
    EXPECT_TRUE(frame().import_button()->isEnabled());
    // Exactly one start line for this import, naming system=tarsel, is written to the history.
    EXPECT_EQ(sandbox.history().filter(QRegularExpression("^--- Début import firmware \\(.*\\) : système=tarsel ---$")).size(), 1);

    // Flashing before a pick: the warning, nothing started.
    const std::size_t before = b.dialogs().boxes.size();
    // The flash button is still enabled here. The click opens one warning box and starts no job,
    // because nothing gives a bin path yet.
    b.click(b.view().flash_btn);
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "warning");
    EXPECT_FALSE(b.app().busy());

    // Picking index 0 makes the cached file both the frame's bin path and its imported bin path.
    pick(frame().import_combo(), 0);
    ASSERT_TRUE(frame().bin_path().has_value());
    EXPECT_EQ(frame().bin_path(), frame().imported_bin_path());
    b.click(b.view().flash_btn);
    // before + 2 counts the earlier warning and then the result box.
    ASSERT_TRUE(b.wait_for_boxes(before + 2));
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info") << b.dialogs().boxes.back().text.toStdString();
    const auto firmware = bench::BenchWiring::published_firmware("tarsel");
    // The chip's flash, read from its base address, must equal the published Tarsel firmware byte
    // for byte.
    EXPECT_EQ(b.ecu().chip().flash_range(0x08000000, firmware.size()), firmware);
}

TEST_F(ImportWindow, EachSourceKeepsItsChoiceAndAFailureKeepsTheEarlierList)
{
    // 2000 bytes of the test pattern, written and then chosen through the browse source.
    const QString browsed = b.write_image(pattern(2000));
    b.choose_file(browsed);
    choose_imported();
    // With the imported source selected and nothing picked, there is no bin path, even though a
    // file was browsed.
    EXPECT_FALSE(frame().bin_path().has_value());
    import();
    pick(frame().import_combo(), 0);
    const std::optional<QString> imported = frame().bin_path();
    ASSERT_TRUE(imported.has_value());

    // Switching sources brings back each source's own choice: the browsed path, then the imported
    // pick with its combo text.
    frame().source_browse()->click();
    EXPECT_EQ(frame().bin_path(), browsed);
    choose_imported();
    EXPECT_EQ(frame().bin_path(), imported);
    EXPECT_EQ(frame().import_combo()->currentText(), "Tarsel v2.1.bin");

    // The site fails: the error box, and the list and the pick are still there.
    b.wiring.website().serve(tovan::sim::CompanyWebsite::DOWNLOADS_PATH, WebResource::error(500));
    // The next import fails after the site answers with HTTP 500 at the downloads path.
    const std::size_t before = b.dialogs().boxes.size();
    import();
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_EQ(b.dialogs().boxes.back().title, "Importation impossible");
    // The site answered: its own advice, not the connection's.
    EXPECT_TRUE(b.dialogs().boxes.back().text.endsWith(
        "Le site n'a pas fourni ce que le programme attend : réessaie plus tard et, si le problème persiste, contacte le "
        "support."))
        << b.dialogs().boxes.back().text.toStdString();
    // A failed import leaves both the earlier list and the current pick untouched.
    EXPECT_EQ(entries(), QStringList{"Tarsel v2.1.bin"});
    EXPECT_EQ(frame().bin_path(), imported);
}

TEST_F(ImportWindow, FilesOfTheSameNameNameTheirPacks)
{
    auto &site = b.wiring.website();
    // The page links two zips: v1 holds app.bin, and v2 holds fw/app.bin and boot.bin.
    site.serve_downloads_page(R"(<a href="/v1/Tarsel_v1.zip">Tarsel v1</a><a href="/v2/Tarsel_v2.zip">Tarsel v2</a>)");
    site.serve("/v1/Tarsel_v1.zip", WebResource::file(tovan::sim::make_zip({{"app.bin", "ONE"}})));
    site.serve("/v2/Tarsel_v2.zip", WebResource::file(tovan::sim::make_zip({{"fw/app.bin", "TWO"}, {"boot.bin", "B"}})));
    choose_imported();
    import();
    // The two app.bin entries are told apart by their zip's file name, with the folder inside the
    // zip left out. boot.bin is the only file of its name and keeps its bare name.
    EXPECT_EQ(entries(), QStringList({"app.bin (Tarsel_v1.zip)", "app.bin (Tarsel_v2.zip)", "boot.bin"}));
    pick(frame().import_combo(), 1);
    ASSERT_TRUE(frame().bin_path().has_value());
    // Reading the picked file back shows that index 1 is the v2 file, whose content is TWO.
    QFile chosen(*frame().bin_path());
    ASSERT_TRUE(chosen.open(QIODevice::ReadOnly));
    EXPECT_EQ(chosen.readAll(), "TWO");
    EXPECT_EQ(frame().import_combo()->currentText(), "app.bin (Tarsel_v2.zip)");
}

TEST_F(ImportWindow, NoPackForTheSystemIsAnInformationNotAFailure)
{
    // Solvane has no pack on the site, so the import finds nothing.
    pick(b.view().system_combo, system_index("solvane"));
    choose_imported();
    const std::size_t before = b.dialogs().boxes.size();
    import();
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info");
    EXPECT_EQ(b.dialogs().boxes.back().title, "Aucun firmware disponible");
    // Empty list, and the placeholder is the one shown before any import.
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_EQ(frame().import_combo()->placeholderText(), "Aucun firmware importé pour le moment");
}

TEST_F(ImportWindow, ASwitchWaitsForTheImportAndALateResultIsDropped)
{
    // The site never answers: the import runs until the request's 20 s limit.
    b.wiring.website().serve(tovan::sim::CompanyWebsite::DOWNLOADS_PATH, WebResource::stalled());
    // Clicked directly rather than through import(), which would wait for the stalled request to
    // end.
    b.click(frame().import_button());
    ASSERT_TRUE(b.app().import_busy());
    EXPECT_FALSE(frame().import_button()->isEnabled());
    EXPECT_TRUE(b.tab().status_label()->text().startsWith("Récupération des firmwares depuis "));
    std::size_t boxes = b.dialogs().boxes.size();
    // Switching systems while the import runs is refused with a warning box, and the profile stays
    // on Tarsel.
    pick(b.view().system_combo, system_index("velmont"));
    EXPECT_EQ(b.app().profile().id, "tarsel"); // refused
    ASSERT_EQ(b.dialogs().boxes.size(), ++boxes);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "warning");

    // Allows up to 40 s: the stalled request gives up at its 20 s limit, and the rest is margin.
    ASSERT_TRUE(wait_for([&] { return !b.app().import_busy() && b.app().message_queue()->empty(); }, 40000));
    ASSERT_EQ(b.dialogs().boxes.size(), ++boxes);
    EXPECT_EQ(b.dialogs().boxes.back().title, "Importation impossible");
    // Unlike the 500 answer in the other test, a request that got no answer ends with the
    // connection advice.
    EXPECT_TRUE(b.dialogs().boxes.back().text.endsWith("\n\nVérifie ta connexion internet."))
        << b.dialogs().boxes.back().text.toStdString();
    EXPECT_TRUE(frame().import_button()->isEnabled());
    EXPECT_TRUE(b.tab().status_label()->text().isEmpty());

    // A Tarsel result handled once Velmont is selected shows nothing there.
    pick(b.view().system_combo, system_index("velmont"));
    // No import runs now, so this switch goes through.
    ASSERT_EQ(b.app().profile().id, "velmont");
    boxes = b.dialogs().boxes.size();
    // Results tagged tarsel, handled while Velmont is selected, must change nothing: no box and no
    // list entry.
    b.app().message_queue()->post(gui::ImportDone{"tarsel", {{"x.bin", "/tmp/x.bin", "https://x/x.zip", 1}}});
    b.app().message_queue()->post(gui::ImportFailed{"tarsel", "délai dépassé"});
    ASSERT_TRUE(wait_for([&] { return b.app().message_queue()->empty(); }));
    EXPECT_EQ(b.dialogs().boxes.size(), boxes);
    EXPECT_TRUE(entries().isEmpty());
}

} // namespace
