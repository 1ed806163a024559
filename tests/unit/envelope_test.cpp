// The envelope's options on the scripted network: the name SendMail greets with
// (Options::heloName), delivery status notifications (Options::dsn) where the server lists DSN
// and the note where it does not, and addresses in Unicode (Options::internationalAddresses):
// as they are with SMTPUTF8, in A-labels without, refused where the local part needs SMTPUTF8.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tessaline/error.hpp>

#include "common/text.hpp"
#include "smtp/smtp_envelope.hpp"
#include "tests/support/python_reader.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using nlohmann::json;
using Then = ScriptStep::Then;

// The scripted server's own name in its banner and replies. The tests spell out the greetings they
// expect, and those come from the control, so changing this does not change them.
const std::string kHost = "mail.example.com";

// A server that accepts whatever envelope it is sent. extensions: the EHLO reply's extension
// lines ("": a one-line 250, as to HELO). refusesEhlo: an old server that answers EHLO with 502
// and HELO with 250. recipients: how many RCPT TO it answers.
Script Server(const std::string& extensions, std::size_t recipients = 1, bool refusesEhlo = false) {
    // This first step waits for no line: the 220 banner opens the session. The steps added through
    // answer also expect "" but set afterAnyLine, so each is held back until the client has sent a
    // line, whatever it says.
    Script script{Script::Connect::accept, {{"", {"220 " + kHost + " ESMTP\r\n"}}}};
    const auto answer = [&script](std::string reply) {
        script.steps.push_back({"", {std::move(reply)}});
        script.steps.back().afterAnyLine = true;
    };
    // Replies are used up in order, so the 502 goes to EHLO and the 250 pushed next is left for
    // the HELO that follows.
    if (refusesEhlo) answer("502 5.5.2 Error: command not recognized\r\n");
    // With "250-PIPELINING\r\n" the reply is "250-mail.example.com\r\n250-PIPELINING\r\n250
    // HELP\r\n". Each extension line passed in needs its own "250-" and CRLF, because "250 HELP"
    // is what ends the multi-line reply.
    answer(extensions.empty() ? "250 " + kHost + "\r\n" : "250-" + kHost + "\r\n" + extensions + "250 HELP\r\n");
    // With two recipients this queues three replies. The count has to match the addresses really
    // sent, cc included, or the script gets out of step and meets a RCPT TO where it expects DATA.
    for (std::size_t i = 0; i < 1 + recipients; ++i) answer("250 2.1.0 Ok\r\n");  // MAIL FROM, then each RCPT TO
    script.steps.push_back({"DATA", {"354 go ahead\r\n"}});
    script.steps.push_back({".", {"250 2.0.0 Ok: queued\r\n"}});
    script.steps.push_back({"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close});
    return script;
}

Script OldServer() { return Server("", 1, true); }

// Holds values rather than references, since the control and its network are gone once Send
// returns.
struct Sending {
    SendOutcome outcome;
    std::string sent;
};

// Runs one whole send on a fresh control and hands back the outcome with everything the client
// wrote. The options go in at construction, the addresses and text through the control's fields,
// and the server must be in place before SendMail.
Sending Send(const Script& script, Options options, const std::string& to = kRecipient,
             const std::string& from = kSender) {
    ScriptedControl ctl(2s, std::move(options));
    ctl->LocalEmailAddress = from;
    ctl->RemoteEmailAddress = to;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi";
    ctl.network->AddServer(script);
    ctl->SendMail();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. After a timeout the caller still gets the outcome as it is by
    // then.
    EXPECT_TRUE(ctl.RunUntilIdle(2s));
    return {ctl->LastSendOutcome(), ctl.network->Sent()};
}

// The command lines the control sent, up to DATA (or QUIT): the greeting and the envelope.
std::vector<std::string> Envelope(const std::string& sent) {
    std::vector<std::string> lines;
    text::ForEachLine(sent, [&lines](std::string_view line) {
        // This return leaves only the lambda, not the walk over the lines. Once DATA or QUIT is
        // the last line kept, every later line is passed over, so the message text never gets into
        // the result and DATA itself stays as its last element.
        if (!lines.empty() && (lines.back() == "DATA" || lines.back() == "QUIT")) return;
        lines.emplace_back(line);
    });
    return lines;
}

// Checks that bad options are caught when the control is made, before any server or send is
// involved. named must occur in the error text, so that the caller learns which option was at
// fault.
void ExpectRefusedAtConstruction(const Options& options, const std::string& named) {
    try {
        ScriptedControl ctl(2s, options);
        // Reached only if the constructor returned. An exception of another type is not caught
        // here and fails the test through GoogleTest.
        ADD_FAILURE() << "taken: " << named;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Errc::invalid_argument);
        EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
}

// ---- The name to greet with -----------------------------------------------------------------

TEST(HeloName, GreetsWithTheNameGivenInHeloAndEhlo) {
    Options ehlo;
    ehlo.insecureAllowAuthWithoutTls = true;  // EHLO on a plain connection, no password to give
    ehlo.heloName = "[IPv6:2001:db8::1]";
    Options helo;
    helo.heloName = "client.example.net";
    struct Case {
        const char* label;
        Options options;
        Script server;
        std::string greeting;
    } cases[] = {
        {"default", Options{}, AcceptingServer(), "HELO mail.example.com"},
        {"HELO", helo, Server(""), "HELO client.example.net"},
        {"EHLO, an address literal", ehlo, Server("250-PIPELINING\r\n"), "EHLO [IPv6:2001:db8::1]"},
    };
    for (const Case& c : cases) {
        const Sending run = Send(c.server, c.options);
        EXPECT_TRUE(run.outcome.Sent()) << c.label << ": " << run.outcome.message;
        const std::vector<std::string> lines = Envelope(run.sent);
        // front() on an empty vector is undefined, so the test stops here if nothing was sent.
        ASSERT_FALSE(lines.empty()) << c.label;
        EXPECT_EQ(lines.front(), c.greeting) << c.label;
        EXPECT_TRUE(run.outcome.notes.empty()) << c.label;
    }
}

TEST(HeloName, WhatIsNeitherAHostNameNorAnAddressLiteralIsRefused) {
    // In turn: a space, a line break that would put a second command on the wire, a label that
    // starts with a hyphen, an IPv4 address of three numbers, letters that are not hex, an IPv6
    // address without its tag, and an empty label.
    for (const std::string name : {"bad name", "client.example.net\r\nRSET", "-x.example.net", "[192.0.2]",
                                   "[IPv6:zz::1]", "[2001:db8::1]", "x..example"}) {
        Options options;
        options.heloName = name;
        ExpectRefusedAtConstruction(options, "Options::heloName");
    }
    // The accepted forms at the edges: a single label, a trailing dot, and an IPv6 address
    // shortened to "::1". The predicate is asked directly, so no control is needed.
    for (const std::string name : {"client", "client.example.net.", "[192.0.2.1]", "[IPv6:::1]"})
        EXPECT_TRUE(smtp::IsHeloName(name)) << name;
}

// ---- Delivery status notifications ------------------------------------------------------------

TEST(Dsn, ParametersOnMailFromAndEveryRcptToWhereTheServerListsDsn) {
    Options::Dsn reports;
    reports.failure = true;
    reports.delay = true;
    reports.ret = Options::Dsn::Return::headers;
    // Holds characters that xtext must escape as "+" and two hex digits: "+" becomes +2B, "="
    // becomes +3D and the space +20, which gives queue+2B1+3Da+20b.
    reports.envelopeId = "queue+1=a b";
    Options::Dsn never;
    never.never = true;
    never.ret = Options::Dsn::Return::full;
    // ORCPT is on by default, as the case with an empty Dsn shows, so it has to be switched off to
    // get NOTIFY=NEVER alone.
    never.originalRecipient = false;
    Options::Dsn all;
    all.success = true;
    all.failure = true;
    all.delay = true;
    struct Case {
        const char* label;
        Options::Dsn dsn;
        std::string mail;
        std::string rcpt;  // the first recipient's; the second's alike with its own address
    } cases[] = {
        {"failure and delay", reports, "MAIL FROM:<alice@example.com> RET=HDRS ENVID=queue+2B1+3Da+20b",
         "RCPT TO:<bob@example.org> NOTIFY=FAILURE,DELAY ORCPT=rfc822;bob@example.org"},
        {"never", never, "MAIL FROM:<alice@example.com> RET=FULL", "RCPT TO:<bob@example.org> NOTIFY=NEVER"},
        {"all three", all, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<bob@example.org> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;bob@example.org"},
        {"nothing asked but ORCPT", Options::Dsn{}, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<bob@example.org> ORCPT=rfc822;bob@example.org"},
    };
    for (const Case& c : cases) {
        Options options;
        options.dsn = c.dsn;
        // The cc address is the second envelope recipient, hence the 2 passed to Server. Its "+"
        // is plain inside the angle brackets but has to be escaped in ORCPT.
        options.cc = {"carol+lists@example.net"};
        // Nothing but dsn is set that would call for EHLO: asking for notifications is enough to
        // make the control greet with it instead of HELO.
        const Sending run = Send(Server("250-DSN\r\n250-8BITMIME\r\n", 2), options);
        EXPECT_TRUE(run.outcome.Sent()) << c.label << ": " << run.outcome.message;
        std::string second = c.rcpt;
        second.replace(second.find("bob@example.org"), 15, "carol+lists@example.net");
        // With the first match replaced, this finds the copy in ORCPT. The "never" case has none,
        // and replace at npos would throw, so the test for npos is needed.
        if (const std::size_t orcpt = second.find("bob@example.org"); orcpt != std::string::npos)
            second.replace(orcpt, 15, "carol+2Blists@example.net");  // "+" in xtext
        EXPECT_EQ(Envelope(run.sent),
                  (std::vector<std::string>{"EHLO mail.example.com", c.mail, c.rcpt, second, "DATA"}))
            << c.label;
        EXPECT_TRUE(run.outcome.notes.empty()) << c.label;
    }
}

// The message goes all the same, without the parameters, and the outcome says why; a server
// that does not know EHLO is greeted again with HELO.
TEST(Dsn, AServerWithoutDsnGetsThePlainEnvelopeAndTheOutcomeSaysSo) {
    Options options;
    // dsn is an optional: emplace makes a Dsn with its defaults, which the next lines then fill
    // in.
    options.dsn.emplace();
    options.dsn->failure = true;
    options.dsn->envelopeId = "q1";
    struct Case {
        const char* label;
        Script server;
        std::vector<std::string> envelope;
    } cases[] = {
        {"EHLO, no DSN", Server("250-PIPELINING\r\n"),
         {"EHLO mail.example.com", "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.org>", "DATA"}},
        {"EHLO refused", OldServer(),
         {"EHLO mail.example.com", "HELO mail.example.com", "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.org>",
          "DATA"}},
    };
    for (const Case& c : cases) {
        const Sending run = Send(c.server, options);
        EXPECT_TRUE(run.outcome.Sent()) << c.label << ": " << run.outcome.message;
        EXPECT_EQ(Envelope(run.sent), c.envelope) << c.label;
        // ASSERT because notes[0] is read next. One note is expected, not one for each parameter
        // left out, and its wording is the same whether EHLO was refused or just did not list DSN.
        ASSERT_EQ(run.outcome.notes.size(), 1u) << c.label;
        EXPECT_NE(run.outcome.notes[0].find("does not list DSN"), std::string::npos) << run.outcome.notes[0];
    }
}

// Where EHLO is wanted for TLS or a log-in, a server that refuses it ends the send as before.
TEST(Dsn, ARefusedEhloStillEndsASendThatWantsIt) {
    Options options;
    options.dsn.emplace();
    // This makes EHLO a requirement of its own, beyond what dsn asks for. The script would accept
    // a HELO after the 502, so it is the control that decides not to fall back.
    options.insecureAllowAuthWithoutTls = true;
    const Sending run = Send(OldServer(), options);
    EXPECT_EQ(run.outcome.state, SendOutcome::State::failed);
    EXPECT_EQ(run.outcome.code, Errc::server_refused);
    // "EHLO" does not contain "HELO", so the search finds only a real second greeting.
    EXPECT_EQ(run.sent.find("HELO"), std::string::npos) << run.sent;
}

TEST(Dsn, ARequestThatDoesNotHoldTogetherIsRefused) {
    // Four ways to fail: NEVER together with an event, a control character, bytes outside ASCII,
    // and an id that is too long.
    Options::Dsn neverAndFailure;
    neverAndFailure.never = true;
    neverAndFailure.failure = true;
    Options::Dsn control;
    control.envelopeId = "q\x01";
    Options::Dsn eightBit;
    eightBit.envelopeId = "q\xC3\xA9";
    Options::Dsn longId;
    // One more than the 100 characters an ENVID may have.
    longId.envelopeId = std::string(101, 'q');
    for (const Options::Dsn& dsn : {neverAndFailure, control, eightBit, longId}) {
        Options options;
        options.dsn = dsn;
        ExpectRefusedAtConstruction(options, "Options::dsn");
    }
}

// ---- Addresses in Unicode ---------------------------------------------------------------------

const std::string kUnicodeLocal = "j\xC3\xB6rg@b\xC3\xBC" "cher.example";  // both parts in Unicode
// The literal is split after \xBC because a hex escape takes in every hex digit that follows, and
// the "c" of "cher" is one.
const std::string kUnicodeDomain = "bob@b\xC3\xBC" "cher.example";
// The A-label form of kUnicodeDomain; the local part is ASCII and stays as it is.
const std::string kALabels = "bob@xn--bcher-kva.example";

TEST(InternationalAddresses, AsTheyAreWithSmtpUtf8InALabelsWithout) {
    // SMTPUTF8 is added to MAIL FROM only when the server lists it and an address needs it: a
    // Unicode recipient brings it in even with an ASCII sender, while the all-ASCII case goes
    // without it on a server that lists it.
    struct Case {
        const char* label;
        std::string from;
        std::string to;
        bool smtpUtf8;  // the server lists SMTPUTF8
        std::string mail;
        std::string rcpt;
    } cases[] = {
        {"local part, SMTPUTF8", kSender, kUnicodeLocal, true, "MAIL FROM:<alice@example.com> SMTPUTF8",
         "RCPT TO:<" + kUnicodeLocal + ">"},
        {"domain, SMTPUTF8", kSender, kUnicodeDomain, true, "MAIL FROM:<alice@example.com> SMTPUTF8",
         "RCPT TO:<" + kUnicodeDomain + ">"},
        {"domain, no SMTPUTF8", kSender, kUnicodeDomain, false, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<" + kALabels + ">"},
        // UTS #46: capitals mapped, and the sharp s kept (nontransitional), not made "ss".
        {"domain mapped", kSender, "Bob@B\xC3\x9C" "cher.Example", false, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<Bob@xn--bcher-kva.example>"},
        {"sharp s", kSender, "bob@stra\xC3\x9F" "e.example", false, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<bob@xn--strae-oqa.example>"},
        {"sender's domain", "alice@\xE6\x97\xA5\xE6\x9C\xAC.example", kRecipient, false,
         "MAIL FROM:<alice@xn--wgv71a.example>", "RCPT TO:<bob@example.org>"},
        {"ASCII, SMTPUTF8 listed", kSender, kRecipient, true, "MAIL FROM:<alice@example.com>",
         "RCPT TO:<bob@example.org>"},
    };
    for (const Case& c : cases) {
        Options options;
        options.internationalAddresses = true;
        // Both servers list 8BITMIME, so SMTPUTF8 is the only difference between them.
        const Sending run = Send(Server(c.smtpUtf8 ? "250-SMTPUTF8\r\n250-8BITMIME\r\n" : "250-8BITMIME\r\n"),
                                 options, c.to, c.from);
        EXPECT_TRUE(run.outcome.Sent()) << c.label << ": " << run.outcome.message;
        // The server of a sender's domain in Unicode is named in A-labels too.
        const std::string greeting = c.from == kSender ? "EHLO mail.example.com" : "EHLO mail.xn--wgv71a.example";
        EXPECT_EQ(Envelope(run.sent), (std::vector<std::string>{greeting, c.mail, c.rcpt, "DATA"})) << c.label;
    }
}

// Nothing of the envelope goes out: the address is named, and what the server lacks.
TEST(InternationalAddresses, ALocalPartInUnicodeWithoutSmtpUtf8EndsTheSendBeforeMailFrom) {
    // The first four servers do not offer SMTPUTF8. The last two do, so there the address itself
    // is at fault: \xFC alone is not valid UTF-8, while \xC2\x85 is valid but encodes the control
    // character U+0085.
    struct Case {
        const char* label;
        std::string from;
        std::string to;
        Script server;
        std::string named;
        std::string why;
    } cases[] = {
        {"recipient", kSender, kUnicodeLocal, Server("250-8BITMIME\r\n"), kUnicodeLocal, "does not offer SMTPUTF8"},
        {"sender", kUnicodeLocal, kRecipient, Server("250-PIPELINING\r\n"), kUnicodeLocal, "does not offer SMTPUTF8"},
        {"EHLO refused", kSender, kUnicodeLocal, OldServer(), kUnicodeLocal, "refused EHLO"},
        {"a domain IDNA refuses", kSender, "bob@-b\xC3\xBC" "cher.example", Server("250-8BITMIME\r\n"),
         "bob@-b\xC3\xBC" "cher.example", "IDNA"},
        {"not UTF-8", kSender, "bob@b\xFC" "cher.example", Server("250-SMTPUTF8\r\n"), "bob@b\xFC" "cher.example",
         "neither ASCII nor UTF-8"},
        {"a C1 control", kSender, "bob\xC2\x85@example.org", Server("250-SMTPUTF8\r\n"), "bob\xC2\x85@example.org",
         "without control characters"},
    };
    for (const Case& c : cases) {
        Options options;
        options.internationalAddresses = true;
        const Sending run = Send(c.server, options, c.to, c.from);
        EXPECT_EQ(run.outcome.state, SendOutcome::State::failed) << c.label;
        // The address is blamed, not the server: even where EHLO was refused the code is
        // invalid_argument and not server_refused.
        EXPECT_EQ(run.outcome.code, Errc::invalid_argument) << c.label;
        EXPECT_NE(run.outcome.message.find("\"" + c.named + "\""), std::string::npos) << c.label << ": " << run.outcome.message;
        EXPECT_NE(run.outcome.message.find(c.why), std::string::npos) << c.label << ": " << run.outcome.message;
        EXPECT_EQ(run.sent.find("MAIL FROM"), std::string::npos) << c.label;
        // The session is closed with QUIT rather than dropped, although the send has failed.
        EXPECT_TRUE(run.sent.ends_with("QUIT\r\n")) << c.label;
    }
}

// Without the option an address goes as it was given, after HELO, as it always did; with it, a
// recipient among the options that is not UTF-8 is refused when the control is made.
TEST(InternationalAddresses, WithoutTheOptionNothingChangesAndWithItTheOptionsAreChecked) {
    // The address goes out as raw UTF-8 with no SMTPUTF8 parameter, and the greeting stays HELO
    // because no option asks for more.
    const Sending run = Send(Server(""), Options{}, kUnicodeLocal);
    EXPECT_TRUE(run.outcome.Sent()) << run.outcome.message;
    EXPECT_EQ(Envelope(run.sent), (std::vector<std::string>{"HELO mail.example.com", "MAIL FROM:<alice@example.com>",
                                                            "RCPT TO:<" + kUnicodeLocal + ">", "DATA"}));
    Options plain;
    plain.bcc = {"erin@b\xFC" "cher.example"};
    EXPECT_NO_THROW(ScriptedControl(2s, plain));
    // Differs from plain only in the switch, so the refusal below comes from the option and not
    // from the bytes alone.
    Options international = plain;
    international.internationalAddresses = true;
    ExpectRefusedAtConstruction(international, "Options::bcc");
    // A Unicode local part passes at construction, since whether the server offers SMTPUTF8 is
    // known only after its EHLO reply.
    international.bcc = {kUnicodeLocal};
    EXPECT_NO_THROW(ScriptedControl(2s, international));
}

// A composed message: header fields in UTF-8 with SMTPUTF8 (read back by Python's email package
// with its UTF-8 policy), the domains in A-labels and encoded words without.
TEST(InternationalAddresses, TheComposedHeaderIsInUtf8WithSmtpUtf8AndInALabelsWithout) {
    Options options;
    options.internationalAddresses = true;
    options.internetMessage = true;
    // The comma means the name has to be a quoted string in the From field; unquoted it would
    // separate two addresses.
    options.fromName = "M\xC3\xBCller, J\xC3\xBCrgen";
    options.cc = {kUnicodeDomain};
    const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
    for (const bool smtpUtf8 : {true, false}) {
        ScriptedControl ctl(2s, options);
        ctl->LocalEmailAddress = kSender;
        // Without SMTPUTF8 a Unicode local part would end the send before there is a message to
        // look at, so that pass uses an address with only its domain in Unicode.
        ctl->RemoteEmailAddress = smtpUtf8 ? kUnicodeLocal : kUnicodeDomain;
        ctl->sendSubject = subject;
        ctl->sendMessage = "Hallo";
        // Two recipients, the To address and the cc.
        ctl.network->AddServer(Server(smtpUtf8 ? "250-SMTPUTF8\r\n250-8BITMIME\r\n" : "250-8BITMIME\r\n", 2));
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle(2s));
        const SendOutcome& outcome = ctl->LastSendOutcome();
        ASSERT_TRUE(outcome.Sent()) << outcome.message;
        const std::string& message = outcome.sentMessage;
        // The script parses the message as sent and returns what it read as JSON. The subject and
        // sender's name must come back the same in both passes, whichever way they were encoded.
        const json read = ReadWithPythonScript(TESSALINE_CHECK_COMPOSED, message, smtpUtf8 ? "--utf8" : "");
        EXPECT_EQ(read["problems"], json::array()) << message;
        EXPECT_EQ(read["subject"], subject);
        EXPECT_EQ(read["from"][0]["name"], options.fromName);
        if (smtpUtf8) {
            // The CRLF on either side pins this to one whole, unfolded header line, with the
            // subject in raw UTF-8.
            EXPECT_NE(message.find("\r\nSubject: " + subject + "\r\n"), std::string::npos) << message;
            EXPECT_NE(message.find("From: \"M\xC3\xBCller, J\xC3\xBCrgen\" <alice@example.com>\r\n"), std::string::npos)
                << message;
            EXPECT_EQ(read["to"][0]["address"], kUnicodeLocal);
            EXPECT_EQ(read["cc"][0]["address"], kUnicodeDomain);
        } else {
            EXPECT_EQ(message.find("\r\nSubject: " + subject), std::string::npos) << "an encoded word: " << message;
            // Without SMTPUTF8 the message must have no byte above 127, so subject and name have
            // to be encoded words and the domains A-labels, as in the envelope.
            EXPECT_FALSE(read["eight_bit"].get<bool>()) << message;
            EXPECT_EQ(read["to"][0]["address"], kALabels);
            EXPECT_EQ(read["cc"][0]["address"], kALabels);
        }
    }
}

}  // namespace
}  // namespace tessaline::testing
