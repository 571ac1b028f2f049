#include <QCoreApplication>
#include <iostream>

#include "cli.h"
#include "interrupts.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#define TOVAN_ISATTY(fd) _isatty(fd)
#define TOVAN_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define TOVAN_ISATTY(fd) isatty(fd)
#define TOVAN_FILENO(f) fileno(f)
#endif

int main(int argc, char **argv)
{
#ifdef Q_OS_WIN
    SetConsoleOutputCP(CP_UTF8);
#endif
    QCoreApplication app(argc, argv);
    std::vector<std::string> args;
    for (const QString &a : QCoreApplication::arguments().mid(1))
        args.push_back(a.toStdString());

    tovan::cli::install_interrupt_handlers();
    tovan::cli::Terminal terminal;
    terminal.interrupts = tovan::cli::interrupt_count;
    terminal.job_running = tovan::cli::set_job_running;
    terminal.interactive = TOVAN_ISATTY(TOVAN_FILENO(stdout)) != 0;
    terminal.read_line = [] {
        std::string line;
        if (!std::getline(std::cin, line))
            return std::string();
        return line;
    };
    return tovan::cli::run(args, terminal, flasher_core::real_platform());
}
