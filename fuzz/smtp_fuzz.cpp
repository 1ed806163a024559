// The SMTP conversation (HELO, or EHLO with pipelining and authentication) against a server
// that sends arbitrary bytes, cut into arbitrary deliveries. Every run must keep the promises of a send: reply lines and replies within the
// limits, buffered memory within them, a message reported sent only after the whole message
// went out, nothing sent once the conversation has ended, and an end (with its outcome) once
// the server closes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/server_input.hpp"
#include "smtp/smtp_conversation.hpp"
#include "socket/scripted_network.hpp"
#include "socket/winsock.hpp"

namespace tessaline::fuzzing {
namespace {

Limits SmallLimits() {
    Limits limits;
    limits.replyLine = 64;
    limits.smtpReplyLines = 4;
    limits.greetings = 3;
    limits.smtpReplies = 12;
    return limits;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<net::EventLoop> loop = net::ThisThreadLoop();
    const Limits limits = SmallLimits();
    ServerInput input = ParseServerInput(data, size);
    auto network = std::make_shared<net::ScriptedNetwork>();
    network->AddServer(input.script);

    // Settings bit 0: greet with EHLO and log in where the server offers AUTH (without TLS), so
    // that the extensions, pipelining and authentication are driven too.
    const bool ehlo = (input.settings & 1) != 0;
    const std::string from = "alice@example.com", to = "bob@example.org", subject = "Hello", password = "Secret9";
    const std::string message = "Hi Bob\r\n.\r\nThe line above is a lone dot.";
    net::Winsock socket(loop, network, {}, net::Pace(std::chrono::hours(1)));
    bool ended = false;
    std::string sent;

    auto trace = [&](TraceLine::Direction direction, const std::string& text, bool /*isMessageText*/) {
        if (direction == TraceLine::Direction::sent) {
            Require(!ended, "nothing is sent once the conversation has ended");
            Require(text.find(password) == std::string::npos && text.find("U2VjcmV0OQ") == std::string::npos,
                    "the password never shows in the trace, plain or in base64");
            sent += text + "\r\n";
            return;
        }
        std::size_t lines = 0;
        text::ForEachLine(text, [&](std::string_view line) {
            ++lines;
            Require(line.size() <= limits.replyLine, "a reply line within the line limit");
        });
        Require(lines <= limits.smtpReplyLines, "a reply within the limit of its lines");
    };
    smtp::SmtpSecurity security;
    security.allowAuthWithoutTls = ehlo;
    smtp::SmtpConversation smtp(socket, {from, to, subject, message, password}, limits, {trace, [&] { ended = true; }},
                                security);
    socket.DataArrival = [&](std::int32_t bytes) {
        smtp.wsSend_DataArrival(bytes);
        const std::size_t bound = (limits.smtpReplyLines + 1) * (limits.replyLine + 2);
        Require(smtp.BufferedBytes() <= bound + (smtp.UnderWay() ? 0 : static_cast<std::size_t>(bytes)),
                "buffered bytes within the limits");
    };
    socket.Closed = [&] { smtp.wsSend_Close(); };
    socket.Failed = [&](const net::SocketFailure& failure) { smtp.wsSend_Error(failure); };

    smtp.Start("mail.example.com");
    RunReady(*loop);
    if (smtp.UnderWay()) {
        network->HangUp();
        RunReady(*loop);
    }
    Require(!smtp.UnderWay() && ended, "the send ends once the server has closed");
    const SendOutcome& outcome = smtp.Outcome();
    Require(outcome.state != SendOutcome::State::in_progress, "an ended send has its outcome");
    if (outcome.state == SendOutcome::State::sent) {
        const std::size_t dataAt = sent.find("DATA\r\n");
        Require(dataAt != std::string::npos &&
                    sent.find("\r\n..\r\nThe line above is a lone dot.\r\n.\r\n", dataAt) != std::string::npos,
                "a message is sent only after all of it went out, its lone dot doubled");
    }
    socket.Close();
    RunReady(*loop);
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
