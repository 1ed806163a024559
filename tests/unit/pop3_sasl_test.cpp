// POP3 log-in by SASL (AUTH PLAIN) and with OAuth 2.0 tokens (OAUTHBEARER, XOAUTH2) on the
// scripted network: the exact bytes of each exchange, the mechanism chosen from CAPA's SASL
// line, refusals with the reason of the error challenge, and the token kept out of everything
// the control shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// These strings are built at run time in the order they are defined, so kToken and kAddress must
// stay above the responses that are made from them.
const std::string kToken = "ya29.a0AfH6SMBx-token-Value_123";
const std::string kAddress = "alice@example.com";
// RFC 7628 and XOAUTH2 responses for alice@example.com and kToken.
const std::string kBearer = text::Base64("n,a=" + kAddress + ",\x01" + "auth=Bearer " + kToken + "\x01\x01");
// The literal is split after "\x01" because a hex escape takes in as many hex digits as follow:
// "\x01auth" would be read as the byte 0x1A and then "uth".
const std::string kXOAuth2 = text::Base64("user=" + kAddress + "\x01" + "auth=Bearer " + kToken + "\x01\x01");
// The explicit length 13 (1 + 5 + 1 + 6) keeps the two NUL bytes; without it the string would end
// at the first one and be empty. The user name expected here is "alice", though GetMailOn sets the
// whole address.
const std::string kPlain = text::Base64(std::string("\0alice\0secret", 13));

// The SASL line stands between other capabilities, so the client has to find it in the list rather
// than take the first or last line.
std::string Capa(const std::string& sasl) { return "+OK\r\nTOP\r\nUSER\r\n" + sasl + "\r\nUIDL\r\n.\r\n"; }

// A server on STLS that lists `sasl` and answers the log-in with `login`; then one message.
Script SaslServer(const std::string& sasl, std::vector<ScriptStep> login) {
    Script script;
    // The empty command of the first step is the greeting, which the server sends before the
    // client has written anything.
    script.steps = {{"", {"+OK ready\r\n"}}, {"STLS", {"+OK Begin TLS\r\n"}}, {"CAPA", {Capa(sasl)}}};
    // The log-in steps go between CAPA and the three closing steps STAT, TOP and QUIT. The refusal
    // tests cut off exactly three steps from the end, so adding or removing a closing step means
    // changing their resize calls too.
    for (ScriptStep& step : login) script.steps.push_back(std::move(step));
    script.steps.push_back({"STAT ", {"+OK 1 100\r\n"}});
    script.steps.push_back({"TOP 1 500", {TopReply(MailText(1))}});
    script.steps.push_back({"QUIT", {"+OK bye\r\n"}, Then::close});
    return script;
}

// What the client sends once it is logged in. It mirrors the three closing steps of SaslServer,
// and the two must be changed together.
const std::string kAfterLogIn = "STAT \r\nTOP 1 500\r\nQUIT\r\n";

// The token source is set whatever the method, so a PLAIN test also has a token at hand that must
// not appear in the exchange or in the trace.
Options SaslOptions(Pop3Login method, Security security = Security::starttls) {
    Options options;
    options.pop3Security = security;
    options.pop3Login = method;
    options.oauth2Token = [] { return kToken; };
    return options;
}

// An empty failure means that GetMail returned without throwing an Error.
struct Retrieval {
    std::optional<Error> failure;
};

// The password is set for the OAuth 2.0 methods as well, so their byte-for-byte transcripts also
// prove that it is not used as a fallback. Only Error is caught; another exception type passes
// through and fails the test.
Retrieval GetMailOn(ScriptedControl& ctl) {
    ctl->LocalEmailAddress = kAddress;
    ctl->LocalPassword = "secret";
    try {
        ctl->GetMail();
    } catch (const Error& e) {
        return {e};
    }
    return {};
}

// Everything the control showed: every trace line, the error, the outcome's text.
std::string Shown(const ScriptedControl& ctl, const Retrieval& r) {
    std::string shown;
    for (const std::string& line : ctl.trace) shown += line + "\n";
    if (r.failure) shown += r.failure->what();
    shown += ctl.control->LastRetrievalOutcome().message;
    return shown;
}

// The whole responses are listed beside the encoded token because Base64 works in groups of three
// bytes. The token starts at offset 35 in both OAuth responses, which is not a multiple of three,
// so its own encoding does not occur inside them and a search for that alone would miss a leaked
// response.
void ExpectNoSecret(const std::string& shown) {
    for (const std::string& secret : {kToken, text::Base64(kToken), kBearer, kXOAuth2, kPlain, std::string("secret")})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in:\n" << shown;
}

TEST(Pop3Sasl, EachMechanismSendsItsExactLinesAndLogsIn) {
    // With 300 characters the response is 35 + 300 + 2 = 337 bytes, or 452 in Base64, well over
    // the 255 of a command line. With kToken it is 68 bytes, or 92 in Base64, so the whole AUTH
    // line is 111 bytes with its line end and fits.
    const std::string longToken(300, 't');
    const std::string longBearer =
        text::Base64("n,a=" + kAddress + ",\x01" + "auth=Bearer " + longToken + "\x01\x01");
    struct Case {
        const char* what;
        Pop3Login method;
        std::string sasl;
        std::vector<ScriptStep> login;
        // Compared byte for byte, with the STLS and CAPA lines put before it and kAfterLogIn after
        // it.
        std::string sent;  // from AUTH on, up to STAT
        // A complete trace line, not a part of one. Where the response goes out on a line of its
        // own, the AUTH line has nothing to mask and is shown as sent.
        std::string shownAuth;
        // Only the long-token case overrides this; the other cases leave it out and get kToken.
        std::string token = kToken;
    } cases[] = {
        {"PLAIN with its initial response", Pop3Login::plain, "SASL LOGIN PLAIN",
         {{"AUTH PLAIN " + kPlain, {"+OK Logged in.\r\n"}}}, "AUTH PLAIN " + kPlain + "\r\n", "> AUTH PLAIN ********"},
        {"OAUTHBEARER preferred where both are offered", Pop3Login::oauth2, "SASL PLAIN XOAUTH2 OAUTHBEARER",
         {{"AUTH OAUTHBEARER " + kBearer, {"+OK Logged in.\r\n"}}}, "AUTH OAUTHBEARER " + kBearer + "\r\n",
         "> AUTH OAUTHBEARER ********"},
        {"XOAUTH2 where only it is offered, in any case", Pop3Login::oauth2, "sasl plain xoauth2",
         {{"AUTH XOAUTH2 " + kXOAuth2, {"+OK Logged in.\r\n"}}}, "AUTH XOAUTH2 " + kXOAuth2 + "\r\n",
         "> AUTH XOAUTH2 ********"},
        // "AUTH OAUTHBEARER " and the response would pass the 255 bytes of a command line.
        {"a long token answers the empty challenge", Pop3Login::oauth2, "SASL OAUTHBEARER",
         {{"AUTH OAUTHBEARER", {"+ \r\n"}}, {longBearer, {"+OK Logged in.\r\n"}}},
         "AUTH OAUTHBEARER\r\n" + longBearer + "\r\n", "> AUTH OAUTHBEARER", longToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = SaslOptions(c.method);
        // The token is copied into the function, which replaces the one from SaslOptions that
        // returns kToken in all cases.
        options.oauth2Token = [token = c.token] { return token; };
        ScriptedControl ctl(2s, options);
        ctl.network->AddServer(SaslServer(c.sasl, c.login));
        Retrieval r = GetMailOn(ctl);
        ASSERT_FALSE(r.failure) << r.failure->what();
        // The one message comes from the "+OK 1 100" that the script answers to STAT.
        EXPECT_EQ(ctl->recNumMess, 1);
        EXPECT_EQ(ctl.network->Sent(), "STLS\r\nCAPA\r\n" + c.sent + kAfterLogIn) << "no USER, no PASS";
        EXPECT_NE(std::find(ctl.trace.begin(), ctl.trace.end(), c.shownAuth), ctl.trace.end());
        const std::string shown = Shown(ctl, r);
        // ExpectNoSecret knows only the fixed credentials, so the long token and its response need
        // these two checks of their own.
        EXPECT_EQ(shown.find(c.token), std::string::npos);
        EXPECT_EQ(shown.find(longBearer), std::string::npos);
        ExpectNoSecret(shown);
    }
}

// A refused token: the error challenge's JSON says why; the client gives the mechanism's
// required answer, and the server's final -ERR ends the retrieval with that reason.
TEST(Pop3Sasl, ARefusedTokenEndsWithTheReasonAfterTheRequiredAnswer) {
    // The expected messages below carry the status and the scope of this JSON. The challenge
    // itself is Base64, so finding them in the error shows that the client decoded it.
    const std::string bearerError = text::Base64(R"({"status":"invalid_token","scope":"mail"})");
    const std::string xoauthError = text::Base64(R"({"status":"401","schemes":"bearer","scope":"mail"})");
    // A server that quotes the token back in its refusal.
    const std::string refusal = "-ERR [AUTH] Authentication failed for " + kToken + ".\r\n";
    struct Case {
        std::string sasl;
        std::vector<ScriptStep> login;
        // "AQ==" is Base64 for the single byte 0x01, the answer OAUTHBEARER requires to an error
        // challenge. XOAUTH2 wants an empty line instead, which is why its transcript ends in two
        // line ends in a row.
        std::string sent;
        std::string inMessage;
    } cases[] = {
        {"SASL OAUTHBEARER",
         {{"AUTH OAUTHBEARER " + kBearer, {"+ " + bearerError + "\r\n"}}, {"AQ==", {refusal}}},
         "AUTH OAUTHBEARER " + kBearer + "\r\nAQ==\r\n",
         "refused the OAuth 2.0 token (AUTH OAUTHBEARER): invalid_token (scope mail); -ERR [AUTH] Authentication "
         "failed for ********."},
        {"SASL XOAUTH2",
         {{"AUTH XOAUTH2 " + kXOAuth2, {"+ " + xoauthError + "\r\n"}}, {"", {refusal}}},
         "AUTH XOAUTH2 " + kXOAuth2 + "\r\n\r\n", "refused the OAuth 2.0 token (AUTH XOAUTH2): 401 (scope mail)"},
        // A second error challenge gets no second answer: the exchange is cancelled.
        {"SASL OAUTHBEARER",
         {{"AUTH OAUTHBEARER " + kBearer, {"+ " + bearerError + "\r\n"}},
          {"AQ==", {"+ " + bearerError + "\r\n"}},
          {"*", {"-ERR cancelled\r\n"}}},
         "AUTH OAUTHBEARER " + kBearer + "\r\nAQ==\r\n*\r\n", "invalid_token (scope mail); -ERR cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        ScriptedControl ctl(2s, SaslOptions(Pop3Login::oauth2));
        Script script = SaslServer(c.sasl, c.login);
        // Drops STAT, TOP and QUIT from the end of the script: after a refusal the client must go
        // straight to QUIT, which is then added again.
        script.steps.resize(script.steps.size() - 3);
        script.steps.push_back({"QUIT", {"+OK bye\r\n"}, Then::close});
        ctl.network->AddServer(script);
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->code(), make_error_code(Errc::server_refused));
        // The first case expects "********" where the server had quoted the token, so text that
        // comes from the server is masked too, not just the client's own lines.
        EXPECT_NE(std::string(r.failure->what()).find(c.inMessage), std::string::npos) << r.failure->what();
        EXPECT_EQ(ctl.network->Sent(), "STLS\r\nCAPA\r\n" + c.sent + "QUIT\r\n");
        // The failure must be recorded in the outcome as well as thrown, since a host may look at
        // either.
        EXPECT_EQ(ctl->LastRetrievalOutcome().state, RetrievalOutcome::State::failed);
        ExpectNoSecret(Shown(ctl, r));
    }
}

TEST(Pop3Sasl, PlainRefusedOrChallengedAgain) {
    struct Case {
        std::vector<ScriptStep> login;
        std::string sent;
        // The code depends on the response code in brackets: [IN-USE] gives server_busy, because
        // the mailbox is locked and the credentials may be right, while [AUTH] gives
        // server_refused with a hint about the user name or password.
        Errc code;
        std::string inMessage;
    } cases[] = {
        {{{"AUTH PLAIN " + kPlain, {"-ERR [AUTH] Authentication failed.\r\n"}}},
         "AUTH PLAIN " + kPlain + "\r\n",
         Errc::server_refused,
         "refused the log-in (AUTH PLAIN): -ERR [AUTH] Authentication failed. (the user name or password is wrong)"},
        {{{"AUTH PLAIN " + kPlain, {"+ \r\n"}}, {"*", {"-ERR Cancelled\r\n"}}},
         "AUTH PLAIN " + kPlain + "\r\n*\r\n",
         Errc::server_refused,
         "refused the log-in (AUTH PLAIN): -ERR Cancelled"},
        {{{"AUTH PLAIN " + kPlain, {"-ERR [IN-USE] Mailbox locked\r\n"}}},
         "AUTH PLAIN " + kPlain + "\r\n",
         Errc::server_busy,
         "in use by another session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inMessage);
        ScriptedControl ctl(2s, SaslOptions(Pop3Login::plain));
        // The second case sends a further challenge although the initial response already held
        // everything PLAIN has to say. The client has no more to add, so it cancels with "*" and
        // reports the server's -ERR.
        Script script = SaslServer("SASL PLAIN", c.login);
        script.steps.resize(script.steps.size() - 3);
        script.steps.push_back({"QUIT", {"+OK bye\r\n"}, Then::close});
        ctl.network->AddServer(script);
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->code(), make_error_code(c.code));
        EXPECT_NE(std::string(r.failure->what()).find(c.inMessage), std::string::npos) << r.failure->what();
        EXPECT_EQ(ctl.network->Sent(), "STLS\r\nCAPA\r\n" + c.sent + "QUIT\r\n");
        ExpectNoSecret(Shown(ctl, r));
    }
}

// A server whose capabilities do not offer the mechanism: nothing of the credential goes out,
// and the error names what the server offers.
TEST(Pop3Sasl, NoMechanismOfTheMethodMeansNoLogIn) {
    struct Case {
        Pop3Login method;
        // The whole reply to CAPA rather than just a SASL line, since the last two cases need a
        // list without one and a server that rejects the command. Both end in the same message.
        std::string capa;
        std::string inMessage;
    } cases[] = {
        {Pop3Login::plain, Capa("SASL LOGIN CRAM-MD5"),
         "does not offer SASL PLAIN (it offers SASL LOGIN CRAM-MD5), so nothing was sent"},
        {Pop3Login::oauth2, Capa("SASL PLAIN LOGIN"),
         "does not offer SASL OAUTHBEARER nor XOAUTH2 (it offers SASL PLAIN LOGIN)"},
        {Pop3Login::oauth2, "+OK\r\nTOP\r\nUSER\r\n.\r\n", "its capabilities list no SASL mechanisms"},
        {Pop3Login::plain, "-ERR unknown command\r\n", "its capabilities list no SASL mechanisms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inMessage);
        ScriptedControl ctl(2s, SaslOptions(c.method));
        Script script;
        script.steps = {{"", {"+OK ready\r\n"}},
                        {"STLS", {"+OK Begin TLS\r\n"}},
                        {"CAPA", {c.capa}},
                        {"QUIT", {"+OK bye\r\n"}, Then::close}};
        ctl.network->AddServer(script);
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure);
        // A code of its own, apart from server_refused, because no log-in was tried.
        EXPECT_EQ(r.failure->code(), make_error_code(Errc::auth_unavailable));
        EXPECT_NE(std::string(r.failure->what()).find(c.inMessage), std::string::npos) << r.failure->what();
        // No AUTH line, and no USER or PASS either, although most of these replies list USER: the
        // chosen method does not fall back to another one.
        EXPECT_EQ(ctl.network->Sent(), "STLS\r\nCAPA\r\nQUIT\r\n");
    }
}

// SASL over a plain connection only where the host allowed it; USER and PASS stay as they were.
TEST(Pop3Sasl, APlainConnectionOnlyWhereAllowed) {
    {
        // No server is added and insecureAllowAuthWithoutTls is left as it is, so the refusal has
        // to come from the options alone, before a connection is opened.
        ScriptedControl ctl(2s, SaslOptions(Pop3Login::oauth2, Security::none));
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->code(), make_error_code(Errc::auth_unavailable));
        EXPECT_NE(std::string(r.failure->what()).find("will not log in to mail.example.com:110 with the OAuth 2.0 "
                                                      "token over a connection that is not secure"),
                  std::string::npos)
            << r.failure->what();
        EXPECT_TRUE(ctl.network->Connections().empty()) << "not even connected";
    }
    {
        Options options = SaslOptions(Pop3Login::plain, Security::none);
        options.insecureAllowAuthWithoutTls = true;
        ScriptedControl ctl(2s, options);
        Script script = SaslServer("SASL PLAIN", {{"AUTH PLAIN " + kPlain, {"+OK\r\n"}}});
        // Index 1 is the STLS step, between the greeting and CAPA. It must go because the client
        // does not send STLS with Security::none.
        script.steps.erase(script.steps.begin() + 1);  // no STLS
        ctl.network->AddServer(script);
        Retrieval r = GetMailOn(ctl);
        ASSERT_FALSE(r.failure) << r.failure->what();
        EXPECT_EQ(ctl.network->Sent(), "CAPA\r\nAUTH PLAIN " + kPlain + "\r\n" + kAfterLogIn);
    }
    {
        // The USER method runs over a plain connection without insecureAllowAuthWithoutTls being
        // set; that option is needed for the SASL methods only.
        ScriptedControl ctl(2s, SaslOptions(Pop3Login::user, Security::none));
        const Pop3Mailbox box{{MailText(1)}};
        ctl.network->AddServer(Pop3Server(box));
        Retrieval r = GetMailOn(ctl);
        ASSERT_FALSE(r.failure) << r.failure->what();
        EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box));
    }
}

// The token is the host's: asked once for each retrieval, before it connects; none to be had
// fails the call before anything goes out.
TEST(Pop3Sasl, TheTokenIsAskedOncePerRetrieval) {
    int asked = 0;
    Options options = SaslOptions(Pop3Login::oauth2);
    // The counter makes each token different: the first retrieval gets kToken followed by 1, the
    // second kToken followed by 2. A token kept from the first round would therefore not match the
    // script of the second.
    options.oauth2Token = [&asked] { return kToken + std::to_string(++asked); };
    // One control serves both rounds, as the test is about what it carries over from one retrieval
    // to the next.
    ScriptedControl ctl(2s, options);
    for (int round = 1; round <= 2; ++round) {
        const std::string bearer =
            text::Base64("n,a=" + kAddress + ",\x01" + "auth=Bearer " + kToken + std::to_string(round) + "\x01\x01");
        ctl.network->AddServer(SaslServer("SASL OAUTHBEARER", {{"AUTH OAUTHBEARER " + bearer, {"+OK\r\n"}}}));
        Retrieval r = GetMailOn(ctl);
        ASSERT_FALSE(r.failure) << r.failure->what();
        // Equality catches both a second request within one retrieval and a round that made none.
        EXPECT_EQ(asked, round);
    }

    // Five option sets are refused in all: this one without a token source, and four whose source
    // returns an unusable token.
    Options unset = SaslOptions(Pop3Login::oauth2);
    unset.oauth2Token = nullptr;
    std::vector<Options> refused{unset};
    // Empty, or not a bearer token: a line end would add a command of the token's choosing, a
    // blank or 0x01 fields of its choosing ("host=evil.test").
    for (const std::string& token : {std::string(), kToken + "\r\nDELE 1", kToken + " x", kToken + "\x01host=evil.test"}) {
        Options o = SaslOptions(Pop3Login::oauth2);
        o.oauth2Token = [token] { return token; };
        refused.push_back(o);
    }
    for (const Options& o : refused) {
        ScriptedControl bad(2s, o);
        Retrieval r = GetMailOn(bad);
        ASSERT_TRUE(r.failure);
        // The host's input is at fault here, not the server, hence invalid_argument rather than
        // auth_unavailable or server_refused.
        EXPECT_EQ(r.failure->code(), make_error_code(Errc::invalid_argument));
        EXPECT_EQ(std::string(r.failure->what()).find(kToken), std::string::npos) << "the token is never shown";
        EXPECT_TRUE(bad.network->Connections().empty());
        // The early exit must clear the busy flag too, although no connection was ever opened;
        // otherwise the control would still look busy after the failed call.
        EXPECT_FALSE(bad->FlgBusy.IsTrue());
    }
}

}  // namespace
}  // namespace tessaline::testing
