// History logs compared line for line with recorded fixtures (tests/fixtures/<name>). Each line's time
// stamp is checked and replaced by "[date] "; with $TOVAN_HISTORY_FIXTURE_OUT set, the log so normalized is
// also saved there under <name>, to record the fixture again.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <string>
#include <vector>

namespace history_fixture {

// `text`'s lines, their time stamps replaced.
inline std::vector<std::string> normalized_lines(const QString &text, const std::string &name)
{
    const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] "));
    std::vector<std::string> lines;
    QString saved;
    for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        line.replace(stamp, QStringLiteral("[date] "));
        lines.push_back(line.toStdString());
        saved += line + QLatin1Char('\n');
    }
    if (const QByteArray out = qgetenv("TOVAN_HISTORY_FIXTURE_OUT"); !out.isEmpty()) {
        QFile dump(QDir(QString::fromLocal8Bit(out)).filePath(QString::fromStdString(name)));
        if (dump.open(QIODevice::WriteOnly))
            dump.write(saved.toUtf8());
    }
    return lines;
}

// The recorded fixture's lines.
inline std::vector<std::string> recorded(const std::string &name)
{
    QFile f(QStringLiteral(TOVAN_TEST_SOURCE_DIR "/fixtures/") + QString::fromStdString(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    std::vector<std::string> lines;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    return lines;
}

} // namespace history_fixture
