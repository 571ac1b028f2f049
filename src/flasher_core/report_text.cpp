/*
 * Builds the French sentences and log lines the flasher shows. These cover phase labels, the
 * start, success and failure lines of a job, notes on the state the ECU is left in, and lines for
 * the connection, the window's session, the firmware import and the command line. Each function
 * only assembles strings from its arguments and constants, with no shared state. Framing lines
 * open and close with "---", and informational lines carry a bracketed tag such as [info] or
 * [dfu].
 */
#include "flasher_core/report_text.h"

#include <cstdio>

#include "flasher_core/config.h"
#include "flasher_core/hex.h"
#include "flasher_core/i18n.h"
#include "flasher_core/mcp2221_control.h"

namespace flasher_core::report_text {

namespace {

// Returned bare by interrupted_message(); interrupted_line() writes its own longer form, which
// names the phase.
const char INTERRUPTED_MSG[] = "Opération interrompue à la demande de l'utilisateur.";
// The three long notes say the unit stays in its bootloader. unit_note uses them only when the
// bridge confirmed the release of the pins, and picks one by job and by whether the written
// firmware is unverified rather than incomplete.
const char INCOMPLETE_FLASH_NOTE[] =
    "Le calculateur contient un firmware incomplet : il reste en mode bootloader et doit être flashé à nouveau.";
const char INCOMPLETE_ERASE_NOTE[] =
    "L'effacement est incomplet : le calculateur reste en mode bootloader ; relance l'effacement ou flashe-le à "
    "nouveau.";
const char UNVERIFIED_FLASH_NOTE[] =
    "Un firmware non vérifié n'est pas lancé : le calculateur reste en mode bootloader et doit être flashé à nouveau.";
// The same three, when the bridge did not confirm the pins' release: the unit is not known to be in its
// bootloader, and the bridge's advice follows.
const char INCOMPLETE_FLASH_SHORT[] = "Le calculateur contient un firmware incomplet et doit être flashé à nouveau.";
const char INCOMPLETE_ERASE_SHORT[] = "L'effacement est incomplet : relance l'effacement ou flashe le calculateur à nouveau.";
const char UNVERIFIED_FLASH_SHORT[] = "Le firmware écrit n'est pas vérifié : le calculateur doit être flashé à nouveau.";

// An empty note returns the message unchanged, so callers may pass unit_note's empty result
// without gaining a trailing space.
std::string joined(const std::string &message, const std::string &note)
{
    return note.empty() ? message : message + " " + note;
}

// The two prefixes failure_line chooses between: one for a failure, one for an interruption.
struct Framing {
    const char *failed;
    const char *interrupted;
};

// There are four pairs, chosen by road and job. For example, an erase on usb_dfu fails with "---
// Échec de l'effacement (DFU) : ". Any road other than usb_dfu gets the wording without "(DFU)".
Framing framing(JobKind job, Road road)
{
    if (road == Road::usb_dfu)
        return job == JobKind::flash ? Framing{"--- Échec du flash (DFU) : ", "--- Flash (DFU) interrompu : "}
                                     : Framing{"--- Échec de l'effacement (DFU) : ", "--- Effacement (DFU) interrompu : "};
    return job == JobKind::flash ? Framing{"--- Échec du flash : ", "--- Flash interrompu : "}
                                 : Framing{"--- Échec de l'effacement : ", "--- Effacement interrompu : "};
}

} // namespace

std::string phase_label(Phase phase)
{
    switch (phase) {
    case Phase::connecting: return "Connexion...";
    case Phase::waiting_for_manual_boot: return "En attente : mets le calculateur en mode bootloader...";
    case Phase::reading_chip_info: return "Lecture des informations du composant...";
    case Phase::comparing: return "Comparaison avec la mémoire du composant...";
    case Phase::erasing_image_units: return "Effacement des secteurs nécessaires...";
    case Phase::erasing_then_writing: return "Effacement puis écriture en cours...";
    case Phase::erasing_pages: return "Effacement des pages nécessaires...";
    case Phase::mass_erasing: return "Effacement en cours...";
    case Phase::writing: return "Écriture en cours...";
    case Phase::verifying: return "Vérification...";
    case Phase::restarting: return "Redémarrage du calculateur...";
    case Phase::done: return "Terminé";
    }
    // Reached only for a value outside the listed enumerators, which gets an empty label.
    return {};
}

std::string boot_wait_label(const BootWait &wait)
{
    // snprintf truncates at 96 bytes rather than overflowing. Both numbers are rounded to whole
    // seconds, so an elapsed time of 3.4 and a limit of 30 give "(3s / 30s)".
    char text[96];
    std::snprintf(text, sizeof text, "En attente du bootloader... (%.0fs / %.0fs)", wait.elapsed_s, wait.limit_s);
    return text;
}

// Gives the noun phrase that follows "pendant" in interrupted_line and link_lost_message. Several
// phases share one phrase, and done or any unlisted value falls back to "l'opération".
std::string during(Phase phase)
{
    switch (phase) {
    case Phase::connecting:
    case Phase::waiting_for_manual_boot: return "la connexion";
    case Phase::reading_chip_info: return "la lecture des informations du composant";
    case Phase::comparing: return "la comparaison de la mémoire du composant avec le firmware";
    case Phase::erasing_image_units:
    case Phase::erasing_pages:
    case Phase::mass_erasing: return "l'effacement";
    case Phase::erasing_then_writing:
    case Phase::writing: return "l'écriture";
    case Phase::verifying: return "la vérification";
    case Phase::restarting: return "le redémarrage";
    case Phase::done: break;
    }
    return "l'opération";
}

std::string interrupted_message()
{
    return INTERRUPTED_MSG;
}

std::string interrupted_line(Phase phase)
{
    return "Opération interrompue à la demande de l'utilisateur pendant " + during(phase) + ".";
}

std::string link_lost_message(Phase phase, std::optional<std::uint32_t> address)
{
    std::string message = "La liaison avec le calculateur a été perdue pendant " + during(phase);
    // The address is written as eight hex digits, so 0x8004000 reads "0x08004000". Without an
    // address, the sentence goes straight on to the cable and power advice.
    if (address)
        message += " à l'adresse 0x" + hex_digits(*address, 8);
    return message + ". Vérifie le câble USB et l'alimentation du calculateur.";
}

std::string unit_note(JobKind job, const UnitState &unit)
{
    // A release that is only maybe_held_in_reset means the unit is not known to be in its
    // bootloader. In that case, untouched firmware gets only the bridge's advice, and touched
    // firmware gets a short sentence plus that advice. With a confirmed release, untouched
    // firmware gets an empty note, and touched firmware gets the long note.
    const bool unconfirmed = unit.place == UnitPlace::maybe_held_in_reset;
    if (unit.firmware == FirmwareLeft::untouched)
        return unconfirmed ? mcp2221_control::RELEASE_UNCONFIRMED_ADVICE : "";
    const bool erase = job == JobKind::erase;
    const bool unverified = unit.firmware == FirmwareLeft::unverified;
    if (unconfirmed)
        return joined(erase ? INCOMPLETE_ERASE_SHORT : unverified ? UNVERIFIED_FLASH_SHORT : INCOMPLETE_FLASH_SHORT,
                      mcp2221_control::RELEASE_UNCONFIRMED_ADVICE);
    return erase ? INCOMPLETE_ERASE_NOTE : unverified ? UNVERIFIED_FLASH_NOTE : INCOMPLETE_FLASH_NOTE;
}

std::string with_unit_note(const std::string &sentence, JobKind job, const UnitState &unit)
{
    return joined(sentence, unit_note(job, unit));
}

std::string user_message(const JobFailure &failure)
{
    // Only unexpected failures get a prefix. The others show their message as it is, without the
    // cause chain that failure_line adds.
    return failure.kind == FailureKind::unexpected ? "Erreur inattendue : " + failure.message : failure.message;
}

std::string start_line(const JobStart &start)
{
    // The verify flag is written as True or False on both roads. The system id appears only on the
    // non-DFU road.
    const std::string verify = start.verify ? "True" : "False";
    if (start.road == Road::usb_dfu)
        return start.job == JobKind::flash
                   ? "--- Début flash (DFU) : " + start.file + " sur " + start.where + " (verify=" + verify + ") ---"
                   : "--- Début effacement complet (DFU) sur " + start.where + " ---";
    return start.job == JobKind::flash ? "--- Début flash : " + start.file + " sur " + start.where
                                             + " (système=" + start.system_id + ", verify=" + verify + ") ---"
                                       : "--- Début effacement complet sur " + start.where + " (système="
                                             + start.system_id + ") ---";
}

std::string success_line(JobKind job, Road road, std::uint64_t bytes_written)
{
    const std::string dfu = road == Road::usb_dfu ? " (DFU)" : "";
    if (job == JobKind::erase)
        return "--- Effacement" + dfu + " terminé avec succès ---";
    return "--- Flash" + dfu + " terminé avec succès (" + std::to_string(bytes_written) + " octets) ---";
}

std::string failure_line(const JobFailure &failure)
{
    // Causes follow the message, each after " <- ": a message A with causes B and C reads "A <- B
    // <- C".
    std::string chain = failure.message;
    for (const std::string &cause : failure.causes)
        chain += " <- " + cause;
    // Unexpected failures skip the job and road framing entirely.
    if (failure.kind == FailureKind::unexpected)
        return "--- Erreur inattendue : " + chain + " ---";
    const Framing words = framing(failure.job, failure.road);
    return (failure.kind == FailureKind::interrupted ? words.interrupted : words.failed) + chain + " ---";
}

std::string join(const std::vector<std::string> &parts, const char *separator)
{
    std::string text;
    // The separator goes only between parts: {"a","b","c"} with ", " gives "a, b, c", and an empty
    // list gives an empty string.
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i > 0 ? separator : "") + parts[i];
    return text;
}

namespace {

// `text` followed by where the unit was left, when there is something to say.
std::string with_release(const std::string &text, UnitRelease release)
{
    const std::string left = unit_release_text(release);
    return left.empty() ? text : text + ", " + left;
}

} // namespace

std::string several_interfaces_note(std::size_t count)
{
    // The count is only reported; the device used is the one already selected, and no confirmation
    // is asked for.
    return "[info] " + std::to_string(count)
           + " périphériques détectés : utilisation de celui sélectionné dans la liste déroulante (aucune "
             "confirmation requise).";
}

namespace {

std::string manual_boot_wait()
{
    // The timeout is rounded to whole seconds, so a value of 30.0 would give "30 s". snprintf
    // truncates rather than overflowing the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%.0f s", config::MANUAL_BOOT_TIMEOUT_S);
    return text;
}

} // namespace

std::string manual_boot_note()
{
    return "[info] Mode bootloader manuel : mets le calculateur en mode bootloader maintenant si ce n'est pas déjà "
           "fait (le logiciel attend jusqu'à "
           + manual_boot_wait() + ").";
}

std::string manual_boot_reminder()
{
    return "Mets le calculateur en mode bootloader maintenant (bouton de la carte déportée, ou cavalier/bouton "
           "BOOT0) : le logiciel attend jusqu'à "
           + manual_boot_wait() + ".";
}

std::string dfu_board_chosen_note(std::size_t count, const std::string &label)
{
    return std::to_string(count) + " cartes en mode DFU détectées : utilisation de " + label
           + " (--device pour en choisir une autre).";
}

std::string immediate_exit_summary(UnitRelease release)
{
    // With a non-empty release text R, this gives "Opération interrompue : sortie immédiate, R".
    // With an empty one, the text ends after "immédiate".
    return with_release("Opération interrompue : sortie immédiate", release);
}

std::string immediate_exit_line(UnitRelease release)
{
    return "--- " + immediate_exit_summary(release) + " ---";
}

std::string not_flashed_whole_advice()
{
    return "Le calculateur n'a peut-être pas été flashé entièrement : flashe-le à nouveau.";
}

std::string tools_missing_line(const std::string &message)
{
    return "[dfu] " + message;
}

std::string listing_failed_line(Road road, const std::string &diagnostic)
{
    // The DFU road is tagged [dfu]; every other road is reported as a serial-port listing.
    return (road == Road::usb_dfu ? "[dfu] Échec de la liste des périphériques : " : "Échec de la liste des ports série : ")
           + diagnostic;
}

std::string listed_line(Road road, const std::vector<std::string> &entries)
{
    // The count is taken from entries itself, so two ports give "2 port(s) série détecté(s) : COM3
    // — ..., COM4 — ..." with the entries as passed.
    return (road == Road::usb_dfu ? "[dfu] " + std::to_string(entries.size()) + " périphérique(s) DFU détecté(s) : "
                                  : std::to_string(entries.size()) + " port(s) série détecté(s) : ")
           + join(entries, ", ");
}

std::string listing_skipped_line()
{
    return "[dfu] Liste des périphériques non actualisée : une opération DFU est en cours.";
}

std::string import_start_line(const std::string &website_url, const std::string &system_id)
{
    // The website appears as i18n::company_host_name renders website_url, not as the raw URL.
    return "--- Début import firmware (" + i18n::company_host_name(website_url) + ") : système=" + system_id + " ---";
}

std::string import_unexpected_line(const std::string &diagnostic)
{
    return "[import] Erreur inattendue : " + diagnostic;
}

std::string advanced_read_failed_line(bool silent_refresh, const std::string &diagnostic)
{
    // The std::string conversion lets the literals be concatenated. silent_refresh only adds a
    // parenthesised remark before the diagnostic.
    return std::string("Échec de lecture des réglages avancés") + (silent_refresh ? " (rafraîchissement silencieux)" : "")
           + " : " + diagnostic;
}

std::string advanced_applied_line(const std::string &unit, const std::string &description)
{
    // unit is pasted straight after the word, so callers pass it with its own leading space, or
    // empty for no unit.
    return "Réglage avancé appliqué" + unit + " : " + description;
}

std::string advanced_failed_line(const std::string &unit, const std::string &diagnostic)
{
    return "Échec du réglage avancé" + unit + " : " + diagnostic;
}

std::string advanced_password_refused_line()
{
    return "[avancé] Mot de passe incorrect : options avancées refusées (ligne de commande).";
}

// ---- the connection to the ECU's bridge ------------------------------------------------------------------

std::string connected_line()
{
    return "Connexion établie avec le calculateur.";
}

std::string connection_failed_line(const std::string &diagnostic)
{
    return "Échec de connexion : " + diagnostic;
}

std::string disconnected_line(Disconnection why)
{
    // Any value outside the three cases falls back to the wording used for an asked disconnection.
    switch (why) {
    case Disconnection::asked:
        return "Déconnecté du calculateur.";
    case Disconnection::system_switch:
        return "Déconnecté (changement de système).";
    case Disconnection::unplugged:
        return "Calculateur débranché de façon inattendue.";
    }
    return "Déconnecté du calculateur.";
}

// ---- the window's session ----------------------------------------------------------------------------------

std::string program_started_line(const std::string &version, const std::string &resource_root)
{
    return std::string("[info] ") + config::APP_WINDOW_TITLE + " " + version + " démarré (ressources : " + resource_root
           + ")";
}

std::string system_changed_line(const std::string &system_name)
{
    return "Système changé : " + system_name;
}

std::string unexpected_image_answer_line(const std::string &message, bool confirmed)
{
    // The message is followed by one of two closing sentences, chosen by whether the user
    // confirmed the flash.
    return "[info] " + message + (confirmed ? " Flash confirmé par l'utilisateur." : " Flash annulé par l'utilisateur.");
}

std::string cancel_requested_line()
{
    return "[info] Annulation demandée depuis la fenêtre : arrêt au prochain point sûr.";
}

std::string frame_outline_failed_line(const std::string &diagnostic)
{
    return "[thème] Coins arrondis des cadres désactivés (erreur non bloquante) : " + diagnostic;
}

std::string qt_translations_missing_line(const std::string &file, const std::string &folder)
{
    return "[info] Traductions de Qt introuvables (" + file + " dans " + folder
           + ") : les boutons standard des boîtes de dialogue restent en anglais.";
}

std::string close_during_job_line(CloseDuringJob outcome)
{
    // stop_requested breaks out to the shared return below, which also covers any value outside
    // the enumeration.
    switch (outcome) {
    case CloseDuringJob::refused:
        return "[info] Fermeture de la fenêtre refusée : l'opération en cours continue.";
    case CloseDuringJob::job_ended_meanwhile:
        return "[info] Fermeture de la fenêtre : l'opération s'est terminée pendant la question, son résultat "
               "s'affiche.";
    case CloseDuringJob::stop_requested:
        break;
    }
    return "[info] Fermeture de la fenêtre pendant une opération : arrêt demandé au prochain point sûr, la fenêtre se "
           "fermera ensuite.";
}

std::string session_ending_line()
{
    return "[info] Fin de la session pendant une opération : arrêt demandé au prochain point sûr.";
}

std::string session_ended_line(UnitRelease release)
{
    return "--- Opération interrompue par la fin de la session : " + unit_release_text(release) + " ---";
}

// ---- the command line -------------------------------------------------------------------------------------

std::string abnormal_end_line(const std::string &what, UnitRelease release)
{
    // The closing "---" is added after the release text, so it ends the whole line: what="signal"
    // with an empty release text gives "--- Arrêt anormal du programme (signal) ---".
    return with_release("--- Arrêt anormal du programme (" + what + ")", release) + " ---";
}

std::string units_refused_message(const std::vector<std::string> &problems)
{
    // The problems are joined with " ; " and ended with a full stop. units_refused_line then tags
    // the resulting message with [connexion] for the log.
    return "Calculateurs refusés, rien n'a été envoyé : " + join(problems, " ; ") + ".";
}

std::string units_refused_line(const std::string &message)
{
    return "[connexion] " + message;
}

} // namespace flasher_core::report_text
