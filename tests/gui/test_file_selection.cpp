// Choosing the firmware: the browse dialog, files dropped on the browse row or the file label, the
// file label, and the two sources of the firmware frame.
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QUrl>
#include <gmock/gmock.h>

#include "gui/widgets.h"
#include "gui_test_support.h"

using namespace gui_test;

namespace {

// The file label's text while no file is chosen, in French and in English; tests compare against
// these to tell the empty-choice text from a chosen path.
const QString NO_FILE_FR = QStringLiteral("Aucun fichier sélectionné (ou glisse-dépose ton .bin ici)");
const QString NO_FILE_EN = QStringLiteral("No file selected (or drag & drop your .bin here)");

} // namespace

TEST(FileSelection, BrowseOpensTheDialogWithItsTitleAndFiltersAndTakesThePath)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    // The recording dialogs answer the open-file box from this queue; only one path is queued, so
    // the later browse click gets none back.
    w.dialogs->files = {"/data/tarsel v2.bin"};
    QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);

    // Exactly one box is recorded, the open-file dialog itself, so taking the path raised no
    // warning.
    ASSERT_EQ(w.dialogs->boxes.size(), 1u);
    const auto &box = w.dialogs->boxes[0];
    EXPECT_EQ(box.kind, "open_file");
    EXPECT_EQ(box.title, "Parcourir...");
    EXPECT_THAT(box.filters, ::testing::ElementsAre("Firmware binaire (*.bin)", "Tous les fichiers (*.*)"));
    // A browsed path lands in both bin_path and browsed_bin_path; the latter is what the browse
    // source brings back after switching sources, as EachSourceKeepsItsOwnChoice checks.
    EXPECT_EQ(w.tab().bin_path(), "/data/tarsel v2.bin");
    EXPECT_EQ(w.tab().browsed_bin_path(), "/data/tarsel v2.bin");
    EXPECT_EQ(w.view().bin_label->text(), "/data/tarsel v2.bin");

    // Cancelling leaves the choice and the label as they were.
    QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);
    // The dialog still opened, making two boxes, but returned no path, so the earlier choice
    // stays.
    EXPECT_EQ(w.dialogs->boxes.size(), 2u);
    EXPECT_EQ(w.tab().bin_path(), "/data/tarsel v2.bin");
    EXPECT_EQ(w.view().bin_label->text(), "/data/tarsel v2.bin");
}

TEST(FileSelection, TheDialogTitleFollowsTheLanguageButNotTheFilters)
{
    Sandbox sandbox;
    FakePorts ports({});
    // The settings are written before the window is built, so it starts in English.
    sandbox.write_settings(R"({"language": "en"})");
    TestWindow w(ports.options());
    QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);
    ASSERT_EQ(w.dialogs->boxes.size(), 1u);
    EXPECT_EQ(w.dialogs->boxes[0].title, "Browse...");
    // The filter strings stay French whichever language the window uses.
    EXPECT_THAT(w.dialogs->boxes[0].filters,
                ::testing::ElementsAre("Firmware binaire (*.bin)", "Tous les fichiers (*.*)"));
    // With nothing chosen, bin_path is an empty optional and the label shows the English
    // placeholder.
    EXPECT_FALSE(w.tab().bin_path().has_value());
    EXPECT_EQ(w.view().bin_label->text(), NO_FILE_EN);
}

TEST(FileSelection, DroppedFilesFollowTheRules)
{
    // Each case gives the dropped paths and either the path expected to be selected or none when
    // the drop must be refused.
    struct Case {
        const char *name;
        QStringList dropped;
        std::optional<QString> selected; // none: refused with the warning
    };
    // Only the first dropped path counts, and it must end in ".bin" in any letter case:
    // "/fw/tarsel.bin.zip" ends in ".zip" and is refused, and a first ".txt" refuses the drop even
    // with a .bin behind it.
    const Case cases[] = {
        {"one .bin", {"/fw/tarsel.bin"}, "/fw/tarsel.bin"},
        {"capital .BIN", {"/fw/TARSEL.BIN"}, "/fw/TARSEL.BIN"},
        {"mixed case", {"/fw/a.Bin"}, "/fw/a.Bin"},
        {"three files: the first", {"/fw/first.bin", "/fw/second.bin", "/fw/notes.txt"}, "/fw/first.bin"},
        {"spaces kept whole", {"/home/atelier/mes firmwares/{v2} tarsel final.bin"},
         "/home/atelier/mes firmwares/{v2} tarsel final.bin"},
        {"text file", {"/fw/notes.txt"}, std::nullopt},
        {"first is not a .bin", {"/fw/notes.txt", "/fw/tarsel.bin"}, std::nullopt},
        {".bin only inside the name", {"/fw/tarsel.bin.zip"}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs on both drop targets, each with a fresh sandbox and window, so no drop's
        // result carries into the next.
        for (bool on_label : {false, true}) {
            Sandbox sandbox;
            FakePorts ports({});
            TestWindow w(ports.options());
            // A prior browsed choice lets a refused drop be seen keeping it.
            w.dialogs->files = {"/previous/choice.bin"};
            QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);
            // The open-file box is cleared so only what the drop itself raises is counted.
            w.dialogs->boxes.clear();

            QWidget *target = on_label ? static_cast<QWidget *>(w.view().bin_label) : w.view().browse_row;
            // drop reports the file drag taken even when the name is refused; the refusal shows as
            // a warning box instead.
            EXPECT_TRUE(drop(target, files(c.dropped)));
            if (c.selected) {
                EXPECT_TRUE(w.dialogs->boxes.empty());
                EXPECT_EQ(w.tab().bin_path(), *c.selected);
                EXPECT_EQ(w.tab().browsed_bin_path(), *c.selected);
                EXPECT_EQ(w.view().bin_label->text(), *c.selected);
            } else {
                // A refused drop raises a single warning and leaves the previous path both
                // selected and shown.
                ASSERT_EQ(w.dialogs->boxes.size(), 1u);
                EXPECT_EQ(w.dialogs->boxes[0].kind, "warning");
                EXPECT_EQ(w.dialogs->boxes[0].title, "TOVAN Programmer");
                EXPECT_EQ(w.dialogs->boxes[0].text, "Le fichier déposé n'est pas un fichier .bin.");
                EXPECT_EQ(w.tab().bin_path(), "/previous/choice.bin");
                EXPECT_EQ(w.view().bin_label->text(), "/previous/choice.bin");
            }
        }
    }
}

TEST(FileSelection, OnlyTheBrowseRowAndTheFileLabelTakeFiles)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto v = w.view();
    // Only these two widgets take drops; the loop checks the window and its neighbouring widgets
    // refuse them.
    EXPECT_TRUE(v.browse_row->acceptDrops());
    EXPECT_TRUE(v.bin_label->acceptDrops());
    for (QWidget *other : std::initializer_list<QWidget *>{w.app.get(), v.firmware_frame, v.interface_frame,
                                                          v.source_browse, v.target_combo, v.flash_btn})
        EXPECT_FALSE(other->acceptDrops()) << other->metaObject()->className();

    // A drag without files is not taken, and nothing happens.
    auto *text = new QMimeData;
    // Text that reads like a path is still not a file drag.
    text->setText("/fw/tarsel.bin");
    // Not taken: no warning box and no path chosen.
    EXPECT_FALSE(drop(v.browse_row, text));
    EXPECT_TRUE(w.dialogs->boxes.empty());
    EXPECT_FALSE(w.tab().bin_path().has_value());
}

TEST(FileSelection, WithoutDragAndDropNothingIsADropTarget)
{
    Sandbox sandbox;
    FakePorts ports({});
    gui::FlasherAppOptions options = ports.options();
    // With the option off, neither target accepts drops, while the browse dialog still selects a
    // file.
    options.drag_and_drop = false;
    TestWindow w(options);
    EXPECT_FALSE(w.view().browse_row->acceptDrops());
    EXPECT_FALSE(w.view().bin_label->acceptDrops());
    w.dialogs->files = {"/fw/by-dialog.bin"};
    QTest::mouseClick(w.view().browse_btn, Qt::LeftButton);
    EXPECT_EQ(w.tab().bin_path(), "/fw/by-dialog.bin");
}

TEST(FileSelection, TheLabelFollowsTheLanguageOnlyWhenNoFileIsChosen)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    // The window starts in French, showing the French placeholder.
    EXPECT_EQ(w.view().bin_label->text(), NO_FILE_FR);
    pick(w.view().language_combo, 1);
    EXPECT_EQ(w.view().bin_label->text(), NO_FILE_EN);
    // Once a file is chosen, switching language leaves the path shown instead of a placeholder.
    drop(w.view().browse_row, files({"/fw/été 2024.bin"}));
    pick(w.view().language_combo, 0);
    EXPECT_EQ(w.view().bin_label->text(), "/fw/été 2024.bin");
}

TEST(FileSelection, EachSourceKeepsItsOwnChoice)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    auto v = w.view();
    // The drop selects the file for the browse source.
    drop(v.browse_row, files({"/fw/browsed.bin"}));

    // The imported source keeps its own choice: nothing has been imported, so bin_path is empty
    // and the combo has no selection, showing its placeholder.
    v.source_imported->click();
    EXPECT_EQ(w.tab().firmware_source(), "imported");
    EXPECT_FALSE(w.tab().bin_path().has_value());
    EXPECT_FALSE(v.browse_row->isVisible());
    EXPECT_TRUE(v.import_row->isVisible());
    EXPECT_EQ(v.import_combo->currentIndex(), -1);
    EXPECT_EQ(v.import_combo->placeholderText(), "Aucun firmware importé pour le moment");

    // Going back to browse restores the dropped path and its row.
    v.source_browse->click();
    EXPECT_EQ(w.tab().firmware_source(), "browse");
    EXPECT_EQ(w.tab().bin_path(), "/fw/browsed.bin");
    EXPECT_TRUE(v.browse_row->isVisible());
    EXPECT_FALSE(v.import_row->isVisible());
    EXPECT_EQ(v.bin_label->text(), "/fw/browsed.bin");

    // A system switch rebuilds the tab on the browsed source and keeps the browsed file.
    v.source_imported->click();
    pick(v.system_combo, 3); // Solvane
    // The view is fetched again after the rebuild so the checks read the new tab's widgets.
    v = w.view();
    EXPECT_EQ(w.tab().firmware_source(), "browse");
    EXPECT_TRUE(v.source_browse->isChecked());
    EXPECT_EQ(w.tab().bin_path(), "/fw/browsed.bin");
    EXPECT_EQ(v.bin_label->text(), "/fw/browsed.bin");
}

TEST(FileLabel, ShowsTheWholeFileNameAndShortensOnlyItsFolder)
{
    const QString name = QStringLiteral("tarsel_v2.14.3_release_2024.bin");
    const QString folder = QStringLiteral("C:/Users/Atelier/Documents/Firmwares/Tarsel/");
    gui::FileLabel label;
    // A line holds the folder with a little room, in whatever font the platform gives.
    const QMargins margins = label.contentsMargins();
    // Width is the folder's width plus a tenth, plus margins; height is three line spacings. A
    // folder measuring 400 px gives 440 px of content width.
    label.resize(label.fontMetrics().horizontalAdvance(folder) * 11 / 10 + margins.left() + margins.right(),
                 label.fontMetrics().lineSpacing() * 3 + margins.top() + margins.bottom());
    label.setText(QStringLiteral("Aucun fichier"));
    EXPECT_THAT(label.displayed_lines(), ::testing::ElementsAre("Aucun fichier"));

    // Four copies of the folder are far too long for two lines of that width.
    const QString deep = folder.repeated(4);
    enum class Shown { whole_path, shortened_folder, name_alone };
    struct Case {
        const char *what;
        QString path;
        Shown shown;
    };
    // The expected display: the whole path when it fits two lines, a shortened folder when only
    // the folder overflows, the name alone when the name itself is wider than a line.
    const Case cases[] = {
        {"a short path", QStringLiteral("C:/fw/") + name, Shown::whole_path},
        {"a path on two lines", folder + name, Shown::whole_path},
        {"a folder too long for two lines", deep + name, Shown::shortened_folder},
        {"backslashes", QString(deep).replace('/', '\\') + name, Shown::shortened_folder},
        {"a name wider than the line", QStringLiteral("C:/fw/") + name.repeated(2), Shown::name_alone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        label.setText(c.path);
        // The tooltip always carries the full path, whatever the label shows.
        EXPECT_EQ(label.toolTip(), c.path);
        const QStringList lines = label.displayed_lines();
        ASSERT_GE(lines.size(), 1);
        ASSERT_LE(lines.size(), 2);
        // The file name is what follows the last slash or backslash; with neither, both searches
        // give -1, so it starts at 0 and is the whole path.
        const QString file = c.path.mid(std::max(c.path.lastIndexOf('/'), c.path.lastIndexOf('\\')) + 1);
        // Every displayed line, trimmed, fits inside the content width.
        for (const QString &line : lines)
            EXPECT_LE(label.fontMetrics().horizontalAdvance(line.trimmed()), label.contentsRect().width())
                << line.toStdString();
        switch (c.shown) {
        case Shown::whole_path:
            EXPECT_EQ(lines.join(QString()), c.path);
            break;
        case Shown::shortened_folder:
            // The name never breaks across lines nor loses a character: the version number stays readable.
            EXPECT_TRUE(lines.last().endsWith(file)) << lines.join('|').toStdString();
            EXPECT_TRUE(lines.first().startsWith("C:")) << "the drive stays";
            // U+2026 is the horizontal ellipsis, marking the cut in the folder.
            EXPECT_TRUE(lines.first().contains(QChar(0x2026))) << "the folder is what gets shortened";
            break;
        case Shown::name_alone:
            // Joined, the lines give the file name exactly: the folder is gone and the name keeps
            // every character.
            EXPECT_EQ(lines.join(QString()), file);
            break;
        }
    }
}
