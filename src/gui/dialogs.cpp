#include "gui/dialogs.h"

#include "flasher_core/config.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>

namespace gui {

QString app_title()
{
    return QString::fromUtf8(flasher_core::config::APP_WINDOW_TITLE);
}

void QtDialogs::info(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text);
}

void QtDialogs::error_with_details(QWidget *parent, const QString &title, const QString &text,
                                   const QString &details_button, const QString &details)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setDetailedText(details);
    // The box's own details button, labelled in the window's language; Qt names it again on each click
    // ("Show/Hide Details..."), so the label is given back after Qt's own handler.
    for (QAbstractButton *button : box.buttons()) {
        if (box.buttonRole(button) != QMessageBox::ActionRole)
            continue;
        button->setText(details_button);
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [button, details_button] { button->setText(details_button); });
    }
    box.exec();
}

bool QtDialogs::ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    // "No" is the default: an Enter pressed out of habit must not start an erase or a settings write.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

QString QtDialogs::open_file(QWidget *parent, const QString &title, const QStringList &filters)
{
    return QFileDialog::getOpenFileName(parent, title, QString(), filters.join(QStringLiteral(";;")));
}

} // namespace gui
