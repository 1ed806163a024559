// The SMTP conversation (HELO, or EHLO with pipelining and authentication) against a server
// that sends arbitrary bytes, cut into arbitrary deliveries. Every run must keep the promises of
// a send: reply lines and replies within the limits, buffered memory within them, a message
// reported sent only after the whole message went out, nothing sent once the conversation has
// ended, an end (with its outcome) once the server closes, and the password in no form (as
// typed, in base64, inside the PLAIN response) in anything traced or reported, whatever the
// server quotes back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.hpp"
#include "common/secret_mask.hpp"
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
    // that the extensions, pipelining and authentication are driven too. Bit 1: a user is named,
    // which makes the log-in a condition of the send (and, without bit 0, ends it unconnected).
    const bool ehlo = (input.settings & 1) != 0;
    const bool namedUser = (input.settings & 2) != 0;
    // Bit 2: the log-in is by OAuth 2.0 token (OAUTHBEARER or XOAUTH2), masked as the password is.
    const bool oauth2 = (input.settings & 4) != 0;
    const std::string token = "Token7-value";
    const std::string from = "alice@example.com", to = "bob@example.org", subject = "Hello", password = "Secret9";
    const std::string user = namedUser ? "alice" : from;
    const std::string message = "Hi Bob\r\n.\r\nThe line above is a lone dot.";
    net::Winsock socket(loop, network, {}, net::Pace(std::chrono::hours(1)));
    bool ended = false;
    std::string sent;

    // Every form the password takes, found independently of the conversation's own mask: as
    // typed in any case, its base64 (with or without padding), the PLAIN response in base64, and
    // through the mask's primitive the password inside any longer base64 text.
    const std::string plainResponse = std::string(1, '\0') + user + '\0' + password;
    std::string plainBase64 = text::Base64(plainResponse);
    while (plainBase64.ends_with('=')) plainBase64.pop_back();
    const std::string base64Forms[] = {"U2VjcmV0OQ", plainBase64};
    text::SecretMask secret;
    secret.AddSecret(password);
    secret.AddSent(plainResponse);
    if (oauth2) {
        secret.AddSecret(token);
        secret.AddSent("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
        secret.AddSent("n,a=" + user + ",\x01" + "auth=Bearer " + token + "\x01\x01");
    }
    auto requireHidden = [&](const std::string& shown, std::string_view where) {
        Require(text::Upper(shown).find(text::Upper(password)) == std::string::npos, where);
        Require(!oauth2 || text::Upper(shown).find(text::Upper(token)) == std::string::npos, where);
        for (const std::string& form : base64Forms) Require(shown.find(form) == std::string::npos, where);
        Require(!secret.Reveals(shown), where);
    };

    auto trace = [&](TraceLine::Direction direction, const std::string& text, bool /*isMessageText*/) {
        requireHidden(text, "the password never shows in the trace, in any form");
        if (direction == TraceLine::Direction::sent) {
            Require(!ended, "nothing is sent once the conversation has ended");
            sent += text + "\r\n";
            return;
        }
        std::size_t lines = 0;
        text::ForEachLine(text, [&](std::string_view line) {
            ++lines;
            // A masked form may be longer than the bytes it stands for.
            std::size_t masked = 0;
            for (auto at = line.find(text::SecretMask::kMasked); at != std::string_view::npos;
                 at = line.find(text::SecretMask::kMasked, at + 1))
                ++masked;
            Require(line.size() <= limits.replyLine + masked * text::SecretMask::kMasked.size(),
                    "a reply line within the line limit");
        });
        Require(lines <= limits.smtpReplyLines, "a reply within the limit of its lines");
    };
    smtp::SmtpSecurity security;
    security.allowAuthWithoutTls = ehlo;
    if (namedUser) security.user = user;
    security.oauth2 = oauth2;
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

    smtp.Start("mail.example.com", oauth2 ? token : std::string());
    RunReady(*loop);
    if (smtp.UnderWay()) {
        network->HangUp();
        RunReady(*loop);
    }
    Require(!smtp.UnderWay() && ended, "the send ends once the server has closed");
    const SendOutcome& outcome = smtp.Outcome();
    Require(outcome.state != SendOutcome::State::in_progress, "an ended send has its outcome");
    requireHidden(outcome.message, "the password never shows in the outcome's message, in any form");
    requireHidden(outcome.serverReply, "the password never shows in the server's reply in the outcome, in any form");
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
