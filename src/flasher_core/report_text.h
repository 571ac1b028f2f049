// The words of a job's typed reports (job_report.h): its phase labels, its failure messages with what
// they mean for the unit, and the lines that open and close it in the history log. The window, the
// command line and the history log all say them from here, in French whatever the interface language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/job_report.h"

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

} // namespace flasher_core::report_text
