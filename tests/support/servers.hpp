#pragma once
// Real mail servers for integration tests, from a private configuration in a temporary folder,
// on loopback, stopped by their pids when the object goes (scripts/mail-servers.sh): aiosmtpd
// storing into a Maildir, and Dovecot serving that Maildir by POP3 to alice (password "secret").

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

}  // namespace tessaline::testing
