// Which command a reply answers: replies are matched to the commands outstanding, in order, and
// bytes the server sent before it could have read a command are never taken for its reply.
// Sequential and pipelined sends reach the same verdict for the same server.

#include <gtest/gtest.h>

#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

const std::string kEnvelope = "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n";

struct Sending {
    SendOutcome outcome;
    std::string sent;
    bool closedByClient = false;
};

// `ehlo`: the plain conversation greets with EHLO (insecureAllowAuthWithoutTls, no password), so
// that a server listing PIPELINING gets the envelope in one write.
Sending Send(const Script& script, bool ehlo = false) {
    Options options;
    options.insecureAllowAuthWithoutTls = ehlo;
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = kSender;
    ctl->RemoteEmailAddress = kRecipient;
    ctl->sendSubject = "Hello";
    ctl->sendMessage = "Hi Bob";
    ctl.network->AddServer(script);
    ctl->SendMail();
    EXPECT_TRUE(ctl.RunUntilIdle(1s));
    return {ctl->LastSendOutcome(), ctl.network->Sent(), ctl.network->Connections().at(0)->closedByClient};
}

// AcceptingServer greeting with EHLO; `pipelining` adds PIPELINING to the extensions.
Script EhloServer(bool pipelining) {
    Script script = AcceptingServer();
    script.steps[1] = {"EHLO mail.example.com",
                       {std::string("250-mail.example.com\r\n") + (pipelining ? "250-PIPELINING\r\n" : "") + "250 8BITMIME\r\n"}};
    return script;
}

// A server that answers one command with one reply too many, in the same delivery: the extra
// reply was on its way before the server could have read the next command, so it answers
// nothing. Taken for the next command's reply it would shift every later one, and a 250 meant
// for nothing would report the message sent.
TEST(SmtpReplies, AReplyTheServerSentBeforeItCouldReadTheCommandAnswersNothing) {
    struct Case {
        const char* name;
        std::size_t step;  // of AcceptingServer: 0 greeting, 1 HELO, ... 4 DATA
        const char* reply;
        std::string sent;
    } cases[] = {
        {"a 250 with the greeting", 0, "220 hi\r\n250 ok\r\n", "HELO mail.example.com\r\n"},
        {"two 250s to HELO", 1, "250 a\r\n250 b\r\n", "HELO mail.example.com\r\nMAIL FROM:<alice@example.com>\r\n"},
        {"a 250 with the 354", 4, "354 go\r\n250 queued\r\n",
         "HELO mail.example.com\r\n" + kEnvelope + "Subject: Hello\r\nHi Bob\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        Script script = AcceptingServer();
        script.steps[c.step].reply = {c.reply};
        Sending run = Send(script);
        EXPECT_EQ(run.outcome.state, SendOutcome::State::failed) << c.name;
        EXPECT_EQ(run.outcome.code, Errc::protocol_error) << c.name << ": " << run.outcome.message;
        EXPECT_NE(run.outcome.message.find("mail.example.com:25 sent a reply before it could have read"), std::string::npos)
            << c.name << ": " << run.outcome.message;
        EXPECT_EQ(run.sent, c.sent) << c.name;
        EXPECT_TRUE(run.closedByClient) << c.name;
    }
}

TEST(SmtpReplies, AnExtraReplyInAPipelinedBatchDoesNotAcceptTheMessage) {
    Script script = EhloServer(true);
    // The three replies and a fourth, all before the server could have seen the message.
    script.steps[2].reply = {"250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go\r\n250 2.0.0 queued\r\n"};
    script.steps[3].reply.clear();
    script.steps[4].reply.clear();
    Sending run = Send(script, true);
    EXPECT_EQ(run.outcome.code, Errc::protocol_error) << run.outcome.message;
    EXPECT_NE(run.outcome.message.find("before it could have read the message"), std::string::npos) << run.outcome.message;
    // QUIT went out with the ".", as the server pipelines.
    EXPECT_EQ(run.sent, "EHLO mail.example.com\r\n" + kEnvelope + "Subject: Hello\r\nHi Bob\r\n.\r\nQUIT\r\n");
}

// 354 opens the message only as the answer to DATA: after MAIL FROM or RCPT TO the text would be
// read as commands. The verdict is the same whether the envelope went out in one write or not.
TEST(SmtpReplies, A354ToAnotherCommandIsTheSameProtocolErrorPipelinedOrNot) {
    struct Case {
        const char* step;
        std::size_t index;  // of the step in EhloServer
    } cases[] = {{"MAIL FROM", 2}, {"RCPT TO", 3}};
    for (const Case& c : cases) {
        for (bool pipelining : {false, true}) {
            Script script = EhloServer(pipelining);
            script.steps[c.index].reply = {"354 go ahead\r\n"};
            Sending run = Send(script, true);
            const std::string name = std::string(c.step) + (pipelining ? ", pipelined" : ", one by one");
            EXPECT_EQ(run.outcome.code, Errc::protocol_error) << name << ": " << run.outcome.message;
            EXPECT_EQ(run.outcome.message.find(std::string("mail.example.com:25 answered ") + c.step +
                                               " with 354 (start mail input): 354 go ahead"),
                      0u)
                << name << ": " << run.outcome.message;
            EXPECT_EQ(run.sent.find("Subject: Hello"), std::string::npos) << name;
            EXPECT_EQ(run.sent.find("QUIT"), std::string::npos) << name << ": the connection is dropped at once";
            EXPECT_TRUE(run.closedByClient) << name;
        }
    }
}

// A reply that does not belong to the command it answers ends the send as a protocol error
// (it used to wait for the time-out, or say QUIT and report the server's close); the server
// still gets its QUIT.
TEST(SmtpReplies, AReplyThatDoesNotBelongToItsCommandIsAProtocolError) {
    struct Case {
        std::size_t step;
        const char* reply;
        const char* step_name;
    } cases[] = {
        {0, "250 hello\r\n", "the greeting"},
        {2, "235 ok\r\n", "MAIL FROM"},
        {3, "334 VXNlcm5hbWU6\r\n", "RCPT TO"},
        {4, "250 ok\r\n", "DATA"},
    };
    for (const Case& c : cases) {
        Script script = AcceptingServer();
        script.steps[c.step].reply = {c.reply};
        script.steps.resize(c.step + 1);
        script.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
        Sending run = Send(script);
        EXPECT_EQ(run.outcome.code, Errc::protocol_error) << c.step_name << ": " << run.outcome.message;
        EXPECT_EQ(run.outcome.message.find(std::string("mail.example.com:25 answered ") + c.step_name),
                  0u) << run.outcome.message;
        EXPECT_EQ(run.sent.substr(run.sent.size() - 6), "QUIT\r\n") << c.step_name;
    }
}

// Once the message text is out, a 220 is no new greeting: starting over would send the message
// a second time.
TEST(SmtpReplies, A220AfterTheMessageTextStartsNothingOver) {
    for (std::size_t step : {5u, 6u}) {  // the replies to "." and to QUIT
        Script script = AcceptingServer();
        script.steps[step].reply = {"220 hello again\r\n"};
        script.steps.resize(step + 1);
        script.steps.push_back({"QUIT", {"221 bye\r\n"}, Then::close});
        Sending run = Send(script);
        EXPECT_EQ(run.sent.find("HELO"), run.sent.rfind("HELO")) << step << ": " << run.sent;
        if (step == 5) {
            EXPECT_EQ(run.outcome.code, Errc::protocol_error) << run.outcome.message;
        } else {
            EXPECT_TRUE(run.outcome.Sent()) << run.outcome.message;
        }
    }
}

}  // namespace
}  // namespace tessaline::testing
