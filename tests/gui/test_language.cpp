// Language switching (every registered text, stored for the next start), the plain system switch,
// and the serial-interface list.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QAbstractButton>
#include <gmock/gmock.h>

#include <set>
#include <variant>

#include "flasher_core/app_data.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/i18n.h"
#include "flasher_core/report_text.h"
#include "gui/messages.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "bench_test_support.h"

using namespace gui_test;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> combo_items(QComboBox *combo)
{
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    return items;
}

} // namespace

// The window is built twice in one sandbox. The inner scope destroys the first window before the
// second one is made, so the second start sees only what the first one stored in the settings
// file.
TEST(Language, SwitchingReappliesEveryTextAndIsRememberedAtTheNextStart)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    {
        TestWindow w(ports.options());
        // Index 1 of the system selector has a second tab, so the check of tabText(1) below has a
        // tab to read.
        pick(w.view().system_combo, 1); // Velmont, with its advanced tab
        // Index 1 of the language selector is English. The end of this test shows that index 0
        // gives French.
        pick(w.view().language_combo, 1);
        // The view is read only after both picks. A system switch rebuilds the content, so widget
        // pointers read before it would point at dropped widgets.
        const auto v = w.view();

        EXPECT_EQ(w.app->language(), "en");
        EXPECT_EQ(w.app->windowTitle(), "TOVAN Programmer");
        EXPECT_EQ(v.system_label->text(), "System:");
        EXPECT_EQ(v.language_label->text(), "Language:");
        EXPECT_THAT(combo_items(v.system_combo),
                    ElementsAre("Tarsel", "Velmont", "Lunar Vale", "Solvane", "Generic UART", "Generic USB"));
        EXPECT_EQ(v.system_combo->currentIndex(), 1);
        EXPECT_EQ(v.connect_btn->text(), "Connect");
        EXPECT_EQ(v.notebook->tabText(0), "Flash");
        EXPECT_EQ(v.notebook->tabText(1), "Advanced options");
        EXPECT_EQ(v.firmware_frame->title(), "Firmware file (.bin)");
        EXPECT_EQ(v.interface_frame->title(), "USB interface");
        EXPECT_EQ(v.source_browse->text(), "Browse a file");
        // Only the 19-character fixed prefix is compared; the rest of this label is not checked.
        EXPECT_EQ(v.source_imported->text().left(19), "Imported firmware (");
        EXPECT_EQ(v.browse_btn->text(), "Browse...");
        EXPECT_EQ(v.import_btn->text(), "Import");
        EXPECT_EQ(v.import_combo->placeholderText(), "No imported firmware yet");
        EXPECT_EQ(v.refresh_btn->text(), "Refresh");
        EXPECT_EQ(v.verify_check->text(), "Verify memory after writing (recommended)");
        EXPECT_EQ(v.flash_btn->text(), "Flash the ECU");
        EXPECT_EQ(v.erase_btn->text(), "Full erase");
        EXPECT_EQ(v.bin_label->text(), "No file selected (or drag & drop your .bin here)");
        EXPECT_EQ(v.status_label->text(), "");
        // The bridge port's item uses the translated generic name, so a language change also
        // rebuilds the port list.
        EXPECT_EQ(v.target_combo->itemText(0), "COM4 — Compatible USB interface");
        // The choice is already stored while the first window still exists, not only when it
        // closes.
        EXPECT_EQ(flasher_core::app_data::load_language(), "en");
        EXPECT_TRUE(w.dialogs->boxes.empty());
    }
    // Same fake ports, new window: this is the "next start" that reads the stored settings.
    TestWindow again(ports.options());
    EXPECT_EQ(again.app->language(), "en");
    EXPECT_EQ(again.view().language_combo->currentText(), "en");
    EXPECT_EQ(again.app->profile().id, "tarsel"); // the system is not remembered
    EXPECT_EQ(again.view().flash_btn->text(), "Flash the ECU");

    // Index 0 is French. Picking it both retranslates the live widgets and overwrites the stored
    // language with "fr".
    pick(again.view().language_combo, 0);
    EXPECT_EQ(again.view().flash_btn->text(), "Flasher le calculateur");
    EXPECT_EQ(again.view().system_label->text(), "Système :");
    EXPECT_EQ(flasher_core::app_data::load_language(), "fr");
}

// The sandbox starts with no settings file, so the stored language is the default "fr". Every
// settings write is made to report -1 bytes written. The interface still switches to English, no
// box is shown, and the stored value stays "fr".
TEST(Language, AnUnwritableSettingsFileChangesTheLanguageForThisRunOnly)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    flasher_core::app_data::testing::set_settings_write_fn([](QIODevice &, const QByteArray &) { return qint64(-1); });
    pick(w.view().language_combo, 1);
    // Passing an empty function restores normal writing before the checks, so load_language below
    // reads what is really on disk.
    flasher_core::app_data::testing::set_settings_write_fn({});
    EXPECT_EQ(w.view().flash_btn->text(), "Flash the ECU");
    EXPECT_TRUE(w.dialogs->boxes.empty());
    EXPECT_EQ(flasher_core::app_data::load_language(), "fr");
}

// After a valid "language" key come 300000 opening brackets. The whole file is rejected as
// unreadable, so its "en" is ignored and the start falls back to French instead of crashing.
TEST(Language, ASettingsFileNestedDeeplyEnoughToExhaustTheStackStartsInFrench)
{
    Sandbox sandbox;
    sandbox.write_settings("{\"language\": \"en\", \"x\": " + QByteArray(300000, '['));
    FakePorts ports({});
    TestWindow w(ports.options());
    EXPECT_EQ(w.app->language(), "fr");
    EXPECT_EQ(w.view().flash_btn->text(), "Flasher le calculateur");
}

TEST(Language, RegistryOfAReplacedContentDoesNotGrow)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    // Switch back and forth several times, then change the language: the texts of the current content
    // are applied and nothing of the dropped content is touched (it no longer exists).
    for (int i = 0; i < 4; ++i) {
        // The system is picked by id rather than by a fixed position. Four round trips replace the
        // content eight times before the language change.
        pick(w.view().system_combo, system_index("usb_generic"));
        pick(w.view().system_combo, 0);
    }
    pick(w.view().language_combo, 1);
    EXPECT_EQ(w.view().flash_btn->text(), "Flash the ECU");
    EXPECT_EQ(w.view().connect_btn->text(), "Connect");
}

// Index 0 is already selected at start. The same flash button pointer shows that no rebuild
// happened, and the history gets no switch line.
TEST(SystemSwitch, PickingTheSelectedSystemDoesNothing)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    QPushButton *flash_before = w.view().flash_btn;
    pick(w.view().system_combo, 0);
    EXPECT_EQ(w.view().flash_btn, flash_before); // not rebuilt
    EXPECT_TRUE(sandbox.history().filter("Système changé").isEmpty());
}

TEST(SystemSwitch, RebuildsTheContentAndLogsTheNewSystemInTheCurrentLanguage)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    TestWindow w(ports.options());
    // Verify is unchecked first, so the check after the switch shows that the rebuilt content
    // starts from its default (on) instead of keeping the old state.
    w.view().verify_check->setChecked(false);
    // history_since reads only the lines logged after this mark, so start-up lines cannot satisfy
    // the checks below.
    const int before_switch = sandbox.history_mark();
    pick(w.view().system_combo, system_index("usb_generic"));
    EXPECT_EQ(w.app->profile().id, "usb_generic");
    // The new system's name is shown in the current interface language, French.
    EXPECT_EQ(w.view().system_combo->currentText(), "USB générique");
    EXPECT_TRUE(w.view().verify_check->isChecked()); // back to on
    // The switch starts dfu-util's check and listing in the background: their lines follow the switch's own.
    ASSERT_TRUE(w.settle());
    const QStringList switched = sandbox.history_since(before_switch);
    EXPECT_EQ(switched.filter("Système changé"), QStringList{"Système changé : USB générique"});
    ASSERT_FALSE(switched.isEmpty());
    // The switch's own line must come before anything the background work logs. On failure, every
    // line since the mark is printed.
    EXPECT_EQ(switched.first(), "Système changé : USB générique") << switched.join('\n').toStdString();
    EXPECT_FALSE(switched.filter("Weston Schmidt").isEmpty()) << "the listing ran after the switch";

    const int before_second_switch = sandbox.history_mark();
    pick(w.view().language_combo, 1);
    // With the interface now in English, index 4 is logged under its English name, "Generic UART",
    // while the line's prefix stays in French. History wording is French whatever the interface
    // language; only the system name follows it.
    pick(w.view().system_combo, 4);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(sandbox.history_since(before_second_switch).filter("Système changé"),
              QStringList{"Système changé : Generic UART"});
}

// Of the three ports, only the two bridge ports are listed, in the order given (COM7 before COM4),
// not sorted. The items use the generic translated name, while the history line keeps each port's
// own description.
TEST(SerialList, BridgeSystemsListOnlyBridgePortsUnderTheirGenericName)
{
    Sandbox sandbox;
    FakePorts ports({other_port("COM1", "FTDI"), bridge_port("COM7"), bridge_port("COM4")});
    TestWindow w(ports.options());
    const auto v = w.view();
    EXPECT_THAT(combo_items(v.target_combo),
                ElementsAre("COM7 — Interface USB Compatible", "COM4 — Interface USB Compatible"));
    // The first item is selected automatically, and selected_port_device reports its device name.
    EXPECT_EQ(v.target_combo->currentIndex(), 0);
    EXPECT_EQ(w.tab().selected_port_device(), "COM7");
    EXPECT_EQ(sandbox.history().filter("port(s) série détecté(s)"),
              QStringList{"2 port(s) série détecté(s) : COM7 (MCP2221 USB-I2C/UART Combo), COM4 (MCP2221 USB-I2C/UART Combo)"});

    // A plain index change, without any refresh, is enough to change the reported device.
    v.target_combo->setCurrentIndex(1);
    EXPECT_EQ(w.tab().selected_port_device(), "COM4");
}

// The system at index 4 lists every port, the non-bridge one included, each with its own
// description. A port with an empty description shows as "COM9 — " in the list and as "COM9 ()" in
// the history.
TEST(SerialList, GenericUartListsEveryPortWithItsDescription)
{
    Sandbox sandbox;
    FakePorts ports({other_port("COM1", "FTDI"), bridge_port("COM4"), {"COM9", "", std::nullopt, std::nullopt, ""}});
    TestWindow w(ports.options());
    pick(w.view().system_combo, 4);
    EXPECT_THAT(combo_items(w.view().target_combo),
                ElementsAre("COM1 — FTDI", "COM4 — MCP2221 USB-I2C/UART Combo", "COM9 — "));
    // last() is used because the start under the default bridge system already logged a count
    // line; only the line from the switch is checked here.
    EXPECT_EQ(sandbox.history().filter("port(s)").last(),
              "3 port(s) série détecté(s) : COM1 (FTDI), COM4 (MCP2221 USB-I2C/UART Combo), COM9 ()");
}

// Under the default bridge system, a non-bridge port alone gives zero items, an empty current text
// and no device. The count line ends with ": " and nothing after it.
TEST(SerialList, NoPortGivesAnEmptyBoxAndACountOfZero)
{
    Sandbox sandbox;
    FakePorts ports({other_port("COM1", "FTDI")});
    TestWindow w(ports.options());
    EXPECT_EQ(w.view().target_combo->count(), 0);
    EXPECT_EQ(w.view().target_combo->currentText(), "");
    EXPECT_EQ(w.tab().selected_port_device(), std::nullopt);
    EXPECT_EQ(sandbox.history().filter("port(s) série détecté(s)"), QStringList{"0 port(s) série détecté(s) : "});
}

// Changing the fake ports does nothing by itself; the list changes only when Refresh is clicked.
TEST(SerialList, RefreshAndLanguageChangeListAgainAndKeepTheSelectedInterface)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    EXPECT_EQ(w.view().target_combo->count(), 0);

    ports.set({bridge_port("COM3"), bridge_port("COM5")});
    QTest::mouseClick(w.view().refresh_btn, Qt::LeftButton);
    EXPECT_EQ(w.view().target_combo->count(), 2);
    EXPECT_EQ(w.tab().selected_port_device(), "COM3");

    w.view().target_combo->setCurrentIndex(1);
    // The language change lists the ports again but keeps index 1 (COM5), now with its English
    // generic name.
    pick(w.view().language_combo, 1);
    EXPECT_EQ(w.view().target_combo->currentIndex(), 1);
    EXPECT_EQ(w.view().target_combo->itemText(1), "COM5 — Compatible USB interface");

    // Still there, listed elsewhere: still selected. Gone: the first one.
    ports.set({bridge_port("COM2"), bridge_port("COM3"), bridge_port("COM5")});
    QTest::mouseClick(w.view().refresh_btn, Qt::LeftButton);
    // COM5 has moved to index 2 but stays selected, because the selection is kept by device name,
    // not by position.
    EXPECT_EQ(w.tab().selected_port_device(), "COM5");
    ports.set({bridge_port("COM2"), bridge_port("COM3")});
    QTest::mouseClick(w.view().refresh_btn, Qt::LeftButton);
    // COM5 is gone, so the selection falls back to the first item, COM2.
    EXPECT_EQ(w.tab().selected_port_device(), "COM2");
}

namespace {

// The standard buttons of the next box the window opens, read while it is open; the box is then answered
// with its No button (or closed).
struct OpenBox {
    // Filled by read_next_box, sorted, so the comparison does not depend on the order in which Qt
    // lays out the buttons.
    QStringList buttons; // as shown, without the mnemonic marks
};

// Must be armed before the click that opens the box. The box blocks in its own event loop, and
// this timer fires inside it, polling every 20 ms until the active modal widget is a QMessageBox.
// `seen` is captured by reference, so it must outlive the box.
void read_next_box(OpenBox &seen)
{
    QTimer::singleShot(20, [&seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            read_next_box(seen);
            return;
        }
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text().remove('&');
        seen.buttons.sort();
        // Clicking No, or the first button when there is no No, closes the box, so the mouse click
        // that opened it returns.
        QAbstractButton *no = box->button(QMessageBox::No);
        (no ? no : box->buttons().first())->click();
    });
}

// Builds a box that is never shown, only to read the texts Qt gives these standard buttons in the
// current language. The texts are cleaned and sorted the same way as read_next_box, so the two
// lists compare directly.
QStringList standard_buttons(QMessageBox::StandardButtons which)
{
    QMessageBox box;
    box.setStandardButtons(which);
    QStringList texts;
    for (QAbstractButton *button : box.buttons())
        texts << button->text().remove('&');
    texts.sort();
    return texts;
}

} // namespace

TEST(Language, TheBoxesStandardButtonsSpeakTheInterfaceLanguageAndSwitchLive)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    gui::FlasherAppOptions options = ports.options();
    // Real Qt dialogs instead of the recording fake, so the standard buttons carry Qt's translated
    // texts.
    options.dialogs = std::make_shared<gui::QtDialogs>(); // Qt's own boxes, buttons and all
    gui::FlasherApp app(std::move(options));
    auto *erase = app.flash_tab()->erase_button();
    struct Case {
        const char *language;
        QStringList question;
        QStringList yes_no_cancel;
    };
    // The cases go French, English, then French again, so the switch is checked in both directions
    // on a live window.
    const Case cases[] = {
        {"fr", {"Non", "Oui"}, {"Annuler", "Non", "Oui"}},
        {"en", {"No", "Yes"}, {"Cancel", "No", "Yes"}},
        {"fr", {"Non", "Oui"}, {"Annuler", "Non", "Oui"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        // The language is found by its code with findText rather than by assuming its position in
        // the selector.
        pick(app.language_combo(), app.language_combo()->findText(c.language));
        ASSERT_EQ(app.language(), c.language);
        OpenBox seen;
        read_next_box(seen);
        // The erase question is answered No by read_next_box, so nothing is erased and the
        // application must not be left busy.
        QTest::mouseClick(erase, Qt::LeftButton); // the erase question, answered No
        EXPECT_EQ(seen.buttons, c.question);
        EXPECT_EQ(standard_buttons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel), c.yes_no_cancel);
        EXPECT_FALSE(app.busy());
    }
    // No history line may say that Qt's translations could not be found.
    EXPECT_TRUE(sandbox.history().filter("Traductions de Qt introuvables").isEmpty());
}

TEST(SerialList, AnEmptyListSaysNoEcuIsDetectedInEachLanguage)
{
    Sandbox sandbox;
    FakePorts ports({other_port("COM1", "FTDI")});
    TestWindow w(ports.options());
    // The window is shown so that the layout gives the widgets real sizes to measure.
    w.app->show();
    // At the smallest width the window allows, the whole text shows in the list's text field.
    w.app->resize(gui::FlasherApp::MIN_WIDTH, w.app->height());
    // Processes events first, so a pending resize or layout change is applied. It then asks the
    // combo's style for the text-field rectangle of a non-editable combo and compares it with the
    // pixel width of the placeholder. It records a failure and also returns the result.
    const auto fits = [](QComboBox *combo) {
        QApplication::processEvents();
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = false;
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        const int needed = combo->fontMetrics().horizontalAdvance(combo->placeholderText());
        EXPECT_LE(needed, field.width()) << "at a window " << combo->window()->width() << " px wide";
        return needed <= field.width();
    };
    struct Case {
        const char *system;
        int language; // position in the language selector
        QString text;
    };
    // Each system is checked in both languages, with the language changed in the opposite order
    // for the second system.
    const Case cases[] = {
        {"tarsel", 0, "Calculateur non détecté : branche-le, actualise"},
        {"tarsel", 1, "No ECU detected: plug it in and refresh"},
        {"usb_generic", 1, "No board in DFU mode: plug it in and refresh"},
        {"usb_generic", 0, "Carte DFU non détectée : branche-la, actualise"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.system) + " " + std::to_string(c.language));
        pick(w.view().system_combo, system_index(c.system));
        pick(w.view().language_combo, c.language);
        ASSERT_TRUE(w.settle()); // the DFU listings of the switch and of the language change
        // The rebuild after a switch can change the window's size, so it is brought back to the
        // minimum width before measuring.
        w.app->resize(gui::FlasherApp::MIN_WIDTH, w.app->height());
        QComboBox *list = w.view().target_combo ? w.view().target_combo : w.view().target_combo;
        // Index -1 means the list is empty, which is when the placeholder text is shown.
        ASSERT_EQ(list->currentIndex(), -1);
        EXPECT_EQ(list->placeholderText(), c.text);
        EXPECT_TRUE(fits(list));
    }

    // A listed bridge port replaces it.
    pick(w.view().system_combo, system_index("tarsel"));
    // The last case left the language at index 0, so the new port appears with its French generic
    // name.
    ports.set({bridge_port("COM4")});
    w.app->flash_tab()->refresh_ports();
    EXPECT_EQ(w.view().target_combo->currentIndex(), 0);
    EXPECT_EQ(w.view().target_combo->currentText(), "COM4 — Interface USB Compatible");
}

namespace {

// Every source file of the window.
QStringList window_sources()
{
    // Reads every .cpp and .h of the window's source folder as UTF-8. A file that fails to open is
    // reported, and its text is read as empty.
    const QDir dir(QStringLiteral(TOVAN_SOURCE_DIR "/src/gui"));
    QStringList texts;
    for (const QString &name : dir.entryList({QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        texts << QString::fromUtf8(file.readAll());
    }
    // More than 20 files must be found, so a wrong folder cannot make the scans below find nothing
    // and pass.
    EXPECT_GT(texts.size(), 20);
    return texts;
}

// The null variant pointer serves only to deduce the alternatives. The result is the static `kind`
// member of each alternative type.
template <typename... Kinds>
std::set<std::string> kind_names(std::variant<Kinds...> *)
{
    return {Kinds::kind...};
}

} // namespace

// The window looks its texts up by key: a key missing from a table would show as the key itself. Every
// word with underscores that the window's sources write is a key of both tables (apart from the names of
// the jobs' messages and of the theme's roles), and so is every word they look up (t, qt, reg).
TEST(Language, EveryKeyTheWindowWritesIsInBothTables)
{
    const auto &strings = flasher_core::i18n::STRINGS();
    std::map<std::string, std::set<std::string>> keys;
    // Every key of both languages is collected; an empty text counts as a failure for that key.
    for (const char *language : {"fr", "en"})
        for (const auto &[key, text] : strings.at(language)) {
            EXPECT_FALSE(text.empty()) << language << " " << key;
            keys[language].insert(key);
        }
    // Both languages must have exactly the same keys, so checking a word against the French keys
    // alone is enough below.
    EXPECT_EQ(keys["fr"], keys["en"]);

    // Message kind names and the footer-link theme role are written in snake case but are not text
    // keys, so they are left out.
    std::set<std::string> not_keys = kind_names(static_cast<gui::Message *>(nullptr));
    not_keys.insert(gui::theme::ROLE_FOOTER_LINK);
    // Matches a quoted lowercase word with at least one underscore part: "status_ready" matches,
    // "browse" does not.
    const QRegularExpression snake_case(QStringLiteral("\"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\""));
    // Captures the quoted key of t( or qt( calls, or the quoted second argument of reg(…, "key").
    // This catches keys without underscores, for example the argument of t("browse").
    const QRegularExpression looked_up(
        QStringLiteral("(?:\\bq?t\\(\\s*|\\breg\\([^,;()]+,\\s*)\"([a-z][a-z0-9_]*)\""));
    std::set<std::string> used;
    std::size_t lookups = 0;
    for (const QString &source : window_sources()) {
        for (auto it = snake_case.globalMatch(source); it.hasNext();) {
            const std::string word = it.next().captured(1).toStdString();
            if (!not_keys.count(word))
                used.insert(word);
        }
        // Every lookup match is counted, duplicates included.
        for (auto it = looked_up.globalMatch(source); it.hasNext(); ++lookups)
            used.insert(it.next().captured(1).toStdString());
    }
    // These lower bounds fail if a pattern stops matching the sources, which would otherwise leave
    // nothing to check.
    EXPECT_GT(used.size(), 100u);
    EXPECT_GT(lookups, 50u);
    EXPECT_TRUE(used.count("browse")) << "a key without underscore is found where it is looked up";
    for (const std::string &word : used) {
        EXPECT_TRUE(keys["fr"].count(word)) << "\"" << word << "\" is no key of the window's texts";
    }

    // The import's advice comes from the core by key.
    using flasher_core::firmware_import::ImportFailure;
    // Each import failure cause maps to an advice key through advice_key, and that key must exist
    // in the tables.
    for (const ImportFailure cause : {ImportFailure::network, ImportFailure::certificate, ImportFailure::site,
                                      ImportFailure::archive, ImportFailure::disk_full, ImportFailure::storage})
        EXPECT_TRUE(keys["fr"].count(flasher_core::firmware_import::advice_key(cause))) << static_cast<int>(cause);
}

// The window shows the core's phases from their typed values: none of their labels is written, or
// compared with, anywhere in its sources.
TEST(Language, TheWindowNeverSpellsAPhaseLabel)
{
    using flasher_core::Phase;
    // For each phase, the label from phase_label is searched in every source file with surrounding
    // double quotes, so only a string literal equal to the whole label counts.
    const QStringList sources = window_sources();
    for (const Phase phase : {Phase::connecting, Phase::waiting_for_manual_boot, Phase::reading_chip_info,
                              Phase::comparing, Phase::erasing_image_units, Phase::erasing_then_writing,
                              Phase::erasing_pages, Phase::mass_erasing, Phase::writing, Phase::verifying,
                              Phase::restarting, Phase::done}) {
        const QString label = QString::fromStdString(flasher_core::report_text::phase_label(phase));
        for (const QString &source : sources)
            EXPECT_FALSE(source.contains('"' + label + '"')) << label.toStdString();
    }
}
