// Servers that break the rules: every case ends in a named outcome, bounded in time and memory,
// and nothing is deleted that the host did not get.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "socket/framing.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// Compared byte for byte with what the control sends, so the space after STAT counts. Rows whose
// server fails before STAT spell out their own shorter text instead.
const std::string kLogin = "USER alice\r\nPASS secret\r\nSTAT \r\n";

std::string LfLines(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + "\n";
    return body + "\r\n";
}

// One row: a change to the well-behaved script, the error it must lead to, and the exact bytes the
// control may send up to that point.
struct Hostile {
    const char* name;
    std::function<void(Script&)> mangle;  // what the server does instead of Pop3Server's script
    Errc code;                             // {} for a retrieval that succeeds
    std::string sent;                      // everything the control sends
    // Rows that leave this out run with the default limits, so only the rows about size name the
    // small ones.
    Limits limits = {};
};

// Each failure must surface as an Error with the row's code. The expected bytes carry the promise
// about deletions: a DELE or QUIT too many changes them and fails the row.
TEST(HostilePop3, EveryCaseEndsNamedAndDeletesNothingUnseen) {
    const Pop3Mailbox box{{MailText(1), MailText(2)}, true};
    // Steps of Pop3Server: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP 1, 5 TOP 2, 6 DELE 0, 7 DELE 1, 8 DELE 2, 9 QUIT.
    const std::string tops = "TOP 1 500\r\nTOP 2 500\r\n";
    // Low enough for short fixtures to cross: the 3,000 character lines exceed 1,024, and the body
    // of 2,000 characters exceeds 1,000.
    Limits small;
    small.replyLine = 1024;
    small.message = 1000;
    // Each string in a reply is a delivery of its own, which decides how far the control gets.
    // With the rest of message 1 in the same delivery it stops after TOP 1; with the rest in a
    // second one, TOP 2 has already gone out. The rows that fail at a DELE expect no QUIT, because
    // a POP3 server carries out its marked deletions at QUIT; rows that fail earlier still end
    // with QUIT.
    Hostile cases[] = {
        {"a lone dot in a body, the rest in the same delivery",
         [](Script& s) { s.steps[4].reply = {"+OK\r\nSubject: a\r\n\r\nline\r\n.\r\nrest of 1\r\n.\r\n"}; },
         Errc::protocol_error, kLogin + "TOP 1 500\r\nQUIT\r\n"},
        {"the rest of a message after its terminator, in a delivery of its own",
         [](Script& s) { s.steps[4].reply = {"+OK\r\nSubject: a\r\n\r\nline\r\n.\r\n", "rest of 1\r\n.\r\n"}; },
         Errc::protocol_error, kLogin + tops + "QUIT\r\n"},
        {"a TOP refused in lower case", [](Script& s) { s.steps[5].reply = {"-err no such message\r\n"}; },
         Errc::server_refused, kLogin + tops + "QUIT\r\n"},
        {"a STAT count below zero", [](Script& s) { s.steps[3].reply = {"+OK -5 0\r\n"}; }, Errc::protocol_error,
         kLogin + "QUIT\r\n"},
        {"a STAT count in words", [](Script& s) { s.steps[3].reply = {"+OK lots of mail\r\n"}; }, Errc::protocol_error,
         kLogin + "QUIT\r\n"},
        {"a refusal of PASS that quotes +OK", [](Script& s) { s.steps[2].reply = {"-ERR wrong password, expected +OK\r\n"}; },
         Errc::server_refused, "USER alice\r\nPASS secret\r\nQUIT\r\n"},
        {"a DELE answered by no status line", [](Script& s) { s.steps[7].reply = {"hello there\r\n"}; },
         Errc::protocol_error, kLogin + tops + "DELE 0\r\nDELE 1\r\n"},
        {"an endless greeting line", [](Script& s) { s.steps[0].reply = {std::string(3000, 'x')}; },
         Errc::limit_exceeded, "QUIT\r\n", small},
        {"an over-long greeting line that came whole", [](Script& s) { s.steps[0].reply = {"+OK " + std::string(3000, 'x') + "\r\n"}; },
         Errc::limit_exceeded, "QUIT\r\n", small},
        {"an over-long TOP status line that came whole",
         [](Script& s) { s.steps[4].reply = {"+OK " + std::string(3000, 'x') + "\r\nSubject: a\r\n\r\n.\r\n"}; },
         Errc::limit_exceeded, kLogin + "TOP 1 500\r\nQUIT\r\n", small},
        {"a DELE answered by no status line, then +OK in the same delivery",
         [](Script& s) { s.steps[7].reply = {"hello there\r\n+OK\r\n"}; }, Errc::protocol_error,
         kLogin + tops + "DELE 0\r\nDELE 1\r\n"},
        {"DELE 0 answered by no status line", [](Script& s) { s.steps[6].reply = {"hello there\r\n"}; },
         Errc::protocol_error, kLogin + tops + "DELE 0\r\n"},
        {"a message beyond the size limit",
         [](Script& s) { s.steps[4].reply = {TopReply(MailText(1, std::string(2000, 'b') + "\r\n"))}; },
         Errc::limit_exceeded, kLogin + "TOP 1 500\r\nQUIT\r\n", small},
    };
    for (const Hostile& c : cases) {
        // Options, control and script are built anew for each row, so no limit, connection or
        // changed reply carries over into the next.
        Options options;
        options.limits = c.limits;
        ScriptedControl ctl(2s, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        // Deletion is switched on in all rows; otherwise the absence of a DELE after a failed TOP
        // or STAT would prove nothing.
        ctl->FlgDelete = true;
        Script script = Pop3Server(box);
        c.mangle(script);
        ctl.network->AddServer(script);
        try {
            ctl->GetMail();
            // Reached only when GetMail returns normally. The failure does not end the loop, so
            // the checks below and the remaining rows still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
            // The message must name the host and port, so that a user can tell which server
            // misbehaved.
            EXPECT_NE(std::string(e.what()).find("mail.example.com:110"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.name;
        EXPECT_EQ(ctl->LastRetrievalOutcome().state, RetrievalOutcome::State::failed) << c.name;
        // A retrieval that ends by throwing must clear the busy flag too, not only one that
        // returns.
        EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << c.name;
    }
}

// A refused deletion, unlike the broken replies above, is no error: GetMail returns, the state is
// done, and the messages still on the server are listed with a reason each.
TEST(HostilePop3, RefusedDeletionsAreReportedAndTheMessagesStillShown) {
    // Message 3 has far more lines than the 500 that TOP asks for, so the control cannot know that
    // it got the whole of it.
    const Pop3Mailbox box{{MailText(1), MailText(2), MailText(3, LfLines(2000))}, true};
    struct Case {
        const char* name;
        std::function<void(Script&)> mangle;
        // Message numbers as the server counts them, from 1. In the second row both DELEs were
        // accepted, but the refused QUIT means that nothing was deleted, so messages 1 and 2 move
        // to the kept list.
        std::vector<int> deleted;
        std::vector<int> kept;
        std::vector<std::string> reasons;  // a part of each kept message's reason
    } cases[] = {
        {"DELE 1 refused", [](Script& s) { s.steps[8].reply = {"-ERR locked\r\n"}; }, {2}, {1, 3},
         {"refused DELE: -ERR locked", "may have been cut"}},
        {"QUIT after DELE refused", [](Script& s) { s.steps.back().reply = {"-ERR could not delete\r\n"}; }, {}, {1, 2, 3},
         {"refused QUIT", "refused QUIT", "may have been cut"}},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl;
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        ctl->FlgDelete = true;
        Script script = Pop3Server(box);
        // Message 3 is 2,000 LF lines: TOP may have cut it, so no DELE 3 is asked for.
        script.steps.erase(script.steps.begin() + 10);
        // Has to follow the erase. With three messages the steps are greeting, USER, PASS, STAT,
        // three TOPs, then DELE 0 at 7, DELE 1 at 8, DELE 2 at 9 and, once DELE 3 is gone, QUIT at
        // 10.
        c.mangle(script);
        ctl.network->AddServer(script);
        // An assertion that ends the test, since the outcome read below would say nothing about
        // deletions after a throw.
        ASSERT_NO_THROW(ctl->GetMail()) << c.name;
        EXPECT_EQ(ctl->recNumMess, 3) << c.name;
        // Both rows send the same bytes: a refused DELE 1 does not stop DELE 2 or the QUIT that
        // makes the accepted deletions take effect.
        EXPECT_EQ(ctl.network->Sent(), kLogin + "TOP 1 500\r\nTOP 2 500\r\nTOP 3 500\r\nDELE 0\r\nDELE 1\r\nDELE 2\r\nQUIT\r\n")
            << c.name;
        const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
        EXPECT_EQ(outcome.state, RetrievalOutcome::State::done) << c.name;
        EXPECT_EQ(outcome.downloaded, 3) << c.name;
        EXPECT_EQ(outcome.deleted, c.deleted) << c.name;
        std::vector<int> kept;
        for (const auto& k : outcome.kept) kept.push_back(k.message);
        EXPECT_EQ(kept, c.kept) << c.name;
        // Bounded by both lists, so that a kept message too few shows up as the failed comparison
        // above and not as a read past the end.
        for (std::size_t i = 0; i < outcome.kept.size() && i < c.reasons.size(); ++i)
            EXPECT_NE(outcome.kept[i].reason.find(c.reasons[i]), std::string::npos) << outcome.kept[i].reason;
    }
}

// Here the limits are lowered so that a short script crosses them. Errors of a send arrive in
// LastSendOutcome and are not thrown, which is why this loop has no try block.
TEST(HostileSmtp, FloodsAndLoopsEndWithANamedError) {
    Limits limits;
    limits.replyLine = 1024;
    limits.smtpReplyLines = 50;
    limits.greetings = 10;
    // Builds a server with a single step, the greeting, which waits for no command. Several
    // strings make several deliveries, as in the row of 200 continuation lines.
    auto greetingThen = [](std::vector<std::string> reply) {
        return Script{Script::Connect::accept, {{"", std::move(reply)}}};
    };
    Script greetsForEver = greetingThen({"220 hi\r\n"});
    // The control answers each 220 with another HELO, so this exchange could go round 20 times;
    // the limit of 10 greetings has to break it off first.
    for (int i = 0; i < 20; ++i) greetsForEver.steps.push_back({"HELO mail.example.com", {"220 again\r\n"}});
    struct Case {
        const char* name;
        Script script;
        Errc code;
    } cases[] = {
        {"an endless 220- greeting", greetingThen(std::vector<std::string>(200, "220-more\r\n")), Errc::limit_exceeded},
        {"a reply line without end", greetingThen({std::string(5000, 'x')}), Errc::limit_exceeded},
        {"220 to every command", greetsForEver, Errc::protocol_error},
        {"an over-long reply line that came whole", greetingThen({"220 " + std::string(5000, 'x') + "\r\n"}),
         Errc::limit_exceeded},
        {"a reply of too many lines that came whole",
         greetingThen({[] {
             // 60 continuation lines and a closing one make 61, above the limit of 50. The reply
             // is complete in one delivery, so a check made only while waiting for more would miss
             // it.
             std::string lines;
             for (int i = 0; i < 60; ++i) lines += "220-more\r\n";
             return lines + "220 end\r\n";
         }()}),
         Errc::limit_exceeded},
    };
    for (Case& c : cases) {
        Options options;
        options.limits = limits;
        ScriptedControl ctl(2s, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->RemoteEmailAddress = "bob@example.org";
        ctl.network->AddServer(c.script);
        ctl->SendMail();
        // SendMail only starts the send; the outcome is settled once the event loop has run until
        // nothing is pending.
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.name;
        EXPECT_EQ(ctl->LastSendOutcome().code, c.code) << c.name << ": " << ctl->LastSendOutcome().message;
        // The connection must be dropped by the control itself, or the server could go on flooding
        // after the error.
        EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient) << c.name;
    }
}

// A 354 (start mail input) answers only DATA: text sent after another command would be read
// as commands, and a message no recipient was named for would be reported sent.
TEST(HostileSmtp, A354ToAnotherCommandEndsTheSendWithoutTheMessage) {
    // Step 0 is the greeting, so these three come before DATA, the one command that 354 may
    // answer.
    for (std::size_t step : {1, 2, 3}) {  // the replies to HELO, MAIL FROM and RCPT TO
        ScriptedControl ctl;
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->RemoteEmailAddress = "bob@example.org";
        // The text looks like a command on purpose: sent too early, it would add a recipient
        // instead of being mail.
        ctl->sendMessage = "RCPT TO:<mallory@example.net>";
        Script script = AcceptingServer();
        script.steps[step].reply = {"354 go ahead\r\n"};
        ctl.network->AddServer(script);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << step;
        EXPECT_EQ(ctl->LastSendOutcome().code, Errc::protocol_error) << ctl->LastSendOutcome().message;
        EXPECT_NE(ctl->LastSendOutcome().message.find("354 go ahead"), std::string::npos) << ctl->LastSendOutcome().message;
        // The address occurs in the message text alone, so finding it among the sent bytes would
        // mean that the text went out.
        EXPECT_EQ(ctl.network->Sent().find("mallory"), std::string::npos) << ctl.network->Sent();
        EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient);
    }
}

// A delivery may hold thousands of replies (a pipelined server answering every DELE at once):
// taking them one by one keeps the taken bytes at the front of the buffer for a while and
// drops them in bulk. Every kind of unit still comes out whole and in order, whether the bytes
// came in one delivery or in pieces that end anywhere.
TEST(Framing, ManyRepliesInOneDeliveryComeOutWholeAndInOrder) {
    // The number in each line makes it distinct, so a lost, repeated or swapped reply fails the
    // comparison at its place.
    std::vector<std::string> lines;
    std::string stream;
    for (int i = 0; i < 3000; ++i) lines.push_back("+OK message " + std::to_string(i) + " deleted\r\n");
    for (const std::string& line : lines) stream += line;
    const std::string smtp = "250-first\r\n250-second\r\n250 last\r\n";
    const std::string top = "+OK\r\nSubject: s\r\n\r\n" + std::string(5000, 'b') + "\r\n.\r\n";
    // After the 3,000 lines come a reply of several lines, a long message and one more line, to
    // show that each kind of take leaves the bytes that follow untouched.
    stream += smtp + top + lines[0];
    // The whole stream at once, then pieces of 1,460 and 7 bytes. The first lines are 23 bytes
    // long, so the CR of the fourth is byte 91, which is 13 times 7: there a piece ends between CR
    // and LF.
    for (std::size_t piece : {stream.size(), std::size_t(1460), std::size_t(7)}) {
        net::ReplyReader reader;
        std::size_t fed = 0;
        // Hands over the next piece and returns false once the stream is used up. The last piece
        // may be shorter, since substr stops at the end, and fed may then exceed the size, hence
        // the >= test.
        auto feed = [&] {
            if (fed >= stream.size()) return false;
            reader.Append(std::string_view(stream).substr(fed, piece));
            fed += piece;
            return true;
        };
        // Takes before it feeds, so a new piece is added only when the buffer holds no whole line.
        // An empty result means that the stream ran out first.
        auto takeLine = [&]() -> std::optional<std::string> {
            for (;;) {
                if (auto line = reader.TakeLine()) return line;
                if (!feed()) return std::nullopt;
            }
        };
        for (const std::string& line : lines) ASSERT_EQ(takeLine(), line) << piece;
        std::optional<net::SmtpReply> reply;
        // The && keeps from feeding once the reply is there; the loop ends with a reply or with
        // the stream used up, and the assertion after it tells which.
        while (!(reply = reader.TakeSmtpReply()) && feed()) {
        }
        ASSERT_TRUE(reply) << piece;
        EXPECT_EQ(reply->code, 250);
        EXPECT_EQ(reply->text, smtp) << piece;
        std::optional<std::string> message;
        while (!(message = reader.TakeThroughTerminator()) && feed()) {
        }
        // The unit includes the status line before the message and the line with the dot that ends
        // it.
        EXPECT_EQ(message, top) << piece;
        EXPECT_EQ(takeLine(), lines[0]) << piece;
        // Bytes already taken may linger at the front of the buffer for a while, but must not
        // count as left over.
        EXPECT_TRUE(reader.Empty()) << piece;
        EXPECT_EQ(reader.Buffered(), "") << piece;
    }
}

// The buffer is kept from reply to reply, so that each large reply does not grow one from
// nothing again: what follows a large reply (the rest of its delivery, or the next delivery
// taken over as a string of its own) still comes out whole, the memory of a reply of a megabyte
// stays for the next one, and one past the bound is given back once it has been taken.
TEST(Framing, KeepsItsBufferAcrossRepliesWithinABound) {
    auto message = [](std::size_t size, char fill) {
        return "+OK\r\n" + std::string(size, fill) + "\r\n.\r\n";
    };
    const std::string next = "+OK 2 messages\r\n";
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const Case& c : {Case{1 << 20, true}, Case{net::ReplyReader::kKeptCapacity + 1, false}}) {
        const std::string large = message(c.size, 'a');
        const std::string small = message(4000, 'b');
        net::ReplyReader reader;
        // As the socket hands them over: 64 KB pieces, each a string of its own, the last one
        // carrying the next reply's first bytes.
        const std::string stream = large + small.substr(0, 100);
        for (std::size_t at = 0; at < stream.size(); at += 65536) reader.Append(std::string(stream.substr(at, 65536)));
        EXPECT_EQ(reader.TakeThroughTerminator(), large) << c.size;
        EXPECT_EQ(reader.Buffered(), small.substr(0, 100)) << c.size;
        reader.Append(std::string(small.substr(100)));
        EXPECT_EQ(reader.TakeThroughTerminator(), small) << c.size;
        ASSERT_TRUE(reader.Empty()) << c.size;
        // A delivery of its own, and a line after a Clear, parse as in a new reader.
        reader.Append(std::string(next + small));
        EXPECT_EQ(reader.TakeLine(), next) << c.size;
        EXPECT_EQ(reader.TakeThroughTerminator(), small) << c.size;
        if (c.kept) {
            EXPECT_GE(reader.Capacity(), c.size) << c.size;
        } else {
            EXPECT_LE(reader.Capacity(), net::ReplyReader::kKeptCapacity) << c.size;
        }
        reader.Append(std::string_view(large).substr(0, 1000));
        reader.Clear();
        EXPECT_TRUE(reader.Empty()) << c.size;
        EXPECT_EQ(reader.PeekLine(), std::nullopt) << c.size;
        reader.Append(std::string("250-a\r\n250 b\r\n"));
        auto reply = reader.TakeSmtpReply();
        ASSERT_TRUE(reply) << c.size;
        EXPECT_EQ(reply->code, 250);
        EXPECT_EQ(reply->text, "250-a\r\n250 b\r\n");
        EXPECT_TRUE(reader.Empty()) << c.size;
    }
}

// Zero, a negative span, one above a day and the largest one that the type can hold are all
// refused. The last would overflow when converted to a finer clock unit.
TEST(Options, SpansOutsideTheirRangeAreRefusedAtConstruction) {
    using std::chrono::milliseconds;
    for (milliseconds bad : {milliseconds::max(), milliseconds(0), milliseconds(-1), milliseconds(std::chrono::hours(25))}) {
        Options options;
        options.timeout = bad;
        try {
            // The constructor itself must throw, so no server or event loop is needed here.
            Qorvane ctl(options);
            ADD_FAILURE() << bad.count() << " ms accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::invalid_argument);
            EXPECT_NE(std::string(e.what()).find("Options::timeout"), std::string::npos) << e.what();
        }
    }
}

// Without a deadline of its own a call is bounded by the default hour; a short one ends a call
// that the idle time-out and the low-speed limit would let go on (a server that greets and
// then says nothing, with a time-out far longer than the deadline).
TEST(Deadline, IsAnHourByDefaultAndEndsEitherCallInTime) {
    EXPECT_EQ(Options{}.deadline, std::chrono::milliseconds(std::chrono::hours(1)));
    Options options;
    options.deadline = 200ms;
    // Lies between the deadline of 200 ms and the time-out of 30 s, so a call ended by the
    // time-out instead would miss it.
    const auto bound = 5s;  // the most this test waits; the call should end after about 200 ms
    {
        ScriptedControl ctl(30s, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        // The script has a greeting and nothing after it, so the control is left waiting for the
        // answer to its first command.
        ctl.network->AddServer(Script{Script::Connect::accept, {{"", {"+OK ready\r\n"}}}});
        const auto start = std::chrono::steady_clock::now();
        try {
            ctl->GetMail();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::deadline_passed) << e.what();
            EXPECT_NE(std::string(e.what()).find("did not end within 200 ms"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
        EXPECT_EQ(ctl->LastRetrievalOutcome().state, RetrievalOutcome::State::failed);
    }
    {
        ScriptedControl ctl(30s, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->RemoteEmailAddress = "bob@example.org";
        ctl.network->AddServer(Script{Script::Connect::accept, {{"", {"220 hello\r\n"}}}});
        ctl->SendMail();
        // SendMail returns at once, so the bound goes to the event loop here, where the retrieval
        // above was timed with a clock.
        ASSERT_TRUE(ctl.RunUntilIdle(bound));
        EXPECT_EQ(ctl->LastSendOutcome().code, Errc::deadline_passed) << ctl->LastSendOutcome().message;
    }
}

TEST(Password, IsMaskedAsItWasSentInAnyCase) {
    ScriptedControl ctl;
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "Secret\n";  // read with fgets: the line break is never sent
    // The script expects the password without its line break, as the control should send it.
    Script script = Pop3Server({{MailText(1)}, false, "alice", "Secret"});
    // Replaces the answer to PASS with one that repeats the password in capitals, so a mask that
    // looks only for the exact spelling would let it through.
    script.steps[2].reply = {"-ERR password SECRET is wrong\r\n"};
    // Keeps greeting, USER and PASS. After the refusal the control asks for nothing but QUIT,
    // which the next step answers.
    script.steps.resize(3);
    script.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
    ctl.network->AddServer(script);
    try {
        ctl->GetMail();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("ECRET"), std::string::npos) << e.what();
        // Eight asterisks stand for a password of six letters, so the mask does not give its
        // length away.
        EXPECT_NE(std::string(e.what()).find("password ******** is wrong"), std::string::npos) << e.what();
    }
    // The trace is a second way out for the server's words, so it is checked as well as the error.
    for (const std::string& line : ctl.trace) EXPECT_EQ(line.find("ECRET"), std::string::npos) << line;
}

bool Holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Only what the server said is masked, never the control's own words around it: a password of
// one letter, one that is a word of the control's hint ("wrong"), one that is part of the host
// name, one the server repeats in capitals or in base64. A password shorter than four characters
// is masked in the lines that carry it, and not looked for anywhere else.
TEST(Password, IsMaskedInWhatTheServerSaidAlone) {
    const std::string authFailed = "-ERR [AUTH] Authentication failed.";
    struct Case {
        std::string password;
        std::string refusal;
        std::string shown;  // the refusal as the trace and the error show it
        std::string hint;
    } cases[] = {
        {"e", authFailed, authFailed, " (the user name or password is wrong)"},
        {"wrong", authFailed, authFailed, " (the user name or password is wrong)"},
        {"wrong", "-ERR [AUTH] Wrong!", "-ERR [AUTH] ********!", " (the user name or password is wrong)"},
        {"example", "-ERR mail.example.com says no", "-ERR mail.********.com says no", ""},
        {"Secret9", "-ERR password SECRET9 is not it", "-ERR password ******** is not it", ""},
        {"Secret9", "-ERR password " + text::Base64("Secret9") + " is not it", "-ERR password ******** is not it", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + ": " + c.refusal);
        ScriptedControl ctl;
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = c.password;
        Script script = Pop3Server({{MailText(1)}, false, "alice", c.password});
        script.steps[2].reply = {c.refusal + "\r\n"};
        script.steps.resize(3);
        script.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
        ctl.network->AddServer(script);
        try {
            ctl->GetMail();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "mail.example.com:110 refused the password: " + c.shown + c.hint);
        }
        EXPECT_TRUE(Holds(ctl.trace, "< +OK POP3 server ready")) << ::testing::PrintToString(ctl.trace);
        EXPECT_TRUE(Holds(ctl.trace, "> USER alice")) << ::testing::PrintToString(ctl.trace);
        EXPECT_TRUE(Holds(ctl.trace, "> PASS ********")) << ::testing::PrintToString(ctl.trace);
        EXPECT_TRUE(Holds(ctl.trace, "< " + c.shown)) << ::testing::PrintToString(ctl.trace);
    }
}

// A server that repeats the AUTH PLAIN line it was given: the line is masked whole there and in
// the trace, whatever the password's length; the host name and the step around it are not.
TEST(Password, TheLogInLineRepeatedIsMaskedWhole) {
    for (const std::string password : {"e", "Secret9"}) {
        SCOPED_TRACE(password);
        Options options;
        options.insecureAllowAuthWithoutTls = true;
        ScriptedControl ctl(2s, options);
        ctl->LocalEmailAddress = kSender;
        ctl->RemoteEmailAddress = kRecipient;
        ctl->LocalPassword = password;
        const std::string plain = text::Base64(std::string(1, '\0') + kSender + '\0' + password);
        ctl.network->AddServer(Script{Script::Connect::accept,
                                      {{"", {"220 mail.example.com ESMTP\r\n"}},
                                       {"EHLO mail.example.com", {"250-mail.example.com\r\n250 AUTH PLAIN\r\n"}},
                                       {"AUTH PLAIN " + plain, {"535 5.7.8 AUTH PLAIN " + plain + " was refused\r\n"}},
                                       {"QUIT", {"221 2.0.0 Bye\r\n"}, Then::close}}});
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle());
        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.message, "mail.example.com:25 refused AUTH PLAIN: 535 5.7.8 AUTH PLAIN ******** was refused");
        EXPECT_EQ(outcome.serverReply, "535 5.7.8 AUTH PLAIN ******** was refused");
        EXPECT_TRUE(Holds(ctl.trace, "> EHLO mail.example.com")) << ::testing::PrintToString(ctl.trace);
        EXPECT_TRUE(Holds(ctl.trace, "> AUTH PLAIN ********")) << ::testing::PrintToString(ctl.trace);
        EXPECT_TRUE(Holds(ctl.trace, "< 535 5.7.8 AUTH PLAIN ******** was refused")) << ::testing::PrintToString(ctl.trace);
    }
}

}  // namespace
}  // namespace tessaline::testing
