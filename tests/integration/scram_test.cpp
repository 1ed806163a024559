// SCRAM log-ins against a real Dovecot on loopback (scripts/mail-servers.sh start-scram), which
// keeps alice's password only as a SCRAM-SHA-256 hash and offers PLAIN, SCRAM-SHA-1 and
// SCRAM-SHA-256. Dovecot's own log says which mechanism each log-in used.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;

class ScramDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servers.Problem().empty()) {
            if (std::getenv("CI")) FAIL() << servers.Problem();
            GTEST_SKIP() << servers.Problem();
        }
        std::ofstream(servers.Maildir() / "new" / "1.scram") << "Subject: Kept\r\n\r\nHello\r\n";
        fs::permissions(servers.Maildir() / "new" / "1.scram", fs::perms::all);
    }

    Options OptionsFor(Pop3Login login) {
        Options options;
        options.timeout = std::chrono::seconds(10);
        options.routes = {{"mail.example.test", 110, "127.0.0.1", servers.Port("pop3")}};
        options.insecureAllowAuthWithoutTls = true;  // loopback only
        options.pop3Login = login;
        options.trace = [this](const TraceLine& line) { trace += std::string(line.text) + "\n"; };
        return options;
    }

    // Dovecot's log lines of log-ins, as they stand once the `count`th has been written (its log
    // process writes a moment after the client is answered): waits at most two seconds.
    std::string LogIns(std::size_t count) const {
        const fs::path log = servers.Maildir().parent_path().parent_path().parent_path() / "dovecot.log";
        std::string logins;
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::ifstream in(log);
            logins.clear();
            std::size_t seen = 0;
            for (std::string line; std::getline(in, line);) {
                if (line.find("Login: user=<alice>") == std::string::npos) continue;
                logins += line + "\n";
                ++seen;
            }
            if (seen >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return logins;
    }

    TlsMailServers servers{"start-scram"};
    std::string trace;
};

TEST_F(ScramDovecot, EachLogInUsesTheMechanismItAskedForAsDovecotSays) {
    struct Case {
        Pop3Login login;
        const char* method;  // as Dovecot's log names it
    } cases[] = {{Pop3Login::scram, "method=SCRAM-SHA-256"},
                 {Pop3Login::automatic, "method=SCRAM-SHA-256"},
                 {Pop3Login::plain, "method=PLAIN"}};
    std::size_t logins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        trace.clear();
        Qorvane ctl(OptionsFor(c.login));
        ctl.LocalEmailAddress = "alice@example.test";
        ctl.LocalPassword = "secret";
        ctl.GetMail();
        EXPECT_EQ(ctl.recNumMess, 1);
        EXPECT_EQ(ctl.recSubject, "Kept");
        const std::string log = LogIns(++logins);
        const std::string last = log.substr(log.rfind("Login:", log.size() - 2));
        EXPECT_NE(last.find(c.method), std::string::npos) << log;
        EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
    }
}

TEST_F(ScramDovecot, AWrongPasswordIsRefused) {
    Qorvane ctl(OptionsFor(Pop3Login::scram));
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.LocalPassword = "not-the-password";
    try {
        ctl.GetMail();
        ADD_FAILURE() << "the retrieval went through";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::server_refused)) << e.what();
        EXPECT_NE(std::string(e.what()).find("refused the log-in (AUTH SCRAM-SHA-256)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(trace.find("not-the-password"), std::string::npos) << trace;
}

struct CliRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

CliRun RunCli(const std::string& words, const std::string& environment = "") {
    const std::string command = "env TESSALINE_PASSWORD=secret " + environment + " " + TESSALINE_CLI + " " + words +
                                " </dev/null 2>&1";
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) run.output += line;
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST_F(ScramDovecot, TheCliLogsInByScramAndRefusesAMethodItDoesNotKnow) {
    const std::string server = " --pop3-server 127.0.0.1:" + std::to_string(servers.Port("pop3"));
    const CliRun run =
        RunCli("get --address alice@example.test --list --insecure-auth-without-tls --pop3-login scram" + server);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Kept"), std::string::npos) << run.output;
    EXPECT_NE(LogIns(1).find("method=SCRAM-SHA-256"), std::string::npos) << LogIns(1);

    struct Case {
        std::string words;
        std::string says;
    } cases[] = {
        {"get --address alice@example.test --pop3-login scram-sha-512" + server,
         "--pop3-login wants user, plain, scram, auto or oauth2, not \"scram-sha-512\""},
        {"send --from alice@example.test --to bob@example.test --text hi --smtp-login cram-md5",
         "--smtp-login wants password, scram or auto, not \"cram-md5\""},
        {"get --address alice@example.test --pop3-login scram --pop3-server mail.example.test:110",
         "--pop3-login scram logs in with the password only over TLS"},
    };
    for (const Case& c : cases) {
        const CliRun refused = RunCli(c.words);
        EXPECT_EQ(refused.status, 2) << c.words << "\n" << refused.output;
        EXPECT_NE(refused.output.find(c.says), std::string::npos) << refused.output;
    }
}

// An account whose log-in method is SCRAM logs in so.
TEST_F(ScramDovecot, AnAccountsLogInMethodIsUsed) {
    const fs::path config = servers.Maildir().parent_path().parent_path().parent_path() / "config";
    fs::create_directories(config / "tessaline");
    std::ofstream(config / "tessaline" / "accounts.toml")
        << "[accounts.local]\naddress = \"alice@example.test\"\npop3-server = \"127.0.0.1:" << servers.Port("pop3")
        << "\"\npop3-security = \"none\"\npop3-login = \"auto\"\n";
    const CliRun run = RunCli("get --account local --list --insecure-auth-without-tls", "XDG_CONFIG_HOME=" + config.string());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Kept"), std::string::npos) << run.output;
    EXPECT_NE(LogIns(1).find("method=SCRAM-SHA-256"), std::string::npos) << LogIns(1);
}

}  // namespace
}  // namespace tessaline::testing
