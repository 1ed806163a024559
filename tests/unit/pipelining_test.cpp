// Pipelined retrieval on the scripted network: the commands go out in batches, the replies are
// read in order however they are cut or joined, and the host sees what it sees without
// pipelining: the same table, outcome, deletions and failures.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

const std::string kLogin = "USER alice\r\nPASS secret\r\nSTAT \r\n";

std::string Lines(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + "\r\n";
    return body;
}

// Everything a host can see of one retrieval.
struct Seen {
    std::string error;  // what GetMail threw, "" when it returned
    Integer recNumMess = 0;
    std::vector<std::string> rows;  // each message as SetMessNum shows it
    RetrievalOutcome::State state{};
    int downloaded = 0;
    std::vector<int> deleted;
    std::vector<int> kept;
    std::vector<std::string> trace;  // sorted: pipelined, the same lines go out in another order

    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "error \"" << s.error << "\", " << s.recNumMess << " messages, " << s.deleted.size() << " deleted, "
        << s.kept.size() << " kept";
}

struct Retrieval {
    Seen seen;
    std::error_code code;  // GetMail's error
    std::vector<std::string> writes;
    std::string sent;
};

Retrieval Retrieve(const Script& script, Pipelining pipelining, bool flgDelete = true, Limits limits = {},
                   std::chrono::milliseconds timeout = 2s) {
    Options options;
    options.pipelining = pipelining;
    options.limits = limits;
    ScriptedControl ctl(timeout, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    ctl->FlgDelete = flgDelete;
    ctl->recSubject = "before";
    ctl.network->AddServer(script);
    Retrieval run;
    try {
        ctl->GetMail();
    } catch (const Error& e) {
        run.seen.error = e.what();
        run.code = e.code();
    }
    run.seen.recNumMess = ctl->recNumMess;
    run.seen.rows.push_back(ctl->recSubject + "|" + ctl->recMessage);
    for (int n = 1; n <= ctl->recNumMess; ++n) {
        ctl->SetMessNum(n);
        run.seen.rows.push_back(ctl->recSubject + "|" + ctl->recMessage + "|" + ctl->recCompleteMessage.String());
    }
    const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
    run.seen.state = outcome.state;
    run.seen.downloaded = outcome.downloaded;
    run.seen.deleted = outcome.deleted;
    for (const auto& k : outcome.kept) run.seen.kept.push_back(k.message);
    run.seen.trace = ctl.trace;
    std::sort(run.seen.trace.begin(), run.seen.trace.end());
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    run.writes = ctl.network->Connections().at(0)->writes;
    run.sent = ctl.network->Sent();
    return run;
}

// Where to cut a text made of replies that end at `ends`: at every byte near the start, the
// end and each boundary between two replies (where a terminator or a status line is cut), and
// every so often in between.
std::vector<std::size_t> CutPoints(std::size_t size, const std::vector<std::size_t>& ends) {
    constexpr std::size_t kNear = 12;
    constexpr std::size_t kEvery = 61;
    std::vector<std::size_t> points;
    for (std::size_t at = 1; at < size; ++at) {
        bool near = at <= kNear;
        for (std::size_t end : ends) near = near || (at + kNear >= end && at <= end + kNear);
        if (near || at % kEvery == 0) points.push_back(at);
    }
    return points;
}

// The ways of cutting the script's replies that a test of framing needs: each reply cut
// (CutPoints), every byte a delivery of its own, and the replies of steps first..last joined
// into one delivery, whole and cut at every boundary between two replies and around it.
std::vector<Script> Cuts(const Script& whole, std::size_t first, std::size_t last) {
    std::vector<Script> variants{whole, net::SplitIntoBytes(whole)};
    for (std::size_t step = 0; step < whole.steps.size(); ++step) {
        const std::size_t size = whole.steps[step].reply[0].size();
        for (std::size_t at : CutPoints(size, {size})) variants.push_back(net::CutReply(whole, step, at));
    }
    std::vector<std::size_t> ends;
    std::size_t size = 0;
    for (std::size_t i = first; i <= last; ++i) ends.push_back(size += whole.steps[i].reply[0].size());
    const Script joined = JoinedReplies(whole, first, last);
    variants.push_back(joined);
    for (std::size_t at : CutPoints(size, ends)) variants.push_back(net::CutReply(joined, last, at));
    return variants;
}

struct Mailbox {
    const char* name;
    Pop3Mailbox box;
    std::function<void(Script&)> mangle = [](Script&) {};
};

// Steps of Pop3Server with n messages and deletion: 0 greeting, 1 USER, 2 PASS, 3 STAT,
// 4 .. 3+n TOP, 4+n DELE 0, 5+n .. 4+2n DELE k, 5+2n QUIT.
std::vector<Mailbox> Mailboxes() {
    return {
        {"two messages, one with dotted lines", {{MailText(1), MailText(2, "line\r\n..dot\r\n\r\n")}, true}},
        {"three messages, the second possibly cut by TOP, DELE 3 refused",
         {{MailText(1), MailText(2, Lines(500)), MailText(3)}, true},
         [](Script& s) {
             // No DELE 2: message 2 stays on the server.
             s.steps.erase(s.steps.begin() + 9);
             s.steps[9].reply = {"-ERR locked\r\n"};
         }},
        {"one message, kept", {{MailText(1)}, false}},
    };
}

TEST(Pipelining, EveryCutGivesWhatTheSequentialRetrievalGives) {
    for (const Mailbox& m : Mailboxes()) {
        Script script = Pop3Server(m.box);
        m.mangle(script);
        const Retrieval sequential = Retrieve(script, Pipelining::off, m.box.expectDeletion);
        ASSERT_EQ(sequential.seen.error, "") << m.name;
        const std::size_t n = m.box.messages.size();
        for (const Script& variant : Cuts(script, 4, 3 + n)) {
            Retrieval pipelined = Retrieve(variant, Pipelining::on, m.box.expectDeletion);
            ASSERT_EQ(pipelined.seen, sequential.seen) << m.name;
            ASSERT_EQ(pipelined.sent, sequential.sent) << m.name;
        }
        if (!m.box.expectDeletion) continue;
        // The DELE replies joined and cut as well.
        const std::size_t lastDele = script.steps.size() - 2;
        for (const Script& variant : Cuts(script, 4 + n, lastDele)) {
            Retrieval pipelined = Retrieve(variant, Pipelining::on);
            ASSERT_EQ(pipelined.seen, sequential.seen) << m.name;
        }
    }
}

TEST(Pipelining, CommandsGoOutInBatchesAndOffSendsOneAtATime) {
    Pop3Mailbox box{{MailText(1), MailText(2, Lines(500)), MailText(3)}, true};
    Script script = Pop3Server(box);
    script.steps.erase(script.steps.begin() + 9);  // no DELE 2 for the message TOP may have cut
    const std::vector<std::string> sequential{"USER alice\r\n", "PASS secret\r\n", "STAT \r\n",  "TOP 1 500\r\n",
                                              "TOP 2 500\r\n",  "TOP 3 500\r\n",   "DELE 0\r\n", "DELE 1\r\n",
                                              "DELE 3\r\n",     "QUIT\r\n"};
    EXPECT_EQ(Retrieve(script, Pipelining::off).writes, sequential);
    const std::vector<std::string> pipelined{"USER alice\r\n", "PASS secret\r\n", "STAT \r\n",
                                             "TOP 1 500\r\nTOP 2 500\r\nTOP 3 500\r\n",
                                             "DELE 0\r\nDELE 1\r\nDELE 3\r\n", "QUIT\r\n"};
    EXPECT_EQ(Retrieve(script, Pipelining::on).writes, pipelined);
}

TEST(Pipelining, AutomaticAsksOnceAndPipelinesOnlyWhereTheServerSaysSo) {
    const std::vector<std::string> messages{MailText(1), MailText(2)};
    struct Case {
        const char* name;
        std::string capabilities;
        bool pipelines;
    } cases[] = {
        {"PIPELINING listed", kCapaPipelining, true},
        {"listed in lower case among SASL words", "+OK Capability list follows\r\nSASL PLAIN\r\npipelining\r\n.\r\n", true},
        {"not listed", "+OK\r\nTOP\r\nUSER\r\nX-PIPELINING-NOT\r\n.\r\n", false},
        {"an empty list", "+OK\r\n.\r\n", false},
        {"CAPA refused", "-ERR unknown command\r\n", false},
    };
    for (const Case& c : cases) {
        Pop3Mailbox box{messages, true};
        const Retrieval sequential = Retrieve(Pop3Server(box), Pipelining::off);
        box.capabilities = c.capabilities;
        const Script script = Pop3Server(box);
        std::vector<Script> variants{script, net::SplitIntoBytes(script)};
        for (std::size_t at = 1; at < c.capabilities.size(); ++at) variants.push_back(net::CutReply(script, 1, at));
        for (const Script& variant : variants) {
            Retrieval run = Retrieve(variant, Pipelining::automatic);
            ASSERT_EQ(run.seen.error, "") << c.name;
            EXPECT_EQ(run.sent, Pop3Transcript(box)) << c.name;
            ASSERT_GE(run.writes.size(), 5u) << c.name;
            EXPECT_EQ(run.writes[0], "CAPA\r\n") << c.name;
            EXPECT_EQ(run.writes[4], c.pipelines ? "TOP 1 500\r\nTOP 2 500\r\n" : "TOP 1 500\r\n") << c.name;
            // The same, apart from the CAPA exchange in the trace.
            EXPECT_EQ(run.seen.recNumMess, sequential.seen.recNumMess) << c.name;
            EXPECT_EQ(run.seen.rows, sequential.seen.rows) << c.name;
            EXPECT_EQ(run.seen.deleted, sequential.seen.deleted) << c.name;
        }
    }
}

TEST(Pipelining, FailuresWithCommandsOutstandingDeleteNothing) {
    const Pop3Mailbox box{{MailText(1), MailText(2), MailText(3)}, true};
    // Steps: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4-6 TOP 1-3, 7 DELE 0, 8-10 DELE 1-3, 11 QUIT.
    const std::string tops = "TOP 1 500\r\nTOP 2 500\r\nTOP 3 500\r\n";
    const std::string deles = "DELE 0\r\nDELE 1\r\nDELE 2\r\nDELE 3\r\n";
    Limits small;
    small.message = 1000;
    small.replyLine = 256;
    auto cutAfter = [](std::size_t step, Then then, std::vector<std::string> reply) {
        return [=](Script& s) {
            s.steps.resize(step + 1);
            s.steps.back().reply = reply;
            s.steps.back().then = then;
        };
    };
    struct Case {
        const char* name;
        std::function<void(Script&)> mangle;
        Errc code;
        std::string sent;
        Pipelining pipelining = Pipelining::on;
        Limits limits = {};
    } cases[] = {
        {"TOP 1 refused", [](Script& s) { s.steps[4].reply = {"-ERR no such message\r\n"}; }, Errc::server_refused,
         kLogin + tops + "QUIT\r\n"},
        {"TOP 2 refused, all replies in one delivery",
         [](Script& s) {
             s.steps[5].reply = {"-ERR gone\r\n"};
             s = JoinedReplies(s, 4, 6);
         },
         Errc::server_refused, kLogin + tops + "QUIT\r\n"},
        {"message 2 beyond the size limit",
         [](Script& s) { s.steps[5].reply = {TopReply(MailText(2, std::string(2000, 'b') + "\r\n"))}; },
         Errc::limit_exceeded, kLogin + tops + "QUIT\r\n", Pipelining::on, small},
        {"a lone dot in message 1, its rest taken for the reply to TOP 2",
         [](Script& s) { s.steps[4].reply = {"+OK\r\nSubject: a\r\n\r\nline\r\n.\r\nrest of 1\r\n.\r\n"}; },
         Errc::protocol_error, kLogin + tops + "QUIT\r\n"},
        {"bytes after the last message, no command outstanding",
         [](Script& s) { s.steps[6].reply = {TopReply(MailText(3)) + "+OK extra\r\n"}; }, Errc::protocol_error,
         kLogin + tops + "QUIT\r\n"},
        {"reset in message 2", cutAfter(5, Then::reset, {"+OK\r\nDate: x\r\n"}), Errc::connection_lost,
         kLogin + tops},
        {"closed in message 2", cutAfter(5, Then::close, {"+OK\r\nDate: x\r\n"}), Errc::server_closed, kLogin + tops},
        {"silence in message 3", cutAfter(6, Then::wait, {"+OK\r\nDate: x\r\n"}), Errc::timed_out,
         kLogin + tops + "QUIT\r\n"},
        // DELE commands are out: a QUIT would commit them, so the connection is dropped instead.
        {"DELE 1 answered by no status line, DELE 2 and 3 outstanding",
         [](Script& s) { s.steps[8].reply = {"hello there\r\n"}; }, Errc::protocol_error, kLogin + tops + deles},
        {"silence after DELE 1", cutAfter(8, Then::wait, {"+OK\r\n"}), Errc::timed_out, kLogin + tops + deles},
        {"closed after DELE 2", cutAfter(9, Then::close, {"+OK\r\n"}), Errc::server_closed, kLogin + tops + deles},
        {"CAPA answered by no status line",
         [](Script& s) { s.steps.insert(s.steps.begin() + 1, ScriptStep{"CAPA", {"hello\r\n"}}); },
         Errc::protocol_error, "CAPA\r\nQUIT\r\n", Pipelining::automatic},
        {"a capability list without end",
         [](Script& s) {
             s.steps.insert(s.steps.begin() + 1,
                            ScriptStep{"CAPA", {"+OK\r\n", std::string(3000, 'x'), std::string(3000, 'x')}});
         },
         Errc::limit_exceeded, "CAPA\r\nQUIT\r\n", Pipelining::automatic, small},
    };
    for (const Case& c : cases) {
        Script script = Pop3Server(box);
        c.mangle(script);
        Retrieval run = Retrieve(script, c.pipelining, true, c.limits, 150ms);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.seen.error;
        EXPECT_NE(run.seen.error.find("mail.example.com:110"), std::string::npos) << c.name << ": " << run.seen.error;
        EXPECT_EQ(run.sent, c.sent) << c.name << ": " << run.seen.error;
        EXPECT_EQ(run.seen.state, RetrievalOutcome::State::failed) << c.name;
        EXPECT_TRUE(run.seen.deleted.empty()) << c.name;
        EXPECT_EQ(run.seen.recNumMess, 0) << c.name;
        EXPECT_EQ(run.seen.rows, std::vector<std::string>{"before|"}) << c.name << ": the properties are untouched";
    }
}

// SMTP: where the host asked for EHLO and the server lists PIPELINING, MAIL FROM, RCPT TO and DATA
// go out in one write. Plain EHLO comes from insecureAllowAuthWithoutTls; no password, no AUTH.

Script EhloServer(bool offersPipelining) {
    return Script{Script::Connect::accept,
                  {{"", {"220 mail.example.com ESMTP\r\n"}},
                   {"EHLO mail.example.com",
                    {std::string("250-mail.example.com\r\n") + (offersPipelining ? "250-PIPELINING\r\n" : "") +
                     "250 8BITMIME\r\n"}},
                   {"MAIL FROM:<alice@example.com>", {"250 2.1.0 Ok\r\n"}},
                   {"RCPT TO:<bob@example.org>", {"250 2.1.5 Ok\r\n"}},
                   {"DATA", {"354 End data with <CR><LF>.<CR><LF>\r\n"}},
                   {".", {"250 2.0.0 Ok: queued\r\n"}},
                   {"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close}}};
}

const std::string kEnvelope = "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n";

struct Sending {
    SendOutcome outcome;
    std::vector<std::string> writes;
    std::string sent;
};

Sending Send(const Script& script) {
    Options options;
    options.insecureAllowAuthWithoutTls = true;  // EHLO on a plain connection
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->RemoteEmailAddress = "bob@example.org";
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi Bob";
    ctl.network->AddServer(script);
    ctl->SendMail();
    EXPECT_TRUE(ctl.RunUntilIdle(1s));
    return {ctl->LastSendOutcome(), ctl.network->Connections().at(0)->writes, ctl.network->Sent()};
}

TEST(SmtpPipelining, TheEnvelopeGoesOutInOneWriteOnlyWhereEhloListsPipelining) {
    const std::string message = "Subject: Hello\r\nHi Bob\r\n.\r\n";
    Sending pipelined = Send(EhloServer(true));
    EXPECT_TRUE(pipelined.outcome.Sent()) << pipelined.outcome.message;
    EXPECT_EQ(pipelined.writes,
              (std::vector<std::string>{"EHLO mail.example.com\r\n", kEnvelope, message + "QUIT\r\n"}));
    Sending sequential = Send(EhloServer(false));
    EXPECT_TRUE(sequential.outcome.Sent()) << sequential.outcome.message;
    EXPECT_EQ(sequential.writes,
              (std::vector<std::string>{"EHLO mail.example.com\r\n", "MAIL FROM:<alice@example.com>\r\n",
                                        "RCPT TO:<bob@example.org>\r\n", "DATA\r\n", message, "QUIT\r\n"}));
    EXPECT_EQ(pipelined.sent, sequential.sent);
}

TEST(SmtpPipelining, TheThreeRepliesCutOrJoinedAnywhereGiveTheSameSend) {
    const Script whole = EhloServer(true);
    const std::string expected = "EHLO mail.example.com\r\n" + kEnvelope + "Subject: Hello\r\nHi Bob\r\n.\r\nQUIT\r\n";
    for (const Script& variant : Cuts(whole, 2, 4)) {
        Sending run = Send(variant);
        ASSERT_TRUE(run.outcome.Sent()) << run.outcome.message;
        ASSERT_EQ(run.sent, expected);
    }
}

TEST(SmtpPipelining, EveryReplyIsReadAndTheFirstRefusalIsReported) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // to MAIL FROM, RCPT TO, DATA
        std::string after;                 // what the control sends after the three
        const char* message;
    } cases[] = {
        {"MAIL FROM refused", {"550 5.1.8 bad sender\r\n", "503 5.5.1 need MAIL\r\n", "503 5.5.1 need RCPT\r\n"},
         "QUIT\r\n", "mail.example.com:25 refused MAIL FROM: 550 5.1.8 bad sender"},
        {"RCPT TO refused", {"250 Ok\r\n", "550 5.1.1 no such user\r\n", "554 5.5.1 no valid recipients\r\n"},
         "QUIT\r\n", "mail.example.com:25 refused RCPT TO: 550 5.1.1 no such user"},
        // A DATA accepted all the same gets an empty message: the text never goes out.
        {"RCPT TO refused, DATA accepted", {"250 Ok\r\n", "550 5.1.1 no such user\r\n", "354 go ahead\r\n"},
         ".\r\nQUIT\r\n", "mail.example.com:25 refused RCPT TO: 550 5.1.1 no such user"},
        {"DATA refused", {"250 Ok\r\n", "250 Ok\r\n", "451 4.3.0 try later\r\n"}, "QUIT\r\n",
         "mail.example.com:25 refused DATA: 451 4.3.0 try later"},
    };
    for (const Case& c : cases) {
        Script script = EhloServer(true);
        for (std::size_t i = 0; i < 3; ++i) script.steps[2 + i].reply = {c.replies[i]};
        script.steps[5].reply = {"554 5.5.1 no valid recipients\r\n"};  // to the lone "."
        if (c.after == "QUIT\r\n") script.steps.erase(script.steps.begin() + 5);
        for (const Script& variant : {script, JoinedReplies(script, 2, 4)}) {
            Sending run = Send(variant);
            EXPECT_EQ(run.outcome.state, SendOutcome::State::failed) << c.name;
            EXPECT_EQ(run.outcome.code, Errc::server_refused) << c.name;
            EXPECT_EQ(run.outcome.message, c.message) << c.name;
            EXPECT_EQ(run.sent, "EHLO mail.example.com\r\n" + kEnvelope + c.after) << c.name;
        }
    }
}

// BDAT (CHUNKING): where the host asks for chunking and the EHLO reply lists CHUNKING, the message
// goes out as "BDAT <length> LAST" and its text as it is: line ends made CR LF, no dot added, no
// final ".". Pipelined, the envelope, the chunk and QUIT are one write.

// `.hidden` and `..two` would be dot-stuffed for DATA; the lone LF becomes CR LF in both.
constexpr const char* kDottedMessage = ".hidden\n..two\r\nend";
const std::string kChunk = "Subject: Hello\r\n.hidden\r\n..two\r\nend\r\n";
const std::string kBdat = "BDAT " + std::to_string(kChunk.size()) + " LAST\r\n";

Script ChunkingServer(bool pipelining, const char* bdatReply = "250 2.0.0 Ok: queued\r\n") {
    Script script = EhloServer(pipelining);
    script.steps[1].reply = {std::string("250-mail.example.com\r\n") + (pipelining ? "250-PIPELINING\r\n" : "") +
                             "250-CHUNKING\r\n250 8BITMIME\r\n"};
    script.steps[4] = {"BDAT " + std::to_string(kChunk.size()) + " LAST", {bdatReply}};
    script.steps.erase(script.steps.begin() + 5);  // no "."
    return script;
}

Sending SendChunked(const Script& script, Chunking chunking, bool ehlo = true) {
    Options options;
    options.insecureAllowAuthWithoutTls = ehlo;
    options.chunking = chunking;
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->RemoteEmailAddress = "bob@example.org";
    ctl->sendSubject = "Hello";
    ctl->sendMessage = kDottedMessage;
    ctl.network->AddServer(script);
    ctl->SendMail();
    EXPECT_TRUE(ctl.RunUntilIdle(1s));
    return {ctl->LastSendOutcome(), ctl.network->Connections().at(0)->writes, ctl.network->Sent()};
}

TEST(SmtpChunking, TheMessageGoesOutUnstuffedAfterBdatWhereEhloListsChunking) {
    const std::string mail = "MAIL FROM:<alice@example.com>\r\n", rcpt = "RCPT TO:<bob@example.org>\r\n";
    Sending pipelined = SendChunked(ChunkingServer(true), Chunking::automatic);
    EXPECT_TRUE(pipelined.outcome.Sent()) << pipelined.outcome.message;
    EXPECT_EQ(pipelined.outcome.message, "mail.example.com:25 accepted the message: 250 2.0.0 Ok: queued");
    EXPECT_EQ(pipelined.writes,
              (std::vector<std::string>{"EHLO mail.example.com\r\n", mail + rcpt + kBdat + kChunk + "QUIT\r\n"}));

    // Without PIPELINING each command waits for the reply before it; the chunk goes with its BDAT.
    Sending sequential = SendChunked(ChunkingServer(false), Chunking::automatic);
    EXPECT_TRUE(sequential.outcome.Sent()) << sequential.outcome.message;
    EXPECT_EQ(sequential.writes,
              (std::vector<std::string>{"EHLO mail.example.com\r\n", mail, rcpt, kBdat + kChunk, "QUIT\r\n"}));
}

// Chunking off, or a server that does not list CHUNKING, or a conversation that says HELO: DATA
// with the dots, byte for byte what is sent without the option.
TEST(SmtpChunking, DataAsBeforeWhereChunkingIsNotBothAskedForAndListed) {
    const std::string stuffed = "Subject: Hello\r\n..hidden\r\n...two\r\nend\r\n.\r\n";
    Script listed = EhloServer(true);
    listed.steps[1].reply = {"250-mail.example.com\r\n250-PIPELINING\r\n250 CHUNKING\r\n"};
    Sending off = SendChunked(listed, Chunking::off);
    Sending unlisted = SendChunked(EhloServer(true), Chunking::automatic);
    for (const Sending* run : {&off, &unlisted}) {
        EXPECT_TRUE(run->outcome.Sent()) << run->outcome.message;
        EXPECT_EQ(run->sent, "EHLO mail.example.com\r\n" + kEnvelope + stuffed + "QUIT\r\n");
    }
    Script helo = AcceptingServer();
    helo.steps[1].reply = {"250-mail.example.com\r\n250-PIPELINING\r\n250 CHUNKING\r\n"};
    const Sending plain = SendChunked(helo, Chunking::off, false);
    const Sending asked = SendChunked(helo, Chunking::automatic, false);
    EXPECT_TRUE(asked.outcome.Sent()) << asked.outcome.message;
    EXPECT_EQ(asked.writes, plain.writes);
    EXPECT_EQ(asked.sent.find("HELO mail.example.com\r\n" + kEnvelope + stuffed + "QUIT\r\n"), 0u) << asked.sent;
}

// A refused chunk fails the send with the server's words; the envelope's first refusal, where
// there is one, is what the host hears, and the server always gets its QUIT.
TEST(SmtpChunking, ARefusedBdatOrEnvelopeFailsTheSend) {
    struct Case {
        const char* name;
        bool pipelining;
        std::size_t refusedStep;  // of ChunkingServer: 2 MAIL FROM, 3 RCPT TO, 4 BDAT
        const char* refusal;
        std::string sent;  // after EHLO
        const char* message;
    } cases[] = {
        {"BDAT refused", false, 4, "552 5.3.4 message too big\r\n",
         "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n" + kBdat + kChunk + "QUIT\r\n",
         "mail.example.com:25 refused BDAT: 552 5.3.4 message too big"},
        {"BDAT refused, pipelined", true, 4, "552 5.3.4 message too big\r\n",
         "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n" + kBdat + kChunk + "QUIT\r\n",
         "mail.example.com:25 refused BDAT: 552 5.3.4 message too big"},
        {"RCPT TO refused", false, 3, "550 5.1.1 no such user\r\n",
         "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nQUIT\r\n",
         "mail.example.com:25 refused RCPT TO: 550 5.1.1 no such user"},
        // The chunk is out already: the server refuses it too, and that is not what went wrong.
        {"RCPT TO refused, pipelined", true, 3, "550 5.1.1 no such user\r\n",
         "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n" + kBdat + kChunk + "QUIT\r\n",
         "mail.example.com:25 refused RCPT TO: 550 5.1.1 no such user"},
    };
    for (const Case& c : cases) {
        Script script = ChunkingServer(c.pipelining);
        script.steps[c.refusedStep].reply = {c.refusal};
        if (c.pipelining && c.refusedStep == 3) script.steps[4].reply = {"554 5.5.1 no valid recipients\r\n"};
        if (!c.pipelining && c.refusedStep == 3) script.steps.erase(script.steps.begin() + 4);
        for (const Script& variant : {script, c.pipelining ? JoinedReplies(script, 2, 5) : script}) {
            Sending run = SendChunked(variant, Chunking::automatic);
            EXPECT_EQ(run.outcome.state, SendOutcome::State::failed) << c.name;
            EXPECT_EQ(run.outcome.code, Errc::server_refused) << c.name;
            EXPECT_EQ(run.outcome.message, c.message) << c.name;
            EXPECT_EQ(run.sent, "EHLO mail.example.com\r\n" + c.sent) << c.name;
        }
    }
}

// With the chunk out alongside the envelope a 220 is no new greeting: starting over would send the
// message a second time.
TEST(SmtpChunking, A220WhileAPipelinedChunkIsOutStartsNothingOver) {
    Script script = ChunkingServer(true);
    script.steps[2].reply = {"220 mail.example.com ESMTP again\r\n"};
    Sending run = SendChunked(script, Chunking::automatic);
    EXPECT_EQ(run.outcome.code, Errc::protocol_error) << run.outcome.message;
    EXPECT_EQ(run.sent.find("EHLO"), run.sent.rfind("EHLO")) << run.sent;
    EXPECT_EQ(run.sent.find(kChunk), run.sent.rfind(kChunk)) << run.sent;
}

}  // namespace
}  // namespace tessaline::testing
