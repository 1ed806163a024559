#pragma once
// Real mail servers for integration tests, from a private configuration in a temporary folder,
// on loopback, stopped by their pids when the object goes (scripts/mail-servers.sh): aiosmtpd
// storing into a Maildir, and Dovecot serving that Maildir by POP3 to alice (password "secret").

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::testing {

struct ServerPorts {
    std::uint16_t smtp = 0;  // 0: any free port
    std::uint16_t pop3 = 0;
};

class MailServers {
public:
    // Starts both servers; Problem() says what went wrong when they could not start.
    explicit MailServers(ServerPorts ports = {});
    ~MailServers();

    const std::string& Problem() const { return problem_; }
    std::uint16_t SmtpPort() const { return ports_.smtp; }
    std::uint16_t Pop3Port() const { return ports_.pop3; }
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "secret";

    // alice's Maildir: messages delivered by SMTP land in new/.
    std::filesystem::path Maildir() const { return root_ / "mail" / kUser / "Maildir"; }
    // The texts of the stored messages (new/ and cur/), oldest name first.
    std::vector<std::string> StoredMessages() const;
    // Puts a message straight into the Maildir.
    void Deliver(const std::string& name, const std::string& text) const;

private:
    void Start();
    void Stop();
    std::filesystem::path root_;
    ServerPorts ports_;
    std::string problem_;
};

// The same servers with TLS, and a throwaway CA made for them (scripts/mail-servers.sh
// start-tls): Dovecot with STLS and pop3s, aiosmtpd with STARTTLS + AUTH and with TLS from the first
// byte, one with an expired certificate, and two that forge a reply after their go-ahead. The
// certificates are for mail.example.test. Started with "start-oauth": the OAuth 2.0 servers
// instead, without TLS (ports "pop3", "smtp", "introspect"; tokens in scripts/oauth-servers.py).
class TlsMailServers {
public:
    explicit TlsMailServers(const std::string& mode = "start-tls");
    ~TlsMailServers();
    TlsMailServers(const TlsMailServers&) = delete;
    TlsMailServers& operator=(const TlsMailServers&) = delete;

    const std::string& Problem() const { return problem_; }
    // "pop3", "pop3s", "starttls", "smtps", "expired", "inject", "inject-pop".
    std::uint16_t Port(const std::string& name) const;
    std::string CaFile() const { return (root_ / "pki" / "ca.pem").string(); }
    std::string RogueCaFile() const { return (root_ / "pki" / "rogue.pem").string(); }
    std::filesystem::path Maildir() const { return root_ / "mail" / "alice" / "Maildir"; }
    std::vector<std::string> StoredMessages() const;

private:
    std::filesystem::path root_;
    std::map<std::string, std::uint16_t> ports_;
    std::string problem_;
};

// A test with its own pair of servers. Where they cannot start, the test fails in CI (which must
// have them) and is skipped elsewhere, saying why.
class WithMailServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (servers.Problem().empty()) return;
        if (std::getenv("CI")) FAIL() << servers.Problem();
        GTEST_SKIP() << servers.Problem();
    }
    MailServers servers;
};

class WithTlsMailServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (servers.Problem().empty()) return;
        if (std::getenv("CI")) FAIL() << servers.Problem();
        GTEST_SKIP() << servers.Problem();
    }
    TlsMailServers servers;
};

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

}  // namespace tessaline::testing
