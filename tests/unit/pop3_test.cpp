// Retrieval on the scripted network: the commands the control sends for each reply, the table
// it fills, and how every failure ends without losing or deleting mail.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "socket/event_loop.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// The commands from log-in up to the request for the message count. STAT goes out with a blank
// before its line end, and conversations are compared byte for byte, so that blank belongs to the
// expected text.
const std::string kLogin = "USER alice\r\nPASS secret\r\nSTAT \r\n";

// A control on the scripted network with an account filled in. The address supplies two things:
// alice becomes the USER name, and example.com becomes the host mail.example.com. In the tests
// ctl. reaches the harness (network, warnings, trace) and ctl-> the control under test.
struct Pop3Control : ScriptedControl {
    // The timeout is how long the control waits for a reply before it gives up. Tests with a
    // server that falls silent pass a short one, such as 150ms, because they have to sit that wait
    // out.
    explicit Pop3Control(std::chrono::milliseconds timeout = 2s, Options options = {})
        : ScriptedControl(timeout, std::move(options)) {
        control->LocalEmailAddress = "alice@example.com";
        control->LocalPassword = "secret";
    }
};

// Message 1 as the rec properties show it right after a retrieval.
void ExpectShowsFirstMessage(Qorvane& ctl, const std::string& text) {
    EXPECT_EQ(ctl.recDate, "Day 1");
    EXPECT_EQ(ctl.recFrom, "sender1@example.org");
    EXPECT_EQ(ctl.recSubject, "Subject 1");
    // Right after a retrieval recMessage still ends with the lone dot that closes the reply. A row
    // picked later through SetMessNum shows its body without that dot, as the checks on messages 2
    // and 3 expect.
    EXPECT_EQ(ctl.recMessage, "Body 1\r\n.\r\n");
    EXPECT_EQ(ctl.recCompleteMessage.String(), "+OK message follows\r\n" + text);
}

// One box feeds both the server's script and the expected commands. Its flag says whether DELE
// commands belong to the conversation, so it has to agree with what the test puts in FlgDelete.
TEST(GetMail, DownloadsAndDeletesTwoMessages) {
    Pop3Mailbox box{{MailText(1), MailText(2)}, true};
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server(box));
    ctl->FlgDelete = true;
    ctl->GetMail();

    EXPECT_EQ(ctl.network->Connections()[0]->host, "mail.example.com");
    EXPECT_EQ(ctl.network->Connections()[0]->port, 110);
    // Compares the whole conversation, so a missing, extra or reordered command fails here. For
    // two messages it runs USER, PASS, STAT, TOP 1, TOP 2, DELE 0, DELE 1, DELE 2, QUIT: nothing
    // is deleted until the last message has been downloaded.
    EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box));
    EXPECT_EQ(ctl->recNumMess, 2);
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    ExpectShowsFirstMessage(*ctl, MailText(1));
}

TEST(GetMail, DownloadsThreeMessagesAndKeepsThem) {
    Pop3Mailbox box{{MailText(1), MailText(2), MailText(3)}, false};
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server(box));
    ctl->GetMail();
    EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box));
    EXPECT_EQ(ctl->recNumMess, 3);

    // Rows are numbered from 1. The number is passed as a variable so that the test can also see
    // that the call does not change it.
    Integer three = 3;
    ctl->SetMessNum(three);
    EXPECT_EQ(three, 3) << "the argument is left as it is";
    EXPECT_EQ(ctl->recSubject, "Subject 3");
    EXPECT_EQ(ctl->recMessage, "Body 3\r\n");
    EXPECT_EQ(ctl->recCompleteMessage.String(), TopReply(MailText(3)));
}

// Every count a mailbox may have, up to the largest the 16-bit counters hold: each message is
// downloaded and deleted once, and the last one can be shown.
TEST(GetMail, MailboxesOfEveryCountUpToTheLargest) {
    for (int count : {1, 2, 3, 32767}) {
        Pop3Mailbox box{{}, true};
        for (int n = 1; n <= count; ++n) box.messages.push_back(MailText(n));
        Pop3Control ctl(30s);
        ctl.network->AddServer(Pop3Server(box));
        ctl->FlgDelete = true;
        ctl->GetMail();
        EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box)) << count;
        EXPECT_EQ(ctl->recNumMess, count);
        EXPECT_EQ(ctl->LastRetrievalOutcome().deleted.size(), static_cast<std::size_t>(count));
        ctl->SetMessNum(static_cast<Integer>(count));
        EXPECT_EQ(ctl->recSubject, "Subject " + std::to_string(count));
    }
}

// Two servers are queued: the first connection delivers two messages, the second finds none. With
// a count of zero the control goes straight from STAT to QUIT, so even with FlgDelete set no DELE
// is sent, not even DELE 0. recNumMess drops to 0 while the rec properties keep showing message 1.
TEST(GetMail, AnEmptyMailboxKeepsWhatAnEarlierRetrievalShowed) {
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server({{MailText(1), MailText(2)}}));
    ctl.network->AddServer(Pop3Server({{}}));
    ctl->GetMail();
    ctl->FlgDelete = true;
    ctl->GetMail();

    EXPECT_EQ(ctl.network->Sent(1), "USER alice\r\nPASS secret\r\nSTAT \r\nQUIT\r\n");
    EXPECT_EQ(ctl->recNumMess, 0);
    ExpectShowsFirstMessage(*ctl, MailText(1));
    Integer one = 1;
    ctl->SetMessNum(one);  // beyond the count of the last retrieval: nothing changes
    ExpectShowsFirstMessage(*ctl, MailText(1));
}

// Steps 0, 1 and 3 are the greeting and the replies to USER and STAT. The status is looked for
// within the reply, not just at its start, and the count must be read even when the line end
// follows it directly and no mailbox size is given.
TEST(GetMail, PositiveRepliesAreFoundAnywhereInAnyCase) {
    Script script = Pop3Server({{MailText(1)}});
    script.steps[0].reply = {"+ok lower-case greeting\r\n"};
    script.steps[1].reply = {"welcome, +OK in the middle\r\n"};
    script.steps[3].reply = {"+OK 1\r\n"};  // no blank after the count
    Pop3Control ctl;
    ctl.network->AddServer(script);
    ctl->GetMail();
    EXPECT_EQ(ctl.network->Sent(), Pop3Transcript({{MailText(1)}}));
    EXPECT_EQ(ctl->recNumMess, 1);
}

// The flag starts as the opposite of its final value, so a control that read it on entry to
// GetMail would send the wrong commands in both rounds. With two messages, steps 0 to 3 run from
// the greeting to STAT, step 4 answers TOP 1 and step 5 answers TOP 2, the last download.
TEST(GetMail, ReadsFlgDeleteWhenTheLastMessageHasArrived) {
    for (bool finally : {true, false}) {
        Pop3Mailbox box{{MailText(1), MailText(2)}, finally};
        Script script = Pop3Server(box);
        Pop3Control ctl;
        // A host event during the download changes the flag before the last message arrives.
        script.steps[5].before = [&ctl, finally] { ctl->FlgDelete = finally; };
        ctl->FlgDelete = !finally;
        ctl.network->AddServer(script);
        ctl->GetMail();
        EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box)) << "finally " << finally;
    }
}

// The control deletes only when the flag holds the true value -1. A host that stores a raw 1 keeps
// its mail on the server, so the expected conversation has no DELE.
TEST(GetMail, ARawTrueOtherThanMinusOneDeletesNothing) {
    Pop3Mailbox box{{MailText(1)}, false};
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server(box));
    ctl->FlgDelete = Boolean::FromRaw(1);
    ctl->GetMail();
    EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box));
}

// TCP may hand over a reply in pieces of any size, so the control has to collect data until a
// reply is complete. The variants try one script split into single bytes and then one script for
// each possible cut of each reply.
TEST(GetMail, EveryReplyCutAnywhereGivesTheSameCommandsAndTable) {
    // A doubled dot at the start of a line and an empty line at the end both resemble the dot line
    // that closes a message, so a careless search across a cut could end the message too early.
    // recMessage keeps both dots, just as they were sent.
    const std::string dotted = "line\r\n..dot\r\n\r\n";
    Pop3Mailbox box{{MailText(1), MailText(2, dotted)}, true};
    const Script whole = Pop3Server(box);
    std::vector<Script> variants{net::SplitIntoBytes(whole)};
    // A reply of n bytes gives n - 1 variants, because the cut runs from 1 to n - 1 and leaves
    // neither piece empty. The five bytes of "+OK\r\n" would give four.
    for (std::size_t step = 0; step < whole.steps.size(); ++step)
        for (std::size_t at = 1; at < whole.steps[step].reply[0].size(); ++at)
            variants.push_back(net::CutReply(whole, step, at));

    for (std::size_t i = 0; i < variants.size(); ++i) {
        Pop3Control ctl;
        ctl.network->AddServer(variants[i]);
        ctl->FlgDelete = true;
        ASSERT_NO_THROW(ctl->GetMail()) << "variant " << i;
        EXPECT_EQ(ctl.network->Sent(), Pop3Transcript(box)) << "variant " << i;
        ExpectShowsFirstMessage(*ctl, MailText(1));
        Integer two = 2;
        ctl->SetMessNum(two);
        EXPECT_EQ(ctl->recMessage, dotted) << "variant " << i;
    }
}

// Each case first fills the table with two messages, then lets a second server refuse at one step.
// The failed retrieval must leave both count and table as they were. In the TOP case STAT has
// already announced one message, so recNumMess has to be back at 2 afterwards.
TEST(GetMail, RefusalsQuitAndFailWithTheServersReply) {
    // step is the index of the refused reply: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP 1. sent is
    // the full conversation of the second connection, which ends with QUIT in each case.
    struct Case {
        std::size_t step;
        const char* sent;
        const char* message;
    } cases[] = {
        {0, "QUIT\r\n", "mail.example.com:110 refused the connection: -ERR go away"},
        {1, "USER alice\r\nQUIT\r\n", "mail.example.com:110 refused the user name: -ERR go away"},
        {2, "USER alice\r\nPASS secret\r\nQUIT\r\n", "mail.example.com:110 refused the password: -ERR go away"},
        {3, "USER alice\r\nPASS secret\r\nSTAT \r\nQUIT\r\n", "mail.example.com:110 refused STAT: -ERR go away"},
        {4, "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nQUIT\r\n",
         "mail.example.com:110 refused TOP 1 500: -ERR go away"},
    };
    for (const Case& c : cases) {
        Pop3Control ctl;
        ctl.network->AddServer(Pop3Server({{MailText(1), MailText(2)}}));
        // This server holds one message that the first did not have, so a count or row taken over
        // from the failed retrieval would show.
        Script refusing = Pop3Server({{MailText(3)}});
        refusing.steps[c.step].reply = {"-ERR go away\r\n"};
        // Drops the steps behind the refusal and puts a QUIT step in their place, since QUIT is
        // the next command the control sends.
        refusing.steps.resize(c.step + 1);
        refusing.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
        ctl.network->AddServer(refusing);
        ctl->GetMail();
        ctl->FlgDelete = true;
        try {
            ctl->GetMail();
            ADD_FAILURE() << "no error at step " << c.step;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::server_refused);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(ctl.network->Sent(1), c.sent);
        EXPECT_FALSE(ctl->FlgBusy.IsTrue());
        EXPECT_EQ(ctl->recNumMess, 2);
        ExpectShowsFirstMessage(*ctl, MailText(1));
        Integer two = 2;
        ctl->SetMessNum(two);
        EXPECT_EQ(ctl->recSubject, "Subject 2") << "the earlier table is still there";
    }
}

// No earlier retrieval has filled the table here, so each failure must leave the count at 0 and
// recSubject at the value set before the call. Whether QUIT goes out depends on the moment: it
// does after a timeout while nothing has been deleted, but not when the connection was never made
// or has gone.
TEST(GetMail, NetworkFailuresEndTheWaitWithANamedError) {
    const Script good = Pop3Server({{MailText(1), MailText(2)}, true});
    // Keeps the good script up to the given step and changes how that step ends: reply is what the
    // server still sends, and then says whether it closes, resets or stays silent. With two
    // messages step 1 answers USER, step 4 answers TOP 1 and step 7 answers DELE 1.
    auto cutAfter = [&](std::size_t step, Then then, std::vector<std::string> reply) {
        Script s = good;
        s.steps.resize(step + 1);
        s.steps.back().reply = std::move(reply);
        s.steps.back().then = then;
        return s;
    };
    struct Case {
        const char* name;
        Script script;
        Errc code;
        const char* message;
        const char* sent;
    } cases[] = {
        {"unknown host", Script{Script::Connect::unknown_host, {}}, Errc::resolve_failed,
         "cannot resolve mail.example.com:110: ", ""},
        {"refused", Script{Script::Connect::refuse, {}}, Errc::connect_failed,
         "cannot connect to mail.example.com:110: Connection refused", ""},
        {"silent greeting", Script{}, Errc::timed_out, "no reply from mail.example.com:110 within 150 ms", "QUIT\r\n"},
        {"closed after USER", cutAfter(1, Then::close, {}), Errc::server_closed,
         "mail.example.com:110 closed the connection while waiting for the reply to USER", "USER alice\r\n"},
        {"reset in a message", cutAfter(4, Then::reset, {"+OK\r\nDate: x\r\n"}), Errc::connection_lost,
         "the connection to mail.example.com:110 broke: ",
         "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\n"},
        {"silence in a message", cutAfter(4, Then::wait, {"+OK\r\nDate: x\r\n"}), Errc::timed_out,
         "no reply from mail.example.com:110 within 150 ms",
         "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nQUIT\r\n"},
        // After a DELE, a QUIT would make the deletions happen: the connection is dropped instead.
        {"silence after DELE", cutAfter(7, Then::wait, {}), Errc::timed_out,
         "no reply from mail.example.com:110 within 150 ms",
         "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nTOP 2 500\r\nDELE 0\r\nDELE 1\r\n"},
        {"closed after DELE", cutAfter(7, Then::close, {}), Errc::server_closed,
         "mail.example.com:110 closed the connection while waiting for the reply to DELE",
         "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nTOP 2 500\r\nDELE 0\r\nDELE 1\r\n"},
    };
    for (const Case& c : cases) {
        Pop3Control ctl(150ms);
        ctl.network->AddServer(c.script);
        ctl->FlgDelete = true;
        // A marker: a header taken from a half-received message would overwrite it.
        ctl->recSubject = "kept";
        try {
            ctl->GetMail();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            // Only the beginning is compared, because some expected texts stop at a colon and
            // leave the detail that follows open.
            EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << c.name << ": " << e.what();
        }
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.name;
        EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << c.name;
        EXPECT_EQ(ctl->recNumMess, 0) << c.name;
        EXPECT_EQ(ctl->recSubject, "kept") << c.name;
    }
}

// The last step of the script is QUIT; here it gives no reply and closes, stays silent or resets.
// The message has arrived by then and no deletion depends on the answer, so GetMail returns
// normally and the table is filled. The short timeout keeps the silent round brief.
TEST(GetMail, NoAnswerToTheRegularQuitStillEndsWell) {
    for (Then then : {Then::close, Then::wait, Then::reset}) {
        Pop3Mailbox box{{MailText(1)}, false};
        Script script = Pop3Server(box);
        script.steps.back() = {"QUIT", {}, then};
        Pop3Control ctl(150ms);
        ctl.network->AddServer(script);
        ASSERT_NO_THROW(ctl->GetMail());
        EXPECT_EQ(ctl->recNumMess, 1);
        ExpectShowsFirstMessage(*ctl, MailText(1));
    }
}

// The count is checked as soon as STAT is answered: 40000 is more than the control can count, so
// it sends QUIT without a single TOP. The box is empty because no download step is needed; only
// the reply to STAT is replaced.
TEST(GetMail, TooManyMessagesOverflowBeforeAnyDownload) {
    Script script = Pop3Server({{}});
    script.steps[3].reply = {"+OK 40000 123456789\r\n"};
    Pop3Control ctl;
    ctl.network->AddServer(script);
    try {
        ctl->GetMail();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code().value(), 6);
        EXPECT_NE(std::string(e.what()).find("40000 messages"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ctl.network->Sent(), "USER alice\r\nPASS secret\r\nSTAT \r\nQUIT\r\n");
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
}

TEST(GetMail, KeepsOnTheServerAMessageThatTopMayHaveCut) {
    auto lines = [](int n) {
        std::string body;
        for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + "\r\n";
        return body;
    };
    // TOP asks for 500 body lines. A body of 499 lines must have arrived whole, while 500 lines
    // may be all of it or just its first part, which the control cannot tell apart. Message 2
    // therefore stays, and the short message 3 behind it is still deleted.
    Pop3Mailbox box{{MailText(1, lines(499)), MailText(2, lines(500)), MailText(3)}, true};
    Script script = Pop3Server(box);
    // The server is asked to delete messages 1 and 3 only.
    script.steps.erase(script.steps.begin() + 9);
    // With three messages DELE 0 is step 7, so DELE 2 was step 9. Once that step is erased, DELE 1
    // is still step 8 and DELE 3 has moved from step 10 to step 9.
    script.steps[8].after = "DELE 1";
    script.steps[9].after = "DELE 3";
    Pop3Control ctl;
    ctl.network->AddServer(script);
    ctl->FlgDelete = true;
    ctl->GetMail();
    EXPECT_EQ(ctl.network->Sent(),
              "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nTOP 2 500\r\nTOP 3 500\r\n"
              "DELE 0\r\nDELE 1\r\nDELE 3\r\nQUIT\r\n");
    // A message kept on the server still counts as retrieved.
    EXPECT_EQ(ctl->recNumMess, 3);
}

// The body of a message counts from its first empty line, however its lines end: mail stored
// with LF lines comes framed in CR LF lines around it. Without an empty line every line counts.
// A body that reached TOP's 500 lines may have been cut, and the message stays on the server.
TEST(GetMail, CountsTheBodyFromTheEmptyLineWhateverTheLineEnds) {
    // The line end is appended as given, so one "line" of this helper can hold two line ends:
    // "\r\r\n" is a lone CR followed by CR LF.
    auto lines = [](int n, const char* end) {
        std::string body;
        for (int i = 0; i < n; ++i) body += "line " + std::to_string(i) + end;
        return body;
    };
    // The cases sit on both sides of the limit. With "\r\r\n", 250 repeats make 500 lines and
    // reach it; 249 repeats make 498, and the closing line brings 499, so that message may go. In
    // the case with a 500-line header only the single line behind the empty line counts.
    struct Case {
        const char* name;
        std::string text;
        bool deleted;
    } cases[] = {
        {"CR LF header, bare LF empty line, CR LF body", "Subject: x\r\n\n" + lines(500, "\r\n"), false},
        {"the same with 499 lines", "Subject: x\r\n\n" + lines(499, "\r\n"), true},
        {"LF throughout", "Subject: x\n\n" + lines(500, "\n") + "\r\n", false},
        {"CR throughout", "Subject: x\r\r" + lines(500, "\r") + "\r\n", false},
        {"LF empty line, then CR LF", "Subject: x\n\r\n" + lines(500, "\r\n"), false},
        {"no empty line: every line counts", lines(500, "\r\n"), false},
        {"no empty line, 499 lines", lines(499, "\r\n"), true},
        {"a header of 500 lines, an empty line, a short body", lines(500, "\r\n") + "\r\nbody\r\n", true},
        {"a CR before each CR LF ends a line of its own", "Subject: x\r\n\r\n" + lines(250, "\r\r\n"), false},
        {"the same, one line short", "Subject: x\r\n\r\n" + lines(249, "\r\r\n") + "last\r\n", true},
        {"LF then CR: two line ends", "Subject: x\n\n" + lines(250, "\n\r") + "\r\n", false},
    };
    for (const Case& c : cases) {
        Pop3Mailbox box{{c.text}, true};
        Script script = Pop3Server(box);
        // With one message, DELE 0 is step 5 and DELE 1 is step 6. The step has to go for a kept
        // message, because the control then sends QUIT right after DELE 0.
        if (!c.deleted) script.steps.erase(script.steps.begin() + 6);  // no DELE 1
        Pop3Control ctl(300ms);
        ctl.network->AddServer(script);
        ctl->FlgDelete = true;
        ASSERT_NO_THROW(ctl->GetMail()) << c.name;
        EXPECT_EQ(ctl.network->Sent(), kLogin + "TOP 1 500\r\nDELE 0\r\n" + (c.deleted ? "DELE 1\r\n" : "") + "QUIT\r\n")
            << c.name;
        const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
        // The outcome has to agree with the commands: message 1 is listed as deleted exactly when
        // DELE 1 was sent, and otherwise stands in kept with the reason.
        EXPECT_EQ(outcome.deleted, c.deleted ? std::vector<int>{1} : std::vector<int>{}) << c.name;
        if (!c.deleted) {
            ASSERT_EQ(outcome.kept.size(), 1u) << c.name;
            EXPECT_EQ(outcome.kept[0].reason, "its body filled the 500 lines of TOP, so it may have been cut") << c.name;
        }
    }
}

// A server may quote the password back in any form it saw, base64 among them (as a SASL client
// would have sent it): no form of it reaches the trace, the error or the outcome.
TEST(GetMail, APasswordQuotedInBase64ReachesNoTraceErrorOrOutcome) {
    const std::string base64 = "c2VjcmV0";               // "secret"
    const std::string plain = "AGFsaWNlAHNlY3JldA==";    // "\0alice\0secret"
    const std::string plainPiece = "NlY3Jld";            // what the password alone decides in it
    // Steps of Pop3Server with one message: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP 1, 5 DELE 0,
    // 6 DELE 1, 7 QUIT.
    struct Case {
        const char* name;
        std::size_t step;
        std::string reply;
        const char* shown;  // part of the error or of the kept message's reason
    } cases[] = {
        {"PASS refused", 2, "-ERR " + base64 + " is wrong\r\n", "refused the password: -ERR ******** is wrong"},
        {"PASS refused, quoting a SASL response", 2, "-ERR bad response " + plain + "\r\n", "-ERR bad response "},
        {"DELE refused", 6, "-ERR no " + base64 + "\r\n", "the server refused DELE: -ERR no ********"},
        {"QUIT refused", 7, "-ERR " + plain + "\r\n", "the server refused QUIT, so it deleted nothing: -ERR "},
    };
    for (const Case& c : cases) {
        Script script = Pop3Server({{MailText(1)}, true});
        script.steps[c.step].reply = {c.reply};
        if (c.step == 2) {
            script.steps.resize(3);
            script.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
        }
        Pop3Control ctl(300ms);
        ctl.network->AddServer(script);
        ctl->FlgDelete = true;
        std::string shown;
        try {
            ctl->GetMail();
        } catch (const Error& e) {
            shown += std::string(e.what()) + "\n";
        }
        const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
        shown += outcome.message + "\n";
        for (const auto& kept : outcome.kept) shown += kept.reason + "\n";
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.name << ":\n" << shown;
        for (const std::string& line : ctl.trace) shown += line + "\n";
        for (const std::string& form : {base64, plainPiece})
            EXPECT_EQ(shown.find(form), std::string::npos) << c.name << ": " << form << " in\n" << shown;
    }
}

// A refusal may begin with a response code that says why: the mailbox in use by another
// session, a log-in too soon after the last, a failure of the server's own. Those that pass
// with time fail with server_busy, the others stay refusals; both say so with the server's text.
TEST(GetMail, AResponseCodeNamesWhyTheServerRefused) {
    struct Case {
        std::size_t step;  // 0 greeting, 2 PASS, 3 STAT
        const char* reply;
        Errc code;
        const char* message;
    } cases[] = {
        {2, "-ERR [IN-USE] Mailbox in use", Errc::server_busy,
         "mail.example.com:110 has the mailbox in use by another session, try later ([IN-USE] Mailbox in use)"},
        {2, "-ERR [LOGIN-DELAY] Wait 5 minutes", Errc::server_busy,
         "mail.example.com:110 allows no new log-in yet, try later ([LOGIN-DELAY] Wait 5 minutes)"},
        {2, "-ERR [SYS/TEMP] Internal error", Errc::server_busy,
         "mail.example.com:110 reports a temporary failure, try later ([SYS/TEMP] Internal error)"},
        {3, "-err [sys/temp/index] Rebuilding", Errc::server_busy,
         "mail.example.com:110 reports a temporary failure, try later ([sys/temp/index] Rebuilding)"},
        {0, "-ERR [SYS/PERM] Mail storage is gone", Errc::server_refused,
         "mail.example.com:110 refused the connection: -ERR [SYS/PERM] Mail storage is gone (a permanent failure on the "
         "server)"},
        {2, "-ERR [AUTH] Authentication failed.", Errc::server_refused,
         "mail.example.com:110 refused the password: -ERR [AUTH] Authentication failed. (the user name or password is "
         "wrong)"},
        // Without a code this control knows, or with one elsewhere, the refusal reads as before.
        {2, "-ERR [INUSE] Mailbox in use", Errc::server_refused,
         "mail.example.com:110 refused the password: -ERR [INUSE] Mailbox in use"},
        {2, "-ERR Mailbox in use [IN-USE]", Errc::server_refused,
         "mail.example.com:110 refused the password: -ERR Mailbox in use [IN-USE]"},
        {2, "-ERR [IN-USE Mailbox in use", Errc::server_refused,
         "mail.example.com:110 refused the password: -ERR [IN-USE Mailbox in use"},
    };
    for (const Case& c : cases) {
        Script script = Pop3Server({{MailText(1)}});
        script.steps[c.step].reply = {std::string(c.reply) + "\r\n"};
        // The refused reply is the last one before QUIT, so the steps behind it are replaced by a
        // QUIT that the server answers and closes on.
        script.steps.resize(c.step + 1);
        script.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
        Pop3Control ctl(300ms);
        ctl.network->AddServer(script);
        try {
            ctl->GetMail();
            ADD_FAILURE() << c.reply << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.reply;
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(ctl.network->Sent().ends_with("QUIT\r\n")) << c.reply;
        // The outcome must carry the same code as the error that was thrown, so a host can ask for
        // it later.
        EXPECT_EQ(ctl->LastRetrievalOutcome().code, c.code) << c.reply;
    }
}

// A line break left inside the name or password would end the command early and turn the rest into
// a command of its own. The address is split at its first @: the name is "al\r\nice", sent as
// alice, and everything behind that @ goes into the host name, the second @ included.
TEST(GetMail, DropsLineBreaksFromTheUserAndThePassword) {
    Pop3Control ctl;
    ctl->LocalEmailAddress = "al\r\nice@b@example.com";
    ctl->LocalPassword = "sec\nret\r";
    ctl.network->AddServer(Pop3Server({{}}));
    ctl->GetMail();
    EXPECT_EQ(ctl.network->Connections()[0]->host, "mail.b@example.com");
    EXPECT_EQ(ctl.network->Sent(), "USER alice\r\nPASS secret\r\nSTAT \r\nQUIT\r\n");
}

TEST(GetMail, AnAddressWithoutAtFailsBeforeConnecting) {
    Pop3Control ctl;
    for (const char* address : {"", "alice.example.com"}) {
        ctl->LocalEmailAddress = address;
        try {
            ctl->GetMail();
            ADD_FAILURE() << "no error for " << address;
        } catch (const Error& e) {
            EXPECT_EQ(e.code().value(), 5);
        }
        // Refused like every other call that cannot start: nothing is under way, so the flag
        // a host waits on is false again (a stuck flag would refuse SetKnownUids ever after).
        EXPECT_FALSE(ctl->FlgBusy.IsTrue());
        EXPECT_NO_THROW(ctl->SetKnownUids(std::set<std::string>{}));
        EXPECT_TRUE(ctl.network->Connections().empty());
    }
}

// The hook of step 4 runs while the outer GetMail waits for the reply to TOP 1. A nested GetMail
// is turned away with Errc::busy, and neither it nor the other calls may disturb the outer
// retrieval, which still ends with both messages and the usual commands.
TEST(GetMail, HostCodeDuringTheWaitMayCallTheControl) {
    Pop3Control ctl;
    Script script = Pop3Server({{MailText(1), MailText(2)}});
    std::string nestedError;
    script.steps[4].before = [&] {
        try {
            ctl->GetMail();
        } catch (const Error& e) {
            nestedError = e.what();
            EXPECT_EQ(e.code(), Errc::busy);
        }
        // STAT has set the count, but no table exists yet: SetMessNum reads nothing outside it.
        Integer one = 1;
        // The count is already 2, so row 1 passes as a valid number, but there is no table behind
        // it. The call has to fail with error 9.
        try {
            ctl->SetMessNum(one);
            ADD_FAILURE() << "SetMessNum found a row that is not there";
        } catch (const Error& e) {
            EXPECT_EQ(e.code().value(), 9);
        }
        ctl->RemoteEmailAddress = "";
        ctl->SendMail();  // only a warning: no address to send to
    };
    ctl.network->AddServer(script);
    ctl->GetMail();
    EXPECT_EQ(nestedError, "GetMail was called while a retrieval from mail.example.com is under way");
    EXPECT_EQ(ctl.warnings, std::vector<std::string>{"Remote EMail Address Not Set"});
    EXPECT_EQ(ctl->recNumMess, 2);
    EXPECT_EQ(ctl.network->Sent(), Pop3Transcript({{MailText(1), MailText(2)}}));
}

// The handler itself blocks in GetMail, so the replies can arrive only if the wait inside it keeps
// the same thread's event loop running.
TEST(GetMail, CanBeCalledFromInsideAnEventHandler) {
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server({{MailText(1)}}));
    bool done = false;
    asio::post(net::ThisThreadLoop()->Io(), [&] {
        ctl->GetMail();  // waits in a loop nested inside this event
        done = true;
    });
    // Runs the loop until the handler has finished. The limit of 100 rounds makes the test fail
    // instead of looping for ever if the handler is never reached.
    for (int i = 0; i < 100 && !done; ++i) ProcessPendingEvents(10ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(ctl->recNumMess, 1);
}

}  // namespace
}  // namespace tessaline::testing

namespace tessaline::testing {
namespace {

// Beside the raw rec properties, each message of the last retrieval as a mail reader reads it.
TEST(GetMail, ViewsEachMessageDecoded) {
    // Each part calls for one step of decoding: encoded words in From and Subject, a folded
    // Subject line, a quoted-printable body and a doubled dot. The signature header comes first
    // because its list of field names contains the text "Subject:" before the real header does.
    const std::string encoded =
        "DKIM-Signature: v=1; h=Date:From:Subject:To; bh=x\r\nFrom: =?utf-8?q?J=C3=BCrgen?= <j@example.org>\r\n"
        "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\n folded\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nsch=C3=B6n\r\n..dotted\r\n";
    Pop3Control ctl;
    ctl.network->AddServer(Pop3Server({{encoded, MailText(2)}}));
    ctl.network->AddServer(Pop3Server({{}}));
    ctl->GetMail();
    ASSERT_EQ(ctl->recNumMess, 2);
    // The raw property takes the first "Subject:" anywhere in the text, here the one in the
    // signature's list, which is followed by "To; bh=x". One more character is skipped, where a
    // blank normally stands, and "o; bh=x" is left.
    EXPECT_EQ(ctl->recSubject, "o; bh=x") << "the raw properties stay as they are";

    const MessageView first = ctl->ViewMessage(1);
    EXPECT_EQ(first.from.name, "J\xc3\xbcrgen");
    EXPECT_EQ(first.from.address, "j@example.org");
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, the e would become part of the escape.
    EXPECT_EQ(first.subject, "Gr\xc3\xbc\xc3\x9f" "e folded");
    // The view undoes the transfer: =C3=B6 becomes two UTF-8 bytes, the doubled dot becomes one,
    // and CR LF becomes LF.
    EXPECT_EQ(first.text, "sch\xc3\xb6n\n.dotted\n");
    EXPECT_FALSE(first.date.has_value()) << "no Date: empty, never \"foo\"";
    EXPECT_EQ(ctl->ViewMessage(2).subject, "Subject 2");

    // Messages are numbered from 1 to the count of 2, so 0 and 3 are the nearest numbers outside
    // on either side.
    for (Integer n : {0, 3}) {
        try {
            (void)ctl->ViewMessage(n);
            ADD_FAILURE() << n;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::out_of_range) << n;
        }
    }
    ctl->GetMail();  // an empty mailbox: no message to view, though the old table stays
    EXPECT_THROW((void)ctl->ViewMessage(1), Error);
}

}  // namespace
}  // namespace tessaline::testing
