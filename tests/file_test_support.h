// Input files for tests: an image or any content written into a test's temporary folder.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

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

} // namespace test_files
