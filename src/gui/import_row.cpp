/*
 * Builds the row of imported firmwares as a combo box and an import button, each in a padded cell.
 * It keeps the firmware list and the user's pick by local path, so refresh() can rebuild the
 * entries (after a new import or in a new language) and show the same pick again when it is still
 * listed.
 */
#include "gui/import_row.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "gui/texts.h"
#include "gui/widgets.h"

namespace gui {

ImportRow::ImportRow(Texts &texts, QWidget *parent) : QWidget(parent), texts_(texts)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    combo_ = new QComboBox(this);
    combo_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // activated is emitted only on a user's choice, so the index that refresh() sets never reaches
    // on_select() and never emits chosen.
    connect(combo_, &QComboBox::activated, this, [this](int index) { on_select(index); });
    auto *combo_cell = new QHBoxLayout;
    combo_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    combo_cell->addWidget(combo_);
    row->addLayout(combo_cell, 1);
    import_btn_ = new QPushButton(this);
    texts_.reg(import_btn_, "import_button");
    connect(import_btn_, &QPushButton::clicked, this, &ImportRow::import_requested);
    auto *button_cell = new QHBoxLayout;
    button_cell->setContentsMargins(CELL_PAD, CELL_PAD, CELL_PAD, CELL_PAD);
    button_cell->addWidget(import_btn_);
    row->addLayout(button_cell);
    refresh();
}

void ImportRow::show_imported(std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares)
{
    firmwares_ = std::move(firmwares);
    // The previous pick is dropped, so refresh() shows the placeholder over the new list.
    chosen_path_.reset();
    refresh();
}

void ImportRow::refresh()
{
    // Blocks the combo's signals while it is cleared and refilled, so the rebuild emits nothing.
    const QSignalBlocker quiet(combo_);
    combo_->clear();
    // Two files of the same name read apart: each then names its pack.
    const std::vector<QString> labels = flasher_core::firmware_import::list_labels(firmwares_);
    int shown = -1;
    for (std::size_t i = 0; i < firmwares_.size(); ++i) {
        combo_->addItem(labels[i]);
        // The first entry whose path matches the pick is shown; with no pick or no match, shown
        // stays -1 and setCurrentIndex(-1) leaves the placeholder visible.
        if (shown < 0 && chosen_path_ && firmwares_[i].local_path == *chosen_path_)
            shown = static_cast<int>(i);
    }
    combo_->setPlaceholderText(texts_.qt(firmwares_.empty() ? "no_imported_firmware_placeholder"
                                                             : "select_imported_firmware_placeholder"));
    combo_->setCurrentIndex(shown);
}

void ImportRow::on_select(int index)
{
    // Ignores an index outside the list, such as -1, so chosen_path_ only ever holds a listed
    // firmware's path.
    if (index < 0 || index >= static_cast<int>(firmwares_.size()))
        return;
    chosen_path_ = firmwares_[static_cast<std::size_t>(index)].local_path;
    emit chosen(*chosen_path_);
}

} // namespace gui
