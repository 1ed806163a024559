// A trace nobody reads costs nothing: the conversations ask whether it is read before they mask or
// format a line for it. Where it is read, every secret the control knows stays masked, also the
// ones only the control knows (the SMTP password in a POP3 line, a password changed mid-way).

#include <gtest/gtest.h>

#include <numeric>

#include "pop3/pop3_conversation.hpp"
#include "smtp/smtp_conversation.hpp"
#include "socket/event_loop.hpp"
#include "socket/winsock.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

// Runs mail conversations against scripted servers and inspects the lines they hand to a trace.
// The first two tests wire a socket's events to a conversation by hand, start it and drive the
// loop until nothing is ready; each runs once unread and once read, with TraceReader supplying
// both the hook and the answer to whether anyone reads. The third goes through the control
// instead, and its trace callback changes the password during the retrieval.
void RunReady(net::EventLoop& loop) {
    // poll runs the handlers that are ready without waiting and returns how many ran, so zero ends
    // the loop. The limit of 10000 turns keeps a conversation that never settles from hanging the
    // test.
    for (int turn = 0; turn < 10000 && loop.Io().poll() > 0; ++turn) {
    }
}

// Both functions it hands out capture this, so a reader must stay in place and outlive their use
// by the conversation.
struct TraceReader {
    bool reading = false;
    std::vector<std::string> lines;
    std::function<bool()> Asked() {
        return [this] { return reading; };
    }
    std::function<void(TraceLine::Direction, const std::string&, bool)> Hook() {
        return [this](TraceLine::Direction, const std::string& text, bool) {
            // The check sits in the hook itself, so an unwanted line fails with its text at the
            // moment it arrives.
            EXPECT_TRUE(reading) << "a line for a trace nobody reads: " << text;
            lines.push_back(text);
        };
    }
    std::string All() const {
        return std::accumulate(lines.begin(), lines.end(), std::string(), [](std::string all, const std::string& line) {
            // Each line gets its own line end, so a search ending in "\n" also proves that nothing
            // follows on that line.
            return all + line + "\n";
        });
    }
};

TEST(TraceHook, ARetrievalTracesOnlyWhileSomebodyReads) {
    // The password set below is "secret"; the capitals here check that masking ignores case.
    const std::string quoted = "Subject: hi\r\n\r\nthe password is SECRET\r\n";
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read" : "not read");
        auto loop = net::ThisThreadLoop();
        auto network = std::make_shared<net::ScriptedNetwork>();
        Pop3Mailbox box{{MailText(1), quoted}};
        network->AddServer(Pop3Server(box));
        net::Winsock socket(loop, network, {}, net::Pace(std::chrono::hours(1)));
        const std::string password = "secret";
        const Boolean flgDelete = false;
        TraceReader reader;
        reader.reading = reading;
        pop3::Pop3Conversation pop(socket, {password, flgDelete}, {}, {reader.Hook(), {}, reader.Asked()});
        // The handlers refer to pop, so they are set after it exists, but before Start and
        // RunReady bring in data.
        socket.DataArrival = [&](std::int32_t bytes) { pop.wsReceive_DataArrival(bytes); };
        socket.Closed = [&] { pop.wsReceive_Close(); };
        pop.Start("mail.example.com", "alice");
        RunReady(*loop);

        ASSERT_TRUE(pop.Done());
        EXPECT_FALSE(pop.Failure());
        EXPECT_EQ(network->Sent(), Pop3Transcript(box)) << "the conversation is the same either way";
        const std::vector<std::string> messages = pop.TakeMessages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_NE(messages[1].find("SECRET"), std::string::npos) << "the table keeps the text as it came";
        if (!reading) {
            EXPECT_TRUE(reader.lines.empty());
            continue;
        }
        const std::string trace = reader.All();
        // Eight asterisks stand for the six letters of "secret", so the mask does not show the
        // length.
        EXPECT_NE(trace.find("PASS ********\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("the password is ********"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("SECRET"), std::string::npos) << trace;
        EXPECT_NE(trace.find("TOP 2 500\n"), std::string::npos) << trace;
    }
}

TEST(TraceHook, ASendTracesOnlyWhileSomebodyReads) {
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read" : "not read");
        auto loop = net::ThisThreadLoop();
        auto network = std::make_shared<net::ScriptedNetwork>();
        network->AddServer(AcceptingServer());
        net::Winsock socket(loop, network, {}, net::Pace(std::chrono::hours(1)));
        TraceReader reader;
        reader.reading = reading;
        bool ended = false;
        const std::string from = kSender, to = kRecipient, subject = "Hi", text = "text", password = "pw";
        // The question whether anyone reads comes fourth among the hooks here, but third in the
        // POP3 conversation.
        smtp::SmtpConversation smtp(socket, {from, to, subject, text, password}, {},
                                    {reader.Hook(), [&] { ended = true; }, {}, reader.Asked()});
        socket.DataArrival = [&](std::int32_t bytes) { smtp.wsSend_DataArrival(bytes); };
        socket.Closed = [&] { smtp.wsSend_Close(); };
        smtp.Start("mail.example.com");
        RunReady(*loop);

        ASSERT_TRUE(ended);
        EXPECT_EQ(smtp.Outcome().state, SendOutcome::State::sent);
        if (!reading) {
            EXPECT_TRUE(reader.lines.empty());
            continue;
        }
        const std::string trace = reader.All();
        EXPECT_NE(trace.find("HELO mail.example.com\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("QUIT\n"), std::string::npos) << trace;
    }
}

// The retrieval masks its own password; the control still masks what only it knows.
TEST(TraceHook, TheControlMasksTheSecretsTheRetrievalDoesNotKnow) {
    Options options;
    options.traceMessageText = true;
    options.smtpPassword = "relay-pass-77";
    // The callback goes into the options before the control is made, so it captures this pointer
    // by reference; the pointer must be filled in before GetMail, which leads to the PASS line.
    Qorvane* control = nullptr;
    std::vector<std::string> trace;
    options.trace = [&](const TraceLine& line) {
        trace.emplace_back(line.text);
        // The host changes the password once PASS is out: the new one is masked from then on.
        if (line.text == "PASS ********") control->LocalPassword = "changed-word";
    };
    ScriptedControl ctl(2s, options);
    control = ctl.control.get();
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    // Each secret differs in case from the value that was set, and the old password arrives after
    // it was replaced, yet must still be masked.
    const std::string body = "relay: RELAY-PASS-77, new: Changed-Word, old: Secret\r\n";
    ctl.network->AddServer(Pop3Server({{MailText(1, body)}}));
    ctl->GetMail();

    const std::string shown = std::accumulate(trace.begin(), trace.end(), std::string(),
                                              [](std::string all, const std::string& line) { return all + line + "\n"; });
    EXPECT_NE(shown.find("relay: ********, new: ********, old: ********\n"), std::string::npos) << shown;
    EXPECT_NE(ctl->recCompleteMessage.String().find(body), std::string::npos) << "the table keeps the text as it came";
}

}  // namespace
}  // namespace tessaline::testing
