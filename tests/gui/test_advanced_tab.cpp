// The advanced-options tab on the bench: the lock, the silent read through the connection, the confirmed
// change landing in the bridge's flash, and the return to the confirmed values when a change does not go
// through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "bench_test_support.h"
#include "flasher_core/mcp2221_raw.h"

namespace {

using namespace gui_test;
namespace raw = flasher_core::mcp2221_raw;

const QString PASSWORD = QStringLiteral("atelier-42");

gui::FlasherAppOptions with_password(const QString &password)
{
    gui::FlasherAppOptions options;
    options.advanced_password_digest =
        password.isEmpty() ? std::string()
                           : QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex().toStdString();
    return options;
}

class AdvancedTab : public ::testing::Test {
protected:
    explicit AdvancedTab(const QString &password = PASSWORD) : b({}, with_password(password)) {}

    gui::AdvancedTab &tab() { return *b.app().advanced_tab(); }

    void select(const std::string &system)
    {
        pick(b.view().system_combo, system_index(system));
        ASSERT_NE(b.app().advanced_tab(), nullptr) << system;
    }

    void unlock(const QString &password = PASSWORD)
    {
        tab().password_entry()->setText(password);
        QTest::keyClick(tab().password_entry(), Qt::Key_Return);
    }

    bool connect_ecu()
    {
        b.click(b.view().connect_btn);
        return wait_for([&] { return b.app().connected(); });
    }

    bool idle()
    {
        return wait_for([&] { return !b.app().busy_advanced() && b.app().message_queue()->empty(); });
    }

    // The voltage pin's level as the bridge keeps it in its flash.
    int stored_level(int pin) { return raw::gpio_bit_value(b.ecu().bridge().flash_gp()[static_cast<std::size_t>(pin)]); }

    Sandbox sandbox;
    BenchWindow b;
};

TEST_F(AdvancedTab, OnlyTheModelsWithOptionsHaveTheTabWithTheirRowsVoltageFirst)
{
    struct Case {
        const char *system;
        bool tab, voltage, mode;
    };
    for (const Case c : {Case{"tarsel", false, false, false}, Case{"velmont", true, true, true},
                         Case{"lunar_vale", true, true, false}, Case{"solvane", true, true, true},
                         Case{"uart_generic", false, false, false}, Case{"usb_generic", false, false, false}}) {
        SCOPED_TRACE(c.system);
        pick(b.view().system_combo, system_index(c.system));
        ASSERT_TRUE(wait_for([&] { return !b.app().operation_running(); }));
        gui::AdvancedTab *t = b.app().advanced_tab();
        ASSERT_EQ(t != nullptr, c.tab);
        EXPECT_EQ(b.view().notebook->count(), c.tab ? 2 : 1);
        if (!t)
            continue;
        EXPECT_TRUE(t->locked_frame()->isVisibleTo(t));
        EXPECT_FALSE(t->content_frame()->isVisibleTo(t));
        EXPECT_EQ(t->voltage_row() != nullptr, c.voltage);
        EXPECT_EQ(t->mode_row() != nullptr, c.mode);
        if (c.voltage && c.mode) { // Velmont lists the mode first in the catalogue
            QLayout *rows = t->content_frame()->layout();
            EXPECT_LT(rows->indexOf(t->voltage_row()), rows->indexOf(t->mode_row()));
        }
    }
}

TEST_F(AdvancedTab, AWrongPasswordKeepsItLockedAndLeavesNothingBehind)
{
    select("solvane");
    const std::size_t before = b.dialogs().boxes.size();
    unlock(QStringLiteral("devine"));
    ASSERT_EQ(b.dialogs().boxes.size(), before + 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_EQ(b.dialogs().boxes.back().text, "Mot de passe incorrect.");
    EXPECT_FALSE(tab().unlocked());
    EXPECT_TRUE(tab().password_entry()->text().isEmpty());
    EXPECT_EQ(tab().password_entry()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(sandbox.history().filter("devine").isEmpty());

    unlock();
    EXPECT_TRUE(tab().unlocked());
    EXPECT_TRUE(tab().password_entry()->text().isEmpty());
    EXPECT_TRUE(tab().content_frame()->isVisibleTo(&tab()));
    EXPECT_EQ(b.dialogs().boxes.size(), before + 1); // no box for the right one
    EXPECT_TRUE(sandbox.history().filter(PASSWORD).isEmpty());
}

// Nothing is shown that was not read from the connected unit: before a read the choices are empty and
// disabled, with the reason; after it, the bridge's values; after a disconnection, nothing again.
TEST_F(AdvancedTab, NoValueIsShownBeforeARead)
{
    select("solvane");
    unlock();
    const auto expect_nothing_shown = [&](const char *reason) {
        EXPECT_EQ(tab().voltage_choice(), "");
        EXPECT_EQ(tab().mode_choice(), "");
        EXPECT_FALSE(tab().voltage_row()->isEnabled());
        EXPECT_FALSE(tab().mode_row()->isEnabled());
        EXPECT_TRUE(tab().reason_label()->isVisibleTo(&tab()));
        EXPECT_EQ(tab().reason_label()->text(), reason);
    };
    const char *not_connected = "Aucune valeur affichée : les réglages sont lus dans le calculateur une fois "
                                "connecté. Clique sur \"Se connecter\" en haut de la fenêtre.";
    expect_nothing_shown(not_connected);
    const std::size_t before = b.dialogs().boxes.size();
    tab().choice("12V")->click();
    EXPECT_EQ(b.dialogs().boxes.size(), before); // nothing to click
    EXPECT_EQ(tab().voltage_choice(), "");

    // The bridge holds 12V and smart.
    auto stored = b.ecu().bridge().flash_gp();
    stored[2] = raw::GP_VALUE_BIT;
    b.ecu().bridge().set_flash_gp(stored);
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(tab().values_read());
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(tab().mode_choice(), "smart");
    EXPECT_TRUE(tab().voltage_row()->isEnabled());
    EXPECT_FALSE(tab().reason_label()->isVisibleTo(&tab()));

    b.click(b.view().connect_btn);
    ASSERT_FALSE(b.app().connected());
    EXPECT_FALSE(tab().values_read());
    expect_nothing_shown(not_connected);
    pick(b.view().language_combo, 1);
    EXPECT_EQ(tab().reason_label()->text(), "No value shown: the settings are read from the ECU once it is connected. "
                                            "Click \"Connect\" at the top of the window.");
}

// During a flash the tab is locked and says why, without sending the user to the connect button, which the
// job keeps disabled.
TEST_F(AdvancedTab, DuringAFlashItSaysAJobRunsAndPointsAtNoDisabledControl)
{
    select("velmont"); // waits for its bootloader to be entered by hand: the job stays under way
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(tab().values_read());
    b.choose_file(b.write_image(pattern(3000)));
    const std::size_t before = b.dialogs().boxes.size();
    b.click(b.view().flash_btn);
    ASSERT_TRUE(b.tab().busy_state());
    EXPECT_FALSE(b.view().connect_btn->isEnabled());
    EXPECT_FALSE(tab().isEnabled());
    EXPECT_EQ(tab().reason_label()->text(),
              "Une opération est en cours sur le calculateur : les réglages avancés restent verrouillés jusqu'à la fin.");
    EXPECT_FALSE(tab().voltage_row()->isEnabled());

    b.wiring.press_boot_button();
    ASSERT_TRUE(b.wait_for_boxes(before + 1));
    EXPECT_TRUE(tab().isEnabled());
    EXPECT_TRUE(tab().voltage_row()->isEnabled());
    EXPECT_FALSE(tab().reason_label()->isVisibleTo(&tab()));
}

// The red warning takes the tab's width and shows whole, in both languages, at the window's minimum size.
TEST_F(AdvancedTab, TheWarningIsWholeAtTheMinimumSizeInBothLanguages)
{
    select("solvane");
    unlock();
    b.app().show();
    for (const int language : {0, 1}) {
        pick(b.view().language_combo, language);
        b.app().resize(gui::FlasherApp::MIN_WIDTH, gui::FlasherApp::MIN_HEIGHT);
        b.view().notebook->setCurrentWidget(&tab());
        QApplication::processEvents();
        QLabel *warning = tab().warning_label();
        SCOPED_TRACE(warning->text().toStdString());
        // As wide as the tab's content, and as high as its wrapped text needs.
        EXPECT_GE(warning->width(), tab().content_frame()->width() - 1);
        const QRect needed = warning->fontMetrics().boundingRect(
            warning->contentsRect(), Qt::TextWordWrap | Qt::AlignLeft, warning->text());
        EXPECT_LE(needed.height(), warning->contentsRect().height());
        EXPECT_LE(needed.width(), warning->contentsRect().width());
    }
}

TEST_F(AdvancedTab, ConnectingReadsTheStoredValuesThenAConfirmedChangeLandsInTheBridgesFlash)
{
    select("solvane");
    // The bridge holds 12V and dumb from an earlier setting (voltage on GP2, mode on GP3).
    auto stored = b.ecu().bridge().flash_gp();
    stored[2] = raw::GP_VALUE_BIT;
    stored[3] = raw::GP_VALUE_BIT;
    b.ecu().bridge().set_flash_gp(stored);
    unlock();
    const std::size_t before = b.dialogs().boxes.size();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(tab().mode_choice(), "dumb");
    EXPECT_EQ(b.dialogs().boxes.size(), before); // read silently

    // "No": back to what the bridge holds, nothing written.
    b.dialogs().yes_no_answers = {false, true};
    tab().choice("5V")->click();
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(stored_level(2), 1);
    EXPECT_EQ(b.dialogs().boxes.back().kind, "yes_no");
    // The question names the unit and the whole setting to be written, the untouched option included.
    EXPECT_EQ(b.dialogs().boxes.back().text,
              "Appliquer ce nouveau réglage d'allumage au calculateur de VECU0 ?\n\nAllumage : 5V, dumb");

    // "Yes": written into the bridge's flash and confirmed.
    tab().choice("5V")->click();
    EXPECT_TRUE(b.dialogs().boxes.back().text.contains("Allumage : 5V, dumb"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(b.dialogs().boxes.back().kind, "info");
    EXPECT_EQ(b.dialogs().boxes.back().text, "Réglage appliqué et vérifié avec succès.");
    EXPECT_EQ(stored_level(2), 0);
    EXPECT_EQ(stored_level(3), 1); // the untouched option written with its shown choice
    EXPECT_EQ(tab().confirmed_values().get("voltage"), false);
    // A single ECU's line, as it always read.
    EXPECT_TRUE(sandbox.history().contains("Réglage avancé appliqué : Allumage : 5V, dumb"));
}

TEST_F(AdvancedTab, ItNamesTheUnitItIsConnectedTo)
{
    select("velmont");
    unlock();
    EXPECT_EQ(tab().unit_label()->text(), "Aucun calculateur connecté.");
    EXPECT_TRUE(tab().unit_label()->isVisibleTo(&tab()));
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    // A single bridge: its interface alone, as the interface list shows it.
    EXPECT_EQ(tab().unit_label()->text(), "Connecté à VECU0");
    pick(b.view().language_combo, 1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab().unit_label()->text(), "Connected to VECU0");
    b.dialogs().yes_no_answers = {false};
    tab().choice("dumb")->click();
    EXPECT_EQ(b.dialogs().boxes.back().text, "Apply this new ignition setting to the ECU on VECU0?\n\nIgnition : 5V, dumb");
    // Applied in English, logged in French as every history line.
    b.dialogs().yes_no_answers = {true};
    tab().choice("dumb")->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(sandbox.history().contains("Réglage avancé appliqué : Allumage : 5V, dumb"));
    EXPECT_FALSE(sandbox.history().contains("Ignition :"));
    pick(b.view().language_combo, 0);
    ASSERT_TRUE(idle()); // the settings are read again after a language change

    b.click(b.view().connect_btn);
    EXPECT_FALSE(b.app().connected());
    EXPECT_EQ(tab().unit_label()->text(), "Aucun calculateur connecté.");
}

TEST_F(AdvancedTab, ASettingStoredButNotAppliedIsSaidAndShownAsStored)
{
    select("solvane");
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    // The flash write succeeds, the bridge refuses the running levels.
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::status, .command = raw::CMD_SET_GPIO_OUTPUT_VALUES, .value = 0x03});
    b.dialogs().yes_no_answers = {true};
    tab().choice("12V")->click();
    ASSERT_TRUE(idle());
    const auto &box = b.dialogs().boxes.back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, "Réglage enregistré, pas encore actif");
    EXPECT_EQ(box.text, "Le nouveau réglage (Allumage : 12V, smart) est enregistré dans le calculateur mais n'a pas pu "
                        "être appliqué tout de suite : il prendra effet à la prochaine mise sous tension du calculateur "
                        "(débranche-le puis rebranche-le).");
    // The stored value is shown and confirmed, not the old one.
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(tab().mode_choice(), "smart");
    EXPECT_EQ(tab().confirmed_values().get("voltage"), true);
    EXPECT_EQ(stored_level(2), 1);
    EXPECT_EQ(b.ecu().bridge().pin_level(2), 0);
    const QStringList history = sandbox.history();
    EXPECT_TRUE(history.contains("Échec du réglage avancé : Le réglage a été écrit en mémoire mais n'a pas pu être "
                                 "appliqué immédiatement. Il sera actif au prochain débranchement/rebranchement du "
                                 "calculateur. <- Échec de communication avec le calculateur. <- Échec de réglage de "
                                 "sortie GPIO (code 0x03)."))
        << history.join("\n").toStdString();
    EXPECT_TRUE(history.filter("Réglage avancé appliqué").isEmpty());

    // At the next power-up the bridge drives it, and the tab reads it so.
    b.ecu().bridge().power_cycle();
    EXPECT_EQ(b.ecu().bridge().pin_level(2), 1);
}

TEST_F(AdvancedTab, AFlashWriteWhoseAnswerWasLostIsShownAsStored)
{
    select("lunar_vale");
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    // Carried out, its answer lost: the write fails, yet the flash holds the new setting.
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::no_answer, .command = raw::CMD_WRITE_FLASH_DATA});
    b.dialogs().yes_no_answers = {true};
    tab().choice("12V")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(b.dialogs().boxes.back().title, "Réglage enregistré, pas encore actif");
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith("Le nouveau réglage (Allumage : 12V) est enregistré"));
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(stored_level(2), 1);
    EXPECT_TRUE(sandbox.history().contains(
        "[avancé] Flash relue après l'échec : {'voltage': True} — le réglage demandé y est enregistré."));
}

TEST_F(AdvancedTab, AReadbackThatDisagreesIsNeverCalledVerified)
{
    select("solvane");
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    // The bridge acknowledges the running levels but drops them: the readback shows the old ones.
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::ignored, .command = raw::CMD_SET_GPIO_OUTPUT_VALUES});
    b.dialogs().yes_no_answers = {true, true};
    tab().choice("dumb")->click();
    ASSERT_TRUE(idle());
    const auto &box = b.dialogs().boxes.back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, "Réglage non confirmé");
    EXPECT_EQ(box.text, "Le réglage (Allumage : 5V, dumb) est enregistré dans le calculateur et son application a été "
                        "acceptée, mais la relecture donne une autre valeur : il n'a pas pu être confirmé. Débranche "
                        "puis rebranche le calculateur pour qu'il reparte du réglage enregistré.");
    EXPECT_FALSE(box.text.contains("vérifié"));
    EXPECT_EQ(tab().mode_choice(), "dumb");
    EXPECT_EQ(stored_level(3), 1);
    EXPECT_TRUE(sandbox.history().contains("Réglage avancé appliqué : Allumage : 5V, dumb"));

    // A readback that cannot be made is not a confirmation either.
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::no_answer, .command = raw::CMD_GET_SRAM_SETTINGS});
    tab().choice("12V")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(b.dialogs().boxes.back().title, "Réglage non confirmé");
    EXPECT_EQ(b.dialogs().boxes.back().text,
              "Le réglage (Allumage : 12V, dumb) est enregistré dans le calculateur et son application a été acceptée, "
              "mais la relecture a échoué : il n'a pas pu être confirmé.");
    EXPECT_EQ(tab().voltage_choice(), "12V");
    EXPECT_EQ(b.ecu().bridge().pin_level(2), 1);

    pick(b.view().language_combo, 1);
    ASSERT_TRUE(idle());
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::ignored, .command = raw::CMD_SET_GPIO_OUTPUT_VALUES});
    b.dialogs().yes_no_answers = {true};
    tab().choice("5V")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(b.dialogs().boxes.back().title, "Setting not confirmed");
    EXPECT_FALSE(b.dialogs().boxes.back().text.contains("verified"));
    EXPECT_TRUE(b.dialogs().boxes.back().text.startsWith("The setting (Ignition : 5V, dumb) is stored in the ECU"));
}

TEST_F(AdvancedTab, AFailedWriteShowsTheErrorAndReturnsToTheConfirmedChoice)
{
    select("lunar_vale");
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab().voltage_choice(), "5V");
    b.ecu().bridge().inject({.kind = tovan::sim::FaultKind::status, .command = raw::CMD_WRITE_FLASH_DATA, .value = 0x02});
    b.dialogs().yes_no_answers = {true};
    tab().choice("12V")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(b.dialogs().boxes.back().kind, "error");
    EXPECT_EQ(b.dialogs().boxes.back().text, "Le réglage n'a pas pu être appliqué. Vérifie la connexion et réessaie.");
    EXPECT_EQ(tab().voltage_choice(), "5V");
    EXPECT_EQ(stored_level(2), 0);
    EXPECT_FALSE(sandbox.history().filter("Échec du réglage avancé : ").isEmpty());
    // The flash was read again to be sure of it.
    EXPECT_TRUE(sandbox.history().contains(
        "[avancé] Flash relue après l'échec : {'voltage': False} — le réglage demandé n'y est pas."));
}

TEST_F(AdvancedTab, ALanguageChangeKeepsItUnlockedAndReadsAgain)
{
    select("velmont");
    unlock();
    ASSERT_TRUE(connect_ecu());
    ASSERT_TRUE(idle());
    auto stored = b.ecu().bridge().flash_gp();
    stored[1] = raw::GP_VALUE_BIT; // voltage on GP1, changed behind the window's back
    b.ecu().bridge().set_flash_gp(stored);
    pick(b.view().language_combo, 1);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(tab().unlocked());
    EXPECT_EQ(b.view().notebook->tabText(1), "Advanced options");
    EXPECT_EQ(tab().voltage_choice(), "12V");

    // A switch rebuilds it locked, with nothing confirmed.
    pick(b.view().system_combo, system_index("solvane"));
    ASSERT_TRUE(wait_for([&] { return !b.app().operation_running(); }));
    EXPECT_FALSE(tab().unlocked());
    EXPECT_TRUE(tab().confirmed_values().empty());
}

class AdvancedTabWithoutPassword : public AdvancedTab {
protected:
    AdvancedTabWithoutPassword() : AdvancedTab(QString()) {}
};

TEST_F(AdvancedTabWithoutPassword, CannotBeUnlockedAndSaysSo)
{
    select("solvane");
    EXPECT_FALSE(tab().password_entry()->isEnabled());
    EXPECT_TRUE(tab().unlock_button()->isEnabled());
    EXPECT_TRUE(tab().locked_message()->text().startsWith("Aucun mot de passe n'est configuré"));
    const std::size_t before = b.dialogs().boxes.size();
    tab().unlock_button()->click();
    EXPECT_FALSE(tab().unlocked());
    EXPECT_EQ(b.dialogs().boxes.size(), before);
}

} // namespace
