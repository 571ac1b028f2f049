#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli.h"
#include "interrupts.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#define TOVAN_ISATTY(fd) _isatty(fd)
#define TOVAN_FILENO(f) _fileno(f)
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#define TOVAN_ISATTY(fd) isatty(fd)
#define TOVAN_FILENO(f) fileno(f)
#endif

namespace {

std::string read_input_line()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return std::string();
    // A script's input may end its lines in CR LF: the CR is part of the line end, not of the answer.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

#ifdef Q_OS_WIN
// Read as UTF-16 from the console, so that a password with accents hashes as the same UTF-8 whatever the
// console's code page.
std::string read_console_line_without_echo()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) // a character device that is no console (NUL)
        return read_input_line();
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring line;
    wchar_t c = 0;
    DWORD got = 0;
    while (ReadConsoleW(in, &c, 1, &got, nullptr) && got == 1 && c != L'\r' && c != L'\n')
        line.push_back(c);
    if (c == L'\r') // the LF that follows it
        ReadConsoleW(in, &c, 1, &got, nullptr);
    SetConsoleMode(in, mode);
    return QString::fromWCharArray(line.data(), static_cast<qsizetype>(line.size())).toStdString();
}
#else
// Restored by the signal handler too: Ctrl-C at the prompt must not leave the terminal without echo.
termios terminal_before_password;

extern "C" void restore_echo_and_stop(int signal_number)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_password);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string read_console_line_without_echo()
{
    if (tcgetattr(STDIN_FILENO, &terminal_before_password) != 0)
        return read_input_line();
    const auto previous_int = std::signal(SIGINT, restore_echo_and_stop);
    const auto previous_term = std::signal(SIGTERM, restore_echo_and_stop);
    const auto previous_hup = std::signal(SIGHUP, restore_echo_and_stop);
    const auto previous_quit = std::signal(SIGQUIT, restore_echo_and_stop);
    termios quiet = terminal_before_password;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line = read_input_line();
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_password); // keeps what was typed ahead (the answer)
    std::signal(SIGINT, previous_int);
    std::signal(SIGTERM, previous_term);
    std::signal(SIGHUP, previous_hup);
    std::signal(SIGQUIT, previous_quit);
    return line;
}
#endif

// The advanced-options password: typed without echo at a terminal, otherwise one line of standard input
// (scripts). Never taken from the command line, where other users and the shell's history would see it.
std::string read_password(const std::string &prompt)
{
    if (TOVAN_ISATTY(TOVAN_FILENO(stdin)) == 0)
        return read_input_line();
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string password = read_console_line_without_echo();
    std::fputs("\n", stderr); // the Enter key was not echoed either
    std::fflush(stderr);
    return password;
}

// Whether standard output is a terminal on which lines can be redrawn in place (the progress bar, one live
// line per unit): the cursor moves and line clearing are VT sequences, which a Windows console takes once
// asked to.
bool output_is_live_terminal()
{
    if (TOVAN_ISATTY(TOVAN_FILENO(stdout)) == 0)
        return false;
#ifdef Q_OS_WIN
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) && !SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false; // an older console: plain lines
#endif
    return true;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef Q_OS_WIN
    SetConsoleOutputCP(CP_UTF8);
#endif
    QCoreApplication app(argc, argv);
    std::vector<std::string> args;
    for (const QString &a : QCoreApplication::arguments().mid(1))
        args.push_back(a.toStdString());

    // Before any job, so that every way out of one is covered (see interrupts.h).
    tovan::cli::install_interrupt_handlers();
    tovan::cli::Terminal terminal;
    terminal.interrupts = tovan::cli::interrupt_count;
    terminal.job_running = tovan::cli::set_job_running;
    terminal.job_stop = tovan::cli::set_current_job;
    terminal.wait_for_interrupt = tovan::cli::wait_for_interrupt;
    terminal.wake = tovan::cli::wake_interrupt_wait;
    terminal.interactive = output_is_live_terminal();
    terminal.read_line = read_input_line;
    terminal.read_password = read_password;
    try {
        return tovan::cli::run(args, terminal, flasher_core::real_platform(),
                               tovan::cli::AdvancedOptionsLock{flasher_core::config::ADVANCED_OPTIONS_PASSWORD_HASH});
    } catch (const std::exception &e) {
        // No job runs here any more (run_interruptible has joined it): nothing is held.
        std::fprintf(stderr, "Erreur inattendue : %s\n", e.what());
        return tovan::cli::EXIT_FAILED;
    }
}
