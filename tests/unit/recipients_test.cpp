// Several recipients (Options::alsoTo, cc, bcc) and the reply fields (inReplyTo, references,
// messageId) on the scripted network: the envelope on the wire, sequential and pipelined, a
// refused recipient, the fields of the composed message as Python's email package reads them,
// and the checks of what the host gives.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include <tessaline/error.hpp>

#include "common/text.hpp"

#include "tests/support/python_reader.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using nlohmann::json;
using Then = ScriptStep::Then;

const std::vector<std::string> kAlsoTo{"carol@example.org"};
const std::vector<std::string> kCc{"dave@example.net"};
const std::vector<std::string> kBcc{"erin@example.com"};
const std::vector<std::string> kEveryone{kRecipient, "carol@example.org", "dave@example.net", "erin@example.com"};

Options WithRecipients(Options options = {}) {
    options.alsoTo = kAlsoTo;
    options.cc = kCc;
    options.bcc = kBcc;
    return options;
}

std::string Rcpt(const std::string& address) { return "RCPT TO:<" + address + ">\r\n"; }

// A server that accepts every recipient, except that `refusals` maps a recipient to its reply.
// extensions: "" says HELO; otherwise EHLO's reply lines.
Script Server(const std::string& extensions, const std::map<std::string, std::string>& refusals = {},
              bool chunking = false) {
    const std::string host = "mail.example.com";
    Script script{Script::Connect::accept, {{"", {"220 " + host + " ESMTP\r\n"}}}};
    if (extensions.empty()) {
        script.steps.push_back({"HELO " + host, {"250 " + host + "\r\n"}});
    } else {
        script.steps.push_back({"EHLO " + host, {"250-" + host + "\r\n" + extensions + "250 HELP\r\n"}});
    }
    script.steps.push_back({std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}});
    // One after the other, the control asks for no recipient after a refused one.
    const bool pipelines = extensions.find("PIPELINING") != std::string::npos;
    bool refused = false;
    for (const std::string& address : kEveryone) {
        if (refused && !pipelines) break;
        const auto refusal = refusals.find(address);
        refused = refused || refusal != refusals.end();
        script.steps.push_back({"RCPT TO:<" + address + ">", {refusal == refusals.end() ? "250 2.1.5 Ok\r\n" : refusal->second}});
    }
    if (!refused && chunking) {
        script.steps.push_back({"BDAT", {"250 2.0.0 Ok: queued\r\n"}});
        script.steps.back().afterAnyLine = true;
    } else if (!refused) {
        script.steps.push_back({"DATA", {"354 go ahead\r\n"}});
        script.steps.push_back({".", {"250 2.0.0 Ok: queued\r\n"}});
    }
    script.steps.push_back({"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close});
    return script;
}

struct Sending {
    SendOutcome outcome;
    std::vector<std::string> writes;
    std::string sent;
};

Sending Send(const Script& script, Options options) {
    ScriptedControl ctl(2s, std::move(options));
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi all";
    ctl.network->AddServer(script);
    ctl->SendMail();
    EXPECT_TRUE(ctl.RunUntilIdle(2s));
    if (ctl.network->Connections().empty()) return {ctl->LastSendOutcome(), {}, {}};
    return {ctl->LastSendOutcome(), ctl.network->Connections().at(0)->writes, ctl.network->Sent()};
}

const std::string kMail = std::string("MAIL FROM:<") + kSender + ">\r\n";
const std::string kAllRcpts = Rcpt(kRecipient) + Rcpt("carol@example.org") + Rcpt("dave@example.net") + Rcpt("erin@example.com");
const std::string kBare = "Subject: Hello\r\nHi all\r\n";

// Each recipient gets its RCPT TO, the sendTo first: one after the other on a HELO conversation;
// pipelined, all with MAIL FROM in one write, and the message only after their replies.
TEST(SeveralRecipients, OneRcptEachSequentialOrPipelined) {
    Options ehlo = WithRecipients();
    ehlo.insecureAllowAuthWithoutTls = true;  // EHLO on a plain connection, no password to give
    Options chunked = ehlo;
    chunked.chunking = Chunking::automatic;
    struct Case {
        const char* label;
        Script server;
        Options options;
        std::vector<std::string> writes;
    } cases[] = {
        {"HELO", Server(""), WithRecipients(),
         {"HELO mail.example.com\r\n", kMail, Rcpt(kRecipient), Rcpt("carol@example.org"), Rcpt("dave@example.net"),
          Rcpt("erin@example.com"), "DATA\r\n", kBare + ".\r\n", "QUIT\r\n"}},
        {"EHLO without PIPELINING", Server("250-8BITMIME\r\n"), ehlo,
         {"EHLO mail.example.com\r\n", kMail, Rcpt(kRecipient), Rcpt("carol@example.org"), Rcpt("dave@example.net"),
          Rcpt("erin@example.com"), "DATA\r\n", kBare + ".\r\n", "QUIT\r\n"}},
        {"PIPELINING", Server("250-PIPELINING\r\n"), ehlo,
         {"EHLO mail.example.com\r\n", kMail + kAllRcpts, "DATA\r\n", kBare + ".\r\nQUIT\r\n"}},
        {"PIPELINING and CHUNKING", Server("250-PIPELINING\r\n250-CHUNKING\r\n", {}, true), chunked,
         {"EHLO mail.example.com\r\n", kMail + kAllRcpts, "BDAT 24 LAST\r\n" + kBare + "QUIT\r\n"}},
    };
    for (const Case& c : cases) {
        const Sending run = Send(c.server, c.options);
        EXPECT_TRUE(run.outcome.Sent()) << c.label << ": " << run.outcome.message;
        EXPECT_EQ(run.writes, c.writes) << c.label;
        EXPECT_EQ(run.outcome.sentMessage, "") << c.label << ": the bare message is no internet message";
    }
}

// A server that greets again in the middle starts the conversation over: every recipient then
// gets its RCPT TO once more, from the first, and none past the last.
TEST(SeveralRecipients, AGreetingInTheMiddleStartsTheRecipientsOver) {
    const std::string host = "mail.example.com";
    Script server{Script::Connect::accept, {{"", {"220 " + host + " ESMTP\r\n"}}}};
    server.steps.push_back({"HELO " + host, {"250 " + host + "\r\n"}});
    server.steps.push_back({std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}});
    server.steps.push_back({"RCPT TO:<" + std::string(kRecipient) + ">", {"220 " + host + " again\r\n"}});
    server.steps.push_back({"HELO " + host, {"250 " + host + "\r\n"}});
    server.steps.push_back({std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}});
    for (const std::string& address : kEveryone) server.steps.push_back({"RCPT TO:<" + address + ">", {"250 2.1.5 Ok\r\n"}});
    server.steps.push_back({"DATA", {"354 go ahead\r\n"}});
    server.steps.push_back({".", {"250 2.0.0 Ok: queued\r\n"}});
    server.steps.push_back({"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close});
    const Sending run = Send(server, WithRecipients());
    EXPECT_TRUE(run.outcome.Sent()) << run.outcome.message;
    const std::vector<std::string> writes = {"HELO mail.example.com\r\n", kMail, Rcpt(kRecipient),
                                             "HELO mail.example.com\r\n", kMail, Rcpt(kRecipient),
                                             Rcpt("carol@example.org"), Rcpt("dave@example.net"),
                                             Rcpt("erin@example.com"), "DATA\r\n", kBare + ".\r\n", "QUIT\r\n"};
    EXPECT_EQ(run.writes, writes);
}

// One refused recipient ends the send before the message: nothing goes to anyone, and the
// outcome names the address and the server's reply.
TEST(SeveralRecipients, ARefusedRecipientStopsTheSendBeforeTheMessage) {
    Options ehlo = WithRecipients();
    ehlo.insecureAllowAuthWithoutTls = true;
    const std::string refusal = "550 5.1.1 <dave@example.net>: Recipient address rejected\r\n";
    struct Case {
        const char* label;
        Script server;
        Options options;
        std::string sent;  // after the greeting's answer
    } cases[] = {
        {"sequential", Server("", {{"dave@example.net", refusal}}), WithRecipients(),
         kMail + Rcpt(kRecipient) + Rcpt("carol@example.org") + Rcpt("dave@example.net") + "QUIT\r\n"},
        {"pipelined", Server("250-PIPELINING\r\n", {{"dave@example.net", refusal}}), ehlo, kMail + kAllRcpts + "QUIT\r\n"},
        // The first refusal is the one named; the later one is read, and changes nothing.
        {"pipelined, two refused",
         Server("250-PIPELINING\r\n", {{"carol@example.org", "450 4.2.0 mailbox full\r\n"}, {"dave@example.net", refusal}}),
         ehlo, kMail + kAllRcpts + "QUIT\r\n"},
    };
    for (const Case& c : cases) {
        const Sending run = Send(c.server, c.options);
        EXPECT_EQ(run.outcome.state, SendOutcome::State::failed) << c.label;
        EXPECT_EQ(run.outcome.code, Errc::server_refused) << c.label;
        EXPECT_TRUE(run.sent.ends_with(c.sent)) << c.label << ":\n" << run.sent;
        EXPECT_EQ(run.sent.find("DATA"), std::string::npos) << c.label;
        const bool two = std::string(c.label).ends_with("two refused");
        const std::string named = two ? "carol@example.org" : "dave@example.net";
        EXPECT_NE(run.outcome.message.find("refused the recipient " + named), std::string::npos)
            << c.label << ": " << run.outcome.message;
        EXPECT_NE(run.outcome.message.find("went to no one"), std::string::npos) << run.outcome.message;
        EXPECT_EQ(run.outcome.serverReply, two ? "450 4.2.0 mailbox full" : text::WithoutLineEnd(refusal)) << c.label;
        EXPECT_EQ(run.outcome.sentMessage, "") << c.label;
    }
}

// The replies a conversation may take grow with its recipients: a list of hundreds is no server
// that makes no progress.
TEST(SeveralRecipients, AsManyRecipientsAsTheHostGives) {
    Options options;
    options.limits.smtpReplies = 20;
    Script server = AcceptingServer();
    for (int i = 0; i < 150; ++i) {
        const std::string address = "member" + std::to_string(i) + "@list.example.org";
        options.bcc.push_back(address);
        server.steps.insert(server.steps.begin() + 4 + i, ScriptStep{"RCPT TO:<" + address + ">", {"250 2.1.5 Ok\r\n"}});
    }
    const Sending run = Send(server, options);
    EXPECT_TRUE(run.outcome.Sent()) << run.outcome.message;
    EXPECT_NE(run.sent.find("RCPT TO:<member149@list.example.org>\r\nDATA\r\n"), std::string::npos);
}

// The data of a send as the server stores it: between DATA's line and the final ".", unstuffed.
std::string Unstuffed(const std::string& sent) {
    const std::size_t begin = sent.find("DATA\r\n");
    const std::size_t end = sent.rfind("\r\n.\r\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    std::string data = sent.substr(begin + 6, end + 2 - begin - 6), out;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t next = data.find("\r\n", at);
        next = next == std::string::npos ? data.size() : next + 2;
        std::string line = data.substr(at, next - at);
        if (line.starts_with(".")) line.erase(0, 1);
        out += line;
        at = next;
    }
    return out;
}

// To lists the sendTo and alsoTo, Cc the cc; the bcc is in no field. The reply fields and the
// Message-ID given are the message's, and sentMessage is the message as the server got it.
TEST(SeveralRecipients, TheComposedMessageNamesToAndCcAndTheThreadButNeverBcc) {
    Options options = WithRecipients();
    options.internetMessage = true;
    options.messageId = "queued-1@example.com";
    options.inReplyTo = "parent@example.org";
    // Enough ids that References must be folded to keep within 998 octets a line.
    for (int i = 0; i < 40; ++i) options.references.push_back("thread-" + std::to_string(i) + "-0123456789abcdef@example.org");
    options.references.push_back("parent@example.org");
    const Sending run = Send(Server(""), options);
    ASSERT_TRUE(run.outcome.Sent()) << run.outcome.message;
    EXPECT_EQ(run.outcome.messageId, "queued-1@example.com");
    const std::string stored = Unstuffed(run.sent);
    EXPECT_EQ(run.outcome.sentMessage, stored);
    EXPECT_EQ(stored.find("erin@example.com"), std::string::npos) << stored;

    const json read = ReadWithPythonScript(TESSALINE_CHECK_COMPOSED, stored);
    EXPECT_EQ(read["problems"], json::array());
    EXPECT_EQ(read["to"], json::parse(R"([{"name":"","address":"bob@example.org"},
                                          {"name":"","address":"carol@example.org"}])"));
    EXPECT_EQ(read["cc"], json::parse(R"([{"name":"","address":"dave@example.net"}])"));
    EXPECT_FALSE(read["bcc_present"].get<bool>());
    EXPECT_EQ(read["message_id"], "<queued-1@example.com>");
    EXPECT_EQ(read["in_reply_to"], "<parent@example.org>");
    json references = json::array();
    for (const std::string& id : options.references) references.push_back("<" + id + ">");
    EXPECT_EQ(read["references"], references);
}

// Without the new options the message has no Cc, In-Reply-To or References, and a new id; a
// failed send keeps no sentMessage.
TEST(SeveralRecipients, WithoutThemTheMessageIsAsBeforeAndAFailureKeepsNoText) {
    Options options;
    options.internetMessage = true;
    const Sending sent = Send(AcceptingServer(), options);
    ASSERT_TRUE(sent.outcome.Sent()) << sent.outcome.message;
    const json read = ReadWithPythonScript(TESSALINE_CHECK_COMPOSED, sent.outcome.sentMessage);
    EXPECT_EQ(read["problems"], json::array());
    EXPECT_TRUE(read["cc"].is_null());
    EXPECT_TRUE(read["in_reply_to"].is_null());
    EXPECT_TRUE(read["references"].is_null());
    EXPECT_EQ(sent.sent.find("RCPT TO:<carol"), std::string::npos);

    Script refusing = AcceptingServer();
    refusing.steps[5].reply = {"554 5.7.1 rejected\r\n"};  // the message itself
    const Sending failed = Send(refusing, options);
    EXPECT_EQ(failed.outcome.state, SendOutcome::State::failed);
    EXPECT_FALSE(failed.outcome.messageId.empty());
    EXPECT_EQ(failed.outcome.sentMessage, "");
}

// What would change a command or a field is refused when the control is made, naming it.
TEST(SeveralRecipients, AddressesAndIdsAreCheckedWhenTheControlIsMade) {
    struct Case {
        const char* field;
        std::string value;
    } cases[] = {
        {"alsoTo", "carol"},        {"alsoTo", "carol@"},          {"cc", "@example.org"},
        {"cc", "a@b@example.org"},  {"bcc", "erin@example.com\r\nRCPT TO:<x@y>"},
        {"bcc", "erin @example.com"}, {"alsoTo", "<carol@example.org>"}, {"cc", "a@b,c@d"},
        {"cc", std::string("a@b\0c", 5)}, {"messageId", "no-at-sign"}, {"inReplyTo", "<p@example.org>"},
        {"references", "a b@example.org"}, {"messageId", "x@y\r\nBcc: z@w"},
    };
    for (const Case& c : cases) {
        Options options;
        const std::string field = c.field;
        if (field == "alsoTo") options.alsoTo = {"fine@example.org", c.value};
        if (field == "cc") options.cc = {c.value};
        if (field == "bcc") options.bcc = {c.value};
        if (field == "messageId") options.messageId = c.value;
        if (field == "inReplyTo") options.inReplyTo = c.value;
        if (field == "references") options.references = {"fine@example.org", c.value};
        try {
            ScriptedControl ctl(2s, options);
            ADD_FAILURE() << field << " \"" << c.value << "\" was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::invalid_argument) << c.value;
            const std::string what = e.what();
            EXPECT_NE(what.find("Options::" + field), std::string::npos) << what;
            EXPECT_NE(what.find("\"" + c.value.substr(0, 3)), std::string::npos) << what;
            EXPECT_EQ(what.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << what;
            EXPECT_TRUE(what.ends_with("angle brackets") || what.ends_with("bracket")) << what;
        }
    }
}

// Between sends, a host with one control changes the recipients and the reply fields; during a
// send it cannot, and an address refused changes nothing.
TEST(SeveralRecipients, SettersChangeTheNextSendAndRefuseWhatTheOptionsWould) {
    Options options;
    options.internetMessage = true;
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->SetRecipients(kAlsoTo, kCc, kBcc);
    ctl->SetReplyFields("again@example.com", "parent@example.org", {"parent@example.org"});
    EXPECT_THROW(ctl->SetRecipients({"no address"}, {}, {}), Error);
    EXPECT_THROW(ctl->SetReplyFields("<bad@id>", "", {}), Error);
    ctl.network->AddServer(Server(""));
    ctl->SendMail();
    try {
        ctl->SetRecipients({}, {}, {});
        ADD_FAILURE() << "SetRecipients during a send";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Errc::busy);
    }
    EXPECT_THROW(ctl->SetReplyFields("", "", {}), Error);
    ASSERT_TRUE(ctl.RunUntilIdle());
    ASSERT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    EXPECT_NE(ctl.network->Sent().find(kAllRcpts), std::string::npos);
    EXPECT_EQ(ctl->LastSendOutcome().messageId, "again@example.com");
    EXPECT_NE(ctl->LastSendOutcome().sentMessage.find("In-Reply-To: <parent@example.org>"), std::string::npos);

    ctl->SetRecipients({}, {}, {});
    ctl->SetReplyFields("", "", {});
    ctl.network->AddServer(AcceptingServer());
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    ASSERT_TRUE(ctl->LastSendOutcome().Sent()) << ctl->LastSendOutcome().message;
    EXPECT_NE(ctl->LastSendOutcome().messageId, "again@example.com");
    EXPECT_EQ(ctl->LastSendOutcome().sentMessage.find("In-Reply-To"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::testing
