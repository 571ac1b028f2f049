// The programs as installed (a staging install of this build, made by the install.IntoStagingPrefix
// fixture): they run from the installed folder and find their files there with none of our environment
// variables set, the window included.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gmock/gmock.h>

#include "flasher_core/build_info.h"
#include "flasher_core/systems.h"

using ::testing::UnorderedElementsAre;

namespace {

#ifdef Q_OS_WIN
constexpr char DFU_UTIL_FILE[] = "dfu-util.exe";
#else
constexpr char DFU_UTIL_FILE[] = "dfu-util";
#endif

const QString BIN_DIR = QDir::cleanPath(QStringLiteral(TOVAN_STAGED_BIN_DIR));
const QString RESOURCE_DIR = QDir::cleanPath(QStringLiteral(TOVAN_STAGED_RESOURCE_DIR));

struct ProgramRun {
    int exit_code = -1;
    QString out;
    QString err;
};

// What the programs print for a folder of the installation: the resource lookup starts from the
// executable's real folder, so symbolic links in the build path are resolved.
QString shown(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).canonicalFilePath());
}

class InstalledPrograms : public ::testing::Test {
protected:
    // What any session has, and nothing of ours (no TOVAN_RESOURCE_ROOT, no library path). APPDATA keeps the
    // history log in the test's folder; the window runs on the offscreen platform where it is installed.
    QProcessEnvironment environment() const
    {
        const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
        QProcessEnvironment env;
        for (const QString &name : outer.keys()) {
            for (const char *kept : {"PATH", "HOME", "SystemRoot", "TEMP", "TMP"}) {
                if (name.compare(QLatin1String(kept), Qt::CaseInsensitive) == 0)
                    env.insert(name, outer.value(name));
            }
            if (name.endsWith(QLatin1String("SAN_OPTIONS"))) // the sanitizer build's settings
                env.insert(name, outer.value(name));
        }
        env.insert(QStringLiteral("APPDATA"), appdata_.path());
#ifndef Q_OS_WIN // the Windows installation has the Windows platform alone, which needs no display to start
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
#endif
        return env;
    }

    ProgramRun run_cli(const QStringList &args) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(BIN_DIR + u'/' + QStringLiteral(TOVAN_CLI_NAME), args);
        EXPECT_TRUE(p.waitForStarted(10000)) << p.errorString().toStdString();
        EXPECT_TRUE(p.waitForFinished(60000));
        // A Windows console ends its lines with CRLF.
        const auto text = [](const QByteArray &bytes) { return QString::fromUtf8(bytes).replace("\r\n", "\n"); };
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, text(p.readAllStandardOutput()),
                text(p.readAllStandardError())};
    }

    QString history() const
    {
        QFile f(QDir(appdata_.path()).filePath(QStringLiteral("TOVANFlasher/historique.log")));
        return f.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The dfu-util the programs run when none is shipped: the one on the PATH they are given.
    static QString dfu_util_on_path()
    {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("dfu-util"));
        return found.isEmpty() ? QStringLiteral("introuvable (ni dans tools/ ni dans le PATH)")
                               : QDir::toNativeSeparators(found);
    }

    static QString shipped_dfu_util() { return RESOURCE_DIR + QStringLiteral("/tools/") + DFU_UTIL_FILE; }

    QString version_text(const QString &dfu_util) const
    {
        return QStringLiteral("TOVAN Programmer ") + flasher_core::build_info::VERSION + "\nRessources : "
            + shown(RESOURCE_DIR) + "\ndfu-util : " + dfu_util + "\n";
    }

    QTemporaryDir appdata_;
};

TEST_F(InstalledPrograms, TheFolderHoldsBothProgramsTheirAssetsAndNothingOfTheBuildTree)
{
    QStringList programs;
    QDirIterator it(BIN_DIR, QDir::Files | QDir::Executable);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
#ifdef Q_OS_WIN
        if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
            continue; // the libraries beside them
#endif
        programs << name;
    }
    // No first-paint build, bench, simulator or screenshot program.
    EXPECT_THAT(programs, UnorderedElementsAre(QStringLiteral(TOVAN_PROGRAM_NAME), QStringLiteral(TOVAN_CLI_NAME)));
    for (const char *asset : {"assets/logo.ico", "assets/logo.png"})
        EXPECT_TRUE(QFileInfo(RESOURCE_DIR + u'/' + QLatin1String(asset)).isFile()) << asset;
}

TEST_F(InstalledPrograms, TheCommandLineNamesItsVersionItsFilesAndItsDfuUtil)
{
    const ProgramRun r = run_cli({QStringLiteral("--version")});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    const QString dfu_util =
        QFileInfo(shipped_dfu_util()).isFile() ? shown(shipped_dfu_util()) : dfu_util_on_path();
    EXPECT_EQ(r.out.toStdString(), version_text(dfu_util).toStdString());
    EXPECT_EQ(r.err, "");
}

TEST_F(InstalledPrograms, ADfuUtilInToolsIsTakenBeforeTheOneOnThePath)
{
    if (QFileInfo::exists(shipped_dfu_util()))
        GTEST_SKIP() << "this installation ships dfu-util; the --version case checks that it is the one used";
    const QDir resources(RESOURCE_DIR);
    const bool made_tools = !resources.exists(QStringLiteral("tools"));
    ASSERT_TRUE(resources.mkpath(QStringLiteral("tools")));
    {
        QFile stand_in(shipped_dfu_util());
        ASSERT_TRUE(stand_in.open(QIODevice::WriteOnly));
    }
    const ProgramRun r = run_cli({QStringLiteral("--version")});
    QFile::remove(shipped_dfu_util());
    if (made_tools)
        QDir(RESOURCE_DIR).rmdir(QStringLiteral("tools"));

    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, version_text(shown(RESOURCE_DIR) + QDir::separator() + "tools" + QDir::separator() + DFU_UTIL_FILE));
}

TEST_F(InstalledPrograms, TheCommandLineListsTheSystems)
{
    const ProgramRun r = run_cli({QStringLiteral("systems")});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    QStringList ids;
    for (const QString &line : r.out.split(u'\n', Qt::SkipEmptyParts))
        ids << line.section(u' ', 0, 0);
    QStringList expected;
    for (const auto &id : flasher_core::systems::SYSTEM_ORDER())
        expected << QString::fromStdString(id);
    EXPECT_EQ(ids, expected);
}

TEST_F(InstalledPrograms, TheWindowStartsAndNamesTheInstalledFolderInItsHistory)
{
    QProcess window;
    window.setProcessEnvironment(environment());
    window.start(BIN_DIR + u'/' + QStringLiteral(TOVAN_PROGRAM_NAME), {});
    ASSERT_TRUE(window.waitForStarted(10000)) << window.errorString().toStdString();

    const QString start = QStringLiteral("[info] TOVAN Programmer ") + flasher_core::build_info::VERSION
        + " démarré (ressources : " + shown(RESOURCE_DIR) + ")";
    QElapsedTimer waited;
    waited.start();
    while (!history().contains(start) && window.state() == QProcess::Running && waited.elapsed() < 60000)
        QThread::msleep(100);
    const bool started = history().contains(start);
    // Still running a moment later: the window was shown and its event loop turns.
    const bool ended = !started || window.waitForFinished(1500);
    window.kill();
    window.waitForFinished(10000);
    const std::string err = QString::fromUtf8(window.readAllStandardError()).toStdString();

    ASSERT_TRUE(started) << "history:\n" << history().toStdString() << "\nstderr:\n" << err;
    EXPECT_FALSE(ended) << "exit code " << window.exitCode() << "\nstderr:\n" << err;
}

} // namespace
