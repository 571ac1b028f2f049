// Construction, permanent layout, translation registry, sizing, icon and logo, closing.
#include "gui/flasher_app.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <future>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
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

} // namespace

FlasherApp::FlasherApp(FlasherAppOptions options, QWidget *parent)
    : QWidget(parent),
      options_(std::move(options)),
      dialogs_(options_.dialogs ? options_.dialogs : std::make_shared<QtDialogs>()),
      translator_(flasher_core::app_data::load_language()),
      profile_(&systems::get(systems::SYSTEM_ORDER().front()))
{
    if (!options_.open_url)
        options_.open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    setObjectName(QStringLiteral("FlasherApp"));
    resize(WINDOW_WIDTH_DEFAULT, WINDOW_HEIGHT_INITIAL);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setAutoFillBackground(true);
    if (options_.on_system_selected)
        options_.on_system_selected(*profile_);

    // The font list, the files, the images and the port listing are prepared beside the building of
    // the widgets; nothing of it is shown before the window is complete.
    std::optional<bool> list_bridge_ports;
    if (profile_->uses_serial_bootloader())
        list_bridge_ports = profile_->uses_mcp2221_controller();
    std::future<void> fonts = std::async(std::launch::async, load_font_database);
    std::future<StartupWork> startup =
        std::async(std::launch::async, prepare_startup, options_.image_drawing, options_.platform.list_ports,
                   list_bridge_ports);

    apply_theme();
    build_widgets();
    finish_startup(startup.get()); // icon, rounded frames, logo, interface list
    adjust_window_height();
    retranslate();

    // Both timers are single-shot and armed again by their handler once it has finished, so a handler
    // that opens a box is never entered a second time from the box's own event loop.
    poll_timer_ = new QTimer(this);
    poll_timer_->setSingleShot(true);
    poll_timer_->setInterval(QUEUE_POLL_INTERVAL_MS);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_queue(); });
    poll_timer_->start();
    connection_timer_ = new QTimer(this);
    connection_timer_->setSingleShot(true);
    connection_timer_->setInterval(options_.connection_check_interval_ms);
    connect(connection_timer_, &QTimer::timeout, this, [this] { check_connection_alive(); });
    connection_timer_->start();

    if (options_.show)
        show();
}

FlasherApp::~FlasherApp() = default;

std::string FlasherApp::t(const std::string &key) const
{
    return translator_.t(key);
}

std::string FlasherApp::t(const std::string &key, const flasher_core::i18n::Fields &fields) const
{
    return translator_.t(key, fields);
}

QString FlasherApp::qt(const std::string &key) const
{
    return QString::fromStdString(translator_.t(key));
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

    content_tr_registry_start_ = tr_registry_.size();
    refresh_system_selector();
    build_content();
}

void FlasherApp::build_header(QVBoxLayout *root)
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(18, 18, 18, 16);
    header->setSpacing(0);
    root->addLayout(header);

    // Filled with the logo, or the name in its place, once the logo file has been read.
    logo_label_ = new QLabel(this);
    header->addWidget(logo_label_, 0, Qt::AlignVCenter);

    auto *system_group = new QWidget(this);
    auto *system_row = new QHBoxLayout(system_group);
    system_row->setContentsMargins(14, 0, 0, 2);
    system_row->setSpacing(4);
    system_label_ = new QLabel(system_group);
    theme::set_role(system_label_, theme::ROLE_FOOTER);
    reg(system_label_, "system_label");
    system_combo_ = new SizedComboBox(20, system_group);
    connect(system_combo_, &QComboBox::activated, this, [this] { on_system_combo_change(); });
    system_row->addWidget(system_label_);
    system_row->addWidget(system_combo_);
    header->addWidget(system_group, 0, Qt::AlignBottom);

    header->addStretch(1);

    auto *column_widget = new QWidget(this);
    auto *column = new QVBoxLayout(column_widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *language_row = new QHBoxLayout;
    language_row->setSpacing(4);
    language_row->addStretch(1);
    language_label_ = new QLabel(column_widget);
    reg(language_label_, "language_label");
    language_combo_ = new SizedComboBox(5, column_widget);
    for (const std::string &code : flasher_core::i18n::SUPPORTED_LANGUAGES())
        language_combo_->addItem(QString::fromStdString(code));
    language_combo_->setCurrentIndex(language_combo_->findText(QString::fromStdString(translator_.language())));
    connect(language_combo_, &QComboBox::activated, this, [this] { on_language_change(); });
    language_row->addWidget(language_label_);
    language_row->addWidget(language_combo_);
    column->addLayout(language_row);

    connect_btn_row_ = new QWidget(column_widget);
    auto *button_row = new QHBoxLayout(connect_btn_row_);
    button_row->setContentsMargins(0, 8, 0, 0);
    button_row->setSpacing(0);
    button_row->addStretch(1);
    column->addWidget(connect_btn_row_, 0, Qt::AlignRight);
    header->addWidget(column_widget, 0, Qt::AlignVCenter);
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

void FlasherApp::build_content()
{
    tr_registry_.resize(content_tr_registry_start_);

    delete connect_btn_;
    connect_btn_ = nullptr;
    if (profile_->uses_mcp2221_controller()) {
        connect_btn_ = new QPushButton(connect_btn_row_);
        connect(connect_btn_, &QPushButton::clicked, this, [this] { toggle_connection(); });
        connect_btn_row_->layout()->addWidget(connect_btn_);
        refresh_connect_button();
    }
    // Only a change of visibility: setting it lays the header out at once, which costs at start-up.
    if (connect_btn_row_->isHidden() == (connect_btn_ != nullptr))
        connect_btn_row_->setVisible(connect_btn_ != nullptr);

    // Deleting the tab set takes every content widget with it; registry entries were cut above.
    delete notebook_;
    notebook_ = new QTabWidget(notebook_container_);
    notebook_container_->layout()->addWidget(notebook_);
    // Built before it is added: adding it measures the title, which needs the fonts; at start-up the
    // widgets are made meanwhile (see load_font_database).
    flash_tab_ = new QWidget;
    build_flash_tab();
    notebook_->addTab(flash_tab_, qt("tab_flash"));
    advanced_tab_ = nullptr;
    if (profile_->has_advanced_options()) {
        advanced_tab_ = new QWidget;
        notebook_->addTab(advanced_tab_, qt("tab_advanced"));
    }
}

void FlasherApp::reg(QWidget *widget, const std::string &key, const char *option)
{
    // The text is given at once as well, so that the window's height is measured with every text in place.
    widget->setProperty(option, qt(key));
    tr_registry_.push_back(TrEntry{widget, QByteArray(option), key});
}

void FlasherApp::retranslate()
{
    setWindowTitle(QString::fromStdString(t("window_title", {{"app", cfg::APP_NAME}})));
    for (const TrEntry &entry : tr_registry_) {
        if (!entry.widget)
            continue;
        entry.widget->setProperty(entry.option.constData(), qt(entry.key));
    }
    update_bin_label();
    refresh_import_combo();
    update_status(status_key_, status_running_);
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

FlasherApp::View FlasherApp::view() const
{
    View v;
    v.logo = logo_label_;
    v.system_combo = system_combo_;
    v.system_label = system_label_;
    v.language_combo = language_combo_;
    v.language_label = language_label_;
    v.connect_btn_row = connect_btn_row_;
    v.connect_btn = connect_btn_;
    v.footer_company = footer_company_;
    v.footer_link = footer_link_;
    v.notebook = notebook_;
    v.flash_tab = flash_tab_;
    v.advanced_tab = advanced_tab_;
    v.firmware_frame = firmware_frame_;
    v.source_browse = source_browse_radio_;
    v.source_imported = source_imported_radio_;
    v.browse_row = browse_row_;
    v.bin_label = bin_label_;
    v.browse_btn = browse_btn_;
    v.import_row = import_row_;
    v.import_combo = import_combo_;
    v.import_btn = import_btn_;
    v.interface_frame = interface_frame_;
    v.port_combo = port_combo_;
    v.device_combo = device_combo_;
    v.refresh_btn = refresh_btn_;
    v.verify_check = verify_check_;
    v.flash_btn = flash_btn_;
    v.erase_btn = erase_btn_;
    v.progress = progress_;
    v.status_label = status_label_;
    return v;
}

} // namespace gui
