// Every step of both conversations against every way a server can fail it: the server closes,
// resets, falls silent, trickles, sends garbage, refuses, sends bytes after a message's
// terminator, or sends a line that never ends. Each cell ends in its stated outcome within a
// bound (short time-outs and a low-speed limit make the table quick), and a POP3 server never
// deletes mail that the host did not get.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;
using Clock = std::chrono::steady_clock;

enum class Fault { close, reset, silence, trickle, garbage, negative, refused5xx, afterTerminator, endlessLine };

const char* Name(Fault f) {
    switch (f) {
        case Fault::close: return "close";
        case Fault::reset: return "reset";
        case Fault::silence: return "silence";
        case Fault::trickle: return "trickle";
        case Fault::garbage: return "garbage";
        case Fault::negative: return "negative";
        case Fault::refused5xx: return "5xx";
        case Fault::afterTerminator: return "bytes after the terminator";
        case Fault::endlessLine: return "endless line";
    }
    return "?";
}

// The most a cell may take: the longest of them (silence, trickle) ends after about 300 ms.
constexpr auto kBound = 3s;

Options FastOptions() {
    Options options;
    options.timeout = 300ms;
    options.lowSpeedLimit = 1000;
    options.lowSpeedTime = 200ms;
    options.limits.replyLine = 256;
    options.limits.message = 4096;
    return options;
}

// The step's reply replaced by the fault; `good` is the reply the step should have had.
void Inject(ScriptStep& step, Fault fault, const std::string& good, const std::string& negative) {
    step.then = Then::wait;
    switch (fault) {
        case Fault::close: step.reply = {}; step.then = Then::close; break;
        case Fault::reset: step.reply = {}; step.then = Then::reset; break;
        case Fault::silence: step.reply = {}; break;
        case Fault::trickle:  // 50 bytes a second, each within the time-out of the one before
            step.reply.clear();
            for (char c : good) step.reply.emplace_back(1, c);
            step.pause = 20ms;
            break;
        case Fault::garbage: step.reply = {std::string("\x01\x02\xff garbage\r\n", 13)}; break;
        case Fault::negative:
        case Fault::refused5xx: step.reply = {negative}; break;
        case Fault::afterTerminator: step.reply = {good + "extra\r\n"}; break;
        case Fault::endlessLine: step.reply = std::vector<std::string>(20, std::string(100, 'x')); break;
    }
}

// ---- POP3 -----------------------------------------------------------------------------------

// What a POP3 cell ends in: the error GetMail throws, or success with the message deleted, kept
// or unconfirmed.
struct Pop3End {
    Errc code{};
    enum { failed, kept, unconfirmed } result = failed;
};
Pop3End Fails(Errc code) { return {code, Pop3End::failed}; }
constexpr Pop3End kKept{{}, Pop3End::kept};
constexpr Pop3End kUnconfirmed{{}, Pop3End::unconfirmed};

// Messages the server deletes: those DELE named before a QUIT went out (whatever it answers).
std::set<int> DeletedOnServer(const std::string& sent) {
    std::set<int> named, deleted;
    std::istringstream lines(sent);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("DELE ") && line != "DELE 0\r") named.insert(std::stoi(line.substr(5)));
        if (line == "QUIT\r") deleted = named;
    }
    return deleted;
}

TEST(FaultTable, Pop3EveryStepEveryFault) {
    const Pop3Mailbox box{{MailText(1)}, true};
    // Steps of Pop3Server with one message: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 TOP 1, 5 DELE 0,
    // 6 DELE 1, 7 QUIT.
    struct Step {
        const char* name;
        std::size_t index;
        std::string good;
        std::vector<std::pair<Fault, Pop3End>> cells;
    };
    const std::string line = "+OK " + std::string(60, 'o') + "\r\n";
    auto before = [](Errc garbage) {  // a step before any DELE: every fault fails the retrieval
        return std::vector<std::pair<Fault, Pop3End>>{
            {Fault::close, Fails(Errc::server_closed)},       {Fault::reset, Fails(Errc::connection_lost)},
            {Fault::silence, Fails(Errc::timed_out)},         {Fault::trickle, Fails(Errc::too_slow)},
            {Fault::garbage, Fails(garbage)},                 {Fault::negative, Fails(Errc::server_refused)},
            {Fault::endlessLine, Fails(Errc::limit_exceeded)}};
    };
    std::vector<std::pair<Fault, Pop3End>> top = before(Errc::protocol_error);
    top.push_back({Fault::afterTerminator, Fails(Errc::protocol_error)});
    std::vector<std::pair<Fault, Pop3End>> dele = before(Errc::protocol_error);
    dele[5].second = kKept;  // a refused DELE keeps the message; the retrieval stands
    const Step steps[] = {
        {"greeting", 0, line, before(Errc::server_refused)},
        {"USER", 1, line, before(Errc::server_refused)},
        {"PASS", 2, line, before(Errc::server_refused)},
        {"STAT", 3, "+OK 1 " + std::string(60, '0') + "\r\n", before(Errc::server_refused)},
        {"TOP 1", 4, TopReply(MailText(1)), top},
        {"DELE 1", 6, line, dele},
        // Once QUIT is out the server may have deleted the message: the retrieval stands.
        {"QUIT", 7, line,
         {{Fault::close, kUnconfirmed},
          {Fault::reset, kUnconfirmed},
          {Fault::silence, kUnconfirmed},
          {Fault::trickle, kUnconfirmed},
          {Fault::garbage, kUnconfirmed},
          {Fault::negative, kKept},
          {Fault::endlessLine, kUnconfirmed}}},
    };
    for (const Step& step : steps) {
        for (const auto& [fault, end] : step.cells) {
            const std::string cell = std::string(step.name) + " / " + Name(fault);
            Script script = Pop3Server(box);
            Inject(script.steps[step.index], fault, step.good, "-ERR no\r\n");
            if (fault == Fault::endlessLine && step.index == 4) {
                // A message that never ends: line after line, past the message limit.
                script.steps[4].reply = std::vector<std::string>(60, std::string(98, 'b') + "\r\n");
                script.steps[4].reply.insert(script.steps[4].reply.begin(), "+OK\r\n");
            }

            ScriptedControl ctl(300ms, FastOptions());
            ctl->LocalEmailAddress = "alice@example.com";
            ctl->LocalPassword = "secret";
            ctl->FlgDelete = true;
            ctl.network->AddServer(script);
            const auto start = Clock::now();
            bool got = false;
            try {
                ctl->GetMail();
                got = true;
                EXPECT_NE(end.result, Pop3End::failed) << cell << ": no error";
            } catch (const Error& e) {
                EXPECT_EQ(end.result, Pop3End::failed) << cell << ": " << e.what();
                EXPECT_EQ(e.code(), end.code) << cell << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find("mail.example.com:110"), std::string::npos) << cell << ": " << e.what();
            }
            EXPECT_LT(Clock::now() - start, kBound) << cell;
            EXPECT_FALSE(ctl->FlgBusy.IsTrue()) << cell;

            const RetrievalOutcome& outcome = ctl->LastRetrievalOutcome();
            const std::vector<int> one{1};
            switch (end.result) {
                case Pop3End::failed: EXPECT_EQ(outcome.state, RetrievalOutcome::State::failed) << cell; break;
                case Pop3End::unconfirmed: EXPECT_EQ(outcome.unconfirmed, one) << cell; break;
                case Pop3End::kept:
                    ASSERT_EQ(outcome.kept.size(), 1u) << cell;
                    EXPECT_EQ(outcome.kept[0].message, 1) << cell;
                    EXPECT_TRUE(outcome.deleted.empty() && outcome.unconfirmed.empty()) << cell;
                    break;
            }
            // Nothing the server deletes was withheld from the host.
            for (int k : DeletedOnServer(ctl.network->Sent())) {
                EXPECT_TRUE(got) << cell << ": message " << k << " deleted, the retrieval failed";
                EXPECT_LE(k, ctl->recNumMess) << cell;
            }
        }
    }
}

// The cell that every other is a variation of: the whole conversation, message deleted.
TEST(FaultTable, Pop3WithoutAFaultDeletesWhatItGot) {
    ScriptedControl ctl(300ms, FastOptions());
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    ctl->FlgDelete = true;
    ctl.network->AddServer(Pop3Server({{MailText(1)}, true}));
    ASSERT_NO_THROW(ctl->GetMail());
    EXPECT_EQ(ctl->LastRetrievalOutcome().deleted, std::vector<int>{1});
    EXPECT_EQ(DeletedOnServer(ctl.network->Sent()), std::set<int>{1});
    EXPECT_EQ(ctl->recNumMess, 1);
}

// ---- SMTP -----------------------------------------------------------------------------------

TEST(FaultTable, SmtpEveryStepEveryFault) {
    // Steps of AcceptingServer: 0 greeting, 1 HELO, 2 MAIL FROM, 3 RCPT TO, 4 DATA, 5 the message, 6 QUIT.
    struct Step {
        const char* name;
        std::size_t index;
        std::string good;
    } steps[] = {
        {"greeting", 0, "220 mail.example.com ESMTP " + std::string(40, 'g') + "\r\n"},
        {"HELO", 1, "250 mail.example.com " + std::string(40, 'h') + "\r\n"},
        {"MAIL FROM", 2, "250 2.1.0 Ok " + std::string(40, 'm') + "\r\n"},
        {"RCPT TO", 3, "250 2.1.5 Ok " + std::string(40, 'r') + "\r\n"},
        {"DATA", 4, "354 End data with <CR><LF>.<CR><LF> " + std::string(20, 'd') + "\r\n"},
        {"the message", 5, "250 2.0.0 Ok: queued as 12345 " + std::string(30, 'q') + "\r\n"},
        {"QUIT", 6, "221 2.0.0 Bye " + std::string(40, 'b') + "\r\n"},
    };
    // Before the message is accepted every fault fails the send with its own code; once it is
    // accepted (the QUIT step) the send stays sent whatever the server does.
    const std::pair<Fault, Errc> cells[] = {
        {Fault::close, Errc::server_closed},      {Fault::reset, Errc::connection_lost},
        {Fault::silence, Errc::timed_out},        {Fault::trickle, Errc::too_slow},
        {Fault::garbage, Errc::protocol_error},   {Fault::negative, Errc::server_refused},
        {Fault::refused5xx, Errc::server_refused}, {Fault::endlessLine, Errc::limit_exceeded},
    };
    for (const Step& step : steps) {
        for (const auto& [fault, code] : cells) {
            const std::string cell = std::string(step.name) + " / " + Name(fault);
            Script script = AcceptingServer();
            Inject(script.steps[step.index], fault, step.good,
                   fault == Fault::negative ? "451 4.3.0 try again later\r\n" : "554 5.0.0 no\r\n");
            // A refused step is answered with QUIT, which the server answers and closes.
            if (fault == Fault::negative || fault == Fault::refused5xx) {
                script.steps.resize(step.index + 1);
                script.steps.push_back({"QUIT", {"221 Bye\r\n"}, Then::close});
            }

            ScriptedControl ctl(300ms, FastOptions());
            ctl->LocalEmailAddress = kSender;
            ctl->RemoteEmailAddress = kRecipient;
            ctl->sendSubject = "Hello";
            ctl->sendMessage = "Hi Bob";
            ctl.network->AddServer(script);
            const auto start = Clock::now();
            ctl->SendMail();
            ASSERT_TRUE(ctl.RunUntilIdle(kBound)) << cell;
            EXPECT_LT(Clock::now() - start, kBound) << cell;
            const SendOutcome& outcome = ctl->LastSendOutcome();
            if (step.index == 6) {
                EXPECT_EQ(outcome.state, SendOutcome::State::sent) << cell << ": " << outcome.message;
            } else {
                EXPECT_EQ(outcome.state, SendOutcome::State::failed) << cell;
                EXPECT_EQ(outcome.code, code) << cell << ": " << outcome.message;
                EXPECT_NE(outcome.message.find("mail.example.com:25"), std::string::npos) << cell << ": " << outcome.message;
            }
            // The message text goes out only after the server asked for it with 354.
            const bool textSent = ctl.network->Sent().find("Subject: Hello") != std::string::npos;
            EXPECT_EQ(textSent, step.index >= 5) << cell;
        }
    }
}

}  // namespace
}  // namespace tessaline::testing
