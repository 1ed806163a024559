// The SASL module: SCRAM-SHA-1 and SCRAM-SHA-256 against the published example exchanges, every
// way a server's SCRAM messages can be wrong (a wrong signature above all), the one order of
// preference, and SCRAM through whole POP3 and SMTP conversations on the scripted network: the
// exact lines, the proof masked in the trace, the password never sent, and a server that does
// not prove itself ending the log-in.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "sasl/scram.hpp"
#include "sasl/session.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using sasl::MechanismId;
using sasl::Scram;
using Then = ScriptStep::Then;

// The published examples: user "user", password "pencil", and the client's nonce each gives.
struct Example {
    // Also used to build the AUTH command in the POP3 test, so it must be the mechanism's name
    // exactly as it goes over the wire.
    const char* name;
    Scram::Hash hash;
    MechanismId id;
    // Must be the same text as after "r=" in clientFirst. With the nonce given, not random, the
    // proof and the signature come out the same on every run.
    std::string nonce;
    // This and the three messages below are plain text; the tests put them into base64 where the
    // wire or Step needs it.
    std::string clientFirst;
    std::string serverFirst;
    std::string clientFinal;
    std::string serverFinal;
};

// In both examples the nonce in serverFirst begins with the client's and goes on with the server's
// part, and clientFinal repeats the whole of it.
const Example kSha1{"SCRAM-SHA-1",
                    Scram::Hash::sha1,
                    MechanismId::scram_sha_1,
                    "fyko+d2lbbFgONRv9qkxdawL",
                    "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
                    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                    "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
const Example kSha256{"SCRAM-SHA-256",
                      Scram::Hash::sha256,
                      MechanismId::scram_sha_256,
                      "rOprNGfwEbeRWgbNEkqO",
                      "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
                      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
                      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                      "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                      "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

// The conversations further down set the same user and password through the control's options, so
// that the proofs in the scripts fit.
const sasl::Credential kPencil{"user", "pencil"};
const text::SecretMask kNoMask;

TEST(Scram, EachHashGivesThePublishedExchangeAndChecksTheServer) {
    for (const Example& e : {kSha1, kSha256}) {
        SCOPED_TRACE(e.name);
        // The nonce is handed in directly here; the session and conversation tests have to fix it
        // through FixNonceForTests instead.
        Scram scram(e.hash, kPencil, e.nonce);
        EXPECT_EQ(scram.Id(), e.id);
        const std::optional<sasl::Response> first = scram.Start();
        // Start gives an optional, which must hold a value before the lines below look into it.
        ASSERT_TRUE(first);
        EXPECT_EQ(first->data, e.clientFirst);
        // The first message carries just the user name and the nonce, so it may be shown as it is.
        EXPECT_FALSE(first->holdsSecret);
        // Step takes the server's message in base64 but gives its answer as plain text; putting
        // that into base64 is left to the session.
        const sasl::Response proof = scram.Step(text::Base64(e.serverFirst), kNoMask);
        EXPECT_EQ(proof.data, e.clientFinal);
        EXPECT_TRUE(proof.holdsSecret) << "a proof lets a password be guessed at: it is shown masked";
        EXPECT_FALSE(scram.Complete()) << "no success before the server's signature";
        const sasl::Response last = scram.Step(text::Base64(e.serverFinal), kNoMask);
        EXPECT_FALSE(last.cancel);
        // The server's signature is answered with an empty message. That is not a cancel: it lets
        // the server go on to announce success.
        EXPECT_EQ(last.data, "");
        EXPECT_TRUE(scram.Complete());
        EXPECT_EQ(scram.Failure(), "");
    }
}

// Every wrong server message cancels the exchange, says why, and leaves it incomplete; what
// comes after is cancelled too.
TEST(Scram, AServerThatDoesNotProveItselfEndsTheExchange) {
    // For the rows that fail at the final message: the first one has to be right, or the exchange
    // would end before the signature is looked at.
    const std::string good = kSha256.serverFirst;
    // A row without serverFinal must fail at the server's first message. The plain wrong signature
    // is the SHA-1 example's, which is shorter as well as different. The one that is one bit off
    // ends in "8" where the right one ends in "4", which changes a single bit of the last byte, so
    // the comparison has to cover the signature to its end.
    struct Case {
        const char* what;
        std::string serverFirst;  // in base64 unless notBase64
        std::optional<std::string> serverFinal;
        std::string says;
        bool notBase64 = false;
    } cases[] = {
        {"a wrong signature", good, "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", "signature is wrong: it did not prove"},
        {"a signature one bit off", good, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G8=", "signature is wrong"},
        {"a final message without a signature", good, "x=1", "holds no signature"},
        {"the server's error in its final message", good, "e=invalid-proof", "error invalid-proof"},
        {"a nonce that is not ours", "r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", {}, "does not extend"},
        {"our nonce without the server's",
         "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         {},
         "does not extend"},
        {"no salt", "r=rOprNGfwEbeRWgbNEkqOxyz,i=4096", {}, "lacks its nonce, salt or iteration count"},
        {"no iterations", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", {}, "cannot be taken"},
        {"iterations that are no number",
         "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k",
         {},
         "cannot be taken"},
        {"more iterations than a client runs",
         "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001",
         {},
         "asks for 1000001 SCRAM iterations"},
        {"an extension", "m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", {}, "extension"},
        {"the server's error at once", "e=unknown-user", {}, "error unknown-user"},
        {"a message that is not base64", "not base64!", {}, "not base64", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new exchange for every row, as a failed one stays cancelled.
        Scram scram(Scram::Hash::sha256, kPencil, kSha256.nonce);
        // The client's message comes first in SCRAM, so the exchange is started even though its
        // text is not checked again here.
        scram.Start();
        sasl::Response answer = scram.Step(c.notBase64 ? c.serverFirst : text::Base64(c.serverFirst), kNoMask);
        // Where the fault lies in the final message, the first step must pass. Otherwise the row
        // would succeed for the wrong reason.
        if (c.serverFinal) {
            ASSERT_FALSE(answer.cancel) << scram.Failure();
            answer = scram.Step(text::Base64(*c.serverFinal), kNoMask);
        }
        EXPECT_TRUE(answer.cancel);
        // Looks for a part of the message, so that the wording around it can change; the full text
        // is printed on a mismatch.
        EXPECT_NE(scram.Failure().find(c.says), std::string::npos) << scram.Failure();
        EXPECT_FALSE(scram.Complete());
        // Even the right signature does not bring a failed exchange back: it is answered with a
        // cancel and Complete stays false.
        EXPECT_TRUE(scram.Step(text::Base64(kSha256.serverFinal), kNoMask).cancel);
        EXPECT_FALSE(scram.Complete());
    }
}

TEST(SaslSession, ChoosesByOneOrderFromWhatIsOfferedAndAllowed) {
    const std::vector<MechanismId> scram = {MechanismId::scram_sha_256, MechanismId::scram_sha_1};
    const std::vector<MechanismId> automatic = {MechanismId::scram_sha_256, MechanismId::scram_sha_1,
                                                MechanismId::plain, MechanismId::login};
    const std::vector<MechanismId> plainOnly = {MechanismId::plain};
    // An empty choice means that the two lists have nothing in common, and no mechanism outside
    // the allowed ones is taken instead. The order in the server's text does not count: "LOGIN
    // PLAIN" gives PLAIN. Names are matched whole, so SCRAM-SHA-256-PLUS does not pass for
    // SCRAM-SHA-256. The password defaults choose PLAIN even beside SCRAM-SHA-256, so SCRAM has to
    // be allowed by the caller.
    struct Case {
        std::string offered;
        std::vector<MechanismId> allowed;
        std::optional<MechanismId> chosen;
    } cases[] = {
        {"PLAIN LOGIN SCRAM-SHA-1 SCRAM-SHA-256", automatic, MechanismId::scram_sha_256},
        {"PLAIN SCRAM-SHA-1", automatic, MechanismId::scram_sha_1},
        {"LOGIN PLAIN", automatic, MechanismId::plain},
        {"PLAIN SCRAM-SHA-256", sasl::Session::Defaults(sasl::Kind::password), MechanismId::plain},
        {"PLAIN LOGIN", scram, std::nullopt},
        {"SCRAM-SHA-256-PLUS PLAIN", scram, std::nullopt},
        {"SCRAM-SHA-256 LOGIN", plainOnly, std::nullopt},
        {"XOAUTH2 SCRAM-SHA-1", sasl::Session::Defaults(sasl::Kind::token), MechanismId::xoauth2},
    };
    for (const Case& c : cases) EXPECT_EQ(sasl::Session::Choose(c.offered, c.allowed), c.chosen) << c.offered;
    // The text for an error message: each mechanism with AUTH before it, joined by "nor", in the
    // order of the list.
    EXPECT_EQ(sasl::Session::Wanted(scram), "AUTH SCRAM-SHA-256 nor AUTH SCRAM-SHA-1");
}

// The session frames SCRAM as any mechanism: the first message goes with the command and shows as
// it is, the proof goes masked, and a line that would be too long waits for the first challenge.
TEST(SaslSession, FramesScramAndMasksTheProof) {
    // A static setting that no session object owns, so it has to be made before the exchange
    // begins and stays in force until the next call.
    Scram::FixNonceForTests(kSha256.nonce);
    sasl::Session session(kPencil);
    const sasl::Session::Line command = session.Begin(MechanismId::scram_sha_256);
    // Unlike Scram itself, the session gives complete wire text: the command, a space and the
    // first message in base64.
    EXPECT_EQ(command.wire, "AUTH SCRAM-SHA-256 " + text::Base64(kSha256.clientFirst));
    EXPECT_EQ(command.shown, command.wire);
    const sasl::Session::Line proof = session.Answer(text::Base64(kSha256.serverFirst));
    EXPECT_EQ(proof.wire, text::Base64(kSha256.clientFinal));
    // The mask stands for the whole line, so not even the length of the proof shows.
    EXPECT_EQ(proof.shown, "********");
    EXPECT_FALSE(session.Complete());
    // The empty answer to the signature is still a line to be sent; after it the session counts as
    // complete.
    EXPECT_EQ(session.Answer(text::Base64(kSha256.serverFinal)).wire, "");
    EXPECT_TRUE(session.Complete());

    // The same session starts over with another mechanism. The command alone has 16 characters.
    // With a space and the 44 of the first message in base64 it would have 61, over the limit of
    // 20, so the bare command goes.
    const sasl::Session::Line bare = session.Begin(MechanismId::scram_sha_1, 20);
    EXPECT_EQ(bare.wire, "AUTH SCRAM-SHA-1");
    // The empty challenge asks for the message held back. It is put together by hand because the
    // SHA-256 example's nonce is still the fixed one, and kSha1.clientFirst has another.
    EXPECT_EQ(session.Answer("").wire, text::Base64("n,,n=user,r=" + kSha256.nonce));
    // The checks above are EXPECTs, which do not leave the test, so this line is reached. A
    // failing ASSERT before it would leave the nonce fixed for the tests that follow.
    Scram::FixNonceForTests("");
}

// ---- Whole conversations ---------------------------------------------------------------------

class ScramConversation : public ::testing::Test {
protected:
    // The scripts expect exact lines, so the client must use the example's nonce; any other would
    // change the first message and the proof.
    void SetUp() override { Scram::FixNonceForTests(kSha256.nonce); }
    // Runs even when an ASSERT has ended the test early, so the nonce does not leak into other
    // tests.
    void TearDown() override { Scram::FixNonceForTests(""); }
};

// Everything a control showed: the trace, the error, the outcome.
std::string Shown(const ScriptedControl& ctl, const std::string& error, const std::string& outcome) {
    // All goes into one string, so that a single search covers whatever a user or a log could get
    // to see.
    std::string shown;
    for (const std::string& line : ctl.trace) shown += line + "\n";
    return shown + error + "\n" + outcome;
}

void ExpectNoPassword(const std::string& shown, const std::string& sent) {
    // The proof is looked for in what is shown but not in what was sent, where it belongs. The
    // password must be in neither, as plain text or in base64.
    for (const std::string& secret : {std::string("pencil"), text::Base64("pencil"), text::Base64(kSha256.clientFinal),
                                      kSha256.clientFinal})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in:\n" << shown;
    EXPECT_EQ(sent.find(text::Base64("pencil")), std::string::npos);
    EXPECT_EQ(sent.find("pencil"), std::string::npos);
}

// POP3 on STLS, its CAPA listing `sasl`, then `login`, and one message where the log-in succeeds.
Script Pop3ScramServer(const std::string& sasl, std::vector<ScriptStep> login, bool accepts) {
    Script script;
    // The client asks for TLS right after the greeting and sends CAPA just once, after it, so the
    // SASL line it chooses from comes over the encrypted connection.
    script.steps = {{"", {"+OK ready\r\n"}},
                    {"STLS", {"+OK Begin TLS\r\n"}},
                    {"CAPA", {"+OK\r\nTOP\r\nUSER\r\n" + sasl + "\r\nUIDL\r\n.\r\n"}}};
    for (ScriptStep& step : login) script.steps.push_back(std::move(step));
    // A refused log-in has no mailbox steps: the script goes straight to QUIT.
    if (accepts) {
        script.steps.push_back({"STAT ", {"+OK 1 100\r\n"}});
        script.steps.push_back({"TOP 1 500", {TopReply(MailText(1))}});
    }
    script.steps.push_back({"QUIT", {"+OK bye\r\n"}, Then::close});
    return script;
}

struct Pop3Run {
    std::string sent;
    // Empty when GetMail returned without throwing an Error.
    std::optional<Error> failure;
    std::string shown;
    int messages = 0;
};

// Runs one complete GetMail against the script and hands back what there is to check, leaving the
// judgement to the caller.
Pop3Run GetMailWith(Pop3Login login, Script script) {
    Options options;
    options.pop3Security = Security::starttls;
    options.pop3Login = login;
    options.pop3User = "user";
    ScriptedControl ctl(2s, options);
    ctl.network->AddServer(std::move(script));
    ctl->LocalEmailAddress = "user@example.com";
    // The password of the published examples: with another one the proof would not be the line the
    // script waits for.
    ctl->LocalPassword = "pencil";
    Pop3Run run;
    try {
        ctl->GetMail();
    } catch (const Error& e) {
        run.failure = e;
    }
    run.sent = ctl.network->Sent();
    run.messages = ctl->recNumMess;
    run.shown = Shown(ctl, run.failure ? run.failure->what() : "", ctl.control->LastRetrievalOutcome().message);
    return run;
}

// Globals in one source file are set up in the order they are defined, so these two must stay
// below kSha256.
const std::string kFirst64 = text::Base64(kSha256.clientFirst);
const std::string kProof64 = text::Base64(kSha256.clientFinal);

// The three steps of a log-in that succeeds, for both protocols: challenge is "+ " for POP3 and
// "334 " for SMTP, and ok is the protocol's line of success. The command with the first message
// brings serverFirst, the proof brings serverFinal, and the client's empty line brings ok.
std::vector<ScriptStep> ScramSteps(const std::string& command, const std::string& challenge, const std::string& ok,
                                   const Example& e = kSha256) {
    return {{command + " " + text::Base64(e.clientFirst), {challenge + text::Base64(e.serverFirst) + "\r\n"}},
            {text::Base64(e.clientFinal), {challenge + text::Base64(e.serverFinal) + "\r\n"}},
            {"", {ok}}};
}

TEST_F(ScramConversation, Pop3LogsInWithTheStrongestOfferedAndTheServerProven) {
    struct Case {
        const char* what;
        Pop3Login login;
        std::string sasl;
        const Example& example;
    } cases[] = {
        {"SCRAM-SHA-256 before SHA-1 and PLAIN", Pop3Login::automatic, "SASL PLAIN SCRAM-SHA-1 SCRAM-SHA-256", kSha256},
        {"SCRAM-SHA-1 where it is the only SCRAM", Pop3Login::scram, "SASL PLAIN SCRAM-SHA-1", kSha1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the nonce set by the fixture, as the SHA-1 row needs its own; TearDown clears
        // up after either.
        Scram::FixNonceForTests(c.example.nonce);
        const std::string command = std::string("AUTH ") + c.example.name;
        const Pop3Run run = GetMailWith(
            c.login, Pop3ScramServer(c.sasl, ScramSteps(command, "+ ", "+OK Logged in.\r\n", c.example), true));
        ASSERT_FALSE(run.failure) << run.failure->what();
        EXPECT_EQ(run.messages, 1);
        // The two line ends after the proof are its own and the empty answer to the signature.
        // STAT follows only after that, so no mailbox command goes out before the server has
        // proved itself.
        EXPECT_EQ(run.sent, "STLS\r\nCAPA\r\n" + command + " " + text::Base64(c.example.clientFirst) + "\r\n" +
                                text::Base64(c.example.clientFinal) + "\r\n\r\nSTAT \r\nTOP 1 500\r\nQUIT\r\n");
        // Sent lines stand in the trace after "> ". The first message is readable there, while the
        // proof must appear as the mask.
        EXPECT_NE(run.shown.find("> " + command + " " + text::Base64(c.example.clientFirst)), std::string::npos)
            << run.shown;
        EXPECT_NE(run.shown.find("> ********"), std::string::npos) << run.shown;
        ExpectNoPassword(run.shown, run.sent);
        // ExpectNoPassword knows just the SHA-256 proof, so the proof of the row at hand is looked
        // for here.
        EXPECT_EQ(run.shown.find(text::Base64(c.example.clientFinal)), std::string::npos);
    }
}

TEST_F(ScramConversation, Pop3EndsWhereTheServerDoesNotProveItself) {
    const std::string command = "AUTH SCRAM-SHA-256 " + kFirst64;
    // The SHA-1 example's signature, in a SHA-256 exchange.
    const std::string wrongFinal = text::Base64("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=");
    // After a wrong signature the client sends "*", the cancel line of SASL in POP3, and the
    // script answers it. After an early +OK there is nothing left to cancel, so no "*" goes, yet
    // the log-in still fails. Without a SCRAM offer nothing stands between CAPA and QUIT. The last
    // row has the server repeat the proof, which must be masked in its reply as well.
    struct Case {
        const char* what;
        Pop3Login login;
        std::string sasl;
        std::vector<ScriptStep> login_steps;
        std::string sent;  // from AUTH on
        // Tells a server that failed to prove itself (protocol_error) from one that turned the
        // client away (server_refused) and one that lacks the mechanism (auth_unavailable).
        Errc code;
        std::string says;
    } cases[] = {
        {"a wrong signature: cancelled",
         Pop3Login::scram,
         "SASL SCRAM-SHA-256",
         {{command, {"+ " + text::Base64(kSha256.serverFirst) + "\r\n"}},
          {kProof64, {"+ " + wrongFinal + "\r\n"}},
          {"*", {"-ERR [AUTH] Authentication failed.\r\n"}}},
         command + "\r\n" + kProof64 + "\r\n*\r\n",
         Errc::protocol_error,
         "could not be logged in to with AUTH SCRAM-SHA-256: the server's SCRAM signature is wrong: it did not "
         "prove that it knows the password"},
        {"success announced before the signature",
         Pop3Login::scram,
         "SASL SCRAM-SHA-256",
         {{command, {"+ " + text::Base64(kSha256.serverFirst) + "\r\n"}}, {kProof64, {"+OK Logged in.\r\n"}}},
         command + "\r\n" + kProof64 + "\r\n",
         Errc::protocol_error,
         "announced the log-in (AUTH SCRAM-SHA-256) done before it proved that it knows the password"},
        {"no SCRAM offered: nothing sent",
         Pop3Login::scram,
         "SASL PLAIN LOGIN",
         {},
         "",
         Errc::auth_unavailable,
         "does not offer SASL SCRAM-SHA-256 nor SCRAM-SHA-1 (it offers SASL PLAIN LOGIN)"},
        {"a refusal that quotes the proof back",
         Pop3Login::automatic,
         "SASL SCRAM-SHA-256 PLAIN",
         {{command, {"+ " + text::Base64(kSha256.serverFirst) + "\r\n"}},
          {kProof64, {"-ERR [AUTH] Authentication failed: " + kProof64 + " " + kSha256.clientFinal + "\r\n"}}},
         command + "\r\n" + kProof64 + "\r\n",
         Errc::server_refused,
         "refused the log-in (AUTH SCRAM-SHA-256)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pop3Run run = GetMailWith(c.login, Pop3ScramServer(c.sasl, c.login_steps, false));
        ASSERT_TRUE(run.failure);
        EXPECT_EQ(run.failure->code(), make_error_code(c.code)) << run.failure->what();
        EXPECT_NE(std::string(run.failure->what()).find(c.says), std::string::npos) << run.failure->what();
        // Compares what was sent before QUIT. If there is no QUIT, find gives npos and substr the
        // whole text, so this check holds whether or not the client says goodbye.
        EXPECT_EQ(run.sent.substr(0, run.sent.find("QUIT")), "STLS\r\nCAPA\r\n" + c.sent);
        EXPECT_EQ(run.messages, 0);
        ExpectNoPassword(run.shown, run.sent);
    }
}

// SMTP over implicit TLS: EHLO listing `auth`, then `login`, then the message where it succeeds.
Script SmtpScramServer(const std::string& auth, std::vector<ScriptStep> login, bool accepts) {
    // The AUTH line is the last of the EHLO reply, hence "250 " with a space before it and the
    // hyphen on the line above.
    Script script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com", {"250-mail.example.com\r\n250 " + auth + "\r\n"}}}};
    script.steps.insert(script.steps.end(), login.begin(), login.end());
    if (accepts) {
        std::vector<ScriptStep> message = AcceptingServer().steps;
        // Leaves out the first two steps of AcceptingServer, since the greeting and EHLO are
        // already scripted above. The offset has to follow if the opening of that script changes.
        script.steps.insert(script.steps.end(), message.begin() + 2, message.end());
    } else {
        script.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
    }
    return script;
}

struct SmtpRun {
    std::string sent;
    // A failed send is read from here, with its state, code and message, and not from an exception
    // as in Pop3Run.
    SendOutcome outcome;
    std::string shown;
};

SmtpRun SendWith(SmtpLogin login, Script script) {
    Options options;
    // TLS from the first byte, so there is no STARTTLS line and just one EHLO in what is sent.
    options.smtpSecurity = Security::implicit_tls;
    options.smtpLogin = login;
    options.smtpUser = "user";
    ScriptedControl ctl(2s, options);
    ctl.network->AddServer(std::move(script));
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->LocalPassword = "pencil";
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi Bob";
    std::string error;
    try {
        ctl->SendMail();
        // SendMail alone is not taken as the end of the sending: the control is run until idle
        // before the outcome is read.
        EXPECT_TRUE(ctl.RunUntilIdle());
    } catch (const Error& e) {
        error = e.what();
    }
    SmtpRun run{ctl.network->Sent(), ctl.control->LastSendOutcome(), ""};
    // Filled in last because it reads the outcome stored just above. The server's reply is
    // included, as it too could repeat a secret.
    run.shown = Shown(ctl, error, run.outcome.message + "\n" + run.outcome.serverReply);
    return run;
}

TEST_F(ScramConversation, SmtpSendsAfterTheServerProvedItself) {
    const SmtpRun run =
        SendWith(SmtpLogin::scram, SmtpScramServer("AUTH PLAIN LOGIN SCRAM-SHA-256",
                                                   ScramSteps("AUTH SCRAM-SHA-256", "334 ", "235 2.7.0 Ok\r\n"), true));
    EXPECT_EQ(run.outcome.state, SendOutcome::State::sent) << run.outcome.message;
    // Everything up to the message itself. The empty line at the end answers the signature, so
    // MAIL FROM does not go before the server is proven.
    EXPECT_EQ(run.sent.substr(0, run.sent.find("MAIL FROM")),
              "EHLO mail.example.com\r\nAUTH SCRAM-SHA-256 " + kFirst64 + "\r\n" + kProof64 + "\r\n\r\n");
    EXPECT_NE(run.shown.find("AUTH SCRAM-SHA-256 " + kFirst64), std::string::npos) << run.shown;
    ExpectNoPassword(run.shown, run.sent);
}

TEST_F(ScramConversation, SmtpSendsNothingWhereTheServerDoesNotProveItself) {
    const std::string command = "AUTH SCRAM-SHA-256 " + kFirst64;
    // The first row allows any mechanism and the server offers PLAIN too. After the wrong
    // signature the client still does not fall back to it, which would hand the password to a
    // server that could not prove it knows it.
    struct Case {
        const char* what;
        SmtpLogin login;
        std::string auth;
        std::vector<ScriptStep> steps;
        std::string sent;  // after EHLO, up to QUIT
        Errc code;
        std::string says;
    } cases[] = {
        {"a wrong signature: cancelled",
         SmtpLogin::automatic,
         "AUTH PLAIN SCRAM-SHA-256",
         {{command, {"334 " + text::Base64(kSha256.serverFirst) + "\r\n"}},
          {kProof64, {"334 " + text::Base64("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G8=") + "\r\n"}},
          {"*", {"501 5.7.0 Authentication cancelled\r\n"}}},
         command + "\r\n" + kProof64 + "\r\n*\r\n",
         Errc::protocol_error,
         "could not be logged in to with AUTH SCRAM-SHA-256: the server's SCRAM signature is wrong"},
        {"success announced before the signature",
         SmtpLogin::scram,
         "AUTH SCRAM-SHA-256",
         {{command, {"334 " + text::Base64(kSha256.serverFirst) + "\r\n"}}, {kProof64, {"235 2.7.0 Ok\r\n"}}},
         command + "\r\n" + kProof64 + "\r\n",
         Errc::protocol_error,
         "announced the log-in (AUTH SCRAM-SHA-256) done before it proved that it knows the password"},
        {"no SCRAM offered: no password goes",
         SmtpLogin::scram,
         "AUTH PLAIN LOGIN",
         {},
         "",
         Errc::auth_unavailable,
         "offers neither AUTH SCRAM-SHA-256 nor AUTH SCRAM-SHA-1 (it offers PLAIN LOGIN)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SmtpRun run = SendWith(c.login, SmtpScramServer(c.auth, c.steps, false));
        EXPECT_EQ(run.outcome.state, SendOutcome::State::failed);
        EXPECT_EQ(run.outcome.code, make_error_code(c.code)) << run.outcome.message;
        EXPECT_NE(run.outcome.message.find(c.says), std::string::npos) << run.outcome.message;
        // The whole of what was sent is compared, QUIT included, so a MAIL FROM or a second try at
        // logging in would show up here.
        EXPECT_EQ(run.sent, "EHLO mail.example.com\r\n" + c.sent + "QUIT\r\n");
        ExpectNoPassword(run.shown, run.sent);
    }
}

}  // namespace
}  // namespace tessaline::testing
