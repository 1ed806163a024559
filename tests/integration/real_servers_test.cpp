// The control against real servers on loopback: aiosmtpd takes what SendMail sends, Dovecot
// serves it back to GetMail.

#include <gtest/gtest.h>

#include <cstdlib>

#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress = "alice@example.test";

class RealServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servers.Problem().empty()) {
            if (std::getenv("CI")) FAIL() << servers.Problem();
            GTEST_SKIP() << servers.Problem();
        }
    }

    Options RoutedOptions() const {
        Options options;
        options.timeout = 10s;
        options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.SmtpPort()},
                          {"mail.example.test", 110, "127.0.0.1", servers.Pop3Port()}};
        options.warning = [](const std::string& text) { ADD_FAILURE() << "warning: " << text; };
        return options;
    }

    static void WaitWhileBusy(Qorvane& ctl) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.FlgBusy.IsTrue() && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(100ms);
        ASSERT_FALSE(ctl.FlgBusy.IsTrue()) << "the send did not end";
    }

    static std::string Unix(std::string text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
        return out;
    }

    MailServers servers;
};

TEST_F(RealServers, SendMailDeliversTheSubjectAndTheText) {
    Qorvane ctl(RoutedOptions());
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    ctl.sendSubject = "Integration \xe9t\xe9";
    ctl.sendMessage = "first line\r\n.starts with a dot\nlone LF line\r\n..\r\nlast line";
    ctl.SendMail();
    WaitWhileBusy(ctl);
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;

    auto stored = servers.StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    // The server keeps the Subject line, adds its own X- headers and an empty line, and undoes
    // the dot-stuffing; it stores lines with LF endings.
    std::string text = Unix(stored[0]);
    EXPECT_EQ(text.rfind("Subject: Integration \xe9t\xe9\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nX-MailFrom: alice@example.test\n"), std::string::npos) << text;
    auto bodyAt = text.find("\n\n");
    ASSERT_NE(bodyAt, std::string::npos) << text;
    EXPECT_EQ(text.substr(bodyAt + 2), "first line\n.starts with a dot\nlone LF line\n..\nlast line\n");
}

}  // namespace
}  // namespace tessaline::testing
