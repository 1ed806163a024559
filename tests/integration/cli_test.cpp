// The command-line host against the real servers: what a person sees and the exit status.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/loopback.hpp"
#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

struct CliRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the CLI through the shell with the given words (quoted by the caller where needed).
CliRun RunCli(const std::string& words, const std::string& environment = "") {
    std::string command = "env " + environment + " " + TESSALINE_CLI + " " + words + " </dev/null 2>&1";
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class Cli : public WithMailServers {
protected:
    std::string Routes() const {
        return "--timeout 10 --route mail.example.test:25=127.0.0.1:" + std::to_string(servers.SmtpPort()) +
               " --route mail.example.test:110=127.0.0.1:" + std::to_string(servers.Pop3Port());
    }
};

TEST_F(Cli, SendsThenListsShowsAndDeletes) {
    CliRun sent = RunCli("send --from alice@example.test --to alice@example.test --subject 'CLI test' "
                      "--text 'Hello from the command line' " + Routes());
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("sent: mail.example.test:25"), std::string::npos) << sent.output;

    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun listed = RunCli("get --address alice@example.test --list " + Routes(), password);
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("1 message\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("\tCLI test\n"), std::string::npos) << listed.output;

    CliRun shown = RunCli("get --address alice@example.test --delete --show 1 " + Routes(), password);
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("Subject: CLI test\n\nHello from the command line\n"), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("deleted on the server: 1\n"), std::string::npos) << shown.output;

    CliRun empty = RunCli("get --address alice@example.test " + Routes(), password);
    EXPECT_EQ(empty.status, 0) << empty.output;
    EXPECT_NE(empty.output.find("0 messages"), std::string::npos) << empty.output;
}

TEST_F(Cli, PipelinesWhereTheServerOffersItUnlessTold) {
    servers.Deliver("1.a", "Subject: one\n\none\n");
    servers.Deliver("2.b", "Subject: two\n\ntwo\n");
    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun asked = RunCli("get --address alice@example.test --trace " + Routes(), password);
    ASSERT_EQ(asked.status, 0) << asked.output;
    EXPECT_NE(asked.output.find("POP3 > CAPA\n"), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find("POP3 > TOP 1 500\nPOP3 > TOP 2 500\n"), std::string::npos) << asked.output;

    CliRun sequential = RunCli("get --address alice@example.test --no-pipelining --trace " + Routes(), password);
    ASSERT_EQ(sequential.status, 0) << sequential.output;
    EXPECT_EQ(sequential.output.find("CAPA"), std::string::npos) << sequential.output;
    EXPECT_EQ(sequential.output.find("POP3 > TOP 1 500\nPOP3 > TOP 2 500\n"), std::string::npos) << sequential.output;
    EXPECT_NE(sequential.output.find("2 messages\n"), std::string::npos) << sequential.output;
    EXPECT_NE(RunCli("get --help").output.find("--no-pipelining"), std::string::npos);
}

TEST_F(Cli, ReadsThePasswordFromAFile) {
    std::string file = ::testing::TempDir() + "tessaline-password";
    std::ofstream(file) << "secret\n";
    CliRun run = RunCli("get --address alice@example.test --password-file " + file + " " + Routes());
    EXPECT_EQ(run.status, 0) << run.output;
    std::remove(file.c_str());
}

TEST_F(Cli, AWrongPasswordIsARefusalAndNeverShown) {
    const std::string password = "wrong-pass-9d2c";
    CliRun run = RunCli("get --address alice@example.test --trace --trace-text " + Routes(),
                     "TESSALINE_PASSWORD=" + password);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("refused the log-in: the user name or password is wrong ([AUTH]"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("POP3 > PASS ********"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
}

TEST_F(Cli, AServerThatIsNotThereIsANetworkFailure) {
    std::uint16_t nobody = FreePort();
    CliRun run = RunCli("get --address alice@example.test --route mail.example.test:110=127.0.0.1:" +
                         std::to_string(nobody),
                     "TESSALINE_PASSWORD=secret");
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("cannot connect to mail.example.test:110 (routed to 127.0.0.1:" +
                              std::to_string(nobody) + "): Connection refused"),
              std::string::npos)
        << run.output;

    CliRun send = RunCli("send --from alice@example.test --to bob@example.test --subject s --text t "
                      "--route mail.example.test:25=127.0.0.1:" + std::to_string(nobody));
    EXPECT_EQ(send.status, 4) << send.output;
}

TEST_F(Cli, UsageErrorsAndHelp) {
    struct Case {
        const char* words;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "usage: tessaline send|get"},
        {"send --help", 0, "usage: tessaline send --from ADDRESS"},
        {"get --help", 0, "usage: tessaline get --address ADDRESS"},
        {"send --to a@b --subject s --text t", 2, "--from is required"},
        {"get", 2, "--address is required"},
        {"get --address a@b --show zero", 2, "--show wants a message number"},
        {"get --address a@b --timeout soon", 2, "--timeout wants a whole number"},
        {"get --address a@b --route nowhere", 2, "--route wants HOST:PORT=HOST2:PORT2"},
        {"get --address a@b --password secret", 2, "unknown option --password"},
        {"get --address nobody --password-file /dev/null", 2, "has no \"@\""},
        {"get --address a@b --tls --starttls", 2, "choose one of --tls and --starttls"},
        {"get --address a@b --password-file /dev/null --cafile /nonexistent", 2, "Options::caFile names"},
    };
    for (const Case& c : cases) {
        CliRun run = RunCli(c.words);
        EXPECT_EQ(run.status, c.status) << c.words << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.words << "\n" << run.output;
    }
}

// One POP3 connection on loopback, answered from a list: the greeting, then one reply for each
// line the client sends. Every wait is bounded, so a client that stops short ends it too.
class ScriptedPop3 {
public:
    explicit ScriptedPop3(std::vector<std::string> replies)
        : listener_(ListenOnLoopback(SOCK_STREAM, port_)), thread_([this, r = std::move(replies)] { Serve(r); }) {}
    ~ScriptedPop3() {
        thread_.join();
        close(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    static bool Readable(int fd) {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 10'000) == 1;
    }
    // Reads until the client has sent `count` lines in all; false when it stops first.
    static bool AwaitLines(int connection, std::string& received, std::size_t count) {
        auto lines = [&] {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = received.find("\r\n", at)) != std::string::npos; at += 2) ++n;
            return n;
        };
        char buffer[512];
        while (lines() < count) {
            const ssize_t n = Readable(connection) ? read(connection, buffer, sizeof buffer) : 0;
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void Serve(const std::vector<std::string>& replies) {
        if (!Readable(listener_)) return;
        const int connection = accept(listener_, nullptr, nullptr);
        std::string received;
        for (std::size_t i = 0; i < replies.size() && AwaitLines(connection, received, i); ++i)
            if (write(connection, replies[i].data(), replies[i].size()) < 0) break;
        close(connection);
    }

    std::uint16_t port_ = 0;
    int listener_;
    std::thread thread_;
};

TEST(CliStatus, AMailboxInUseIsABusyServer) {
    ScriptedPop3 server({"+OK ready\r\n", "+OK\r\n", "-ERR [IN-USE] Mailbox in use\r\n", "+OK bye\r\n"});
    CliRun run = RunCli("get --no-pipelining --timeout 10 --address alice@example.test --route mail.example.test:110=127.0.0.1:" +
                            std::to_string(server.Port()),
                        "TESSALINE_PASSWORD=secret");
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_NE(run.output.find("try later ([IN-USE] Mailbox in use)"), std::string::npos) << run.output;
}

class CliTls : public WithTlsMailServers {
protected:
    std::string Routes() const {
        std::string routes = "--timeout 10";
        for (auto [from, to] : {std::pair{"25", "starttls"}, {"465", "smtps"}, {"110", "pop3"}, {"995", "pop3s"}})
            routes += std::string(" --route mail.example.test:") + from + "=127.0.0.1:" + std::to_string(servers.Port(to));
        return routes;
    }
};

TEST_F(CliTls, SendsWithStartTlsAndAuthThenGetsOverTls) {
    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun sent = RunCli("send --starttls --smtp-user alice --cafile " + servers.CaFile() +
                             " --from alice@example.test --to alice@example.test --subject 'Over TLS' --text hi --trace " +
                             Routes(),
                         password);
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("SMTP > AUTH PLAIN ********"), std::string::npos) << sent.output;
    EXPECT_EQ(sent.output.find("secret"), std::string::npos) << sent.output;

    for (const char* mode : {"--tls", "--starttls"}) {
        CliRun listed = RunCli(std::string("get ") + mode + " --cafile " + servers.CaFile() +
                                   " --address alice@example.test --list " + Routes(),
                               password);
        ASSERT_EQ(listed.status, 0) << mode << "\n" << listed.output;
        EXPECT_NE(listed.output.find("\tOver TLS\n"), std::string::npos) << mode << "\n" << listed.output;
    }
}

TEST_F(CliTls, ARefusedCertificateIsANetworkFailureWithItsReason) {
    const std::string password = "TESSALINE_PASSWORD=secret";
    CliRun refused = RunCli("get --tls --cafile " + servers.RogueCaFile() + " --address alice@example.test " + Routes(),
                            password);
    EXPECT_EQ(refused.status, 4) << refused.output;
    EXPECT_NE(refused.output.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos)
        << refused.output;

    CliRun insecure = RunCli("get --tls --insecure-skip-verify --cafile " + servers.RogueCaFile() +
                                 " --address alice@example.test --trace " + Routes(),
                             password);
    EXPECT_EQ(insecure.status, 0) << insecure.output;
    EXPECT_NE(insecure.output.find("certificate NOT verified"), std::string::npos) << insecure.output;
    EXPECT_NE(insecure.output.find("warning: --insecure-skip-verify"), std::string::npos) << insecure.output;
}

}  // namespace
}  // namespace tessaline::testing
