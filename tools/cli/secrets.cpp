// The password and secret prompts of the CLI (secrets.hpp).

#include "tools/cli/secrets.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "tools/accounts.hpp"

namespace tessaline::cli {

namespace {

// The terminal whose echo is off while a password is typed, and its settings before: a signal
// that ends the program meanwhile (Ctrl-C) must not leave the user's shell without echo.
volatile sig_atomic_t gQuietTerminal = -1;
termios gTerminalBefore{};

extern "C" void RestoreTerminalAndEnd(int signal) {
    if (gQuietTerminal >= 0) tcsetattr(gQuietTerminal, TCSANOW, &gTerminalBefore);
    raise(signal);  // the handler was reset on entry: the signal now ends the program as it would have
}

// Restores the echo where a signal ends the program while it is off; the handlers before come
// back when the password has been read.
class EchoGuard {
public:
    EchoGuard(int fd, const termios& before) {
        gTerminalBefore = before;
        gQuietTerminal = fd;
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndEnd;
        restore.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &restore, &previous_[i]);
    }
    ~EchoGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
        gQuietTerminal = -1;
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)] {};
};

std::string PasswordFromTerminal(const std::string& address) {
    return SecretFromTerminal("Password for " + address + ": ", "no password: give --password-file or set TESSALINE_PASSWORD");
}

}  // namespace

// Asks on the terminal, without echo; `missing` is the usage error where there is no terminal.
std::string SecretFromTerminal(const std::string& prompt, const std::string& missing) {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) throw UsageError{missing};
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    termios saved{};
    int fd = fileno(tty);
    bool quiet = tcgetattr(fd, &saved) == 0;
    std::optional<EchoGuard> guard;
    if (quiet) {
        guard.emplace(fd, saved);
        termios silent = saved;
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(fd, TCSAFLUSH, &silent);
    }
    std::string password;
    for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) password += static_cast<char>(c);
    if (quiet) tcsetattr(fd, TCSAFLUSH, &saved);
    guard.reset();
    std::fprintf(tty, "\n");
    std::fclose(tty);
    return password;
}

std::string Password(const Arguments& args, const std::string& address) {
    if (args.Has("--password-file")) {
        const std::string name = args.Value("--password-file");
        std::ifstream file(name);
        if (!file) throw UsageError{"cannot read the password file " + name};
        struct stat status {};
        if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            std::cerr << "tessaline: warning: others can read the password file " << name << " (chmod 600 " << name
                      << ")\n";
        std::string password;
        // A folder opens but does not read: that is no empty password.
        if (!std::getline(file, password) && file.bad()) throw UsageError{"cannot read the password file " + name};
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return password;
    }
    if (const char* fromEnvironment = std::getenv("TESSALINE_PASSWORD")) return fromEnvironment;
    if (auto fromAccount = tessaline::accounts::AccountPassword(TimeoutArgument(args, std::chrono::seconds(60))))
        return *fromAccount;
    return PasswordFromTerminal(address);
}

}  // namespace tessaline::cli
