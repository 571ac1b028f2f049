#include "gui/flasher_app.h"

#include <QApplication>
#include <QSessionManager>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStackedWidget>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "flasher_core/app_data.h"
#include "flasher_core/build_info.h"
#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/report_text.h"
#include "flasher_core/resources.h"
#include "gui/advanced_tab.h"
#include "gui/connection.h"
#include "gui/dialogs.h"
#include "gui/flash_tab.h"
#include "gui/startup.h"
#include "gui/widgets.h"

namespace gui {

namespace cfg = flasher_core::config;
namespace systems = flasher_core::systems;

namespace {

// Height at which the header shows the logo, in device-independent pixels. The PNG is drawn larger
// so that it stays sharp on high-density screens.
constexpr int LOGO_HEIGHT = 40;

QString company_url_without_scheme()
{
    QString url = QString::fromUtf8(cfg::COMPANY_URL);
    const QString https = QStringLiteral("https://");
    if (url.startsWith(https))
        url.remove(0, https.size());
    return url;
}

// Where a tab set keeps its pages. A page made there is styled once; a page made elsewhere is styled again,
// its whole tree, when the tab set takes it (the window's style sheet applies from there on).
QWidget *page_parent(QTabWidget *tabs)
{
    // Its one page stack; the set has no corner widget that could be another.
    auto *stack = tabs->findChild<QStackedWidget *>(QString(), Qt::FindDirectChildrenOnly);
    return stack ? static_cast<QWidget *>(stack) : tabs;
}

// One call operator per message kind, for std::visit.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

} // namespace

FlasherApp::FlasherApp(FlasherAppOptions options, QWidget *parent)
    : QWidget(parent),
      options_(std::move(options)),
      dialogs_(options_.dialogs ? options_.dialogs : std::make_shared<QtDialogs>()),
      texts_(flasher_core::app_data::load_language()),
      profile_(&systems::get(systems::SYSTEM_ORDER().front()))
{
    // A history log that cannot be written is said once, in its turn among the window's boxes; the jobs
    // go on without it. Set before the first line, which may be the first one lost.
    flasher_core::app_data::set_history_loss_handler([queue = msg_queue_](const flasher_core::app_data::HistoryLoss &loss) {
        queue->post(HistoryLost{QDir::toNativeSeparators(loss.path).toStdString(), loss.reason});
    });
    // Which build and which installed files this session uses, for support reading the log.
    flasher_core::app_data::append_history(flasher_core::report_text::program_started_line(
        flasher_core::build_info::VERSION,
        QDir::toNativeSeparators(flasher_core::resources::resource_root()).toStdString()));
    if (!options_.open_url)
        options_.open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    setObjectName(QStringLiteral("FlasherApp"));
    resize(WINDOW_WIDTH_DEFAULT, WINDOW_HEIGHT_INITIAL);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setAutoFillBackground(true);
    if (options_.on_system_selected)
        options_.on_system_selected(*profile_);

    connection_ = new Connection(
        {.texts = texts_,
         .dialogs = *dialogs_,
         .window = this,
         .platform = options_.platform,
         .queue = msg_queue_,
         .jobs = jobs_,
         .check_interval_ms = options_.connection_check_interval_ms,
         .bridge_jobs_running = [this] { return bridge_jobs_running(); },
         .flash_busy_state = [this] { return flash_tab_ && flash_tab_->busy_state(); },
         .interface_count = [this] { return flash_tab_ ? flash_tab_->targets().size() : 0; },
         .selected_interface = [this] { return flash_tab_ ? flash_tab_->selected_port_device() : std::nullopt; }},
        this);
    connection_->set_profile(*profile_);
    connect(connection_, &Connection::unplugged, this, [this] { flash_tab_->refresh_ports(); });

    // The frame image, the font list and the logo are prepared beside the building of the widgets, in the
    // order the widgets need them (startup.h). Nothing of it is shown before the window is complete. The
    // window's icon and the interfaces come once the window has been painted.
    std::future<startup::FrameImage> frame = startup::start_frame_image(options_.image_drawing);
    std::future<std::optional<QImage>> logo = std::async(std::launch::async, [] {
        startup::load_font_database();
        return startup::read_logo_image();
    });

    apply_theme();
    build_widgets();
    install_frame_outline(frame.get()); // before the tabs, whose frames take it as they are made
    build_content(std::nullopt);
    show_logo(logo.get());
    adjust_window_height();
    retranslate();

    // Both timers are single-shot and armed again by their handler once it has finished, so a handler
    // that opens a box is never entered a second time from the box's own event loop.
    poll_timer_ = new QTimer(this);
    poll_timer_->setSingleShot(true);
    poll_timer_->setInterval(QUEUE_POLL_INTERVAL_MS);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_queue(); });
#if QT_CONFIG(sessionmanager)
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) { on_session_ending(); });
#endif
    poll_timer_->start();
    connection_->start_checks();

    if (options_.show)
        show();
    else
        start_after_first_paint(); // no paint to wait for
}

FlasherApp::~FlasherApp()
{
    end_background_work();
}

// ---- construction and layout -------------------------------------------------------------------

void FlasherApp::apply_theme()
{
    // Fusion draws backgrounds, borders and text in the colours it is given; without it the platform
    // style remains and the rest still applies.
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(fusion);
    }
    QApplication::setPalette(theme::palette());
    QApplication::setFont(theme::body_font());
    setPalette(theme::palette());
    setFont(theme::body_font());
    setStyleSheet(theme::style_sheet());
    // The rounded frame outline is drawn on the start-up worker and installed by install_frame_outline().
}

void FlasherApp::build_widgets()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    build_header(root);

    notebook_container_ = new QWidget(this);
    auto *container = new QVBoxLayout(notebook_container_);
    container->setContentsMargins(18, 0, 18, 6);
    container->setSpacing(0);
    root->addWidget(notebook_container_, 1);

    build_footer(root);

    refresh_system_selector();
}

void FlasherApp::build_header(QVBoxLayout *root)
{
    // One grid: the logo at the left over both rows; the two selectors with their captions side by side on
    // the first row, each caption centred on its list; the connect button alone on the second row, under
    // the language selector, aligned right. Both selectors thus line up whatever their captions' lengths
    // in either language, and the button keeps its own space below them.
    auto *header = new QGridLayout;
    header->setContentsMargins(18, 18, 18, 16);
    header->setHorizontalSpacing(0);
    header->setVerticalSpacing(0);
    root->addLayout(header);
    enum Column { LOGO, SYSTEM_LABEL, SYSTEM_COMBO, GAP, LANGUAGE_LABEL, LANGUAGE_COMBO };

    // Filled with the logo, or the name in its place, once the logo file has been read.
    logo_label_ = new QLabel(this);
    header->addWidget(logo_label_, 0, LOGO, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);

    system_label_ = new QLabel(this);
    theme::set_role(system_label_, theme::ROLE_FOOTER);
    texts_.reg(system_label_, "system_label");
    system_label_->setContentsMargins(14, 0, 4, 0);
    system_combo_ = new SizedComboBox(20, this);
    connect(system_combo_, &QComboBox::activated, this, [this] { on_system_combo_change(); });
    header->addWidget(system_label_, 0, SYSTEM_LABEL, Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(system_combo_, 0, SYSTEM_COMBO, Qt::AlignVCenter);

    header->setColumnMinimumWidth(GAP, 12);
    header->setColumnStretch(GAP, 1);

    language_label_ = new QLabel(this);
    texts_.reg(language_label_, "language_label");
    language_label_->setContentsMargins(0, 0, 4, 0);
    language_combo_ = new SizedComboBox(5, this);
    for (const std::string &code : flasher_core::i18n::SUPPORTED_LANGUAGES())
        language_combo_->addItem(QString::fromStdString(code));
    language_combo_->setCurrentIndex(language_combo_->findText(QString::fromStdString(texts_.language())));
    connect(language_combo_, &QComboBox::activated, this, [this] { on_language_change(); });
    header->addWidget(language_label_, 0, LANGUAGE_LABEL, Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(language_combo_, 0, LANGUAGE_COMBO, Qt::AlignVCenter);

    connect_btn_row_ = new QWidget(this);
    auto *button_row = new QHBoxLayout(connect_btn_row_);
    button_row->setContentsMargins(0, 8, 0, 0);
    button_row->setSpacing(0);
    button_row->addStretch(1);
    header->addWidget(connect_btn_row_, 1, SYSTEM_LABEL, 1, LANGUAGE_COMBO - SYSTEM_LABEL + 1, Qt::AlignRight);
}

void FlasherApp::build_footer(QVBoxLayout *root)
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(18, 0, 18, 16);
    footer->setSpacing(0);
    footer_company_ = new QLabel(QString::fromUtf8(cfg::COMPANY_NAME) + QStringLiteral(" — "), this);
    theme::set_role(footer_company_, theme::ROLE_FOOTER);
    footer_link_ = new LinkLabel(company_url_without_scheme(), this);
    theme::set_role(footer_link_, theme::ROLE_FOOTER_LINK);
    footer_link_->setCursor(Qt::PointingHandCursor);
    connect(footer_link_, &LinkLabel::clicked, this, [this] { open_company_site(); });
    footer->addWidget(footer_company_);
    footer->addWidget(footer_link_);
    footer->addStretch(1);
    root->addLayout(footer);
}

void FlasherApp::build_content(std::optional<QString> browsed_bin_path)
{
    delete connect_btn_;
    connect_btn_ = nullptr;
    if (profile_->uses_mcp2221_controller()) {
        connect_btn_ = new QPushButton(connect_btn_row_);
        connect_btn_row_->layout()->addWidget(connect_btn_);
    }
    // Only a change of visibility: setting it lays the header out at once, which costs at start-up.
    if (connect_btn_row_->isHidden() == (connect_btn_ != nullptr))
        connect_btn_row_->setVisible(connect_btn_ != nullptr);

    // Deleting the tab set takes every content widget with it, and their translations.
    delete notebook_;
    flash_tab_ = nullptr;
    notebook_ = new QTabWidget(notebook_container_);
    notebook_container_->layout()->addWidget(notebook_);
    // The tab's widgets measure their texts from here on: fonts are needed.
    startup::await_font_configuration();
    flash_tab_ = new FlashTab({.profile = *profile_,
                               .texts = texts_,
                               .dialogs = *dialogs_,
                               .connection = *connection_,
                               .platform = options_.platform,
                               .frame_outline = frame_outline_,
                               .drag_and_drop = options_.drag_and_drop,
                               .listing_interval_ms = profile_->uses_usb_dfu() ? options_.dfu_listing_interval_ms
                                                                               : options_.serial_listing_interval_ms,
                               .browsed_bin_path = std::move(browsed_bin_path)},
                              page_parent(notebook_));
    connect(flash_tab_, &FlashTab::status_text_changed, this, &FlasherApp::status_text_changed);
    connect(flash_tab_, &FlashTab::ended_for_closing, this, [this] { close_once_job_thread_ended(); });
    connect(flash_tab_, &FlashTab::job_running_changed, this, [this](bool running) { lock_outside_tab(running); });
    connection_->set_button(connect_btn_);
    notebook_->addTab(flash_tab_, texts_.qt("tab_flash"));
    advanced_tab_ = nullptr;
    if (profile_->has_advanced_options()) {
        advanced_tab_ = new AdvancedTab({.profile = *profile_,
                                         .texts = texts_,
                                         .dialogs = *dialogs_,
                                         .connection = *connection_,
                                         .password_digest = options_.advanced_password_digest},
                                        page_parent(notebook_));
        notebook_->addTab(advanced_tab_, texts_.qt("tab_advanced"));
    }
    guard_lists_from_wheel();
}

void FlasherApp::lock_outside_tab(bool locked)
{
    // A flash or erase drives the unit with the system, language and ignition options it started with.
    system_combo_->setEnabled(!locked);
    language_combo_->setEnabled(!locked);
    if (advanced_tab_) {
        advanced_tab_->setEnabled(!locked);
        advanced_tab_->set_job_running(locked);
    }
}

void FlasherApp::guard_lists_from_wheel()
{
    for (QComboBox *combo : findChildren<QComboBox *>())
        combo->installEventFilter(this); // installed once per combo box, however often this runs
}

bool FlasherApp::eventFilter(QObject *watched, QEvent *event)
{
    // A wheel notch over a list must not change the system, the language or the interface: only a
    // deliberate pick does (a click, or the keyboard once it has the focus).
    if (event->type() == QEvent::Wheel && qobject_cast<QComboBox *>(watched)) {
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void FlasherApp::install_frame_outline(startup::FrameImage frame)
{
    if (!frame.requested)
        return;
    try {
        if (frame.error)
            std::rethrow_exception(frame.error);
        frame_outline_.install(this, frame.image);
    } catch (...) {
        // The square outline stays; the user sees nothing of it.
        flasher_core::app_data::append_history(flasher_core::report_text::frame_outline_failed_line(
            flasher_core::diagnostic_str(std::current_exception())));
    }
}

void FlasherApp::start_after_first_paint()
{
    if (!std::exchange(after_first_paint_pending_, false))
        return;
    jobs_.start([queue = msg_queue_] { queue->post(IconRead{startup::read_icon_images()}); });
    if (first_listing_pending_)
        flash_tab_->start_first_listing();
}

void FlasherApp::retranslate()
{
    setWindowTitle(QString::fromStdString(texts_.t("window_title", {{"app", cfg::APP_NAME}})));
    texts_.retranslate();
    flash_tab_->retranslate();
    if (advanced_tab_)
        advanced_tab_->retranslate();
}

void FlasherApp::refresh_system_selector()
{
    system_combo_->clear();
    for (const std::string &label : system_choice_labels())
        system_combo_->addItem(QString::fromStdString(label));
    const auto &order = systems::SYSTEM_ORDER();
    const auto it = std::find(order.begin(), order.end(), profile_->id);
    system_combo_->setCurrentIndex(it == order.end() ? -1 : static_cast<int>(it - order.begin()));
}

bool FlasherApp::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // Reading the icon (an image plugin to load) and listing the interfaces (a scan of the system's devices,
    // or dfu-util) would take the processor from the first paint: they start once that paint is done.
    if (event->type() == QEvent::Paint && after_first_paint_pending_)
        QTimer::singleShot(0, this, [this] { start_after_first_paint(); });
    // Content that grows after the window was sized (a listing, a wrapped note) must not be squeezed: the
    // window grows to what its rows need.
    if (event->type() == QEvent::LayoutRequest && layout() && isVisible()) {
        const int needed = layout()->totalMinimumSize().height();
        if (needed > height())
            resize(width(), needed);
    }
    return handled;
}

void FlasherApp::adjust_window_height()
{
    // Let pending layout work finish: widgets added to a visible window are shown by a posted call, and
    // take their style-sheet sizes only once polished. Measure them as they will show.
    QCoreApplication::sendPostedEvents();
    ensurePolished();
    if (QLayout *l = layout())
        l->activate();
    const int requested = sizeHint().height();
    if (requested <= 1)
        return;
    // Shrinking the window below what the content needs would squeeze rows into each other.
    setMinimumHeight(std::max(MIN_HEIGHT, minimumSizeHint().height()));
    resize(WINDOW_WIDTH_DEFAULT, std::max(requested, MIN_HEIGHT));
}

void FlasherApp::set_icon(const QList<QImage> &images)
{
    QIcon icon;
    for (const QImage &image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    if (!icon.isNull())
        setWindowIcon(icon);
}

void FlasherApp::show_logo(const std::optional<QImage> &image)
{
    if (image) {
        QPixmap pixmap = QPixmap::fromImage(*image);
        if (pixmap.height() > LOGO_HEIGHT)
            pixmap.setDevicePixelRatio(static_cast<qreal>(pixmap.height()) / LOGO_HEIGHT);
        logo_image_ = pixmap;
        logo_label_->setFont(font());
        logo_label_->setPixmap(pixmap);
    } else {
        logo_image_.reset();
        logo_label_->setText(QString::fromUtf8(cfg::APP_NAME));
        logo_label_->setFont(theme::fallback_logo_font());
    }
}

void FlasherApp::open_company_site()
{
    options_.open_url(QUrl(QString::fromUtf8(cfg::COMPANY_URL)));
}

// ---- jobs and their messages -------------------------------------------------------------------

bool FlasherApp::busy() const
{
    return flash_tab_ && flash_tab_->busy();
}

bool FlasherApp::busy_advanced() const
{
    return advanced_tab_ && advanced_tab_->busy();
}

bool FlasherApp::import_busy() const
{
    return flash_tab_ && flash_tab_->import_busy();
}

bool FlasherApp::connecting() const
{
    return connection_->connecting();
}

bool FlasherApp::connected() const
{
    return connection_->connected();
}

bool FlasherApp::operation_running() const
{
    return busy() || busy_advanced() || connecting() || import_busy();
}

bool FlasherApp::bridge_jobs_running() const
{
    return busy() || busy_advanced();
}

bool FlasherApp::background_work_running() const
{
    return after_first_paint_pending_ || jobs_.running() || !msg_queue_->empty();
}

void FlasherApp::end_background_work()
{
    closed_ = true;
    if (poll_timer_)
        poll_timer_->stop();
    // First the bridge, which a job parked after a close may be waiting for, then the jobs themselves.
    connection_->give_back_bridge();
    jobs_.end();
}

void FlasherApp::poll_queue()
{
    // Armed again once the drain is over, whatever happens in it: a box opened by a handler runs an
    // event loop of its own, from which the queue must not be drained again.
    struct Rearm {
        FlasherApp *app;
        ~Rearm()
        {
            if (!app->closed_)
                app->poll_timer_->start();
        }
    } rearm{this};
    while (std::optional<Message> message = msg_queue_->take())
        dispatch(*message);
}

void FlasherApp::dispatch(const Message &message)
{
    std::visit(Overloaded{
                   [this](const PhaseReached &m) { flash_tab_->show_phase(m.phase); },
                   [this](const Progress &m) { flash_tab_->show_progress(m.fraction); },
                   [this](const TransferProgress &m) { flash_tab_->show_transfer(m); },
                   [this](const BootWaitTick &m) { flash_tab_->show_boot_wait(m); },
                   [this](const FlashDone &m) { flash_tab_->on_flash_done(m); },
                   [this](const EraseDone &) { flash_tab_->on_erase_done(); },
                   [this](const JobError &m) { flash_tab_->on_job_error(m); },
                   // The advanced messages of a tab since rebuilt (a switch is refused while they run) find none.
                   [this](const AdvState &m) {
                       if (advanced_tab_)
                           advanced_tab_->on_state(m);
                   },
                   [this](const AdvReadFailed &) {
                       if (advanced_tab_)
                           advanced_tab_->on_read_failed();
                   },
                   [this](const AdvApplied &m) {
                       if (advanced_tab_)
                           advanced_tab_->on_applied(m);
                   },
                   [this](const AdvApplyFailed &m) {
                       if (advanced_tab_)
                           advanced_tab_->on_apply_failed(m);
                   },
                   [this](const ConnectDone &m) {
                       connection_->on_connect_done(m);
                       // With the tab unlocked, its options are read through the new connection.
                       if (advanced_tab_)
                           advanced_tab_->refresh_display();
                   },
                   [this](const ConnectFailed &failed) { connection_->on_connect_failed(failed); },
                   [this](const ImportDone &m) { flash_tab_->on_import_done(m); },
                   [this](const ImportFailed &m) { flash_tab_->on_import_failed(m); },
                   [this](const DfuToolMissing &m) { flash_tab_->on_dfu_tool_missing(m); },
                   [this](const TargetsListed &m) { flash_tab_->on_targets_listed(m); },
                   [this](const IconRead &m) { set_icon(m.images); },
                   [this](const HistoryLost &m) {
                       dialogs_->warning(this, app_title(),
                                         QString::fromStdString(texts_.t("history_lost_body",
                                                                         {{"path", m.path}, {"reason", m.reason}})));
                   },
               },
               message);
}


// ---- language and system -----------------------------------------------------------------------

std::vector<std::string> FlasherApp::system_choice_labels() const
{
    std::vector<std::string> labels;
    for (const std::string &id : systems::SYSTEM_ORDER())
        labels.push_back(systems::get(id).name(texts_.language()));
    return labels;
}

std::string FlasherApp::system_display_name() const
{
    return profile_->name(texts_.language());
}

void FlasherApp::on_language_change()
{
    const std::string language = language_combo_->currentText().toStdString();
    texts_.set_language(language);
    flasher_core::app_data::save_language(texts_.language());

    refresh_system_selector();
    notebook_->setTabText(notebook_->indexOf(flash_tab_), texts_.qt("tab_flash"));
    if (advanced_tab_)
        notebook_->setTabText(notebook_->indexOf(advanced_tab_), texts_.qt("tab_advanced"));
    retranslate();
    // The serial entries hold translated text; listing again also selects the first entry again.
    flash_tab_->refresh_interfaces();
    connection_->refresh_button();
}

void FlasherApp::on_system_combo_change()
{
    const int index = system_combo_->currentIndex();
    const auto &order = systems::SYSTEM_ORDER();
    if (index < 0 || index >= static_cast<int>(order.size()))
        return;
    switch_system(order[static_cast<size_t>(index)]);
}

void FlasherApp::switch_system(const std::string &new_system_id)
{
    if (new_system_id == profile_->id)
        return;
    if (operation_running()) {
        dialogs_->warning(this, texts_.qt("error_title"), texts_.qt("system_switch_busy"));
        refresh_system_selector(); // the selector shows the running system again
        return;
    }
    connection_->close_for_system_switch();
    first_listing_pending_ = false; // the new system's tab lists its own

    profile_ = &systems::get(new_system_id);
    connection_->set_profile(*profile_);
    // The rebuilt tab starts on the browsed source, so the file to flash is the last browsed one.
    std::optional<QString> browsed = flash_tab_->browsed_bin_path();
    if (options_.on_system_selected)
        options_.on_system_selected(*profile_);

    refresh_system_selector();
    build_content(std::move(browsed));
    adjust_window_height();
    retranslate();
    // Logged before the new system's listing starts, so that the history reads the switch first and then
    // what the listing found (dfu-util's lines come from a job thread).
    flasher_core::app_data::append_history(flasher_core::report_text::system_changed_line(system_display_name()));
    // dfu-util is checked each time its system is chosen, then lists the devices.
    flash_tab_->refresh_interfaces(true);
}

// ---- closing -----------------------------------------------------------------------------------

void FlasherApp::on_session_ending(int grace_ms)
{
    session_ending_ = true; // the close that follows asks nothing
    if (!flash_tab_ || !flash_tab_->busy())
        return;
    flasher_core::app_data::append_history(flasher_core::report_text::session_ending_line());
    flash_tab_->request_job_stop();
    // The job needs nothing of this thread to stop: it runs its exit steps on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (flash_tab_->busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!flash_tab_->busy())
        return;
    const flasher_core::UnitRelease release = flash_tab_->release_unit_now();
    if (release != flasher_core::UnitRelease::no_unit)
        flasher_core::app_data::append_history(flasher_core::report_text::session_ended_line(release));
}

void FlasherApp::on_close()
{
    closed_ = true;
    poll_timer_->stop();
    connection_->close_window();
}

bool FlasherApp::close_may_go_on()
{
    using flasher_core::report_text::CloseDuringJob;
    const auto close_line = flasher_core::report_text::close_during_job_line;
    if (closed_ || session_ending_ || !flash_tab_ || !flash_tab_->busy())
        return true;
    if (flash_tab_->stopping_for_closing())
        return false; // already asked: the window closes once the job has stopped
    // Keeping the job going is the default: a close by habit must not cut a flash short. The queue waits
    // for the answer, so the job's result never opens a box over the question.
    poll_timer_->stop();
    const bool stop = dialogs_->ask_yes_no(this, texts_.qt("close_during_job_title"),
                                           flash_tab_->name_unit(texts_.qt("close_during_job_body")));
    poll_timer_->start();
    if (!stop) {
        flasher_core::app_data::append_history(close_line(CloseDuringJob::refused));
        return false;
    }
    if (!flash_tab_->busy()) {
        // Nothing left to stop: its result is shown rather than lost with the window.
        flasher_core::app_data::append_history(close_line(CloseDuringJob::job_ended_meanwhile));
        return false;
    }
    flasher_core::app_data::append_history(close_line(CloseDuringJob::stop_requested));
    flash_tab_->stop_for_closing();
    return false;
}

void FlasherApp::close_once_job_thread_ended()
{
    // The job's thread posts its final message as its last action: it is over, or all but.
    if (flash_tab_ && flash_tab_->busy()) {
        QTimer::singleShot(10, this, [this] { close_once_job_thread_ended(); });
        return;
    }
    close();
}

void FlasherApp::closeEvent(QCloseEvent *event)
{
    if (!close_may_go_on()) {
        event->ignore();
        return;
    }
    on_close();
    event->accept();
}

} // namespace gui
