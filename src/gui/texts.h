// The window's texts: the interface language, and every widget whose text comes from a translation key,
// so that a language change gives each of them its new text.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "flasher_core/i18n.h"

namespace gui {

class Texts {
public:
    explicit Texts(const std::string &language);

    const std::string &language() const { return translator_.language(); }
    // An unsupported code gives "fr".
    void set_language(const std::string &language) { translator_.set_language(language); }

    // The translator's text for `key` (with placeholders filled when fields are given).
    std::string t(const std::string &key) const;
    std::string t(const std::string &key, const flasher_core::i18n::Fields &fields) const;
    QString qt(const std::string &key) const;

    // Gives `widget` the text of `key` in its property `option`, now and at every retranslate(). A
    // deleted widget is forgotten.
    void reg(QWidget *widget, const std::string &key, const char *option = "text");
    // Every registered widget's text again, in the current language.
    void retranslate();

private:
    struct Entry {
        QPointer<QWidget> widget;
        QByteArray option;
        std::string key;
    };

    flasher_core::i18n::Translator translator_;
    std::vector<Entry> entries_;
};

} // namespace gui
