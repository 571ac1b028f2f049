// Shared main for the window tests: the program's own QApplication subclass, on the platform that
// ctest selects (offscreen).
#include <gmock/gmock.h>

#include "gui/app_main.h"

int main(int argc, char **argv)
{
    // Test discovery runs the programs without ctest's environment; they never need a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef Q_OS_WIN
    // The offscreen platform reads its fonts from a folder, by default one of Qt's that a Windows build does
    // not have: Windows' own fonts folder. (Wine hands no QT_ variable to a Windows program.)
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR"))
        qputenv("QT_QPA_FONTDIR", qgetenv("WINDIR") + "\\Fonts");
#endif
    gui::Application app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
