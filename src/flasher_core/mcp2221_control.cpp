/*
 * Finds, opens and drives one MCP2221 bridge over HID. bridge_for_port picks the bridge tied to
 * the chosen serial interface before anything is opened. The constructor then opens it through
 * connect, which derives the output levels from the flash, configures the four GP pins and stores
 * the BOOT0/RESET idle state in flash only when it differs. Every operation takes the recursive
 * mutex_, and set_pin takes it again underneath. let_go_, set by release_at_once and checked
 * before any pin is activated, makes an operation under way stop at its next activating exchange.
 * Raw failures are rethrown as Mcp2221Error through throw_with_cause.
 */
#include "flasher_core/mcp2221_control.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"

namespace flasher_core::mcp2221_control {

namespace raw = mcp2221_raw;

namespace {

// User-facing texts. The HID-unavailable one is raised both by bridge_for_port and by the
// constructor, when the backend is null or check_available throws anything.
constexpr char MSG_HID_UNAVAILABLE[] =
    "Le support HID (bibliothèque hidapi) est absent ou n'a pas pu être chargé.";
constexpr char MSG_CONNECT_FAILED[] = "Impossible de communiquer avec le calculateur. Vérifie qu'il est bien "
                                      "branché et qu'aucun autre logiciel ne l'utilise déjà.";
constexpr char MSG_COMMUNICATION_FAILED[] = "Échec de communication avec le calculateur.";
// Thrown by set_boot0/set_reset only when they are asked to activate a pin after release_at_once;
// deactivation is never refused.
constexpr char MSG_LET_GO[] =
    "Le pont a été relâché pour une sortie immédiate : aucune broche n'est plus activée.";

// How often release_at_once looks whether the operation under way has let go of the operation lock.
constexpr std::chrono::milliseconds LOCK_POLL{2};

// An empty port_device means no interface was chosen, so the text asks the user to choose one;
// otherwise it names it. E.g. bridges_present 3 and "/dev/ttyACM0" gives "3 calculateurs sont
// branchés et celui de l'interface /dev/ttyACM0 n'a pas pu être identifié ...".
std::string not_identified_message(const bridge_tie::Untied &untied)
{
    const std::string count = std::to_string(untied.bridges_present);
    if (untied.port_device.empty())
        return count + " calculateurs sont branchés et aucune interface n'est choisie : choisis celle du "
                       "calculateur voulu ou débranche les autres, puis réessaie.";
    return count + " calculateurs sont branchés et celui de l'interface " + untied.port_device
           + " n'a pas pu être identifié : rien n'a été envoyé. Débranche les autres calculateurs pour ne "
             "garder que celui-ci, puis réessaie.";
}

// sole_bridge breaks out to the trailing return, which also covers any value the switch does not
// list, so some text is always returned.
std::string basis_text(bridge_tie::TieBasis basis)
{
    switch (basis) {
    case bridge_tie::TieBasis::serial_number:
        return "même numéro de série";
    case bridge_tie::TieBasis::usb_location:
        return "même appareil USB";
    case bridge_tie::TieBasis::sole_bridge:
        break;
    }
    return "seul pont branché";
}

// Accepts any iterable of integers (the managed-pin set, the four-level array): {0, 2} gives "[0,
// 2]", an empty one "[]".
template <typename Numbers>
std::string format_list(const Numbers &numbers)
{
    std::string text = "[";
    bool first = true;
    for (const auto number : numbers) {
        if (!first)
            text += ", ";
        text += std::to_string(number);
        first = false;
    }
    return text + "]";
}

// The default sleep when the options bring none; fractional seconds are kept, so 0.02 sleeps 20
// ms.
void real_sleep(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

// The base message is built from untied before untied_ is initialized by moving from it, because
// the base class is initialized first.
BridgeNotIdentified::BridgeNotIdentified(bridge_tie::Untied untied)
    : Mcp2221Error(not_identified_message(untied)), untied_(std::move(untied))
{
}

ControllerOptions controller_options(const Platform &platform)
{
    return ControllerOptions{platform.hid, platform.seconds_sleep(), platform.list_ports};
}

// Only listings are read here and no device is opened. Any exception from check_available becomes
// the HID-unavailable error, and a failed enumeration becomes the connect failure.
bridge_tie::Tie bridge_for_port(const std::string &port_device, const ControllerOptions &options, const LogFn &log)
{
    const auto backend = options.backend;
    std::vector<hid::HidDeviceInfo> bridges;
    try {
        if (!backend)
            throw hid::HidUnavailable("aucun accès HID fourni");
        backend->check_available();
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221Error(MSG_HID_UNAVAILABLE));
    }
    try {
        bridges = backend->enumerate(config::MCP2221_VID, config::MCP2221_PID);
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221Error(MSG_CONNECT_FAILED));
    }
    // Zero bridges of the MCP2221 vendor/product id: the connect failure, with a raw error naming
    // the cause.
    if (bridges.empty())
        throw_with_cause(Mcp2221Error(MSG_CONNECT_FAILED),
                         std::make_exception_ptr(raw::Mcp2221RawError("Aucun calculateur détecté.")));
    std::vector<port_finder::ListedPort> ports;
    // Ports are listed only when an interface was chosen and a lister exists. Otherwise the list
    // stays empty and tie_port gets nothing to match by port.
    if (options.list_ports && !port_device.empty())
        ports = options.list_ports();
    bridge_tie::TieResult result = bridge_tie::tie_port(port_device, ports, bridges);
    // The reason is logged before throwing, because the exception's message only tells the user
    // what to do.
    if (auto *untied = std::get_if<bridge_tie::Untied>(&result)) {
        if (log)
            log("[connexion] Pont MCP2221 de l'interface " + (port_device.empty() ? std::string("(aucune)") : port_device)
                + " non identifié parmi " + std::to_string(untied->bridges_present) + " ponts branchés : "
                + untied->reason + ". Aucune broche pilotée, rien n'est écrit.");
        throw BridgeNotIdentified(std::move(*untied));
    }
    bridge_tie::Tie tie = std::get<bridge_tie::Tie>(std::move(result));
    // A tie to a sole bridge is not logged; only a choice among several is worth recording.
    if (tie.among_several() && log)
        log("[connexion] Interface " + tie.port_device + " reliée au " + tie.bridge_text() + " (" + basis_text(tie.basis)
            + ", " + std::to_string(tie.bridges_present) + " ponts branchés).");
    return tie;
}

// The backend is checked again because these options may differ from those given to
// bridge_for_port. An Mcp2221Error from connect propagates unchanged; anything else, such as an
// out_of_range from a bad pin number, becomes the connect failure.
Mcp2221GpioController::Mcp2221GpioController(const systems::SystemProfile &profile, bridge_tie::Tie tie, LogFn log,
                                             ControllerOptions options)
    : profile_(profile), tie_(std::move(tie)), log_(std::move(log)), sleep_(std::move(options.sleep))
{
    if (!sleep_)
        sleep_ = real_sleep;
    auto backend = std::move(options.backend);
    try {
        if (!backend)
            throw hid::HidUnavailable("aucun accès HID fourni");
        backend->check_available();
    } catch (const std::exception &) {
        throw_with_cause(Mcp2221Error(MSG_HID_UNAVAILABLE));
    }

    std::lock_guard lock(mutex_);
    try {
        connect(backend);
    } catch (const Mcp2221Error &) {
        // Drops the device at once, so that a failed construction leaves no device open.
        device_.reset();
        throw;
    } catch (...) {
        device_.reset();
        throw_with_cause(Mcp2221Error(MSG_CONNECT_FAILED));
    }
}

Mcp2221GpioController::~Mcp2221GpioController()
{
    // Waits for an operation still running on another thread before the device goes away.
    std::lock_guard lock(mutex_);
    device_.reset();
}

void Mcp2221GpioController::connect(const std::shared_ptr<hid::HidBackend> &backend)
{
    // Opened by the tied bridge's HID path, never by its position in the listing.
    device_ = raw::open_hid_path(tie_.bridge.hid_path, backend);

    // This SRAM read only feeds the log line below.
    const auto sram_before = raw::get_sram_gp_settings(*device_);
    const std::set<int> managed = profile_.managed_mcp_pins();
    log("[connexion] Profil actif : " + profile_.id + " (broches gérées : " + format_list(managed)
        + "). État SRAM avant configuration : " + raw::format_gp_bytes(sram_before.raw_bytes));

    const raw::GpBytes flash = raw::read_flash_gp_settings(*device_);

    // The flash holds the level each pin powered up with; only BOOT0/RESET get a level of our choosing.
    std::array<int, 4> levels{};
    // Each pin starts at the value bit of its flash byte, then BOOT0/RESET are forced inactive.
    // E.g. flash value bits 0,1,0,0 with BOOT0=GP0 and RESET=GP2 give [BOOT0 inactive, 1, RESET
    // inactive, 0]. at() throws for a pin outside 0-3.
    for (std::size_t pin = 0; pin < 4; ++pin)
        levels[pin] = raw::gpio_bit_value(flash[pin]);
    if (profile_.bridge_drives_boot()) {
        if (profile_.boot0_pin)
            levels.at(static_cast<std::size_t>(*profile_.boot0_pin)) = config::BOOT0_INACTIVE_LEVEL;
        if (profile_.reset_pin)
            levels.at(static_cast<std::size_t>(*profile_.reset_pin)) = config::RESET_INACTIVE_LEVEL;
    }

    log("[connexion] GP0-GP3 lus en flash (source fiable) : " + raw::format_gp_bytes(flash)
        + " -> niveaux appliqués à la connexion : " + format_list(levels) + " (seules les broches "
        + format_list(managed)
        + " sont gérées par ce profil, les autres reçoivent leur valeur actuelle inchangée).");

    // All four pins become GPIO outputs in one exchange, so no pin is left as an input at an
    // unknown level.
    raw::configure_gpio_outputs(*device_, levels[0], levels[1], levels[2], levels[3]);

    const auto sram_after = raw::get_sram_gp_settings(*device_);
    log("[connexion] État SRAM après configuration : " + raw::format_gp_bytes(sram_after.raw_bytes));

    // Called last and noexcept, so a refused flash write never fails the connection.
    persist_boot_pins_safe_state();
}

void Mcp2221GpioController::sleep(double seconds) const
{
    sleep_(seconds);
}

// Both pins are required here, while release_safe_idle, ensure_reset_inactive and release_at_once
// each check only the pin they need.
bool Mcp2221GpioController::drives_boot_pins() const
{
    return profile_.bridge_drives_boot() && profile_.boot0_pin.has_value()
           && profile_.reset_pin.has_value();
}

// Copies the flash bytes and replaces only the BOOT0 and RESET bytes with output bytes at their
// inactive levels. It writes all four at once, then waits and rereads; a mismatch is only logged.
void Mcp2221GpioController::persist_boot_pins_safe_state() noexcept
{
    if (!drives_boot_pins())
        return;
    try {
        const auto boot0 = static_cast<std::size_t>(*profile_.boot0_pin);
        const auto reset = static_cast<std::size_t>(*profile_.reset_pin);
        const std::string b = std::to_string(boot0);
        const std::string r = std::to_string(reset);

        const raw::GpBytes current = raw::read_flash_gp_settings(*device_);
        raw::GpBytes desired = current;
        desired.at(boot0) = raw::gpio_output_byte(config::BOOT0_INACTIVE_LEVEL);
        desired.at(reset) = raw::gpio_output_byte(config::RESET_INACTIVE_LEVEL);

        // The bridge's flash endures a limited number of writes: never rewrite what is already there.
        if (desired == current) {
            log("[connexion] État de repos BOOT0/RESET déjà figé en mémoire flash NVRAM (gp" + b + "=0x"
                + raw::hex_byte(current[boot0]) + " gp" + r + "=0x" + raw::hex_byte(current[reset])
                + ") : aucune écriture nécessaire.");
            return;
        }

        log("[connexion] Flash NVRAM avant écriture de l'état de repos : " + raw::format_gp_bytes(current)
            + " -> demandé : " + raw::format_gp_bytes(desired) + " (BOOT0=GP" + b + " inactif, RESET=GP" + r
            + " inactif ; les 2 autres broches recopiées inchangées).");
        raw::write_flash_gp_settings(*device_, desired[0], desired[1], desired[2], desired[3]);

        sleep(config::ADVANCED_SETTLE_DELAY_S);
        const raw::GpBytes reread = raw::read_flash_gp_settings(*device_);
        // Only the two written pins are compared; the other two bytes were copied back unchanged.
        const bool taken = reread[boot0] == desired[boot0] && reread[reset] == desired[reset];
        log("[connexion] Flash NVRAM relue après écriture : " + raw::format_gp_bytes(reread)
            + (taken ? " -> état de repos BOOT0/RESET correctement figé."
                     : " -> ÉCART : l'état de repos n'a pas été pris en compte (le calculateur peut encore "
                       "redémarrer avec NRST non piloté)."));
    } catch (const std::exception &error) {
        // A flash must remain possible even when the bridge refuses the write.
        try {
            // log itself may throw, and an escaping exception would terminate this noexcept
            // function, hence the inner catch.
            log(std::string("[connexion] Impossible de figer l'état de repos BOOT0/RESET en mémoire flash NVRAM (")
                + error.what()
                + "). Non bloquant : le flash reste possible, mais le calculateur peut redémarrer avec NRST "
                  "non piloté.");
        } catch (...) {
        }
    } catch (...) {
    }
}

// Checked first under the lock by enter_bootloader and restart_application, so nothing is driven
// on a profile without both pins.
void Mcp2221GpioController::require_mcp_boot_control() const
{
    if (!drives_boot_pins())
        throw Mcp2221Error("Le système '" + profile_.id
                           + "' ne pilote pas BOOT0/RESET via le MCP2221 (entrée en bootloader manuelle attendue "
                             "— voir flash_worker).");
}

void Mcp2221GpioController::enter_bootloader()
{
    std::lock_guard lock(mutex_);
    require_mcp_boot_control();
    log("Passage en mode bootloader (BOOT0 actif + reset matériel)...");
    // BOOT0 gets its level, then a pause, before RESET is pulsed, so BOOT0 is settled when the
    // chip leaves reset.
    set_boot0(true);
    sleep(BOOT0_TO_RESET_DELAY_S);
    pulse_reset();
}

void Mcp2221GpioController::restart_application()
{
    std::lock_guard lock(mutex_);
    require_mcp_boot_control();
    log("Redémarrage du calculateur en mode application...");
    set_boot0(false);
    sleep(BOOT0_TO_RESET_DELAY_S);
    pulse_reset();
    // A second release with an SRAM readback log, so the restart ends with RESET confirmed
    // inactive.
    ensure_reset_inactive();
}

// Active, hold, inactive, then the settle delay, taken only on success. After release_at_once the
// hold still ends with set_reset(false), since only activation is refused.
void Mcp2221GpioController::pulse_reset()
{
    try {
        set_reset(true);
        sleep(config::RESET_PULSE_HOLD_S);
        set_reset(false);
    } catch (...) {
        // The failed exchange may still have pulled NRST low: never hand control back with the chip
        // held in reset.
        ensure_reset_inactive();
        throw;
    }
    sleep(config::BOOT_SETTLE_DELAY_S);
}

// Only an Mcp2221Error from BOOT0 is logged and passed over. ensure_reset_inactive sits left of &&
// so it runs even when BOOT0 failed; any other exception returns false.
bool Mcp2221GpioController::release_safe_idle() noexcept
{
    try {
        std::lock_guard lock(mutex_);
        if (!profile_.bridge_drives_boot() || !profile_.boot0_pin)
            return true;
        bool boot0_released = true;
        try {
            set_boot0(false);
        } catch (const Mcp2221Error &error) {
            // RESET matters more than BOOT0: go on and release it.
            boot0_released = false;
            try {
                log("[sortie] Échec de la remise au repos de BOOT0 (GP" + std::to_string(*profile_.boot0_pin)
                    + ") : " + error.what());
            } catch (...) {
            }
        }
        return ensure_reset_inactive() && boot0_released;
    } catch (...) {
        return false;
    }
}

// The lock is recursive, so this runs inside restart_application or release_safe_idle while they
// hold it. False means the bridge did not acknowledge the inactive level.
bool Mcp2221GpioController::ensure_reset_inactive() noexcept
{
    try {
        std::lock_guard lock(mutex_);
        if (!profile_.bridge_drives_boot() || !profile_.reset_pin)
            return true;
        const int reset = *profile_.reset_pin;
        try {
            set_reset(false);
        } catch (const Mcp2221Error &error) {
            log("[sortie] Échec de la remise au repos de RESET (GP" + std::to_string(reset) + ") : " + error.what());
            return false;
        }
        try {
            if (let_go_.load())
                return true; // leaving at once: no exchange that is not needed
            const auto sram = raw::get_sram_gp_settings(*device_);
            const std::uint8_t byte = sram.raw_bytes.at(static_cast<std::size_t>(reset));
            log("[sortie] RESET (GP" + std::to_string(reset) + ") laissé au repos : niveau demandé "
                + std::to_string(config::RESET_INACTIVE_LEVEL) + ", relecture SRAM 0x" + raw::hex_byte(byte)
                + " (bit de valeur = " + std::to_string(raw::gpio_bit_value(byte)) + ").");
        } catch (...) {
            // Diagnostic only: the bridge acknowledged the level.
        }
        return true;
    } catch (...) {
        return false;
    }
}

// let_go_ is set before waiting, so the thread holding the lock stops activating pins and frees it
// sooner. The lock is polled every 2 ms until the deadline, and what is left becomes the bound for
// the single exchange. E.g. budget 500 ms with the lock gained after 120 ms leaves about 380 ms. A
// thread already holding the recursive lock gets it at once.
bool Mcp2221GpioController::release_at_once(std::chrono::milliseconds budget) noexcept
{
    try {
        if (!profile_.bridge_drives_boot() || !profile_.boot0_pin)
            return true;
        const auto deadline = std::chrono::steady_clock::now() + budget;
        // The operation under way activates no pin from now on: it ends at its next exchange that would
        // (a RESET pulse under way still ends by releasing RESET).
        let_go_.store(true);
        std::unique_lock lock(mutex_, std::defer_lock);
        // Polled rather than timed: the lock is the recursive one every operation takes.
        while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(LOCK_POLL);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also gives up when the lock came too late to leave any time for the bridge's answer.
        if (!lock.owns_lock() || left.count() <= 0) {
            log("[sortie] Relâchement immédiat de BOOT0 et RESET impossible : le pont est resté occupé par "
                "l'opération en cours (délai de " + std::to_string(budget.count()) + " ms écoulé).");
            return false;
        }
        // RESET joins only when the profile has one; both levels go out in one command.
        std::map<int, int> levels{{*profile_.boot0_pin, config::BOOT0_INACTIVE_LEVEL}};
        if (profile_.reset_pin)
            levels[*profile_.reset_pin] = config::RESET_INACTIVE_LEVEL;
        try {
            raw::set_gpio_output_values(*device_, levels, static_cast<int>(left.count()));
        } catch (const std::exception &error) {
            log(std::string("[sortie] Relâchement immédiat de BOOT0 et RESET non confirmé par le pont : ")
                + diagnostic_str(error));
            return false;
        }
        try {
            log("[sortie] BOOT0 et RESET relâchés en une commande, confirmée par le pont.");
        } catch (...) {
        }
        return true;
    } catch (...) {
        return false;
    }
}

void Mcp2221GpioController::close() noexcept
{
    release_safe_idle();
}

// No let_go_ check and no restriction to managed pins; any raw failure becomes the communication
// error.
void Mcp2221GpioController::set_generic_outputs(const std::map<int, int> &pin_levels)
{
    std::lock_guard lock(mutex_);
    try {
        raw::set_gpio_output_values(*device_, pin_levels);
    } catch (...) {
        throw_with_cause(Mcp2221Error(MSG_COMMUNICATION_FAILED));
    }
}

void Mcp2221GpioController::set_generic_output(int pin, int level)
{
    set_pin(pin, level);
}

// Requires boot0_pin to be set; every caller checks the profile first.
void Mcp2221GpioController::set_boot0(bool active)
{
    if (active && let_go_.load())
        throw Mcp2221Error(MSG_LET_GO);
    set_pin(*profile_.boot0_pin, active ? config::BOOT0_ACTIVE_LEVEL : config::BOOT0_INACTIVE_LEVEL);
}

void Mcp2221GpioController::set_reset(bool active)
{
    if (active && let_go_.load())
        throw Mcp2221Error(MSG_LET_GO);
    set_pin(*profile_.reset_pin, active ? config::RESET_ACTIVE_LEVEL : config::RESET_INACTIVE_LEVEL);
}

// Locks itself so direct callers such as set_generic_output are serialized too; inside an
// operation it re-enters the recursive lock.
void Mcp2221GpioController::set_pin(int pin, int level)
{
    std::lock_guard lock(mutex_);
    try {
        raw::set_gpio_output_value(*device_, pin, level);
    } catch (...) {
        throw_with_cause(Mcp2221Error(MSG_COMMUNICATION_FAILED));
    }
}

// A no-op when no log callback was given.
void Mcp2221GpioController::log(const std::string &line) const
{
    if (log_)
        log_(line);
}

} // namespace flasher_core::mcp2221_control
