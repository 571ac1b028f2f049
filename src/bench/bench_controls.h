// The bench's control window: which chip is on the virtual ECU, its read protection and timing model,
// the USB cable, the remote board's boot button, and what the chip and the bridge are doing. It sits
// beside the main window, which stays the production window.
#pragma once

#include <QWidget>

#include "bench/bench_wiring.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

namespace bench {

class BenchControls : public QWidget {
    Q_OBJECT
public:
    // A tool window of `app`: it closes with it.
    BenchControls(BenchWiring &wiring, gui::FlasherApp &app);

    // Reads the bench and the window again, texts in the window's language (done every 250 ms as well).
    void refresh();
    // Puts this window to the right of the main window, tops aligned.
    void place_beside_main_window();

    struct View {
        QLabel *ecu_label = nullptr;
        QComboBox *chip_combo = nullptr;
        QCheckBox *read_protected = nullptr;
        QCheckBox *timing_model = nullptr;
        QPushButton *plug_btn = nullptr;
        // The second ECU's cable, on a bench with two ECUs; none otherwise.
        QPushButton *second_plug_btn = nullptr;
        QPushButton *boot_btn = nullptr;
        QLabel *state_label = nullptr;
    };
    View view() const { return view_; }

private:
    void on_chip_picked(int index);
    void toggle_plug(int which);

    BenchWiring &wiring_;
    gui::FlasherApp &app_;
    View view_;
    QGroupBox *ecu_box_ = nullptr;
    QGroupBox *hands_box_ = nullptr;
    QTimer *timer_ = nullptr;
};

} // namespace bench
