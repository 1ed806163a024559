// The command-line host as someone meets it first: the README's own command lines, the mistakes
// people make with them, and what the CLI must say (and not do) then.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

struct CliRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

bool Says(const CliRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

// Runs the CLI through the shell, with no terminal to prompt on and nothing on standard input;
// standard output goes to `output` where one is named, standard error always to the run.
CliRun RunCli(const std::string& words, const std::string& environment = "", const std::string& output = "") {
    const std::string command = "env " + environment + " " + TESSALINE_CLI + " " + words + " </dev/null 2>&1" +
                                (output.empty() ? "" : " >" + output);
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// A folder of the test's own, gone with it.
struct TempFolder {
    TempFolder() : path(std::filesystem::path(::testing::TempDir()) / ("tessaline-newuser-" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

const std::string kPassword = "TESSALINE_PASSWORD=secret";

class NewUser : public WithMailServers {
protected:
    // The README's quick start: one route for each protocol, the same for send and get.
    std::string Routes() const {
        return "--timeout 10 --route mail.example.test:25=127.0.0.1:" + std::to_string(servers.SmtpPort()) +
               " --route mail.example.test:110=127.0.0.1:" + std::to_string(servers.Pop3Port());
    }
    std::size_t Stored() const { return servers.StoredMessages().size(); }
};

// With the quick start's two routes, a get that fails for a wrong password blames the password
// alone: the SMTP route is not a route that "matched no connection". Where no route took the
// connection, each is still named.
TEST_F(NewUser, ARouteForTheOtherProtocolIsNoMistake) {
    const CliRun refused = RunCli("get --address alice@example.test " + Routes(), "TESSALINE_PASSWORD=not-it");
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(Says(refused, "refused the password")) << refused.output;
    EXPECT_FALSE(Says(refused, "matched no connection")) << refused.output;

    // The plain test server offers no AUTH: the send fails on the connection its route made.
    const CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --subject s --text t "
                               "--smtp-user alice --insecure-auth-without-tls " + Routes(), kPassword);
    EXPECT_EQ(sent.status, 3) << sent.output;
    EXPECT_FALSE(Says(sent, "matched no connection")) << sent.output;

    const std::string smtpOnly = "--route mail.example.test:25=127.0.0.1:" + std::to_string(servers.SmtpPort());
    const CliRun unrouted = RunCli("get --address alice@example.test --timeout 5 " + smtpOnly, kPassword);
    EXPECT_EQ(unrouted.status, 4) << unrouted.output;
    EXPECT_TRUE(Says(unrouted, "note: " + smtpOnly + " matched no connection (the control dialled mail.example.test:110)"))
        << unrouted.output;
}

// A folder for the attachments that is not there, or is a file, fails before any mail is
// fetched, so that --delete cannot take the messages whose files were never written.
TEST_F(NewUser, AnUnusableAttachmentFolderDeletesNothing) {
    TempFolder temp;
    const std::string notAFolder = (temp.path / "plain-file").string();
    std::ofstream(notAFolder) << "x";
    const std::string attached = (temp.path / "notes.txt").string();
    std::ofstream(attached) << "attached text\n";
    ASSERT_EQ(RunCli("send --from alice@example.test --to alice@example.test --subject files --text t --attach " +
                     attached + " " + Routes())
                  .status,
              0);
    ASSERT_EQ(Stored(), 1u);

    for (const std::string& folder : {(temp.path / "missing").string(), notAFolder}) {
        const CliRun run =
            RunCli("get --address alice@example.test --delete --all --save-attachments " + folder + " " + Routes(), kPassword);
        EXPECT_EQ(run.status, 2) << folder << "\n" << run.output;
        EXPECT_TRUE(Says(run, "--save-attachments: there is no folder " + folder)) << run.output;
        EXPECT_EQ(Stored(), 1u) << folder << "\n" << run.output;
    }

    const std::string out = (temp.path / "out").string();
    std::filesystem::create_directory(out);
    const CliRun saved =
        RunCli("get --address alice@example.test --delete --all --save-attachments " + out + " " + Routes(), kPassword);
    ASSERT_EQ(saved.status, 0) << saved.output;
    EXPECT_TRUE(Says(saved, "saved: " + out + "/notes.txt\n")) << saved.output;
    EXPECT_EQ(Stored(), 0u);
}

// get --new --show N shows one message: the others stay new, so the next --new brings them.
TEST_F(NewUser, NewWithShowKeepsTheOthersNew) {
    TempFolder state;
    const std::string environment = kPassword + " XDG_STATE_HOME=" + state.path.string();
    for (const char* n : {"1", "2", "3"})
        servers.Deliver(std::string(n) + ".m", std::string("Subject: m") + n + "\n\nbody " + n + "\n");

    const CliRun shown = RunCli("get --address alice@example.test --new --show 2 " + Routes(), environment);
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "Subject: m2\n\nbody 2\n")) << shown.output;

    const CliRun rest = RunCli("get --address alice@example.test --new " + Routes(), environment);
    ASSERT_EQ(rest.status, 0) << rest.output;
    EXPECT_TRUE(Says(rest, "2 new messages, 1 seen before\n")) << rest.output;
    EXPECT_TRUE(Says(rest, "\tm1\n") && Says(rest, "\tm3\n") && !Says(rest, "\tm2\n")) << rest.output;

    const CliRun none = RunCli("get --address alice@example.test --new " + Routes(), environment);
    EXPECT_TRUE(Says(none, "0 new messages, 3 seen before\n")) << none.output;
}

// Messages that could not be written out (a full disk) are a failure, not "done", and do not
// count as seen: the next --new brings them again.
TEST_F(NewUser, OutputThatCannotBeWrittenIsAFailure) {
    TempFolder state;
    const std::string environment = kPassword + " XDG_STATE_HOME=" + state.path.string();
    servers.Deliver("1.m", "Subject: kept for later\n\nbody\n");
    const CliRun full = RunCli("get --address alice@example.test --new --all " + Routes(), environment, "/dev/full");
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_TRUE(Says(full, "the messages could not all be written to standard output\n")) << full.output;

    const CliRun again = RunCli("get --address alice@example.test --new " + Routes(), environment);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(Says(again, "1 new message\n1\tfoo\tfoo\tkept for later\n")) << again.output;
}

// A token command that never ends is ended at the time-out, with a failure that says so; the
// call would otherwise wait on it for good, as no reply is awaited meanwhile.
TEST_F(NewUser, AHungTokenCommandEndsAtTheTimeout) {
    const CliRun run = RunCli("get --address alice@example.test --oauth2-token-command 'sleep 30' "
                              "--insecure-auth-without-tls " + Routes() + " --timeout 2");
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_TRUE(Says(run, "the token command \"sleep 30\" had not ended within 2 s (--timeout)")) << run.output;
    // One that prints more than a token can be and sleeps on ends at the bound; one that
    // prints its token and leaves a child holding the pipe gives the token at once, and the
    // child is ended.
    TempFolder temp;
    const std::string chatty = (temp.path / "chatty.sh").string(), forking = (temp.path / "forking.sh").string();
    std::ofstream(chatty) << "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\nsleep 30\n";
    std::ofstream(forking) << "#!/bin/sh\n(sleep 30; echo late) &\necho token\n";
    for (const std::string& script : {chatty, forking}) {
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const auto began = std::chrono::steady_clock::now();
        const CliRun bounded = RunCli("get --address alice@example.test --oauth2-token-command " + script +
                                      " --insecure-auth-without-tls " + Routes() + " --timeout 2");
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15)) << script << bounded.output;
        EXPECT_EQ(Says(bounded, "had not ended within 2 s"), script == chatty) << script << ": " << bounded.output;
    }
}

// Mistakes in the command line are usage errors (status 2), said before a password is asked
// for or a server is reached, and a send that was not asked for goes nowhere (a second --to
// used to replace the first recipient without a word).
TEST_F(NewUser, CommandLineMistakesAreCaughtFirst) {
    TempFolder temp;
    const std::string folder = temp.path.string();
    const std::string send = "send --from alice@example.test --to alice@example.test --subject s --text t ";
    const struct Case {
        std::string words;
        std::string environment;
        std::string says;
    } cases[] = {
        {send + "--attach " + folder, "", "cannot attach " + folder + ": it is a folder"},
        {"get --address alice@example.test --password-file " + folder, "", "cannot read the password file " + folder},
        {"send --from alice@example.test --smtp-user alice --subject s --text t", "", "--to is required"},
        {"send --from alice@example.test --to alice@example.test --smtp-user alice --text t", "", "--subject is required"},
        {send + "--smtp-user alice", kPassword, "--smtp-user sends the password only over TLS: add --starttls or --tls"},
        {send + "--oauth2-token-command true", "", "an OAuth 2.0 log-in sends the token only over TLS"},
        {"get --address alice@example.test --pop3-login plain", kPassword, "--pop3-login plain sends the password only over TLS"},
        {"get --address alice@example.test --oauth2-token-command true", "", "an OAuth 2.0 log-in sends the token only over TLS"},
        {"get --address alice@example.test --trace-text", kPassword, "--trace-text goes with --trace"},
        {send + "--to bob@example.test --cc bob", "", "--cc wants an address with an \"@\", not \"bob\""},
        {send + "--raw --in-reply-to parent@example.test", "", "no --in-reply-to"},
        {"get --address alice@example.test --show 1 --show 2", kPassword, "--show is given more than once"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.words + " " + Routes(), c.environment);
        EXPECT_EQ(run.status, 2) << c.words << "\n" << run.output;
        EXPECT_TRUE(Says(run, c.says)) << c.words << "\n" << run.output;
        EXPECT_FALSE(Says(run, "no password")) << c.words << "\n" << run.output;
    }
    EXPECT_EQ(Stored(), 0u) << "no message went out";

    // --help added to a command line that failed shows the help rather than another error.
    const CliRun help = RunCli("get --address alice@example.test --list --help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_TRUE(Says(help, "usage: tessaline get --address ADDRESS")) << help.output;
    // A pipe is a file to attach like any other.
    EXPECT_EQ(RunCli(send + "--attach /dev/stdin " + Routes()).status, 0);
    EXPECT_EQ(Stored(), 1u);
}

// Waits up to `rounds` tenths of a second for `done`, reading what the terminal shows meanwhile.
template <typename Done>
bool WaitOnTerminal(int terminal, std::string& shown, int rounds, Done done) {
    for (int round = 0; round < rounds && !done(); ++round) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    return done();
}

bool EchoOn(int terminal) {
    termios now{};
    return tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// Ctrl-C at the password prompt ends the program as it would, and leaves the terminal as it
// was: with its echo on, not a shell that shows nothing typed.
TEST(NewUserTerminal, CtrlCAtThePasswordPromptLeavesTheEchoOn) {
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("TESSALINE_PASSWORD");
        execl(TESSALINE_CLI, TESSALINE_CLI, "get", "--address", "alice@example.test", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    const bool silenced = WaitOnTerminal(terminal, shown, 50, [&] {
        return shown.find("Password for alice@example.test: ") != std::string::npos && !EchoOn(terminal);
    });
    EXPECT_TRUE(silenced) << "the prompt, with the echo off; shown: " << shown;
    ASSERT_EQ(write(terminal, "\x03", 1), 1);

    int status = 0;
    bool reaped = false;
    const bool ended = WaitOnTerminal(terminal, shown, 50, [&] {
        return reaped = reaped || waitpid(child, &status, WNOHANG) == child;
    });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << shown;
    EXPECT_TRUE(EchoOn(terminal));
    close(terminal);
}

class NewUserTls : public WithTlsMailServers {};

// The two TLS mistakes that otherwise end in a bare time-out or a bare OpenSSL reason: a plain
// conversation with a port that wants TLS from the first byte, and a private authority that
// was not given.
TEST_F(NewUserTls, TlsMistakesSayWhatToTry) {
    const std::string pop3s = std::to_string(servers.Port("pop3s"));
    const CliRun silent =
        RunCli("get --address alice@example.test --timeout 2 --route mail.example.test:110=127.0.0.1:" + pop3s, kPassword);
    EXPECT_EQ(silent.status, 4) << silent.output;
    EXPECT_TRUE(Says(silent, "no reply from mail.example.test:110")) << silent.output;
    EXPECT_TRUE(Says(silent, "if mail.example.test:110 is one, try --tls")) << silent.output;

    const CliRun untrusted =
        RunCli("get --tls --address alice@example.test --timeout 5 --route mail.example.test:995=127.0.0.1:" + pop3s, kPassword);
    EXPECT_EQ(untrusted.status, 4) << untrusted.output;
    EXPECT_TRUE(Says(untrusted, "unable to get local issuer certificate")) << untrusted.output;
    EXPECT_TRUE(Says(untrusted, "give it with --cafile FILE")) << untrusted.output;

    const CliRun trusted = RunCli("get --tls --cafile " + servers.CaFile() +
                                      " --address alice@example.test --timeout 5 --route mail.example.test:995=127.0.0.1:" + pop3s,
                                  kPassword);
    EXPECT_EQ(trusted.status, 0) << trusted.output;
    EXPECT_FALSE(Says(trusted, "note:")) << trusted.output;
}

}  // namespace
}  // namespace tessaline::testing
