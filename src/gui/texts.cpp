#include "gui/texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <algorithm>

#include "flasher_core/app_data.h"
#include "flasher_core/report_text.h"

namespace gui {

Texts::Texts(const std::string &language) : translator_(language)
{
    apply_qt_translation();
}

Texts::~Texts()
{
    if (qt_translator_)
        QCoreApplication::removeTranslator(qt_translator_.get());
}

void Texts::set_language(const std::string &language)
{
    translator_.set_language(language);
    apply_qt_translation();
}

void Texts::apply_qt_translation()
{
    if (qt_translator_) {
        QCoreApplication::removeTranslator(qt_translator_.get());
        qt_translator_.reset();
    }
    if (language() == "en" || !QCoreApplication::instance())
        return;
    // Where Qt keeps its translations (Debian's qt6-translations-l10n), or the translations folder beside
    // the program, where windeployqt puts them on Windows.
    const QLocale locale(QString::fromStdString(language()));
    const QString file = QStringLiteral("qtbase");
    auto translator = std::make_unique<QTranslator>();
    const bool loaded =
        translator->load(locale, file, QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || translator->load(locale, file, QStringLiteral("_"),
                            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")));
    if (loaded && QCoreApplication::installTranslator(translator.get())) {
        qt_translator_ = std::move(translator);
        return;
    }
    if (!std::exchange(qt_translation_missing_logged_, true))
        flasher_core::app_data::append_history(flasher_core::report_text::qt_translations_missing_line(
            file.toStdString() + "_" + language() + ".qm",
            QDir::toNativeSeparators(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).toStdString()));
}

std::string Texts::t(const std::string &key) const
{
    return translator_.t(key);
}

std::string Texts::t(const std::string &key, const flasher_core::i18n::Fields &fields) const
{
    return translator_.t(key, fields);
}

QString Texts::qt(const std::string &key) const
{
    return QString::fromStdString(translator_.t(key));
}

void Texts::reg(QWidget *widget, const std::string &key, const char *option)
{
    // Content widgets die with their tab set at every system switch.
    std::erase_if(entries_, [](const Entry &entry) { return entry.widget.isNull(); });
    // The text is given at once as well, so that the window's height is measured with every text in place.
    widget->setProperty(option, qt(key));
    entries_.push_back(Entry{widget, QByteArray(option), key});
}

void Texts::retranslate()
{
    for (const Entry &entry : entries_) {
        if (!entry.widget)
            continue;
        entry.widget->setProperty(entry.option.constData(), qt(entry.key));
    }
}

} // namespace gui
