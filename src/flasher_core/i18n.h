// Texts of the main window in French (default) and English, looked up by key.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace flasher_core::i18n {

// Supported codes, in order: "fr", "en".
const std::vector<std::string> &SUPPORTED_LANGUAGES();

using Table = std::vector<std::pair<std::string, std::string>>; // key -> text, in table order
// language -> table. Both tables hold the same keys in the same order.
const std::map<std::string, Table> &STRINGS();

// The website's host name as shown in texts: COMPANY_URL without scheme and leading "www.".
std::string company_host_name(const std::string &company_url);

using Fields = std::map<std::string, std::string>;

class Translator {
public:
    explicit Translator(const std::string &language = "fr");

    const std::string &language() const { return language_; }
    // An unsupported code gives "fr".
    void set_language(const std::string &language);

    // Text for `key` in the current language; falls back to French, then to the key itself.
    // Placeholders ({name}) are filled only when fields are given.
    std::string t(const std::string &key) const;
    std::string t(const std::string &key, const Fields &fields) const;

private:
    std::string language_;
};

} // namespace flasher_core::i18n
