#include "flasher_core/flash_worker.h"

#include <algorithm>
#include <array>
#include <memory>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/hex.h"
#include "flasher_core/mcu_families.h"
#include "flasher_core/report_text.h"
#include "flasher_core/serial_link.h"

namespace flasher_core::flash_worker {

using stm32_bootloader::BootloaderCommandRefused;
using stm32_bootloader::BootloaderError;
using stm32_bootloader::Bytes;
using stm32_bootloader::CMD_EXTENDED_ERASE;

namespace {

const char FALLBACK_LINE[] =
    "Ce composant n'accepte pas la commande d'effacement étendue (0x44) — bascule automatique sur l'ancienne "
    "commande d'effacement (0x43, compatible avec la plupart des STM32F1).";

const char POWER_CYCLE_ADVICE[] = "coupe puis remets son alimentation pour lancer le nouveau firmware.";
const char ERASE_GEOMETRY_WARNING[] =
    "La géométrie de la mémoire flash de ce composant n'est pas connue du logiciel : l'effacement a pu toucher la "
    "mémoire au-delà du firmware (par exemple des données enregistrées en fin de flash).";

std::string readback_refused_message(std::uint32_t address)
{
    return "Le calculateur a refusé la relecture de sa mémoire flash (adresse 0x" + hex_digits(address, 8)
           + ") : le firmware est écrit mais n'a pas pu être vérifié.";
}

std::string verify_mismatch_message(std::uint32_t address)
{
    return "Échec de la vérification à l'adresse 0x" + hex_digits(address, 8)
           + " : les données relues ne correspondent pas au firmware envoyé.";
}

// A CRC that differs where the chip refuses to show its flash: nothing was read, so nothing is said of
// what it holds.
std::string checksum_mismatch_unread_message(std::uint32_t address)
{
    return "Échec de la vérification à l'adresse 0x" + hex_digits(address, 8)
           + " : la somme de contrôle calculée par le composant ne correspond pas au firmware envoyé, et le "
             "calculateur a refusé la relecture de cette zone.";
}

// One Get Checksum covers this much of the image: a mismatch is then looked for in 256 blocks at most.
constexpr std::size_t CHECKSUM_RANGE_BYTES = 64 * 1024;

// --- where a job stands ----------------------------------------------------------------------------------

// What the job has done to the unit so far: the exit steps and the failure messages follow from it.
struct JobState {
    explicit JobState(JobKind kind) : kind(kind) {}

    JobKind kind;
    Phase phase = Phase::connecting;
    std::optional<std::uint32_t> address; // block being written or read back
    bool erase_begun = false;             // from here on the application is no longer whole
    bool unverified = false;              // written whole, but the chip would not show it back
    bool finished = false;                // the job's change is complete
    // Where the exit steps left the unit; until they run, wherever the user or the chip put it.
    UnitPlace place = UnitPlace::not_restarted;

    bool unit_incomplete() const { return erase_begun && !finished; }
    UnitState unit() const
    {
        const FirmwareLeft firmware = !unit_incomplete() ? FirmwareLeft::untouched
                                      : unverified       ? FirmwareLeft::unverified
                                                         : FirmwareLeft::incomplete;
        return {firmware, place};
    }
    bool pins_unconfirmed() const { return place == UnitPlace::maybe_held_in_reset; }
    // What a failure means for the unit (report_text::unit_note); empty when there is nothing to add.
    std::string unit_note() const { return report_text::unit_note(kind, unit()); }
};

struct Reporter {
    LogFn log;
    PhaseFn phase;
    ProgressFn progress;
    TransferFn transfer;
    BootWaitFn boot_wait;
    ChipFn chip;

    explicit Reporter(const Callbacks &callbacks)
        : log(callbacks.log ? callbacks.log : LogFn([](const std::string &) {})),
          phase(callbacks.phase ? callbacks.phase : PhaseFn([](Phase) {})),
          progress(callbacks.progress ? callbacks.progress : ProgressFn([](double) {})),
          transfer(callbacks.transfer ? callbacks.transfer : TransferFn([](const TransferCount &) {})),
          boot_wait(callbacks.boot_wait ? callbacks.boot_wait : BootWaitFn([](const BootWait &) {})),
          chip(callbacks.chip ? callbacks.chip : ChipFn([](std::uint32_t) {}))
    {
    }
};

void stop_point(const ResolvedUnit &unit)
{
    if (unit.stop && unit.stop->requested())
        throw FlashInterrupted(report_text::interrupted_message());
}

bool is_mcp_gpio(const systems::SystemProfile &profile)
{
    return profile.bridge_drives_boot();
}

// --- the session -----------------------------------------------------------------------------------------

using SessionBody = std::function<void(Bootloader &bootloader)>;

// The exit steps: what the unit is left doing, given what the job did; what the bridge did not confirm
// goes into `state`. Returns the restart failure of a finished flash, if any.
std::optional<std::string> exit_steps(const ResolvedUnit &unit, Controller *ctrl, Bootloader *bootloader,
                                      JobState &state, const LogFn &log) noexcept
{
    std::optional<std::string> restart_failure;
    const bool restart = state.kind == JobKind::flash ? !state.unit_incomplete() : !state.erase_begun;
    const bool erase_done = state.kind == JobKind::erase && state.finished;
    try {
        if (is_mcp_gpio(unit.profile) && ctrl) {
            if (erase_done) {
                state.place = UnitPlace::stays_in_bootloader;
                log("Calculateur laissé en mode bootloader (BOOT0 toujours actif, non redémarré) : prêt pour un "
                    "nouveau flash immédiat, sans avoir à remettre BOOT0 manuellement.");
            } else if (restart) {
                try {
                    ctrl->restart_application();
                    state.place = UnitPlace::restarted;
                } catch (const std::exception &e) {
                    state.place = ctrl->release_safe_idle() ? UnitPlace::not_restarted : UnitPlace::maybe_held_in_reset;
                    if (state.pins_unconfirmed()) {
                        if (state.finished)
                            restart_failure = std::string("Le calculateur n'a pas redémarré. ")
                                              + mcp2221_control::RELEASE_UNCONFIRMED_ADVICE;
                        log(std::string("Le redémarrage du calculateur a échoué (") + e.what() + "). "
                            + mcp2221_control::RELEASE_UNCONFIRMED_ADVICE);
                    } else if (state.finished) {
                        restart_failure = std::string("Le calculateur n'a pas redémarré : ") + POWER_CYCLE_ADVICE;
                        log(std::string("Le redémarrage du calculateur a échoué (") + e.what()
                            + ") : BOOT0 et RESET relâchés ; " + POWER_CYCLE_ADVICE);
                    }
                }
            } else {
                // A partial or unverified image must not run: no RESET pulse, the chip stays in its bootloader.
                state.place = ctrl->release_safe_idle() ? UnitPlace::stays_in_bootloader : UnitPlace::maybe_held_in_reset;
                if (state.pins_unconfirmed())
                    log("Calculateur non redémarré. " + state.unit_note());
                else
                    log("Calculateur laissé en mode bootloader, non redémarré (BOOT0 et RESET relâchés sans "
                        "impulsion) : "
                        + state.unit_note());
            }
        } else if (bootloader) {
            if (erase_done) {
                state.place = UnitPlace::stays_in_bootloader;
                log("Calculateur laissé en mode bootloader (commande \"Go\" non envoyée) : prêt pour un nouveau "
                    "flash immédiat.");
            } else if (restart) {
                try {
                    bootloader->go(config::FLASH_START_ADDRESS);
                    state.place = UnitPlace::restarted;
                } catch (const std::exception &e) {
                    if (state.finished) {
                        restart_failure = std::string("Le calculateur n'a pas redémarré : ") + POWER_CYCLE_ADVICE;
                        log(std::string("La commande Go a échoué (") + e.what()
                            + ") : le calculateur n'a pas redémarré ; " + POWER_CYCLE_ADVICE);
                    }
                    // otherwise a dead line: the chip stays where it was
                }
            } else {
                state.place = UnitPlace::stays_in_bootloader;
                log(std::string("Calculateur laissé en mode bootloader (commande \"Go\" non envoyée) : ")
                    + state.unit_note());
            }
        }
    } catch (...) {
        // a log callback that fails must not keep the port open
    }
    return restart_failure;
}

void enter_bootloader(const ResolvedUnit &unit, Controller *ctrl, Bootloader &bootloader, JobState &state,
                      const Reporter &out)
{
    if (is_mcp_gpio(unit.profile)) {
        if (!ctrl)
            throw FlashError(FailureKind::bridge,
                             "Connexion au calculateur requise (bouton \"Se connecter\") avant de flasher.");
        try {
            ctrl->enter_bootloader();
        } catch (const mcp2221_control::Mcp2221Error &e) {
            throw_with_cause(FlashError(FailureKind::bridge, e.what()));
        }
        stop_point(unit);
        try {
            bootloader.init_sequence();
        } catch (const BootloaderError &e) {
            throw_with_cause(FlashError(FailureKind::bootloader, e.what()));
        }
        return;
    }
    const double timeout_s = unit.env.manual_boot_timeout_s;
    out.phase(Phase::waiting_for_manual_boot);
    state.phase = Phase::waiting_for_manual_boot;
    try {
        bootloader.init_sequence_manual(timeout_s, 0.3, [&](double elapsed) {
            out.boot_wait(BootWait{std::min(elapsed, timeout_s), timeout_s});
            stop_point(unit);
        });
    } catch (const BootloaderError &e) {
        throw_with_cause(FlashError(FailureKind::bootloader, e.what()));
    }
}

} // namespace

namespace {

// bridge_for_unit, listing the bridges with `options` when it has to.
std::optional<bridge_tie::Tie> tie_bridge(const UnitAccess &unit, const mcp2221_control::ControllerOptions &options,
                                          const LogFn &log)
{
    if (!unit.profile.uses_mcp2221_controller())
        return std::nullopt;
    if (unit.bridge)
        return unit.bridge;
    if (unit.controller && unit.controller->tie().port_device == unit.port_device)
        return unit.controller->tie();
    try {
        return mcp2221_control::bridge_for_port(unit.port_device, options, log);
    } catch (const mcp2221_control::Mcp2221Error &e) {
        throw_with_cause(FlashError(FailureKind::bridge, e.what()));
    }
}

} // namespace

std::optional<bridge_tie::Tie> bridge_for_unit(const UnitAccess &unit, const LogFn &log)
{
    return tie_bridge(unit, mcp2221_control::controller_options(unit.env.platform), log);
}

ResolvedUnit resolve_unit(const UnitAccess &access, const LogFn &log)
{
    ResolvedUnit unit;
    unit.port_device = access.port_device;
    unit.profile = access.profile;
    unit.stop = access.stop;
    unit.env = access.env;
    // The generic modes never touch a bridge, whatever the caller passed.
    const mcp2221_control::ControllerOptions options = mcp2221_control::controller_options(access.env.platform);
    unit.bridge = tie_bridge(access, options, log);
    if (unit.bridge) {
        if (access.controller && access.controller->tie().bridge.hid_path == unit.bridge->bridge.hid_path)
            unit.controller = access.controller;
        else if (access.controller)
            unit.other_connection = access.controller->tie();
        unit.bridge_options = options;
    }
    return unit;
}

namespace {

// Runs `body` between the session's entry and its exit steps; returns the restart failure, if any.
std::optional<std::string> run_session(const ResolvedUnit &unit, JobState &state, const Reporter &out,
                                       const SessionBody &body)
{
    Controller *ctrl = unit.controller;
    std::unique_ptr<Controller> temporary;
    if (unit.bridge && !ctrl) {
        if (unit.other_connection)
            out.log("[connexion] La connexion ouverte est celle du " + unit.other_connection->bridge_text()
                    + " ; l'interface " + unit.port_device + " est sur le " + unit.bridge->bridge_text()
                    + " : connexion temporaire à celui-ci.");
        try {
            temporary = std::make_unique<Controller>(unit.profile, *unit.bridge, out.log, unit.bridge_options);
        } catch (const mcp2221_control::Mcp2221Error &e) {
            throw_with_cause(FlashError(FailureKind::bridge, e.what()));
        }
        ctrl = temporary.get();
    }
    if (unit.stop && ctrl && is_mcp_gpio(unit.profile))
        unit.stop->hold_unit([ctrl]() noexcept {
            return ctrl->release_at_once(std::chrono::milliseconds(mcp2221_raw::READ_TIMEOUT_MS));
        });

    std::unique_ptr<serial_link::SerialLink> port;
    std::unique_ptr<Bootloader> bootloader;
    auto leave = [&]() noexcept {
        const auto restart_failure = exit_steps(unit, ctrl, bootloader.get(), state, out.log);
        if (port) {
            try {
                port->close();
            } catch (...) {
            }
        }
        if (unit.stop)
            unit.stop->unhold_unit();
        // A temporary controller is dropped without close(): its pins stay as the exit steps left them.
        temporary.reset();
        return restart_failure;
    };

    try {
        stop_point(unit);
        try {
            port = unit.env.platform.open_serial_link(unit.port_device);
        } catch (const std::exception &e) {
            throw_with_cause(FlashError(FailureKind::serial_port, "Impossible d'ouvrir le port " + unit.port_device + " : " + e.what()));
        }
        bootloader = std::make_unique<Bootloader>(*port, out.log);
        bootloader->set_clock(unit.env.platform.seconds_clock(), unit.env.platform.seconds_sleep());
        enter_bootloader(unit, ctrl, *bootloader, state, out);
        stop_point(unit);
        body(*bootloader);
    } catch (...) {
        leave();
        throw;
    }
    return leave();
}

// The failure being handled, in the user's words: what it means for the unit, where the job stood, what
// it left, and the cause kept. A job's own failure and the bootloader's keep their message; a vanished
// serial link says so; a partial image or erase says the unit must be done again. Anything else passes
// unchanged (an unexpected error).
[[noreturn]] void rethrow_for_user(const JobState &state, const LogFn &log)
{
    const UnitState left = state.unit();
    const auto located = [&](auto error) {
        error.phase = state.phase;
        error.address = state.address;
        error.unit = left;
        return error;
    };
    const auto said = [&](const std::string &sentence) { return report_text::with_unit_note(sentence, state.kind, left); };
    try {
        throw;
    } catch (const FlashInterrupted &e) {
        log(report_text::interrupted_line(state.phase));
        throw_with_cause(located(FlashInterrupted(said(e.what()))));
    } catch (const FlashError &e) {
        throw_with_cause(located(FlashError(e.kind(), said(e.what()))));
    } catch (const BootloaderError &e) {
        throw_with_cause(located(FlashError(FailureKind::bootloader, said(e.what()))));
    } catch (const serial_link::SerialLinkError &) {
        throw_with_cause(
            located(FlashError(FailureKind::link_lost, said(report_text::link_lost_message(state.phase, state.address)))));
    } catch (const mcp2221_control::Mcp2221Error &e) {
        throw_with_cause(located(FlashError(FailureKind::bridge, said(e.what()))));
    }
}

// --- the flash's steps -----------------------------------------------------------------------------------

struct ErasePlan {
    std::vector<mcu_families::EraseUnit> units;
    bool geometry_known = true;
};

ErasePlan plan_erase(const systems::SystemProfile &profile, std::uint64_t length, std::optional<std::uint32_t> chip_id,
                     const LogFn &log)
{
    ErasePlan plan;
    try {
        if (profile.mcu_family) {
            plan.units = mcu_families::units_for_length(*profile.mcu_family, static_cast<std::int64_t>(length),
                                                        chip_id);
            const auto *family = mcu_families::find_family(*profile.mcu_family);
            plan.geometry_known = !chip_id || (family && family->variant_for_id(*chip_id));
        } else {
            detail::check_generic_firmware_size(length, chip_id, log);
            plan.units = mcu_families::units_for_length_generic(static_cast<std::int64_t>(length), chip_id);
            plan.geometry_known = chip_id && mcu_families::variant_for_chip_id(*chip_id);
        }
    } catch (const std::invalid_argument &e) {
        throw_with_cause(FlashError(FailureKind::image_too_large, e.what()));
    }
    return plan;
}

std::vector<int> numbers_of(const std::vector<mcu_families::EraseUnit> &units)
{
    std::vector<int> numbers;
    numbers.reserve(units.size());
    for (const auto &unit : units)
        numbers.push_back(unit.number);
    return numbers;
}

// Erases `units`, the image's units that do not hold it already (all of them unless some were compared).
void erase_for_image(Bootloader &bootloader, const std::vector<mcu_families::EraseUnit> &units, bool geometry_known,
                     std::uint64_t length, JobState &state, const Reporter &out)
{
    if (units.empty()) {
        out.log("Aucun secteur/page à effacer : la mémoire du composant contient déjà ce firmware.");
        return;
    }
    out.phase(Phase::erasing_image_units);
    const std::vector<int> numbers = numbers_of(units);
    const std::string listed = stm32_bootloader::detail::format_number_list(numbers);
    if (geometry_known)
        out.log("Secteurs/pages de flash à effacer pour ce firmware (" + std::to_string(length) + " octets) : " + listed
                + " (le reste de la mémoire n'est pas touché).");
    else
        out.log("Secteurs/pages de flash à effacer pour ce firmware (" + std::to_string(length) + " octets) : " + listed
                + " (géométrie du composant inconnue : l'effacement peut toucher la mémoire au-delà du firmware).");
    state.phase = Phase::erasing_image_units;
    state.erase_begun = true;
    detail::sectors_erase_with_fallback(bootloader, numbers, out.log);
}

// Which of the image's erase units already hold it, by the chip's CRC of each (Get Checksum) against the
// image's: those are neither erased nor written. A unit the image covers in part is never left out (its
// erase also clears the bytes beyond the image), nor is one whose CRC the chip refuses, garbles or keeps
// to itself. A refusal of the command itself, an answer that is not one, or silence ends the comparison:
// the remaining units are erased and written as if it had not been made. Nothing is erased here.
std::vector<bool> find_unchanged_units(Bootloader &bootloader, const std::vector<mcu_families::EraseUnit> &units,
                                       const Bytes &image, std::uint64_t length, const ResolvedUnit &unit,
                                       JobState &state, const Reporter &out)
{
    out.phase(Phase::comparing);
    out.log("Comparaison de la mémoire du composant avec le firmware (somme de contrôle de chaque secteur/page)...");
    state.phase = Phase::comparing;
    std::vector<bool> unchanged(units.size(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        stop_point(unit);
        const auto &place = units[i];
        if (std::uint64_t{place.offset} + place.bytes > length)
            continue; // covered in part
        const std::uint32_t address = config::FLASH_START_ADDRESS + place.offset;
        state.address = address;
        std::uint32_t chip_crc = 0;
        try {
            chip_crc = bootloader.get_checksum(address, place.bytes);
        } catch (const BootloaderCommandRefused &e) {
            if (e.command == stm32_bootloader::CMD_GET_CHECKSUM) {
                out.log("[comparaison] Somme de contrôle refusée par le bootloader (" + std::string(e.what())
                        + ") — les secteurs/pages restants sont effacés et réécrits.");
                break;
            }
            out.log("[comparaison] Somme de contrôle refusée par le bootloader à l'adresse 0x" + hex_digits(address, 8)
                    + " (" + e.what() + ") — secteur/page " + std::to_string(place.number) + " effacé et réécrit.");
            continue;
        } catch (const BootloaderError &e) {
            out.log("[comparaison] Somme de contrôle inutilisable à l'adresse 0x" + hex_digits(address, 8) + " ("
                    + e.what() + ") — ce secteur/page et les suivants sont effacés et réécrits.");
            break;
        }
        unchanged[i] = chip_crc == stm32_bootloader::stm32_crc(std::span(image.data() + place.offset, place.bytes));
    }
    state.address.reset();
    stop_point(unit);

    std::vector<int> kept;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (unchanged[i])
            kept.push_back(units[i].number);
    if (kept.empty())
        out.log("Aucun secteur/page identique au firmware : tous sont effacés et réécrits.");
    else
        out.log(std::to_string(kept.size()) + " secteur(s)/page(s) sur " + std::to_string(units.size())
                + " déjà identique(s) au firmware, ni effacé(s) ni réécrit(s) : "
                + stm32_bootloader::detail::format_number_list(kept) + ".");
    return unchanged;
}

// The blocks that lie in the units to write; every block lies in one unit (units are whole blocks).
std::vector<detail::Block> blocks_to_write(const std::vector<detail::Block> &blocks,
                                           const std::vector<mcu_families::EraseUnit> &units,
                                           const std::vector<bool> &unchanged)
{
    std::vector<detail::Block> kept;
    kept.reserve(blocks.size());
    std::size_t u = 0;
    for (const auto &block : blocks) {
        while (u < units.size() && std::uint64_t{units[u].offset} + units[u].bytes <= block.offset)
            ++u;
        if (u >= units.size() || !unchanged[u])
            kept.push_back(block);
    }
    return kept;
}

void write_blocks(Bootloader &bootloader, const std::vector<detail::Block> &blocks, std::uint64_t total,
                  double write_share, const ResolvedUnit &unit, JobState &state, const Reporter &out)
{
    out.phase(Phase::writing);
    state.phase = Phase::writing;
    std::uint64_t written = 0;
    const std::string total_text = std::to_string(total);
    std::string line;
    for (const auto &block : blocks) {
        stop_point(unit);
        const std::uint32_t address = config::FLASH_START_ADDRESS + block.offset;
        state.address = address;
        // The targeted erase left these bytes at 0xFF already; verification still reads them.
        if (!detail::is_erased(block.filled))
            bootloader.write_memory_block(address, block.filled);
        written += block.raw.size();
        out.progress(static_cast<double>(written) / static_cast<double>(total) * write_share);
        out.transfer(TransferCount{TransferStep::writing, written, total});
        line.assign("Écriture : ");
        line.append(std::to_string(written)).append("/").append(total_text).append(" octets (");
        line.append(std::to_string(written * 100 / total)).append(" %)");
        out.log(line);
    }
    state.address.reset();
}

// Reads every block back. A refusal, of the very first block too, leaves the firmware unconfirmed: a
// chip under read-out protection would have refused the erase and the write as well, so a chip that took
// them and then will not show what it holds is not known to be protected.
// `start`: where the bar stands when verification begins; it fills the rest.
void verify_blocks(Bootloader &bootloader, const std::vector<detail::Block> &blocks, std::uint64_t total, double start,
                   const ResolvedUnit &unit, JobState &state, FlashResult &result, const Reporter &out)
{
    out.phase(Phase::verifying);
    out.log("Vérification du contenu écrit...");
    state.phase = Phase::verifying;
    std::uint64_t checked = 0;
    std::array<std::uint8_t, stm32_bootloader::MAX_BLOCK_SIZE> readback{};
    for (const auto &block : blocks) {
        stop_point(unit);
        const std::uint32_t address = config::FLASH_START_ADDRESS + block.offset;
        state.address = address;
        const std::span<std::uint8_t> into(readback.data(), block.filled.size());
        try {
            bootloader.read_memory_into(address, into);
        } catch (const BootloaderCommandRefused &) {
            state.unverified = true;
            if (checked > 0)
                throw_with_cause(FlashError(FailureKind::bootloader, "Échec de la vérification à l'adresse 0x" + hex_digits(address, 8)
                                            + " : le calculateur a refusé la relecture de ce bloc après avoir relu "
                                              "les précédents."));
            throw_with_cause(FlashUnverified(readback_refused_message(address)));
        }
        if (!std::equal(block.raw.begin(), block.raw.end(), into.begin()))
            throw FlashError(FailureKind::verify_mismatch, verify_mismatch_message(address));
        checked += block.raw.size();
        out.progress(start + static_cast<double>(checked) / static_cast<double>(total) * (1.0 - start));
        out.transfer(TransferCount{TransferStep::verifying, checked, total});
    }
    state.address.reset();
    result.verified = true;
    result.verification = Verification::read_back;
    out.log("Vérification réussie : le contenu de la flash correspond au fichier .bin.");
}

// Whether the chip's Get lists Get Checksum. Asked silently: the log of a chip without it stays as it was.
bool chip_offers_checksum(Bootloader &bootloader)
{
    try {
        const auto info = bootloader.get();
        return std::find(info.supported_commands.begin(), info.supported_commands.end(),
                         stm32_bootloader::CMD_GET_CHECKSUM)
               != info.supported_commands.end();
    } catch (const BootloaderError &) {
        return false; // the read-back decides what the chip allows
    }
}

// Reads `range` back: the address of its first block that differs from the image, none when all match.
// A refusal or a failure of a read reaches the caller.
std::optional<std::uint32_t> first_differing_block(Bootloader &bootloader, std::span<const detail::Block> range)
{
    std::array<std::uint8_t, stm32_bootloader::MAX_BLOCK_SIZE> readback{};
    for (const auto &block : range) {
        const std::uint32_t address = config::FLASH_START_ADDRESS + block.offset;
        const std::span<std::uint8_t> into(readback.data(), block.filled.size());
        bootloader.read_memory_into(address, into);
        if (!std::equal(block.raw.begin(), block.raw.end(), into.begin()))
            return address;
    }
    return std::nullopt;
}

// The chip's CRC of `range` differs from the image's: a failure at the first block whose read-back
// differs. When every block reads back equal, the chip's CRC cannot be trusted: this says so and returns.
void confirm_checksum_mismatch(Bootloader &bootloader, std::span<const detail::Block> range, const Reporter &out)
{
    const std::uint32_t address = config::FLASH_START_ADDRESS + range.front().offset;
    std::optional<std::uint32_t> differing;
    try {
        differing = first_differing_block(bootloader, range);
    } catch (const BootloaderCommandRefused &) {
        throw_with_cause(FlashError(FailureKind::verify_mismatch, checksum_mismatch_unread_message(address)));
    }
    if (differing)
        throw FlashError(FailureKind::verify_mismatch, verify_mismatch_message(*differing));
    out.log("[vérification] La somme de contrôle du composant à l'adresse 0x" + hex_digits(address, 8)
            + " ne correspond pas au firmware, mais la relecture de cette zone y correspond : somme de contrôle du "
              "composant non fiable — vérification par relecture de la mémoire.");
}

// `unusable`: the chip refused, garbled or did not give a CRC, or gave one that its own flash contradicts;
// the caller then verifies by reading back, and the read-back decides.
enum class ChecksumOutcome { verified, unusable };

// Compares the chip's CRC of each written range with the image's: a few exchanges per range in place of
// reading every byte back. A CRC that differs is only a failure once the read-back shows a block that
// differs: the failure names that block.
ChecksumOutcome verify_by_checksum(Bootloader &bootloader, const std::vector<detail::Block> &blocks,
                                   std::uint64_t total, double start, const ResolvedUnit &unit, JobState &state,
                                   FlashResult &result, const Reporter &out)
{
    out.phase(Phase::verifying);
    out.log("Vérification du contenu écrit (somme de contrôle calculée par le composant)...");
    state.phase = Phase::verifying;
    constexpr std::size_t blocks_per_range = CHECKSUM_RANGE_BYTES / config::WRITE_BLOCK_SIZE;
    std::uint64_t checked = 0;
    for (std::size_t first = 0; first < blocks.size(); first += blocks_per_range) {
        stop_point(unit);
        const std::span<const detail::Block> range(blocks.data() + first,
                                                   std::min(blocks_per_range, blocks.size() - first));
        const std::uint32_t address = config::FLASH_START_ADDRESS + range.front().offset;
        state.address = address;
        const auto begin = range.front().filled.data();
        const auto end = range.back().filled.data() + range.back().filled.size();
        const std::span<const std::uint8_t> bytes(begin, static_cast<std::size_t>(end - begin));
        std::uint32_t chip_crc = 0;
        try {
            chip_crc = bootloader.get_checksum(address, static_cast<std::uint32_t>(bytes.size()));
        } catch (const BootloaderCommandRefused &e) {
            out.log("[vérification] Somme de contrôle refusée par le bootloader à l'adresse 0x" + hex_digits(address, 8)
                    + " (" + e.what() + ") — vérification par relecture de la mémoire.");
            state.address.reset();
            return ChecksumOutcome::unusable;
        } catch (const BootloaderError &e) {
            // An altered answer, or none: the line is clean again at the next command.
            out.log("[vérification] Somme de contrôle inutilisable à l'adresse 0x" + hex_digits(address, 8) + " ("
                    + e.what() + ") — vérification par relecture de la mémoire.");
            state.address.reset();
            return ChecksumOutcome::unusable;
        }
        if (chip_crc != stm32_bootloader::stm32_crc(bytes)) {
            confirm_checksum_mismatch(bootloader, range, out);
            state.address.reset();
            return ChecksumOutcome::unusable;
        }
        for (const auto &block : range)
            checked += block.raw.size();
        out.progress(start + static_cast<double>(checked) / static_cast<double>(total) * (1.0 - start));
        out.transfer(TransferCount{TransferStep::verifying, checked, total});
    }
    state.address.reset();
    result.verified = true;
    result.verification = Verification::checksum;
    out.log("Vérification réussie : le contenu de la flash correspond au fichier .bin.");
    return ChecksumOutcome::verified;
}

} // namespace

// --- pieces ----------------------------------------------------------------------------------------------

namespace detail {

Bytes pad_to_multiple_of_4(Bytes block)
{
    while (block.size() % 4 != 0)
        block.push_back(0xFF);
    return block;
}

std::vector<Block> chunk_firmware(const Bytes &image, std::size_t length)
{
    std::vector<Block> blocks;
    blocks.reserve((length + config::WRITE_BLOCK_SIZE - 1) / config::WRITE_BLOCK_SIZE);
    for (std::size_t offset = 0; offset < length; offset += config::WRITE_BLOCK_SIZE) {
        const std::size_t raw = std::min<std::size_t>(config::WRITE_BLOCK_SIZE, length - offset);
        const std::size_t filled = std::min<std::size_t>((raw + 3) / 4 * 4, image.size() - offset);
        blocks.push_back({static_cast<std::uint32_t>(offset), std::span(image.data() + offset, raw),
                          std::span(image.data() + offset, filled)});
    }
    return blocks;
}

bool is_erased(std::span<const std::uint8_t> block)
{
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::optional<std::uint32_t> read_chip_id(Bootloader &bootloader, const LogFn &log)
{
    try {
        const std::uint32_t chip_id = bootloader.get_id();
        log("Identifiant du composant STM32 : 0x" + hex_digits(chip_id, 4) + " (information uniquement).");
        return chip_id;
    } catch (const BootloaderError &e) {
        log(std::string("Impossible de lire l'identifiant du composant (") + e.what() + "). On continue.");
        return std::nullopt;
    }
}

void check_generic_firmware_size(std::uint64_t firmware_length, std::optional<std::uint32_t> chip_id,
                                 const LogFn &log)
{
    if (!chip_id)
        return;
    const auto *variant = mcu_families::variant_for_chip_id(*chip_id);
    if (!variant) {
        log("Identifiant du composant (0x" + hex_digits(*chip_id, 4)
            + ") non répertorié : impossible de vérifier la taille du firmware par rapport à la capacité réelle du "
              "composant.");
        return;
    }
    try {
        mcu_families::check_firmware_fits(static_cast<std::int64_t>(firmware_length),
                                          static_cast<std::int64_t>(variant->max_flash_bytes), variant->label);
    } catch (const std::invalid_argument &e) {
        throw_with_cause(FlashError(FailureKind::image_too_large, e.what()));
    }
}

void mass_erase_with_fallback(Bootloader &bootloader, const LogFn &log)
{
    try {
        bootloader.extended_erase_mass();
    } catch (const BootloaderCommandRefused &e) {
        if (e.command != CMD_EXTENDED_ERASE)
            throw;
        log(FALLBACK_LINE);
        bootloader.erase_mass_legacy();
    }
}

void sectors_erase_with_fallback(Bootloader &bootloader, const std::vector<int> &sectors, const LogFn &log)
{
    try {
        bootloader.extended_erase_sectors(sectors);
    } catch (const BootloaderCommandRefused &e) {
        if (e.command != CMD_EXTENDED_ERASE)
            throw;
        log(FALLBACK_LINE);
        bootloader.erase_pages_legacy(sectors);
    }
}

} // namespace detail

// --- the two jobs ----------------------------------------------------------------------------------------

FlashResult flash_firmware(const FlashRequest &request, const ResolvedUnit &unit, const Callbacks &callbacks)
{
    const Reporter out(callbacks);

    Bytes firmware = firmware_image::read_firmware(request.bin_path);
    const std::uint64_t total = firmware.size();
    out.log("Firmware chargé : " + std::to_string(total) + " octets depuis " + request.bin_path.toStdString());
    firmware_image::check_image_start(firmware, request.image_check, out.log);
    out.phase(Phase::connecting);
    // Filled in place: read_firmware left room for it, so the image stays a single copy.
    firmware = detail::pad_to_multiple_of_4(std::move(firmware));
    const auto blocks = detail::chunk_firmware(firmware, total);

    FlashResult result;
    JobState state(JobKind::flash);
    try {
        result.restart_failure = run_session(unit, state, out, [&](Bootloader &bootloader) {
            out.phase(Phase::reading_chip_info);
            state.phase = Phase::reading_chip_info;
            result.chip_id = detail::read_chip_id(bootloader, out.log);
            if (result.chip_id)
                out.chip(*result.chip_id);

            const ErasePlan plan = plan_erase(unit.profile, total, result.chip_id, out.log);
            if (!plan.geometry_known)
                result.erase_warning = ERASE_GEOMETRY_WARNING;
            stop_point(unit);
            // Units are compared only where their places are known: on a guessed geometry, a unit left out
            // could lie inside one that is erased.
            const bool compare = request.unchanged_units == UnchangedUnits::skip && plan.geometry_known;
            const bool checksum = (request.verify || compare) && chip_offers_checksum(bootloader);
            std::vector<bool> unchanged(plan.units.size(), false);
            if (compare && checksum)
                unchanged = find_unchanged_units(bootloader, plan.units, firmware, total, unit, state, out);
            std::vector<mcu_families::EraseUnit> to_erase;
            for (std::size_t i = 0; i < plan.units.size(); ++i)
                if (!unchanged[i])
                    to_erase.push_back(plan.units[i]);
            result.image_units = plan.units.size();
            result.unchanged_units = plan.units.size() - to_erase.size();
            erase_for_image(bootloader, to_erase, plan.geometry_known, total, state, out);

            const auto writing = result.unchanged_units ? blocks_to_write(blocks, plan.units, unchanged) : blocks;
            std::uint64_t to_write = 0;
            for (const auto &block : writing)
                to_write += block.raw.size();
            // The bar counts the work done: the share of writing shrinks with what is left to write.
            const double full_share = request.verify ? 0.7 : 1.0;
            const double write_share =
                to_write == total ? full_share
                                  : full_share * (static_cast<double>(to_write) / static_cast<double>(total));
            if (!writing.empty())
                write_blocks(bootloader, writing, to_write, write_share, unit, state, out);
            result.bytes_written = to_write;
            if (request.verify) {
                if (!checksum
                    || verify_by_checksum(bootloader, blocks, total, write_share, unit, state, result, out)
                           == ChecksumOutcome::unusable)
                    verify_blocks(bootloader, blocks, total, write_share, unit, state, result, out);
            }

            state.finished = true;
            out.phase(Phase::done);
            out.progress(1.0);
        });
    } catch (...) {
        rethrow_for_user(state, out.log);
    }
    if (result.restart_failure && state.pins_unconfirmed())
        out.log(std::string("Flash terminé avec succès, mais le calculateur n'a pas redémarré. ")
                + mcp2221_control::RELEASE_UNCONFIRMED_ADVICE);
    else if (result.restart_failure)
        out.log(std::string("Flash terminé avec succès, mais le calculateur n'a pas redémarré : ") + POWER_CYCLE_ADVICE);
    else
        out.log("Flash terminé avec succès. Le calculateur redémarre sur le nouveau firmware.");
    return result;
}

void erase_only(const ResolvedUnit &unit, const Callbacks &callbacks)
{
    const Reporter out(callbacks);
    out.phase(Phase::connecting);
    JobState state(JobKind::erase);
    try {
        run_session(unit, state, out, [&](Bootloader &bootloader) {
            out.phase(Phase::reading_chip_info);
            state.phase = Phase::reading_chip_info;
            if (const auto chip_id = detail::read_chip_id(bootloader, out.log))
                out.chip(*chip_id);
            out.progress(0.1);
            stop_point(unit);
            out.phase(Phase::mass_erasing);
            state.phase = Phase::mass_erasing;
            state.erase_begun = true;
            detail::mass_erase_with_fallback(bootloader, out.log);
            state.finished = true;
            out.progress(1.0);
            out.phase(Phase::done);
            out.log("Effacement complet terminé avec succès.");
        });
    } catch (...) {
        rethrow_for_user(state, out.log);
    }
}

FlashResult flash_firmware(const FlashRequest &request, const Callbacks &callbacks)
{
    return flash_firmware(request, resolve_unit(request.unit, callbacks.log), callbacks);
}

void erase_only(const EraseRequest &request, const Callbacks &callbacks)
{
    erase_only(resolve_unit(request.unit, callbacks.log), callbacks);
}

} // namespace flasher_core::flash_worker
