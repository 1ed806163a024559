// SMTP AUTH with OAuth 2.0 tokens on the scripted network: OAUTHBEARER preferred to XOAUTH2, the
// exact lines of each exchange, a long token without its initial response, a refused token with
// the server's reason, and the token nowhere in what the send shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

const std::string kToken = "ya29.smtp-Token_value-42";
// Differs from both the sender and the recipient address, so the expected lines match only if the
// log-in name comes from smtpUser.
const std::string kUser = "bob@example.net";  // smtpUser

// The user stands in a header ended by a comma, then comes the token field between \x01 bytes,
// with one more \x01 to close. "\x01" and "auth" are separate literals because the hex escape
// would otherwise swallow the "a".
std::string Bearer(const std::string& token) {
    return text::Base64("n,a=" + kUser + ",\x01" + "auth=Bearer " + token + "\x01\x01");
}
// Has the same token field and ending as Bearer, but names the user in a field of its own instead
// of the header.
std::string XOAuth2(const std::string& token) {
    return text::Base64("user=" + kUser + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// Implicit TLS: the greeting, EHLO listing `auth`, then `login` and, where it succeeds, the message.
Script TokenServer(const std::string& auth, std::vector<ScriptStep> login, bool accepts) {
    Script script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com", {"250-mail.example.com\r\n250 " + auth + "\r\n"}}}};
    script.steps.insert(script.steps.end(), login.begin(), login.end());
    if (accepts) {
        // The first two steps of AcceptingServer, greeting and HELO, are replaced by the ones
        // above, so copying starts at MAIL FROM. The steps are kept in a local because begin and
        // end must come from the same vector.
        std::vector<ScriptStep> message = AcceptingServer().steps;
        script.steps.insert(script.steps.end(), message.begin() + 2, message.end());
    } else {
        // After a failed log-in the only command expected is QUIT.
        script.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
    }
    return script;
}

// What the client sends after a successful log-in. The subject and text must match those set in
// Send.
const std::string kMessage = std::string("MAIL FROM:<") + kSender + ">\r\nRCPT TO:<" + kRecipient +
                             ">\r\nDATA\r\nSubject: Hello\r\nHi Bob\r\n.\r\nQUIT\r\n";

Options TokenOptions(std::string token = kToken) {
    Options options;
    options.smtpSecurity = Security::implicit_tls;
    options.smtpLogin = SmtpLogin::oauth2;
    options.smtpUser = kUser;
    // The option is a function that supplies the token, not the token itself. It captures a copy,
    // because it is called after this function's parameter is gone.
    options.oauth2Token = [token] { return token; };
    return options;
}

void Send(ScriptedControl& ctl) {
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    // A password is there as well, so the tests also show that it is not used in place of the
    // token.
    ctl->LocalPassword = "secret";
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi Bob";
    ctl->SendMail();
    // A failed ASSERT here leaves only this helper, and the calling test goes on to its own
    // checks.
    ASSERT_TRUE(ctl.RunUntilIdle());
}

// Looks through the trace, the outcome message and the server's reply. The encoded forms are
// searched too, as anyone can turn base64 back into the token.
void ExpectNoToken(const ScriptedControl& ctl, const std::string& token) {
    std::string shown;
    for (const std::string& line : ctl.trace) shown += line + "\n";
    shown += ctl.control->LastSendOutcome().message + "\n" + ctl.control->LastSendOutcome().serverReply;
    for (const std::string& secret : {token, text::Base64(token), Bearer(token), XOAuth2(token)})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in:\n" << shown;
}

TEST(SendMailOAuth2, EachMechanismSendsItsExactLines) {
    // With 500 letters the response is 535 bytes before encoding: 20 for the header, 1 and 12 up
    // to the token, 500, and 2 at the end. That makes 716 base64 characters, over the 512 an SMTP
    // command line may have, so it must follow the server's 334 on a line of its own.
    const std::string longToken(500, 'L');
    struct Case {
        const char* what;
        std::string auth;
        std::vector<ScriptStep> login;
        std::string sent;
        // Cases that give no token use kToken. The long one names its own, so that the options and
        // the leak check use the same token as the script.
        std::string token = kToken;
    } cases[] = {
        {"OAUTHBEARER where both are offered", "AUTH PLAIN XOAUTH2 OAUTHBEARER",
         {{"AUTH OAUTHBEARER " + Bearer(kToken), {"235 2.7.0 Accepted\r\n"}}},
         "AUTH OAUTHBEARER " + Bearer(kToken) + "\r\n"},
        {"XOAUTH2 where only it is", "AUTH LOGIN PLAIN XOAUTH2",
         {{"AUTH XOAUTH2 " + XOAuth2(kToken), {"235 2.7.0 Accepted\r\n"}}}, "AUTH XOAUTH2 " + XOAuth2(kToken) + "\r\n"},
        {"a token too long for the command line", "AUTH OAUTHBEARER",
         {{"AUTH OAUTHBEARER", {"334 \r\n"}}, {Bearer(longToken), {"235 2.7.0 Accepted\r\n"}}},
         "AUTH OAUTHBEARER\r\n" + Bearer(longToken) + "\r\n", longToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedControl ctl(2s, TokenOptions(c.token));
        ctl.network->AddServer(TokenServer(c.auth, c.login, true));
        Send(ctl);
        EXPECT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
        // An exact comparison also rules out a second log-in attempt or a mechanism that takes a
        // password.
        EXPECT_EQ(ctl.network->Sent(), "EHLO mail.example.com\r\n" + c.sent + kMessage);
        ExpectNoToken(ctl, c.token);
    }
}

TEST(SendMailOAuth2, ARefusedTokenFailsWithTheReasonAfterTheRequiredAnswer) {
    // The server puts the reason for refusing into a base64 JSON text after 334, which is not yet
    // the final reply. The client must answer it before the 535 comes.
    const std::string scope = "334 " + text::Base64(R"({"status":"insufficient_scope","scope":"mail.send"})") + "\r\n";
    const std::string xoauth = "334 " + text::Base64(R"({"status":"400","schemes":"Bearer"})") + "\r\n";
    // The required answer differs: OAUTHBEARER sends the line "AQ==", XOAUTH2 an empty line. The
    // message then gives the status, the scope if there is one, and the final reply. The first 535
    // quotes the token, which must come out as asterisks.
    struct Case {
        std::string auth;
        std::vector<ScriptStep> login;
        std::string sent;
        std::string inMessage;
    } cases[] = {
        {"AUTH OAUTHBEARER",
         {{"AUTH OAUTHBEARER " + Bearer(kToken), {scope}}, {"AQ==", {"535 5.7.8 Token " + kToken + " refused\r\n"}}},
         "AUTH OAUTHBEARER " + Bearer(kToken) + "\r\nAQ==\r\n",
         "refused the OAuth 2.0 token (AUTH OAUTHBEARER): insufficient_scope (scope mail.send); 535 5.7.8 Token "
         "******** refused"},
        {"AUTH XOAUTH2",
         {{"AUTH XOAUTH2 " + XOAuth2(kToken), {xoauth}}, {"", {"535 5.7.8 Username and Password not accepted\r\n"}}},
         "AUTH XOAUTH2 " + XOAuth2(kToken) + "\r\n\r\n", "(AUTH XOAUTH2): 400; 535 5.7.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auth);
        ScriptedControl ctl(2s, TokenOptions());
        ctl.network->AddServer(TokenServer(c.auth, c.login, false));
        Send(ctl);
        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.code, make_error_code(Errc::server_refused));
        EXPECT_NE(outcome.message.find(c.inMessage), std::string::npos) << outcome.message;
        // QUIT follows the refusal directly: no other mechanism is tried and no envelope is sent.
        EXPECT_EQ(ctl.network->Sent(), "EHLO mail.example.com\r\n" + c.sent + "QUIT\r\n");
        ExpectNoToken(ctl, kToken);
    }
}

// A token is a log-in asked for: no server offer of a token mechanism, or a plain connection,
// and nothing is sent.
TEST(SendMailOAuth2, NoTokenMechanismOrNoTlsSendsNothing) {
    {
        ScriptedControl ctl(2s, TokenOptions());
        // Only password mechanisms are offered. Send has set a password, yet the client must not
        // fall back to it when a token was asked for.
        ctl.network->AddServer(TokenServer("AUTH PLAIN LOGIN", {}, false));
        Send(ctl);
        EXPECT_EQ(ctl->LastSendOutcome().code, make_error_code(Errc::auth_unavailable));
        EXPECT_NE(ctl->LastSendOutcome().message.find("offers neither AUTH OAUTHBEARER nor AUTH XOAUTH2 (it offers "
                                                      "PLAIN LOGIN)"),
                  std::string::npos)
            << ctl->LastSendOutcome().message;
        EXPECT_EQ(ctl.network->Sent(), "EHLO mail.example.com\r\nQUIT\r\n");
    }
    {
        Options options = TokenOptions();
        // Without TLS the refusal comes before dialling, so no server is added to the network and
        // no connection may be recorded.
        options.smtpSecurity = Security::none;
        options.smtpUser.reset();  // the token alone asks for the log-in
        ScriptedControl ctl(2s, options);
        Send(ctl);
        EXPECT_EQ(ctl->LastSendOutcome().code, make_error_code(Errc::auth_unavailable));
        EXPECT_NE(ctl->LastSendOutcome().message.find("will not send the OAuth 2.0 token"), std::string::npos)
            << ctl->LastSendOutcome().message;
        EXPECT_TRUE(ctl.network->Connections().empty());
    }
}

TEST(SendMailOAuth2, NoTokenToBeHadFailsTheCallAndLeavesTheControlIdle) {
    Options options = TokenOptions();
    // The return type is written out because a lambda that only throws would be deduced as
    // returning void and would not fit the option.
    options.oauth2Token = [] () -> std::string { throw std::runtime_error("token command failed"); };
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    // The token is fetched inside SendMail, before any connection is made, so the function's own
    // exception reaches the caller unchanged and doesn't become a send outcome.
    EXPECT_THROW(ctl->SendMail(), std::runtime_error);
    // The exception must not leave the busy flag set, or the control would look as if a send were
    // still under way.
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    EXPECT_TRUE(ctl.network->Connections().empty());
}

}  // namespace
}  // namespace tessaline::testing
