// Sending: the server's replies drive the conversation, each answered by its code.

#include "smtp/smtp_conversation.hpp"

#include "control/failure.hpp"
#include "control/text.hpp"
#include "smtp/smtp_text.hpp"

namespace tessaline::smtp {
namespace {

constexpr std::int32_t kSmtpPort = 25;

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

SmtpConversation::SmtpConversation(net::Winsock& socket, SendProperties properties, Limits limits, SmtpHooks hooks)
    : wsSend(socket), properties_(properties), limits_(limits), hooks_(std::move(hooks)) {}

void SmtpConversation::Start(std::string host) {
    mailHost = std::move(host);
    replies_.Clear();
    greetings_ = 0;
    repliesSeen_ = 0;
    step_ = "the greeting";
    outcome_ = SendOutcome{};
    outcome_.state = SendOutcome::State::in_progress;
    underWay_ = true;
    wsSend.RemoteHost = mailHost;
    wsSend.RemotePort = kSmtpPort;
    wsSend.Connect();
}

void SmtpConversation::Refuse(Errc code, const std::string& why) { Fail(code, why); }

void SmtpConversation::Abandon(Errc code, const std::string& why) {
    if (!underWay_) return;
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress) Fail(code, wsSend.Where() + ": " + why);
    underWay_ = false;  // no ended(): the one who abandons it knows
}

void SmtpConversation::Fail(Errc code, std::string message, std::string serverReply, std::error_code cause) {
    outcome_ = SendOutcome{};
    outcome_.state = SendOutcome::State::failed;
    outcome_.code = make_error_code(code);
    outcome_.message = std::move(message);
    outcome_.serverReply = std::move(serverReply);
    outcome_.cause = cause;
}

void SmtpConversation::SendSmtp(const std::string& line) {
    lastCmd = text::FirstThree(line);
    wsSend.SendData(line);
}

void SmtpConversation::Send(const std::string& step, const std::string& line, bool isMessageText) {
    step_ = step;
    hooks_.trace(TraceLine::Direction::sent, line, isMessageText);
    SendSmtp(line + "\r\n");
}

void SmtpConversation::wsSend_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsSend.GetData(data);
    replies_.Append(std::move(data));
    // A reply may end the conversation (a refused QUIT): what follows it is not answered.
    while (underWay_) {
        auto reply = replies_.TakeSmtpReply();
        if (!reply) {
            WithinLimits();
            break;
        }
        hooks_.trace(TraceLine::Direction::received, reply->text, false);
        if (++repliesSeen_ > limits_.smtpReplies || (reply->code == 220 && ++greetings_ > limits_.greetings)) {
            return EndAtOnce(Errc::protocol_error, "makes no progress: " + std::to_string(repliesSeen_) +
                                                       " replies, " + std::to_string(greetings_) + " greetings");
        }
        AnswerSmtpReply(reply->code, reply->text);
    }
}

// A reply still without its end may not grow past the limits.
bool SmtpConversation::WithinLimits() {
    if (replies_.OpenLineLength() > limits_.replyLine) {
        EndAtOnce(Errc::limit_exceeded,
                  "sent a reply line longer than " + std::to_string(limits_.replyLine) + " bytes");
        return false;
    }
    if (replies_.ReplyLinesSoFar() > limits_.smtpReplyLines) {
        EndAtOnce(Errc::limit_exceeded, "sent a reply of more than " + std::to_string(limits_.smtpReplyLines) + " lines");
        return false;
    }
    return true;
}

// The server broke the rules: drop the connection without another word. A message the server
// had already taken stays sent.
void SmtpConversation::EndAtOnce(Errc code, const std::string& why) {
    replies_.Clear();
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress) Fail(code, wsSend.Where() + " " + why + " (during " + step_ + ")");
    End();
}

void SmtpConversation::AnswerSmtpReply(int code, const std::string& reply) {
    if (code == 251) code = 250;  // "will forward": the recipient is accepted all the same

    if (code == 220) {
        Send("HELO", "HELO " + text::DropLineBreaks(mailHost));
    } else if (code == 221) {
        // The server closes the channel (the answer to QUIT): nothing more can come, so the
        // conversation ends now rather than when, or if, the server closes the connection.
        wsSend.Close();
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::server_closed,
                 wsSend.Where() + " ended the conversation before it accepted the message (during " + step_ +
                     "): " + OneLine(reply),
                 OneLine(reply));
        }
        End();
    } else if (code == 250 && lastCmd == "HEL") {
        Send("MAIL FROM", "MAIL FROM:<" + text::DropLineBreaks(properties_.LocalEmailAddress) + ">");
    } else if (code == 250 && lastCmd == "MAI") {
        Send("RCPT TO", "RCPT TO:<" + text::DropLineBreaks(properties_.RemoteEmailAddress) + ">");
    } else if (code == 250 && lastCmd == "RCP") {
        Send("DATA", "DATA");
    } else if (code == 354) {
        // The Subject is one header line: a line break in it would start a header of its own.
        Send("the message", PrepareData("Subject: " + text::DropLineBreaks(properties_.sendSubject)), true);
        Send("the message", PrepareData(properties_.sendMessage), true);
        Send("the message", ".");
    } else if ((code == 250 || (code >= 400 && code <= 599)) && lastCmd == "QUI") {
        // An answer to QUIT other than 221: the conversation is over all the same. Asking again
        // could go on for ever with such a server.
        wsSend_Close();
    } else if (code == 250) {
        if (lastCmd == ".\r\n" && step_ == "the message" && outcome_.state == SendOutcome::State::in_progress) {
            outcome_.state = SendOutcome::State::sent;
            outcome_.message = wsSend.Where() + " accepted the message: " + OneLine(reply);
        }
        Send("QUIT", "QUIT");
    } else if (code >= 400 && code <= 599) {
        if (outcome_.state == SendOutcome::State::in_progress)
            Fail(Errc::server_refused, wsSend.Where() + " refused " + step_ + ": " + OneLine(reply), OneLine(reply));
        Send("QUIT", "QUIT");
    }
    // Any other code needs no answer.
}

void SmtpConversation::wsSend_Close() {
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::server_closed,
             wsSend.Where() + " closed the connection before it accepted the message (during " + step_ + ")");
    }
    End();
}

void SmtpConversation::wsSend_Error(const net::SocketFailure& failure) {
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress)
        Fail(ErrcOf(failure.stage), failure.Describe(), {}, failure.error);
    End();
}

void SmtpConversation::End() {
    underWay_ = false;
    hooks_.ended();
}

}  // namespace tessaline::smtp
