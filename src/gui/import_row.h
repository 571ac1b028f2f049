// The import row of the firmware frame, on the ECU models: the list of the firmwares imported from the
// company website in this run, and the import button. It keeps the list and the user's pick; the import
// job itself is started by the flash tab, which hands its result back here.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "flasher_core/firmware_import.h"

class QComboBox;
class QPushButton;

namespace gui {

class Texts;

class ImportRow : public QWidget {
    Q_OBJECT
public:
    ImportRow(Texts &texts, QWidget *parent);

    const std::vector<flasher_core::firmware_import::ImportedFirmware> &firmwares() const { return firmwares_; }
    // The cached file of the firmware the user picked, if any.
    const std::optional<QString> &chosen_path() const { return chosen_path_; }

    // A successful import's list, in its order: nothing is picked afterwards.
    void show_imported(std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares);
    // The entries and the text shown (the pick, or a placeholder in the current language).
    void refresh();

    QComboBox *combo() const { return combo_; }
    QPushButton *import_button() const { return import_btn_; }

signals:
    void chosen(const QString &local_path);
    void import_requested();

private:
    void on_select(int index);

    Texts &texts_;
    std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares_;
    std::optional<QString> chosen_path_;
    QComboBox *combo_ = nullptr;
    QPushButton *import_btn_ = nullptr;
};

} // namespace gui
