/*
 * Shows and drives the simulated bench in a tool window beside the main window: chip choice, read
 * protection, the chip timing model, plugging and unplugging one or two ECUs, and the boot button
 * or DFU restart. Every action goes straight to BenchWiring, and the panel keeps no bench state of
 * its own, only widget pointers. refresh rebuilds every text and state from the wiring and the
 * main window. It runs once at construction, then every 250 ms from a timer, and again after each
 * button action. This way the panel follows the window's language, a job starting or ending, and
 * the chip's pins.
 */
#include "bench/bench_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bench {

namespace systems = flasher_core::systems;
using tovan::sim::Stm32SimState;

namespace {

// The panel learns of chip, pin and cable changes only by reading them again, so 250 ms means four
// full refreshes a second.
constexpr int REFRESH_INTERVAL_MS = 250;

// The bench's own texts follow the window's language; they are not the program's, so they are not in
// its translation tables.
QString tr2(const std::string &language, const char *fr, const char *en)
{
    // Only the exact code "en" picks the English text; every other language code gets the French
    // one.
    return QString::fromUtf8(language == "en" ? en : fr);
}

QString chip_state_text(const std::string &lang, Stm32SimState state)
{
    switch (state) {
    case Stm32SimState::InReset: return tr2(lang, "maintenue en reset", "held in reset");
    case Stm32SimState::Application: return tr2(lang, "application en marche", "running its application");
    case Stm32SimState::AwaitingSync:
        return tr2(lang, "bootloader, attend la synchronisation", "bootloader, waiting for synchronisation");
    // Both bootloader states after synchronisation show the same text, since the user cannot act
    // differently in either.
    case Stm32SimState::AwaitingCommand:
    case Stm32SimState::InCommand: return tr2(lang, "bootloader, synchronisé", "bootloader, synchronised");
    }
    // Reached only for a value outside the listed states, which gives an empty text.
    return {};
}

} // namespace

// With the main window as parent and Qt::Tool, the panel is a separate tool window that Qt
// destroys with the main window; wiring and app are held by reference and must outlive it.
BenchControls::BenchControls(BenchWiring &wiring, gui::FlasherApp &app)
    : QWidget(&app, Qt::Tool), wiring_(wiring), app_(app)
{
    setObjectName(QStringLiteral("BenchControls"));
    setAutoFillBackground(true);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(12);

    // The group boxes are kept as members because refresh sets their titles again on each call,
    // for language changes.
    ecu_box_ = new QGroupBox(this);
    auto *ecu_box = ecu_box_;
    auto *ecu = new QVBoxLayout(ecu_box);
    ecu->setContentsMargins(12, 18, 12, 12);
    ecu->setSpacing(8);
    view_.ecu_label = new QLabel(ecu_box);
    ecu->addWidget(view_.ecu_label);
    view_.chip_combo = new QComboBox(ecu_box);
    // Each entry carries the chip id as item data; refresh finds the entry by that id and
    // on_chip_picked reads it back.
    for (const ChipChoice &choice : chip_choices())
        view_.chip_combo->addItem(QString::fromStdString(choice.label), QString::fromStdString(choice.id));
    // activated fires only on a user pick, so refresh's setCurrentIndex does not loop back into
    // set_chip.
    connect(view_.chip_combo, &QComboBox::activated, this, [this](int index) { on_chip_picked(index); });
    ecu->addWidget(view_.chip_combo);
    view_.read_protected = new QCheckBox(ecu_box);
    // These connections exist before the initial setChecked below, so loading a setting that is on
    // also calls the wiring setter once with the value it already has.
    connect(view_.read_protected, &QCheckBox::toggled, this, [this](bool on) { wiring_.set_read_protected(on); });
    ecu->addWidget(view_.read_protected);
    view_.timing_model = new QCheckBox(ecu_box);
    connect(view_.timing_model, &QCheckBox::toggled, this, [this](bool on) { wiring_.set_timing_model(on); });
    ecu->addWidget(view_.timing_model);
    root->addWidget(ecu_box);

    hands_box_ = new QGroupBox(this);
    auto *hands = hands_box_;
    auto *hands_layout = new QVBoxLayout(hands);
    hands_layout->setContentsMargins(12, 18, 12, 12);
    hands_layout->setSpacing(8);
    view_.plug_btn = new QPushButton(hands);
    connect(view_.plug_btn, &QPushButton::clicked, this, [this] { toggle_plug(0); });
    hands_layout->addWidget(view_.plug_btn);
    // The second plug button exists only when the wiring has more than one ECU; refresh checks for
    // it before setting its text.
    if (wiring_.ecu_count() > 1) {
        view_.second_plug_btn = new QPushButton(hands);
        connect(view_.second_plug_btn, &QPushButton::clicked, this, [this] { toggle_plug(1); });
        hands_layout->addWidget(view_.second_plug_btn);
    }
    view_.boot_btn = new QPushButton(hands);
    connect(view_.boot_btn, &QPushButton::clicked, this, [this] {
        if (wiring_.profile().uses_usb_dfu())
            wiring_.dfu_chip().enter_dfu_mode();
        else
            wiring_.press_boot_button();
        // Refreshing at once shows the new chip state without waiting up to one timer period.
        refresh();
    });
    hands_layout->addWidget(view_.boot_btn);
    root->addWidget(hands);

    view_.state_label = new QLabel(this);
    view_.state_label->setTextFormat(Qt::PlainText);
    root->addWidget(view_.state_label);
    root->addStretch(1);

    const BenchSettings &settings = wiring_.settings();
    view_.read_protected->setChecked(settings.read_protected);
    view_.timing_model->setChecked(settings.timing_model);

    timer_ = new QTimer(this);
    timer_->setInterval(REFRESH_INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
    refresh();
}

void BenchControls::refresh()
{
    // Every text is rebuilt from the main window's language on each call, so a language switch
    // shows here within one refresh period.
    const std::string &lang = app_.language();
    setWindowTitle(tr2(lang, "Banc virtuel", "Virtual bench"));
    ecu_box_->setTitle(tr2(lang, "Calculateur virtuel", "Virtual ECU"));
    hands_box_->setTitle(tr2(lang, "Sur l'établi", "On the bench"));
    view_.read_protected->setText(tr2(lang, "Lecture protégée (relecture refusée)", "Read-protected (read-back refused)"));
    view_.timing_model->setText(tr2(lang, "Temps réels du composant (115200 bauds, effacement, écriture)",
                                    "Real chip timing (115200 baud, erase, programming)"));
    const systems::SystemProfile &profile = wiring_.profile();
    // The DFU view needs both a DFU profile and an available DFU chip; otherwise the serial view
    // below is used.
    const bool dfu = profile.uses_usb_dfu() && BenchDfuChip::available();
    view_.boot_btn->setText(dfu ? tr2(lang, "Redémarrer la carte en mode DFU (BOOT0 haut)",
                                      "Restart the board in DFU mode (BOOT0 high)")
                                : tr2(lang, "Appuyer sur le bouton boot de la carte", "Press the board's boot button"));
    const QString port = QString::fromStdString(wiring_.port_name());
    QString wiring_text;
    if (!profile.uses_serial_bootloader())
        wiring_text = tr2(lang, "aucun port série (DFU)", "no serial port (DFU)");
    else if (profile.uses_mcp2221_controller())
        wiring_text = tr2(lang, "port %1 du pont MCP2221", "port %1 of the MCP2221 bridge").arg(port);
    else
        wiring_text = tr2(lang, "port %1 d'un adaptateur série USB", "port %1 of a USB serial adapter").arg(port);
    view_.ecu_label->setText(QString::fromStdString(profile.name(lang)) + QStringLiteral(" — ") + wiring_text);

    // findData gives -1 when the wiring's chip id is not in the list, which leaves the combo with
    // no selection.
    const int chip_index = view_.chip_combo->findData(QString::fromStdString(wiring_.settings().chip));
    view_.chip_combo->setCurrentIndex(chip_index);
    // Another chip is another ECU: never under a running job or the window's open connection.
    const bool swappable = !app_.operation_running() && !app_.connected();
    view_.chip_combo->setEnabled(swappable);
    view_.chip_combo->setToolTip(swappable ? QString()
                                           : tr2(lang,
                                                 "Déconnecte le calculateur et attends la fin de l'opération pour "
                                                 "changer de composant.",
                                                 "Disconnect the ECU and wait for the operation to end to change the "
                                                 "chip."));

    view_.plug_btn->setText(wiring_.plugged() ? tr2(lang, "Débrancher le câble USB", "Unplug the USB cable")
                                              : tr2(lang, "Rebrancher le câble USB", "Plug the USB cable back in"));
    // The button is enabled only where there is a boot button to press or a DFU chip to restart.
    view_.boot_btn->setEnabled(wiring_.has_boot_button() || dfu);
    if (view_.second_plug_btn)
        view_.second_plug_btn->setText(
            (wiring_.plugged(1) ? tr2(lang, "Débrancher le 2e calculateur (%1)", "Unplug the second ECU (%1)")
                                : tr2(lang, "Brancher un 2e calculateur (%1)", "Plug in a second ECU (%1)"))
                .arg(QString::fromStdString(wiring_.port_name(1))));

    // In DFU mode the label shows only the DFU state and returns early; the serial chip, the
    // bridge and the second ECU are not read.
    if (dfu) {
        view_.state_label->setText(tr2(lang, "Carte STM32F405 en USB : %1", "STM32F405 board on USB: %1")
                                       .arg(wiring_.dfu_chip().in_dfu_mode()
                                                ? tr2(lang, "bootloader DFU", "DFU bootloader")
                                                : tr2(lang, "application en marche", "running its application")));
        return;
    }
    tovan::sim::VirtualEcu &ecu = wiring_.ecu();
    // The handle count is read for every serial profile but shown only for MCP2221 bridges.
    const int handles = ecu.bridge().open_handle_count();
    QString bridge = wiring_.plugged() ? tr2(lang, "branché", "plugged in") : tr2(lang, "débranché", "unplugged");
    if (profile.uses_mcp2221_controller())
        bridge += tr2(lang, ", %1 connexion(s) ouverte(s)", ", %1 open connection(s)").arg(handles);
    QString state = tr2(lang, "Puce : %1\nBOOT0 %2 · NRST %3\nCâble : %4", "Chip: %1\nBOOT0 %2 · NRST %3\nCable: %4")
                        .arg(chip_state_text(lang, ecu.chip().state()),
                             ecu.chip().boot0() ? tr2(lang, "haut", "high") : tr2(lang, "bas", "low"),
                             ecu.chip().nrst() ? tr2(lang, "haut", "high") : tr2(lang, "bas (reset)", "low (reset)"),
                             bridge);
    // The ignition options as the bridge keeps them in its flash: they survive an unplug.
    if (profile.has_advanced_options()) {
        const auto stored = ecu.bridge().flash_gp();
        QStringList pins;
        // Each advanced option names a GP pin whose index selects a byte of the stored bridge
        // flash.
        for (const auto &[option, pin] : profile.advanced_options) {
            const std::uint8_t gp = stored[static_cast<std::size_t>(pin)];
            // Bit 0x08 is tested first, so a stored byte 0x18 shows as input, 0x10 as high and
            // 0x00 as low.
            const QString level = (gp & 0x08) ? tr2(lang, "entrée", "input")
                                  : (gp & 0x10) ? tr2(lang, "haut", "high")
                                                : tr2(lang, "bas", "low");
            pins << QStringLiteral("GP%1 (%2) %3").arg(pin).arg(QString::fromStdString(option), level);
        }
        state += tr2(lang, "\nMémoire du pont : %1", "\nBridge flash: %1").arg(pins.join(QStringLiteral(" · ")));
    }
    // The second ECU, when plugged in: its chip and pins, to see that a job on the first leaves them alone.
    if (wiring_.ecu_count() > 1 && wiring_.plugged(1)) {
        tovan::sim::VirtualEcu &second = wiring_.ecu(1);
        state += tr2(lang, "\n\n2e calculateur (%1) : %2\nBOOT0 %3 · NRST %4", "\n\nSecond ECU (%1): %2\nBOOT0 %3 · NRST %4")
                     .arg(QString::fromStdString(wiring_.port_name(1)), chip_state_text(lang, second.chip().state()),
                          second.chip().boot0() ? tr2(lang, "haut", "high") : tr2(lang, "bas", "low"),
                          second.chip().nrst() ? tr2(lang, "haut", "high") : tr2(lang, "bas (reset)", "low (reset)"));
    }
    view_.state_label->setText(state);
}

void BenchControls::place_beside_main_window()
{
    // The size is fitted to the current texts before placing, so the move uses the panel's final
    // size.
    adjustSize();
    // The frame geometry includes the main window's decorations, so the panel lands 12 pixels
    // right of its outer edge, aligned with its top.
    const QRect main = app_.frameGeometry();
    move(main.right() + 12, main.top());
}

void BenchControls::on_chip_picked(int index)
{
    // The combo can still be enabled from a refresh made before a job started or a connection
    // opened. Such a pick is then ignored, and the refresh below puts the combo back on the
    // wiring's chip.
    if (!app_.operation_running() && !app_.connected())
        wiring_.set_chip(view_.chip_combo->itemData(index).toString().toStdString());
    refresh();
}

void BenchControls::toggle_plug(int which)
{
    // The choice goes by the wiring's plug state, not the button's text, so it stays right even
    // when the label is one refresh behind.
    if (wiring_.plugged(which))
        wiring_.unplug(which);
    else
        wiring_.plug_in(which);
    refresh();
}

} // namespace bench
