/*
 * Shows a locked frame with a password entry until `check_password` accepts the typed text against
 * the stored digest, then swaps it for a content frame of radio-button rows, one per option the
 * profile lists (voltage first, then mode). Reads and writes of the bridge settings run as
 * background jobs from `connection_.start_job()`, kept in `thread_` so `busy()` allows one at a
 * time. Their results come back through `on_state`, `on_read_failed`, `on_applied` and
 * `on_apply_failed`, which update `confirmed_`, `values_read_` and `read_failed_`. `refresh_state`
 * then turns those flags, `job_running_` and the connection state into the enabled rows and the
 * reason line. A click is applied only after a yes/no question; a refusal, a running job or no
 * unit puts the choices back to `confirmed_` through `revert_selection`.
 */
#include "gui/advanced_tab.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "flasher_core/auth.h"
#include "gui/connection.h"
#include "gui/dialogs.h"
#include "gui/texts.h"
#include "gui/widgets.h"

namespace gui {

namespace adv = flasher_core::mcp2221_advanced;
namespace systems = flasher_core::systems;

namespace {

// Maximum width in pixels of the locked message, so a long text wraps instead of widening the tab.
constexpr int WRAP_WIDTH = 480;

// Returns true when the profile's `advanced_options` contains `key`; the paired pin is not looked
// at. An empty list gives false, so no row is built for that option.
bool has_option(const systems::SystemProfile &profile, const char *key)
{
    for (const auto &[option, pin] : profile.advanced_options)
        if (option == key)
            return true;
    return false;
}

} // namespace

AdvancedTab::AdvancedTab(const Setup &setup, QWidget *parent)
    : QWidget(parent),
      profile_(setup.profile),
      texts_(setup.texts),
      dialogs_(setup.dialogs),
      connection_(setup.connection),
      password_digest_(setup.password_digest)
{
    auto *tab = new QVBoxLayout(this);
    tab->setContentsMargins(10, 6, 10, 6);
    tab->setSpacing(0);

    // The locked frame is the one shown first; the content frame below stays hidden until
    // `try_unlock` succeeds, so only one of the two stretch-1 frames is ever visible.
    locked_frame_ = new QWidget(this);
    auto *locked = new QVBoxLayout(locked_frame_);
    locked->setContentsMargins(0, 0, 0, 0);
    locked->setSpacing(0);
    locked_msg_ = new QLabel(locked_frame_);
    locked_msg_->setWordWrap(true);
    locked_msg_->setMaximumWidth(WRAP_WIDTH);
    locked_msg_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    locked_msg_->setContentsMargins(0, 0, 0, 10);
    locked->addWidget(locked_msg_, 0, Qt::AlignLeft);
    auto *pw_row = new QHBoxLayout;
    pw_row->setSpacing(0);
    auto *prompt = new QLabel(locked_frame_);
    texts_.reg(prompt, "advanced_password_prompt");
    prompt->setContentsMargins(0, 0, 6, 0);
    pw_row->addWidget(prompt);
    pw_entry_ = new QLineEdit(locked_frame_);
    pw_entry_->setEchoMode(QLineEdit::Password);
    pw_entry_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // "*"
    // Enter in the entry and a click on the button both lead to `try_unlock`.
    connect(pw_entry_, &QLineEdit::returnPressed, this, [this] { try_unlock(); });
    pw_row->addWidget(pw_entry_);
    unlock_btn_ = new QPushButton(locked_frame_);
    texts_.reg(unlock_btn_, "advanced_unlock_button");
    connect(unlock_btn_, &QPushButton::clicked, this, [this] { try_unlock(); });
    pw_row->addSpacing(6);
    pw_row->addWidget(unlock_btn_);
    pw_row->addStretch(1);
    locked->addLayout(pw_row);
    locked->addStretch(1);
    tab->addWidget(locked_frame_, 1);

    content_frame_ = new QWidget(this);
    auto *content = new QVBoxLayout(content_frame_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    unit_label_ = new WrappedLabel(content_frame_);
    unit_label_->setContentsMargins(0, 0, 0, 10);
    content->addWidget(unit_label_);
    // The warning takes the tab's whole width and wraps there: whole in both languages, at any window size.
    warning_ = new WrappedLabel(content_frame_);
    texts_.reg(warning_, "advanced_warning");
    warning_->setStyleSheet(QStringLiteral("color: #B00020;"));
    warning_->setContentsMargins(0, 0, 0, 10);
    content->addWidget(warning_);
    reason_label_ = new WrappedLabel(content_frame_);
    reason_label_->setContentsMargins(0, 0, 0, 10);
    content->addWidget(reason_label_);
    // The voltage row comes first, whatever the catalogue's order.
    if (has_option(profile_, systems::OPTION_VOLTAGE)) {
        // `build_option_row` stores the new group in `voltage_group_` through its reference
        // parameter; when the option is absent, row and group stay null, and every later loop over
        // the two groups checks for that.
        voltage_row_ = build_option_row(content_frame_, "advanced_voltage_label", QStringLiteral("5V"),
                                        QStringLiteral("12V"), voltage_group_);
        content->addWidget(voltage_row_, 0, Qt::AlignLeft);
    }
    if (has_option(profile_, systems::OPTION_MODE)) {
        mode_row_ = build_option_row(content_frame_, "advanced_mode_label", QStringLiteral("smart"),
                                     QStringLiteral("dumb"), mode_group_);
        content->addWidget(mode_row_, 0, Qt::AlignLeft);
    }
    content->addStretch(1);
    content_frame_->hide();
    tab->addWidget(content_frame_, 1);

    // The tab starts in its initial state here and then follows every later connection change
    // through `unit_changed`.
    refresh_lock_message();
    refresh_unit_label();
    refresh_state();
    connect(&connection_, &Connection::unit_changed, this, [this] { on_unit_changed(); });
}

QWidget *AdvancedTab::build_option_row(QWidget *parent, const char *caption_key, const QString &off,
                                       const QString &on, QButtonGroup *&group)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    auto *caption = new QLabel(row);
    texts_.reg(caption, caption_key);
    // A minimum of about twenty average characters, so the radio buttons of both rows start at the
    // same place when both captions are shorter.
    caption->setMinimumWidth(caption->fontMetrics().averageCharWidth() * 20);
    layout->addWidget(caption);
    // The group belongs to the row and is deleted with it; being exclusive, a click on one button
    // unchecks the other.
    group = new QButtonGroup(row);
    for (const QString &text : {off, on}) {
        // Fixed texts: the same in both languages.
        auto *radio = new QRadioButton(text, row);
        radio->setObjectName(text);
        group->addButton(radio);
        layout->addWidget(radio);
        connect(radio, &QRadioButton::clicked, this, [this] { on_choice(); });
    }
    layout->addStretch(1);
    return row;
}

// Searches both groups for a button with exactly `text`; null when no row has it, e.g. "dumb" on a
// profile without the mode option.
QRadioButton *AdvancedTab::choice(const QString &text) const
{
    for (QButtonGroup *group : {voltage_group_, mode_group_})
        if (group)
            for (QAbstractButton *button : group->buttons())
                if (button->text() == text)
                    return static_cast<QRadioButton *>(button);
    return nullptr;
}

QString AdvancedTab::voltage_choice() const
{
    // Empty when the row is absent or no button is checked, as after `clear_choices`.
    return voltage_group_ && voltage_group_->checkedButton() ? voltage_group_->checkedButton()->text() : QString();
}

QString AdvancedTab::mode_choice() const
{
    return mode_group_ && mode_group_->checkedButton() ? mode_group_->checkedButton()->text() : QString();
}

// A text that matches no button leaves the group as it is.
void AdvancedTab::set_choice(QButtonGroup *group, const QString &text)
{
    if (!group)
        return;
    for (QAbstractButton *button : group->buttons())
        if (button->text() == text)
            button->setChecked(true);
}

void AdvancedTab::refresh_lock_message()
{
    // An empty digest means no password is configured: the message explains it and the entry is
    // disabled; otherwise the message is empty and hidden.
    const bool configured = !password_digest_.empty();
    locked_msg_->setText(configured ? QString() : texts_.qt("advanced_locked_not_configured"));
    locked_msg_->setVisible(!locked_msg_->text().isEmpty());
    pw_entry_->setEnabled(configured);
}

void AdvancedTab::try_unlock()
{
    // With no digest configured, nothing is checked and the tab stays locked.
    if (!!password_digest_.empty())
        return;
    const QByteArray attempt = pw_entry_->text().toUtf8();
    // The attempt is kept nowhere: not even in the entry.
    pw_entry_->clear();
    if (!flasher_core::auth::check_password(std::string_view(attempt.constData(), static_cast<std::size_t>(attempt.size())),
                                            password_digest_)) {
        dialogs_.error(window(), texts_.qt("advanced_locked_title"), texts_.qt("advanced_wrong_password"));
        return;
    }
    // Nothing in this class sets `unlocked_` back to false.
    unlocked_ = true;
    locked_frame_->hide();
    content_frame_->show();
    refresh_display();
}

void AdvancedTab::refresh_display()
{
    // Skipped while a read or write job is alive, and also when locked or disconnected, which
    // leaves `values_read_` unchanged.
    if (!unlocked_ || busy() || !connection_.connected())
        return;
    read_failed_ = false;
    // For MCP2221 profiles `start_job` takes a turn on the bridge queue; the result returns
    // through `on_state` or `on_read_failed`.
    JobContext context = connection_.start_job();
    thread_ = connection_.jobs().start([context = std::move(context)] { detail::run_advanced_read_job(context); });
    // With `read_failed_` just reset, the reason line says "reading" unless values were read
    // before.
    refresh_state();
}

void AdvancedTab::on_unit_changed()
{
    refresh_unit_label();
    // Only a disconnection drops what was read: the flags, `confirmed_` and the checked buttons.
    if (!connection_.connected()) {
        values_read_ = false;
        read_failed_ = false;
        confirmed_ = {};
        clear_choices();
    }
    refresh_state();
}

void AdvancedTab::set_job_running(bool running)
{
    job_running_ = running;
    refresh_state();
}

void AdvancedTab::refresh_state()
{
    const bool connected = connection_.connected();
    const char *reason = nullptr;
    // The reason names a control only when it can be used now: during a job or a connection, the
    // connect button is not.
    if (job_running_)
        reason = "advanced_reason_job";
    else if (connection_.connecting())
        reason = "advanced_reason_connecting";
    else if (!connected)
        reason = "advanced_reason_not_connected";
    else if (!values_read_)
        reason = read_failed_ ? "advanced_reason_read_failed" : "advanced_reason_reading";
    reason_label_->setText(reason ? texts_.qt(reason) : QString());
    reason_label_->setVisible(reason != nullptr);
    // A running read or write does not disable the rows; `on_choice` reverts such clicks instead.
    const bool usable = connected && values_read_ && !job_running_;
    for (QWidget *row : {voltage_row_, mode_row_})
        if (row)
            row->setEnabled(usable);
}

void AdvancedTab::clear_choices()
{
    // An exclusive group keeps one button checked: it lets go of it only while not exclusive.
    for (QButtonGroup *group : {voltage_group_, mode_group_}) {
        if (!group)
            continue;
        group->setExclusive(false);
        for (QAbstractButton *button : group->buttons())
            button->setChecked(false);
        group->setExclusive(true);
    }
}

void AdvancedTab::refresh_unit_label()
{
    const std::optional<flasher_core::bridge_tie::Tie> unit = connection_.unit();
    unit_label_->setText(unit ? QString::fromStdString(texts_.t("advanced_unit_connected", {{"unit", unit_text(*unit, texts_)}}))
                              : texts_.qt("advanced_unit_disconnected"));
}

std::string AdvancedTab::describe(const adv::AdvancedSettings &settings) const
{
    // "fr" gives the French description; any other language gives the English one.
    return texts_.language() == "fr" ? settings.describe_fr() : settings.describe_en();
}

void AdvancedTab::retranslate()
{
    refresh_lock_message();
    refresh_unit_label();
    refresh_state();
    // The settings are read again; `refresh_display` itself does nothing while a job is alive.
    if (unlocked_ && connection_.connected())
        refresh_display();
}

adv::AdvancedSettings AdvancedTab::shown_settings() const
{
    // Only options with a row get a value; e.g. a voltage row with "12V" checked and no mode row
    // gives voltage true and mode unset. An unchecked group gives false.
    adv::AdvancedSettings settings;
    if (voltage_row_)
        settings.values.set(systems::OPTION_VOLTAGE, voltage_choice() == QStringLiteral("12V"));
    if (mode_row_)
        settings.values.set(systems::OPTION_MODE, mode_choice() == QStringLiteral("dumb"));
    return settings;
}

void AdvancedTab::on_choice()
{
    // A click while a read or write runs is not applied; the choice goes back to what the bridge holds.
    if (!unlocked_)
        return;
    if (busy()) {
        revert_selection();
        return;
    }
    const std::optional<flasher_core::bridge_tie::Tie> unit = connection_.unit();
    if (!unit) {
        dialogs_.warning(window(), texts_.qt("error_title"), texts_.qt("advanced_not_connected"));
        revert_selection();
        return;
    }
    // Built from the buttons as they stand after the click, so the question describes the new
    // choice.
    const adv::AdvancedSettings settings = shown_settings();
    const std::string description = describe(settings);
    // The question names the unit the setting goes to: the connection's, which the tab names too.
    if (!dialogs_.ask_yes_no(window(), texts_.qt("advanced_apply_confirm_title"),
                             QString::fromStdString(texts_.t("advanced_apply_confirm_unit_body",
                                                             {{"desc", description}, {"unit", unit_text(*unit, texts_)}})))) {
        revert_selection();
        return;
    }
    // No state refresh here; the outcome arrives through `on_applied` or `on_apply_failed`, and
    // `thread_` keeps `busy()` true until then.
    JobContext context = connection_.start_job();
    thread_ = connection_.jobs().start(
        [context = std::move(context), settings] { detail::run_advanced_write_job(context, settings); });
}

void AdvancedTab::revert_selection()
{
    // Nothing read: nothing to go back to.
    if (!values_read_) {
        // Emptied rather than set to a default, so no value appears that the bridge did not
        // report.
        clear_choices();
        return;
    }
    show_values(confirmed_);
}

void AdvancedTab::show_values(const adv::OptionValues &values)
{
    // An option missing from `values` shows its false choice: "5V" or "smart"; `set_choice`
    // ignores a null group.
    set_choice(voltage_group_, values.get(systems::OPTION_VOLTAGE).value_or(false) ? QStringLiteral("12V")
                                                                                   : QStringLiteral("5V"));
    set_choice(mode_group_, values.get(systems::OPTION_MODE).value_or(false) ? QStringLiteral("dumb")
                                                                            : QStringLiteral("smart"));
}

void AdvancedTab::on_state(const AdvState &state)
{
    // A read that ended after a disconnection shows nothing: its unit is no longer the connection's.
    if (!connection_.connected())
        return;
    // An empty text leaves that group as it was, while `confirmed_` still takes `state.values`.
    if (!state.voltage.empty())
        set_choice(voltage_group_, QString::fromStdString(state.voltage));
    if (!state.mode.empty())
        set_choice(mode_group_, QString::fromStdString(state.mode));
    // `confirmed_` is what `revert_selection` returns to after a refused or failed change.
    confirmed_ = state.values;
    values_read_ = true;
    read_failed_ = false;
    refresh_state();
}

void AdvancedTab::on_read_failed()
{
    // `values_read_` is left as it is, so values read earlier stay shown and usable.
    read_failed_ = true;
    refresh_state();
}

void AdvancedTab::on_applied(const AdvApplied &applied)
{
    // What the bridge now holds, whatever was clicked meanwhile.
    confirmed_ = applied.settings.values;
    // Shows `confirmed_`, which now holds the applied settings, replacing any click made during
    // the write.
    revert_selection();
    // "Verified" only when the readback agreed; the bridge acknowledged the setting in every case.
    if (applied.readback == adv::Readback::agrees) {
        dialogs_.info(window(), app_title(), texts_.qt("advanced_apply_success"));
        return;
    }
    // Any readback other than agrees or differs gets the "readback failed" text.
    const char *key = applied.readback == adv::Readback::differs ? "advanced_apply_readback_differs"
                                                                 : "advanced_apply_readback_failed";
    dialogs_.warning(window(), texts_.qt("advanced_apply_unconfirmed_title"),
                     QString::fromStdString(texts_.t(key, {{"desc", describe(applied.settings)}})));
}

void AdvancedTab::on_apply_failed(const AdvApplyFailed &failed)
{
    // The choices show what the flash holds when it is known, else the values last confirmed.
    const adv::StoredAfterFailure &stored = failed.stored;
    // Without known stored settings, `confirmed_` keeps the values last read or applied.
    if (stored.settings)
        confirmed_ = stored.settings->values;
    revert_selection();
    // The bridge stored the new settings but could not apply them at once; the box names them, and
    // the choices already show them.
    if (stored.pending_power_up) {
        dialogs_.warning(window(), texts_.qt("advanced_apply_stored_title"),
                         QString::fromStdString(texts_.t("advanced_apply_stored_not_applied",
                                                         {{"desc", describe(*stored.settings)}})));
        return;
    }
    dialogs_.error(window(), texts_.qt("error_title"), texts_.qt("advanced_apply_failed"));
}

} // namespace gui
