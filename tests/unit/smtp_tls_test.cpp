// Sending with TLS and authentication on the scripted network: the exact bytes before and after
// the upgrade, where the upgrade happens, and every way the secure path refuses to go on.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.hpp"
#include "smtp/smtp_auth.hpp"
#include "socket/network.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

constexpr const char* kHost = "mail.example.com";
// The scripts and expected bytes below spell out encoded forms of this value, such as "c2VjcmV0".
// A new password means changing kPlainResponse and all those strings as well.
constexpr const char* kPassword = "secret";
// base64 of NUL "alice@example.com" NUL "secret"
constexpr const char* kPlainResponse = "AGFsaWNlQGV4YW1wbGUuY29tAHNlY3JldA==";

// The two EHLO answers differ on purpose. Before TLS there is STARTTLS but no AUTH, after TLS the
// reverse, so a control that kept using the first answer would find no way to authenticate.
const std::string kEhloBeforeTls = "250-mail.example.com\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
const std::string kEhloAfterTls = "250-mail.example.com\r\n250-8BITMIME\r\n250 AUTH LOGIN PLAIN\r\n";

// What follows a successful authentication, through to QUIT. The subject and text are those that
// Prepare sets in this file.
std::string MailFromOn() {
    return std::string("MAIL FROM:<") + kSender + ">\r\nRCPT TO:<" + kRecipient + ">\r\nDATA\r\nSubject: Hello\r\nHi Bob\r\n.\r\nQUIT\r\n";
}

// The message steps after authentication, as AcceptingServer has them.
std::vector<ScriptStep> MessageSteps() {
    std::vector<ScriptStep> steps = AcceptingServer().steps;
    // Relies on AcceptingServer starting with exactly these two steps. What remains is MAIL FROM,
    // RCPT TO, DATA, the message and QUIT; the tests here put their own greeting and EHLO in
    // front.
    steps.erase(steps.begin(), steps.begin() + 2);  // the greeting and HELO
    return steps;
}

// A server on the plain port that offers STARTTLS and, over TLS, AUTH.
Script StartTlsServer(std::vector<ScriptStep> afterTls) {
    // EHLO appears twice because the control has to greet again once TLS is up: what the server
    // offered before that was not protected and no longer counts. The upgrade itself is not a step
    // of the script; the network records it in the connection's upgrades.
    Script script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com", {kEhloBeforeTls}},
                   {"STARTTLS", {"220 2.0.0 Ready to start TLS\r\n"}},
                   {"EHLO mail.example.com", {kEhloAfterTls}}}};
    script.steps.insert(script.steps.end(), afterTls.begin(), afterTls.end());
    return script;
}

std::vector<ScriptStep> PlainAuthThenMessage() {
    std::vector<ScriptStep> steps{{std::string("AUTH PLAIN ") + kPlainResponse, {"235 2.7.0 Authentication successful\r\n"}}};
    // Kept in a variable because begin() and end() must belong to the same vector; two calls of
    // MessageSteps() would give iterators into two different ones.
    auto message = MessageSteps();
    steps.insert(steps.end(), message.begin(), message.end());
    return steps;
}

// Sets the mode alone. All else keeps its default, including certificate verification, which the
// STARTTLS test expects to be on.
Options Secure(Security mode) {
    Options options;
    options.smtpSecurity = mode;
    return options;
}

// Unlike its namesake in the tests without TLS, this one also sets a password. With no smtpUser in
// the options, the sender's address serves as the user name.
void Prepare(ScriptedControl& ctl) {
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->LocalPassword = kPassword;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi Bob";
}

bool TraceHas(const ScriptedControl& ctl, std::string_view text) {
    return std::any_of(ctl.trace.begin(), ctl.trace.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Looks for the password as it is, its base64 form and the PLAIN response for the sender's
// address. The PLAIN response of another user name is not in the list, so a test that sets
// smtpUser and uses PLAIN has to look for its own.
void ExpectNoCredentialInTrace(const ScriptedControl& ctl) {
    for (const std::string& line : ctl.trace) {
        for (const char* secret : {kPassword, kPlainResponse, "c2VjcmV0" /* base64 of the password */})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST(SendMailTls, StartTlsUpgradesBeforeAnythingElseThenGreetsAgainAndAuthenticates) {
    ScriptedControl ctl(2s, Secure(Security::starttls));
    ctl.network->AddServer(StartTlsServer(PlainAuthThenMessage()));
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());

    ASSERT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    // at(0) throws if there is no connection, which fails the test instead of reading past the
    // end.
    const auto& connection = *ctl.network->Connections().at(0);
    EXPECT_EQ(connection.port, 25);
    const std::string beforeTls = "EHLO mail.example.com\r\nSTARTTLS\r\n";
    // The network records the bytes from before and after the upgrade in one string, as the
    // control wrote them, so the whole exchange can be compared at once.
    EXPECT_EQ(connection.received,
              beforeTls + "EHLO mail.example.com\r\nAUTH PLAIN " + kPlainResponse + "\r\n" + MailFromOn());
    ASSERT_EQ(connection.upgrades.size(), 1u);
    // The position is an offset into those received bytes: the EHLO line has 23 bytes and STARTTLS
    // 10, so the upgrade has to stand at 33. A second EHLO sent too early would move it.
    EXPECT_EQ(connection.upgrades[0].at, beforeTls.size()) << "the upgrade comes right after STARTTLS";
    EXPECT_EQ(connection.upgrades[0].serverName, kHost);
    EXPECT_TRUE(connection.upgrades[0].settings.verify);

    EXPECT_TRUE(TraceHas(ctl, "> AUTH PLAIN ********"));
    EXPECT_TRUE(TraceHas(ctl, "certificate verified"));
    ExpectNoCredentialInTrace(ctl);
}

TEST(SendMailTls, ImplicitTlsOnPort465FromTheFirstByteAndAuthLoginWhenOnlyItIsOffered) {
    Options options = Secure(Security::implicit_tls);
    options.smtpUser = "bob-login";
    ScriptedControl ctl(2s, options);
    Script script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH LOGIN\r\n"}},
                   {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                   {"Ym9iLWxvZ2lu", {"334 UGFzc3dvcmQ6\r\n"}},
                   {"c2VjcmV0", {"235 2.7.0 Authentication successful\r\n"}}}};
    // The loop keeps the temporary vector alive until it ends, so binding to its elements is fine.
    for (ScriptStep& step : MessageSteps()) script.steps.push_back(step);
    ctl.network->AddServer(script);
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());

    ASSERT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    const auto& connection = *ctl.network->Connections().at(0);
    EXPECT_EQ(connection.port, 465);
    ASSERT_EQ(connection.upgrades.size(), 1u);
    EXPECT_EQ(connection.upgrades[0].at, 0u) << "TLS before the greeting";
    // base64 of "bob-login", then of "secret"
    EXPECT_EQ(connection.received, "EHLO mail.example.com\r\nAUTH LOGIN\r\nYm9iLWxvZ2lu\r\nc2VjcmV0\r\n" + MailFromOn());
    ExpectNoCredentialInTrace(ctl);
    // Compares whole lines, so only the two answers of AUTH LOGIN count: the user name is masked
    // just like the password.
    EXPECT_EQ(std::count(ctl.trace.begin(), ctl.trace.end(), "> ********"), 2);
}

TEST(SendMailTls, PortsRoutesAndTheNameChecked) {
    // Port 0 stands for the default of the mode: 465 for implicit TLS, 25 for the other two. Any
    // other value is dialled as given.
    struct Case {
        Security mode;
        std::uint16_t port;  // Options::smtpPort
        std::uint16_t dialled;
    } cases[] = {{Security::none, 0, 25},         {Security::none, 2525, 2525}, {Security::implicit_tls, 0, 465},
                 {Security::implicit_tls, 4465, 4465}, {Security::starttls, 0, 25},   {Security::starttls, 587, 587}};
    for (const Case& c : cases) {
        Options options = Secure(c.mode);
        options.smtpPort = c.port;
        options.routes = {{kHost, c.dialled, "127.0.0.9", 1234}};
        ScriptedControl ctl(200ms, options);
        ctl.network->AddServer(Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}}});
        Prepare(ctl);
        ctl->SendMail();
        ctl.RunUntilIdle();
        const auto& connection = *ctl.network->Connections().at(0);
        EXPECT_EQ(connection.host, "127.0.0.9") << c.dialled;
        EXPECT_EQ(connection.port, 1234) << c.dialled;
        // Without TLS the control says plain HELO even though a password is set: a password alone
        // does not make it try to authenticate there.
        EXPECT_EQ(connection.received, c.mode == Security::none ? "HELO mail.example.com\r\n" : "EHLO mail.example.com\r\n");
        if (c.mode == Security::implicit_tls) {
            ASSERT_EQ(connection.upgrades.size(), 1u);
            EXPECT_EQ(connection.upgrades[0].serverName, kHost) << "the name dialled, not the route's";
        } else {
            // Covers STARTTLS as well: the server never answers EHLO, so the control doesn't get
            // as far as asking for the upgrade.
            EXPECT_TRUE(connection.upgrades.empty());
        }
    }
}

TEST(SendMailTls, NoSecureConnectionNoPasswordAndNoMessage) {
    // After a missing or refused STARTTLS the control still takes its leave with QUIT; after the
    // two cases of stray bytes it sends nothing more. The upgrade count tells those two apart:
    // bytes in the same delivery as the go-ahead stop the control before the handshake (0), later
    // ones make the handshake itself fail (1).
    struct Case {
        const char* what;
        Script server;
        Errc code;
        const char* sent;       // everything the control sent
        const char* inMessage;  // the outcome names the cause
        std::size_t upgrades;
    } cases[] = {
        {"STARTTLS not offered",
         Script{Script::Connect::accept,
                {{"", {"220 hi\r\n"}},
                 {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH PLAIN\r\n"}},
                 {"QUIT", {"221 bye\r\n"}, Then::close}}},
         Errc::tls_unavailable, "EHLO mail.example.com\r\nQUIT\r\n", "does not offer STARTTLS", 0},
        {"STARTTLS refused",
         Script{Script::Connect::accept,
                {{"", {"220 hi\r\n"}},
                 {"EHLO mail.example.com", {kEhloBeforeTls}},
                 {"STARTTLS", {"454 4.7.0 TLS not available\r\n"}},
                 {"QUIT", {"221 bye\r\n"}, Then::close}}},
         Errc::tls_unavailable, "EHLO mail.example.com\r\nSTARTTLS\r\nQUIT\r\n", "refused STARTTLS: 454 4.7.0", 0},
        // The go-ahead and a forged reply in one delivery: the forged one would be read as the
        // secure server's answer.
        {"bytes with the go-ahead",
         Script{Script::Connect::accept,
                {{"", {"220 hi\r\n"}},
                 {"EHLO mail.example.com", {kEhloBeforeTls}},
                 {"STARTTLS", {"220 Go ahead\r\n250-forged\r\n250 AUTH PLAIN\r\n"}}}},
         Errc::protocol_error, "EHLO mail.example.com\r\nSTARTTLS\r\n", "after its go-ahead for STARTTLS", 0},
        // Bytes that come on their own after the go-ahead reach the handshake, which fails.
        {"bytes after the go-ahead",
         Script{Script::Connect::accept,
                {{"", {"220 hi\r\n"}},
                 {"EHLO mail.example.com", {kEhloBeforeTls}},
                 {"STARTTLS", {"220 Go ahead\r\n", "250 AUTH PLAIN\r\n"}}}},
         Errc::tls_failed, "EHLO mail.example.com\r\nSTARTTLS\r\n", "secure connection", 1},
    };
    for (Case& c : cases) {
        ScriptedControl ctl(2s, Secure(Security::starttls));
        ctl.network->AddServer(c.server);
        Prepare(ctl);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.what;
        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.state, SendOutcome::State::failed) << c.what;
        EXPECT_EQ(outcome.code, make_error_code(c.code)) << c.what << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.inMessage), std::string::npos) << c.what << ": " << outcome.message;
        // The exact comparison proves that neither AUTH nor MAIL FROM went out. In the first row
        // the server does offer AUTH PLAIN and a password is set, but without STARTTLS neither is
        // used.
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.what;
        EXPECT_EQ(ctl.network->Connections()[0]->upgrades.size(), c.upgrades) << c.what;
    }
}

TEST(SendMailTls, ARefusedCertificateEndsTheSendWithItsReason) {
    ScriptedControl ctl(2s, Secure(Security::starttls));
    // The script could carry the send through to the end, so only the failed verification can stop
    // it.
    Script server = StartTlsServer(PlainAuthThenMessage());
    server.tlsFailure = std::error_code(62, net::CertificateCategory());  // X509_V_ERR_HOSTNAME_MISMATCH
    ctl.network->AddServer(server);
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());

    const SendOutcome& outcome = ctl->LastSendOutcome();
    EXPECT_EQ(outcome.code, make_error_code(Errc::tls_failed));
    EXPECT_NE(outcome.message.find("the secure connection to mail.example.com:25 failed: certificate verify failed: "
                                   "hostname mismatch"),
              std::string::npos)
        << outcome.message;
    // No QUIT after the failed handshake: there is no secure connection to send it on, and falling
    // back to the plain one is ruled out.
    EXPECT_EQ(ctl.network->Sent(), "EHLO mail.example.com\r\nSTARTTLS\r\n");
}

TEST(SendMailTls, AWrongPasswordIsARefusalWithTheServersReplyAndNoPassword) {
    ScriptedControl ctl(2s, Secure(Security::starttls));
    // The refusal repeats the password in clear text, so the checks below also prove that the
    // control masks what the server sends back, not just its own lines.
    ctl.network->AddServer(StartTlsServer({
        {std::string("AUTH PLAIN ") + kPlainResponse, {"535 5.7.8 Authentication credentials invalid (secret)\r\n"}},
        {"QUIT", {"221 bye\r\n"}, Then::close},
    }));
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());

    const SendOutcome& outcome = ctl->LastSendOutcome();
    EXPECT_EQ(outcome.code, make_error_code(Errc::server_refused));
    // The expected text stops before the bracket, because what stands inside it must not appear in
    // the outcome.
    EXPECT_NE(outcome.message.find("refused AUTH PLAIN: 535 5.7.8 Authentication credentials invalid"),
              std::string::npos)
        << outcome.message;
    EXPECT_EQ(outcome.message.find(kPassword), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.serverReply.find(kPassword), std::string::npos) << outcome.serverReply;
    // "QUIT\r\n" is 6 bytes long. If less than that had been sent, the start position would wrap
    // round and substr would throw, which fails the test too.
    EXPECT_EQ(ctl.network->Sent().substr(ctl.network->Sent().size() - 6), "QUIT\r\n");
    EXPECT_EQ(ctl.network->Sent().find("MAIL FROM"), std::string::npos);
    ExpectNoCredentialInTrace(ctl);
}

TEST(SendMailTls, AuthenticationOnlyWhereItMayAndCan) {
    struct Case {
        const char* what;
        Options options;
        const char* ehloReply;
        const char* sent;  // up to what the server below answers
        Errc code;         // the outcome when the send fails early; server_closed: it went on to MAIL FROM
        // Stands last with a default, so that only the row without a credential has to name it.
        const char* password = kPassword;
    };
    Options plainAllowed;
    // No user is named here: the password together with this permission is enough to make the
    // control say EHLO and authenticate without TLS.
    plainAllowed.insecureAllowAuthWithoutTls = true;
    Options namedUser = Secure(Security::implicit_tls);
    namedUser.smtpUser = "alice";
    // The options are plain implicit TLS; what makes this row differ is its empty password. With
    // neither a user nor a password the control skips AUTH, even though it is offered, and goes on
    // to MAIL FROM.
    Options noPassword = Secure(Security::implicit_tls);
    Case cases[] = {
        {"AUTH on a plain connection, allowed", plainAllowed, "250-mail.example.com\r\n250 AUTH PLAIN\r\n",
         "EHLO mail.example.com\r\nAUTH PLAIN AGFsaWNlQGV4YW1wbGUuY29tAHNlY3JldA==\r\n", Errc::server_closed},
        {"a named user, and no AUTH offered", namedUser, "250-mail.example.com\r\n250 SIZE 1000\r\n", "EHLO mail.example.com\r\nQUIT\r\n",
         Errc::auth_unavailable},
        {"a named user, and no mechanism it knows", namedUser, "250-mail.example.com\r\n250 AUTH CRAM-MD5\r\n",
         "EHLO mail.example.com\r\nQUIT\r\n", Errc::auth_unavailable},
        {"no credential: the server decides", noPassword, "250-mail.example.com\r\n250 AUTH PLAIN\r\n",
         "EHLO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\n", Errc::server_closed, ""},
    };
    for (Case& c : cases) {
        ScriptedControl ctl(2s, c.options);
        // The server closes after its answer to EHLO. A control that goes on gets one more command
        // out and ends with server_closed, while one that gives up on authentication keeps its own
        // error, auth_unavailable.
        ctl.network->AddServer(Script{Script::Connect::accept,
                                      {{"", {"220 hi\r\n"}}, {"EHLO mail.example.com", {c.ehloReply}, Then::close}}});
        Prepare(ctl);
        // Has to follow Prepare, which sets kPassword.
        ctl->LocalPassword = c.password;
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.what;
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.what;
        EXPECT_EQ(ctl->LastSendOutcome().code, make_error_code(c.code)) << c.what << ": " << ctl->LastSendOutcome().message;
    }
}

// A server that quotes what it was sent puts the credential into its reply in the form it went
// out: the PLAIN response, or the base64 password line of LOGIN. Neither reaches the trace, the
// error or the server's reply in the outcome, which keep the rest of the reply.
TEST(SendMailTls, ARefusalQuotingTheCredentialInBase64ShowsItNowhere) {
    struct Case {
        const char* what;
        Options options;
        std::vector<ScriptStep> steps;  // from the greeting to the refusal
        const char* refused;            // the step the outcome names
    };
    // The named user changes the PLAIN response, so this row needs aliceResponse where the other
    // tests use kPlainResponse.
    Options plainAsAlice = Secure(Security::implicit_tls);
    plainAsAlice.smtpUser = "alice";
    const std::string aliceResponse = "AGCosOOtRXHhM2JgsP==";  // base64 of NUL "alice" NUL "secret"
    const std::vector<ScriptStep> greeting{{"", {"220 mail.example.com ESMTP\r\n"}}};
    // The LOGIN row names no user, so the sender's address goes out in base64 as the user name.
    // Its refusal has two lines and also quotes the PLAIN response, which was never sent in that
    // exchange: masking has to cover each form of the credential, whichever mechanism is in use.
    Case cases[] = {
        {"PLAIN", plainAsAlice,
         {greeting[0],
          {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH PLAIN LOGIN\r\n"}},
          {"AUTH PLAIN " + aliceResponse, {"535 5.7.8 bad credentials " + aliceResponse + "\r\n"}}},
         "AUTH PLAIN"},
        {"LOGIN", Secure(Security::implicit_tls),
         {greeting[0],
          {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH LOGIN\r\n"}},
          {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
          {"YWxpY2VAZXhhbXBsZS5jb20=", {"334 UGFzc3dvcmQ6\r\n"}},
          {"c2VjcmV0", {"535-5.7.8 password line c2VjcmV0 refused\r\n535 5.7.8 (that is " + std::string(kPlainResponse) +
                        " in PLAIN)\r\n"}}},
         "AUTH LOGIN"},
    };
    for (Case& c : cases) {
        ScriptedControl ctl(2s, c.options);
        Script server{Script::Connect::accept, c.steps};
        server.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
        ctl.network->AddServer(server);
        Prepare(ctl);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.what;

        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.code, make_error_code(Errc::server_refused)) << c.what << ": " << outcome.message;
        // Checks the beginning up to the code: the port is the default for implicit TLS, and the
        // step is named after the mechanism.
        EXPECT_EQ(outcome.message.find(std::string("mail.example.com:465 refused ") + c.refused + ": 535"), 0u)
            << c.what << ": " << outcome.message;
        // Masking must not swallow the whole reply: the code and status remain readable, and the
        // stars show where something was taken out.
        EXPECT_NE(outcome.serverReply.find("535 5.7.8 "), std::string::npos) << c.what << ": " << outcome.serverReply;
        EXPECT_NE(outcome.serverReply.find("********"), std::string::npos) << c.what << ": " << outcome.serverReply;
        // A copy of the trace with both outcome texts added, so that one loop can search each
        // place where a caller could see the reply.
        std::vector<std::string> shown = ctl.trace;
        shown.push_back(outcome.message);
        shown.push_back(outcome.serverReply);
        for (const std::string& text : shown) {
            for (const std::string& secret : {std::string(kPassword), std::string("c2VjcmV0"), aliceResponse,
                                              std::string(kPlainResponse)})
                EXPECT_EQ(text.find(secret), std::string::npos) << c.what << ": " << text;
        }
    }
}

// smtpUser asks for authentication; on a plain connection that would put the password on the
// wire in the clear, so the send ends before it connects unless the host allowed exactly that.
TEST(SendMailTls, AUserNamedForAPlainConnectionEndsTheSendUnlessAllowed) {
    Options refused;
    refused.smtpUser.emplace("alice");
    // Differs from the refused options in the permission alone, so the two halves of the test show
    // the effect of that one switch.
    Options allowed = refused;
    allowed.insecureAllowAuthWithoutTls = true;

    ScriptedControl ctl(2s, refused);
    Prepare(ctl);
    ctl->SendMail();
    // Neither a server nor a run of the event loop is needed: the send is refused inside SendMail.
    // The flag is cleared here, whereas a missing address leaves it set.
    EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << "the send has ended";
    const SendOutcome& outcome = ctl->LastSendOutcome();
    EXPECT_EQ(outcome.state, SendOutcome::State::failed);
    EXPECT_EQ(outcome.code, make_error_code(Errc::auth_unavailable));
    EXPECT_EQ(outcome.message,
              "will not send the password to mail.example.com:25 over a connection that is not secure: ask for TLS or "
              "STARTTLS (Options::smtpSecurity), or allow authentication without TLS "
              "(Options::insecureAllowAuthWithoutTls); nothing was sent");
    EXPECT_TRUE(ctl.network->Connections().empty());

    ScriptedControl allowing(2s, allowed);
    allowing.network->AddServer(Script{Script::Connect::accept,
                                       {{"", {"220 hi\r\n"}},
                                        {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH PLAIN\r\n"}, Then::close}}});
    Prepare(allowing);
    allowing->SendMail();
    ASSERT_TRUE(allowing.RunUntilIdle());
    // The server closes after its EHLO answer, so AUTH PLAIN is the last command. Its response is
    // the one for "alice", not for the sender's address.
    EXPECT_EQ(allowing.network->Sent(), "EHLO mail.example.com\r\nAUTH PLAIN AGCosOOtRXHhM2JgsP==\r\n");
}

TEST(SmtpAuth, ChoosesPlainThenLoginAndSaysEachLineOfTheExchange) {
    using Mechanism = smtp::SmtpAuth::Mechanism;
    // PLAIN wins wherever it stands in the list, and LOGIN is taken only without it. Names are
    // compared as whole words: "PLAINX XLOGIN" offers neither.
    const std::pair<const char*, std::optional<Mechanism>> offers[] = {
        {"PLAIN LOGIN", Mechanism::plain}, {"LOGIN PLAIN", Mechanism::plain}, {"CRAM-MD5 LOGIN", Mechanism::login},
        {"CRAM-MD5", std::nullopt},        {"PLAINX XLOGIN", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& [offered, chosen] : offers) EXPECT_EQ(smtp::SmtpAuth::Choose(offered), chosen) << offered;

    smtp::SmtpAuth auth({"bob-login", kPassword});
    // The order of the four calls matters, as each answer depends on those before it; a braced
    // list guarantees evaluation from left to right. The same auth object is used for both
    // mechanisms, so Begin has to start the exchange afresh.
    auto lines = [&](Mechanism mechanism) {
        std::vector<std::string> wire, shown;
        for (const auto& line : {auth.Begin(mechanism), auth.Answer("VXNlcm5hbWU6"), auth.Answer("UGFzc3dvcmQ6"),
                                 auth.Answer("")}) {
            wire.push_back(line.wire);
            shown.push_back(line.shown);
        }
        return std::pair(wire, shown);
    };
    // Past what the mechanism has to give, "*" cancels the exchange.
    const auto login = lines(Mechanism::login);
    // LOGIN has two things to give, the user name and the password, so the third answer is the
    // first to cancel. PLAIN gives everything in its opening line, so there each answer cancels.
    EXPECT_EQ(login.first, (std::vector<std::string>{"AUTH LOGIN", "Ym9iLWxvZ2lu", "c2VjcmV0", "*"}));
    EXPECT_EQ(login.second, (std::vector<std::string>{"AUTH LOGIN", "********", "********", "*"}));
    // The leading NUL needs std::string(1, '\0'), since a literal "\0" would be read as an empty
    // string. The second one is a single char and is appended as it is.
    const std::string plainResponse = text::Base64(std::string(1, '\0') + "bob-login" + '\0' + kPassword);
    const auto plain = lines(Mechanism::plain);
    EXPECT_EQ(plain.first, (std::vector<std::string>{"AUTH PLAIN " + plainResponse, "*", "*", "*"}));
    EXPECT_EQ(plain.second, (std::vector<std::string>{"AUTH PLAIN ********", "*", "*", "*"}));
    // The last exchange was PLAIN, yet the base64 password line of LOGIN is masked as well. The
    // password itself is found in any case: "SECRET" goes too.
    EXPECT_EQ(auth.Mask("535 " + plainResponse + " c2VjcmV0 SECRET"), "535 ******** ******** ********");
}

// A server that ends TLS without a close notice: once the message is taken that changes nothing;
// before, the send fails and says so.
TEST(SendMailTls, AnEndWithoutCloseNotice) {
    // Step 6 is QUIT, after the message was accepted; step 3 is RCPT TO, before it. The same kind
    // of ending therefore has to give opposite outcomes.
    struct Case {
        std::size_t truncatedAfter;  // the step whose reply the server truncates after
        bool sent;
    } cases[] = {{6, true}, {3, false}};
    for (const Case& c : cases) {
        Script server = AcceptingServer();
        server.steps[1].after = "EHLO mail.example.com";  // answered with one line: no extensions
        // With 6 all seven steps stay; with 3 the script ends at RCPT TO, whose reply still
        // arrives before the connection is cut.
        server.steps.resize(c.truncatedAfter + 1);
        server.steps.back().then = Then::truncate;
        if (c.sent) server.steps.back().reply.clear();  // QUIT, and no 221
        ScriptedControl ctl(2s, Secure(Security::implicit_tls));
        ctl.network->AddServer(server);
        Prepare(ctl);
        // The server offers no extensions, so no AUTH either. Without a credential the control
        // goes from EHLO straight to MAIL FROM.
        ctl->LocalPassword = "";
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle());
        EXPECT_EQ(ctl->LastSendOutcome().Sent(), c.sent) << ctl->LastSendOutcome().message;
        if (!c.sent) {
            // Not server_closed, the code for an orderly close: without the close notice the
            // control can't tell whether the server really ended or the connection was cut.
            EXPECT_EQ(ctl->LastSendOutcome().code, make_error_code(Errc::connection_lost));
            EXPECT_NE(ctl->LastSendOutcome().message.find("ended TLS without a close notice"), std::string::npos)
                << ctl->LastSendOutcome().message;
        }
    }
}

TEST(SendMailTls, SkippedVerificationIsPassedOnAndTraced) {
    Options options = Secure(Security::implicit_tls);
    options.insecureSkipCertificateVerification = true;
    ScriptedControl ctl(200ms, options);
    // A greeting is enough: with implicit TLS the upgrade comes before it. The send then waits for
    // an answer to EHLO until the 200 ms are over, and its outcome is not checked.
    ctl.network->AddServer(Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}}});
    Prepare(ctl);
    ctl->SendMail();
    ctl.RunUntilIdle();
    const auto& connection = *ctl.network->Connections().at(0);
    ASSERT_EQ(connection.upgrades.size(), 1u);
    // The option has to arrive in the settings handed to the network, and the trace has to say so,
    // so that a connection without verification doesn't go unnoticed.
    EXPECT_FALSE(connection.upgrades[0].settings.verify);
    EXPECT_TRUE(TraceHas(ctl, "certificate NOT verified (insecureSkipCertificateVerification)"));
}

}  // namespace
}  // namespace tessaline::testing
