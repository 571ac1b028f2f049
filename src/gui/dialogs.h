// Every message box and the file-open dialog of the window go through this interface, so that the
// window can be driven on Qt's offscreen platform with the boxes answered by a test double.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace gui {

// The title of the boxes that have no translated title.
QString app_title();

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void info(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void warning(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void error(QWidget *parent, const QString &title, const QString &text) = 0;
    // An error whose `details` (a tool's raw output) stay behind the box's details button, labelled
    // `details_button`.
    virtual void error_with_details(QWidget *parent, const QString &title, const QString &text,
                                    const QString &details_button, const QString &details) = 0;
    // True for "yes".
    virtual bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) = 0;
    // Filters in QFileDialog's form, e.g. "Firmware binaire (*.bin)". An empty result means cancelled.
    virtual QString open_file(QWidget *parent, const QString &title, const QStringList &filters) = 0;
};

// The real boxes: QMessageBox and QFileDialog, modal to `parent`.
class QtDialogs final : public Dialogs {
public:
    void info(QWidget *parent, const QString &title, const QString &text) override;
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void error(QWidget *parent, const QString &title, const QString &text) override;
    void error_with_details(QWidget *parent, const QString &title, const QString &text, const QString &details_button,
                            const QString &details) override;
    bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) override;
    QString open_file(QWidget *parent, const QString &title, const QStringList &filters) override;
};

} // namespace gui
