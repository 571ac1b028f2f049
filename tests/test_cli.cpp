// The command-line flasher, run as a program against the bootloader simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

#include "file_test_support.h"
#include "sim/stm32_sim.h"
#include "sim/stm32_sim_pty.h"
#ifdef DFUSE_SIM_LIBUSB_DIR
#include "dfuse_sim_state.h"
#endif

using tovan::sim::Bytes;
using tovan::sim::Stm32Sim;

namespace {

// Runs the built command-line flasher as a child process against simulated chips, then checks its
// exit codes, its French output, the chip's memory and the history log. Each serial test starts an
// Stm32Sim behind an Stm32PtyServer and passes the server's pseudo-terminal path as --port; the
// DFU tests instead point the program at a dfuse simulator folder through its environment.
// CliTest::run gives every run its own APPDATA, so the history log and any stray file land in a
// temporary folder the test can inspect. RunningCli keeps a run going in the background, so a test
// can signal it or unplug the link mid-write. Exit codes seen here are 0 for success, 1 for
// failure, 2 for bad usage, 3 for a cancelled erase and 4 for an interrupt; BASE is where images
// are written and read back.
constexpr std::uint32_t BASE = 0x08000000;

// exit_code stays -1 when the program did not exit normally, for instance when a signal killed it.
struct CliRun {
    int exit_code = -1;
    QString out;
    QString err;
};

class CliTest : public ::testing::Test {
protected:
    // Each run starts from the current environment, points APPDATA at the test's own folder, then
    // adds extra_env_, whose entries replace any variable of the same name; the PATH override in
    // the last test needs this.
    CliRun run(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", appdata_.path());
        env.insert(extra_env_);
        p.setProcessEnvironment(env);
        p.start(TOVAN_CLI_PATH, args);
        EXPECT_TRUE(p.waitForStarted(10000));
        if (!input.isEmpty())
            p.write(input);
        // Standard input is always closed after the optional answer, so a confirmation prompt
        // reads end of input instead of waiting; the erase test relies on this for its empty
        // answer.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString image(const Bytes &data, const QString &name = "app.bin")
    {
        return test_files::write_file(files_.path(), name, data);
    }

    QString history()
    {
        // Reads the history the program keeps under APPDATA; an absent log gives an empty string,
        // so every contains() check on it fails.
        QFile f(appdata_.filePath("TOVANFlasher/historique.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Lists every file under dir's tree, hidden ones included, relative and sorted, so a test can
    // assert that only the expected files were left behind.
    QStringList all_files(const QTemporaryDir &dir)
    {
        QStringList files;
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(dir.path()).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    QTemporaryDir appdata_;
    QTemporaryDir files_;
    QProcessEnvironment extra_env_; // added to each run's environment
};

// Deterministic filler. 7 × 256 is a multiple of 256, so i * 7 + 3 alone would repeat every 256
// bytes, and the xor with i >> 8 breaks that: byte 0 is 3 and byte 256 is 2 (1795 ^ 1 = 1794,
// whose low byte is 2).
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    return b;
}

// A pattern that starts like a program linked for 0x08000000 (stack in SRAM, reset handler inside).
Bytes program(std::size_t n)
{
    Bytes b = pattern(n);
    // Read little-endian, the two words are the initial stack pointer 0x20020000 and the reset
    // vector 0x08000101, which lies inside the flash at BASE.
    const Bytes vectors = {0x00, 0x00, 0x02, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors.begin(), vectors.end(), b.begin());
    return b;
}

// A CLI run in the background, read as it goes.
class RunningCli {
public:
    // With close_input false, standard input stays open, so a prompt keeps waiting for an answer
    // until a signal arrives.
    RunningCli(const QString &appdata, const QStringList &args, bool close_input = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", appdata);
        process.setProcessEnvironment(env);
        process.start(TOVAN_CLI_PATH, args);
        EXPECT_TRUE(process.waitForStarted(10000));
        if (close_input)
            process.closeWriteChannel();
    }

    // Waits until standard output shows `text`.
    bool wait_for_output(const QString &text, int timeout_ms = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        // Reads in waits of 100 ms and keeps everything read in out, so finish() only appends what
        // is left.
        while (!out.contains(text) && timer.elapsed() < timeout_ms) {
            process.waitForReadyRead(100);
            out += QString::fromUtf8(process.readAllStandardOutput());
        }
        return out.contains(text);
    }

    // Never to pid 0 (the whole process group, the test runner included) once the program has ended.
    void signal(int number)
    {
        if (const qint64 pid = process.processId(); pid > 0)
            ::kill(static_cast<pid_t>(pid), number);
    }

    int finish(int timeout_ms = 60000)
    {
        EXPECT_TRUE(process.waitForFinished(timeout_ms));
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
        // -1 marks an end by signal, which the last interrupt case expects.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QProcess process;
    QString out;
    QString err;
};

// A chip on the line's real speed, so a flash lasts long enough to be interrupted.
tovan::sim::Stm32SimOptions paced_chip()
{
    tovan::sim::Stm32SimOptions options;
    // With timing on, a 64 KiB write is still running when the test signals or unplugs it.
    options.timing.enabled = true;
    return options;
}

} // namespace

TEST_F(CliTest, FlashesAndErasesTheSimulatedChipEndToEnd)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    const Bytes data = program(5000);
    // A file name with a space checks that the path reaches both the program and the log whole.
    const QString file = image(data, "mon firmware.bin");

    const CliRun flash = run({"flash", "--system", "uart_generic", "--port", port, file});
    ASSERT_EQ(flash.exit_code, 0) << flash.err.toStdString() << flash.out.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, data.size()), data);
    EXPECT_EQ(chip.last_go_address(), BASE);
    EXPECT_TRUE(flash.out.contains("Écriture en cours...\n")) << "plain lines when not on a terminal";
    EXPECT_TRUE(flash.out.contains("  100 %\n"));
    EXPECT_TRUE(flash.out.contains("Flash terminé avec succès : 5000 octets écrits et vérifiés."));
    const QString log = history();
    EXPECT_TRUE(log.contains("--- Début flash : " + file + " sur " + port + " (système=uart_generic, verify=True) ---"));
    EXPECT_TRUE(log.contains("[info] Mode bootloader manuel"));
    EXPECT_TRUE(log.contains("Vérification réussie : le contenu de la flash correspond au fichier .bin."));
    EXPECT_TRUE(log.contains("--- Flash terminé avec succès (5000 octets) ---"));

    // The flash ended with Go into the application, so the chip is put back into its bootloader
    // before the erase run.
    chip.enter_bootloader();
    const CliRun erase = run({"erase", "--system", "uart_generic", "--port", port, "--yes"});
    ASSERT_EQ(erase.exit_code, 0) << erase.err.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, data.size()), Bytes(data.size(), 0xFF));
    EXPECT_EQ(chip.state(), tovan::sim::Stm32SimState::AwaitingCommand) << "left in its bootloader";
    EXPECT_TRUE(history().contains("--- Effacement terminé avec succès ---"));

    // Only the history log is written under APPDATA, and the image folder holds just the source
    // file.
    EXPECT_EQ(all_files(appdata_), QStringList{"TOVANFlasher/historique.log"});
    EXPECT_EQ(all_files(files_), QStringList{"mon firmware.bin"});
}

TEST_F(CliTest, UnchangedPagesAreLeftAloneUnlessEveryOneIsToBeRewritten)
{
    // An STM32G474, whose bootloader gives the CRC of its pages, already holding the image.
    tovan::sim::Stm32SimOptions options;
    // The G474 model reports page CRCs; the three 2048-byte pages of the image are preloaded, so
    // every page already matches and nothing is erased or written (0 octets).
    options.model = tovan::sim::Stm32ChipModel::g474();
    Stm32Sim chip(options);
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    const Bytes data = program(3 * 2048);
    chip.preload_flash(BASE, data);
    const QString file = image(data);

    CliRun r = run({"flash", "--system", "uart_generic", "--port", port, file});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Flash terminé avec succès : 0 octets écrits et vérifiés ; 3 secteur(s)/page(s) sur 3 "
                               "déjà identique(s), ni effacé(s) ni réécrit(s)."))
        << r.out.toStdString();
    // erases() records each erase command; an empty list means no page was erased.
    EXPECT_TRUE(chip.erases().empty());
    EXPECT_TRUE(history().contains("3 secteur(s)/page(s) sur 3 déjà identique(s) au firmware, ni effacé(s) ni "
                                   "réécrit(s) : [0, 1, 2]."));

    chip.enter_bootloader();
    // --rewrite-all skips the comparison, giving one erase of pages 0, 1 and 2 and 3 × 2048 = 6144
    // bytes written.
    r = run({"flash", "--system", "uart_generic", "--port", port, "--rewrite-all", file});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Flash terminé avec succès : 6144 octets écrits et vérifiés.\n")) << r.out.toStdString();
    ASSERT_EQ(chip.erases().size(), 1u);
    EXPECT_EQ(chip.erases()[0].units, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(chip.flash_range(BASE, data.size()), data);
}

TEST_F(CliTest, EraseAsksFirstAndDoesNothingWithoutAYes)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    chip.preload_flash(BASE, pattern(64));
    const QStringList args{"erase", "--system", "uart_generic", "--port", QString::fromStdString(server.port_path())};
    // No answer, "n" and an unrelated answer all cancel with exit 3; the prompt comes before the
    // port is used, so the chip receives no byte.
    for (const QByteArray &answer : {QByteArray(), QByteArray("n\n"), QByteArray("plus tard\n")}) {
        const CliRun r = run(args, answer);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_TRUE(r.out.contains("Cette action efface ENTIÈREMENT la mémoire du calculateur."));
        EXPECT_TRUE(r.out.contains("Effacement annulé"));
    }
    EXPECT_TRUE(chip.received_bytes().empty());
    EXPECT_EQ(chip.flash_range(BASE, 64), pattern(64));

    // Only after "oui" does the erase run and leave 0xFF.
    const CliRun yes = run(args, "oui\n");
    EXPECT_EQ(yes.exit_code, 0) << yes.err.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, 64), Bytes(64, 0xFF));
}

TEST_F(CliTest, ClearErrorsForBadInput)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    // Exit 1 is a failure while running and 2 is a wrong command line or system; error is a piece
    // of text that stderr must contain.
    const struct {
        QStringList args;
        int exit_code;
        QString error;
    } cases[] = {
        {{"flash", "--system", "uart_generic", "--port", port, files_.filePath("absent.bin")}, 1,
         "Erreur : Impossible de lire le fichier firmware : "},
        {{"flash", "--system", "uart_generic", "--port", port, image({}, "vide.bin")}, 1,
         "Erreur : Le fichier .bin sélectionné est vide.\n"},
        {{"flash", "--system", "zz", "--port", port, image(pattern(10))}, 2, "Système inconnu : zz\n"},
        {{"flash", "--system", "uart_generic", "--port", files_.filePath("pas-de-port"), image(program(1024), "prog.bin")},
         1,
         "Erreur : Impossible d'ouvrir le port " + files_.filePath("pas-de-port") + " : "},
        {{"flash", "--system", "usb_generic", "--port", port, image(pattern(10))}, 2, "passe par l'USB DFU"},
        {{"flash", "--port", port, image(pattern(10))}, 2, "Indique le système avec --system"},
        {{"flash", "--system", "uart_generic", image(pattern(10))}, 2, "Indique l'interface avec --port"},
        {{"flash", "--system", "uart_generic", "--port", port}, 2, "Indique un seul fichier .bin"},
        {{"frobnicate"}, 2, "Commande inconnue : frobnicate"},
        {{"flash", "--turbo"}, 2, "Option inconnue : --turbo"},
    };
    for (const auto &c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
    EXPECT_TRUE(chip.received_bytes().empty()) << "no bad input reaches the chip";
    EXPECT_TRUE(history().contains("--- Échec du flash : Le fichier .bin sélectionné est vide. ---"));
    // The ten runs, failures included, still leave only the one log file under APPDATA.
    EXPECT_EQ(all_files(appdata_), QStringList{"TOVANFlasher/historique.log"});
}

TEST_F(CliTest, ListsSystemsAndHelp)
{
    const CliRun systems = run({"systems"});
    EXPECT_EQ(systems.exit_code, 0);
    const QStringList lines = systems.out.split('\n', Qt::SkipEmptyParts);
    // Six non-empty lines, one per system: tarsel first, the generic UART fifth and the generic
    // USB DFU last.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[0].startsWith("tarsel "));
    EXPECT_TRUE(lines[4].contains("UART générique"));
    EXPECT_TRUE(lines[5].endsWith("USB DFU"));
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.contains("tovan-programmer-cli flash --system ID --port PORT"));
}

TEST_F(CliTest, AForeignImageIsRefusedUnlessForced)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    Bytes offset_build = program(2048);
    // Byte 5 is the second byte of the reset vector; changing it from 0x01 to 0x41 moves the
    // vector from 0x08000101 to 0x08004101.
    offset_build[5] = 0x41; // reset handler at 0x08004101: built to sit behind a bootloader
    const QString file = image(offset_build);

    // The vector check refuses with exit 1 before the port is touched, and its message points to
    // --force.
    const CliRun refused = run({"flash", "--system", "uart_generic", "--port", port, file});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.contains("Erreur : Le fichier .bin ne ressemble pas à un programme STM32 prévu pour "
                                     "l'adresse 0x08000000 : le vecteur de reset (0x08004101)"))
        << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("--force"));
    EXPECT_TRUE(chip.received_bytes().empty()) << "nothing reached the chip";
    EXPECT_TRUE(history().contains("--- Échec du flash : Le fichier .bin ne ressemble pas"));

    chip.enter_bootloader();
    const CliRun forced = run({"flash", "--system", "uart_generic", "--port", port, "--force", file});
    EXPECT_EQ(forced.exit_code, 0) << forced.err.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, offset_build.size()), offset_build);
}

TEST_F(CliTest, AFailedWriteIsAFailureAndTheChipIsNotStarted)
{
    // The test runs twice, with and without a stray ACK sent early, and both runs must end the
    // same way.
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "stray ACK, then a refused last block" : "refused last block");
        tovan::sim::Stm32SimOptions options;
        // 0x700 = 1792 is 7 × 256, the start of the last 256-byte block of the 2048-byte image.
        options.faults.refuse_write_address = BASE + 0x700;
        if (stray)
            options.faults.duplicate_tx_index = 10; // the ACK of the first block's data
        Stm32Sim chip(options);
        chip.enter_bootloader();
        tovan::sim::Stm32PtyServer server(chip);
        const CliRun r = run({"flash", "--system", "uart_generic", "--port", QString::fromStdString(server.port_path()),
                              image(program(2048))});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.contains("Le calculateur contient un firmware incomplet : il reste en mode bootloader et "
                                   "doit être flashé à nouveau."))
            << r.err.toStdString();
        EXPECT_FALSE(r.out.contains("Flash terminé avec succès"));
        EXPECT_FALSE(chip.last_go_address()) << "no Go into a partial image";
        EXPECT_NE(chip.state(), tovan::sim::Stm32SimState::Application);
    }
    // Both loop runs write to the same history, so one contains() check covers the log of either
    // run.
    EXPECT_TRUE(history().contains("(commande \"Go\" non envoyée) : Le calculateur contient un firmware incomplet"));
}

TEST_F(CliTest, ARefusedReadBackIsAFailureAndTheChipIsNotStarted)
{
    const struct {
        const char *name;
        std::optional<std::uint32_t> dropped_write;
    } cases[] = {{"first read-back refused", std::nullopt}, {"a write lost, then the first read-back refused", BASE + 0x100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tovan::sim::Stm32SimOptions options;
        options.faults.refuse_read_address = BASE;
        // drop_write_address makes one write vanish silently; the refused read-back must still be
        // reported as a firmware that could not be verified.
        options.faults.drop_write_address = c.dropped_write;
        Stm32Sim chip(options);
        chip.enter_bootloader();
        tovan::sim::Stm32PtyServer server(chip);
        const CliRun r = run({"flash", "--system", "uart_generic", "--port", QString::fromStdString(server.port_path()),
                              image(program(2048))});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.contains("Erreur : Le calculateur a refusé la relecture de sa mémoire flash (adresse "
                                   "0x08000000) : le firmware est écrit mais n'a pas pu être vérifié. Un firmware non "
                                   "vérifié n'est pas lancé : le calculateur reste en mode bootloader et doit être "
                                   "flashé à nouveau."))
            << r.err.toStdString();
        EXPECT_FALSE(r.out.contains("Flash terminé")) << r.out.toStdString();
        EXPECT_FALSE(chip.last_go_address()) << "no Go into an unconfirmed image";
        EXPECT_NE(chip.state(), tovan::sim::Stm32SimState::Application);
    }
    const QString log = history();
    // Each of the two runs adds its own failure line to the shared history, hence a count of
    // exactly 2.
    EXPECT_EQ(log.count("--- Échec du flash : Le calculateur a refusé la relecture de sa mémoire flash (adresse "
                        "0x08000000) : le firmware est écrit mais n'a pas pu être vérifié."),
              2);
    EXPECT_FALSE(log.contains("--- Flash terminé avec succès"));
    EXPECT_TRUE(log.contains("(commande \"Go\" non envoyée) : Un firmware non vérifié n'est pas lancé"));
}

TEST_F(CliTest, AnInterruptStopsAtASafePointAndASecondOneLeavesAtOnce)
{
    Stm32Sim chip(paced_chip());
    chip.enter_bootloader();
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    const QString file = image(program(64 * 1024));
    {
        // First case: one SIGINT during the write lets the job stop at its next safe point with
        // exit 4 and no Go sent.
        RunningCli cli(appdata_.path(), {"flash", "--system", "uart_generic", "--port", port, file});
        ASSERT_TRUE(cli.wait_for_output("Écriture en cours..."));
        cli.signal(SIGINT);
        EXPECT_EQ(cli.finish(), 4) << cli.err.toStdString();
        EXPECT_TRUE(cli.err.contains("Interrompu : Opération interrompue à la demande de l'utilisateur. Le calculateur "
                                     "contient un firmware incomplet"))
            << cli.err.toStdString();
        EXPECT_FALSE(chip.last_go_address());
        EXPECT_NE(chip.state(), tovan::sim::Stm32SimState::Application);
        const QString log = history();
        EXPECT_TRUE(log.contains("Opération interrompue à la demande de l'utilisateur pendant l'écriture."));
        EXPECT_TRUE(log.contains("--- Flash interrompu : Opération interrompue"));
    }
    {
        // The chip falls silent once erased (sync 1 byte, Get ID 2, Get 2, Extended Erase 2 + 11 for sectors
        // 0-3): the job is waiting out a reply when the second interrupt comes.
        tovan::sim::Stm32Faults mute;
        // received_bytes() already holds the first run's bytes, so the limit is counted from that
        // total: 18 = 1 + 2 + 2 + 2 + 11.
        mute.silent_after_rx_bytes = chip.received_bytes().size() + 18;
        chip.set_faults(mute);
        chip.enter_bootloader();
        RunningCli cli(appdata_.path(), {"flash", "--system", "uart_generic", "--port", port, file});
        ASSERT_TRUE(cli.wait_for_output("Écriture en cours..."));
        // The label comes before the first block is sent: an interrupt then stops the job before it writes.
        // Wait for the write command that the chip leaves unanswered.
        QElapsedTimer sent;
        sent.start();
        // Polls the simulator every 5 ms, for up to 10 s, until it has received bytes beyond the
        // limit it will answer.
        while (chip.received_bytes().size() <= *mute.silent_after_rx_bytes && sent.elapsed() < 10000)
            QThread::msleep(5);
        ASSERT_GT(chip.received_bytes().size(), *mute.silent_after_rx_bytes);
        // The first SIGTERM comes while the job waits for a reply that will never come, so only a
        // second one can end it at once.
        cli.signal(SIGTERM);
        QElapsedTimer timer;
        timer.start();
        // Waits until the program reports the first interrupt, so the second SIGTERM reaches it as
        // a separate, second request.
        while (!cli.err.contains("Interruption demandée") && timer.elapsed() < 5000) {
            cli.process.waitForReadyRead(20);
            cli.err += QString::fromUtf8(cli.process.readAllStandardError());
        }
        cli.signal(SIGTERM);
        // A wide bound for loaded machines: a job left to end by itself would not say "sortie immédiate".
        EXPECT_EQ(cli.finish(5000), 4);
        EXPECT_TRUE(cli.err.contains("Opération interrompue : sortie immédiate.")) << cli.err.toStdString();
        EXPECT_TRUE(history().contains("--- Opération interrompue : sortie immédiate ---"));
    }
    // Outside a job an interrupt ends the program as usual.
    {
        // With close_input false, the erase waits at its [o/N] prompt, outside any job.
        RunningCli cli(appdata_.path(), {"erase", "--system", "uart_generic", "--port", port}, false);
        ASSERT_TRUE(cli.wait_for_output("[o/N]", 10000));
        cli.signal(SIGINT);
        EXPECT_EQ(cli.finish(5000), -1) << "killed by the signal";
    }
}

TEST_F(CliTest, ALostLinkIsReportedInPlainWords)
{
    Stm32Sim chip(paced_chip());
    chip.enter_bootloader();
    tovan::sim::Stm32PtyServer server(chip);
    RunningCli cli(appdata_.path(), {"flash", "--system", "uart_generic", "--port",
                                     QString::fromStdString(server.port_path()), image(program(64 * 1024))});
    ASSERT_TRUE(cli.wait_for_output("Écriture en cours..."));
    // Unplugging the pseudo-terminal mid-write must end the run with exit 1 and a lost-link
    // message that gives the address.
    server.unplug();
    EXPECT_EQ(cli.finish(), 1) << cli.out.toStdString() << cli.err.toStdString();
    EXPECT_TRUE(cli.err.contains("Erreur : La liaison avec le calculateur a été perdue pendant l'écriture à l'adresse "
                                 "0x08"))
        << cli.err.toStdString();
}

#ifdef DFUSE_SIM_LIBUSB_DIR
TEST_F(CliTest, TheGenericUsbSystemListsFlashesAndErasesDfuChipsThroughDfuUtil)
{
    QTemporaryDir sim_folder;
    const dfuse_sim::SimDir sim(sim_folder.path().toStdString());
    // The simulator's configuration and each board's flash, state and events live in sim_folder;
    // the program finds the folder through DIR_ENV.
    dfuse_sim::SimConfig config;
    config.devices = 2; // identical boards: only their serial numbers differ
    sim.write_config(config);
    // LD_LIBRARY_PATH is set to DFUSE_SIM_LIBUSB_DIR, so the child loads its USB library from
    // there.
    extra_env_.insert("LD_LIBRARY_PATH", DFUSE_SIM_LIBUSB_DIR);
    extra_env_.insert(dfuse_sim::DIR_ENV, sim_folder.path());
    const QString first = QString::fromStdString(dfuse_sim::SimDir::serial(0));
    const QString second = QString::fromStdString(dfuse_sim::SimDir::serial(1));

    CliRun r = run({"ports", "--system", "usb_generic"});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    QStringList listed = r.out.split('\n', Qt::SkipEmptyParts);
    // Sorted, since the test does not fix the order in which boards are listed.
    listed.sort();
    EXPECT_EQ(listed, QStringList({"0483:df11 (n° " + first + ")", "0483:df11 (n° " + second + ")"}))
        << r.out.toStdString();

    // The second board by its serial number; the first stays untouched.
    const Bytes firmware = program(40000);
    r = run({"flash", "--system", "usb_generic", "--device", second, image(firmware)});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Flash terminé avec succès : 40000 octets écrits et vérifiés.")) << r.out.toStdString();
    // Board 1 holds the firmware at its start, and board 0 is still all 0xFF.
    const auto flashed = sim.read_flash(1);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flashed.begin()));
    const auto untouched = sim.read_flash(0);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(history().contains("--- Flash (DFU) terminé avec succès (40000 octets) ---"));

    // Restarted into its application, the second board has left the list.
    r = run({"flash", "--system", "usb_generic", "--device", second, image(firmware)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.contains("« " + second + " » n'est pas listé")) << r.err.toStdString();

    // The serial road's option is refused on the DFU road, before anything runs.
    r = run({"erase", "--system", "usb_generic", "--port", "COM3", "--yes"});
    // --port belongs to the serial systems; on usb_generic it is a usage error, exit 2, raised
    // before dfu-util runs.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.contains("--device")) << r.err.toStdString();

    // An image larger than the flash the chip announces is refused before dfu-util writes anything.
    r = run({"flash", "--system", "usb_generic", "--force", image(pattern(1024 * 1024 + 1), "big.bin")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(history().contains("[dfu] Flash refusé (taille du firmware incompatible) : ")) << history().toStdString();

    // Without --device: the first one listed, which stays in DFU mode after the erase.
    sim.write_flash(0, std::vector<std::uint8_t>(dfuse_sim::FLASH_SIZE, 0x00));
    r = run({"erase", "--system", "usb_generic", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("La carte reste en mode DFU.")) << r.out.toStdString();
    const auto erased = sim.read_flash(0);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](std::uint8_t b) { return b == 0xFF; }));
    // The erase leaves board 0 in DFU mode, unlike the flash, which restarted board 1 into its
    // application.
    EXPECT_EQ(sim.read_state(0).mode, dfuse_sim::Mode::dfu);
    EXPECT_TRUE(history().contains("--- Début effacement complet (DFU) sur 0483:df11 (n° " + first + ") ---"));
}

// Two boards and no --device: the first listed is used, and named before and after the job.
TEST_F(CliTest, OfTwoDfuBoardsTheOneUsedWithoutDeviceIsNamed)
{
    QTemporaryDir sim_folder;
    const dfuse_sim::SimDir sim(sim_folder.path().toStdString());
    dfuse_sim::SimConfig config;
    config.devices = 2;
    sim.write_config(config);
    extra_env_.insert("LD_LIBRARY_PATH", DFUSE_SIM_LIBUSB_DIR);
    extra_env_.insert(dfuse_sim::DIR_ENV, sim_folder.path());
    const CliRun r = run({"erase", "--system", "usb_generic", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    // Which one is first is dfu-util's order; the board named is the board erased.
    const auto events = sim.events();
    ASSERT_FALSE(events.empty());
    // The board named in the output is taken from the first event, and then every event must carry
    // that same dev prefix.
    const int erased = events.front() == "dev0 mass-erase" ? 0 : 1;
    EXPECT_EQ(events.front(), "dev" + std::to_string(erased) + " mass-erase");
    for (const auto &event : events)
        EXPECT_EQ(event.substr(0, 4), "dev" + std::to_string(erased)) << "the other board is never touched";
    const QString label = "0483:df11 (n° " + QString::fromStdString(dfuse_sim::SimDir::serial(erased)) + ")";
    EXPECT_TRUE(r.out.contains("2 cartes en mode DFU détectées : utilisation de " + label
                               + " (--device pour en choisir une autre)."))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Effacement complet terminé avec succès sur " + label + ". La carte reste en mode DFU."))
        << r.out.toStdString();
    EXPECT_TRUE(history().contains("[info] 2 cartes en mode DFU détectées : utilisation de " + label))
        << history().toStdString();
}

TEST_F(CliTest, TheGenericUsbSystemSaysWhenDfuUtilCannotBeRun)
{
    QTemporaryDir empty;
    // PATH holds only an empty folder, so dfu-util cannot be started; the run ends with exit 1, an
    // error on stderr and a [dfu] line in the history.
    extra_env_.insert("PATH", empty.path()); // no dfu-util anywhere
    const CliRun r = run({"ports", "--system", "usb_generic"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.startsWith("Erreur : ")) << r.err.toStdString();
    EXPECT_TRUE(history().contains("[dfu] ")) << history().toStdString();
}
#endif
