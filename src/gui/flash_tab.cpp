// The flash tab: firmware frame (source row, browse row, import row), interface frame, verify option,
// flash and erase buttons, progress bar and status line.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "gui/flasher_app.h"
#include "gui/widgets.h"

namespace gui {

namespace systems = flasher_core::systems;

namespace {

// Adds `widget` to `parent` with space around it, as a row of its own.
void add_padded(QBoxLayout *parent, QWidget *widget, const QMargins &margins, int stretch = 0,
                Qt::Alignment alignment = {})
{
    auto *box = new QHBoxLayout;
    box->setContentsMargins(margins);
    box->setSpacing(0);
    box->addWidget(widget, 1, alignment);
    parent->addLayout(box, stretch);
}

// Widths of the button and label cells of the browse and interface rows.
constexpr int CELL_PAD = 14;

} // namespace

LabelledFrame *FlasherApp::make_labelled_frame(const std::string &title_key)
{
    auto *frame = new LabelledFrame(flash_tab_);
    apply_frame_border(frame);
    reg(frame, title_key, "title");
    return frame;
}

void FlasherApp::build_flash_tab()
{
    auto *tab = new QVBoxLayout(flash_tab_);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    firmware_source_ = QStringLiteral("browse");
    build_firmware_frame(tab);
    if (profile_->uses_usb_dfu())
        build_dfu_device_frame(tab);
    else
        build_serial_interface_frame(tab);

    verify_check_ = new QCheckBox(flash_tab_);
    verify_check_->setChecked(true);
    reg(verify_check_, "option_verify");
    add_padded(tab, verify_check_, QMargins(16, 6, 16, 16), 0, Qt::AlignLeft);

    // Flash and erase share the row equally, 16 pixels apart.
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 8, 16, 16);
    buttons->setSpacing(16);
    flash_btn_ = new QPushButton(flash_tab_);
    theme::set_role(flash_btn_, theme::ROLE_PRIMARY);
    reg(flash_btn_, "flash_button");
    erase_btn_ = new QPushButton(flash_tab_);
    theme::set_role(erase_btn_, theme::ROLE_SECONDARY);
    reg(erase_btn_, "erase_button");
    connect(flash_btn_, &QPushButton::clicked, this, [this] { start_flash(); });
    connect(erase_btn_, &QPushButton::clicked, this, [this] { start_erase(); });
    buttons->addWidget(flash_btn_, 1);
    buttons->addWidget(erase_btn_, 1);
    tab->addLayout(buttons);

    progress_ = new QProgressBar(flash_tab_);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    add_padded(tab, progress_, QMargins(16, 4, 16, 16));

    status_label_ = new StatusLabel(flash_tab_);
    status_label_->setContentsMargins(0, 2, 0, 2);
    add_padded(tab, status_label_, QMargins(16, 0, 16, 18));
    status_key_ = "status_ready";
    status_running_ = false;

    tab->addStretch(1);
}

void FlasherApp::build_firmware_frame(QVBoxLayout *tab)
{
    firmware_frame_ = make_labelled_frame("section_firmware");
    auto *frame = new QVBoxLayout(firmware_frame_);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);

    source_browse_radio_ = nullptr;
    source_imported_radio_ = nullptr;
    import_row_ = nullptr;
    import_combo_ = nullptr;
    import_btn_ = nullptr;
    const bool with_import = !profile_->is_generic;

    if (with_import) {
        auto *source_row = new QHBoxLayout;
        source_row->setContentsMargins(CELL_PAD, 10, CELL_PAD, 0);
        source_row->setSpacing(16);
        source_browse_radio_ = new QRadioButton(firmware_frame_);
        reg(source_browse_radio_, "firmware_source_browse");
        source_imported_radio_ = new QRadioButton(firmware_frame_);
        reg(source_imported_radio_, "firmware_source_imported");
        source_browse_radio_->setChecked(true);
        for (QRadioButton *radio : {source_browse_radio_, source_imported_radio_})
            connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
                if (checked)
                    on_firmware_source_change();
            });
        source_row->addWidget(source_browse_radio_);
        source_row->addWidget(source_imported_radio_);
        source_row->addStretch(1);
        frame->addLayout(source_row);
    }

    // The browse and import rows share one place; the frame keeps its height when the source changes.
    auto *rows = new QStackedWidget(firmware_frame_);

    browse_row_ = new QWidget(rows);
    auto *browse = new QHBoxLayout(browse_row_);
    browse->setContentsMargins(0, 0, 0, 0);
    browse->setSpacing(0);
    bin_label_ = new FileLabel(20, browse_row_);
    bin_label_->setContentsMargins(CELL_PAD, 0, CELL_PAD, 0);
    browse->addWidget(bin_label_, 1);
    browse_btn_ = new QPushButton(browse_row_);
    reg(browse_btn_, "browse");
    connect(browse_btn_, &QPushButton::clicked, this, [this] { choose_bin(); });
    auto *browse_cell = new QHBoxLayout;
    browse_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    browse_cell->addWidget(browse_btn_);
    browse->addLayout(browse_cell);
    rows->addWidget(browse_row_);
    if (options_.drag_and_drop) {
        register_drop_target(browse_row_);
        register_drop_target(bin_label_);
    }

    if (with_import) {
        import_row_ = new QWidget(rows);
        auto *import = new QHBoxLayout(import_row_);
        import->setContentsMargins(0, 0, 0, 0);
        import->setSpacing(0);
        import_combo_ = new QComboBox(import_row_);
        import_combo_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *combo_cell = new QHBoxLayout;
        combo_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
        combo_cell->addWidget(import_combo_);
        import->addLayout(combo_cell, 1);
        import_btn_ = new QPushButton(import_row_);
        reg(import_btn_, "import_button");
        auto *import_cell = new QHBoxLayout;
        import_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
        import_cell->addWidget(import_btn_);
        import->addLayout(import_cell);
        rows->addWidget(import_row_);
        refresh_import_combo();
    }
    rows->setCurrentWidget(browse_row_);
    frame->addWidget(rows);

    add_padded(tab, firmware_frame_, QMargins(16, 14, 16, 14));
}

QComboBox *FlasherApp::build_interface_frame(QVBoxLayout *tab, const std::string &title_key)
{
    // The serial and the DFU frames share one layout: the list taking the width, the refresh button at its right.
    interface_frame_ = make_labelled_frame(title_key);
    auto *row = new QHBoxLayout(interface_frame_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *combo = new QComboBox(interface_frame_);
    combo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto *combo_cell = new QHBoxLayout;
    combo_cell->setContentsMargins(CELL_PAD, 18, CELL_PAD, 18);
    combo_cell->addWidget(combo);
    row->addLayout(combo_cell, 1);
    refresh_btn_ = new QPushButton(interface_frame_);
    reg(refresh_btn_, "refresh");
    auto *button_cell = new QHBoxLayout;
    button_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    button_cell->addWidget(refresh_btn_);
    row->addLayout(button_cell);
    add_padded(tab, interface_frame_, QMargins(16, 14, 16, 14));
    return combo;
}

void FlasherApp::build_serial_interface_frame(QVBoxLayout *tab)
{
    device_combo_ = nullptr;
    port_combo_ = build_interface_frame(tab, "section_port");
    connect(refresh_btn_, &QPushButton::clicked, this, [this] { refresh_ports(); });
}

void FlasherApp::build_dfu_device_frame(QVBoxLayout *tab)
{
    port_combo_ = nullptr;
    // The device listing runs dfu-util; its refresh command is wired with the DFU actions.
    device_combo_ = build_interface_frame(tab, "section_dfu_device");
}

void FlasherApp::on_firmware_source_change()
{
    if (!import_row_)
        return;
    auto *rows = qobject_cast<QStackedWidget *>(import_row_->parentWidget());
    if (source_imported_radio_->isChecked()) {
        firmware_source_ = QStringLiteral("imported");
        rows->setCurrentWidget(import_row_);
        bin_path_ = imported_bin_path_;
    } else {
        firmware_source_ = QStringLiteral("browse");
        rows->setCurrentWidget(browse_row_);
        bin_path_ = browsed_bin_path_;
    }
    update_bin_label();
}

void FlasherApp::refresh_import_combo()
{
    if (!import_combo_)
        return;
    // Nothing has been imported in this run yet, so the list is empty and says so.
    import_combo_->clear();
    import_combo_->setPlaceholderText(qt("no_imported_firmware_placeholder"));
    import_combo_->setCurrentIndex(-1);
}

void FlasherApp::update_status(const std::string &key, bool running)
{
    status_key_ = key;
    status_running_ = running;
    set_status_text(key == "status_ready" ? QString() : qt(key));
}

void FlasherApp::set_status_text(const QString &text)
{
    if (!status_label_)
        return;
    status_label_->setText(text);
    emit status_text_changed(text);
}

} // namespace gui
