// The command line's advanced options, run in-process on a virtual ECU: what show prints, what set leaves
// in the bridge's flash, the password and the confirmation in front of both, the failures and their
// history lines. Every test also checks that no password typed reaches the history log or the output.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli_test_support.h"
#include "flasher_core/config.h"
#include "sim/virtual_ecu.h"

namespace {

namespace systems = flasher_core::systems;
using tovan::sim::Fault;
using tovan::sim::FaultKind;
using tovan::sim::GpBytes;
using tovan::sim::VirtualEcu;

// The password every test types, with an accented letter and a space; SetUp puts only its SHA-256
// digest in the lock, and TearDown checks that neither the password nor the digest shows up
// anywhere.
const std::string PASSWORD = "Bobine-Été 4812";

// Hex-encoded SHA-256 of the UTF-8 bytes of text, the form SetUp stores in the lock's
// password_digest.
std::string sha256_hex(const std::string &text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A virtual ECU whose bridge starts with the given GP bytes in its flash, the stored settings that
// options show reads and options set writes.
std::unique_ptr<VirtualEcu> ecu_with_flash(const systems::SystemProfile &profile, GpBytes flash)
{
    tovan::sim::VirtualEcuOptions options;
    options.bridge_flash = flash;
    return std::make_unique<VirtualEcu>(profile, options);
}

// What one run gives back, plus what the fake terminal saw: the prompts asked for a password and
// how many confirmation lines were read.
struct Output {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> prompts; // the password questions
    int answers_read = 0;              // lines read for the confirmation
};

// By default the right password and no confirmation line, so any confirmation question meets end
// of input at once.
struct Input {
    std::string password = PASSWORD;
    std::vector<std::string> answers; // confirmation lines; end of input after them
};

// Each test runs the command line in-process against a virtual ECU, with its own APPDATA folder
// and an options lock holding the digest of PASSWORD; every password typed and everything printed
// are kept so that TearDown can search them.
class CliOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", appdata_.path().toLocal8Bit());
        // PASSWORD therefore opens the options; the wrong-password test shows that any other text
        // is refused.
        lock_.password_digest = sha256_hex(PASSWORD);
    }

    void TearDown() override
    {
        qputenv("APPDATA", saved_appdata_);
        // Every secret is checked in both the history log and all the text printed over the whole
        // test, not only in the last run.
        const std::string log = history();
        for (const auto &secret : secrets_) {
            EXPECT_FALSE(contains(log, secret)) << "in the history log: " << secret;
            EXPECT_FALSE(contains(printed_, secret)) << "printed: " << secret;
        }
    }

    Output run(VirtualEcu &ecu, const std::vector<std::string> &args, Input input = {})
    {
        // Attempts shorter than four characters are not kept as secrets: the empty attempt would
        // be found in every text, and very short ones could match by chance.
        if (input.password.size() >= 4)
            secrets_.push_back(input.password);
        cli_test::CapturedTerminal captured;
        tovan::cli::Terminal &t = captured.terminal;
        Output o;
        std::size_t next_answer = 0;
        // Every call counts, including the ones after the answers run out; those return an empty
        // string, which stands for end of input.
        t.read_line = [&] {
            ++o.answers_read;
            return next_answer < input.answers.size() ? input.answers[next_answer++] : std::string();
        };
        // Each prompt is recorded and the scripted password is returned as it is, right or wrong.
        t.read_password = [&](const std::string &prompt) {
            o.prompts.push_back(prompt);
            return input.password;
        };
        // Empty unless a test sets job_running_, as the interrupt test does to watch when a job
        // starts and ends.
        t.job_running = job_running_;
        // The lock is handed to the command line, so the password check runs against the digest
        // set in SetUp or cleared by a test.
        o.code = tovan::cli::run(args, t, ecu.platform(), lock_);
        o.out = captured.out();
        o.err = captured.err();
        // Accumulated across runs, so that TearDown also checks what earlier runs in the same test
        // printed.
        printed_ += o.out + o.err;
        return o;
    }

    std::string history() const { return cli_test::history_log(appdata_.path()).toStdString(); }

    QTemporaryDir appdata_;
    QByteArray saved_appdata_;
    tovan::cli::AdvancedOptionsLock lock_;
    std::function<void(bool)> job_running_;
    // The digest is a secret from the start: the stored hash must never reach the log or the
    // output either.
    std::vector<std::string> secrets_{sha256_hex(PASSWORD)};
    std::string printed_;
};

// Builds "options <action> --system <system> --port VECU0" and appends any further arguments, such
// as the settings to change or --yes.
std::vector<std::string> options_args(const std::string &action, const std::string &system,
                                      std::vector<std::string> more = {})
{
    std::vector<std::string> args{"options", action, "--system", system, "--port", "VECU0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Show reads the stored GP bytes, prints one row per option the system has, asks for the password
// once, and writes nothing back to the bridge.
TEST_F(CliOptions, ShowPrintsTheStoredValueOfEachOptionOfTheSystem)
{
    const struct {
        const systems::SystemProfile &profile;
        GpBytes flash;
        std::string rows;
    } cases[] = {
        {systems::SOLVANE, {0x00, 0x10, 0x10, 0x00}, "Tension d'allumage : 12V\nMode d'allumage : smart\n"},
        // Mode on GP0 and voltage on GP1, yet the voltage comes first, as in the window.
        {systems::VELMONT, {0x10, 0x00, 0x08, 0x01}, "Tension d'allumage : 5V\nMode d'allumage : dumb\n"},
        // A GPIO input whose value bit is set reads as 12V; the LED pins are no option.
        {systems::LUNAR_VALE, {0x10, 0x00, 0x18, 0x08}, "Tension d'allumage : 12V\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile.id);
        auto ecu = ecu_with_flash(c.profile, c.flash);
        const Output o = run(*ecu, options_args("show", c.profile.id));
        EXPECT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
        EXPECT_EQ(o.out, c.rows);
        EXPECT_EQ(o.err, "");
        // Exactly one password question and no confirmation: showing needs no consent.
        EXPECT_EQ(o.prompts, std::vector<std::string>{"Mot de passe : "});
        EXPECT_EQ(o.answers_read, 0);
        // The flash must be untouched, never written, and no bridge handle left open after the
        // command ends.
        EXPECT_EQ(ecu->bridge().flash_gp(), c.flash);
        EXPECT_EQ(ecu->bridge().flash_write_count(), 0);
        EXPECT_EQ(ecu->bridge().open_handle_count(), 0);
    }
    const std::string log = history();
    // The log keeps the profile of the last case run, lunar_vale, with the connection and the
    // disconnection around it.
    EXPECT_TRUE(contains(log, "] [connexion] Profil actif : lunar_vale")) << log;
    EXPECT_TRUE(contains(log, "] Connexion établie avec le calculateur.\n")) << log;
    EXPECT_TRUE(contains(log, "] Déconnecté du calculateur.\n")) << log;
}

// Set writes the requested options into the bridge's flash, keeps the bytes of options not given,
// drives the running pin levels, and shows the result; the second pass reads it back after
// unplugging.
TEST_F(CliOptions, SetStoresEveryOptionOfTheSystemInTheBridgesFlash)
{
    const struct {
        const systems::SystemProfile &profile;
        GpBytes flash;
        std::vector<std::string> options;
        std::vector<std::string> answers; // empty: --yes given, no question
        GpBytes stored;
        std::string description;
        std::string rows;
    } cases[] = {
        // The mode not given keeps the value read (dumb); BOOT0 and RESET bytes stay as read.
        {systems::SOLVANE, {0x00, 0x10, 0x00, 0x10}, {"--voltage", "12V"}, {"oui"}, {0x00, 0x10, 0x10, 0x10},
         "Allumage : 12V, dumb", "Tension d'allumage : 12V\nMode d'allumage : dumb\n"},
        {systems::VELMONT, {0x10, 0x00, 0x08, 0x01}, {"--mode", "smart", "--voltage", "12V", "--yes"}, {},
         {0x00, 0x10, 0x08, 0x01}, "Allumage : 12V, smart", "Tension d'allumage : 12V\nMode d'allumage : smart\n"},
        {systems::LUNAR_VALE, {0x01, 0x02, 0x10, 0x08}, {"--voltage=5V"}, {" Y "}, {0x01, 0x02, 0x00, 0x08},
         "Allumage : 5V", "Tension d'allumage : 5V\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile.id);
        auto ecu = ecu_with_flash(c.profile, c.flash);
        const Output o = run(*ecu, options_args("set", c.profile.id, c.options), {PASSWORD, c.answers});
        ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
        EXPECT_EQ(ecu->bridge().flash_gp(), c.stored);
        EXPECT_EQ(ecu->bridge().flash_write_count(), 1);
        // Each option pin must run at level 1 when its stored byte is 0x10 and 0 otherwise; for
        // solvane, stored {0x00, 0x10, 0x10, 0x10}, GP2 runs at 1.
        for (const auto &[key, pin] : c.profile.advanced_options)
            EXPECT_EQ(ecu->bridge().pin_level(pin), c.stored[static_cast<std::size_t>(pin)] == 0x10 ? 1 : 0)
                << "running level of GP" << pin;
        // The question carries the new setting's description and is asked only when --yes is
        // absent, which is the case whose answers list is empty.
        const std::string question = "Appliquer ce nouveau réglage d'allumage ?\n\n" + c.description + " [o/N] ";
        EXPECT_EQ(contains(o.out, question), !c.answers.empty()) << o.out;
        // One line is read for the question; with --yes nothing is read.
        EXPECT_EQ(o.answers_read, c.answers.empty() ? 0 : 1);
        // The run ends with the success line followed by the same rows that show prints.
        EXPECT_TRUE(o.out.ends_with("Réglage appliqué et vérifié avec succès.\n" + c.rows)) << o.out;
        EXPECT_TRUE(contains(history(), "] Réglage avancé appliqué : " + c.description + "\n"));

        // Stored, not only driven: after unplugging and plugging in again the bridge still holds it.
        ecu->bridge().unplug();
        ecu->bridge().plug_in();
        // A fresh show after the replug must print the same rows, so the value comes from the
        // bridge's flash rather than from the pins last driven.
        const Output shown = run(*ecu, options_args("show", c.profile.id));
        EXPECT_EQ(shown.out, c.rows);
    }
    const std::string log = history();
    // Only velmont's request is checked here: the GP bytes as written and which of voltage and
    // mode were set to true.
    EXPECT_TRUE(contains(log, "] [avancé] Écriture flash demandée (profil velmont) : gp0=0x00 gp1=0x10 gp2=0x08 "
                              "gp3=0x01 (valeurs demandées : {'voltage': True, 'mode': False})\n"))
        << log;
}

// Only a yes answer applies a setting; the current setting, read from the flash, is printed before
// the question so that the user compares it with the new one.
TEST_F(CliOptions, TheQuestionShowsTheCurrentSettingAndAnythingButYesWritesNothing)
{
    // An empty line, "n", "non" and "plus tard" all cancel; the accepting answers elsewhere are
    // "oui", " Y " and "o".
    for (const std::string answer : {"", "n", "non", "plus tard"}) {
        SCOPED_TRACE(answer);
        auto ecu = ecu_with_flash(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
        const Output o = run(*ecu, options_args("set", "velmont", {"--mode", "dumb"}), {PASSWORD, {answer}});
        EXPECT_EQ(o.code, tovan::cli::EXIT_CANCELLED);
        // An all-zero velmont flash reads as 5V and smart; asking for dumb leaves the voltage as
        // read.
        EXPECT_TRUE(o.out.starts_with("Réglage actuel : Allumage : 5V, smart\n"
                                      "Appliquer ce nouveau réglage d'allumage ?\n\nAllumage : 5V, dumb [o/N] "))
            << o.out;
        EXPECT_TRUE(contains(o.out, "Réglage annulé")) << o.out;
        // Neither 0xB1, the command the flash-write fault cases target, nor 0x50, the one the
        // running-level cases target, reaches the bridge, and no handle stays open.
        EXPECT_EQ(ecu->bridge().request_count(0xB1), 0u);
        EXPECT_EQ(ecu->bridge().request_count(0x50), 0u);
        EXPECT_EQ(ecu->bridge().open_handle_count(), 0);
    }
    EXPECT_FALSE(contains(history(), "Réglage avancé"));
}

// A wrong password ends with EXIT_WRONG_PASSWORD before any bridge request, for show and for set
// alike.
TEST_F(CliOptions, AWrongPasswordHasItsOwnStatusAndTheBridgeIsNotOpened)
{
    // Each attempt differs from PASSWORD in a single way: case, a trailing space, a missing
    // accent, or nothing typed.
    const std::string attempts[] = {"bobine-été 4812", PASSWORD + " ", "Bobine-Ete 4812", ""};
    for (const auto &attempt : attempts) {
        for (const auto &args : {options_args("show", "solvane"), options_args("set", "solvane", {"--mode", "dumb",
                                                                                                   "--yes"})}) {
            SCOPED_TRACE(args[1] + " with '" + attempt + "'");
            auto ecu = ecu_with_flash(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
            const Output o = run(*ecu, args, {attempt, {}});
            EXPECT_EQ(o.code, tovan::cli::EXIT_WRONG_PASSWORD);
            EXPECT_EQ(o.err, "Erreur : Mot de passe incorrect.\n");
            EXPECT_EQ(o.out, "");
            // Not a single request reaches the bridge: the password is checked before the port is
            // opened.
            EXPECT_TRUE(ecu->bridge().requests().empty());
        }
    }
    const std::string log = history();
    // The refusal is logged, but no connection line appears, since none was made.
    EXPECT_TRUE(contains(log, "] [avancé] Mot de passe incorrect : options avancées refusées (ligne de commande).\n"))
        << log;
    EXPECT_FALSE(contains(log, "Connexion")) << log;
}

// With no digest configured, both actions fail at once: no prompt, no bridge request.
TEST_F(CliOptions, WithoutAConfiguredPasswordNothingIsAskedNorOpened)
{
    // An empty digest stands for a build without a configured password.
    lock_.password_digest.clear();
    for (const auto &args : {options_args("show", "velmont"), options_args("set", "velmont", {"--voltage", "12V"})}) {
        SCOPED_TRACE(args[1]);
        auto ecu = ecu_with_flash(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
        const Output o = run(*ecu, args);
        EXPECT_EQ(o.code, tovan::cli::EXIT_FAILED);
        EXPECT_EQ(o.err, "Erreur : Aucun mot de passe n'est configuré pour les options avancées (voir "
                         "flasher_core/config) : elles restent verrouillées par sécurité.\n");
        // The password is not even asked for when no digest is set.
        EXPECT_TRUE(o.prompts.empty());
        EXPECT_TRUE(ecu->bridge().requests().empty());
    }
}

// Every usage error ends with EXIT_USAGE before any password question, confirmation or bridge
// request, and writes nothing to the history.
TEST_F(CliOptions, BadUsageIsRefusedBeforeThePasswordIsAsked)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {options_args("show", "tarsel"),
         "Le système tarsel n'a pas d'options avancées (systèmes qui en ont : velmont, lunar_vale, solvane).\n"},
        {options_args("set", "uart_generic", {"--voltage", "12V"}), "Le système uart_generic n'a pas d'options avancées"},
        {options_args("show", "usb_generic"), "Le système usb_generic n'a pas d'options avancées"},
        {options_args("show", "zz"), "Système inconnu : zz\n"},
        {options_args("set", "lunar_vale", {"--mode", "dumb"}), "Le système lunar_vale n'a pas l'option --mode.\n"},
        {options_args("set", "solvane"), "Indique le réglage à changer : --voltage 5V|12V, --mode smart|dumb.\n"},
        {options_args("set", "lunar_vale"), "Indique le réglage à changer : --voltage 5V|12V.\n"},
        {options_args("set", "solvane", {"--voltage", "24V"}), "--voltage attend 5V ou 12V (reçu : 24V).\n"},
        {options_args("set", "velmont", {"--mode=Smart"}), "--mode attend smart ou dumb (reçu : Smart).\n"},
        {options_args("show", "solvane", {"--voltage", "12V"}), "options show ne change rien"},
        {options_args("reset", "solvane"), "Indique l'action : options show (lire) ou options set (changer).\n"},
        {{"options", "--system", "solvane", "--port", "VECU0"}, "Indique l'action"},
        {{"options", "show", "--system", "solvane"}, "Indique l'interface avec --port"},
        {{"options", "show", "--port", "VECU0"}, "Indique le système avec --system"},
        {options_args("show", "solvane", {"--password", "Bobine-Été 4812"}), "Option inconnue : --password\n"},
        {{"erase", "--system", "solvane", "--port", "VECU0", "--mode", "dumb"}, "--voltage et --mode ne servent qu'à"},
    };
    // Each case builds its own ECU, so a request made by an earlier case cannot mask one made by
    // this case.
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        auto ecu = ecu_with_flash(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
        const Output o = run(*ecu, c.args);
        EXPECT_EQ(o.code, tovan::cli::EXIT_USAGE);
        // starts_with lets a case give only the start of a longer message, such as the list of
        // systems that have options.
        EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
        EXPECT_TRUE(o.prompts.empty());
        EXPECT_EQ(o.answers_read, 0);
        EXPECT_TRUE(ecu->bridge().requests().empty());
    }
    // Usage errors leave the history log empty, with not even a session line.
    EXPECT_EQ(history(), "");
}

// Each bridge failure ends with EXIT_FAILED, a user message on standard error, a history line
// holding its causes, and the flash left as the failure leaves it.
TEST_F(CliOptions, BridgeFailuresAreReportedWithTheirCauseInTheHistory)
{
    // Both options with --yes, so no question stands between the password and the bridge.
    const auto set_both = options_args("set", "velmont", {"--voltage", "12V", "--mode", "dumb", "--yes"});
    const struct {
        std::string name;
        std::optional<Fault> fault; // empty: the bridge is unplugged
        std::vector<std::string> args;
        std::string message;
        std::string history_line;
        GpBytes flash_after;
    } cases[] = {
        {"flash write refused", Fault{.kind = FaultKind::status, .command = 0xB1, .value = 0x03}, set_both,
         "Échec de l'écriture persistante en mémoire flash : Échec d'écriture de la configuration du calculateur "
         "(code 0x03).",
         "Échec du réglage avancé : Échec de l'écriture persistante en mémoire flash : Échec d'écriture de la "
         "configuration du calculateur (code 0x03). <- Échec d'écriture de la configuration du calculateur (code "
         "0x03).",
         {0x00, 0x00, 0x00, 0x00}},
        {"flash write refused, read again", Fault{.kind = FaultKind::status, .command = 0xB1, .value = 0x03}, set_both,
         "Échec de l'écriture persistante en mémoire flash : Échec d'écriture de la configuration du calculateur "
         "(code 0x03).",
         "[avancé] Flash relue après l'échec : {'mode': False, 'voltage': False} — le réglage demandé n'y est pas.",
         {0x00, 0x00, 0x00, 0x00}},
        // Said as the window says it: the new value is stored and takes effect at the next power-up.
        {"running levels refused", Fault{.kind = FaultKind::status, .command = 0x50, .value = 0x03}, set_both,
         "Le nouveau réglage (Allumage : 12V, dumb) est enregistré dans le calculateur mais n'a pas pu être appliqué "
         "tout de suite : il prendra effet à la prochaine mise sous tension du calculateur (débranche-le puis "
         "rebranche-le).",
         "Échec du réglage avancé : Le réglage a été écrit en mémoire mais n'a pas pu être appliqué immédiatement. "
         "Il sera actif au prochain débranchement/rebranchement du calculateur. <- Échec de communication avec le "
         "calculateur. <- Échec de réglage de sortie GPIO (code 0x03).",
         {0x10, 0x10, 0x00, 0x00}},
        // The flash write carried out, its answer lost: the flash read again holds the new setting.
        {"flash write answer lost", Fault{.kind = FaultKind::no_answer, .command = 0xB1}, set_both,
         "Le nouveau réglage (Allumage : 12V, dumb) est enregistré dans le calculateur mais n'a pas pu être appliqué "
         "tout de suite : il prendra effet à la prochaine mise sous tension du calculateur (débranche-le puis "
         "rebranche-le).",
         "[avancé] Flash relue après l'échec : {'mode': True, 'voltage': True} — le réglage demandé y est "
         "enregistré.",
         {0x10, 0x10, 0x00, 0x00}},
        // The connection reads the flash once; the second read is the options'.
        {"options not read", Fault{.kind = FaultKind::status, .command = 0xB0, .value = 0x01, .skip = 1},
         options_args("show", "velmont"), "Échec de lecture de la configuration du calculateur (code 0x01).",
         "Échec de lecture des réglages avancés : Échec de lecture de la configuration du calculateur (code 0x01).",
         {0x00, 0x00, 0x00, 0x00}},
        {"no bridge", std::nullopt, set_both,
         "Impossible de communiquer avec le calculateur. Vérifie qu'il est bien branché et qu'aucun autre logiciel "
         "ne l'utilise déjà.",
         "Échec de connexion : Impossible de communiquer avec le calculateur. Vérifie qu'il est bien branché et "
         "qu'aucun autre logiciel ne l'utilise déjà. <- Aucun calculateur détecté.",
         {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ecu = ecu_with_flash(systems::VELMONT, {0x00, 0x00, 0x00, 0x00});
        // Each case meets a single injected fault, or an unplugged bridge when no fault is given.
        if (c.fault)
            ecu->bridge().inject(*c.fault);
        else
            ecu->bridge().unplug();
        const Output o = run(*ecu, c.args);
        EXPECT_EQ(o.code, tovan::cli::EXIT_FAILED);
        // The message is all of standard error, with the "Erreur : " prefix and nothing else.
        EXPECT_EQ(o.err, "Erreur : " + c.message + "\n");
        EXPECT_EQ(o.out, "");
        // The history line is matched after the "] " that closes each entry's header and up to its
        // line end.
        EXPECT_TRUE(contains(history(), "] " + c.history_line + "\n")) << history();
        // A refused write leaves the zeros, while a refused running-level command or a lost answer
        // leaves the new bytes already stored.
        EXPECT_EQ(ecu->bridge().flash_gp(), c.flash_after);
        // The bridge handle is closed even on failure.
        EXPECT_EQ(ecu->bridge().open_handle_count(), 0);
    }
    // No failure case may log the setting as applied.
    EXPECT_FALSE(contains(history(), "Réglage avancé appliqué"));
}

// The bridge acknowledged the setting, but its readback does not confirm it: the setting is stored and the
// command succeeds, yet it is never said to be verified.
TEST_F(CliOptions, AReadbackThatDoesNotConfirmTheSettingIsNeverCalledVerified)
{
    const struct {
        std::string name;
        Fault fault;
        std::string said;
    } cases[] = {
        {"readback differs", Fault{.kind = FaultKind::ignored, .command = 0x50},
         "Le réglage (Allumage : 12V, smart) est enregistré dans le calculateur et son application a été acceptée, mais "
         "la relecture donne une autre valeur : il n'a pas pu être confirmé. Débranche puis rebranche le calculateur "
         "pour qu'il reparte du réglage enregistré.\n"},
        // The connection reads the SRAM twice; the third read is the readback's.
        {"readback failed", Fault{.kind = FaultKind::no_answer, .command = 0x61, .skip = 2},
         "Le réglage (Allumage : 12V, smart) est enregistré dans le calculateur et son application a été acceptée, mais "
         "la relecture a échoué : il n'a pas pu être confirmé.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ecu = ecu_with_flash(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
        // Each case faults only what the readback depends on; the flash write itself succeeds.
        ecu->bridge().inject(c.fault);
        const Output o = run(*ecu, options_args("set", "solvane", {"--voltage", "12V", "--yes"}));
        // Still a success: the setting is stored and its application was acknowledged.
        EXPECT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
        EXPECT_EQ(o.out, c.said + "Tension d'allumage : 12V\nMode d'allumage : smart\n");
        // The word for verified must not appear anywhere in the output.
        EXPECT_FALSE(contains(o.out, "vérifié")) << o.out;
        // The 12V setting is in the flash: GP2 holds 0x10, the other bytes stay as they were.
        EXPECT_EQ(ecu->bridge().flash_gp(), (GpBytes{0x00, 0x10, 0x10, 0x00}));
    }
    // The history line stays true: the bridge acknowledged it.
    EXPECT_TRUE(contains(history(), "] Réglage avancé appliqué : Allumage : 12V, smart\n"));
}

// The job-running hook, through which an interrupt is counted, is called only around set, once
// before its flash write and once after its running-level command.
TEST_F(CliOptions, AnInterruptIsOnlyCountedFromTheFlashWriteToTheRunningLevels)
{
    auto ecu = ecu_with_flash(systems::SOLVANE, {0x00, 0x10, 0x00, 0x00});
    std::vector<std::tuple<bool, int, std::size_t>> marks; // running, flash writes, 0x50 commands so far
    // At each call the hook records the flag together with the flash writes and the 0x50 commands
    // counted so far.
    job_running_ = [&](bool running) {
        marks.emplace_back(running, ecu->bridge().flash_write_count(), ecu->bridge().request_count(0x50));
    };
    // Show must never call the hook.
    run(*ecu, options_args("show", "solvane"));
    EXPECT_TRUE(marks.empty()) << "reading is no job: Ctrl-C simply ends the program";

    // The 0x50 count starts from zero for the set run; the flash write count is still zero, since
    // show wrote nothing.
    ecu->bridge().clear_requests();
    const Output o = run(*ecu, options_args("set", "solvane", {"--mode", "dumb"}), {PASSWORD, {"o"}});
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    // Marked running before any flash write or 0x50 command, and stopped only after one flash
    // write and one 0x50 command.
    EXPECT_EQ(marks, (std::vector<std::tuple<bool, int, std::size_t>>{{true, 0, 0}, {false, 1, 1}}));
}

#ifdef TOVAN_CLI_PATH
// The program itself, as built: it hands the build's password setting to the commands and reads the
// password from standard input when that is no terminal.
TEST(CliOptionsProgram, UsesTheBuildsPasswordSetting)
{
    // The built program runs as a separate process with its own temporary APPDATA folder and a
    // wrong password fed on standard input.
    QTemporaryDir appdata;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata.path());
    p.setProcessEnvironment(env);
    // The port does not exist; the password is checked before any attempt to open it.
    p.start(TOVAN_CLI_PATH, {"options", "show", "--system", "solvane", "--port", "inexistant"});
    ASSERT_TRUE(p.waitForStarted(10000));
    // Standard input is not a terminal here, so the program reads the password from this line.
    p.write("pas-le-bon-mot-de-passe\n");
    // Closing the channel gives the program end of input after the one line.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The expected outcome follows the build's setting: no configured hash means locked options,
    // otherwise the wrong password is refused.
    if (std::string_view(flasher_core::config::ADVANCED_OPTIONS_PASSWORD_HASH).empty()) {
        EXPECT_EQ(p.exitCode(), tovan::cli::EXIT_FAILED);
        EXPECT_TRUE(err.contains("Aucun mot de passe n'est configuré")) << err.toStdString();
    } else {
        EXPECT_EQ(p.exitCode(), tovan::cli::EXIT_WRONG_PASSWORD);
        EXPECT_EQ(err, "Erreur : Mot de passe incorrect.\n"); // no prompt: the input is no terminal
    }
    // The log may not exist if the run wrote nothing; when it does, the typed password must not be
    // in it.
    QFile log(QDir(appdata.path()).filePath("TOVANFlasher/historique.log"));
    if (log.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(log.readAll().contains("pas-le-bon"));
    }
}
#endif

} // namespace
