// Pictures of the virtual bench during a flash (the job card with Cancel), with the success box, and after
// it; a failure's line; the wait for a bootloader entered by hand and its cancellation; in each language
// (scripts/screenshots): the main window with the bench's control window beside it. Runs on any Qt
// platform; offscreen needs no display.
//
// Usage: tovan-bench-screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <functional>

#include "bench/bench_controls.h"
#include "bench/bench_wiring.h"
#include "flasher_core/app_data.h"
#include "gui/advanced_tab.h"
#include "gui/dialogs.h"
#include "gui/firmware_frame.h"
#include "gui/flash_tab.h"
#include "gui/flasher_app.h"
#include "gui/job_area.h"

namespace {

// The advanced tab's password in these pictures.
constexpr char ADVANCED_PASSWORD[] = "atelier";


constexpr int GAP = 16;

// The window and the bench controls side by side, with `box` (if any) over the middle of the window,
// where the toolkit puts a box of that window.
QImage compose(QWidget *window, QWidget *controls, QWidget *box = nullptr)
{
    QApplication::processEvents();
    const QImage main = window->grab().toImage();
    const QImage side = controls->grab().toImage();
    QImage canvas(main.width() + GAP + side.width(), std::max(main.height(), side.height()), QImage::Format_ARGB32);
    canvas.fill(QColor("#D9D9DE"));
    QPainter painter(&canvas);
    painter.drawImage(0, 0, main);
    painter.drawImage(main.width() + GAP, 0, side);
    if (box) {
        // The offscreen platform draws no window frame: a plain one with the box's title stands in.
        const QImage over = box->grab().toImage();
        constexpr int TITLE_HEIGHT = 28;
        const QSize framed(over.width() + 2, over.height() + TITLE_HEIGHT + 1);
        const QPoint at((main.width() - framed.width()) / 2, (main.height() - framed.height()) / 2);
        painter.fillRect(QRect(at + QPoint(4, 4), framed), QColor(0, 0, 0, 50));
        painter.fillRect(QRect(at, framed), QColor("#F2F2F4"));
        painter.setPen(QColor("#A0A0A6"));
        painter.drawRect(QRect(at, framed - QSize(1, 1)));
        painter.setPen(QColor("#0B0B0B"));
        painter.drawText(QRect(at + QPoint(10, 0), QSize(framed.width() - 20, TITLE_HEIGHT)),
                         Qt::AlignVCenter | Qt::AlignLeft, box->windowTitle());
        painter.drawImage(at + QPoint(1, TITLE_HEIGHT), over);
    }
    return canvas;
}

// The picture that could not be taken, said before leaving.
int fail(int line)
{
    std::fprintf(stderr, "bench-screenshots: the state pictured at line %d never came\n", line);
    return 1;
}

bool save(const QImage &image, const QString &path)
{
    const bool ok = image.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), image.width(), image.height());
    return ok;
}

// Real boxes, shown without blocking, so they can be pictured over the window.
class PicturedDialogs : public gui::Dialogs {
public:
    void info(QWidget *parent, const QString &title, const QString &text) override
    {
        show(QMessageBox::Information, parent, title, text);
    }
    void warning(QWidget *parent, const QString &title, const QString &text) override
    {
        show(QMessageBox::Warning, parent, title, text);
    }
    void error(QWidget *parent, const QString &title, const QString &text) override
    {
        show(QMessageBox::Critical, parent, title, text);
    }
    void error_with_details(QWidget *parent, const QString &title, const QString &text, const QString &details_button,
                            const QString &details) override
    {
        show(QMessageBox::Critical, parent, title, text, details_button, details);
    }
    bool ask_yes_no(QWidget *, const QString &, const QString &) override { return false; }
    QString open_file(QWidget *, const QString &, const QStringList &) override { return file; }

    QString file;
    std::function<void(QMessageBox &)> on_box;
    int boxes = 0;

private:
    void show(QMessageBox::Icon icon, QWidget *parent, const QString &title, const QString &text,
              const QString &details_button = {}, const QString &details = {})
    {
        QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
        if (!details.isEmpty()) {
            box.setDetailedText(details);
            for (QAbstractButton *button : box.buttons())
                if (box.buttonRole(button) == QMessageBox::ActionRole)
                    button->setText(details_button);
        }
        box.show();
        QApplication::processEvents();
        ++boxes;
        if (on_box)
            on_box(box);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 64;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir data;
    if (!QDir().mkpath(out.path()) || !data.isValid())
        return 73;
    qputenv("APPDATA", data.path().toLocal8Bit());
    const QString image_path = data.filePath("tarsel_v2.14.3.bin");
    {
        QFile image(image_path);
        if (!image.open(QIODevice::WriteOnly))
            return 73;
        // A program for the start of flash, or the window would ask whether to write it at all.
        const auto program = bench::BenchWiring::published_firmware("tarsel");
        image.write(reinterpret_cast<const char *>(program.data()), static_cast<qint64>(program.size()));
    }

    bool ok = true;
    for (const char *language : {"fr", "en"}) {
        flasher_core::app_data::save_language(language);
        bench::BenchSettings settings;
        settings.timing_model = true; // a flash that lasts long enough to be pictured
        bench::BenchWiring wiring(settings);
        auto dialogs = std::make_shared<PicturedDialogs>();
        dialogs->file = image_path;
        gui::FlasherAppOptions options;
        options.dialogs = dialogs;
        options.advanced_password_digest =
            QCryptographicHash::hash(ADVANCED_PASSWORD, QCryptographicHash::Sha256).toHex().toStdString();
        wiring.configure(options);
        gui::FlasherApp window(options);
        bench::BenchControls controls(wiring, window);
        controls.show();
        controls.place_beside_main_window();
        const QString prefix = out.filePath(QStringLiteral("%1-bench-").arg(language));

        window.flash_tab()->firmware_frame()->browse_button()->click();
        window.connect_button()->click();
        if (!QTest::qWaitFor([&] { return window.connected(); }, 20000))
            return fail(__LINE__);

        dialogs->on_box = [&](QMessageBox &box) {
            controls.refresh();
            ok &= save(compose(&window, &controls, &box), prefix + "success-box.png");
        };
        window.flash_tab()->flash_button()->click();
        // Pictured while writing, with the bar part of the way.
        if (!QTest::qWaitFor([&] { return window.flash_tab()->progress_bar()->value() >= 30; }, 60000))
            return fail(__LINE__);
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "flashing.png");
        if (!QTest::qWaitFor([&] { return dialogs->boxes > 0; }, 120000))
            return fail(__LINE__);
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "after-success.png");

        // The cable pulled while writing: the failure's whole sentence on the line once its box is closed.
        dialogs->on_box = nullptr;
        const int boxes_before_failure = dialogs->boxes;
        window.flash_tab()->flash_button()->click();
        if (!QTest::qWaitFor([&] { return window.flash_tab()->progress_bar()->value() >= 20; }, 60000))
            return fail(__LINE__);
        wiring.unplug();
        if (!QTest::qWaitFor([&] { return dialogs->boxes > boxes_before_failure; }, 60000))
            return fail(__LINE__);
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "failure-line.png");
        wiring.plug_in();

        // Velmont waits for its bootloader to be entered by hand: the instruction and the countdown, then
        // Cancel.
        QComboBox *systems = window.system_combo();
        systems->setCurrentIndex(systems->findText(QStringLiteral("Velmont")));
        emit systems->activated(systems->currentIndex());
        gui::JobArea *area = window.flash_tab()->job_area();
        window.flash_tab()->flash_button()->click();
        // A few seconds into the wait, the countdown under way.
        if (!QTest::qWaitFor([&] { return area->boot_countdown()->text().section(' ', 0, 0).toInt() == 57; }, 20000)
            && !QTest::qWaitFor([&] { return area->boot_countdown()->text().section(' ', 0, 0).toInt() < 57; }, 1000)) {
            std::fprintf(stderr, "no bootloader wait on %s\n", window.profile().id.c_str());
            return fail(__LINE__);
        }
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "manual-boot-wait.png");
        const int boxes_before_cancel = dialogs->boxes;
        dialogs->on_box = [&](QMessageBox &box) { ok &= save(compose(&window, &controls, &box), prefix + "cancelled-box.png"); };
        area->cancel_button()->click();
        if (!QTest::qWaitFor([&] { return dialogs->boxes > boxes_before_cancel; }, 20000))
            return fail(__LINE__);
        dialogs->on_box = nullptr;

        // The advanced tab unlocked: first with nothing read (not connected), then the values read from the
        // connected unit, at the default and at the minimum size.
        gui::AdvancedTab *advanced = window.advanced_tab();
        window.notebook()->setCurrentWidget(advanced);
        if (window.connected())
            window.connect_button()->click();
        advanced->password_entry()->setText(QString::fromLatin1(ADVANCED_PASSWORD));
        advanced->unlock_button()->click();
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "advanced-not-connected.png");
        window.connect_button()->click();
        if (!QTest::qWaitFor([&] { return advanced->values_read(); }, 20000))
            return fail(__LINE__);
        controls.refresh();
        ok &= save(compose(&window, &controls), prefix + "advanced-unlocked.png");
        const QSize normal = window.size();
        window.resize(window.minimumSize());
        QApplication::processEvents();
        ok &= save(compose(&window, &controls), prefix + "advanced-minimum-size.png");
        window.resize(normal);
        window.connect_button()->click(); // disconnected before the system switch
        window.notebook()->setCurrentIndex(0);

        // A DFU flash that dfu-util fails: the sentence in the box, the tool's output behind "Détails".
        if (bench::BenchDfuChip::available()) {
            systems->setCurrentIndex(systems->findText(QString::fromStdString(
                flasher_core::systems::get("usb_generic").name(language))));
            emit systems->activated(systems->currentIndex());
            if (!QTest::qWaitFor([&] { return window.flash_tab()->target_combo()->count() > 0; }, 20000))
                return fail(__LINE__);
            wiring.dfu_chip().fail_write_at(0x1000);
            const int boxes_before_dfu = dialogs->boxes;
            dialogs->on_box = [&](QMessageBox &box) {
                controls.refresh();
                ok &= save(compose(&window, &controls, &box), prefix + "dfu-failure-box.png");
            };
            window.flash_tab()->flash_button()->click();
            if (!QTest::qWaitFor([&] { return dialogs->boxes > boxes_before_dfu; }, 60000))
                return fail(__LINE__);
            dialogs->on_box = nullptr;
            controls.refresh();
            ok &= save(compose(&window, &controls), prefix + "dfu-failure-line.png");
            wiring.dfu_chip().fail_write_at(std::nullopt);
        }

        // Two ECUs side by side: the list tells them apart, the second one connected.
        bench::BenchSettings two;
        two.ecus = 2;
        bench::BenchWiring wiring2(two);
        gui::FlasherAppOptions options2;
        options2.dialogs = std::make_shared<PicturedDialogs>();
        wiring2.configure(options2);
        gui::FlasherApp window2(options2);
        bench::BenchControls controls2(wiring2, window2);
        controls2.show();
        controls2.place_beside_main_window();
        QComboBox *ports = window2.flash_tab()->target_combo();
        if (!QTest::qWaitFor([&] { return ports->count() == 2; }, 20000)) // listed once the window is painted
            return fail(__LINE__);
        ports->setCurrentIndex(1);
        window2.connect_button()->click();
        if (!QTest::qWaitFor([&] { return window2.connected(); }, 20000))
            return fail(__LINE__);
        // At the window's narrowest: the serial numbers that tell the two apart stay whole.
        window2.resize(gui::FlasherApp::MIN_WIDTH, window2.height());
        QApplication::processEvents();
        controls2.refresh();
        // The list opened under its box, as the user sees it when choosing.
        ports->showPopup();
        QApplication::processEvents();
        QImage picture = compose(&window2, &controls2);
        {
            QPainter painter(&picture);
            painter.drawImage(ports->mapTo(&window2, QPoint(0, ports->height())), ports->view()->window()->grab().toImage());
        }
        ports->hidePopup();
        ok &= save(picture, prefix + "two-ecus.png");
    }
    return ok ? 0 : 1;
}
