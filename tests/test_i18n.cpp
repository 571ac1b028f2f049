/*
 * Checks the translation tables and the Translator: both languages hold the same keys in the same
 * order, an unknown language falls back to French, lookups fill {name} placeholders, and the
 * company host name is cut out of a URL.
 */
#include <gtest/gtest.h>

#include <regex>

#include "flasher_core/config.h"
#include "flasher_core/i18n.h"

namespace i18n = flasher_core::i18n;

TEST(I18n, BothTablesHoldTheSameKeysInTheSameOrder)
{
    const auto &strings = i18n::STRINGS();
    ASSERT_EQ(strings.size(), 2u);
    const auto &fr = strings.at("fr");
    const auto &en = strings.at("en");
    // Pinning the count means an added or dropped key must be added or dropped in both languages
    // and here too.
    ASSERT_EQ(fr.size(), 138u);
    ASSERT_EQ(en.size(), fr.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < fr.size(); ++i) {
        EXPECT_EQ(fr[i].first, en[i].first);
        EXPECT_TRUE(seen.insert(fr[i].first).second) << "duplicate " << fr[i].first;
        // Keys are lowercase words joined by single underscores, so "window_title" passes and
        // "Window-Title" or "a__b" fail.
        EXPECT_TRUE(std::regex_match(fr[i].first, std::regex("[a-z]+(_[a-z]+)*"))) << fr[i].first;
        EXPECT_FALSE(fr[i].second.empty()) << fr[i].first;
        EXPECT_FALSE(en[i].second.empty()) << en[i].first;
    }
    EXPECT_EQ(fr.front().first, "window_title");
    EXPECT_EQ(fr.back().first, "import_found");
    EXPECT_EQ(i18n::SUPPORTED_LANGUAGES(), (std::vector<std::string>{"fr", "en"}));
}

TEST(I18n, LanguageFallsBackToFrench)
{
    EXPECT_EQ(i18n::Translator().language(), "fr");
    EXPECT_EQ(i18n::Translator("de").language(), "fr");
    EXPECT_EQ(i18n::Translator("").language(), "fr");
    i18n::Translator tr("en");
    EXPECT_EQ(tr.language(), "en");
    EXPECT_EQ(tr.t("flash_button"), "Flash the ECU");
    // The code is matched case-sensitively, so "EN" counts as unknown and switches the translator
    // back to French.
    tr.set_language("EN");
    EXPECT_EQ(tr.language(), "fr");
    EXPECT_EQ(tr.t("flash_button"), "Flasher le calculateur");
}

TEST(I18n, LookupAndPlaceholders)
{
    i18n::Translator fr("fr");
    i18n::Translator en("en");
    EXPECT_EQ(fr.t("window_title", {{"app", "TOVAN"}}), "TOVAN Programmer");
    // With no value given, the placeholder stays in the text as written.
    EXPECT_EQ(fr.t("window_title"), "{app} Programmer");
    // An unknown key comes back unchanged in either language rather than failing.
    EXPECT_EQ(fr.t("pas_une_cle"), "pas_une_cle");
    EXPECT_EQ(en.t("pas_une_cle"), "pas_une_cle");
    EXPECT_EQ(fr.t("ecu_disconnected_body"), "ECU déconnecté. Rebranche-le puis clique sur \"Se connecter\".");
    EXPECT_EQ(en.t("erase_confirm_body"),
              "This ENTIRELY erases the ECU's memory.\nIt will stay in bootloader mode (ready for an immediate new "
              "flash) and will not start again until new firmware is flashed.\n\nContinue?");
    EXPECT_EQ(en.t("advanced_apply_confirm_body", {{"desc", "12V"}}), "Apply this new ignition setting?\n\n12V");
    EXPECT_EQ(fr.t("ports_found", {{"n", "3"}}), "3 interface(s) USB détectée(s).");

    // The host is derived from the configured URL, so these expectations follow whatever the
    // config holds.
    const std::string host = i18n::company_host_name(flasher_core::config::COMPANY_URL);
    // A value can itself be a translated string, and its newlines pass through untouched.
    EXPECT_EQ(fr.t("import_failed_body", {{"detail", "ligne 1\nligne 2"}, {"advice", fr.t("import_advice_network")}}),
              "Impossible de récupérer les firmwares depuis " + host +
                  " :\nligne 1\nligne 2\n\nVérifie ta connexion internet.");
    EXPECT_EQ(en.t("firmware_source_imported"), "Imported firmware (" + host + ")");
    EXPECT_EQ(fr.t("importing_in_progress"), "Récupération des firmwares depuis " + host + "...");
}

TEST(I18n, HostNameFromCompanyUrl)
{
    EXPECT_EQ(i18n::company_host_name("https://www.example.com"), "example.com");
    EXPECT_EQ(i18n::company_host_name("https://www.example.com/"), "example.com");
    // Everything after the host, here "/fr/", is dropped.
    EXPECT_EQ(i18n::company_host_name("https://tovan.example.org/fr/"), "tovan.example.org");
    EXPECT_EQ(i18n::company_host_name("https://wwwx.example.net"), "wwwx.example.net");
}
