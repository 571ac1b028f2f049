// Renders the main window in each language and for each system into PNG files, for looking at the
// layout (scripts/screenshots). Runs on any Qt platform; offscreen needs no display.
//
// Usage: tovan-gui-screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdio>

#include "flasher_core/app_data.h"
#include "flasher_core/port_finder.h"
#include "flasher_core/systems.h"
#include "gui/dialogs.h"
#include "gui/firmware_frame.h"
#include "gui/flash_tab.h"
#include "gui/flasher_app.h"

namespace {

// Answers nothing and shows nothing: the pictures are of the window alone.
class SilentDialogs : public gui::Dialogs {
public:
    // Box methods discard everything. The answer to every question is "no", so no confirmed action
    // goes on.
    void info(QWidget *, const QString &, const QString &) override {}
    void warning(QWidget *, const QString &, const QString &) override {}
    void error(QWidget *, const QString &, const QString &) override {}
    void error_with_details(QWidget *, const QString &, const QString &, const QString &, const QString &) override {}
    bool ask_yes_no(QWidget *, const QString &, const QString &) override { return false; }
    // Empty until `file` is set before a browse click.
    QString open_file(QWidget *, const QString &, const QStringList &) override { return file; }
    QString file;
};

bool save(QWidget *window, const QString &path)
{
    // Handles queued events first, so the grab shows the window after its latest change.
    QApplication::processEvents();
    const bool ok = window->grab().save(path);
    // One line per picture: "wrote" or "FAILED", the path, and the window's size.
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), window->width(), window->height());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Exits with 64 on a wrong argument count, and with 73 when the output folder cannot be made
    // or the temporary folder is not valid.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 64;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path()))
        return 73;
    QTemporaryDir data;
    if (!data.isValid())
        return 73;
    // Points APPDATA at a temporary folder that is removed when `data` goes out of scope.
    qputenv("APPDATA", data.path().toLocal8Bit());

    namespace pf = flasher_core::port_finder;
    flasher_core::Platform platform = flasher_core::real_platform();
    // The real platform, except for a fixed listing of two ports: one with the bridge's USB IDs
    // and one without any.
    platform.list_ports = [] {
        return std::vector<pf::ListedPort>{
            {"COM4", "MCP2221 USB-I2C/UART Combo", 0x04D8, 0x00DD, "USB VID:PID=04D8:00DD"},
            {"COM1", "Port de communication", std::nullopt, std::nullopt, ""},
        };
    };

    bool ok = true;
    for (const char *language : {"fr", "en"}) {
        // Saved before each window is built; every language gets a fresh window.
        flasher_core::app_data::save_language(language);
        auto dialogs = std::make_shared<SilentDialogs>();
        gui::FlasherAppOptions options;
        options.platform = platform;
        options.dialogs = dialogs;
        gui::FlasherApp window(options);
        const auto &order = flasher_core::systems::SYSTEM_ORDER();
        for (size_t i = 0; i < order.size(); ++i) {
            QComboBox *combo = window.system_combo();
            combo->setCurrentIndex(static_cast<int>(i));
            // Emitted by hand as pick() does, since setCurrentIndex alone does not emit activated.
            // Files are named "<language>-<system>.png".
            emit combo->activated(static_cast<int>(i));
            ok &= save(&window, out.filePath(QStringLiteral("%1-%2.png").arg(language, QString::fromStdString(order[i]))));
        }
        // A long path chosen by browsing, on the first system.
        QComboBox *combo = window.system_combo();
        combo->setCurrentIndex(0);
        emit combo->activated(0);
        // Returned by open_file when the browse button below is clicked.
        dialogs->file = QStringLiteral("C:/Users/Atelier Moteur/Documents/Firmwares TOVAN/Tarsel/"
                                       "tarsel_v2.14.3_release_candidate_2024-11-05.bin");
        window.flash_tab()->firmware_frame()->browse_button()->click();
        ok &= save(&window, out.filePath(QStringLiteral("%1-long-path.png").arg(language)));
        // The same at the smallest size the window allows: the header's grid, the file name kept whole.
        const QSize normal = window.size();
        window.resize(window.minimumSize());
        ok &= save(&window, out.filePath(QStringLiteral("%1-minimum-size.png").arg(language)));
        window.resize(normal);
        window.flash_tab()->firmware_frame()->source_imported()->click();
        ok &= save(&window, out.filePath(QStringLiteral("%1-imported-source.png").arg(language)));
    }
    // ok &= keeps it false once any save failed, so a single failure gives exit code 1.
    return ok ? 0 : 1;
}
