// What a host can watch: the progress of a retrieval and the protocol trace, with the password
// kept out of both and out of every error.

#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// Adds up every piece of the first `steps` replies, so a script cut into single bytes gives the
// same total as the whole one. `steps` must not exceed the number of steps in the script, since
// the index is not checked.
std::size_t ReplyBytes(const Script& script, std::size_t steps) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < steps; ++i)
        for (const std::string& piece : script.steps[i].reply) bytes += piece.size();
    return bytes;
}

// Delivers the replies one byte at a time, so reports can be made in the middle of a reply, and
// then compares the first and last report with byte totals worked out from the script itself.
TEST(Progress, CountsMessagesAndBytesAsTheyArrive) {
    std::vector<Progress> reports;
    Options options;
    // `reports` is captured by reference and declared before the control, so it is destroyed after
    // it and is still there for any late call.
    options.progress = [&](const Progress& p) { reports.push_back(p); };
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    const Script script = net::SplitIntoBytes(Pop3Server({{MailText(1), MailText(2)}}));
    ctl.network->AddServer(script);
    ctl->GetMail();

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().message, 1);
    EXPECT_EQ(reports.front().messages, 2);
    // Steps 0 to 3 come before the first TOP reply, so the first report already names message 1
    // but counts none of its bytes.
    EXPECT_EQ(reports.front().bytes, ReplyBytes(script, 4)) << "greeting, USER, PASS and STAT";
    EXPECT_EQ(reports.back().message, 2);
    EXPECT_EQ(reports.back().bytes, ReplyBytes(script, 6)) << "everything up to the last message";
    // Equal neighbours are allowed: the message number stays the same while the bytes of one
    // message come in.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
        EXPECT_GE(reports[i].message, reports[i - 1].message);
    }
}

// Runs the same send with `traceMessageText` off and on. The whole trace is compared, so an extra,
// missing or reordered line fails too.
TEST(Trace, ShowsTheConversationButNotTheMessageTextUnlessAsked) {
    for (bool withText : {false, true}) {
        Options options;
        options.traceMessageText = withText;
        ScriptedControl ctl(2s, options);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->RemoteEmailAddress = "bob@example.org";
        ctl->sendSubject = "Hush";
        ctl->sendMessage = "confidential line";
        ctl.network->AddServer(Script{Script::Connect::accept,
                                      {{"", {"220 hi\r\n"}},
                                       {"HELO mail.example.com", {"250-hello\r\n250 ok\r\n"}},
                                       {"MAIL FROM:<alice@example.com>", {"250 ok\r\n"}},
                                       {"RCPT TO:<bob@example.org>", {"250 ok\r\n"}},
                                       {"DATA", {"354 go\r\n"}},
                                       {".", {"250 queued\r\n"}},
                                       {"QUIT", {"221 bye\r\n"}, Then::close}}});
        ctl->SendMail();
        ASSERT_TRUE(ctl.RunUntilIdle());
        std::vector<std::string> expected = {"< 220 hi", "> HELO mail.example.com", "< 250-hello", "< 250 ok",
                                             "> MAIL FROM:<alice@example.com>", "< 250 ok",
                                             "> RCPT TO:<bob@example.org>", "< 250 ok", "> DATA", "< 354 go"};
        // Only the lines of the message differ between the two runs. The placeholder counts a line
        // without its CR LF: "Subject: Hush" is 9 + 4 = 13 bytes and "confidential line" is 12 + 1
        // + 4 = 17.
        if (withText) {
            expected.insert(expected.end(), {"> Subject: Hush", "> confidential line"});
        } else {
            expected.insert(expected.end(), {"> [message text, 13 bytes]", "> [message text, 17 bytes]"});
        }
        // The closing dot is protocol, not message text, so it is traced as it is in both runs.
        expected.insert(expected.end(), {"> .", "< 250 queued", "> QUIT", "< 221 bye"});
        EXPECT_EQ(ctl.trace, expected);
    }
}

TEST(Password, NeverReachesTheTraceOrAnError) {
    // Holds a byte outside ASCII. The hyphen after `\xe4` also ends the hex escape, which would
    // otherwise take in any hex digits that followed.
    const std::string password = "pw-7f3a-\xe4-secret";
    struct Case {
        const char* name;
        bool succeeds;
        std::string passReply;
    } cases[] = {
        {"accepted", true, "+OK Logged in.\r\n"},
        {"refused", false, "-ERR [AUTH] Authentication failed.\r\n"},
        {"refused, repeating it", false, "-ERR password " + password + " is wrong\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedControl ctl;
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = password;
        Script script = Pop3Server({{MailText(1)}, false, "alice", password});
        // Step 2 is the reply to PASS. In the third case the server repeats the password, so
        // received text has to be masked as well as sent text.
        script.steps[2].reply = {c.passReply};
        if (!c.succeeds) {
            // After a refusal only the greeting, USER and PASS remain, and the next command the
            // script expects is QUIT.
            script.steps.resize(3);
            script.steps.push_back({"QUIT", {"+OK\r\n"}, Then::close});
        }
        ctl.network->AddServer(script);
        std::string error;
        try {
            ctl->GetMail();
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error.empty(), c.succeeds) << c.name << ": " << error;
        EXPECT_EQ(error.find(password), std::string::npos) << c.name;
        // Each line gets a line feed, so the search for the masked PASS also proves that nothing
        // follows the asterisks. There are eight of them for a 16-byte password, so the mask does
        // not give its length away.
        std::string trace = std::accumulate(ctl.trace.begin(), ctl.trace.end(), std::string(),
                                            [](std::string all, const std::string& line) { return all + line + "\n"; });
        EXPECT_NE(trace.find("> PASS ********\n"), std::string::npos) << c.name << "\n" << trace;
        EXPECT_EQ(trace.find(password), std::string::npos) << c.name << "\n" << trace;
        EXPECT_NE(ctl.network->Sent().find("PASS " + password + "\r\n"), std::string::npos)
            << "the server itself still gets it";
    }
}

}  // namespace
}  // namespace tessaline::testing

namespace tessaline::testing {
namespace {

// Calls back into the control from its own trace callback while a send is under way, then checks
// that the bytes on the wire are those of a single undisturbed send.
TEST(Callbacks, MayCallTheControlWithoutDisturbingTheConversation) {
    Qorvane* control = nullptr;
    std::error_code secondSend;
    Options options;
    options.trace = [&](const TraceLine& line) {
        // Acts on the DATA command only, and no more once an error has been recorded.
        if (line.text != "DATA" || secondSend) return;
        Integer one = 1;
        control->SetMessNum(one);
        try {
            control->SendMail();  // a host tries to start over from inside the trace
        } catch (const Error& e) {
            // If the inner call did not throw, `secondSend` would keep its zero value and the
            // comparison with `Errc::busy` would fail.
            secondSend = e.code();
        }
    };
    ScriptedControl ctl(2s, options);
    // The callback dereferences `control`, which can only be set once the control exists, so this
    // has to come before SendMail starts the trace.
    control = ctl.control.get();
    ctl.network->AddServer(AcceptingServer());
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->RemoteEmailAddress = "bob@example.org";
    ctl->sendSubject = "s";
    ctl->sendMessage = "t";
    ctl->SendMail();
    ASSERT_TRUE(ctl.RunUntilIdle());
    EXPECT_EQ(secondSend, Errc::busy) << "one send at a time";
    const std::string envelope = "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n";
    // A second connection would mean that the inner SendMail had started a conversation of its
    // own.
    ASSERT_EQ(ctl.network->Connections().size(), 1u);
    EXPECT_EQ(ctl.network->Sent(0), envelope + "Subject: s\r\nt\r\n.\r\nQUIT\r\n");
    EXPECT_TRUE(ctl->LastSendOutcome().Sent());
}

}  // namespace
}  // namespace tessaline::testing
