// The firmware frame of the flash tab: where the file to flash comes from — a .bin browsed for or
// dropped on the browse row, or, on the ECU models, a firmware imported from the company website (the
// import row, import_row.h) — and which file that is. Each source keeps its own choice.
#pragma once

#include <QString>
#include <optional>

#include "gui/import_row.h"
#include "gui/widgets.h"

class QBoxLayout;
class QComboBox;
class QMimeData;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace gui {

class Dialogs;
class Texts;

class FirmwareFrame : public LabelledFrame {
    Q_OBJECT
public:
    struct Setup {
        Texts &texts;
        Dialogs &dialogs;
        // The source choice and the import row (the ECU models).
        bool with_import = false;
        // File drag and drop onto the browse row.
        bool drag_and_drop = true;
        // The file browsed for earlier (it survives a system switch).
        std::optional<QString> browsed_bin_path;
    };

    FirmwareFrame(const Setup &setup, QWidget *parent);

    // The file to flash from the selected source, if any.
    const std::optional<QString> &bin_path() const { return bin_path_; }
    const std::optional<QString> &browsed_bin_path() const { return browsed_bin_path_; }
    const std::optional<QString> &imported_bin_path() const;
    // "browse" or "imported".
    const QString &source() const { return source_; }
    bool imported_source() const { return import_row_ && source_ == QStringLiteral("imported"); }

    // The texts that are not a plain key: the file label and the import list's placeholder.
    void retranslate();

    // Absent widgets are null (no source choice or import row on the generic systems).
    QRadioButton *source_browse() const { return source_browse_radio_; }
    QRadioButton *source_imported() const { return source_imported_radio_; }
    QWidget *browse_row() const { return browse_row_; }
    FileLabel *bin_label() const { return bin_label_; }
    QPushButton *browse_button() const { return browse_btn_; }
    ImportRow *import_row() const { return import_row_; }
    QComboBox *import_combo() const { return import_row_ ? import_row_->combo() : nullptr; }
    QPushButton *import_button() const { return import_row_ ? import_row_->import_button() : nullptr; }

    // While a job runs: the source, the browse button, drops and the import list are refused (the import
    // button is the tab's, as an import may be running).
    void set_locked(bool locked);
    bool locked() const { return locked_; }

    // A successful import's list: nothing picked, and no file to flash while the imported source shows.
    void show_imported(std::vector<flasher_core::firmware_import::ImportedFirmware> firmwares);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build_source_row(QBoxLayout *frame);
    void build_browse_row(QStackedWidget *rows, bool drag_and_drop);
    void build_import_row(QStackedWidget *rows);
    void on_source_change();
    void choose_bin();
    void on_drop_bin(const QMimeData &data);
    void set_bin_path(const std::optional<QString> &path);
    void update_bin_label();
    void register_drop_target(QWidget *widget);

    Texts &texts_;
    Dialogs &dialogs_;
    QString source_ = QStringLiteral("browse");
    std::optional<QString> bin_path_;
    std::optional<QString> browsed_bin_path_;
    bool locked_ = false;

    QRadioButton *source_browse_radio_ = nullptr;
    QRadioButton *source_imported_radio_ = nullptr;
    QStackedWidget *rows_ = nullptr;
    QWidget *browse_row_ = nullptr;
    FileLabel *bin_label_ = nullptr;
    QPushButton *browse_btn_ = nullptr;
    ImportRow *import_row_ = nullptr;
};

} // namespace gui
