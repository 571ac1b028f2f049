// Choosing the firmware file: the browse dialog, files dropped on the browse row, the file label.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "flasher_core/config.h"
#include "gui/flasher_app.h"
#include "gui/widgets.h"

namespace gui {

void FlasherApp::choose_bin()
{
    // The filter names are the same in both languages.
    const QStringList filters{QStringLiteral("Firmware binaire (*.bin)"), QStringLiteral("Tous les fichiers (*.*)")};
    const QString path = dialogs_->open_file(this, qt("browse"), filters);
    // An empty path means the dialog was cancelled, so the current file and its label stay as they
    // were.
    if (path.isEmpty())
        return;
    // The remembered browse choice and the file to flash both take the new path, and the label
    // follows.
    browsed_bin_path_ = path;
    set_bin_path(path);
}

void FlasherApp::on_drop_bin(const QMimeData &data)
{
    const QList<QUrl> urls = data.urls();
    if (urls.isEmpty())
        return;
    // Only the first dropped file counts; the others are ignored.
    const QUrl &first = urls.front();
    // A non-local URL gives an empty path, which fails the .bin test and gets the same warning as
    // a wrong extension.
    const QString path = first.isLocalFile() ? first.toLocalFile() : QString();
    if (!path.endsWith(QStringLiteral(".bin"), Qt::CaseInsensitive)) {
        dialogs_->warning(this, QString::fromUtf8(flasher_core::config::APP_WINDOW_TITLE), qt("dropped_invalid_file"));
        return;
    }
    browsed_bin_path_ = path;
    set_bin_path(path);
}

void FlasherApp::set_bin_path(const std::optional<QString> &path)
{
    bin_path_ = path;
    update_bin_label();
}

void FlasherApp::update_bin_label()
{
    if (!bin_label_)
        return;
    // An absent or empty path shows the translated placeholder instead.
    bin_label_->setText(bin_path_ && !bin_path_->isEmpty() ? *bin_path_ : qt("no_file_selected"));
}

void FlasherApp::register_drop_target(QWidget *widget)
{
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

bool FlasherApp::eventFilter(QObject *watched, QEvent *event)
{
    auto *target = qobject_cast<QWidget *>(watched);
    // Only the browse row and the file label are handled; events of any other watched object go to
    // the base filter.
    const bool drop_target = target && (target == browse_row_ || target == bin_label_);
    if (drop_target) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            // A drag without URLs is not accepted and falls through, so no drop is offered.
            if (drag->mimeData()->hasUrls()) {
                drag->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            // The drop is accepted before its file is checked, and on_drop_bin warns about a wrong
            // file.
            drop->acceptProposedAction();
            on_drop_bin(*drop->mimeData());
            return true;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace gui
