// The words of the typed reports, as the window, the command line and the history log say them.
#include <gtest/gtest.h>

#include <set>

#include "flasher_core/flash_job.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/report_text.h"

namespace {

using namespace flasher_core;
namespace text = flasher_core::report_text;

// All twelve phases, used to check that the label table below leaves none out.
constexpr Phase EVERY_PHASE[] = {Phase::connecting,   Phase::waiting_for_manual_boot, Phase::reading_chip_info,
                                 Phase::comparing,    Phase::erasing_image_units,     Phase::erasing_then_writing,
                                 Phase::erasing_pages, Phase::mass_erasing,           Phase::writing,
                                 Phase::verifying,    Phase::restarting,              Phase::done};

TEST(ReportText, EachPhaseHasItsLabelAndItsWordsInASentence)
{
    const struct {
        Phase phase;
        const char *label;
        const char *during;
    } cases[] = {
        {Phase::connecting, "Connexion...", "la connexion"},
        {Phase::waiting_for_manual_boot, "En attente : mets le calculateur en mode bootloader...", "la connexion"},
        {Phase::reading_chip_info, "Lecture des informations du composant...", "la lecture des informations du composant"},
        {Phase::comparing, "Comparaison avec la mémoire du composant...",
         "la comparaison de la mémoire du composant avec le firmware"},
        {Phase::erasing_image_units, "Effacement des secteurs nécessaires...", "l'effacement"},
        {Phase::erasing_then_writing, "Effacement puis écriture en cours...", "l'écriture"},
        {Phase::erasing_pages, "Effacement des pages nécessaires...", "l'effacement"},
        {Phase::mass_erasing, "Effacement en cours...", "l'effacement"},
        {Phase::writing, "Écriture en cours...", "l'écriture"},
        {Phase::verifying, "Vérification...", "la vérification"},
        {Phase::restarting, "Redémarrage du calculateur...", "le redémarrage"},
        {Phase::done, "Terminé", "l'opération"},
    };
    // The assertion stops the build if a row is missing from the table, while the loop checks each
    // row's text.
    static_assert(std::size(cases) == std::size(EVERY_PHASE));
    std::set<std::string> labels;
    for (const auto &c : cases) {
        EXPECT_EQ(text::phase_label(c.phase), c.label);
        EXPECT_EQ(text::during(c.phase), c.during);
        labels.insert(text::phase_label(c.phase));
    }
    // Labels are collected in a set, so two phases with the same label would leave fewer entries
    // than rows.
    EXPECT_EQ(labels.size(), std::size(cases)) << "no two phases share a label";
}

TEST(ReportText, TheManualWaitCountsWholeSeconds)
{
    // The argument is {elapsed, limit} in seconds; both are rounded to the nearest whole second,
    // so 2.3 shows 2 and 59.6 shows 60.
    EXPECT_EQ(text::boot_wait_label({0.0, 60.0}), "En attente du bootloader... (0s / 60s)");
    EXPECT_EQ(text::boot_wait_label({2.3, 60.0}), "En attente du bootloader... (2s / 60s)");
    EXPECT_EQ(text::boot_wait_label({59.6, 60.0}), "En attente du bootloader... (60s / 60s)");
    EXPECT_EQ(text::boot_wait_label({4.0, 5.0}), "En attente du bootloader... (4s / 5s)");
}

TEST(ReportText, TheUnitNoteFollowsWhatTheJobLeftAndWhereTheUnitIs)
{
    // Whenever the unit may still be held in reset, this advice closes the note, alone or after
    // the firmware sentence.
    const std::string unconfirmed = mcp2221_control::RELEASE_UNCONFIRMED_ADVICE;
    const struct {
        JobKind job;
        UnitState unit;
        std::string note;
    } cases[] = {
        {JobKind::flash, {FirmwareLeft::untouched, UnitPlace::restarted}, ""},
        {JobKind::flash, {FirmwareLeft::untouched, UnitPlace::not_restarted}, ""},
        {JobKind::flash, {FirmwareLeft::untouched, UnitPlace::maybe_held_in_reset}, unconfirmed},
        {JobKind::flash, {FirmwareLeft::incomplete, UnitPlace::stays_in_bootloader},
         "Le calculateur contient un firmware incomplet : il reste en mode bootloader et doit être flashé à nouveau."},
        {JobKind::flash, {FirmwareLeft::unverified, UnitPlace::stays_in_bootloader},
         "Un firmware non vérifié n'est pas lancé : le calculateur reste en mode bootloader et doit être flashé à "
         "nouveau."},
        {JobKind::erase, {FirmwareLeft::incomplete, UnitPlace::stays_in_bootloader},
         "L'effacement est incomplet : le calculateur reste en mode bootloader ; relance l'effacement ou flashe-le à "
         "nouveau."},
        {JobKind::flash, {FirmwareLeft::incomplete, UnitPlace::maybe_held_in_reset},
         "Le calculateur contient un firmware incomplet et doit être flashé à nouveau. " + unconfirmed},
        {JobKind::flash, {FirmwareLeft::unverified, UnitPlace::maybe_held_in_reset},
         "Le firmware écrit n'est pas vérifié : le calculateur doit être flashé à nouveau. " + unconfirmed},
        {JobKind::erase, {FirmwareLeft::incomplete, UnitPlace::maybe_held_in_reset},
         "L'effacement est incomplet : relance l'effacement ou flashe le calculateur à nouveau. " + unconfirmed},
    };
    // The note depends on both the job kind and the unit state. An untouched firmware gets no note
    // unless the unit may be held in reset.
    for (const auto &c : cases) {
        EXPECT_EQ(text::unit_note(c.job, c.unit), c.note);
        // with_unit_note adds a space and the note only when the note is not empty; otherwise the
        // message is returned unchanged.
        EXPECT_EQ(text::with_unit_note("Échec.", c.job, c.unit), c.note.empty() ? "Échec." : "Échec. " + c.note);
    }
    EXPECT_EQ(text::link_lost_message(Phase::writing, 0x08000400),
              "La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse 0x08000400. Vérifie le câble "
              "USB et l'alimentation du calculateur.");
    EXPECT_EQ(text::link_lost_message(Phase::waiting_for_manual_boot, std::nullopt),
              "La liaison avec le calculateur a été perdue pendant la connexion. Vérifie le câble USB et "
              "l'alimentation du calculateur.");
    EXPECT_EQ(text::interrupted_line(Phase::comparing),
              "Opération interrompue à la demande de l'utilisateur pendant la comparaison de la mémoire du composant "
              "avec le firmware.");
}

TEST(ReportText, AJobIsOpenedAndClosedByTheLinesOfItsKindAndRoad)
{
    // The serial start line shows the system and the verify flag as True or False; an erase omits
    // the file and the verify flag.
    EXPECT_EQ(text::start_line({JobKind::flash, Road::serial_bootloader, "/f/app.bin", "COM4", "tarsel", true}),
              "--- Début flash : /f/app.bin sur COM4 (système=tarsel, verify=True) ---");
    EXPECT_EQ(text::start_line({JobKind::erase, Road::serial_bootloader, {}, "COM4", "tarsel", true}),
              "--- Début effacement complet sur COM4 (système=tarsel) ---");
    // The DFU road marks itself with "(DFU)", names no system, and still shows verify for a flash
    // but not for an erase.
    EXPECT_EQ(text::start_line({JobKind::flash, Road::usb_dfu, "/f/app.bin", "0483:df11 (n° A1)", {}, false}),
              "--- Début flash (DFU) : /f/app.bin sur 0483:df11 (n° A1) (verify=False) ---");
    EXPECT_EQ(text::start_line({JobKind::erase, Road::usb_dfu, {}, "0483:df11", {}, true}),
              "--- Début effacement complet (DFU) sur 0483:df11 ---");
    EXPECT_EQ(text::success_line(JobKind::flash, Road::serial_bootloader, 1546), "--- Flash terminé avec succès (1546 octets) ---");
    EXPECT_EQ(text::success_line(JobKind::flash, Road::usb_dfu, 3), "--- Flash (DFU) terminé avec succès (3 octets) ---");
    EXPECT_EQ(text::success_line(JobKind::erase, Road::serial_bootloader), "--- Effacement terminé avec succès ---");
    EXPECT_EQ(text::success_line(JobKind::erase, Road::usb_dfu), "--- Effacement (DFU) terminé avec succès ---");

    // failure_line depends on the job kind, the road and whether the kind is interrupted, and
    // appends the causes after " <- ". user_message is the message alone, except that the
    // unexpected kind adds its prefix.
    const struct {
        FailureKind kind;
        JobKind job;
        Road road;
        const char *line;
        const char *shown;
    } failures[] = {
        {FailureKind::bootloader, JobKind::flash, Road::serial_bootloader, "--- Échec du flash : M <- a <- b ---", "M"},
        {FailureKind::interrupted, JobKind::flash, Road::serial_bootloader, "--- Flash interrompu : M <- a <- b ---", "M"},
        {FailureKind::link_lost, JobKind::erase, Road::serial_bootloader, "--- Échec de l'effacement : M <- a <- b ---", "M"},
        {FailureKind::interrupted, JobKind::erase, Road::serial_bootloader, "--- Effacement interrompu : M <- a <- b ---", "M"},
        {FailureKind::dfu_tool, JobKind::flash, Road::usb_dfu, "--- Échec du flash (DFU) : M <- a <- b ---", "M"},
        {FailureKind::interrupted, JobKind::flash, Road::usb_dfu, "--- Flash (DFU) interrompu : M <- a <- b ---", "M"},
        {FailureKind::verify_mismatch, JobKind::erase, Road::usb_dfu, "--- Échec de l'effacement (DFU) : M <- a <- b ---", "M"},
        {FailureKind::interrupted, JobKind::erase, Road::usb_dfu, "--- Effacement (DFU) interrompu : M <- a <- b ---", "M"},
        {FailureKind::unexpected, JobKind::flash, Road::serial_bootloader, "--- Erreur inattendue : M <- a <- b ---",
         "Erreur inattendue : M"},
    };
    for (const auto &f : failures) {
        JobFailure failure;
        failure.kind = f.kind;
        failure.job = f.job;
        failure.road = f.road;
        failure.message = "M";
        failure.causes = {"a", "b"};
        EXPECT_EQ(text::failure_line(failure), f.line);
        EXPECT_EQ(text::user_message(failure), f.shown);
        failure.causes.clear();
        // With no causes the line is the same minus the 10 characters of " <- a <- b", so nothing
        // is added for an empty list.
        EXPECT_EQ(text::failure_line(failure), std::string(f.line).replace(std::string(f.line).find(" <- a <- b"), 10, ""));
    }
}

// Each kind of failure ends the job its own way, whatever type carried it.
TEST(ReportText, AFailuresKindGivesTheJobsOutcome)
{
    using flash_job::Outcome;
    // Only four kinds map to their own outcome; every other kind ends as a plain failure.
    const std::pair<FailureKind, Outcome> cases[] = {
        {FailureKind::interrupted, Outcome::interrupted},       {FailureKind::image_refused, Outcome::image_refused},
        {FailureKind::unverified, Outcome::written_unverified}, {FailureKind::unexpected, Outcome::unexpected_error},
        {FailureKind::firmware_file, Outcome::failed},         {FailureKind::image_too_large, Outcome::failed},
        {FailureKind::serial_port, Outcome::failed},           {FailureKind::bridge, Outcome::failed},
        {FailureKind::bootloader, Outcome::failed},            {FailureKind::link_lost, Outcome::failed},
        {FailureKind::verify_mismatch, Outcome::failed},       {FailureKind::dfu_tool, Outcome::failed},
        {FailureKind::unknown_target, Outcome::failed},
    };
    for (const auto &[kind, outcome] : cases)
        EXPECT_EQ(flash_job::outcome_of(kind), outcome) << static_cast<int>(kind);

    JobFailure interrupted;
    interrupted.kind = FailureKind::interrupted;
    interrupted.unit = UnitState{FirmwareLeft::incomplete, UnitPlace::stays_in_bootloader};
    // failed() derives unit_left from the unit state: incomplete firmware in the bootloader must
    // be written again, and untouched firmware after a restart is usable.
    EXPECT_EQ(flash_job::failed(interrupted).unit_left, UnitLeft::to_write_again);
    interrupted.unit = UnitState{FirmwareLeft::untouched, UnitPlace::restarted};
    EXPECT_EQ(flash_job::failed(interrupted).unit_left, UnitLeft::usable);
}

TEST(ReportText, TheConnectionsTheWindowsSessionAndTheCommandLineKeepTheirLines)
{
    using text::CloseDuringJob;
    using text::Disconnection;
    // Each pair holds a line built by the module and the exact text expected. Session and
    // abnormal-end lines include the unit-release text only when a unit was released.
    const std::pair<std::string, std::string> cases[] = {
        {text::connected_line(), "Connexion établie avec le calculateur."},
        {text::connection_failed_line("Pont introuvable"), "Échec de connexion : Pont introuvable"},
        {text::disconnected_line(Disconnection::asked), "Déconnecté du calculateur."},
        {text::disconnected_line(Disconnection::system_switch), "Déconnecté (changement de système)."},
        {text::disconnected_line(Disconnection::unplugged), "Calculateur débranché de façon inattendue."},
        {text::program_started_line("1.2.3", "C:\\TOVAN\\resources"),
         "[info] TOVAN Programmer 1.2.3 démarré (ressources : C:\\TOVAN\\resources)"},
        {text::system_changed_line("Velmont"), "Système changé : Velmont"},
        {text::unexpected_image_answer_line("Le fichier .bin ne ressemble pas.", true),
         "[info] Le fichier .bin ne ressemble pas. Flash confirmé par l'utilisateur."},
        {text::unexpected_image_answer_line("Le fichier .bin ne ressemble pas.", false),
         "[info] Le fichier .bin ne ressemble pas. Flash annulé par l'utilisateur."},
        {text::cancel_requested_line(), "[info] Annulation demandée depuis la fenêtre : arrêt au prochain point sûr."},
        {text::frame_outline_failed_line("image vide"),
         "[thème] Coins arrondis des cadres désactivés (erreur non bloquante) : image vide"},
        {text::qt_translations_missing_line("qtbase_fr.qm", "/usr/share/qt6/translations"),
         "[info] Traductions de Qt introuvables (qtbase_fr.qm dans /usr/share/qt6/translations) : les boutons standard "
         "des boîtes de dialogue restent en anglais."},
        {text::close_during_job_line(CloseDuringJob::refused),
         "[info] Fermeture de la fenêtre refusée : l'opération en cours continue."},
        {text::close_during_job_line(CloseDuringJob::job_ended_meanwhile),
         "[info] Fermeture de la fenêtre : l'opération s'est terminée pendant la question, son résultat s'affiche."},
        {text::close_during_job_line(CloseDuringJob::stop_requested),
         "[info] Fermeture de la fenêtre pendant une opération : arrêt demandé au prochain point sûr, la fenêtre se "
         "fermera ensuite."},
        {text::session_ending_line(),
         "[info] Fin de la session pendant une opération : arrêt demandé au prochain point sûr."},
        {text::session_ended_line(UnitRelease::released),
         "--- Opération interrompue par la fin de la session : " + unit_release_text(UnitRelease::released) + " ---"},
        {text::abnormal_end_line("SIGSEGV", UnitRelease::no_unit), "--- Arrêt anormal du programme (SIGSEGV) ---"},
        {text::abnormal_end_line("SIGSEGV", UnitRelease::released),
         "--- Arrêt anormal du programme (SIGSEGV), " + unit_release_text(UnitRelease::released) + " ---"},
        {text::units_refused_message({"l'interface A est nommée deux fois", "l'interface B aussi"}),
         "Calculateurs refusés, rien n'a été envoyé : l'interface A est nommée deux fois ; l'interface B aussi."},
        {text::units_refused_line("Calculateurs refusés, rien n'a été envoyé : x."),
         "[connexion] Calculateurs refusés, rien n'a été envoyé : x."},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(line, expected);
    // The released state has wording and no_unit has none, which is why abnormal_end_line adds
    // nothing when no unit was held.
    EXPECT_FALSE(unit_release_text(UnitRelease::released).empty());
    EXPECT_TRUE(unit_release_text(UnitRelease::no_unit).empty());
}

} // namespace
