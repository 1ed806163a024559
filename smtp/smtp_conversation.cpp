// Sending: the server's replies drive the conversation, each answered by its code.

#include "smtp/smtp_conversation.hpp"

#include <algorithm>
#include <sstream>

#include <openssl/evp.h>

#include "common/failure.hpp"
#include "common/text.hpp"
#include "smtp/smtp_text.hpp"

namespace tessaline::smtp {
namespace {

constexpr std::int32_t kSmtpPort = 25;
constexpr std::int32_t kSmtpTlsPort = 465;
constexpr const char* kMasked = "********";

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The keywords of an EHLO reply, one line each ("STARTTLS", "AUTH PLAIN LOGIN"), in capitals.
std::vector<std::string> Extensions(std::string_view reply) {
    std::vector<std::string> lines;
    bool first = true;
    text::ForEachLine(reply, [&](std::string_view line) {
        if (!first && line.size() > 4) lines.push_back(text::Upper(line.substr(4)));
        first = false;
    });
    return lines;
}

// The words after `keyword` on its line ("AUTH" gives "PLAIN LOGIN"); nothing when it is not offered.
std::optional<std::string> Offered(const std::vector<std::string>& extensions, std::string_view keyword) {
    for (const std::string& line : extensions) {
        if (line == keyword) return std::string();
        if (line.size() > keyword.size() && line.starts_with(keyword) && line[keyword.size()] == ' ')
            return line.substr(keyword.size() + 1);
    }
    return std::nullopt;
}

bool HasWord(const std::string& words, std::string_view word) {
    std::istringstream in(words);
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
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

SmtpConversation::SmtpConversation(net::Winsock& socket, SendProperties properties, Limits limits, SmtpHooks hooks,
                                   SmtpSecurity security)
    : wsSend(socket), properties_(properties), limits_(limits), hooks_(std::move(hooks)), security_(std::move(security)) {}

void SmtpConversation::Start(std::string host) {
    mailHost = std::move(host);
    replies_.Clear();
    greetings_ = 0;
    repliesSeen_ = 0;
    step_ = "the greeting";
    outcome_ = SendOutcome{};
    outcome_.state = SendOutcome::State::in_progress;
    underWay_ = true;
    secure_ = false;
    awaitingTls_ = false;
    auth_ = Auth::none;
    pipelining_ = false;
    awaited_.clear();
    const bool implicit = security_.mode == Security::implicit_tls;
    wsSend.RemoteHost = mailHost;
    wsSend.RemotePort = security_.port != 0 ? security_.port : implicit ? kSmtpTlsPort : kSmtpPort;
    wsSend.Tls = implicit ? std::optional<net::TlsSettings>(security_.tls) : std::nullopt;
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
    // A server may repeat what it was sent: the password never reaches the outcome.
    outcome_.message = text::WithoutPassword(std::move(message), Password());
    outcome_.serverReply = text::WithoutPassword(std::move(serverReply), Password());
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

void SmtpConversation::SendSecret(const std::string& step, const std::string& line, const std::string& shown) {
    step_ = step;
    hooks_.trace(TraceLine::Direction::sent, shown, false);
    SendSmtp(line + "\r\n");
}

std::string SmtpConversation::Password() const { return security_.password.value_or(properties_.LocalPassword); }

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
        if (!ReplyWithinLimits(reply->text)) return;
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
    return LinesWithinLimits(std::max(replies_.OpenLineLength(), replies_.LongestReplyLineSoFar()),
                             replies_.ReplyLinesSoFar());
}

// Nor may a whole one, however the bytes were cut on their way: a reply that came in one
// delivery is held to the limits that one cut into pieces meets on the way.
bool SmtpConversation::ReplyWithinLimits(std::string_view reply) {
    std::size_t lines = 0, longest = 0;
    text::ForEachLine(reply, [&](std::string_view line) {
        ++lines;
        longest = std::max(longest, line.size());
    });
    return LinesWithinLimits(longest, lines);
}

bool SmtpConversation::LinesWithinLimits(std::size_t longestLine, std::size_t lines) {
    if (longestLine > limits_.replyLine) {
        EndAtOnce(Errc::limit_exceeded,
                  "sent a reply line longer than " + std::to_string(limits_.replyLine) + " bytes");
        return false;
    }
    if (lines > limits_.smtpReplyLines) {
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
    if (code < 200 || code > 599) {
        // No reply code at all: waiting for a proper reply would only end in the time-out.
        return EndAtOnce(Errc::protocol_error, "sent a reply without a reply code: \"" + OneLine(reply).substr(0, 60) + "\"");
    }

    if (awaitingTls_) {
        // Nothing may come between the go-ahead and the handshake; the socket reads nothing then.
        return EndAtOnce(Errc::protocol_error, "sent a reply during the TLS handshake");
    }
    if (code == 221) awaited_.clear();  // the server closes the channel: nothing more will be answered
    if (!awaited_.empty()) return AnswerPipelined(code, reply);
    if (code == 220 && lastCmd == "STA") {
        BeginTls();
    } else if (code == 220) {
        Greet();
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
    } else if (code == 250 && lastCmd == "EHL") {
        AnswerEhlo(reply);
    } else if (code == 250 && lastCmd == "HEL") {
        SendMailFrom();
    } else if (code == 334 && auth_ == Auth::loginStarted) {
        auth_ = Auth::loginUser;
        SendSecret("AUTH LOGIN", Base64(security_.user.value_or(properties_.LocalEmailAddress)), kMasked);
    } else if (code == 334 && auth_ == Auth::loginUser) {
        auth_ = Auth::loginPassword;
        SendSecret("AUTH LOGIN", Base64(Password()), kMasked);
    } else if (code == 235 && auth_ != Auth::none && auth_ != Auth::done) {
        auth_ = Auth::done;
        SendMailFrom();
    } else if (code == 334) {
        // A challenge the conversation did not ask for: cancel the exchange.
        SendSecret(step_, "*", "*");
    } else if (code == 250 && lastCmd == "MAI") {
        Send("RCPT TO", "RCPT TO:<" + text::DropLineBreaks(properties_.RemoteEmailAddress) + ">");
    } else if (code == 250 && lastCmd == "RCP") {
        Send("DATA", "DATA");
    } else if (code == 354 && lastCmd != "DAT") {
        // Only DATA opens the message: text sent at any other point would be read as commands
        // (a body line "RCPT TO:<...>" among them), and a message no recipient was named for
        // could be reported sent.
        EndAtOnce(Errc::protocol_error, "answered " + step_ + " with 354 (start mail input): " + OneLine(reply));
    } else if (code == 354) {
        SendMessage();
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
        // A refused STARTTLS leaves the connection plain: the conversation ends there.
        const Errc why = step_ == "STARTTLS" ? Errc::tls_unavailable : Errc::server_refused;
        if (outcome_.state == SendOutcome::State::in_progress)
            Fail(why, wsSend.Where() + " refused " + step_ + ": " + OneLine(reply), OneLine(reply));
        Send("QUIT", "QUIT");
    }
    // Any other code needs no answer.
}

// EHLO wherever TLS or authentication is wanted (its reply lists STARTTLS and AUTH); HELO
// otherwise, as the plain conversation always was.
void SmtpConversation::Greet() {
    const bool ehlo = security_.mode != Security::none || security_.allowAuthWithoutTls;
    const std::string name = text::DropLineBreaks(mailHost);
    ehlo ? Send("EHLO", "EHLO " + name) : Send("HELO", "HELO " + name);
}

void SmtpConversation::AnswerEhlo(const std::string& reply) {
    const std::vector<std::string> extensions = Extensions(reply);
    pipelining_ = Offered(extensions, "PIPELINING").has_value();
    if (security_.mode == Security::starttls && !secure_) {
        if (!Offered(extensions, "STARTTLS")) {
            if (outcome_.state == SendOutcome::State::in_progress) {
                Fail(Errc::tls_unavailable,
                     wsSend.Where() + " does not offer STARTTLS, so nothing was sent: " + OneLine(reply), OneLine(reply));
            }
            return Send("QUIT", "QUIT");
        }
        return Send("STARTTLS", "STARTTLS");
    }
    std::optional<std::string> mechanisms = Offered(extensions, "AUTH");
    if (WantsAuth() && mechanisms) return StartAuth(*mechanisms);
    if (security_.user && (secure_ || security_.allowAuthWithoutTls)) {
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::auth_unavailable,
                 wsSend.Where() + " offers no AUTH, so nothing was sent: " + OneLine(reply), OneLine(reply));
        }
        return Send("QUIT", "QUIT");
    }
    SendMailFrom();
}

// Only over TLS (unless the host allowed otherwise), and only with a credential to give.
bool SmtpConversation::WantsAuth() const {
    if (!secure_ && !security_.allowAuthWithoutTls) return false;
    return security_.user.has_value() || !Password().empty();
}

void SmtpConversation::StartAuth(const std::string& mechanisms) {
    const std::string user = security_.user.value_or(properties_.LocalEmailAddress);
    if (HasWord(mechanisms, "PLAIN")) {
        auth_ = Auth::plain;
        return SendSecret("AUTH PLAIN", "AUTH PLAIN " + Base64(std::string(1, '\0') + user + '\0' + Password()),
                          std::string("AUTH PLAIN ") + kMasked);
    }
    if (HasWord(mechanisms, "LOGIN")) {
        auth_ = Auth::loginStarted;
        return Send("AUTH LOGIN", "AUTH LOGIN");
    }
    if (security_.user) {
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::auth_unavailable, wsSend.Where() + " offers neither AUTH PLAIN nor AUTH LOGIN (it offers " +
                                             mechanisms + "), so nothing was sent");
        }
        return Send("QUIT", "QUIT");
    }
    SendMailFrom();
}

void SmtpConversation::SendMailFrom() {
    Send("MAIL FROM", "MAIL FROM:<" + text::DropLineBreaks(properties_.LocalEmailAddress) + ">");
    if (!pipelining_) return;
    // Sent from inside the handler of the reply before, the three go out in one write.
    Send("RCPT TO", "RCPT TO:<" + text::DropLineBreaks(properties_.RemoteEmailAddress) + ">");
    Send("DATA", "DATA");
    awaited_ = {"MAIL FROM", "RCPT TO", "DATA"};
}

// The replies to a pipelined MAIL FROM, RCPT TO and DATA, in order. Every one is read; the first
// refusal is the one reported. The message goes out only when all three were accepted; a DATA
// accepted after a refusal gets an empty message ("." alone), and then QUIT.
void SmtpConversation::AnswerPipelined(int code, const std::string& reply) {
    const std::string step = awaited_.front();
    awaited_.pop_front();
    step_ = step;
    const bool accepted = step == "DATA" ? code == 354 : code == 250;
    if (!accepted && outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::server_refused, wsSend.Where() + " refused " + step + ": " + OneLine(reply), OneLine(reply));
    }
    if (!awaited_.empty()) return;
    if (code != 354) return Send("QUIT", "QUIT");
    if (outcome_.state == SendOutcome::State::in_progress) return SendMessage();
    Send("the message", ".");
}

void SmtpConversation::SendMessage() {
    // The Subject is one header line: a line break in it would start a header of its own.
    Send("the message", PrepareData("Subject: " + text::DropLineBreaks(properties_.sendSubject)), true);
    Send("the message", PrepareData(properties_.sendMessage), true);
    Send("the message", ".");
}

// The go-ahead for STARTTLS: the next byte on the connection belongs to the handshake. Bytes
// that came with the go-ahead would be taken for replies of the secure conversation: refused.
void SmtpConversation::BeginTls() {
    if (!replies_.Empty()) {
        return EndAtOnce(Errc::protocol_error,
                         "sent " + std::to_string(replies_.Buffered().size()) +
                             " bytes after its go-ahead for STARTTLS, before the TLS handshake");
    }
    step_ = "the TLS handshake";
    awaitingTls_ = true;
    wsSend.StartTls(security_.tls);
}

void SmtpConversation::wsSend_TlsReady() {
    if (!underWay_) return;
    secure_ = true;
    hooks_.trace(TraceLine::Direction::received, net::DescribeTlsSession(security_.tls, mailHost), false);
    if (!awaitingTls_) return;  // TLS from the first byte: the greeting comes next
    awaitingTls_ = false;
    // What the server said before TLS is forgotten: it greets again, over TLS.
    Greet();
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
