// The command-line flasher, run as a program against the bootloader simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "sim/stm32_sim.h"
#include "sim/stm32_sim_pty.h"

using tovan::sim::Bytes;
using tovan::sim::Stm32Sim;

namespace {

constexpr std::uint32_t BASE = 0x08000000;

struct CliRun {
    int exit_code = -1;
    QString out;
    QString err;
};

class CliTest : public ::testing::Test {
protected:
    CliRun run(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", appdata_.path());
        p.setProcessEnvironment(env);
        p.start(TOVAN_CLI_PATH, args);
        EXPECT_TRUE(p.waitForStarted(10000));
        if (!input.isEmpty())
            p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString image(const Bytes &data, const QString &name = "app.bin")
    {
        const QString path = files_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<qint64>(data.size()));
        return path;
    }

    QString history()
    {
        QFile f(appdata_.filePath("TOVANFlasher/historique.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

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
};

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    return b;
}

} // namespace

TEST_F(CliTest, FlashesAndErasesTheSimulatedChipEndToEnd)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
    const Bytes data = pattern(5000);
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

    chip.enter_bootloader();
    const CliRun erase = run({"erase", "--system", "uart_generic", "--port", port, "--yes"});
    ASSERT_EQ(erase.exit_code, 0) << erase.err.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, data.size()), Bytes(data.size(), 0xFF));
    EXPECT_EQ(chip.state(), tovan::sim::Stm32SimState::AwaitingCommand) << "left in its bootloader";
    EXPECT_TRUE(history().contains("--- Effacement terminé avec succès ---"));

    EXPECT_EQ(all_files(appdata_), QStringList{"TOVANFlasher/historique.log"});
    EXPECT_EQ(all_files(files_), QStringList{"mon firmware.bin"});
}

TEST_F(CliTest, EraseAsksFirstAndDoesNothingWithoutAYes)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    chip.preload_flash(BASE, pattern(64));
    const QStringList args{"erase", "--system", "uart_generic", "--port", QString::fromStdString(server.port_path())};
    for (const QByteArray &answer : {QByteArray(), QByteArray("n\n"), QByteArray("plus tard\n")}) {
        const CliRun r = run(args, answer);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_TRUE(r.out.contains("Cette action efface ENTIÈREMENT la mémoire du calculateur."));
        EXPECT_TRUE(r.out.contains("Effacement annulé"));
    }
    EXPECT_TRUE(chip.received_bytes().empty());
    EXPECT_EQ(chip.flash_range(BASE, 64), pattern(64));

    const CliRun yes = run(args, "oui\n");
    EXPECT_EQ(yes.exit_code, 0) << yes.err.toStdString();
    EXPECT_EQ(chip.flash_range(BASE, 64), Bytes(64, 0xFF));
}

TEST_F(CliTest, ClearErrorsForBadInput)
{
    Stm32Sim chip;
    tovan::sim::Stm32PtyServer server(chip);
    const QString port = QString::fromStdString(server.port_path());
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
        {{"flash", "--system", "uart_generic", "--port", files_.filePath("pas-de-port"), image(pattern(10))}, 1,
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
    EXPECT_EQ(all_files(appdata_), QStringList{"TOVANFlasher/historique.log"});
}

TEST_F(CliTest, ListsSystemsAndHelp)
{
    const CliRun systems = run({"systems"});
    EXPECT_EQ(systems.exit_code, 0);
    const QStringList lines = systems.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[0].startsWith("tarsel "));
    EXPECT_TRUE(lines[4].contains("UART générique"));
    EXPECT_TRUE(lines[5].endsWith("USB DFU"));
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.contains("tovan-programmer-cli flash --system ID --port PORT"));
}
