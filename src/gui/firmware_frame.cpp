/*
 * Builds the firmware frame and keeps the file to flash in step with the chosen source. The
 * constructor puts a browse row, and with import an import row, into one QStackedWidget under an
 * optional pair of radio buttons. Toggling a radio runs on_source_change, which shows that
 * source's row and copies its own choice into bin_path_. A browse or a drop writes both
 * browsed_bin_path_ and bin_path_, while the import row's chosen signal writes bin_path_ only
 * while the imported source shows. set_locked sets a flag that choose_bin, on_drop_bin and
 * eventFilter check, and it disables the controls.
 */
#include "gui/firmware_frame.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "flasher_core/config.h"
#include "gui/dialogs.h"
#include "gui/texts.h"

namespace gui {

FirmwareFrame::FirmwareFrame(const Setup &setup, QWidget *parent)
    : LabelledFrame(parent),
      texts_(setup.texts),
      dialogs_(setup.dialogs),
      bin_path_(setup.browsed_bin_path),
      browsed_bin_path_(setup.browsed_bin_path)
{
    texts_.reg(this, "section_firmware", "title");
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    if (setup.with_import)
        build_source_row(frame);

    // The browse and import rows share one place; the frame keeps its height when the source changes.
    rows_ = new QStackedWidget(this);
    build_browse_row(rows_, setup.drag_and_drop);
    if (setup.with_import)
        build_import_row(rows_);
    // The browse row shows first whatever order the rows were added in, matching source_ "browse"
    // and the checked browse radio.
    rows_->setCurrentWidget(browse_row_);
    frame->addWidget(rows_);
}

void FirmwareFrame::build_source_row(QBoxLayout *frame)
{
    auto *source_row = new QHBoxLayout;
    source_row->setContentsMargins(CELL_PAD, 10, CELL_PAD, 0);
    source_row->setSpacing(16);
    source_browse_radio_ = new QRadioButton(this);
    texts_.reg(source_browse_radio_, "firmware_source_browse");
    source_imported_radio_ = new QRadioButton(this);
    texts_.reg(source_imported_radio_, "firmware_source_imported");
    // The radio is checked before the toggled handlers are connected, so no source change runs
    // during construction.
    source_browse_radio_->setChecked(true);
    for (QRadioButton *radio : {source_browse_radio_, source_imported_radio_})
        connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
            // In the exclusive pair, a switch emits toggled on both radios. Only the newly checked
            // one calls on_source_change, so it runs once per switch.
            if (checked)
                on_source_change();
        });
    source_row->addWidget(source_browse_radio_);
    source_row->addWidget(source_imported_radio_);
    source_row->addStretch(1);
    frame->addLayout(source_row);
}

void FirmwareFrame::build_browse_row(QStackedWidget *rows, bool drag_and_drop)
{
    browse_row_ = new QWidget(rows);
    auto *browse = new QHBoxLayout(browse_row_);
    browse->setContentsMargins(0, 0, 0, 0);
    browse->setSpacing(0);
    bin_label_ = new FileLabel(20, browse_row_);
    bin_label_->setContentsMargins(CELL_PAD, 0, CELL_PAD, 0);
    browse->addWidget(bin_label_, 1);
    browse_btn_ = new QPushButton(browse_row_);
    texts_.reg(browse_btn_, "browse");
    connect(browse_btn_, &QPushButton::clicked, this, [this] { choose_bin(); });
    auto *browse_cell = new QHBoxLayout;
    browse_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    browse_cell->addWidget(browse_btn_);
    browse->addLayout(browse_cell);
    rows->addWidget(browse_row_);
    // Without drag and drop no filter is installed, so eventFilter never sees these widgets.
    if (drag_and_drop) {
        register_drop_target(browse_row_);
        register_drop_target(bin_label_);
    }
}

void FirmwareFrame::build_import_row(QStackedWidget *rows)
{
    import_row_ = new ImportRow(texts_, rows);
    connect(import_row_, &ImportRow::chosen, this, [this](const QString &path) {
        // A pick in the import list becomes the file to flash only while the imported source
        // shows. Otherwise it waits in the row, and on_source_change takes it up later.
        if (imported_source())
            set_bin_path(path);
    });
    rows->addWidget(import_row_);
}

const std::optional<QString> &FirmwareFrame::imported_bin_path() const
{
    // A static empty optional keeps the returned reference valid when there is no import row.
    static const std::optional<QString> none;
    return import_row_ ? import_row_->chosen_path() : none;
}

void FirmwareFrame::show_imported(std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares)
{
    if (!import_row_)
        return;
    import_row_->show_imported(std::move(firmwares));
    // A new list clears the row's pick, so the file to flash is cleared too, but only under the
    // imported source; a browsed file stays.
    if (imported_source())
        set_bin_path(std::nullopt);
}

void FirmwareFrame::set_locked(bool locked)
{
    locked_ = locked;
    // Null entries are skipped, since the radios and the combo exist only with import. The import
    // button is left out, as it belongs to the tab.
    for (QWidget *control : std::initializer_list<QWidget *>{source_browse_radio_, source_imported_radio_, browse_btn_,
                                                            import_combo()})
        if (control)
            control->setEnabled(!locked);
}

void FirmwareFrame::retranslate()
{
    update_bin_label();
    if (import_row_)
        import_row_->refresh();
}

void FirmwareFrame::on_source_change()
{
    if (!import_row_)
        return;
    if (source_imported_radio_->isChecked()) {
        source_ = QStringLiteral("imported");
        rows_->setCurrentWidget(import_row_);
        // Each source gets its own choice back. For example, browse a.bin, pick imported b.bin,
        // then switch to browse: bin_path_ is a.bin again.
        bin_path_ = import_row_->chosen_path();
    } else {
        source_ = QStringLiteral("browse");
        rows_->setCurrentWidget(browse_row_);
        bin_path_ = browsed_bin_path_;
    }
    update_bin_label();
}

void FirmwareFrame::choose_bin()
{
    // While locked, a browse click does nothing, so the label keeps showing the file being
    // written.
    if (locked_)
        return;
    // The filter names are the same in both languages.
    const QStringList filters{QStringLiteral("Firmware binaire (*.bin)"), QStringLiteral("Tous les fichiers (*.*)")};
    const QString path = dialogs_.open_file(window(), texts_.qt("browse"), filters);
    if (path.isEmpty())
        return;
    browsed_bin_path_ = path;
    set_bin_path(path);
}

void FirmwareFrame::on_drop_bin(const QMimeData &data)
{
    if (locked_)
        return;
    const QList<QUrl> urls = data.urls();
    if (urls.isEmpty())
        return;
    // Only the first dropped file counts; the others are ignored.
    const QUrl &first = urls.front();
    // A non-local URL gives an empty path, which fails the .bin check below and gets the same
    // warning as a wrong extension.
    const QString path = first.isLocalFile() ? first.toLocalFile() : QString();
    if (!path.endsWith(QStringLiteral(".bin"), Qt::CaseInsensitive)) {
        dialogs_.warning(window(), app_title(), texts_.qt("dropped_invalid_file"));
        return;
    }
    // A dropped file becomes the browse source's choice, just like a pick from the dialog.
    browsed_bin_path_ = path;
    set_bin_path(path);
}

void FirmwareFrame::set_bin_path(const std::optional<QString> &path)
{
    bin_path_ = path;
    update_bin_label();
}

void FirmwareFrame::update_bin_label()
{
    // No null check is needed here: build_browse_row always runs in the constructor, so bin_label_
    // exists.
    bin_label_->setText(bin_path_ && !bin_path_->isEmpty() ? *bin_path_ : texts_.qt("no_file_selected"));
}

void FirmwareFrame::register_drop_target(QWidget *widget)
{
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

bool FirmwareFrame::eventFilter(QObject *watched, QEvent *event)
{
    auto *target = qobject_cast<QWidget *>(watched);
    const bool drop_target = target && (target == browse_row_ || target == bin_label_);
    if (drop_target && locked_) {
        // A file dropped during a job is refused: the window never shows another file than the one written.
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop) {
            // ignore() refuses the drag or drop, and returning true keeps the base filter from
            // handling it.
            event->ignore();
            return true;
        }
    }
    if (drop_target) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            // A drag without URLs is not accepted and falls through to the base filter.
            if (drag->mimeData()->hasUrls()) {
                drag->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            // The drop is accepted before its file is checked, so a wrong file still ends the drag
            // normally, and on_drop_bin warns about it.
            drop->acceptProposedAction();
            on_drop_bin(*drop->mimeData());
            return true;
        }
        default:
            break;
        }
    }
    return LabelledFrame::eventFilter(watched, event);
}

} // namespace gui
