#include "gui/texts.h"

#include <algorithm>

namespace gui {

Texts::Texts(const std::string &language) : translator_(language) {}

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
