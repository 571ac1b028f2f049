// Input files for tests: an image or any content written into a test's temporary folder.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

namespace test_files {

// Writes `content` to `name` in the folder `dir` and returns the file's path; a file that cannot be
// written fails the test.
inline QString write_file(const QString &dir, const QString &name, const QByteArray &content)
{
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    EXPECT_EQ(f.write(content), content.size()) << path.toStdString();
    return path;
}

inline QString write_file(const QString &dir, const QString &name, std::span<const std::uint8_t> content)
{
    return write_file(dir, name,
                      QByteArray(reinterpret_cast<const char *>(content.data()), static_cast<qsizetype>(content.size())));
}

// Points the system's temporary folder (TMPDIR; TMP on Windows) at a folder of the test's own while it lives, so that
// whatever is left there is the test's doing, whatever else runs on the machine.
class PrivateTempFolder {
public:
    // What QDir::tempPath() reads first.
#ifdef Q_OS_WIN
    static constexpr char VARIABLE[] = "TMP";
#else
    static constexpr char VARIABLE[] = "TMPDIR";
#endif
    PrivateTempFolder() : had_(qEnvironmentVariableIsSet(VARIABLE)), previous_(qgetenv(VARIABLE))
    {
        EXPECT_TRUE(dir_.isValid());
        qputenv(VARIABLE, dir_.path().toLocal8Bit());
    }
    ~PrivateTempFolder()
    {
        if (had_)
            qputenv(VARIABLE, previous_);
        else
            qunsetenv(VARIABLE);
    }
    PrivateTempFolder(const PrivateTempFolder &) = delete;
    PrivateTempFolder &operator=(const PrivateTempFolder &) = delete;

    QString path() const { return dir_.path(); }
    QStringList entries() const
    {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

private:
    QTemporaryDir dir_; // made in the temporary folder named before
    bool had_;
    QByteArray previous_;
};

} // namespace test_files
