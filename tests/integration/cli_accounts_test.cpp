// The command-line host's accounts file against the real servers: send and get with no server on
// the command line, which account is chosen, the command line over the file, the password command,
// the file's own mistakes, and the account command (add, list, check).

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/cli_run.hpp"
#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;

bool Says(const CliRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

class CliAccounts : public WithMailServers {
protected:
    void SetUp() override {
        WithMailServers::SetUp();
        std::string pattern = (fs::temp_directory_path() / "tessaline-accounts-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        fs::create_directories(dir_ / "config" / "tessaline");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path File() const { return dir_ / "config" / "tessaline" / "accounts.toml"; }
    void Write(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
        std::ofstream(File()) << text;
        fs::permissions(File(), mode);
    }
    // A shell script of the test's own, for password-command.
    std::string Script(const std::string& name, const std::string& body) const {
        const fs::path script = dir_ / name;
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }
    // The account alice has on the test servers, its password from a command.
    std::string Alice(const std::string& name = "work", const std::string& extra = "") const {
        return "[accounts." + name + "]\naddress = \"alice@example.test\"\nsmtp-server = \"127.0.0.1\"\nsmtp-port = " +
               std::to_string(servers.SmtpPort()) + "\npop3-server = \"127.0.0.1\"\npop3-port = " +
               std::to_string(servers.Pop3Port()) + "\npassword-command = [\"" +
               Script("password", "echo secret") + "\"]\n" + extra + "\n";
    }
    // No password from the environment: the account's alone. A bound on every connection (account
    // list makes none, and takes no options).
    CliRun Run(const std::string& words, int seconds = 10) const {
        const std::string bound = words.starts_with("account list") ? "" : " --timeout " + std::to_string(seconds);
        return RunCli(words + bound, "-u TESSALINE_PASSWORD XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                                                   " XDG_STATE_HOME=" + (dir_ / "state").string());
    }
    fs::path dir_;
};

// A message there and back with nothing but the account: the servers, the address, the password
// command and the Maildir all come from the file; the account's delete empties the server.
TEST_F(CliAccounts, SendsAndGetsWithTheAccountAlone) {
    const fs::path box = dir_ / "Maildir";
    Write(Alice("work", "default = true\nname = \"Alice A\"\nmaildir = \"" + box.string() + "\"\ndelete = true\n"));
    const CliRun sent = Run("send --to alice@example.test --subject 'From the file' --text 'there and back'");
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_TRUE(Says(sent, "sent: 127.0.0.1:" + std::to_string(servers.SmtpPort()))) << sent.output;

    const CliRun shown = Run("get --show 1");
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "From: Alice A <alice@example.test>\n")) << shown.output;
    EXPECT_TRUE(Says(shown, "Subject: From the file\n\nthere and back\n")) << shown.output;
    EXPECT_FALSE(fs::exists(box)) << "a get that prints keeps nothing in the account's store";
    EXPECT_EQ(servers.StoredMessages().size(), 1u);

    const CliRun kept = Run("get");
    ASSERT_EQ(kept.status, 0) << kept.output;
    EXPECT_TRUE(Says(kept, "deleted on the server: 1\n")) << kept.output;
    ASSERT_EQ(std::distance(fs::directory_iterator(box / "new"), fs::directory_iterator()), 1);
    EXPECT_TRUE(servers.StoredMessages().empty());
    EXPECT_FALSE(Says(kept, "secret")) << kept.output;
}

// --account names one; otherwise the account of --address, else the default; an option on the
// command line wins over the account's.
TEST_F(CliAccounts, ChoosesTheAccountAndTheCommandLineWins) {
    servers.Deliver("1.m", "Subject: here\n\ntext\n");
    const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
    Write(Alice("work", "default = true") + "[accounts.other]\naddress = \"bob@example.test\"\npop3-server = \"" + nowhere +
          "\"\npassword-command = [\"" + Script("password", "echo secret") + "\"]\n");
    const std::string good = "127.0.0.1:" + std::to_string(servers.Pop3Port());
    struct Case {
        std::string words;
        int status;
        std::string says;
    } cases[] = {
        {"get --list", 0, "\there\n"},                                        // the default
        {"get --account other --list", 4, nowhere},                           // named
        {"get --address bob@example.test --list", 4, nowhere},                // by its address
        {"get --account=other --address alice@example.test --pop3-server " + good + " --password-file " +
             (dir_ / "pw").string() + " --list",
         0, "\there\n"},                                                      // the command line wins
        {"get --account wrok --list", 1, "no account wrok in " + File().string() + " (did you mean work?)"},
        // The account named alone: none of the default's servers.
        {"send --account other --to alice@example.test --subject s --text t", 4, "mail.example.test:25"},
        {"oauth2 logout --account other", 2, "no OAuth 2.0 sign-in is kept for bob@example.test"},
    };
    std::ofstream(dir_ / "pw") << "secret\n";
    for (const Case& c : cases) {
        const CliRun run = Run(c.words);
        EXPECT_EQ(run.status, c.status) << c.words << "\n" << run.output;
        EXPECT_TRUE(Says(run, c.says)) << c.words << "\n" << run.output;
    }
}

// The password command's first line is the password; one that fails is named with its exit
// status, one that hangs is ended at the bound; the password itself is never shown.
TEST_F(CliAccounts, RunsThePasswordCommandWithinItsBound) {
    struct Case {
        std::string body;
        int bound;
        int status;
        std::string says;
    } cases[] = {
        {"echo secret\necho more", 10, 0, "0 messages"},
        {"echo secret\nexit 3", 10, 1, "the password command \"" + (dir_ / "command").string() + "\" exited with status 3"},
        {"echo", 10, 1, "printed no password"},
        {"sleep 30\necho secret", 2, 1, "had not ended within 2 s"},
    };
    for (const Case& c : cases) {
        Write("[accounts.work]\naddress = \"alice@example.test\"\npop3-server = \"127.0.0.1:" +
              std::to_string(servers.Pop3Port()) + "\"\npassword-command = [\"" + Script("command", c.body) + "\"]\n");
        const CliRun run = Run("get --list", c.bound);
        EXPECT_EQ(run.status, c.status) << c.body << "\n" << run.output;
        EXPECT_TRUE(Says(run, c.says)) << c.body << "\n" << run.output;
        EXPECT_FALSE(Says(run, "secret")) << run.output;
    }
}

// A password in a file that others may read is refused, before anything is dialled; the same
// file for its owner alone, or others' file without a password, is used.
TEST_F(CliAccounts, RefusesAPasswordOthersMayRead) {
    const std::string pop3 = "pop3-server = \"127.0.0.1:" + std::to_string(servers.Pop3Port()) + "\"\n";
    const std::string withPassword = "[accounts.work]\naddress = \"alice@example.test\"\n" + pop3 + "password = \"secret\"\n";
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        std::string text;
        fs::perms mode;
        int status;
        std::string says;
    } cases[] = {
        {withPassword, owner | fs::perms::others_read, 1, "holds a password (account work) and others may read it"},
        {withPassword, owner | fs::perms::group_read, 1, "chmod 600 " + File().string()},
        {withPassword, owner, 0, "0 messages"},
        {Alice("work"), owner | fs::perms::group_read | fs::perms::others_read, 0, "0 messages"},
    };
    for (const Case& c : cases) {
        Write(c.text, c.mode);
        const CliRun run = Run("get --list");
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(Says(run, c.says)) << run.output;
        EXPECT_FALSE(Says(run, "secret")) << run.output;
    }
}

// Whatever the file gets wrong is named with its line, and a key near a known one is guessed.
TEST_F(CliAccounts, NamesTheFilesMistakesWithTheirLines) {
    const std::string where = File().string() + ":";
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {"[accounts.work]\naddress = \"a@example.test\"\n\npop3-servr = \"x\"\n",
         where + "4: unknown key pop3-servr (did you mean pop3-server?)"},
        {"[account.work]\naddress = \"a@example.test\"\n", where + "1: unknown key account (did you mean accounts?)"},
        {"[accounts.work]\naddress = \"a@example.test\"\nsmtp-server = \"h\"\nsmtp-port = \"25\"\n",
         where + "4: smtp-port wants a whole number from 1 to 65535"},
        {"[accounts.work]\naddress = \"a@example.test\"\npop3-security = \"ssl\"\n",
         where + "3: pop3-security wants one of \"tls\", \"starttls\", \"none\", not \"ssl\""},
        {"[accounts.work]\nname = \"A\"\n", where + "1: the account work wants an address"},
        {"[accounts.work]\naddress = \"a@example.test\"\npop3-server = \"h:110\"\npop3-port = 995\n",
         where + "4: pop3-port and a port in the server's name: give one"},
        {"[accounts.a]\naddress = \"a@example.test\"\ndefault = true\n[accounts.b]\naddress = \"b@example.test\"\n"
         "default = true\n",
         "more than one account is the default (a, b)"},
        {"[accounts.work]\naddress = \"a@example.test\"\nsmtp-port = 25 25\n", where + "3:"},
    };
    for (const Case& c : cases) {
        Write(c.text);
        for (const char* words : {"get --list", "account list"}) {
            const CliRun run = Run(words);
            EXPECT_EQ(run.status, 1) << c.text << "\n" << run.output;
            EXPECT_TRUE(Says(run, c.says)) << c.text << "\n" << run.output;
        }
    }
}

// account add with its options and no terminal writes an account of the user's alone, which get
// and send then use; list shows names and addresses and never a secret.
TEST_F(CliAccounts, AddsAnAccountThatThenWorksAndListsIt) {
    const CliRun added =
        Run("account add alice@example.test --account mine --from-name 'Alice A' --smtp-server 127.0.0.1:" +
            std::to_string(servers.SmtpPort()) + " --smtp-security none --pop3-server 127.0.0.1:" +
            std::to_string(servers.Pop3Port()) + " --pop3-security none --password-command '" +
            Script("password", "echo secret") + "' --client-secret hidden-value");
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_TRUE(Says(added, "found smtp: ")) << "discovery ran: " << added.output;
    EXPECT_TRUE(Says(added, "added the account mine to " + File().string())) << added.output;
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const CliRun sent = Run("send --to alice@example.test --subject added --text 'by the new account'");
    ASSERT_EQ(sent.status, 0) << sent.output;
    const CliRun shown = Run("get --show 1");
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "From: Alice A <alice@example.test>\n")) << shown.output;

    const CliRun second = Run("account add bob@example.test --no-discover --pop3-server 127.0.0.1:1 --pop3-security none "
                              "--password-command true");
    ASSERT_EQ(second.status, 0) << second.output;
    const CliRun again = Run("account add carol@example.test --account mine --no-discover");
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_TRUE(Says(again, "there is an account mine")) << again.output;

    const CliRun listed = Run("account list");
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, "mine\talice@example.test\tdefault\nbob@example.test\tbob@example.test\n");
}

// Reads what the program shows on the terminal until `text` is there (5 s at most).
bool AwaitShown(int terminal, std::string& shown, const std::string& text) {
    for (int round = 0; round < 50 && shown.find(text) == std::string::npos; ++round) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown.find(text) != std::string::npos;
}

// On a terminal, account add asks for what its options leave out, one question at a time, and
// writes the answers.
TEST_F(CliAccounts, AddAsksOnTheTerminalForWhatIsMissing) {
    const std::string password = Script("password", "echo secret");
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        execl(TESSALINE_CLI, TESSALINE_CLI, "account", "add", "alice@example.test", "--no-discover", "--from-name", "Alice T",
              "--password-command", password.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::pair<std::string, std::string> dialogue[] = {
        {"smtp server (HOST:PORT): ", "127.0.0.1:" + std::to_string(servers.SmtpPort())},
        {"smtp security (tls, starttls, none): ", "none"},
        {"smtp user name (empty: no log-in): ", ""},
        {"pop3 server (HOST:PORT): ", "127.0.0.1:" + std::to_string(servers.Pop3Port())},
        {"pop3 security (tls, starttls, none): ", "none"},
        {"pop3 user name (empty: the part of the address before the @): ", "alice"},
    };
    std::string shown;
    for (const auto& [question, answer] : dialogue) {
        EXPECT_TRUE(AwaitShown(terminal, shown, question)) << shown;
        const std::string line = answer + "\n";
        ASSERT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    EXPECT_TRUE(AwaitShown(terminal, shown, "added the account alice@example.test")) << shown;
    EXPECT_EQ(shown.find("your name"), std::string::npos) << "--from-name answered it: " << shown;
    int status = 0;
    bool reaped = false;
    for (int round = 0; round < 50 && !reaped; ++round) {
        reaped = waitpid(child, &status, WNOHANG) == child;
        if (!reaped) poll(nullptr, 0, 100);
    }
    if (!reaped) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(terminal);
    EXPECT_TRUE(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;

    std::ifstream written(File());
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("pop3-user = 'alice'"), std::string::npos) << text;
    EXPECT_EQ(text.find("smtp-user"), std::string::npos) << text;
    const CliRun listed = Run("get --list");
    EXPECT_EQ(listed.status, 0) << listed.output;
}

// check logs in to both servers and says what each offers; a wrong password fails it with the
// refusal's exit status.
TEST_F(CliAccounts, ChecksTheServersOfAnAccount) {
    Write(Alice("work") + "[accounts.wrong]\naddress = \"alice@example.test\"\npop3-server = \"127.0.0.1:" +
          std::to_string(servers.Pop3Port()) + "\"\nsmtp-server = \"127.0.0.1:" + std::to_string(servers.SmtpPort()) +
          "\"\npassword-command = [\"" + Script("wrong", "echo not-the-secret") + "\"]\n");
    const std::string pop3 = "pop3 127.0.0.1:" + std::to_string(servers.Pop3Port());
    const CliRun good = Run("account check work");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_TRUE(Says(good, "smtp 127.0.0.1:" + std::to_string(servers.SmtpPort()) + ": ok\n")) << good.output;
    EXPECT_TRUE(Says(good, pop3 + ": ok\n  logged in\n  tls: none")) << good.output;
    EXPECT_TRUE(Says(good, "  offers:")) << good.output;

    const CliRun wrong = Run("account check wrong");
    EXPECT_EQ(wrong.status, 3) << wrong.output;
    EXPECT_TRUE(Says(wrong, pop3 + ": failed: ")) << wrong.output;
    EXPECT_FALSE(Says(wrong, "not-the-secret")) << wrong.output;

    const CliRun unknown = Run("account check wrok");
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_TRUE(Says(unknown, "(did you mean work?)")) << unknown.output;
}

// Over TLS: the account's STARTTLS submission with a log-in and its POP3 with TLS from the first
// byte, each certificate checked against the account's cafile. check says which TLS each used;
// send and get go the same way.
class CliAccountsTls : public WithTlsMailServers {
protected:
    void SetUp() override {
        WithTlsMailServers::SetUp();
        std::string pattern = (fs::temp_directory_path() / "tessaline-accounts-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        fs::create_directories(dir_ / "config" / "tessaline");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const std::string& password) const {
        const fs::path script = dir_ / name;
        std::ofstream(script) << "#!/bin/sh\necho " << password << "\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(dir_ / "config" / "tessaline" / "accounts.toml", std::ios::app)
            << "[accounts." << name << "]\naddress = \"alice@example.test\"\nsmtp-server = \"mail.example.test:25\"\n"
            << "smtp-security = \"starttls\"\nsmtp-user = \"alice\"\npop3-server = \"mail.example.test:995\"\n"
            << "pop3-security = \"tls\"\ncafile = \"" << servers.CaFile() << "\"\npassword-command = [\""
            << script.string() << "\"]\n\n";
    }
    CliRun Run(const std::string& words) const {
        const std::string routes = " --timeout 10 --route mail.example.test:25=127.0.0.1:" + std::to_string(servers.Port("starttls")) +
                                   " --route mail.example.test:995=127.0.0.1:" + std::to_string(servers.Port("pop3s"));
        return RunCli(words + routes, "-u TESSALINE_PASSWORD XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                                          " XDG_STATE_HOME=" + (dir_ / "state").string());
    }
    fs::path dir_;
};

TEST_F(CliAccountsTls, ChecksSendsAndGetsOverTls) {
    Write("work", "secret");
    Write("wrong", "not-the-secret");
    const CliRun good = Run("account check work");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_TRUE(Says(good, "smtp mail.example.test:25: ok\n  logged in\n  tls: TLSv1.")) << good.output;
    EXPECT_TRUE(Says(good, "pop3 mail.example.test:995: ok\n  logged in\n  tls: TLSv1.")) << good.output;
    EXPECT_TRUE(Says(good, "certificate verified")) << good.output;
    EXPECT_TRUE(Says(good, " AUTH")) << "what the server offers over TLS: " << good.output;

    const CliRun wrong = Run("account check wrong");
    EXPECT_EQ(wrong.status, 3) << wrong.output;
    EXPECT_TRUE(Says(wrong, "smtp mail.example.test:25: failed: ")) << wrong.output;
    EXPECT_TRUE(Says(wrong, "pop3 mail.example.test:995: failed: ")) << wrong.output;
    EXPECT_FALSE(Says(wrong, "not-the-secret")) << wrong.output;

    const CliRun sent = Run("send --account work --to alice@example.test --subject 'over TLS' --text 'with a log-in'");
    ASSERT_EQ(sent.status, 0) << sent.output;
    const CliRun shown = Run("get --account work --show 1");
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(Says(shown, "Subject: over TLS\n\nwith a log-in\n")) << shown.output;
    EXPECT_FALSE(Says(shown, "secret")) << shown.output;
}

}  // namespace
}  // namespace tessaline::testing
