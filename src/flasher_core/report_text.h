// The words of a job's typed reports (job_report.h): its phase labels, its failure messages with what
// they mean for the unit, and the lines that open and close it in the history log. The window, the
// command line and the history log all say them from here, in French whatever the interface language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/job_report.h"
#include "flasher_core/job_stop.h"

namespace flasher_core::report_text {

// "Connexion...", "Écriture en cours...", "Terminé"
std::string phase_label(Phase phase);
// The wait for a bootloader entered by hand, counted: "En attente du bootloader... (3s / 60s)".
std::string boot_wait_label(const BootWait &wait);
// The phase in a sentence: "la connexion", "l'écriture".
std::string during(Phase phase);

// "Opération interrompue à la demande de l'utilisateur." and its line in the history log, naming the phase.
std::string interrupted_message();
std::string interrupted_line(Phase phase);
// "La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse 0x08000400. ..."
std::string link_lost_message(Phase phase, std::optional<std::uint32_t> address);

// What a failure of the serial road means for the unit, given what the job left in it: empty when there
// is nothing to add.
std::string unit_note(JobKind job, const UnitState &unit);
// `sentence` followed by that note.
std::string with_unit_note(const std::string &sentence, JobKind job, const UnitState &unit);

// The message the user is shown: the failure's own, said as unexpected when it is.
std::string user_message(const JobFailure &failure);

// What a job's opening line names.
struct JobStart {
    JobKind job = JobKind::flash;
    Road road = Road::serial_bootloader;
    std::string file;      // flash only
    std::string where;     // the port (and the bridge among several), or the DFU board
    std::string system_id; // serial road only
    bool verify = true;    // flash only
};
// "--- Début flash : {file} sur {where} (système={id}, verify=True) ---", and the others.
std::string start_line(const JobStart &start);
// "--- Flash terminé avec succès (1546 octets) ---", "--- Effacement terminé avec succès ---", ...
std::string success_line(JobKind job, Road road, std::uint64_t bytes_written = 0);
// "--- Échec du flash : {message} <- {cause} ... ---", an interruption's or an unexpected failure's line.
std::string failure_line(const JobFailure &failure);

// ---- the notes a job starts with ----------------------------------------------------------------------

// "[info] 3 périphériques détectés : utilisation de celui sélectionné ..."
std::string several_interfaces_note(std::size_t count);
// "[info] Mode bootloader manuel : ... (le logiciel attend jusqu'à 60 s)." and what the command line
// prints for it, both naming the wait the job allows.
std::string manual_boot_note();
std::string manual_boot_reminder();
// "2 cartes en mode DFU détectées : utilisation de <label> (--device pour en choisir une autre)."
std::string dfu_board_chosen_note(std::size_t count, const std::string &label);

// "Opération interrompue : sortie immédiate", with where the unit was left; "--- ... ---" in the log.
std::string immediate_exit_summary(UnitRelease release = UnitRelease::no_unit);
std::string immediate_exit_line(UnitRelease release);
// What the user is to do after it, on the serial road.
std::string not_flashed_whole_advice();

// ---- the listing of a route's targets ------------------------------------------------------------------

// "[dfu] <message>": the road's tool cannot be run.
std::string tools_missing_line(const std::string &message);
// "[dfu] Échec de la liste des périphériques : ..." or "Échec de la liste des ports série : ...".
std::string listing_failed_line(Road road, const std::string &diagnostic);
// "[dfu] 2 périphérique(s) DFU détecté(s) : a, b" or "2 port(s) série détecté(s) : a, b", one entry each.
std::string listed_line(Road road, const std::vector<std::string> &entries);
// The periodic DFU listing skipped while a job holds the board.
std::string listing_skipped_line();

// ---- the firmware import -------------------------------------------------------------------------------

// "--- Début import firmware (<host of the site asked>) : système=<id> ---"
std::string import_start_line(const std::string &website_url, const std::string &system_id);
std::string import_unexpected_line(const std::string &diagnostic);

// ---- the ignition options ------------------------------------------------------------------------------

// The window's silent refresh says so in its line.
std::string advanced_read_failed_line(bool silent_refresh, const std::string &diagnostic);
// `unit`: " sur <port>, <bridge>" when the line names its unit, else empty.
std::string advanced_applied_line(const std::string &unit, const std::string &description);
std::string advanced_failed_line(const std::string &unit, const std::string &diagnostic);
// The command line's wrong password.
std::string advanced_password_refused_line();

// ---- the connection to the ECU's bridge ------------------------------------------------------------------

std::string connected_line();
std::string connection_failed_line(const std::string &diagnostic);
// Why a connection ended: asked (the button, or the command line's end), a change of system, the unit
// pulled out.
enum class Disconnection { asked, system_switch, unplugged };
std::string disconnected_line(Disconnection why);

// ---- the window's session ----------------------------------------------------------------------------------

// "[info] TOVAN Programmer 1.2.3 démarré (ressources : <folder>)"
std::string program_started_line(const std::string &version, const std::string &resource_root);
std::string system_changed_line(const std::string &system_name);
// The image that does not look like a program: the user's answer.
std::string unexpected_image_answer_line(const std::string &message, bool confirmed);
std::string cancel_requested_line();
// The frames' rounded outline could not be drawn; the square one stays.
std::string frame_outline_failed_line(const std::string &diagnostic);
// Qt's own translations (the standard buttons) were not found.
std::string qt_translations_missing_line(const std::string &file, const std::string &folder);
// A close asked while a job runs, by its outcome.
enum class CloseDuringJob { refused, job_ended_meanwhile, stop_requested };
std::string close_during_job_line(CloseDuringJob outcome);
// The user's session ends while a job runs: the stop asked, then what was left if the job outlived the grace.
std::string session_ending_line();
std::string session_ended_line(UnitRelease release);

// ---- the command line -------------------------------------------------------------------------------------

// "--- Arrêt anormal du programme (<what>), <where the unit was left> ---"
std::string abnormal_end_line(const std::string &what, UnitRelease release);
// Several units refused before anything was sent: the message, and its line in the log.
std::string units_refused_message(const std::vector<std::string> &problems);
std::string units_refused_line(const std::string &message);

// `parts` one after the other, `separator` between two.
std::string join(const std::vector<std::string> &parts, const char *separator);

} // namespace flasher_core::report_text
