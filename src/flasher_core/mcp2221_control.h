// The connection to one ECU's MCP2221 bridge: owns its HID device and drives its GP pins as the
// system profile says (BOOT0/RESET on boot-controlling systems, advanced-option levels for
// mcp2221_advanced).
//
// Safety rules: RESET is never left active when an operation hands control back (every path that
// pulsed it releases it again), and the bridge's flash is written only to store the BOOT0/RESET idle
// state here (when the stored bytes differ) or advanced options in mcp2221_advanced — always with the
// other pins' bytes exactly as read.
//
// Which bridge: the one tied to the serial interface the user chose (bridge_tie.h), never a position
// in the HID listing. bridge_for_port finds it; with several ECUs plugged in and no certain tie it
// refuses (BridgeNotIdentified) before any bridge is opened, so no pin of another unit moves and no
// option is written into it. With one bridge present, that bridge is used as it always was.
//
// Thread-safety: every operation takes the controller's operation lock, so a flash job, an
// advanced-options job and the window's close never interleave exchanges on the device. A caller
// that runs several raw commands as one operation (mcp2221_advanced) holds operation_lock() around
// them; the lock is recursive, so controller operations may be called while holding it. The one
// exception to waiting is release_at_once: it waits for the lock a bounded time, and the operation under
// way activates no pin once it has been called.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "flasher_core/bridge_tie.h"
#include "flasher_core/callbacks.h"
#include "flasher_core/hid_device.h"
#include "flasher_core/platform.h"
#include "flasher_core/mcp2221_raw.h"
#include "flasher_core/systems.h"

namespace flasher_core::mcp2221_control {

// Pause between a change of BOOT0 and the following RESET pulse.
inline constexpr double BOOT0_TO_RESET_DELAY_S = 0.02;

// What the unit may be left in when the bridge did not confirm that BOOT0 and RESET are inactive (it
// stopped answering while USB still powers it, so its pins keep their levels), and what to do.
inline constexpr char RELEASE_UNCONFIRMED_ADVICE[] =
    "Le pont USB n'a pas confirmé le relâchement de BOOT0 et RESET : le calculateur est peut-être maintenu en "
    "reset. Débranche le câble USB du calculateur (le pont perd alors son alimentation et ses broches reviennent "
    "au repos), puis rebranche-le.";

class Mcp2221Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Several bridges are plugged in and none could be tied to the chosen serial interface: nothing was
// opened. The message tells the user what to do; the history line says why (logged by bridge_for_port).
class BridgeNotIdentified : public Mcp2221Error {
public:
    explicit BridgeNotIdentified(bridge_tie::Untied untied);
    const bridge_tie::Untied &untied() const { return untied_; }

private:
    bridge_tie::Untied untied_;
};

// Sleeps for a number of seconds. Tests inject one that records instead of sleeping.
using SleepFn = std::function<void(double seconds)>;

struct ControllerOptions {
    std::shared_ptr<hid::HidBackend> backend; // null: no HID facility (the program's is hid::hidapi_backend())
    SleepFn sleep;                            // empty: really sleep
    port_finder::PortLister list_ports;       // empty: no serial port listed (only a sole bridge ties)
};

// The bridges, the serial ports and the sleep of `platform`.
ControllerOptions controller_options(const Platform &platform);

// The bridge of the serial interface `port_device` (empty: none chosen), from the two listings of
// `options`. Throws Mcp2221Error: the HID support missing, no bridge at all ("Impossible de communiquer
// ..."), or BridgeNotIdentified, whose reason is logged to `log` first. A tie among several bridges is
// logged as well; a sole bridge is not (nothing to tell apart).
bridge_tie::Tie bridge_for_port(const std::string &port_device, const ControllerOptions &options,
                                const LogFn &log = {});

class Mcp2221GpioController {
public:
    // Connects: opens the bridge of `tie` (bridge_for_port), makes its four GP pins
    // GPIO outputs (BOOT0/RESET inactive, every other pin at its power-up level) and, on
    // boot-controlling systems, stores the idle BOOT0/RESET state in the bridge's flash when needed.
    // Throws Mcp2221Error; a failed construction leaves no device open.
    Mcp2221GpioController(const systems::SystemProfile &profile, bridge_tie::Tie tie, LogFn log = {},
                          ControllerOptions options = {});
    ~Mcp2221GpioController();

    Mcp2221GpioController(const Mcp2221GpioController &) = delete;
    Mcp2221GpioController &operator=(const Mcp2221GpioController &) = delete;

    const systems::SystemProfile &profile() const { return profile_; }
    // The bridge this controller drives and the serial interface it was tied to.
    const bridge_tie::Tie &tie() const { return tie_; }
    // The open device, for raw commands. Hold operation_lock() while using it.
    hid::HidDevice &hid_device() { return *device_; }
    [[nodiscard]] std::unique_lock<std::recursive_mutex> operation_lock() const
    {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }
    // Waits with the controller's sleep function (injectable for tests).
    void sleep(double seconds) const;

    // True when the profile's boot_control is "mcp_gpio" and it has both a BOOT0 and a RESET pin.
    bool drives_boot_pins() const;

    // BOOT0 active, RESET pulsed: on return the STM32 runs its system bootloader.
    void enter_bootloader();
    // BOOT0 inactive, RESET pulsed and released once more: on return the application runs.
    void restart_application();
    // BOOT0 and RESET inactive, no pulse. Best effort, never throws. True when the bridge confirmed
    // both levels (or the profile drives neither pin).
    bool release_safe_idle() noexcept;
    // RESET inactive. Best effort, never throws. True when the bridge confirmed it (or the profile
    // drives no RESET pin).
    bool ensure_reset_inactive() noexcept;
    // For a caller about to leave at once: BOOT0 and RESET inactive in a single exchange, no retry, no
    // read-back. From the call on the controller activates no pin, so the operation under way winds down
    // (a RESET pulse under way still ends by releasing RESET); it is waited for at most `budget`, which
    // also bounds the wait for the bridge's answer: a dead bridge costs `budget`, not a series of
    // timeouts. True when the bridge confirmed the levels (or the profile drives neither pin).
    bool release_at_once(std::chrono::milliseconds budget) noexcept;
    // Same as release_safe_idle; the owner then destroys the controller, which closes the device.
    void close() noexcept;

    // Output levels in one exchange, any pin 0-3 (not restricted to the profile's managed pins).
    void set_generic_outputs(const std::map<int, int> &pin_levels);
    void set_generic_output(int pin, int level);

private:
    void connect(const std::shared_ptr<hid::HidBackend> &backend);
    void require_mcp_boot_control() const;
    void persist_boot_pins_safe_state() noexcept;
    void pulse_reset();
    void set_boot0(bool active);
    void set_reset(bool active);
    void set_pin(int pin, int level);
    void log(const std::string &line) const;

    systems::SystemProfile profile_;
    bridge_tie::Tie tie_;
    LogFn log_;
    SleepFn sleep_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<hid::HidDevice> device_;
    std::atomic<bool> let_go_{false}; // released for a caller leaving at once: no pin is activated again
};

} // namespace flasher_core::mcp2221_control
