// The window's texts: the interface language, and every widget whose text comes from a translation key,
// so that a language change gives each of them its new text. Qt's own texts (the standard buttons of the
// message boxes, Qt's file dialog) follow the same language: while a Texts lives, Qt's translation for its
// language is installed in the application (none for English, Qt's own language). Without Qt's
// translation files the program works all the same, with English buttons; the history says so once.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "flasher_core/i18n.h"

class QTranslator;

namespace gui {

class Texts {
public:
    explicit Texts(const std::string &language);
    ~Texts();
    Texts(const Texts &) = delete;
    Texts &operator=(const Texts &) = delete;

    const std::string &language() const { return translator_.language(); }
    // An unsupported code gives "fr".
    void set_language(const std::string &language);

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

    void apply_qt_translation();

    flasher_core::i18n::Translator translator_;
    std::vector<Entry> entries_;
    std::unique_ptr<QTranslator> qt_translator_; // installed, or null
    bool qt_translation_missing_logged_ = false;
};

} // namespace gui
