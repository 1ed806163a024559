// Sending on the scripted network: what the control puts on the wire for each reply, and how
// every way of ending a conversation leaves FlgBusy and the outcome.

#include <gtest/gtest.h>

#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// Only the host varies here: the addresses are kSender and kRecipient, so the result fits only
// tests that put those two on the control. It opens with HELO and so describes a conversation
// without TLS or authentication.
std::string Envelope(const std::string& host = "mail.example.com") {
    return "HELO " + host + "\r\nMAIL FROM:<" + kSender + ">\r\nRCPT TO:<" + kRecipient + ">\r\nDATA\r\n";
}

// The defaults are the texts that kWholeConversation expects, so a change here has to be made
// there too. Tests that pass their own subject or text build the expected bytes from Envelope()
// instead. Nothing is sent until the test calls SendMail.
void Prepare(ScriptedControl& ctl, std::string subject = "Hello", std::string text = "Hi Bob") {
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = std::move(subject);
    ctl->sendMessage = std::move(text);
}

// Holds the control's side only, no server replies. "Hi Bob" has no line end of its own: the
// control adds the CRLF that puts the closing dot on a line by itself. Tests compare the string
// whole, so a missing, repeated or reordered command fails them.
const std::string kWholeConversation = Envelope() + "Subject: Hello\r\nHi Bob\r\n.\r\nQUIT\r\n";

TEST(SendMail, SpeaksTheWholeConversationAndEndsWhenTheServerCloses) {
    ScriptedControl ctl;
    ctl.network->AddServer(AcceptingServer());
    Prepare(ctl);

    ctl->SendMail();
    EXPECT_TRUE(ctl->FlgBusy.IsTrue()) << "SendMail returns at once, before the conversation";
    ASSERT_TRUE(ctl.RunUntilIdle());

    // ASSERT, not EXPECT: the lines below index the first connection, which must exist.
    ASSERT_EQ(ctl.network->Connections().size(), 1u);
    EXPECT_EQ(ctl.network->Connections()[0]->host, "mail.example.com");
    EXPECT_EQ(ctl.network->Connections()[0]->port, 25);
    EXPECT_EQ(ctl.network->Sent(), kWholeConversation);
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
    EXPECT_NE(ctl->LastSendOutcome().message.find("queued as 12345"), std::string::npos);
    EXPECT_TRUE(ctl.warnings.empty());
}

TEST(SendMail, EveryReplyCutAtEveryByteGivesTheSameConversation) {
    const Script whole = AcceptingServer();
    // The first variant delivers each reply byte by byte; the loops add one variant for each place
    // where a single reply can be cut in two. With "220 hi\r\n", 8 bytes long, the cuts run from 1
    // to 7, so neither part is empty and the last cut falls between CR and LF. Indexing reply[0]
    // requires each step of AcceptingServer to have at least one reply part.
    std::vector<Script> variants{net::SplitIntoBytes(whole)};
    for (std::size_t step = 0; step < whole.steps.size(); ++step)
        for (std::size_t at = 1; at < whole.steps[step].reply[0].size(); ++at)
            variants.push_back(net::CutReply(whole, step, at));

    for (std::size_t i = 0; i < variants.size(); ++i) {
        // A fresh control and network for each variant, so that Sent() holds one conversation and
        // the outcome can't be left over from the variant before.
        ScriptedControl ctl;
        ctl.network->AddServer(variants[i]);
        Prepare(ctl);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << "variant " << i;
        EXPECT_EQ(ctl.network->Sent(), kWholeConversation) << "variant " << i;
        EXPECT_TRUE(ctl->LastSendOutcome().Sent()) << "variant " << i;
    }
}

TEST(SendMail, ServerNameComesFromTheSendersDomain) {
    // The host is "mail." plus what follows the first "@". In the last row the line break stays in
    // the host that is dialled but is dropped from the HELO line, which is why host and greeting
    // are separate columns.
    struct Case {
        const char* sender;
        const char* host;
        const char* greeting;  // names the same host, without line breaks that would end the command
    } cases[] = {
        {"alice@example.com", "mail.example.com", "HELO mail.example.com\r\n"},
        {"alice", "mail.alice", "HELO mail.alice\r\n"},                     // no "@": the whole address
        {"a@b.example@c", "mail.b.example@c", "HELO mail.b.example@c\r\n"},  // the first "@" splits
        {"x@ex\r\nample.net", "mail.ex\r\nample.net", "HELO mail.example.net\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl(200ms);
        ctl->LocalEmailAddress = c.sender;
        ctl->RemoteEmailAddress = kRecipient;
        // The server greets and then says nothing more, so HELO is the only command on the wire.
        // The 200 ms time-out given to the control keeps the wait for the unanswered HELO short;
        // how that send ends is not the subject here, so the result of RunUntilIdle is not
        // checked.
        ctl.network->AddServer(Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}}});
        ctl->SendMail();
        ctl.RunUntilIdle();
        ASSERT_EQ(ctl.network->Connections().size(), 1u) << c.sender;
        EXPECT_EQ(ctl.network->Connections()[0]->host, c.host);
        EXPECT_EQ(ctl.network->Connections()[0]->port, 25);
        EXPECT_EQ(ctl.network->Sent(), c.greeting) << c.sender;
    }
}

TEST(SendMail, WarnsAboutAMissingAddressAndConnectsNowhere) {
    // The local address is checked first: with both missing, the first row expects the local
    // warning alone.
    struct Case {
        const char* local;
        const char* remote;
        const char* warning;
    } cases[] = {
        {"", "", "Local EMail Address Not Set"},
        {"", kRecipient, "Local EMail Address Not Set"},
        {kSender, "", "Remote EMail Address Not Set"},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl;
        ctl->LocalEmailAddress = c.local;
        ctl->RemoteEmailAddress = c.remote;
        ctl->SendMail();
        // Comparing whole vectors also proves that there is exactly one warning. RunUntilIdle is
        // not called, so the warning and the failed outcome have to be there by the time SendMail
        // returns.
        EXPECT_EQ(ctl.warnings, std::vector<std::string>{c.warning});
        EXPECT_TRUE(ctl.network->Connections().empty());
        EXPECT_TRUE(ctl->FlgBusy.IsTrue()) << "the flag stays as SendMail set it";
        EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::failed);
        EXPECT_EQ(ctl->LastSendOutcome().message, c.warning);
    }
}

TEST(SendMail, PreparesTheDataLineEndingsAndDots) {
    // CRLF, a lone LF and a lone CR each count as one line end and go out as CRLF: "b\r\r\n."
    // holds two line ends, so an empty line follows "b". A dot that starts a line is doubled,
    // since a line with a single dot would end the data early; the dot in "mid.dle" stays. One
    // more CRLF always follows the text, so "end\r" goes out as "end", an empty line and the
    // closing dot.
    struct Case {
        const char* subject;
        const char* text;
        const char* data;  // what goes out between DATA and QUIT
    } cases[] = {
        {"Hello", "line 1\r\nline 2\r\nline 3", "Subject: Hello\r\nline 1\r\nline 2\r\nline 3\r\n.\r\n"},
        {"Dots", ".starts\r\nmid.dle\r\n..two\r\n.", "Subject: Dots\r\n..starts\r\nmid.dle\r\n...two\r\n..\r\n.\r\n"},
        {"Empty", "", "Subject: Empty\r\n\r\n.\r\n"},
        {"LF", "a\nb\n.c", "Subject: LF\r\na\r\nb\r\n..c\r\n.\r\n"},
        {"CR", "a\rb\r\r\n.", "Subject: CR\r\na\r\nb\r\n\r\n..\r\n.\r\n"},
        // The Subject is one header line: its line breaks go, so nothing is injected.
        {"two\n.lines", "x", "Subject: two.lines\r\nx\r\n.\r\n"},
        {"hi\r\nX-Injected: yes", "x", "Subject: hiX-Injected: yes\r\nx\r\n.\r\n"},
        {"trailing CR", "end\r", "Subject: trailing CR\r\nend\r\n\r\n.\r\n"},
        {"only line ends", "\n\r\n\r", "Subject: only line ends\r\n\r\n\r\n\r\n\r\n.\r\n"},
        {"end of data inside", "a\r\n.\r\nb", "Subject: end of data inside\r\na\r\n..\r\nb\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl;
        ctl.network->AddServer(AcceptingServer());
        Prepare(ctl, c.subject, c.text);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.subject;
        // The envelope must be the same in all rows: neither the subject nor the text may change
        // what goes out before DATA or after the closing dot.
        EXPECT_EQ(ctl.network->Sent(), Envelope() + c.data + "QUIT\r\n") << c.subject;
    }
}

TEST(SendMail, ActsOnceOnAMultiLineReplyAndInOrderOnSeveralReplies) {
    ScriptedControl ctl;
    // The first HELO gets no reply, so the script moves on to the second one. A line with "-"
    // after the code announces more lines, and the control acts only on the line with a space
    // there: the three-line answer to HELO brings one MAIL FROM, and so does the MAIL FROM reply
    // that arrives in two deliveries bring one RCPT TO. For RCPT TO, 251 counts as acceptance just
    // like 250.
    ctl.network->AddServer(Script{Script::Connect::accept,
                                  {
                                      // Two greetings in one delivery: HELO twice.
                                      {"", {"220 first\r\n220 second\r\n"}},
                                      {"HELO mail.example.com", {}},
                                      {"HELO mail.example.com", {"250-mail.example.com\r\n250-PIPELINING\r\n250 8BITMIME\r\n"}},
                                      {"MAIL FROM:<alice@example.com>", {"250-Ok\r\n", "250 Ok\r\n"}},
                                      {"RCPT TO:<bob@example.org>", {"251 will forward\r\n"}},
                                      {"DATA", {"354 go\r\n"}},
                                      {".", {"250 queued\r\n"}},
                                      {"QUIT", {"221 bye\r\n"}, Then::close},
                                  }});
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    // The second greeting costs one extra HELO at the front; from there on each command goes out
    // once.
    EXPECT_EQ(ctl.network->Sent(), "HELO mail.example.com\r\n" + kWholeConversation);
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
}

TEST(SendMail, RefusalsEndWithQuitAndSayWhichStepFailed) {
    struct Case {
        // Step 0 is the greeting, which the server sends unasked, so nothing precedes QUIT in that
        // row. The replies mix 4xx and 5xx codes, and both kinds end the send: a temporary refusal
        // such as 451 is not tried again.
        std::size_t refusedStep;  // index in AcceptingServer's steps
        const char* reply;
        const char* sentBeforeQuit;
        const char* step;
    } cases[] = {
        {0, "554 no service here\r\n", "", "the greeting"},
        {1, "501 bad HELO\r\n", "HELO mail.example.com\r\n", "HELO"},
        {2, "451 try again later\r\n", "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\n", "MAIL FROM"},
        {3, "550-no such user\r\n550 really\r\n", "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n", "RCPT TO"},
        {4, "421 closing\r\n", "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n", "DATA"},
        {5, "552 too big\r\n", "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\nSubject: Hello\r\nHi Bob\r\n.\r\n", "the message"},
    };
    for (const Case& c : cases) {
        Script script = AcceptingServer();
        // Cuts the script after the refused step, swaps that step's reply for the refusal and lets
        // QUIT follow. With refusedStep 2 the greeting, HELO and MAIL FROM remain, and QUIT
        // becomes the fourth step.
        script.steps.resize(c.refusedStep + 1);
        script.steps.back().reply = {c.reply};
        script.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
        ScriptedControl ctl;
        ctl.network->AddServer(script);
        Prepare(ctl);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.step;
        EXPECT_EQ(ctl.network->Sent(), std::string(c.sentBeforeQuit) + "QUIT\r\n") << c.step;
        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.state, SendOutcome::State::failed) << c.step;
        EXPECT_EQ(outcome.code, Errc::server_refused) << c.step;
        // A find result of 0 means that the message starts with this text; the server's own words
        // follow it.
        EXPECT_EQ(outcome.message.find(std::string("mail.example.com:25 refused ") + c.step + ": "), 0u)
            << outcome.message;
        // Only the code is compared, which works for replies of one or several lines: "550-no such
        // user" and "550 really" both begin with 550.
        EXPECT_EQ(outcome.serverReply.substr(0, 3), std::string(c.reply).substr(0, 3));
    }
}

TEST(SendMail, EveryNetworkFailureEndsTheSendAndSaysWhy) {
    struct Case {
        const char* name;
        // Each script breaks at a different point, from resolving the name to the middle of a
        // reply. "250 ok" without a line end is not yet a reply, so that row has to run into the
        // time-out instead of going on to MAIL FROM.
        Script script;
        Errc code;
        const char* message;
    } cases[] = {
        {"unknown host", Script{Script::Connect::unknown_host, {}}, Errc::resolve_failed, "cannot resolve mail.example.com:25: "},
        {"refused", Script{Script::Connect::refuse, {}}, Errc::connect_failed,
         "cannot connect to mail.example.com:25: Connection refused"},
        {"reset", Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}, {"HELO mail.example.com", {}, Then::reset}}},
         Errc::connection_lost, "the connection to mail.example.com:25 broke: "},
        {"silent", Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}}}, Errc::timed_out,
         "no reply from mail.example.com:25 within 150 ms"},
        {"closed early", Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}, {"HELO mail.example.com", {}, Then::close}}},
         Errc::server_closed, "mail.example.com:25 closed the connection before it accepted the message (during HELO)"},
        {"partial reply then silence", Script{Script::Connect::accept, {{"", {"220 hi\r\n"}}, {"HELO mail.example.com", {"250 ok"}}}},
         Errc::timed_out, "no reply from mail.example.com:25 within 150 ms"},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl(150ms);
        ctl.network->AddServer(c.script);
        Prepare(ctl);
        ctl->SendMail();
        // Has to come true for the silent servers as well: the control's own 150 ms limit ends
        // those sends.
        ASSERT_TRUE(ctl.RunUntilIdle()) << c.name;
        const SendOutcome& outcome = ctl->LastSendOutcome();
        EXPECT_EQ(outcome.state, SendOutcome::State::failed) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
        // Compares the beginning only, because some messages end with text from the system, which
        // is left open after the colon.
        EXPECT_EQ(outcome.message.find(c.message), 0u) << c.name << ": " << outcome.message;
    }
}

TEST(SendMail, AcceptedMessageStaysSentWhenTheEndGoesWrong) {
    // By the time QUIT goes out the server has already taken the message. Neither a reset nor
    // silence in place of the 221 may turn the outcome into a failure, or a caller might send the
    // same mail twice.
    for (Then then : {Then::reset, Then::wait}) {
        Script script = AcceptingServer();
        script.steps.back() = {"QUIT", {}, then};
        ScriptedControl ctl(150ms);
        ctl.network->AddServer(script);
        Prepare(ctl);
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle());
        EXPECT_TRUE(ctl->LastSendOutcome().Sent());
    }
}

// 221 says the server closes the channel: the control closes at once, also when the server
// never does, and a 221 before the message was accepted is a failure.
TEST(SendMail, EndsAndClosesOn221) {
    Script script = AcceptingServer();
    script.steps.back() = {"QUIT", {"221 bye\r\n"}, Then::wait};
    // The 10 s reply limit is far longer than the 1 s that RunUntilIdle gets below. The send can
    // therefore only finish in time if the 221 itself ends it, not the time-out.
    ScriptedControl ctl(10s);
    ctl.network->AddServer(script);
    Script early = AcceptingServer();
    // Step 2 is MAIL FROM. This script serves the second connection, the one that Connections()[1]
    // and Sent(1) refer to.
    early.steps[2] = {std::string("MAIL FROM:<") + kSender + ">", {"221 shutting down\r\n"}, Then::wait};
    ctl.network->AddServer(early);
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle(1s)) << "must not wait for the server to close";
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
    EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient);

    // The same control sends again with the fields Prepare set; that is possible because the first
    // send has ended.
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle(1s));
    // No QUIT after the early 221, unlike after a 4xx or 5xx refusal: the server has already ended
    // the conversation.
    EXPECT_EQ(ctl.network->Sent(1), "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\n");
    EXPECT_EQ(ctl->LastSendOutcome().code, Errc::server_closed);
    EXPECT_EQ(ctl->LastSendOutcome().message,
              "mail.example.com:25 ended the conversation before it accepted the message (during MAIL FROM): "
              "221 shutting down");
    EXPECT_TRUE(ctl.network->Connections()[1]->closedByClient);
}

TEST(SendMail, ANegativeAnswerToQuitEndsTheConversation) {
    Script script = AcceptingServer();
    // Other refusals are answered with QUIT. A refusal of QUIT itself must not be, or the two
    // sides could go on for ever.
    script.steps.back() = {"QUIT", {"500 what?\r\n"}};
    ScriptedControl ctl;
    ctl.network->AddServer(script);
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle(1s)) << "must not wait for the time-out, nor ask again";
    EXPECT_EQ(ctl.network->Sent(), kWholeConversation);
    EXPECT_TRUE(ctl.network->Connections()[0]->closedByClient);
}

TEST(SendMail, RoutedConnectionsGoWhereTheRouteSays) {
    Options options;
    // The route is written in capitals while the control dials "mail.example.com", so the host has
    // to match without regard to case. A refusing server is enough, because only the address
    // dialled and the error text matter.
    options.routes = {*Route::Parse("MAIL.example.com:25=127.0.0.1:2525")};
    ScriptedControl ctl(2s, options);
    ctl.network->AddServer(Script{Script::Connect::refuse, {}});
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(ctl.network->Connections()[0]->host, "127.0.0.1");
    EXPECT_EQ(ctl.network->Connections()[0]->port, 2525);
    EXPECT_EQ(ctl->LastSendOutcome().message,
              "cannot connect to mail.example.com:25 (routed to 127.0.0.1:2525): Connection refused");
}

TEST(SendMail, OverflowsWhenTheAtSignStandsTooFar) {
    // The position counts from 1: at - 1 letters stand before the "@". With 32766 that makes 32765
    // letters and the send starts; one letter more and SendMail throws.
    for (std::size_t at : {32766u, 32767u}) {
        ScriptedControl ctl(100ms);
        ctl->LocalEmailAddress = std::string(at - 1, 'a') + "@example.com";
        ctl->RemoteEmailAddress = kRecipient;
        if (at > 32766) {
            try {
                ctl->SendMail();
                ADD_FAILURE() << "no error for position " << at;
            } catch (const Error& e) {
                EXPECT_EQ(e.code().value(), 6);
            }
            // The exception leaves the flag set, and it comes before a connection is opened.
            EXPECT_TRUE(ctl->FlgBusy.IsTrue());
            EXPECT_TRUE(ctl.network->Connections().empty());
        } else {
            EXPECT_NO_THROW(ctl->SendMail());
            // The event loop has not run, so SendMail itself opens the connection.
            EXPECT_EQ(ctl.network->Connections().size(), 1u);
        }
    }
}

TEST(SendMail, HostCodeInsideTheConversationMayCallTheControl) {
    ScriptedControl ctl;
    Script first = AcceptingServer();
    std::error_code secondSend;
    // Runs in the middle of the first send, at the MAIL FROM step. It refers to ctl and
    // secondSend, which both have to outlive the run.
    first.steps[2].before = [&] {
        Integer one = 1;
        ctl->SetMessNum(one);  // no table yet, msgCount 0: changes nothing
        try {
            ctl->SendMail();  // one send at a time: this one is refused, the first goes on
        } catch (const Error& e) {
            secondSend = e.code();
        }
    };
    ctl.network->AddServer(first);
    Prepare(ctl);
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    // If the inner SendMail did not throw, secondSend would still hold no error and this check
    // would fail.
    EXPECT_EQ(secondSend, Errc::busy);
    ASSERT_EQ(ctl.network->Connections().size(), 1u);
    EXPECT_EQ(ctl.network->Sent(0), kWholeConversation);
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
}

TEST(SendMail, TwoControlsSendIndependently) {
    ScriptedControl a, b;
    a.network->AddServer(AcceptingServer());
    b.network->AddServer(AcceptingServer());
    Prepare(a, "from a", "text a");
    Prepare(b, "from b", "text b");
    // Both sends are under way before either network runs. The different texts would reveal state
    // shared between the controls.
    a->SendMail();
    b->SendMail();
    ASSERT_TRUE(a.RunUntilIdle());
    ASSERT_TRUE(b.RunUntilIdle());
    EXPECT_EQ(a.network->Sent(), Envelope() + "Subject: from a\r\ntext a\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(b.network->Sent(), Envelope() + "Subject: from b\r\ntext b\r\n.\r\nQUIT\r\n");
}

}  // namespace
}  // namespace tessaline::testing
