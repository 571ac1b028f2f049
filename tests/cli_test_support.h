// For running the command line in-process: a terminal whose two outputs land in temporary files, and the
// history log of a data folder.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <string>

#include "cli.h"

namespace cli_test {

class CapturedTerminal {
public:
    CapturedTerminal()
    {
        terminal.out = std::tmpfile();
        terminal.err = std::tmpfile();
    }
    ~CapturedTerminal()
    {
        std::fclose(terminal.out);
        std::fclose(terminal.err);
    }
    CapturedTerminal(const CapturedTerminal &) = delete;
    CapturedTerminal &operator=(const CapturedTerminal &) = delete;

    std::string out() const { return read_all(terminal.out); }
    std::string err() const { return read_all(terminal.err); }

    tovan::cli::Terminal terminal;

private:
    static std::string read_all(std::FILE *f)
    {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        return text;
    }
};

// The history log under the data folder `appdata` (APPDATA during the test).
inline QByteArray history_log(const QString &appdata)
{
    QFile f(QDir(appdata).filePath("TOVANFlasher/historique.log"));
    return f.open(QIODevice::ReadOnly | QIODevice::Text) ? f.readAll() : QByteArray();
}

} // namespace cli_test
