// Start-up, layout, artwork fallbacks, footer link and the entry point's exit statuses.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <gmock/gmock.h>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "flasher_core/app_data.h"
#include "flasher_core/build_info.h"
#include "flasher_core/config.h"
#include "flasher_core/systems.h"
#include "gui/app_main.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

using namespace gui_test;
using ::testing::ElementsAre;

namespace {

// Collects every item text of a combo in order, so ElementsAre can compare the whole list; an
// empty combo gives an empty vector.
std::vector<std::string> combo_items(QComboBox *combo)
{
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i)
        items.push_back(combo->itemText(i).toStdString());
    return items;
}

// Returns the position of an id in SYSTEM_ORDER. An unknown id gives order.size(), one past the
// last position.
int system_index(const std::string &id)
{
    const auto &order = flasher_core::systems::SYSTEM_ORDER();
    return static_cast<int>(std::find(order.begin(), order.end(), id) - order.begin());
}

// Sets `painted` on the first paint of the widget it watches.
class PaintSeen : public QObject {
public:
    // Keeps only a reference to the flag, so the flag must outlive the filter.
    explicit PaintSeen(std::atomic<bool> &painted) : painted_(painted) {}

protected:
    // Returns false, so the paint still reaches the widget. Later paints set the flag again, which
    // changes nothing.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted_ = true;
        return false;
    }

private:
    // Atomic because the listing thread reads the flag while the UI thread sets it.
    std::atomic<bool> &painted_;
};

// The ids of the flash tab's targets, in list order.
std::vector<std::string> listed_devices(const gui::FlasherApp &app)
{
    std::vector<std::string> devices;
    for (const auto &target : app.flash_tab()->targets())
        devices.push_back(target.id);
    return devices;
}

} // namespace

TEST(MainWindow, TheIconAndTheInterfacesComeInTheBackgroundOnceTheWindowHasBeenPainted)
{
    // Runs twice: once with the window shown and once without, when the window is never painted.
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "not shown: listed at once");
        Sandbox sandbox;
        std::atomic<bool> painted{false};
        std::atomic<int> listings{0};
        std::atomic<bool> listed_after_paint{false};
        std::atomic<bool> listed_off_ui_thread{false};
        const std::thread::id ui_thread = std::this_thread::get_id();
        gui::FlasherAppOptions options = FakePorts({}).options();
        // The fake listing counts its calls and records whether the window had been painted and
        // whether it ran off the UI thread.
        options.platform.list_ports = [&] {
            ++listings;
            listed_after_paint = painted.load();
            listed_off_ui_thread = std::this_thread::get_id() != ui_thread;
            return std::vector<flasher_core::port_finder::ListedPort>{bridge_port("/dev/ttyACM0")};
        };
        options.serial_listing_interval_ms = 0; // the first listing alone is counted
        options.dialogs = std::make_shared<RecordingDialogs>();
        options.show = shown;
        gui::FlasherApp app(std::move(options));
        PaintSeen paint_seen(painted);
        app.installEventFilter(&paint_seen);
        // Nothing listed by the construction, nor shown before the listing's message, no icon yet: it is
        // background work.
        if (shown) {
            EXPECT_EQ(listings, 0);
        }
        EXPECT_TRUE(app.flash_tab()->targets().empty());
        EXPECT_TRUE(app.windowIcon().availableSizes().isEmpty());
        EXPECT_TRUE(app.background_work_running());

        // qWaitFor keeps processing events, for up to 20 s, until the background work ends.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app.background_work_running(); }, 20000));
        EXPECT_EQ(listings, 1);
        EXPECT_TRUE(listed_off_ui_thread);
        // A shown window lists only after its first paint. A window that is not shown never
        // paints, so the flag stays false.
        EXPECT_EQ(listed_after_paint, shown);
        EXPECT_THAT(listed_devices(app), ElementsAre("/dev/ttyACM0"));
        EXPECT_EQ(view_of(app).target_combo->currentIndex(), 0);
        EXPECT_FALSE(app.windowIcon().availableSizes().isEmpty());
        // Exactly one count line is logged: a second listing would add another.
        EXPECT_EQ(sandbox.history().filter("1 port(s) série détecté(s) : /dev/ttyACM0").size(), 1)
            << sandbox.history().join('\n').toStdString();
    }
}

TEST(MainWindow, ARefreshDuringTheFirstListingIsWhatTheListShows)
{
    Sandbox sandbox;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> listings{0};
    gui::FlasherAppOptions options = FakePorts({}).options();
    // The first call blocks until the test releases it, for up to 20 s, then returns ACM0. Every
    // later call returns ACM1 at once. The shared future is captured by value, so the background
    // thread has its own copy.
    options.platform.list_ports = [&, released] {
        if (listings++ == 0) { // the first listing, in the background, ends when the test says so
            released.wait_for(std::chrono::seconds(20));
            return std::vector<flasher_core::port_finder::ListedPort>{bridge_port("/dev/ttyACM0")};
        }
        return std::vector<flasher_core::port_finder::ListedPort>{bridge_port("/dev/ttyACM1")};
    };
    options.dialogs = std::make_shared<RecordingDialogs>();
    gui::FlasherApp app(std::move(options));
    // Waits until the first listing has really started and is blocked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listings == 1; }, 20000));
    // The refresh's result is shown as soon as refresh_ports returns, while the first listing is
    // still held.
    app.flash_tab()->refresh_ports();
    EXPECT_THAT(listed_devices(app), ElementsAre("/dev/ttyACM1"));
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.background_work_running(); }, 20000));
    // When the held listing finishes later, its older result is dropped instead of replacing the
    // newer one.
    EXPECT_THAT(listed_devices(app), ElementsAre("/dev/ttyACM1")) << "the older listing is not shown";
}

TEST(MainWindow, FirstStartWithoutSettingsIsFrenchOnTarselAndIdle)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto v = w.view();

    EXPECT_EQ(w.app->windowTitle(), "TOVAN Programmer");
    EXPECT_EQ(w.app->language(), "fr");
    EXPECT_EQ(v.language_combo->currentText(), "fr");
    EXPECT_EQ(w.app->profile().id, "tarsel");
    EXPECT_THAT(combo_items(v.system_combo),
                ElementsAre("Tarsel", "Velmont", "Lunar Vale", "Solvane", "UART générique", "USB générique"));
    EXPECT_EQ(v.system_combo->currentIndex(), 0);

    EXPECT_EQ(v.system_label->text(), "Système :");
    EXPECT_EQ(v.language_label->text(), "Langue :");
    ASSERT_NE(v.connect_btn, nullptr);
    EXPECT_EQ(v.connect_btn->text(), "Se connecter");
    EXPECT_TRUE(v.connect_btn->isEnabled());

    // The default system has a single tab, so the advanced tab does not exist at all.
    ASSERT_EQ(v.notebook->count(), 1);
    EXPECT_EQ(v.notebook->tabText(0), "Flasher");
    EXPECT_EQ(v.advanced_tab, nullptr);
    EXPECT_EQ(v.firmware_frame->title(), "Fichier firmware (.bin)");
    EXPECT_EQ(v.interface_frame->title(), "Interface USB");
    EXPECT_EQ(v.bin_label->text(), "Aucun fichier sélectionné (ou glisse-dépose ton .bin ici)");
    EXPECT_EQ(v.browse_btn->text(), "Parcourir...");
    EXPECT_EQ(v.refresh_btn->text(), "Actualiser");
    EXPECT_EQ(v.verify_check->text(), "Vérifier la mémoire après écriture (recommandé)");
    EXPECT_TRUE(v.verify_check->isChecked());
    EXPECT_EQ(v.flash_btn->text(), "Flasher le calculateur");
    EXPECT_EQ(v.erase_btn->text(), "Effacement complet");
    EXPECT_TRUE(v.flash_btn->isEnabled());
    EXPECT_TRUE(v.erase_btn->isEnabled());

    EXPECT_EQ(v.progress->minimum(), 0);
    EXPECT_EQ(v.progress->maximum(), 100);
    EXPECT_EQ(v.progress->value(), 0);
    EXPECT_EQ(v.status_label->text(), "");
    // The status text is empty while its key already says the window is ready.
    EXPECT_EQ(w.tab().status_key(), "status_ready");
    EXPECT_FALSE(w.tab().bin_path().has_value());

    // The firmware source starts on the browsed file, the import row waits hidden.
    ASSERT_NE(v.source_browse, nullptr);
    EXPECT_EQ(v.source_browse->text(), "Parcourir un fichier");
    EXPECT_TRUE(v.source_browse->isChecked());
    EXPECT_EQ(w.tab().firmware_source(), "browse");
    EXPECT_TRUE(v.browse_row->isVisible());
    ASSERT_NE(v.import_row, nullptr);
    EXPECT_FALSE(v.import_row->isVisible());

    EXPECT_EQ(w.app->width(), gui::FlasherApp::WINDOW_WIDTH_DEFAULT);
    EXPECT_GE(w.app->height(), gui::FlasherApp::MIN_HEIGHT);
    EXPECT_EQ(w.app->minimumWidth(), gui::FlasherApp::MIN_WIDTH);
    EXPECT_GE(w.app->minimumHeight(), gui::FlasherApp::MIN_HEIGHT);
    EXPECT_TRUE(w.dialogs->boxes.empty());
}

// Each case uses its own sandbox. An unsupported code, JSON that is not an object, and text that
// is not JSON all fall back to French.
TEST(MainWindow, StartsInTheStoredLanguage)
{
    struct Case {
        QByteArray settings;
        std::string language;
        QString flash_button;
    };
    const Case cases[] = {
        {R"({"language": "en"})", "en", "Flash the ECU"},
        {R"({"language": "fr"})", "fr", "Flasher le calculateur"},
        {R"({"language": "de"})", "fr", "Flasher le calculateur"}, // unsupported: French
        {R"(["en"])", "fr", "Flasher le calculateur"},              // not an object: default
        {"not json", "fr", "Flasher le calculateur"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.toStdString());
        Sandbox sandbox;
        FakePorts ports({});
        sandbox.write_settings(c.settings);
        TestWindow w(ports.options());
        EXPECT_EQ(w.app->language(), c.language);
        EXPECT_EQ(w.view().language_combo->currentText().toStdString(), c.language);
        EXPECT_EQ(w.view().flash_btn->text(), c.flash_button);
        EXPECT_EQ(w.app->windowTitle(), "TOVAN Programmer");
    }
}

TEST(MainWindow, FooterShowsTheSiteWithoutSchemeAndOpensTheFullUrl)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    const auto v = w.view();
    const QString url = QString::fromUtf8(flasher_core::config::COMPANY_URL);
    // The footer text is the company name from the config followed by a dash.
    EXPECT_EQ(v.footer_company->text(), QString::fromUtf8(flasher_core::config::COMPANY_NAME) + " — ");
    EXPECT_EQ(v.footer_link->text(), QString(url).remove(QStringLiteral("https://")));
    EXPECT_EQ(v.footer_link->cursor().shape(), Qt::PointingHandCursor);

    // A right click opens nothing; only the left click opens the full URL, once.
    QTest::mouseClick(v.footer_link, Qt::RightButton);
    EXPECT_TRUE(w.opened->empty());
    QTest::mouseClick(v.footer_link, Qt::LeftButton);
    ASSERT_EQ(w.opened->size(), 1u);
    EXPECT_EQ(w.opened->front().toString(), url);
}

// Two starts: the first with the default resource root, the source folder, and the second with an
// empty root taken from the environment variable that use_empty_resource_root sets.
TEST(MainWindow, EachStartWritesTheVersionAndTheResourceFolderToTheHistory)
{
    Sandbox sandbox;
    FakePorts ports({});
    const QString start = QStringLiteral("[info] TOVAN Programmer ") + flasher_core::build_info::VERSION
        + " démarré (ressources : ";
    { TestWindow w(ports.options()); }
    sandbox.use_empty_resource_root();
    // Paths go through cleanPath and native separators so that they compare equal to what the
    // start line writes.
    const QString empty_root = QDir::toNativeSeparators(QDir::cleanPath(qEnvironmentVariable("TOVAN_RESOURCE_ROOT")));
    { TestWindow w(ports.options()); }

    const QStringList history = sandbox.history();
    ASSERT_FALSE(history.isEmpty());
    EXPECT_EQ(history.first(), start + QDir::toNativeSeparators(QDir::cleanPath(TOVAN_SOURCE_DIR)) + ")");
    // The start line is logged once per start, in order, each time with the resource folder
    // actually used.
    EXPECT_THAT(history.filter(start), ElementsAre(history.first(), start + empty_root + ")"));
}

TEST(MainWindow, MissingArtworkFallsBackSilently)
{
    Sandbox sandbox;
    FakePorts ports({});
    // With an empty resource root there is no artwork, so the logo falls back to bold 16-point
    // text and the window gets no icon, all without any box.
    sandbox.use_empty_resource_root();
    TestWindow w(ports.options());
    const auto v = w.view();

    EXPECT_FALSE(w.app->has_logo_image());
    EXPECT_EQ(v.logo->text(), "TOVAN");
    EXPECT_TRUE(v.logo->pixmap().isNull());
    const QFont font = v.logo->font();
    EXPECT_EQ(font.family(), "Segoe UI");
    EXPECT_EQ(font.pointSize(), 16);
    EXPECT_TRUE(font.bold());
    EXPECT_TRUE(w.app->windowIcon().availableSizes().isEmpty());
    EXPECT_TRUE(w.dialogs->boxes.empty());
    // The rest of the window is built as usual.
    EXPECT_EQ(v.flash_btn->text(), "Flasher le calculateur");
    EXPECT_NE(v.system_combo, nullptr);
}

TEST(MainWindow, ShipsItsLogoAndIcon)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());
    ASSERT_TRUE(w.app->has_logo_image());
    const QPixmap logo = w.view().logo->pixmap();
    ASSERT_FALSE(logo.isNull());
    // Drawn at twice the size, shown 40 pixels high.
    EXPECT_EQ(qRound(logo.height() / logo.devicePixelRatio()), 40);
    // The window takes the sizes it can show; the 256-pixel entry is left to the file manager.
    const QList<QSize> sizes = w.app->windowIcon().availableSizes();
    // Each of these sizes must be present in the icon.
    for (int size : {16, 24, 32, 48, 64})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    EXPECT_FALSE(sizes.contains(QSize(256, 256)));
}

// A 128×128 ICO alone still gives an icon of that single size, even though it is larger than the
// sizes the window picks. An unreadable ICO then gives an empty icon and no box.
TEST(MainWindow, AnIconFileWithOnlyLargeImagesStillGivesTheIconAndABrokenOneTheDefault)
{
    Sandbox sandbox;
    FakePorts ports({});
    sandbox.use_empty_resource_root();
    const QString assets = qEnvironmentVariable("TOVAN_RESOURCE_ROOT") + "/assets";
    ASSERT_TRUE(QDir().mkpath(assets));
    QImage large(128, 128, QImage::Format_ARGB32);
    large.fill(QColor("#4742C2"));
    ASSERT_TRUE(large.save(assets + "/logo.ico", "ICO"));
    {
        TestWindow w(ports.options());
        EXPECT_THAT(w.app->windowIcon().availableSizes(), ElementsAre(QSize(128, 128)));
    }
    QFile broken(assets + "/logo.ico");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not an icon at all");
    broken.close();
    TestWindow w(ports.options());
    EXPECT_TRUE(w.app->windowIcon().availableSizes().isEmpty());
    EXPECT_TRUE(w.dialogs->boxes.empty());
}

// For each language and each system, the layout's minimum size must fit within the minimum width
// and the current height, without the window growing wider.
TEST(MainWindow, EverySystemAndLanguageFitsTheWindowWithoutSqueezing)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4"), other_port("COM1", "Port de communication")});
    for (const char *language : {"fr", "en"}) {
        sandbox.write_settings(QByteArray(R"({"language": ")") + language + "\"}");
        TestWindow w(ports.options());
        int tarsel_height = 0;
        // The first system comes first in SYSTEM_ORDER and usb_generic last, so tarsel_height is
        // set before it is compared.
        for (const std::string &id : flasher_core::systems::SYSTEM_ORDER()) {
            SCOPED_TRACE(std::string(language) + " " + id);
            pick(w.view().system_combo, system_index(id));
            QApplication::processEvents();
            ASSERT_EQ(w.app->profile().id, id);
            const QSize needed = w.app->layout()->minimumSize();
            EXPECT_LE(needed.width(), gui::FlasherApp::MIN_WIDTH);
            EXPECT_LE(needed.height(), w.app->height());
            EXPECT_EQ(w.app->width(), gui::FlasherApp::WINDOW_WIDTH_DEFAULT);
            EXPECT_GE(w.app->height(), gui::FlasherApp::MIN_HEIGHT);
            if (id == "tarsel")
                tarsel_height = w.app->height();
            if (id == "usb_generic") {
                EXPECT_LE(w.app->height(), tarsel_height); // fewer rows
            }
        }
    }
}

// A switch adds or removes whole widgets, so each check reads a fresh view after the pick.
TEST(MainWindow, ContentFollowsTheSystem)
{
    Sandbox sandbox;
    FakePorts ports({});
    TestWindow w(ports.options());

    pick(w.view().system_combo, system_index("velmont"));
    auto v = w.view();
    ASSERT_EQ(v.notebook->count(), 2);
    EXPECT_EQ(v.notebook->tabText(1), "Options avancées");
    EXPECT_NE(v.connect_btn, nullptr);
    EXPECT_NE(v.source_browse, nullptr);

    pick(w.view().system_combo, system_index("uart_generic"));
    v = w.view();
    EXPECT_EQ(v.notebook->count(), 1);
    EXPECT_EQ(v.connect_btn, nullptr);
    // The connect button no longer exists, and its row is hidden rather than left empty.
    EXPECT_FALSE(v.connect_btn_row->isVisible());
    EXPECT_EQ(v.source_browse, nullptr);
    EXPECT_EQ(v.import_row, nullptr);
    EXPECT_EQ(v.interface_frame->title(), "Interface USB");
    EXPECT_NE(v.target_combo, nullptr);

    pick(w.view().system_combo, system_index("usb_generic"));
    v = w.view();
    EXPECT_EQ(v.connect_btn, nullptr);
    ASSERT_NE(v.target_combo, nullptr);
    EXPECT_EQ(v.interface_frame->title(), "Périphérique USB (DFU)");
    EXPECT_EQ(v.refresh_btn->text(), "Actualiser");

    pick(w.view().system_combo, system_index("tarsel"));
    v = w.view();
    ASSERT_NE(v.connect_btn, nullptr);
    EXPECT_TRUE(v.connect_btn_row->isVisible());
    EXPECT_EQ(v.connect_btn->text(), "Se connecter");
    EXPECT_EQ(v.flash_btn->text(), "Flasher le calculateur");
    EXPECT_TRUE(v.verify_check->isChecked());
}

TEST(EntryPoint, ReturnsZeroAfterTheWindowIsClosed)
{
    RecordingDialogs dialogs;
    // run_main_window takes a factory for the window and the dialogs used to report failures. A
    // zero-delay close runs only once the event loop is running.
    const int status = gui::run_main_window(
        [] {
            auto window = std::make_unique<QWidget>();
            window->show();
            QTimer::singleShot(0, window.get(), &QWidget::close);
            return window;
        },
        dialogs);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST(EntryPoint, ClosingTheMainWindowEndsTheLoopWithStatusZero)
{
    Sandbox sandbox;
    FakePorts ports({});
    auto dialogs = std::make_shared<RecordingDialogs>();
    const int status = gui::run_main_window(
        [dialogs, &ports] {
            gui::FlasherAppOptions options = ports.options();
            options.dialogs = dialogs;
            auto window = std::make_unique<gui::FlasherApp>(options);
            QTimer::singleShot(0, window.get(), &QWidget::close);
            return window;
        },
        *dialogs);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dialogs->boxes.empty());
}

// The factory throws an exception that wraps a cause. Only the outer message goes into the error
// box, and the status is 1.
TEST(EntryPoint, ConstructionFailureShowsTheFatalBoxAndReturnsOne)
{
    RecordingDialogs dialogs;
    const int status = gui::run_main_window(
        []() -> std::unique_ptr<QWidget> {
            try {
                throw std::runtime_error("disque absent");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("Fenêtre impossible"));
            }
        },
        dialogs);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, "error");
    EXPECT_EQ(dialogs.boxes[0].title, "TOVAN Programmer");
    // Only the plain message is shown; the cause goes to standard error.
    EXPECT_EQ(dialogs.boxes[0].text, "Erreur fatale au démarrage :\nFenêtre impossible");
}

// An exception thrown from a timer handler inside the event loop ends the loop with status 1 and
// the same start-up error text.
TEST(EntryPoint, FailureInsideTheEventLoopEndsItWithStatusOne)
{
    RecordingDialogs dialogs;
    const int status = gui::run_main_window(
        [] {
            auto window = std::make_unique<QWidget>();
            window->show();
            QTimer::singleShot(0, window.get(), [] { throw std::runtime_error("handler en échec"); });
            return window;
        },
        dialogs);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Erreur fatale au démarrage :\nhandler en échec");
}

// The third argument is called with the exit status while the window still exists and after any
// failure box has been shown.
TEST(EntryPoint, TheProgramLeavesWithItsWindowStillInPlaceAfterAnyFailureIsReported)
{
    // The program leaves by an immediate exit with its window, and a job it may keep parked on the bridge,
    // untouched: nothing of the window may be torn down before leaving.
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failure in the event loop" : "window closed");
        RecordingDialogs dialogs;
        QPointer<QWidget> window;
        std::optional<int> left_with;
        bool window_there_when_leaving = false;
        std::size_t boxes_when_leaving = 0;
        const int status = gui::run_main_window(
            [&] {
                auto made = std::make_unique<QWidget>();
                window = made.get();
                made->show();
                if (failing)
                    QTimer::singleShot(0, made.get(), [] { throw std::runtime_error("handler en échec"); });
                else
                    QTimer::singleShot(0, made.get(), &QWidget::close);
                return made;
            },
            dialogs,
            [&](int leaving_status) {
                left_with = leaving_status;
                window_there_when_leaving = !window.isNull();
                boxes_when_leaving = dialogs.boxes.size();
            });
        EXPECT_EQ(left_with, failing ? 1 : 0);
        EXPECT_EQ(status, failing ? 1 : 0);
        EXPECT_TRUE(window_there_when_leaving);
        EXPECT_EQ(boxes_when_leaving, failing ? 1u : 0u) << "the failure is reported before leaving";
        // When that call returns instead of leaving, run_main_window goes on and destroys the
        // window.
        EXPECT_TRUE(window.isNull()) << "a caller that does not leave gets the window destroyed";
    }
}

// A load failure is reported with its own "(import)" wording, and 1 is returned.
TEST(EntryPoint, LoadFailureIsReportedAsAnImportFailure)
{
    RecordingDialogs dialogs;
    const auto failure = std::make_exception_ptr(std::runtime_error("table illisible"));
    EXPECT_EQ(gui::report_load_failure(failure, dialogs), 1);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, "TOVAN Programmer");
    EXPECT_EQ(dialogs.boxes[0].text, "Erreur fatale au démarrage (import) :\ntable illisible");
    // preload_core_tables does not throw with the tables as they are in this build.
    EXPECT_NO_THROW(gui::preload_core_tables());
}

// The error box itself throws, yet the status is still 1.
TEST(EntryPoint, ABoxThatCannotBeShownStillGivesStatusOne)
{
    struct FailingDialogs : RecordingDialogs {
        void error(QWidget *, const QString &, const QString &) override { throw std::runtime_error("pas d'écran"); }
    } dialogs;
    const int status = gui::run_main_window([]() -> std::unique_ptr<QWidget> { throw std::runtime_error("x"); },
                                            dialogs);
    EXPECT_EQ(status, 1);
}

TEST(MainWindow, AWheelNotchOverAListChangesNothing)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM3"), bridge_port("COM4")});
    TestWindow w(ports.options());
    // Sends three wheel notches (down, up, down) directly to the widget, with no focus and no
    // buttons held.
    const auto wheel = [](QWidget *widget) {
        for (const int delta : {-120, 120, -120}) {
            QWheelEvent event(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(widget, &event);
        }
    };
    // Each of the three header and port lists must keep its index; objectName labels the failing
    // one.
    for (QComboBox *combo : {w.view().system_combo, w.view().language_combo, w.view().target_combo}) {
        SCOPED_TRACE(combo->objectName().toStdString());
        const int before = combo->currentIndex();
        wheel(combo);
        EXPECT_EQ(combo->currentIndex(), before);
    }
    EXPECT_EQ(w.app->profile().id, "tarsel");
    EXPECT_EQ(w.app->language(), "fr");
    // The lists of a content rebuilt by a switch are guarded as well.
    pick(w.view().system_combo, system_index("velmont"));
    wheel(w.view().target_combo);
    EXPECT_EQ(w.view().target_combo->currentIndex(), 0);
}

TEST(MainWindow, TheHeaderSelectorsLineUpAndLeaveTheConnectButtonItsOwnRoom)
{
    Sandbox sandbox;
    FakePorts ports({bridge_port("COM4")});
    for (const char *language : {"fr", "en"}) {
        sandbox.write_settings(QByteArray(R"({"language": ")") + language + "\"}");
        TestWindow w(ports.options());
        ASSERT_TRUE(w.app->has_logo_image());
        for (const int width : {gui::FlasherApp::WINDOW_WIDTH_DEFAULT, gui::FlasherApp::MIN_WIDTH}) {
            SCOPED_TRACE(std::string(language) + " at " + std::to_string(width) + " px");
            w.app->resize(width, w.app->height());
            QApplication::processEvents();
            const auto v = w.view();
            // Each in window coordinates.
            const auto box = [&](QWidget *widget) { return QRect(widget->mapTo(w.app.get(), QPoint(0, 0)), widget->size()); };
            const QRect logo = box(v.logo), system_label = box(v.system_label), system = box(v.system_combo);
            const QRect language_label = box(v.language_label), language_combo = box(v.language_combo);
            const QRect button = box(v.connect_btn);
            // The two selectors on one row, each caption centred on its list, in this order from the left.
            EXPECT_EQ(system.center().y(), language_combo.center().y());
            EXPECT_EQ(system.height(), language_combo.height());
            // A tolerance of 1 px allows for rounding when centring captions of odd height.
            EXPECT_LE(std::abs(system_label.center().y() - system.center().y()), 1);
            EXPECT_LE(std::abs(language_label.center().y() - language_combo.center().y()), 1);
            EXPECT_LE(logo.right(), system_label.left());
            EXPECT_LE(system_label.right(), system.left());
            EXPECT_LT(system.right(), language_label.left());
            EXPECT_LE(language_label.right(), language_combo.left());
            // Every widget at its size: nothing squeezed below what it needs to be read.
            for (QWidget *widget : {static_cast<QWidget *>(v.logo), static_cast<QWidget *>(v.system_label),
                                    static_cast<QWidget *>(v.system_combo), static_cast<QWidget *>(v.language_label),
                                    static_cast<QWidget *>(v.language_combo), static_cast<QWidget *>(v.connect_btn)})
                EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << widget->metaObject()->className();
            // The language list must leave at least 18 px at the window's right edge.
            EXPECT_LE(language_combo.right(), w.app->width() - 18);
            // The connect button below the selectors, right-aligned with them, touching none.
            EXPECT_GE(button.top(), std::max(system.bottom(), language_combo.bottom()) + 8);
            EXPECT_EQ(button.right(), language_combo.right());
            EXPECT_FALSE(button.intersects(logo));
        }
    }
}

#ifndef Q_OS_WIN
// Needs /dev/full, which accepts no write, so every history line is lost as on a full disk.
TEST(MainWindow, AHistoryLogThatCannotBeWrittenIsSaidOnce)
{
    Sandbox sandbox;
    FakePorts ports({});
    const QString log = QDir(sandbox.appdata()).filePath("TOVANFlasher/historique.log");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(log).path()));
    ASSERT_TRUE(QFile::link("/dev/full", log)); // a full disk
    TestWindow w(ports.options());
    // The start line is the first one lost; more lines are lost without a second box.
    for (int i = 0; i < 5; ++i)
        flasher_core::app_data::append_history("[test] perdu");
    // Gives any failure report still in flight time to arrive before the boxes are counted.
    QTest::qWait(500);
    // Six lines are lost (the start line plus five), yet only one warning box is shown.
    ASSERT_EQ(w.dialogs->boxes.size(), 1u);
    const auto &box = w.dialogs->boxes.front();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_TRUE(box.text.startsWith("Le journal historique (" + QDir::toNativeSeparators(log) + ") ne peut pas être écrit : "))
        << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith("L'historique des opérations n'est pas conservé ; elles se poursuivent sans lui."));
}
#endif
