#include "flasher_core/flash_worker.h"

#include <QFile>
#include <cstdio>
#include <memory>

#include "flasher_core/config.h"
#include "flasher_core/errors.h"
#include "flasher_core/hex.h"
#include "flasher_core/mcu_families.h"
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

const char VERIFY_SKIPPED_REASON[] =
    "Le calculateur a refusé la relecture de sa mémoire flash pour vérification (probablement une protection de "
    "lecture active sur ce composant). L'écriture elle-même s'est terminée sans erreur ; seule cette relecture de "
    "contrôle n'a pas pu être effectuée.";

std::string whole_seconds(double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", seconds);
    return buf;
}

void log_line(const LogFn &log, const std::string &line)
{
    if (log)
        log(line);
}

bool is_mcp_gpio(const systems::SystemProfile &profile)
{
    return profile.bridge_drives_boot();
}

// Runs the job and turns a bootloader failure that escaped the session into a FlashError with the same
// message; FlashError and every other failure pass unchanged.
template <typename Fn>
auto converting_bootloader_errors(Fn &&fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const BootloaderError &e) {
        throw_with_cause(FlashError(e.what()));
    }
}

Bytes read_firmware(const QString &bin_path)
{
    QFile file(bin_path);
    if (!file.open(QIODevice::ReadOnly))
        throw FlashError("Impossible de lire le fichier firmware : " + file.errorString().toStdString());
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FlashError("Impossible de lire le fichier firmware : " + file.errorString().toStdString());
    return Bytes(content.begin(), content.end());
}

} // namespace

namespace detail {

Bytes pad_to_multiple_of_4(Bytes block)
{
    while (block.size() % 4 != 0)
        block.push_back(0xFF);
    return block;
}

std::vector<Block> chunk_firmware(const Bytes &data)
{
    std::vector<Block> blocks;
    const std::size_t size = config::WRITE_BLOCK_SIZE;
    for (std::size_t offset = 0; offset < data.size(); offset += size) {
        const std::size_t end = std::min(data.size(), offset + size);
        Bytes raw(data.begin() + static_cast<std::ptrdiff_t>(offset), data.begin() + static_cast<std::ptrdiff_t>(end));
        blocks.push_back({static_cast<std::uint32_t>(offset), raw, pad_to_multiple_of_4(raw)});
    }
    return blocks;
}

void bootloader_session(const std::string &port_device, const systems::SystemProfile &profile, const LogFn &log,
                        int mcp2221_devnum, Controller *controller, const PhaseFn &phase, bool restart_after,
                        const SessionEnvironment &env, const SessionBody &body)
{
    const PhaseFn report_phase = phase ? phase : PhaseFn([](const std::string &) {});

    // The generic modes never touch a bridge, whatever the caller passed.
    Controller *ctrl = profile.uses_mcp2221_controller() ? controller : nullptr;
    std::unique_ptr<Controller> temporary;
    if (profile.uses_mcp2221_controller() && !ctrl) {
        try {
            temporary = std::make_unique<Controller>(profile, mcp2221_devnum, log,
                                                      mcp2221_control::controller_options(env.platform));
        } catch (const mcp2221_control::Mcp2221Error &e) {
            throw_with_cause(FlashError(e.what()));
        }
        ctrl = temporary.get();
    }

    std::unique_ptr<serial_link::SerialLink> port;
    std::unique_ptr<Bootloader> bootloader;

    auto exit_steps = [&]() noexcept {
        if (is_mcp_gpio(profile) && ctrl) {
            if (restart_after) {
                try {
                    ctrl->restart_application();
                } catch (...) {
                    ctrl->release_safe_idle();
                }
            } else {
                log_line(log, "Calculateur laissé en mode bootloader (BOOT0 toujours actif, non redémarré) : prêt "
                              "pour un nouveau flash immédiat, sans avoir à remettre BOOT0 manuellement.");
            }
        } else if (bootloader) {
            if (restart_after) {
                try {
                    bootloader->go(config::FLASH_START_ADDRESS);
                } catch (...) {
                    // a dead line: the chip stays where it was
                }
            } else {
                log_line(log, "Calculateur laissé en mode bootloader (commande \"Go\" non envoyée) : prêt pour un "
                              "nouveau flash immédiat.");
            }
        }
        if (port) {
            try {
                port->close();
            } catch (...) {
            }
        }
        // A temporary controller is dropped without close(): its pins stay as the steps above left them.
        temporary.reset();
    };

    try {
        try {
            port = env.platform.open_serial_link(port_device);
        } catch (const std::exception &e) {
            throw_with_cause(FlashError("Impossible d'ouvrir le port " + port_device + " : " + e.what()));
        }
        bootloader = std::make_unique<Bootloader>(*port, log);
        bootloader->set_clock(env.platform.seconds_clock(), env.platform.seconds_sleep());

        if (is_mcp_gpio(profile)) {
            if (!ctrl)
                throw FlashError(
                    "Connexion au calculateur requise (bouton \"Se connecter\") avant de flasher.");
            ctrl->enter_bootloader(); // a bridge failure leaves as the bridge's own error
            try {
                bootloader->init_sequence();
            } catch (const BootloaderError &e) {
                throw_with_cause(FlashError(e.what()));
            }
        } else {
            report_phase("En attente : mets le calculateur en mode bootloader...");
            const std::string window = whole_seconds(env.manual_boot_timeout_s);
            try {
                bootloader->init_sequence_manual(env.manual_boot_timeout_s, 0.3, [&](double elapsed) {
                    report_phase("En attente du bootloader... (" + whole_seconds(elapsed) + "s / " + window + "s)");
                });
            } catch (const BootloaderError &e) {
                throw_with_cause(FlashError(e.what()));
            }
        }
        body(ctrl, *bootloader);
    } catch (...) {
        exit_steps();
        throw;
    }
    exit_steps();
}

std::optional<std::uint32_t> read_chip_id(Bootloader &bootloader, const LogFn &log)
{
    try {
        const std::uint32_t chip_id = bootloader.get_id();
        log_line(log, "Identifiant du composant STM32 : 0x" + hex_digits(chip_id, 4) + " (information uniquement).");
        return chip_id;
    } catch (const BootloaderError &e) {
        log_line(log, std::string("Impossible de lire l'identifiant du composant (") + e.what() + "). On continue.");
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
        log_line(log, "Identifiant du composant (0x" + hex_digits(*chip_id, 4) +
                          ") non répertorié : impossible de vérifier la taille du firmware par rapport à la "
                          "capacité réelle du composant.");
        return;
    }
    try {
        mcu_families::check_firmware_fits(static_cast<std::int64_t>(firmware_length),
                                          static_cast<std::int64_t>(variant->max_flash_bytes), variant->label);
    } catch (const std::invalid_argument &e) {
        throw_with_cause(FlashError(e.what()));
    }
}

void mass_erase_with_fallback(Bootloader &bootloader, const LogFn &log)
{
    try {
        bootloader.extended_erase_mass();
    } catch (const BootloaderCommandRefused &e) {
        if (e.command != CMD_EXTENDED_ERASE)
            throw;
        log_line(log, FALLBACK_LINE);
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
        log_line(log, FALLBACK_LINE);
        bootloader.erase_pages_legacy(sectors);
    }
}

} // namespace detail

FlashResult flash_firmware(const QString &bin_path, const std::string &port_device,
                           const systems::SystemProfile &profile, const Callbacks &callbacks, bool verify,
                           int mcp2221_devnum, Controller *controller, const SessionEnvironment &env)
{
    const LogFn log = callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
    const auto progress = [&](double f) { callbacks.emit_progress(f); };
    const auto phase = [&](const std::string &p) { callbacks.emit_phase(p); };

    const Bytes firmware = read_firmware(bin_path);
    if (firmware.empty())
        throw FlashError("Le fichier .bin sélectionné est vide.");
    const std::uint64_t total = firmware.size();
    log("Firmware chargé : " + std::to_string(total) + " octets depuis " + bin_path.toStdString());
    phase("Connexion...");

    FlashResult result;
    result.bytes_written = 0;
    converting_bootloader_errors([&] {
        detail::bootloader_session(
            port_device, profile, log, mcp2221_devnum, controller, callbacks.phase, true, env,
            [&](Controller *, Bootloader &bootloader) {
                phase("Lecture des informations du composant...");
                result.chip_id = detail::read_chip_id(bootloader, log);

                std::vector<int> sectors;
                try {
                    if (profile.mcu_family) {
                        sectors = mcu_families::sectors_for_length(*profile.mcu_family,
                                                                   static_cast<std::int64_t>(total), result.chip_id);
                    } else {
                        detail::check_generic_firmware_size(total, result.chip_id, log);
                        sectors = mcu_families::sectors_for_length_generic(static_cast<std::int64_t>(total),
                                                                           result.chip_id);
                    }
                } catch (const mcu_families::FirmwareSizeMismatch &e) {
                    throw_with_cause(FlashError(e.what()));
                } catch (const std::invalid_argument &e) {
                    throw_with_cause(FlashError(e.what()));
                }

                phase("Effacement des secteurs nécessaires...");
                log("Secteurs/pages de flash à effacer pour ce firmware (" + std::to_string(total) + " octets) : " +
                    stm32_bootloader::detail::format_number_list(sectors) +
                    " (le reste de la mémoire n'est pas touché).");
                detail::sectors_erase_with_fallback(bootloader, sectors, log);

                const auto blocks = detail::chunk_firmware(firmware);
                phase("Écriture en cours...");
                std::uint64_t written = 0;
                const double write_share = verify ? 0.7 : 1.0;
                for (const auto &block : blocks) {
                    bootloader.write_memory_block(config::FLASH_START_ADDRESS + block.offset, block.filled);
                    written += block.raw.size();
                    progress(static_cast<double>(written) / static_cast<double>(total) * write_share);
                    log("Écriture : " + std::to_string(written) + "/" + std::to_string(total) + " octets (" +
                        std::to_string(written * 100 / total) + " %)");
                }
                result.bytes_written = written;

                if (verify) {
                    phase("Vérification...");
                    log("Vérification du contenu écrit...");
                    std::uint64_t checked = 0;
                    bool skipped = false;
                    for (const auto &block : blocks) {
                        const std::uint32_t address = config::FLASH_START_ADDRESS + block.offset;
                        Bytes readback;
                        try {
                            readback = bootloader.read_memory_block(address, static_cast<int>(block.filled.size()));
                        } catch (const BootloaderCommandRefused &e) {
                            result.verify_skipped_reason = VERIFY_SKIPPED_REASON;
                            log("[vérification] Lecture refusée par le bootloader à l'adresse 0x" + hex_digits(address, 8) +
                                " (" + e.what() +
                                ") — vérification abandonnée, écriture considérée réussie (aucune erreur pendant "
                                "l'effacement/écriture).");
                            skipped = true;
                            break;
                        }
                        if (readback.size() < block.raw.size() ||
                            !std::equal(block.raw.begin(), block.raw.end(), readback.begin()))
                            throw FlashError("Échec de la vérification à l'adresse 0x" + hex_digits(address, 8) +
                                             " : les données relues ne correspondent pas au firmware envoyé.");
                        checked += block.raw.size();
                        progress(0.7 + static_cast<double>(checked) / static_cast<double>(total) * 0.3);
                    }
                    if (!skipped) {
                        result.verified = true;
                        log("Vérification réussie : le contenu de la flash correspond au fichier .bin.");
                    }
                }

                phase("Terminé");
                progress(1.0);
                log("Flash terminé avec succès. Le calculateur redémarre sur le nouveau firmware.");
            });
    });
    return result;
}

void erase_only(const std::string &port_device, const systems::SystemProfile &profile, const Callbacks &callbacks,
                int mcp2221_devnum, Controller *controller, const SessionEnvironment &env)
{
    const LogFn log = callbacks.log ? callbacks.log : LogFn([](const std::string &) {});
    callbacks.emit_phase("Connexion...");
    converting_bootloader_errors([&] {
        detail::bootloader_session(port_device, profile, log, mcp2221_devnum, controller, callbacks.phase, false, env,
                                   [&](Controller *, Bootloader &bootloader) {
                                       callbacks.emit_phase("Lecture des informations du composant...");
                                       detail::read_chip_id(bootloader, log);
                                       callbacks.emit_progress(0.1);
                                       callbacks.emit_phase("Effacement en cours...");
                                       detail::mass_erase_with_fallback(bootloader, log);
                                       callbacks.emit_progress(1.0);
                                       callbacks.emit_phase("Terminé");
                                       log("Effacement complet terminé avec succès.");
                                   });
    });
}

} // namespace flasher_core::flash_worker
