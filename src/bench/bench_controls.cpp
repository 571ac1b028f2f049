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

constexpr int REFRESH_INTERVAL_MS = 250;

QString chip_state_text(Stm32SimState state)
{
    switch (state) {
    case Stm32SimState::InReset: return QStringLiteral("maintenue en reset");
    case Stm32SimState::Application: return QStringLiteral("application en marche");
    case Stm32SimState::AwaitingSync: return QStringLiteral("bootloader, attend la synchronisation");
    case Stm32SimState::AwaitingCommand:
    case Stm32SimState::InCommand: return QStringLiteral("bootloader, synchronisé");
    }
    return {};
}

} // namespace

BenchControls::BenchControls(BenchWiring &wiring, gui::FlasherApp &app)
    : QWidget(&app, Qt::Tool), wiring_(wiring), app_(app)
{
    setWindowTitle(QStringLiteral("Banc virtuel"));
    setObjectName(QStringLiteral("BenchControls"));
    setAutoFillBackground(true);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(12);

    auto *ecu_box = new QGroupBox(QStringLiteral("Calculateur virtuel"), this);
    auto *ecu = new QVBoxLayout(ecu_box);
    ecu->setContentsMargins(12, 18, 12, 12);
    ecu->setSpacing(8);
    view_.ecu_label = new QLabel(ecu_box);
    ecu->addWidget(view_.ecu_label);
    view_.chip_combo = new QComboBox(ecu_box);
    for (const ChipChoice &choice : chip_choices())
        view_.chip_combo->addItem(QString::fromStdString(choice.label), QString::fromStdString(choice.id));
    connect(view_.chip_combo, &QComboBox::activated, this, [this](int index) { on_chip_picked(index); });
    ecu->addWidget(view_.chip_combo);
    view_.read_protected = new QCheckBox(QStringLiteral("Lecture protégée (relecture refusée)"), ecu_box);
    connect(view_.read_protected, &QCheckBox::toggled, this, [this](bool on) { wiring_.set_read_protected(on); });
    ecu->addWidget(view_.read_protected);
    view_.timing_model = new QCheckBox(QStringLiteral("Temps réels du composant (115200 bauds, effacement, écriture)"),
                                       ecu_box);
    connect(view_.timing_model, &QCheckBox::toggled, this, [this](bool on) { wiring_.set_timing_model(on); });
    ecu->addWidget(view_.timing_model);
    root->addWidget(ecu_box);

    auto *hands = new QGroupBox(QStringLiteral("Sur l'établi"), this);
    auto *hands_layout = new QVBoxLayout(hands);
    hands_layout->setContentsMargins(12, 18, 12, 12);
    hands_layout->setSpacing(8);
    view_.plug_btn = new QPushButton(hands);
    connect(view_.plug_btn, &QPushButton::clicked, this, [this] { toggle_plug(); });
    hands_layout->addWidget(view_.plug_btn);
    view_.boot_btn = new QPushButton(QStringLiteral("Appuyer sur le bouton boot de la carte"), hands);
    connect(view_.boot_btn, &QPushButton::clicked, this, [this] {
        wiring_.press_boot_button();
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
    const systems::SystemProfile &profile = wiring_.profile();
    const QString port = QString::fromStdString(wiring_.port_name());
    QString wiring_text;
    if (profile.interface != systems::INTERFACE_UART)
        wiring_text = QStringLiteral("aucun port série (DFU)");
    else if (profile.uses_mcp2221_controller())
        wiring_text = QStringLiteral("port %1 du pont MCP2221").arg(port);
    else
        wiring_text = QStringLiteral("port %1 d'un adaptateur série USB").arg(port);
    view_.ecu_label->setText(QString::fromStdString(profile.name_fr) + QStringLiteral(" — ") + wiring_text);

    const int chip_index = view_.chip_combo->findData(QString::fromStdString(wiring_.settings().chip));
    view_.chip_combo->setCurrentIndex(chip_index);
    // Another chip is another ECU: never under a running job or the window's open connection.
    const bool swappable = !app_.operation_running() && !app_.connected();
    view_.chip_combo->setEnabled(swappable);
    view_.chip_combo->setToolTip(swappable ? QString()
                                           : QStringLiteral("Déconnecte le calculateur et attends la fin de "
                                                            "l'opération pour changer de composant."));

    view_.plug_btn->setText(wiring_.plugged() ? QStringLiteral("Débrancher le câble USB")
                                              : QStringLiteral("Rebrancher le câble USB"));
    view_.boot_btn->setEnabled(wiring_.has_boot_button());

    tovan::sim::VirtualEcu &ecu = wiring_.ecu();
    const int handles = ecu.bridge().open_handle_count();
    QString bridge = wiring_.plugged() ? QStringLiteral("branché") : QStringLiteral("débranché");
    if (profile.uses_mcp2221_controller())
        bridge += QStringLiteral(", %1 connexion(s) ouverte(s)").arg(handles);
    view_.state_label->setText(QStringLiteral("Puce : %1\nBOOT0 %2 · NRST %3\nCâble : %4")
                                   .arg(chip_state_text(ecu.chip().state()),
                                        ecu.chip().boot0() ? QStringLiteral("haut") : QStringLiteral("bas"),
                                        ecu.chip().nrst() ? QStringLiteral("haut") : QStringLiteral("bas (reset)"),
                                        bridge));
}

void BenchControls::place_beside_main_window()
{
    adjustSize();
    const QRect main = app_.frameGeometry();
    move(main.right() + 12, main.top());
}

void BenchControls::on_chip_picked(int index)
{
    if (!app_.operation_running() && !app_.connected())
        wiring_.set_chip(view_.chip_combo->itemData(index).toString().toStdString());
    refresh();
}

void BenchControls::toggle_plug()
{
    if (wiring_.plugged())
        wiring_.unplug();
    else
        wiring_.plug_in();
    refresh();
}

} // namespace bench
