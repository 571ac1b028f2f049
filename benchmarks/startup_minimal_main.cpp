// The smallest windowed Qt program, started like tovan-programmer: it prints "shown" and ends once its
// window has been painted the first time.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/app_main.h"

int main(int argc, char **argv)
{
    gui::Application app(argc, argv);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Minimal window"), &window));
    window.resize(640, 625);
    window.setWindowTitle(QStringLiteral("minimal"));
    window.show();
    gui::exit_when_first_painted(&window);
    return QApplication::exec();
}
