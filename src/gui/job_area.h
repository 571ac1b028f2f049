// The job area of the flash tab, under the flash and erase buttons: while a job runs, a card that says what
// runs (the file with its size and digest, the system, the unit) with the Cancel button; while the unit is
// waited for in its bootloader, the seconds left in large type; the overall progress with its percentage
// and the time left; and the status line, with the reason the form is locked while a job runs. Every text
// wraps: nothing needs a tooltip to be read.
//
// The area only shows what it is given; FlashTab decides what that is.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "gui/job_status.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace gui {

class FrameOutline;
class LabelledFrame;
class StatusLabel;
class Texts;

class JobArea : public QWidget {
    Q_OBJECT
public:
    JobArea(Texts &texts, const FrameOutline &outline, QWidget *parent = nullptr);

    // The card of a job that starts, or none once it has ended.
    void show_card(const std::optional<JobCard> &card);
    const std::optional<JobCard> &job() const { return job_; }
    // The seconds left for a bootloader entered by hand, or none outside that wait.
    void show_boot_countdown(std::optional<long long> seconds_left);
    // The overall progress in percent (0 to 100) and the time left of the whole job, when estimated; the
    // percentage shows only while a job runs.
    void show_progress(int percent, std::optional<double> seconds_left, bool running);
    // The texts again, in the current language.
    void retranslate();

    LabelledFrame *card() const { return card_; }
    QLabel *card_title() const { return card_title_; }
    QLabel *card_file() const { return card_file_; }
    QLabel *card_target() const { return card_target_; }
    QPushButton *cancel_button() const { return cancel_btn_; }
    QWidget *boot_panel() const { return boot_panel_; }
    QLabel *boot_countdown() const { return boot_countdown_; }
    QProgressBar *progress_bar() const { return progress_; }
    QLabel *progress_text() const { return progress_text_; }
    StatusLabel *status_label() const { return status_label_; }
    // Under the status line while a job runs: why the form is locked.
    QLabel *lock_reason() const { return lock_reason_; }

signals:
    // Every text the line under the bar is given.
    void progress_text_changed(const QString &text);

private:
    void fill_card();
    void fill_progress_text();

    Texts &texts_;
    std::optional<JobCard> job_;
    std::optional<long long> boot_seconds_left_;
    int percent_ = 0;
    std::optional<double> seconds_left_;
    bool running_ = false;

    LabelledFrame *card_ = nullptr;
    QLabel *card_title_ = nullptr;
    QLabel *card_file_ = nullptr;
    QLabel *card_target_ = nullptr;
    QPushButton *cancel_btn_ = nullptr;
    QWidget *boot_panel_ = nullptr;
    QLabel *boot_caption_ = nullptr;
    QLabel *boot_countdown_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QLabel *progress_text_ = nullptr;
    StatusLabel *status_label_ = nullptr;
    QLabel *lock_reason_ = nullptr;
};

} // namespace gui
