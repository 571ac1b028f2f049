// Shared main for the window tests: the program's own QApplication subclass, on the platform that
// ctest selects (offscreen).
#include <gmock/gmock.h>

#include "gui/app_main.h"

int main(int argc, char **argv)
{
    // Test discovery runs the programs without ctest's environment; they never need a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    gui::Application app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
