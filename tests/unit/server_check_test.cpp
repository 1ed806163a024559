// Checking the servers (CheckServers) on the scripted network: the exact conversations (greeting,
// EHLO or CAPA, TLS, log-in, QUIT and nothing else), what the outcome reports for each protocol,
// each way a check fails, and how the check shares the control with sends and retrievals.

#include <gtest/gtest.h>

#include <algorithm>

#include <tessaline/error.hpp>

#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// The same password is spelled out in `PASS secret` and, encoded, in `kPlainResponse`, so the
// three change together. The first test also searches the trace for it.
constexpr const char* kPassword = "secret";
// base64 of NUL "alice@example.com" NUL "secret"
constexpr const char* kPlainResponse = "AGFsaWNlQGV4YW1wbGUuY29tAHNlY3JldA==";

// Submission with STARTTLS and AUTH PLAIN over TLS.
Script SmtpServer(const std::string& authReply = "235 2.7.0 Authentication successful\r\n") {
    // An empty first field marks the greeting, sent before any command. The failure test edits
    // steps by index: 0 greeting, 1 first EHLO, 2 STARTTLS, 3 second EHLO, 4 AUTH. The two EHLO
    // replies differ on purpose of the test: PIPELINING stands only in the first, 8BITMIME and
    // AUTH only in the second, so an outcome shows which one it was taken from.
    Script script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com", {"250-mail.example.com\r\n250-PIPELINING\r\n250 STARTTLS\r\n"}},
                   {"STARTTLS", {"220 2.0.0 Ready to start TLS\r\n"}},
                   {"EHLO mail.example.com", {"250-mail.example.com\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n"}},
                   {std::string("AUTH PLAIN ") + kPlainResponse, {authReply}}}};
    // QUIT is scripted whatever `authReply` says: a refused log-in is still expected to end with
    // it.
    script.steps.push_back({"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close});
    return script;
}

// Serves for the accepted and for the refused log-in alike, since the client sends the same bytes
// in both.
const std::string kSmtpCheck = std::string("EHLO mail.example.com\r\nSTARTTLS\r\nEHLO mail.example.com\r\nAUTH PLAIN ") +
                               kPlainResponse + "\r\nQUIT\r\n";

// `passReply` decides whether the log-in succeeds. The four CAPA lines between `+OK` and the lone
// dot are what the outcome should list as offered.
Script PopServer(const std::string& passReply = "+OK Logged in.\r\n") {
    return Script{Script::Connect::accept,
                  {{"", {"+OK Dovecot ready.\r\n"}},
                   {"CAPA", {"+OK\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN\r\n.\r\n"}},
                   {"USER alice", {"+OK\r\n"}},
                   {"PASS secret", {passReply}},
                   {"QUIT", {"+OK Logging out.\r\n"}, Then::close}}};
}

const std::string kPopCheck = "CAPA\r\nUSER alice\r\nPASS secret\r\nQUIT\r\n";

// Names no server, so both protocols are checked. Only SMTP is given a security setting; the POP3
// conversation stays plain.
Options Account() {
    Options options;
    options.smtpSecurity = Security::starttls;
    return options;
}

void Prepare(ScriptedControl& ctl) {
    ctl->LocalEmailAddress = kSender;
    ctl->LocalPassword = kPassword;
}

// Connections count in the order they were made; when both protocols are checked, 0 is SMTP and 1
// is POP3. `at` throws if that connection was never made.
std::string SentOn(const ScriptedControl& ctl, std::size_t connection) {
    return ctl.network->Connections().at(connection)->received;
}

TEST(CheckServers, ConnectsGreetsLogsInAndQuitsOnBothAndSaysWhatTheyOffer) {
    ScriptedControl ctl(2s, Account());
    Prepare(ctl);
    // The SMTP script goes in first because the check's first connection is the SMTP one.
    ctl.network->AddServer(SmtpServer());
    ctl.network->AddServer(PopServer());
    ctl->CheckServers();
    EXPECT_TRUE(ctl->FlgBusy.IsTrue()) << "it returns at once";
    EXPECT_EQ(ctl->LastCheckOutcome().state, CheckOutcome::State::in_progress);
    ASSERT_TRUE(ctl.RunUntilIdle());

    const CheckOutcome& check = ctl->LastCheckOutcome();
    EXPECT_EQ(check.state, CheckOutcome::State::done);
    EXPECT_TRUE(check.Ok());
    ASSERT_EQ(ctl.network->Connections().size(), 2u);
    EXPECT_EQ(SentOn(ctl, 0), kSmtpCheck) << "no MAIL FROM, no message";
    EXPECT_EQ(SentOn(ctl, 1), kPopCheck) << "no STAT, nothing downloaded or deleted";

    EXPECT_TRUE(check.smtp.checked && check.smtp.ok && check.smtp.loggedIn) << check.smtp.message;
    EXPECT_EQ(check.smtp.host, "mail.example.com:25");
    // Neither the host name line nor PIPELINING and STARTTLS from the EHLO before TLS may appear
    // here.
    EXPECT_EQ(check.smtp.offered, (std::vector<std::string>{"8BITMIME", "AUTH PLAIN LOGIN"})) << "the EHLO over TLS";
    EXPECT_NE(check.smtp.tls.find("mail.example.com"), std::string::npos) << check.smtp.tls;
    EXPECT_NE(check.smtp.message.find("accepted the log-in as alice@example.com"), std::string::npos) << check.smtp.message;
    EXPECT_FALSE(check.smtp.code);

    EXPECT_TRUE(check.pop3.checked && check.pop3.ok && check.pop3.loggedIn) << check.pop3.message;
    EXPECT_EQ(check.pop3.host, "mail.example.com:110");
    // Each capability line is one entry with its arguments kept, so `SASL PLAIN` is not split.
    EXPECT_EQ(check.pop3.offered, (std::vector<std::string>{"TOP", "UIDL", "USER", "SASL PLAIN"}));
    EXPECT_EQ(check.pop3.tls, "") << "a plain connection";

    EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::none) << "a check is no send";
    EXPECT_EQ(ctl->LastRetrievalOutcome().state, RetrievalOutcome::State::none);
    // The base64 response does not contain the password as readable text, so each form needs its
    // own search.
    for (const std::string& line : ctl.trace) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(kPlainResponse), std::string::npos) << line;
    }
}

// Each protocol fails on its own, named as a send or a retrieval would fail; the other is
// checked all the same.
TEST(CheckServers, EachFailureIsReportedForItsOwnProtocol) {
    // Cutting to two steps keeps the greeting and the changed EHLO reply. It also drops the QUIT
    // step, which is therefore added again.
    Script noStartTls = SmtpServer();
    noStartTls.steps[1].reply = {"250-mail.example.com\r\n250 PIPELINING\r\n"};
    noStartTls.steps.resize(2);
    noStartTls.steps.push_back({"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close});
    Script silent = PopServer();
    silent.steps.resize(1);  // greets, then answers nothing
    // Exactly one protocol fails in each case, and `smtpOk` tells which: false means SMTP fails
    // and POP3 passes, true the reverse.
    struct Case {
        const char* label;
        Script smtp;
        Script pop3;
        bool smtpOk;
        Errc code;              // of the one that fails
        const char* inMessage;  // of the one that fails
        std::string sent;       // on the failing one's connection
    } cases[] = {
        {"AUTH refused", SmtpServer("535 5.7.8 Authentication credentials invalid\r\n"), PopServer(), false,
         Errc::server_refused, "535 5.7.8 Authentication credentials invalid", kSmtpCheck},
        {"no STARTTLS", noStartTls, PopServer(), false, Errc::tls_unavailable, "does not offer STARTTLS",
         "EHLO mail.example.com\r\nQUIT\r\n"},
        {"PASS refused", SmtpServer(), PopServer("-ERR [AUTH] Authentication failed.\r\n"), true, Errc::server_refused,
         "Authentication failed", kPopCheck},
        {"POP3 server silent", SmtpServer(), silent, true, Errc::timed_out, "mail.example.com:110",
         "CAPA\r\nQUIT\r\n"},
        {"POP3 connection refused", SmtpServer(), Script{Script::Connect::refuse, {}}, true, Errc::connect_failed,
         "mail.example.com", ""},
    };
    for (const Case& c : cases) {
        // A shorter time than the 2 s used elsewhere, as the silent server's case ends only by
        // timing out.
        ScriptedControl ctl(300ms, Account());
        Prepare(ctl);
        ctl.network->AddServer(c.smtp);
        ctl.network->AddServer(c.pop3);
        ctl->CheckServers();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.label;
        const CheckOutcome& check = ctl->LastCheckOutcome();
        // `done` says only that the check has ended; whether it passed is for `Ok()` to say.
        EXPECT_EQ(check.state, CheckOutcome::State::done) << c.label;
        EXPECT_FALSE(check.Ok()) << c.label;
        EXPECT_EQ(check.smtp.ok, c.smtpOk) << c.label << ": " << check.smtp.message;
        EXPECT_EQ(check.pop3.ok, !c.smtpOk) << c.label << ": " << check.pop3.message;
        // With "PASS refused", `smtpOk` is true, so this picks `pop3`, and the bytes compared
        // below are those of connection 1.
        const CheckOutcome::Server& failed = c.smtpOk ? check.pop3 : check.smtp;
        EXPECT_EQ(failed.code, c.code) << c.label << ": " << failed.message;
        EXPECT_NE(failed.message.find(c.inMessage), std::string::npos) << c.label << ": " << failed.message;
        EXPECT_FALSE(failed.loggedIn) << c.label;
        // Empty for the refused connection, where there is no conversation to compare.
        if (!c.sent.empty()) {
            EXPECT_EQ(SentOn(ctl, c.smtpOk ? 1 : 0), c.sent) << c.label;
        }
    }
}

// A server named alone is the one checked; with neither named both are, at the domain's servers.
TEST(CheckServers, OnlyTheProtocolsWhoseServerIsNamed) {
    Options options = Account();
    options.smtpServer = "smtp.example.com";
    options.smtpPort = 587;
    ScriptedControl ctl(2s, options);
    Prepare(ctl);
    Script smtp = SmtpServer();
    // The client greets with the name of the server it was given, so both EHLO steps, before and
    // after TLS, must expect the new name or the script would not answer.
    for (ScriptStep& step : smtp.steps) {
        if (step.after == "EHLO mail.example.com") step.after = "EHLO smtp.example.com";
    }
    ctl.network->AddServer(smtp);
    ctl->CheckServers();
    ASSERT_TRUE(ctl.RunUntilIdle());
    const CheckOutcome& check = ctl->LastCheckOutcome();
    // A protocol that was not checked does not count as a failure.
    EXPECT_TRUE(check.Ok()) << check.smtp.message;
    EXPECT_FALSE(check.pop3.checked);
    ASSERT_EQ(ctl.network->Connections().size(), 1u);
    EXPECT_EQ(ctl.network->Connections()[0]->host, "smtp.example.com");
    EXPECT_EQ(ctl.network->Connections()[0]->port, 587);
    EXPECT_EQ(check.smtp.host, "smtp.example.com:587");
}

// One token for the whole check, asked before anything starts; a log-in that would carry it in
// the clear is refused for each protocol at once, unconnected, and the check has ended when
// CheckServers returns.
TEST(CheckServers, AsksForTheTokenOnceAndNeverSendsItInTheClear) {
    // Built without `Account()`, so STARTTLS is not asked for and the token would have to travel
    // unencrypted.
    Options options;
    options.smtpLogin = SmtpLogin::oauth2;
    options.pop3Login = Pop3Login::oauth2;
    int asked = 0;
    // Captures `asked` by reference; it is declared before the control and so outlives it.
    options.oauth2Token = [&] {
        ++asked;
        return std::string("ya29.token");
    };
    // No server script is added and the loop is never run: the whole check must finish inside the
    // call.
    ScriptedControl ctl(2s, options);
    Prepare(ctl);
    ctl->CheckServers();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ctl.network->Connections().empty());
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    const CheckOutcome& check = ctl->LastCheckOutcome();
    EXPECT_EQ(check.state, CheckOutcome::State::done);
    EXPECT_EQ(check.smtp.code, Errc::auth_unavailable) << check.smtp.message;
    EXPECT_EQ(check.pop3.code, Errc::auth_unavailable) << check.pop3.message;
}

// While a check is under way nothing else starts, and a check waits for sends and retrievals;
// a check leaves the last send's outcome as it was.
TEST(CheckServers, SharesTheControlWithSendsOneAtATime) {
    ScriptedControl ctl(2s, Account());
    Prepare(ctl);
    // The missing address is reported by a throw from the call itself, not through the outcome.
    // The control must stay usable afterwards, as the send below relies on it.
    EXPECT_THROW(
        {
            ctl->LocalEmailAddress = "";
            ctl->CheckServers();
        },
        Error);
    Prepare(ctl);

    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi";
    // A refused connection gives the send a failure message that the check could overwrite.
    ctl.network->AddServer(Script{Script::Connect::refuse, {}});
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    // A copy, to compare with once the check has run.
    const std::string sendMessage = ctl->LastSendOutcome().message;
    ASSERT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::failed);

    ctl.network->AddServer(SmtpServer());
    ctl.network->AddServer(PopServer());
    ctl->CheckServers();
    // Turns a throw into its error code. A call that does not throw gives an empty optional, which
    // equals no code, so the comparisons below fail for it.
    auto code = [](auto call) {
        try {
            call();
        } catch (const Error& e) {
            return std::optional<std::error_code>(e.code());
        }
        return std::optional<std::error_code>();
    };
    // The loop has not run since `CheckServers`, so the check is still under way for these three
    // calls.
    EXPECT_EQ(code([&] { ctl->CheckServers(); }), make_error_code(Errc::busy));
    EXPECT_EQ(code([&] { ctl->SendMail(); }), make_error_code(Errc::busy));
    EXPECT_EQ(code([&] { ctl->GetMail(); }), make_error_code(Errc::busy));
    ASSERT_TRUE(ctl.RunUntilIdle());
    // The refused calls must not have disturbed the running check.
    EXPECT_TRUE(ctl->LastCheckOutcome().Ok());
    EXPECT_EQ(ctl->LastSendOutcome().message, sendMessage);
}

}  // namespace
}  // namespace tessaline::testing
