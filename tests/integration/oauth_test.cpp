// OAuth 2.0 log-ins against real servers on loopback (scripts/mail-servers.sh start-oauth):
// Dovecot's oauth2 passdb checks each token at a local introspection endpoint, aiosmtpd judges
// AUTH OAUTHBEARER and XOAUTH2 by the same table. A good token works; an expired one, or one
// without the mail scope, is refused with the server's reason and shows nowhere.

#include <gtest/gtest.h>

#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

class OAuthServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (servers.Problem().empty()) return;
        if (std::getenv("CI")) FAIL() << servers.Problem();
        GTEST_SKIP() << servers.Problem();
    }

    Options OptionsFor(const std::string& token) {
        Options options;
        options.timeout = std::chrono::seconds(10);
        options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.Port("smtp")},
                          {"mail.example.test", 110, "127.0.0.1", servers.Port("pop3")}};
        options.insecureAllowAuthWithoutTls = true;  // loopback only
        options.pop3Login = Pop3Login::oauth2;
        options.smtpLogin = SmtpLogin::oauth2;
        options.oauth2Token = [token] { return token; };
        options.trace = [this](const TraceLine& line) { trace += std::string(line.text) + "\n"; };
        return options;
    }

    TlsMailServers servers{"start-oauth"};
    std::string trace;
};

TEST_F(OAuthServers, AGoodTokenSendsAndRetrieves) {
    Qorvane ctl(OptionsFor("good-token"));
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.RemoteEmailAddress = "alice@example.test";
    ctl.sendSubject = "By token";
    ctl.sendMessage = "Hello";
    ctl.SendMail();
    while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress)
        ProcessPendingEvents(std::chrono::milliseconds(100));
    ASSERT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
    EXPECT_NE(trace.find("AUTH OAUTHBEARER ********"), std::string::npos) << trace;

    ctl.GetMail();
    EXPECT_EQ(ctl.recNumMess, 1);
    EXPECT_EQ(ctl.recSubject, "By token");
    EXPECT_NE(trace.find("\nAUTH OAUTHBEARER ********\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("good-token"), std::string::npos);
}

// Dovecot answers an expired token and one without the scope alike (invalid_token); aiosmtpd's
// table tells them apart.
TEST_F(OAuthServers, ABadTokenIsRefusedWithItsReason) {
    struct Case {
        const char* token;
        const char* pop3Reason;
        const char* smtpReason;
    } cases[] = {{"expired-token", "invalid_token", "invalid_token"},
                 {"narrow-token", "invalid_token", "insufficient_scope"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        Qorvane ctl(OptionsFor(c.token));
        ctl.LocalEmailAddress = "alice@example.test";
        ctl.RemoteEmailAddress = "alice@example.test";
        try {
            ctl.GetMail();
            ADD_FAILURE() << "the retrieval went through";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::server_refused));
            const std::string what = e.what();
            EXPECT_NE(what.find("refused the OAuth 2.0 token (AUTH OAUTHBEARER): " + std::string(c.pop3Reason)),
                      std::string::npos)
                << what;
            EXPECT_EQ(what.find(c.token), std::string::npos);
        }
        ctl.SendMail();
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress)
            ProcessPendingEvents(std::chrono::milliseconds(100));
        const SendOutcome& outcome = ctl.LastSendOutcome();
        EXPECT_EQ(outcome.code, make_error_code(Errc::server_refused));
        EXPECT_NE(outcome.message.find(c.smtpReason), std::string::npos) << outcome.message;
        EXPECT_EQ(trace.find(c.token), std::string::npos) << trace;
        EXPECT_NE(trace.find("\nAQ==\n"), std::string::npos) << trace;
    }
}

}  // namespace
}  // namespace tessaline::testing
