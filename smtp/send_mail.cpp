// Sending: SendMail starts the connection and returns; the server's replies then drive the
// conversation, each answered by its code: HELO, MAIL FROM, RCPT TO, DATA, the message, QUIT.

#include <tessaline/qorvane.hpp>

#include "control/failure.hpp"
#include "control/text.hpp"
#include "smtp/smtp_text.hpp"
#include "socket/winsock.hpp"

namespace tessaline {
namespace {

constexpr std::int32_t kSmtpPort = 25;
constexpr std::size_t kLargestAtPosition = 32766;  // one more would overflow the 16-bit position

SendOutcome Failed(Errc code, std::string message, std::string serverReply = {}, std::error_code cause = {}) {
    SendOutcome outcome;
    outcome.state = SendOutcome::State::failed;
    outcome.code = make_error_code(code);
    outcome.message = std::move(message);
    outcome.serverReply = std::move(serverReply);
    outcome.cause = cause;
    return outcome;
}

// A reply as one line for people: its lines joined by blanks, without line ends.
std::string OneLine(std::string_view reply) {
    std::string out;
    text::ForEachLine(reply, [&out](std::string_view line) {
        if (!out.empty()) out += ' ';
        out += line;
    });
    return out;
}

}  // namespace

void Qorvane::SendMail() {
    FlgBusy = true;
    if (LocalEmailAddress.empty() || RemoteEmailAddress.empty()) {
        // The host's flag stays as it is: the warning is the answer to this call.
        const char* warning = LocalEmailAddress.empty() ? "Local EMail Address Not Set" : "Remote EMail Address Not Set";
        sendOutcome_ = Failed(Errc::invalid_argument, warning);
        options_.warning(warning);
        return;
    }
    if (text::AtPosition(LocalEmailAddress) > kLargestAtPosition)
        throw Error(Errc::overflow, "the \"@\" of the sender's address stands beyond position 32,766");
    mailHost = text::MailHost(LocalEmailAddress);

    smtpInbox_.clear();
    smtpStep_ = "the greeting";
    sendOutcome_ = SendOutcome{};
    sendOutcome_.state = SendOutcome::State::in_progress;
    wsSend->RemoteHost = mailHost;
    wsSend->RemotePort = kSmtpPort;
    wsSend->Connect();
}

void Qorvane::SendSmtp(const std::string& line) {
    lastCmd = text::FirstThree(line);
    wsSend->SendData(line);
}

void Qorvane::wsSend_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsSend->GetData(data);
    smtpInbox_ += data;
    while (auto reply = smtp::TakeReply(smtpInbox_)) {
        Trace(TraceLine::Direction::received, "SMTP", reply->text);
        AnswerSmtpReply(reply->code, reply->text);
    }
}

void Qorvane::AnswerSmtpReply(int code, const std::string& reply) {
    auto send = [this](const std::string& step, const std::string& line, bool isMessageText = false) {
        smtpStep_ = step;
        Trace(TraceLine::Direction::sent, "SMTP", line, isMessageText);
        SendSmtp(line + "\r\n");
    };
    if (code == 251) code = 250;  // "will forward": the recipient is accepted all the same

    if (code == 220) {
        send("HELO", "HELO " + text::DropLineBreaks(mailHost));
    } else if (code == 250 && lastCmd == "HEL") {
        send("MAIL FROM", "MAIL FROM:<" + text::DropLineBreaks(LocalEmailAddress) + ">");
    } else if (code == 250 && lastCmd == "MAI") {
        send("RCPT TO", "RCPT TO:<" + text::DropLineBreaks(RemoteEmailAddress) + ">");
    } else if (code == 250 && lastCmd == "RCP") {
        send("DATA", "DATA");
    } else if (code == 354) {
        send("the message", smtp::PrepareData("Subject: " + sendSubject), true);
        send("the message", smtp::PrepareData(sendMessage), true);
        send("the message", ".");
    } else if ((code == 250 || (code >= 400 && code <= 599)) && lastCmd == "QUI") {
        // An answer to QUIT other than 221: the conversation is over all the same. Asking again
        // could go on for ever with such a server.
        wsSend_Close();
    } else if (code == 250) {
        if (lastCmd == ".\r\n" && smtpStep_ == "the message" && sendOutcome_.state == SendOutcome::State::in_progress) {
            sendOutcome_.state = SendOutcome::State::sent;
            sendOutcome_.message = wsSend->Where() + " accepted the message: " + OneLine(reply);
        }
        send("QUIT", "QUIT");
    } else if (code >= 400 && code <= 599) {
        if (sendOutcome_.state == SendOutcome::State::in_progress) {
            sendOutcome_ = Failed(Errc::server_refused,
                                  wsSend->Where() + " refused " + smtpStep_ + ": " + OneLine(reply), OneLine(reply));
        }
        send("QUIT", "QUIT");
    }
    // Any other code (221 among them) needs no answer.
}

void Qorvane::wsSend_Close() {
    wsSend->Close();
    if (sendOutcome_.state == SendOutcome::State::in_progress) {
        sendOutcome_ = Failed(Errc::server_closed, wsSend->Where() + " closed the connection before it accepted "
                                                                     "the message (during " + smtpStep_ + ")");
    }
    FlgBusy = false;
}

void Qorvane::wsSend_Error(const net::SocketFailure& failure) {
    wsSend->Close();
    if (sendOutcome_.state == SendOutcome::State::in_progress)
        sendOutcome_ = Failed(ErrcOf(failure.stage), failure.Describe(), {}, failure.error);
    FlgBusy = false;
}

}  // namespace tessaline
