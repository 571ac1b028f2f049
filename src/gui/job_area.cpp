/*
 * Builds the widgets of the job area once and hides the card, the boot panel and the lock reason
 * until something is given to show. Each show_ method stores its input before filling the labels,
 * so retranslate() can rebuild the card and progress texts from the stored job, percentage and
 * time left, and a language switch during a job keeps them. The line under the bar emits
 * progress_text_changed only when its text really changes.
 */
#include "gui/job_area.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame_outline.h"
#include "gui/job_status.h"
#include "gui/texts.h"
#include "gui/widgets.h"

namespace gui {

namespace {

// The countdown is read from across the workshop while the hands are on the board.
constexpr char COUNTDOWN_STYLE[] = "font-size: 26pt; font-weight: bold;";
constexpr char CARD_TITLE_STYLE[] = "font-weight: bold;";

// Returns a WrappedLabel typed as a plain QLabel, so every line of the area wraps instead of being
// cut.
QLabel *wrapping_label(QWidget *parent)
{
    return new WrappedLabel(parent);
}

} // namespace

JobArea::JobArea(Texts &texts, const FrameOutline &outline, QWidget *parent) : QWidget(parent), texts_(texts)
{
    auto *area = new QVBoxLayout(this);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    card_ = new LabelledFrame(this);
    // The card's frame title is registered under the "title" property, so a language switch
    // renames the frame as well.
    texts_.reg(card_, "job_card_title", "title");
    auto *card_row = new QHBoxLayout(card_);
    card_row->setContentsMargins(CELL_PAD, 10, CELL_PAD, 10);
    card_row->setSpacing(CELL_PAD);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    card_title_ = wrapping_label(card_);
    card_title_->setStyleSheet(CARD_TITLE_STYLE);
    card_file_ = wrapping_label(card_);
    card_target_ = wrapping_label(card_);
    for (QLabel *label : {card_title_, card_file_, card_target_})
        lines->addWidget(label);
    card_row->addLayout(lines, 1);
    cancel_btn_ = new QPushButton(card_);
    texts_.reg(cancel_btn_, "cancel_button");
    card_row->addWidget(cancel_btn_, 0, Qt::AlignVCenter);
    // With no outline installed yet, apply() leaves the card square.
    outline.apply(card_);
    card_->hide();
    add_padded(area, card_, QMargins(16, 0, 16, 10));

    boot_panel_ = new QWidget(this);
    auto *boot = new QHBoxLayout(boot_panel_);
    boot->setContentsMargins(0, 0, 0, 0);
    boot->setSpacing(CELL_PAD);
    boot_caption_ = wrapping_label(boot_panel_);
    texts_.reg(boot_caption_, "boot_wait_countdown_caption");
    boot_countdown_ = new QLabel(boot_panel_);
    boot_countdown_->setStyleSheet(COUNTDOWN_STYLE);
    boot->addWidget(boot_caption_, 1);
    boot->addWidget(boot_countdown_, 0, Qt::AlignRight | Qt::AlignVCenter);
    boot_panel_->hide();
    add_padded(area, boot_panel_, QMargins(16, 0, 16, 8));

    auto *bar_row = new QHBoxLayout;
    bar_row->setContentsMargins(16, 4, 16, 4);
    bar_row->setSpacing(0);
    progress_ = new QProgressBar(this);
    // The 0 to 100 range matches the percentage that show_progress() receives.
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // The bar draws no text of its own; the percentage and time left go to progress_text_ instead.
    progress_->setTextVisible(false);
    bar_row->addWidget(progress_);
    area->addLayout(bar_row);

    progress_text_ = wrapping_label(this);
    progress_text_->setContentsMargins(16, 0, 16, 4);
    area->addWidget(progress_text_);

    status_label_ = new StatusLabel(this);
    status_label_->setContentsMargins(16, 2, 16, 2);
    area->addWidget(status_label_);
    // Why the form does not answer, said on the status line for as long as the job runs.
    lock_reason_ = wrapping_label(this);
    lock_reason_->setContentsMargins(16, 0, 16, 2);
    texts_.reg(lock_reason_, "form_locked_reason");
    lock_reason_->hide();
    area->addWidget(lock_reason_);
}

void JobArea::show_card(const std::optional<JobCard> &card)
{
    job_ = card;
    // fill_card() does nothing without a job, so when a card is withdrawn the labels keep the last
    // job's texts but are hidden.
    fill_card();
    card_->setVisible(job_.has_value());
    // The lock reason is visible exactly while a card is shown, that is, while a job runs.
    lock_reason_->setVisible(job_.has_value());
}

void JobArea::show_boot_countdown(std::optional<long long> seconds_left)
{
    boot_seconds_left_ = seconds_left;
    // For example, 12 shows "12 s"; when none is given, the old text stays but the panel is
    // hidden.
    if (seconds_left)
        boot_countdown_->setText(QStringLiteral("%1 s").arg(*seconds_left));
    boot_panel_->setVisible(seconds_left.has_value());
}

void JobArea::show_progress(int percent, std::optional<double> seconds_left, bool running)
{
    percent_ = percent;
    seconds_left_ = seconds_left;
    running_ = running;
    progress_->setValue(percent);
    fill_progress_text();
}

void JobArea::retranslate()
{
    fill_card();
    fill_progress_text();
}

void JobArea::fill_card()
{
    if (!job_)
        return;
    const JobCardText text = job_card_text(texts_, *job_);
    card_title_->setText(text.what);
    card_file_->setText(text.file);
    // The file line takes no space when the card text has no file.
    card_file_->setVisible(!text.file.isEmpty());
    card_target_->setText(text.target);
}

void JobArea::fill_progress_text()
{
    // Outside a running job the text is empty, which clears the line under the bar.
    const QString text = running_ ? gui::progress_text(texts_, percent_, seconds_left_) : QString();
    // Repeated updates that give the same text, such as several progress reports at one
    // percentage, neither reset the label nor emit the signal again.
    if (text == progress_text_->text())
        return;
    progress_text_->setText(text);
    emit progress_text_changed(text);
}

} // namespace gui
