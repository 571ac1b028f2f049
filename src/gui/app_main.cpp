#include "gui/app_main.h"

#include <QEvent>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/exit_at_once.h"
#include "flasher_core/i18n.h"
#include "flasher_core/systems.h"

namespace gui {

namespace {

// Writes the failure with its causes to standard error, then shows `heading`, a line break and the
// plain message in an error box. Nothing it does may fail the exit that follows.
void report_fatal(const char *heading, const std::exception_ptr &failure, Dialogs &dialogs)
{
    std::cerr << heading << ' ' << flasher_core::diagnostic_str(failure) << std::endl;
    try {
        const QString text = QString::fromUtf8(heading) + QLatin1Char('\n')
            + QString::fromStdString(flasher_core::exception_message(failure));
        dialogs.error(nullptr, app_title(), text);
    } catch (...) {
    }
}

class FirstPaintWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            // The window is on screen once its first paint has been delivered; leave right after it.
            std::fputs("shown\n", stdout);
            flasher_core::exit_at_once(0);
        }
        return false;
    }
};

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (!failure_)
            failure_ = std::current_exception();
        QCoreApplication::exit(1);
        return false;
    }
}

std::exception_ptr Application::take_failure()
{
    return std::exchange(failure_, nullptr);
}

void preload_core_tables()
{
    (void)flasher_core::systems::SYSTEMS();
    for (const std::string &id : flasher_core::systems::SYSTEM_ORDER())
        (void)flasher_core::systems::get(id);
    (void)flasher_core::i18n::STRINGS();
}

int report_load_failure(const std::exception_ptr &failure, Dialogs &dialogs)
{
    report_fatal("Erreur fatale au démarrage (import) :", failure, dialogs);
    return 1;
}

int run_main_window(const std::function<std::unique_ptr<QWidget>()> &make_window, Dialogs &dialogs,
                    const std::function<void(int status)> &leave)
{
    auto *app = qobject_cast<Application *>(QCoreApplication::instance());
    // Declared outside the try: a failure is reported, and the process left, with the window still there.
    std::unique_ptr<QWidget> window;
    int status = 0;
    try {
        window = make_window();
        QApplication::exec();
        if (app) {
            if (std::exception_ptr failure = app->take_failure())
                std::rethrow_exception(failure);
        }
    } catch (...) {
        // The box stands alone, as it did when the window was gone before it.
        try {
            if (window)
                window->hide();
        } catch (...) {
        }
        report_fatal("Erreur fatale au démarrage :", std::current_exception(), dialogs);
        status = 1;
    }
    if (leave)
        leave(status);
    return status; // the window goes here, and with it its background work
}

void leave_at_once(int status)
{
    flasher_core::exit_at_once(status);
}

void exit_when_first_painted(QWidget *window)
{
    window->installEventFilter(new FirstPaintWatcher(window));
}

} // namespace gui
