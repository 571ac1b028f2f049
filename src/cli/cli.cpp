/*
 * Implements the command-line programmer. run() parses the arguments into Options, rejects flags
 * the command does not take, dispatches to one cmd_* function and maps UsageError, Refusal and
 * std::invalid_argument to a message and an exit code. A flash or erase on one unit picks a flash
 * route for the system and a target, shares a JobStop with the Terminal, and runs the job on a
 * worker thread through run_interruptible while ProgressView draws its phases and percentage.
 * Several ports, --all, --report or --watch hand the job to run_units or watch_units instead. The
 * options command checks a password, connects the bridge through BridgeConnection and reads or
 * rewrites the stored settings. HistoryLossNotice stays installed for the whole run.
 */
#include "cli.h"
#include "cli_errors.h"
#include "units.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "flasher_core/advanced_job.h"
#include "flasher_core/app_data.h"
#include "flasher_core/auth.h"
#include "flasher_core/build_info.h"
#include "flasher_core/config.h"
#include "flasher_core/connection_job.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/errors.h"
#include "flasher_core/exit_at_once.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/flash_job.h"
#include "flasher_core/flash_route.h"
#include "flasher_core/report_text.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/i18n.h"
#include "flasher_core/import_job.h"
#include "flasher_core/job_notes.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/port_finder.h"
#include "flasher_core/resources.h"
#include "flasher_core/systems.h"
#include "flasher_core/target_listing.h"

namespace tovan::cli {

namespace fc = flasher_core;

namespace {

// Printed in full for --help and help, and after the message of every usage error.
const char USAGE[] =
    "Utilisation :\n"
    "  tovan-programmer-cli systems\n"
    "  tovan-programmer-cli ports [--system ID] [--all]\n"
    "  tovan-programmer-cli flash --system ID --port PORT [--port PORT...|--all] [--report RAPPORT.json|-]\n"
    "                             [--no-verify] [--rewrite-all] [--force] FICHIER.bin\n"
    "  tovan-programmer-cli flash --system ID --watch [--port PORT...] [--report RAPPORT.json|-] FICHIER.bin\n"
    "  tovan-programmer-cli erase --system ID --port PORT [--port PORT...|--all] [--report RAPPORT.json|-] [--yes]\n"
    "  tovan-programmer-cli flash --system usb_generic [--device SERIE|LIBELLÉ] [--no-verify] [--force] FICHIER.bin\n"
    "  tovan-programmer-cli erase --system usb_generic [--device SERIE|LIBELLÉ] [--yes]\n"
    "  tovan-programmer-cli import --system ID\n"
    "  tovan-programmer-cli options show --system ID --port PORT\n"
    "  tovan-programmer-cli options set --system ID --port PORT [--voltage 5V|12V] [--mode smart|dumb] [--yes]\n"
    "  tovan-programmer-cli --version\n"
    "\n"
    "  systems     liste les systèmes (ID à passer à --system)\n"
    "  ports       liste les interfaces USB des calculateurs (--all : tous les ports série) ; avec\n"
    "              --system usb_generic, les périphériques DFU que voit dfu-util\n"
    "  --device    périphérique DFU par son numéro de série ou son libellé (défaut : le premier listé)\n"
    "  flash       écrit FICHIER.bin, vérifie la mémoire (sauf --no-verify) et redémarre le calculateur\n"
    "              (--force : flasher même un fichier qui ne ressemble pas à un programme prévu pour 0x08000000) ;\n"
    "              les secteurs que le composant montre déjà identiques (somme de contrôle) ne sont ni effacés\n"
    "              ni réécrits (--rewrite-all : effacer et réécrire tous les secteurs couverts par le fichier)\n"
    "  erase       efface toute la mémoire ; le calculateur reste en mode bootloader (--yes : sans question)\n"
    "  --port      répété : plusieurs calculateurs à la fois, chacun sur son interface et son propre pont ;\n"
    "  --all       toutes les interfaces du système ; une interface nommée deux fois, qui n'est pas du système,\n"
    "              dont le pont n'est pas identifié ou partagé : rien ne démarre. Résumé à la fin ; état 0\n"
    "              seulement si chaque calculateur a réussi\n"
    "  --report    écrit à la fin un rapport JSON, un enregistrement par calculateur (- : sur la sortie standard)\n"
    "  --watch     (flash) attend les calculateurs et flashe chacun dès qu'il est branché ; un calculateur\n"
    "              reste fait jusqu'à ce qu'il soit débranché ; Ctrl-C termine l'attente ; avec --port,\n"
    "              seulement les interfaces nommées (obligatoire sur les systèmes génériques)\n"
    "  import      récupère les firmwares du système publiés sur le site et affiche, pour chacun, son nom,\n"
    "              sa taille et le fichier en cache à passer à flash\n"
    "  options     lit (show) ou change (set) la tension (--voltage) et le mode (--mode) d'allumage gardés\n"
    "              dans le calculateur, sur les systèmes qui ont ces options ; demande d'abord le mot de passe\n"
    "              des options avancées (saisi sans écho, ou lu sur l'entrée standard) ; set garde la valeur\n"
    "              lue d'une option non donnée et demande confirmation (--yes : sans question)\n"
    "  --version   la version, le dossier des fichiers installés (assets/, tools/) et le dfu-util utilisé\n"
    "\n"
    "Ctrl-C pendant une opération l'arrête au prochain point sûr ; un second Ctrl-C relâche le calculateur et\n"
    "quitte aussitôt. Chaque opération est consignée dans le journal historique.log.\n";

// Everything the parser saw. files takes every positional argument after the first, which becomes
// command; for the options command the action (show or set) lands in files.
struct Options {
    std::string command;
    std::optional<std::string> system;
    std::vector<std::string> ports; // --port, as often as given
    std::optional<std::string> report;
    std::optional<std::string> device;
    std::optional<std::string> voltage;
    std::optional<std::string> mode;
    std::vector<std::string> files;
    bool all = false;
    bool watch = false;
    bool no_verify = false;
    bool rewrite_all = false;
    bool yes = false;
    bool force = false;
    bool help = false;
    bool version = false;
};

// Accepts both "--flag value" and "--flag=value". A flag given twice keeps its last value, except
// --port, which accumulates.
Options parse(const std::vector<std::string> &args)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Consumes the next argument as this flag's value by advancing i, so the loop skips it.
        // The value is taken as it stands even when it starts with '-': "--port --all" names a
        // port "--all".
        auto value = [&](const char *name) {
            // The flag is the last argument: for example ["flash", "--port"] stops here with a
            // usage error.
            if (i + 1 >= args.size())
                throw UsageError(std::string("L'option ") + name + " attend une valeur.");
            return args[++i];
        };
        // Prefix forms cut off the flag's own length: "--port=COM3" gives substr(7) == "COM3", and
        // "--port=" gives an empty port name.
        if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--system")
            o.system = value("--system");
        else if (a.rfind("--system=", 0) == 0)
            o.system = a.substr(9);
        else if (a == "--port")
            o.ports.push_back(value("--port"));
        else if (a.rfind("--port=", 0) == 0)
            o.ports.push_back(a.substr(7));
        else if (a == "--report")
            o.report = value("--report");
        else if (a.rfind("--report=", 0) == 0)
            o.report = a.substr(9);
        else if (a == "--device")
            o.device = value("--device");
        else if (a.rfind("--device=", 0) == 0)
            o.device = a.substr(9);
        else if (a == "--voltage")
            o.voltage = value("--voltage");
        else if (a.rfind("--voltage=", 0) == 0)
            o.voltage = a.substr(10);
        else if (a == "--mode")
            o.mode = value("--mode");
        else if (a.rfind("--mode=", 0) == 0)
            o.mode = a.substr(7);
        else if (a == "--all")
            o.all = true;
        else if (a == "--watch")
            o.watch = true;
        else if (a == "--no-verify")
            o.no_verify = true;
        else if (a == "--rewrite-all")
            o.rewrite_all = true;
        else if (a == "--yes" || a == "-y")
            o.yes = true;
        else if (a == "--force")
            o.force = true;
        else if (a.size() > 1 && a[0] == '-' && a != "-")
            throw UsageError("Option inconnue : " + a);
        else if (o.command.empty())
            o.command = a;
        else
            o.files.push_back(a);
    }
    // Command and file checks are left to run() and the cmd_* functions; parse only checks flag
    // syntax.
    return o;
}

// Shows phases and progress: one updated line on a terminal, plain lines otherwise.
class ProgressView {
public:
    // Keeps a reference to the terminal, so the view must not outlive it.
    explicit ProgressView(Terminal &t) : t_(t) {}
    // Ends a drawn bar's line, so that output after an early return or an exception starts on a
    // new line.
    ~ProgressView() { finish(); }

    // On a terminal the label replaces the previous one beside the unchanged bar; otherwise each
    // phase is one plain line.
    void phase(const std::string &label)
    {
        phase_ = label;
        if (t_.interactive)
            redraw();
        else
            std::fprintf(t_.out, "%s\n", label.c_str());
        std::fflush(t_.out);
    }

    void progress(double fraction)
    {
        fraction = std::clamp(fraction, 0.0, 1.0);
        // The small epsilon keeps products just under a whole number from dropping a point: 0.29 *
        // 100.0 is 28.999999999999996, which floors to 28 without it and to 29 with it.
        const int percent = static_cast<int>(std::floor(fraction * 100.0 + 1e-9));
        // Repeated percentages are skipped, so a job that reports progress often does not redraw
        // or print for nothing. percent_ is not reset between phases.
        if (percent == percent_)
            return;
        percent_ = percent;
        if (t_.interactive) {
            redraw();
        } else if (percent / 10 != printed_decile_) {
            printed_decile_ = percent / 10;
            std::fprintf(t_.out, "  %d %%\n", percent);
        }
        std::fflush(t_.out);
    }

    void finish()
    {
        // Only a line that holds a drawn bar is ended, and drawn_ is cleared, so calling finish
        // again (as the destructor does) prints nothing more.
        if (t_.interactive && drawn_) {
            std::fprintf(t_.out, "\n");
            std::fflush(t_.out);
            drawn_ = false;
        }
    }

private:
    void redraw()
    {
        constexpr int width = 30;
        // Integer scaling onto 30 cells: 50 % gives 15 '#' and 15 '-', and 99 % gives 29 '#'.
        const int filled = percent_ * width / 100;
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '-');
        // \x1b[K clears what a longer previous label left on the line.
        std::fprintf(t_.out, "\r[%s] %3d %%  %s\x1b[K", bar.c_str(), percent_, phase_.c_str());
        drawn_ = true;
    }

    Terminal &t_;
    std::string phase_;
    int percent_ = 0;
    int printed_decile_ = 0;
    bool drawn_ = false;
};

// Checks the flag combinations for the system's kind of link before anything reaches a device, and
// returns the catalogue's profile.
const fc::systems::SystemProfile &job_system(const Options &o)
{
    if (!o.system)
        throw UsageError("Indique le système avec --system (voir : tovan-programmer-cli systems).");
    // An unknown id leaves through std::invalid_argument, which run() reports with the usage exit
    // code.
    const auto &profile = fc::systems::get(*o.system); // invalid_argument for an unknown id
    // USB DFU systems choose their board with --device only; --port, --all, --report and --watch
    // are refused.
    if (profile.uses_usb_dfu()) {
        if (o.report || o.watch)
            throw UsageError("--report et --watch ne servent qu'aux systèmes à interface série (--port).");
        if (!o.ports.empty() || o.all)
            throw UsageError("Le système " + profile.id + " passe par l'USB DFU : choisis le périphérique avec "
                                                          "--device (voir : tovan-programmer-cli ports --system "
                             + profile.id + ").");
    } else {
        if (o.device)
            throw UsageError("--device ne sert qu'aux systèmes USB DFU : indique l'interface avec --port.");
        // The checks run in this order, so combined mistakes get the first matching message; a
        // --watch without ports is only accepted for systems whose bridge identifies the ECUs.
        if (o.watch && o.all)
            throw UsageError("--watch prend chaque calculateur branché : ne le donne pas avec --all.");
        // Without a bridge to recognise an ECU by, any serial port of the PC (a modem, a phone...) would be
        // taken for one and held up to the manual wait.
        if (o.watch && o.ports.empty() && !profile.uses_mcp2221_controller())
            throw UsageError("Le système " + profile.id + " n'a pas de pont qui reconnaisse ses calculateurs : avec "
                                                          "--watch, nomme les interfaces à surveiller (--port, répété).");
        // A single serial job needs a target: --port, --all or --watch.
        if (o.ports.empty() && !o.all && !o.watch)
            throw UsageError("Indique l'interface avec --port (voir : tovan-programmer-cli ports), ou --all pour "
                             "toutes celles du système.");
        // --all and --port are exclusive; passing both is refused here.
        if (o.all && !o.ports.empty())
            throw UsageError("--all prend toutes les interfaces du système : ne le donne pas avec --port.");
    }
    return profile;
}

// The targets of the route, the road's own tool checked first.
std::vector<fc::flash_route::Target> list_targets(const fc::flash_route::FlashRoute &route, bool every_port)
{
    // A missing tool for the route is refused before any listing is attempted; check_tools returns
    // the message to show.
    if (const auto missing = fc::target_listing::check_tools(route, fc::app_data::append_history))
        throw Refusal(*missing);
    // A listing that fails as a whole becomes a Refusal carrying the listing's own message.
    fc::target_listing::Report listed = fc::target_listing::list(route, every_port, fc::app_data::append_history);
    if (listed.failure)
        throw Refusal(listed.failure->message);
    // The targets are moved out of the local report.
    return std::move(listed.targets);
}

// What the job runs on, and whether the user was left a choice to make: with several DFU boards and no
// --device, the first listed is used and named.
struct ChosenTarget {
    // The target handed to the job.
    fc::flash_route::Target target;
    // Set when several DFU boards were listed and none was named with --device.
    bool among_several = false;
};

// The port as given, or the DFU device named by --device (the first listed without).
ChosenTarget job_target(Terminal &t, const fc::flash_route::FlashRoute &route, const Options &o)
{
    // On the serial bootloader road the single --port is used as both id and label, with no DFU
    // device. Several ports, --all and --watch were handed to run_units or watch_units before this
    // point, so ports holds exactly one name here.
    if (route.road() == fc::flash_route::Road::serial_bootloader)
        return {{o.ports.front(), o.ports.front(), std::nullopt}};
    // DFU boards are listed on each call (every_port false), so the choice follows what is plugged
    // in at that moment.
    const auto devices = list_targets(route, false);
    if (devices.empty())
        throw Refusal("Aucun périphérique DFU détecté : mets la carte en mode DFU (BOOT0 au niveau haut au "
                      "démarrage) et branche-la en USB.");
    // Without --device the first listed board is taken; when there were several, the note is
    // printed and logged so the user sees which board was used.
    if (!o.device) {
        if (devices.size() > 1) {
            const std::string note = fc::job_notes::note_dfu_board_chosen(devices.size(), devices.front().label,
                                                                          fc::app_data::append_history);
            std::fprintf(t.out, "%s\n", note.c_str());
            std::fflush(t.out);
        }
        return {devices.front(), devices.size() > 1};
    }
    // --device matches a board's id, its label or its DFU serial number; the first board that
    // matches is used, in listing order.
    for (const auto &d : devices)
        if (d.id == *o.device || d.label == *o.device || (d.dfu_device && d.dfu_device->serial == *o.device))
            return {d};
    throw Refusal("Le périphérique DFU « " + *o.device
                  + " » n'est pas listé (voir : tovan-programmer-cli ports --system usb_generic).");
}

// " sur <board>" when the board was picked among several without --device, so the user knows which.
std::string named_if_chosen(const ChosenTarget &chosen)
{
    // For example " sur " followed by the board's label, appended to the success line; empty when
    // the board was named or was the only one.
    return chosen.among_several ? " sur " + chosen.target.label : std::string();
}

// Phases and the manual bootloader wait are said by their labels.
fc::Callbacks callbacks_for(ProgressView &view)
{
    // The Callbacks fields are, in order: history line, progress fraction and phase. The lambdas
    // hold view by reference, so the callbacks must not outlive it; the cmd_* functions keep the
    // view alive until the job has returned.
    fc::Callbacks callbacks{[](const std::string &line) { fc::app_data::append_history(line); },
                            [&view](double f) { view.progress(f); },
                            [&view](fc::Phase p) { view.phase(fc::report_text::phase_label(p)); }};
    // The manual boot wait replaces the phase label with its own text, so the one-line view shows
    // what the user must do.
    callbacks.boot_wait = [&view](const fc::BootWait &wait) { view.phase(fc::report_text::boot_wait_label(wait)); };
    return callbacks;
}

// Runs a job on a worker thread while watching for interrupts: the first asks the job to stop at its next
// safe point, the second releases the unit's pins and leaves the program at once. Each one reaches the job
// the moment it comes (Terminal::job_stop), and this loop wakes at once to answer it: two interrupts
// 20 ms apart are two, and the job is asked to stop before the unit is released, so that it never goes on
// to sync and erase while the program is leaving.
fc::flash_job::Report run_interruptible(Terminal &t, ProgressView &view, const std::shared_ptr<fc::JobStop> &stop,
                                        const std::function<fc::flash_job::Report()> &job)
{
    // A terminal with no interrupt counter runs the job on the calling thread, with no Ctrl-C
    // handling.
    if (!t.interrupts)
        return job();
    constexpr std::chrono::milliseconds LOOK_EVERY{50};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    fc::flash_job::Report report;
    // Baseline count: only interrupts that arrive after this point count for this job.
    const int before = t.interrupts();
    // The stop is handed over before interrupts are counted: none is counted that cannot reach the job.
    if (t.job_stop)
        t.job_stop(stop.get());
    if (t.job_running)
        t.job_running(true);
    // The worker captures the locals by reference; they stay valid because join comes before any
    // return. exit_at_once leaves the process without joining.
    std::thread worker([&] {
        fc::flash_job::Report r = job();
        {
            const std::lock_guard lock(mutex);
            report = std::move(r);
            done = true;
            finished.notify_all();
        }
        // Called after the mutex is released, so that a wait_for_interrupt in progress ends at
        // once instead of waiting out its 50 ms.
        if (t.wake)
            t.wake();
    });
    bool stop_requested = false;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (done)
                break;
        }
        // Interrupts since the job started: 1 asks for a stop, 2 or more leave the program.
        const int received = t.interrupts() - before;
        if (received >= 1 && !stop_requested) {
            // Before anything else, even when a second interrupt came with it.
            stop_requested = true;
            stop->request();
            // The notice is printed only for exactly one interrupt; when two arrive in the same
            // look the stop is requested silently and the program leaves in the same pass.
            if (received == 1) {
                view.finish();
                std::fprintf(t.err, "Interruption demandée : arrêt au prochain point sûr (Ctrl-C encore une fois "
                                    "pour quitter aussitôt).\n");
                std::fflush(t.err);
            }
        }
        if (received >= 2) {
            // The release outcome decides which advice is printed: DFU outcomes mean a dfu-util
            // child was involved, unconfirmed adds the bridge advice, and dfu_not_stopped adds the
            // unplug warning.
            const fc::UnitRelease release = stop->release_unit_now();
            view.finish();
            fc::job_notes::note_immediate_exit(release, fc::app_data::append_history);
            const bool dfu_child = release == fc::UnitRelease::dfu_stopped || release == fc::UnitRelease::dfu_not_stopped;
            std::fprintf(t.err, "%s. %s\n", fc::report_text::immediate_exit_summary().c_str(),
                         dfu_child ? fc::DFU_LEFT_ADVICE : fc::report_text::not_flashed_whole_advice().c_str());
            if (release == fc::UnitRelease::unconfirmed)
                std::fprintf(t.err, "%s\n", fc::mcp2221_control::RELEASE_UNCONFIRMED_ADVICE);
            if (release == fc::UnitRelease::dfu_not_stopped)
                std::fprintf(t.err, "dfu-util ne s'est pas arrêté à temps : débranche la carte avant de recommencer.\n");
            std::fflush(t.err);
            std::fflush(t.out);
            // Leaves with the interrupted exit code; the worker is not joined, and both streams
            // were flushed just before because of that.
            fc::exit_at_once(EXIT_INTERRUPTED);
        }
        // A terminal that can wait for interrupts sleeps there, woken by wake() or by an
        // interrupt. Otherwise the condition variable wakes on completion or after 50 ms, so
        // interrupts are seen at most 50 ms late.
        if (t.wait_for_interrupt) {
            t.wait_for_interrupt(LOOK_EVERY);
        } else {
            std::unique_lock lock(mutex);
            finished.wait_for(lock, LOOK_EVERY, [&] { return done; });
        }
    }
    // Once the job is done, the terminal hooks are undone in the reverse of the order they were
    // set, so no later interrupt reaches a JobStop that is gone.
    worker.join();
    if (t.job_running)
        t.job_running(false);
    if (t.job_stop)
        t.job_stop(nullptr);
    return report;
}

// Maps a job's outcome to its message and exit code. A write that could not be verified counts as
// a failure, and a refused image mentions --force.
int report_failure(Terminal &t, ProgressView &view, const fc::flash_job::Report &report)
{
    view.finish();
    switch (report.outcome) {
    case fc::flash_job::Outcome::succeeded:
        return EXIT_OK;
    case fc::flash_job::Outcome::interrupted:
        std::fprintf(t.err, "Interrompu : %s\n", report.message.c_str());
        return EXIT_INTERRUPTED;
    case fc::flash_job::Outcome::failed:
    case fc::flash_job::Outcome::written_unverified:
        std::fprintf(t.err, "Erreur : %s\n", report.message.c_str());
        return EXIT_FAILED;
    case fc::flash_job::Outcome::image_refused:
        std::fprintf(t.err, "Erreur : %s\n(--force pour le flasher quand même)\n", report.message.c_str());
        return EXIT_FAILED;
    case fc::flash_job::Outcome::unexpected_error:
        std::fprintf(t.err, "%s\n", report.message.c_str());
        return EXIT_FAILED;
    }
    // Reached only with a value outside the enumerators.
    return EXIT_FAILED;
}

int cmd_systems(Terminal &t)
{
    for (const auto &id : fc::systems::SYSTEM_ORDER()) {
        const auto &p = fc::systems::get(id);
        // Both names are shown only when they differ, joined by " / ".
        std::string names = p.name_fr == p.name_en ? p.name_fr : p.name_fr + " / " + p.name_en;
        // Pad by characters, not bytes: the names carry accents.
        const auto width = QString::fromStdString(names).size();
        names.append(static_cast<std::size_t>(std::max<qsizetype>(1, 32 - width)), ' ');
        // The id is left-aligned in 14 columns, then the padded names, then the link type.
        std::fprintf(t.out, "%-14s %s%s\n", p.id.c_str(), names.c_str(),
                     p.uses_serial_bootloader() ? "UART" : "USB DFU");
    }
    return EXIT_OK;
}

// For support: which build this is and which files it would use, without touching any device.
int cmd_version(Terminal &t)
{
    const QString root = fc::resources::resource_root();
    QString dfu_util = fc::dfu_flash::dfu_util_path(root);
    // A result equal to the bare command name means no bundled dfu-util was found, so the PATH is
    // searched, which is also where a run would find it.
    if (dfu_util == QLatin1String(fc::dfu_flash::DFU_UTIL_COMMAND)) {
        const QString found = QStandardPaths::findExecutable(dfu_util);
        dfu_util = found.isEmpty() ? QStringLiteral("introuvable (ni dans tools/ ni dans le PATH)") : found;
    }
    std::fprintf(t.out, "%s %s\nRessources : %s\ndfu-util : %s\n", fc::config::APP_WINDOW_TITLE,
                 fc::build_info::VERSION, qUtf8Printable(QDir::toNativeSeparators(root)),
                 qUtf8Printable(QDir::toNativeSeparators(dfu_util)));
    return EXIT_OK;
}

int cmd_ports(Terminal &t, const Options &o, const fc::Platform &platform)
{
    // With --system, the route's own listing is used (--all passes every_port). An empty listing
    // prints a note on the error output but still exits 0.
    if (o.system) {
        const auto &profile = fc::systems::get(*o.system);
        const auto targets = list_targets(*fc::flash_route::route_for(profile, platform), o.all);
        for (const auto &target : targets)
            std::fprintf(t.out, "%s\n", target.label.c_str());
        if (targets.empty())
            std::fprintf(t.err, profile.uses_usb_dfu() ? "Aucun périphérique DFU détecté.\n"
                                                       : "Aucune interface détectée pour ce système.\n");
        return EXIT_OK;
    }
    // Without --system, only the bridge interfaces are listed, or every serial port with --all;
    // text_among receives the count so that each entry is labelled among the others.
    const auto ports = o.all ? fc::port_finder::find_all_serial_ports(platform.list_ports)
                             : fc::port_finder::find_mcp2221_ports(platform.list_ports);
    for (const auto &p : ports)
        std::fprintf(t.out, "%s\n", (o.all ? p.text() : p.text_among(ports.size())).c_str());
    if (ports.empty())
        std::fprintf(t.err, o.all ? "Aucun port série détecté.\n"
                                  : "Aucune interface USB de calculateur détectée (--all : tous les ports série).\n");
    return EXIT_OK;
}

// Several units at once, or a report asked for: each unit its own job, side by side.
bool runs_units(const Options &o)
{
    // --report alone is enough, so even a single --port with a report goes through run_units.
    return o.ports.size() > 1 || o.all || o.report;
}

// profile points into the catalogue, and order is moved in; the request copies the ports, --all
// and the report path from the options.
UnitsRequest units_request(const Options &o, const fc::systems::SystemProfile &profile, UnitsJob job,
                           fc::flash_route::FlashOrder order)
{
    UnitsRequest request;
    request.job = job;
    request.profile = &profile;
    request.ports = o.ports;
    request.all = o.all;
    request.order = std::move(order);
    request.report_path = o.report;
    return request;
}

// For example {"COM3", "COM4"} gives "COM3, COM4".
std::string joined_ports(const std::vector<std::string> &ports)
{
    std::string text;
    for (const auto &port : ports)
        text += (text.empty() ? "" : ", ") + port;
    return text;
}

int cmd_flash(Terminal &t, const Options &o, const fc::Platform &platform)
{
    const auto &profile = job_system(o);
    // Exactly one positional argument after the command: none or two are a usage error.
    if (o.files.size() != 1)
        throw UsageError("Indique un seul fichier .bin à flasher.");
    fc::flash_route::FlashOrder order;
    order.bin_path = QString::fromStdString(o.files.front());
    order.verify = !o.no_verify;
    // Sectors the chip already shows as identical are skipped by default; --rewrite-all rewrites
    // every sector the image covers.
    order.unchanged_units = o.rewrite_all ? fc::flash_worker::UnchangedUnits::rewrite
                                          : fc::flash_worker::UnchangedUnits::skip;
    order.image_check = o.force ? fc::firmware_image::ImageCheck::accept_any
                                : fc::firmware_image::ImageCheck::refuse_unexpected;
    // --watch is checked before runs_units, so a watch with several ports or a report still goes
    // to watch_units.
    if (o.watch)
        return watch_units(t, units_request(o, profile, UnitsJob::flash, order), platform);
    if (runs_units(o))
        return run_units(t, units_request(o, profile, UnitsJob::flash, order), platform);
    // The single-unit path: one route, one JobStop shared with the terminal's interrupt handling,
    // and one target.
    const auto route = fc::flash_route::route_for(profile, platform);
    const auto stop = std::make_shared<fc::JobStop>();
    const ChosenTarget chosen = job_target(t, *route, o);
    order.where = {chosen.target, nullptr, stop};
    const auto log = [](const std::string &line) { fc::app_data::append_history(line); };
    // The route may refuse the file or the target before any reminder, progress or device work.
    if (const auto refusal = route->refuse_before_flash(order.bin_path, order.where.target, log))
        throw Refusal(*refusal);
    remind_manual_boot(t.out, profile);
    ProgressView view(t);
    const auto report = run_interruptible(t, view, stop, [&] { return route->flash(order, callbacks_for(view)); });
    if (report.outcome != fc::flash_job::Outcome::succeeded)
        return report_failure(t, view, report);
    view.finish();
    // result is only read on success, where the report carries one.
    const auto &result = *report.result;
    std::string unchanged;
    // The unchanged-sector note is added only when at least one sector was skipped, for example "
    // ; 3 secteur(s)/page(s) sur 8 déjà identique(s)…".
    if (result.unchanged_units > 0)
        unchanged = " ; " + std::to_string(result.unchanged_units) + " secteur(s)/page(s) sur "
                    + std::to_string(result.image_units) + " déjà identique(s), ni effacé(s) ni réécrit(s)";
    std::fprintf(t.out, "Flash terminé avec succès%s : %llu octets écrits%s%s.\n", named_if_chosen(chosen).c_str(),
                 static_cast<unsigned long long>(result.bytes_written),
                 result.verified ? " et vérifiés" : " (sans vérification)", unchanged.c_str());
    // Warnings from erase and restart do not change the success exit code; they are printed after
    // the success line.
    if (result.erase_warning)
        std::fprintf(t.out, "Attention : %s\n", result.erase_warning->c_str());
    if (result.restart_failure)
        std::fprintf(t.out, "Attention : %s\n", result.restart_failure->c_str());
    return EXIT_OK;
}

// Removes every whitespace character and lowercases ASCII before comparing, so " Oui\n" and "Y E
// S" are accepted, and an empty answer declines.
bool confirmed(const std::string &answer)
{
    std::string a;
    for (char c : answer)
        if (!std::isspace(static_cast<unsigned char>(c)))
            a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == "o" || a == "oui" || a == "y" || a == "yes";
}

int cmd_erase(Terminal &t, const Options &o, const fc::Platform &platform)
{
    const auto &profile = job_system(o);
    if (!o.files.empty())
        throw UsageError("L'effacement ne prend pas de fichier.");
    // The question comes before any listing or connection: nothing touches a unit until it is
    // answered. A terminal with no read_line gives an empty answer, which cancels.
    if (!o.yes) {
        const fc::i18n::Translator tr("fr");
        if (o.ports.size() > 1)
            std::fprintf(t.out, "%zu calculateurs : %s\n", o.ports.size(), joined_ports(o.ports).c_str());
        else if (o.all)
            std::fprintf(t.out, "Toutes les interfaces du système %s.\n", profile.id.c_str());
        std::fprintf(t.out, "%s [o/N] ", tr.t("erase_confirm_body").c_str());
        std::fflush(t.out);
        const std::string answer = t.read_line ? t.read_line() : std::string();
        if (!confirmed(answer)) {
            std::fprintf(t.out, "\nEffacement annulé (--yes pour ne pas poser la question).\n");
            return EXIT_CANCELLED;
        }
    }
    // The erase order is left default-constructed, since erase takes no file.
    if (runs_units(o))
        return run_units(t, units_request(o, profile, UnitsJob::erase, {}), platform);
    const auto route = fc::flash_route::route_for(profile, platform);
    const auto stop = std::make_shared<fc::JobStop>();
    const ChosenTarget chosen = job_target(t, *route, o);
    // The same single-unit target and JobStop handling as flash, without a pre-flight refusal.
    const fc::flash_route::JobTarget where{chosen.target, nullptr, stop};
    remind_manual_boot(t.out, profile);
    ProgressView view(t);
    const auto report = run_interruptible(t, view, stop, [&] { return route->erase(where, callbacks_for(view)); });
    if (report.outcome != fc::flash_job::Outcome::succeeded)
        return report_failure(t, view, report);
    view.finish();
    std::fprintf(t.out, profile.uses_usb_dfu()
                            ? "Effacement complet terminé avec succès%s. La carte reste en mode DFU.\n"
                            : "Effacement complet terminé avec succès%s. Le calculateur reste en mode bootloader.\n",
                 named_if_chosen(chosen).c_str());
    return EXIT_OK;
}

int cmd_import(Terminal &t, const Options &o, const fc::Platform &platform)
{
    namespace fi = fc::firmware_import;
    // Import does its own checks instead of job_system, since it touches no unit: generic systems
    // have nothing published, and unit flags are refused.
    if (!o.system)
        throw UsageError("Indique le système avec --system (voir : tovan-programmer-cli systems).");
    const auto &profile = fc::systems::get(*o.system);
    if (profile.is_generic)
        throw UsageError("Le système " + profile.id + " n'a pas de firmware publié à importer.");
    if (!o.ports.empty() || o.device || !o.files.empty() || o.report)
        throw UsageError("L'import ne prend que --system.");
    fc::import_job::Report report = fc::import_job::run_import(profile.id, platform, fc::app_data::append_history);
    switch (report.outcome) {
    case fc::import_job::Outcome::imported:
        break;
    case fc::import_job::Outcome::failed:
        // The failure's message is followed by the translated advice for its kind of failure.
        throw Refusal(report.message + "\n" + fc::i18n::Translator("fr").t(report.advice_key()));
    case fc::import_job::Outcome::unexpected_error:
        throw Refusal("Erreur inattendue : " + report.message);
    }
    const std::vector<fi::ImportedFirmware> &firmwares = report.firmwares;
    // A successful import that found nothing is not an error: the note is printed and the command
    // exits 0.
    if (firmwares.empty()) {
        const fc::i18n::Translator tr("fr");
        std::fprintf(t.out, "%s\n", tr.t("import_none_found_body").c_str());
        return EXIT_OK;
    }
    // One line each, tab-separated so that a script can take the path: name, size, cached file.
    // Two files of the same name read apart: each then names its pack.
    const std::vector<QString> labels = fi::list_labels(firmwares);
    for (std::size_t i = 0; i < firmwares.size(); ++i)
        std::fprintf(t.out, "%s\t%lld octets\t%s\n", labels[i].toStdString().c_str(),
                     static_cast<long long>(firmwares[i].size_bytes), firmwares[i].local_path.toStdString().c_str());
    return EXIT_OK;
}

namespace adv = fc::mcp2221_advanced;

constexpr char MSG_OPTIONS_NOT_CONFIGURED[] =
    "Aucun mot de passe n'est configuré pour les options avancées (voir flasher_core/config) : elles restent "
    "verrouillées par sécurité.";

// The options as the command line and the window show them, voltage first whatever the catalogue order.
struct OptionChoice {
    // Catalogue key passed to option_pin, OptionValues and settings.values.
    const char *key;                            // systems::OPTION_*
    const char *flag;                           // the command-line option that sets it
    // A pointer to the Options member that holds this flag's value, read with o.*given.
    std::optional<std::string> Options::*given; // where the parser put its value
    const char *label_key;                      // caption in the translation tables
    const char *if_true;                        // label of value true (pin level 1)
    const char *if_false;                       // label of value false (pin level 0)
};

// Array order is display and write order: voltage first, then mode. For voltage "12V" is value
// true, and for mode "dumb" is value true.
const OptionChoice OPTION_CHOICES[] = {
    {fc::systems::OPTION_VOLTAGE, "--voltage", &Options::voltage, "advanced_voltage_label", "12V", "5V"},
    {fc::systems::OPTION_MODE, "--mode", &Options::mode, "advanced_mode_label", "dumb", "smart"},
};

enum class OptionsAction { show, set };

OptionsAction options_action(const Options &o)
{
    // The action is the one positional argument after "options", which parse put into files.
    if (o.files.size() != 1 || (o.files.front() != "show" && o.files.front() != "set"))
        throw UsageError("Indique l'action : options show (lire) ou options set (changer).");
    return o.files.front() == "show" ? OptionsAction::show : OptionsAction::set;
}

const fc::systems::SystemProfile &options_system(const Options &o)
{
    if (!o.system)
        throw UsageError("Indique le système avec --system (voir : tovan-programmer-cli systems).");
    const auto &profile = fc::systems::get(*o.system);
    if (!profile.has_advanced_options()) {
        std::string with_options;
        for (const auto &id : fc::systems::SYSTEM_ORDER())
            if (fc::systems::get(id).has_advanced_options())
                with_options += (with_options.empty() ? "" : ", ") + id;
        throw UsageError("Le système " + profile.id + " n'a pas d'options avancées (systèmes qui en ont : "
                         + with_options + ").");
    }
    if (o.device)
        throw UsageError("--device ne sert qu'aux systèmes USB DFU : indique l'interface avec --port.");
    if (o.ports.empty())
        throw UsageError("Indique l'interface avec --port (voir : tovan-programmer-cli ports).");
    if (o.ports.size() > 1 || o.all)
        throw UsageError("Les options avancées se lisent et se changent sur un calculateur à la fois : une seule "
                         "interface avec --port.");
    return profile;
}

// The values asked on the command line, each checked against the options of the system.
adv::OptionValues requested_values(const Options &o, const fc::systems::SystemProfile &profile)
{
    adv::OptionValues values;
    std::string offered;
    // Builds the list of flags the system offers, for the error below. With both pins it reads
    // "--voltage 5V|12V, --mode smart|dumb".
    for (const auto &choice : OPTION_CHOICES) {
        const bool has = profile.option_pin(choice.key).has_value();
        if (has)
            offered += (offered.empty() ? "" : ", ") + std::string(choice.flag) + " " + choice.if_false + "|"
                       + choice.if_true;
        const auto &given = o.*choice.given;
        if (!given)
            continue;
        if (!has)
            throw UsageError("Le système " + profile.id + " n'a pas l'option " + choice.flag + ".");
        if (*given != choice.if_true && *given != choice.if_false)
            throw UsageError(std::string(choice.flag) + " attend " + choice.if_false + " ou " + choice.if_true
                             + " (reçu : " + *given + ").");
        // Stored as a boolean: "--voltage 12V" sets voltage true and "--mode smart" sets mode
        // false.
        values.set(choice.key, *given == choice.if_true);
    }
    // A set with no value given is refused and lists what the system offers.
    if (values.empty())
        throw UsageError("Indique le réglage à changer : " + offered + ".");
    return values;
}

// Asks for the password and checks it against the lock's digest. The attempt is neither logged nor kept.
bool password_accepted(Terminal &t, const AdvancedOptionsLock &lock)
{
    // A terminal that cannot read a password counts as a wrong password.
    if (!t.read_password)
        return false;
    const fc::i18n::Translator tr("fr");
    return fc::auth::check_password(t.read_password(tr.t("advanced_password_prompt") + " "), lock.password_digest);
}

// The ECU's bridge, connected as the window's connect button does it and released on every path.
class BridgeConnection {
public:
    BridgeConnection(const fc::systems::SystemProfile &profile, const std::string &port, const fc::Platform &platform)
    {
        // Any failure to connect, whatever its type, becomes a Refusal carrying the exception's
        // message.
        try {
            // The bridge of the interface given with --port, never another ECU's.
            controller_ = fc::connection_job::connect({profile, port, platform}, fc::app_data::append_history);
        } catch (...) {
            throw Refusal(fc::exception_message(std::current_exception()));
        }
    }
    // Runs on every return or throw after a successful connect: closes the controller, drops it,
    // then logs an asked disconnection.
    ~BridgeConnection()
    {
        controller_->close();
        controller_.reset();
        fc::app_data::append_history(fc::report_text::disconnected_line(fc::report_text::Disconnection::asked));
    }
    BridgeConnection(const BridgeConnection &) = delete;
    BridgeConnection &operator=(const BridgeConnection &) = delete;

    fc::mcp2221_control::Mcp2221GpioController &controller() { return *controller_; }

private:
    std::unique_ptr<fc::mcp2221_control::Mcp2221GpioController> controller_;
};

adv::AdvancedSettings read_settings(BridgeConnection &bridge, const fc::systems::SystemProfile &profile)
{
    // Read for an explicit request; a report with no settings becomes a Refusal carrying its
    // message.
    fc::advanced_job::ReadReport report = fc::advanced_job::read_settings(
        &bridge.controller(), profile, fc::advanced_job::ReadPurpose::asked, fc::app_data::append_history);
    if (!report.settings)
        throw Refusal(report.message);
    return std::move(*report.settings);
}

// One line per option of the system, "<caption> <value>", the value last so that a script can take it.
void print_settings(Terminal &t, const adv::AdvancedSettings &settings)
{
    // Only options present in the settings are printed, one per line, voltage first.
    const fc::i18n::Translator tr("fr");
    for (const auto &choice : OPTION_CHOICES)
        if (const auto value = settings.values.get(choice.key))
            std::fprintf(t.out, "%s %s\n", tr.t(choice.label_key).c_str(), *value ? choice.if_true : choice.if_false);
}

// Every option of the system, in the window's order (voltage, then mode): the asked value, or the one read.
adv::AdvancedSettings wanted_settings(const fc::systems::SystemProfile &profile, const adv::AdvancedSettings &current,
                                      const adv::OptionValues &requested)
{
    adv::AdvancedSettings wanted;
    for (const auto &choice : OPTION_CHOICES)
        if (profile.option_pin(choice.key))
            wanted.values.set(choice.key, requested.get(choice.key).value_or(*current.values.get(choice.key)));
    return wanted;
}

bool change_confirmed(Terminal &t, const adv::AdvancedSettings &current, const adv::AdvancedSettings &wanted)
{
    const fc::i18n::Translator tr("fr");
    // Shows the current settings before the question, so the user compares the two before
    // answering.
    std::fprintf(t.out, "Réglage actuel : %s\n%s [o/N] ", current.describe_fr().c_str(),
                 tr.t("advanced_apply_confirm_body", {{"desc", wanted.describe_fr()}}).c_str());
    std::fflush(t.out);
    return confirmed(t.read_line ? t.read_line() : std::string());
}

int cmd_options(Terminal &t, const Options &o, const fc::Platform &platform, const AdvancedOptionsLock &lock)
{
    // The action and the system are checked, and set's values validated, before any password
    // prompt.
    const OptionsAction action = options_action(o);
    const auto &profile = options_system(o);
    adv::OptionValues requested;
    if (action == OptionsAction::set)
        requested = requested_values(o, profile);
    else if (o.voltage || o.mode)
        throw UsageError("options show ne change rien : --voltage et --mode vont avec options set.");

    // An empty digest means no password is set, so the options stay locked and no prompt is shown.
    if (lock.password_digest.empty())
        throw Refusal(MSG_OPTIONS_NOT_CONFIGURED);
    // A wrong password is logged, without the attempt, and gets its own exit code; no connection
    // is made.
    if (!password_accepted(t, lock)) {
        fc::app_data::append_history(fc::report_text::advanced_password_refused_line());
        std::fprintf(t.err, "Erreur : %s\n", fc::i18n::Translator("fr").t("advanced_wrong_password").c_str());
        return EXIT_WRONG_PASSWORD;
    }

    // Connected only after the password was accepted; the destructor releases the bridge on every
    // return below.
    BridgeConnection bridge(profile, o.ports.front(), platform);
    const adv::AdvancedSettings current = read_settings(bridge, profile);
    if (action == OptionsAction::show) {
        print_settings(t, current);
        return EXIT_OK;
    }

    const adv::AdvancedSettings wanted = wanted_settings(profile, current, requested);
    // --yes skips the question; declining leaves the unit untouched.
    if (!o.yes && !change_confirmed(t, current, wanted)) {
        std::fprintf(t.out, "\nRéglage annulé : rien n'a été écrit (--yes pour ne pas poser la question).\n");
        return EXIT_CANCELLED;
    }
    // The flash write and the running levels go together: an interrupt is only counted meanwhile, so the
    // bridge is never left between the two by Ctrl-C.
    if (t.job_running)
        t.job_running(true);
    // The unit is the one named with --port: the lines need not name it.
    const fc::advanced_job::ApplyReport report = fc::advanced_job::apply_settings(
        &bridge.controller(), profile, {wanted, fc::advanced_job::UnitNaming::never}, fc::app_data::append_history);
    if (t.job_running)
        t.job_running(false);
    const fc::i18n::Translator tr("fr");
    // On failure, settings that the flash already holds but that were not applied are reported as
    // taking effect at the next power-up; otherwise the report's message is shown.
    if (report.outcome == fc::advanced_job::Outcome::failed) {
        // Said as the window says it: a setting the flash holds takes effect at the next power-up.
        const adv::StoredAfterFailure &stored = report.stored;
        if (stored.pending_power_up)
            throw Refusal(tr.t("advanced_apply_stored_not_applied", {{"desc", stored.settings->describe_fr()}}));
        throw Refusal(report.message);
    }
    // "Verified" only when the readback agreed; the bridge acknowledged the setting in every case.
    const std::string said = report.readback == adv::Readback::agrees ? tr.t("advanced_apply_success")
                             : report.readback == adv::Readback::differs
                                 ? tr.t("advanced_apply_readback_differs", {{"desc", wanted.describe_fr()}})
                                 : tr.t("advanced_apply_readback_failed", {{"desc", wanted.describe_fr()}});
    std::fprintf(t.out, "%s\n", said.c_str());
    // Prints the settings that were asked for, not a fresh reading of the unit.
    print_settings(t, wanted);
    return EXIT_OK;
}

// While a command runs, a history log that cannot be written is said once on the error output; what
// the command does goes on without it.
class HistoryLossNotice {
public:
    explicit HistoryLossNotice(Terminal &t)
    {
        // The handler holds t by reference; the destructor clears it so that it never outlives the
        // terminal.
        fc::app_data::set_history_loss_handler([&t](const fc::app_data::HistoryLoss &loss) {
            const std::string text = fc::i18n::Translator("fr").t(
                "history_lost_body",
                {{"path", QDir::toNativeSeparators(loss.path).toStdString()}, {"reason", loss.reason}});
            // On a line of its own, even under a progress bar.
            std::fprintf(t.err, "%sAttention : %s\n", t.interactive ? "\n" : "", text.c_str());
            std::fflush(t.err);
        });
    }
    ~HistoryLossNotice() { fc::app_data::set_history_loss_handler({}); }
    HistoryLossNotice(const HistoryLossNotice &) = delete;
    HistoryLossNotice &operator=(const HistoryLossNotice &) = delete;
};

} // namespace

int run(const std::vector<std::string> &args, Terminal &terminal, const fc::Platform &platform,
        const AdvancedOptionsLock &lock)
{
    // Installed before parsing, so a history write failure anywhere in the command is reported.
    const HistoryLossNotice history_notice(terminal);
    try {
        const Options o = parse(args);
        // Help wins over everything else, even a faulty command.
        if (o.help || o.command == "help") {
            std::fprintf(terminal.out, "%s", USAGE);
            return EXIT_OK;
        }
        // These cross-command checks come before --version, so "--watch --version" is a usage
        // error.
        if (o.watch && o.command != "flash")
            throw UsageError("--watch ne sert qu'à flash.");
        if (o.report && o.command != "flash" && o.command != "erase")
            throw UsageError("--report ne sert qu'à flash et erase.");
        if ((o.voltage || o.mode) && o.command != "options")
            throw UsageError("--voltage et --mode ne servent qu'à : tovan-programmer-cli options set.");
        // --version answers whatever command is also given.
        if (o.version)
            return cmd_version(terminal);
        if (o.command == "systems")
            return cmd_systems(terminal);
        if (o.command == "ports")
            return cmd_ports(terminal, o, platform);
        if (o.command == "flash")
            return cmd_flash(terminal, o, platform);
        if (o.command == "erase")
            return cmd_erase(terminal, o, platform);
        if (o.command == "import")
            return cmd_import(terminal, o, platform);
        if (o.command == "options")
            return cmd_options(terminal, o, platform, lock);
        // With no command, or an unknown one, the usage text follows the message.
        throw UsageError(o.command.empty() ? "Indique une commande." : "Commande inconnue : " + o.command);
    } catch (const UsageError &e) {
        std::fprintf(terminal.err, "%s\n\n%s", e.what(), USAGE);
        return EXIT_USAGE;
    } catch (const Refusal &e) {
        std::fprintf(terminal.err, "Erreur : %s\n", e.what());
        return EXIT_FAILED;
    } catch (const std::invalid_argument &e) { // unknown system id
        std::fprintf(terminal.err, "%s\n", e.what());
        return EXIT_USAGE;
    }
}

} // namespace tovan::cli
