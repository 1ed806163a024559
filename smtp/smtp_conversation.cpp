// Sending: the commands outstanding, in the order the server answers them; each reply is judged
// as the answer to the first of them, by the table in Answer.

#include "smtp/smtp_conversation.hpp"

#include <algorithm>
#include <vector>

#include "common/failure.hpp"
#include "common/text.hpp"
#include "smtp/smtp_envelope.hpp"
#include "smtp/smtp_text.hpp"

namespace tessaline::smtp {
namespace {

constexpr std::int32_t kSmtpPort = 25;
constexpr std::int32_t kSmtpTlsPort = 465;
// A command line may hold 512 bytes with its CR LF: an AUTH whose initial response would make it
// longer goes without it, and the response answers the server's first challenge.
constexpr std::size_t kLongestCommand = 510;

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

// A reply as one line for people: its lines joined by blanks, without line ends.
std::string OneLine(std::string_view reply) {
    std::string out;
    text::ForEachLine(reply, [&out](std::string_view line) {
        if (!out.empty()) out += ' ';
        out += line;
    });
    return out;
}

// The text of a reply's last line after its code: a 334's challenge.
std::string_view AfterCode(std::string_view reply) {
    reply = text::WithoutLineEnd(reply);
    const std::size_t lastLine = reply.rfind("\r\n");
    if (lastLine != std::string_view::npos) reply.remove_prefix(lastLine + 2);
    return reply.substr(std::min<std::size_t>(4, reply.size()));
}

bool IsRefusal(int code) { return code >= 400 && code <= 599; }

}  // namespace

SmtpConversation::SmtpConversation(net::Winsock& socket, SendProperties properties, Limits limits, SmtpHooks hooks,
                                   SmtpSecurity security, Chunking chunking, EnvelopeOptions envelope)
    : wsSend(socket),
      properties_(properties),
      limits_(limits),
      hooks_(std::move(hooks)),
      security_(std::move(security)),
      chunkingAsked_(chunking),
      envelope_(std::move(envelope)) {}

void SmtpConversation::Start(std::string host, std::string token) { Begin(std::move(host), std::move(token), false); }

void SmtpConversation::StartCheck(std::string host, std::string token) { Begin(std::move(host), std::move(token), true); }

void SmtpConversation::Begin(std::string host, std::string token, bool checking) {
    mailHost = std::move(host);
    checking_ = checking;
    loggedIn_ = false;
    offered_.clear();
    tlsInUse_.clear();
    moreRecipients_ = checking ? std::vector<std::string>() : properties_.moreRecipients;
    recipientsSent_ = 0;
    answeringRecipient_ = 0;
    replies_.Clear();
    received_ = 0;
    greetings_ = 0;
    repliesSeen_ = 0;
    outcome_ = SendOutcome{};
    outcome_.state = SendOutcome::State::in_progress;
    underWay_ = true;
    secure_ = false;
    pipelining_ = false;
    chunking_ = false;
    eightBitMime_ = false;
    smtpUtf8Offered_ = false;
    dsnOffered_ = false;
    utf8InUse_ = false;
    saidHelo_ = false;
    senderAsSent_.clear();
    recipientsAsSent_.clear();
    composed_.reset();
    auth_ = security_.oauth2 ? SmtpAuth({User(), std::move(token), SmtpAuth::Kind::token})
                             : SmtpAuth({User(), Password()});
    if (security_.oauth2) auth_.AlsoMask(Password());  // never sent, and never shown all the same
    outstanding_.clear();
    answering_.reset();
    last_ = Command::greeting;
    const bool implicit = security_.mode == Security::implicit_tls;
    const std::int32_t port = security_.port != 0 ? security_.port : implicit ? kSmtpTlsPort : kSmtpPort;
    if (security_.mode == Security::none && LoginAsked() && !security_.allowAuthWithoutTls) {
        // The host asked for authentication, and this connection would carry the password (or
        // the token) in the clear: no connection at all, rather than a message sent without it.
        wsSend.Close();
        Fail(Errc::auth_unavailable,
             std::string("will not send the ") + (security_.oauth2 ? "OAuth 2.0 token" : "password") + " to " + mailHost + ":" + std::to_string(port) +
                 " over a connection that is not secure: ask for TLS or STARTTLS (Options::smtpSecurity), or allow "
                 "authentication without TLS (Options::insecureAllowAuthWithoutTls); nothing was sent");
        return End();
    }
    outstanding_.push_back({Command::greeting, 0});
    wsSend.RemoteHost = mailHost;
    wsSend.RemotePort = port;
    wsSend.Tls = implicit ? std::optional<net::TlsSettings>(security_.tls) : std::nullopt;
    wsSend.Connect();
}

void SmtpConversation::Refuse(Errc code, const std::string& why) {
    outcome_ = SendOutcome{};  // nothing of the send before, its Message-ID included
    Fail(code, why);
}

void SmtpConversation::Abandon(Errc code, const std::string& why) {
    if (!underWay_) return;
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress) Fail(code, wsSend.Where() + ": " + why);
    underWay_ = false;  // no ended(): the one who abandons it knows
}

void SmtpConversation::Fail(Errc code, std::string message, std::string serverReply, std::error_code cause) {
    // A message composed keeps its Message-ID in the outcome: the server may have it after all.
    std::string messageId = std::move(outcome_.messageId);
    std::vector<std::string> notes = std::move(outcome_.notes);
    outcome_ = SendOutcome{};
    outcome_.messageId = std::move(messageId);
    outcome_.notes = std::move(notes);
    outcome_.state = SendOutcome::State::failed;
    outcome_.code = make_error_code(code);
    // What the server said in them is masked already (Said).
    outcome_.message = std::move(message);
    outcome_.serverReply = std::move(serverReply);
    outcome_.cause = cause;
}

std::string SmtpConversation::Password() const { return security_.password.value_or(properties_.LocalPassword); }
std::string SmtpConversation::User() const { return security_.user.value_or(properties_.LocalEmailAddress); }

// ---- What goes out -------------------------------------------------------------------------

// A command with a line of its own, built when it goes out from the properties of that moment.
void SmtpConversation::Issue(Command command) {
    std::string line;
    switch (command) {
        case Command::helo:
        case Command::ehlo:
            line = (command == Command::helo ? "HELO " : "EHLO ") +
                   text::DropLineBreaks(envelope_.heloName.empty() ? mailHost : envelope_.heloName);
            break;
        case Command::starttls: line = "STARTTLS"; break;
        case Command::mailFrom: line = MailFromLine(); break;
        case Command::rcptTo: line = RcptToLine(recipientsSent_); break;
        case Command::data: line = "DATA"; break;
        case Command::messageEnd: line = "."; break;
        case Command::quit: line = "QUIT"; break;
        // Not lines of their own: the server starts with its greeting, the handshake follows
        // STARTTLS's go-ahead, the lines of AUTH come from the exchange, and BDAT's names the
        // length of the text it goes out with.
        case Command::greeting:
        case Command::tlsHandshake:
        case Command::auth:
        case Command::bdat: return;
    }
    Issue(command, {line, line});
}

void SmtpConversation::Issue(Command command, const SmtpAuth::Line& line) {
    outstanding_.push_back({command, received_});
    if (command == Command::rcptTo) outstanding_.back().recipient = recipientsSent_++;
    last_ = command;
    Transmit(line.wire, line.shown);
}

void SmtpConversation::Transmit(const std::string& line, const std::string& shown, bool isMessageText) {
    Trace(TraceLine::Direction::sent, shown, isMessageText);
    wsSend.SendData(line + "\r\n");
}

// A reply as a message or the outcome quotes it: in one line, and with the credential masked in
// every form, as a server may repeat what it was sent. Only the server's words are masked: the
// host names and hints around them are the conversation's own, and a short password, or one
// that is part of a host name, leaves them readable.
std::string SmtpConversation::Said(std::string_view replyText) const { return auth_.Mask(OneLine(replyText)); }

// Every line shown goes through the mask; the message's own text is the host's, and the
// control's trace masks it where it shows it.
void SmtpConversation::Trace(TraceLine::Direction direction, const std::string& text, bool isMessageText) {
    if (!Traced()) return;
    hooks_.trace(direction, isMessageText ? text : auth_.Mask(text), isMessageText);
}

// EHLO wherever TLS or authentication is wanted (its reply lists STARTTLS and AUTH), or an
// extension of the envelope (SMTPUTF8, DSN); HELO otherwise, as the plain conversation always
// was. A check always says EHLO, for the extensions its reply lists. A server that refused EHLO
// once is greeted with HELO from then on.
void SmtpConversation::Greet() {
    const bool ehlo = !saidHelo_ && (checking_ || security_.mode != Security::none || security_.allowAuthWithoutTls ||
                                     envelope_.internationalAddresses || envelope_.dsn.has_value());
    Issue(ehlo ? Command::ehlo : Command::helo);
}

// EHLO was said only for the envelope's extensions: a server that does not know it may still
// take the message after HELO, without them.
bool SmtpConversation::EhloForEnvelopeOnly() const {
    return !checking_ && security_.mode == Security::none && !security_.allowAuthWithoutTls;
}

void SmtpConversation::Note(std::string note) { outcome_.notes.push_back(std::move(note)); }

// The addresses as this server takes them, with internationalAddresses: as they are where the
// server lists SMTPUTF8 and one of them needs it (MAIL FROM then says SMTPUTF8), otherwise with
// their domains in A-labels. An address whose local part is not ASCII cannot go without
// SMTPUTF8: false, and the send ends with QUIT before MAIL FROM.
bool SmtpConversation::PrepareAddresses() {
    if (!envelope_.internationalAddresses) return true;
    std::vector<std::string> given{properties_.LocalEmailAddress};
    for (std::size_t i = 0; i < Recipients(); ++i) given.push_back(Recipient(i));
    for (const std::string& address : given) {
        if (IsCleanUtf8(address)) continue;
        Fail(Errc::invalid_argument, "the address \"" + text::DropLineBreaks(address) +
                                         "\" is neither ASCII nor UTF-8 without control characters, so nothing was sent");
        Issue(Command::quit);
        return false;
    }
    const bool needsUtf8 = !std::all_of(given.begin(), given.end(), [](const std::string& a) { return IsAscii(a); });
    utf8InUse_ = needsUtf8 && smtpUtf8Offered_;
    std::vector<std::string> asSent;
    for (const std::string& address : given) {
        if (utf8InUse_) {
            asSent.push_back(address);
            continue;
        }
        AsciiAddress ascii = ToAsciiAddress(address);
        if (!ascii.problem.empty()) {
            Fail(Errc::invalid_argument, "the address \"" + text::DropLineBreaks(address) + "\" cannot go to " +
                                             wsSend.Where() + ": " + ascii.problem + ", and the server does not offer "
                                             "SMTPUTF8" + (saidHelo_ ? " (it refused EHLO)" : "") + ", so nothing was sent");
            Issue(Command::quit);
            return false;
        }
        asSent.push_back(std::move(ascii.address));
    }
    senderAsSent_ = std::move(asSent.front());
    recipientsAsSent_.assign(std::make_move_iterator(asSent.begin() + 1), std::make_move_iterator(asSent.end()));
    return true;
}

std::string SmtpConversation::MailFromLine() const {
    const std::string& sender = envelope_.internationalAddresses ? senderAsSent_ : properties_.LocalEmailAddress;
    std::string line = "MAIL FROM:<" + text::DropLineBreaks(sender) + ">";
    if (composed_ && composed_->eightBit) line += " BODY=8BITMIME";
    if (utf8InUse_) line += " SMTPUTF8";
    if (envelope_.dsn && dsnOffered_) line += DsnMailParameters(*envelope_.dsn);
    return line;
}

std::string SmtpConversation::RcptToLine(std::size_t index) const {
    const std::string& recipient = envelope_.internationalAddresses ? recipientsAsSent_.at(index) : Recipient(index);
    std::string line = "RCPT TO:<" + text::DropLineBreaks(recipient) + ">";
    if (envelope_.dsn && dsnOffered_) line += DsnRecipientParameters(*envelope_.dsn, text::DropLineBreaks(recipient), utf8InUse_);
    return line;
}

// A greeting in the middle: the server starts over, and so does the conversation. What was
// outstanding will not be answered.
void SmtpConversation::NewGreeting() {
    outstanding_.clear();
    recipientsSent_ = 0;
    answeringRecipient_ = 0;
    Greet();
}

// Where the last EHLO reply listed PIPELINING, the three go out in one write: they are sent from
// inside the handler of the reply before. With BDAT the message itself and QUIT join them: a
// chunk needs no go-ahead, and a refused envelope has the server refuse the chunk too. With
// more than one recipient MAIL FROM and every RCPT TO go out together, and DATA (or the chunk)
// only once each recipient was accepted: a server that took some of them would answer DATA
// with 354 and deliver the message to those, where one refused recipient is to stop the send.
void SmtpConversation::SendEnvelope() {
    if (checking_) return Checked();
    if (!PrepareAddresses()) return;
    if (envelope_.dsn && !dsnOffered_)
        Note(wsSend.Where() + " does not list DSN" + (saidHelo_ ? " (it refused EHLO)" : "") +
             ", so the message went without asking for delivery status notifications");
    if (!Compose()) return;
    Issue(Command::mailFrom);
    if (!pipelining_) return;
    while (recipientsSent_ < Recipients()) Issue(Command::rcptTo);
    if (WaitsForRecipients()) return;
    if (chunking_) return SendMessageAsChunk();
    Issue(Command::data);
}

const std::string& SmtpConversation::Recipient(std::size_t index) const {
    return index == 0 ? properties_.RemoteEmailAddress : moreRecipients_.at(index - 1);
}

// A check has greeted, secured the connection and logged in where a send would have: it ends
// here, before MAIL FROM.
void SmtpConversation::Checked() {
    if (outcome_.state == SendOutcome::State::in_progress) {
        outcome_.state = SendOutcome::State::sent;
        outcome_.message = wsSend.Where() + " answered" + (secure_ ? " over TLS" : "") +
                           (loggedIn_ ? " and accepted the log-in as " + text::DropLineBreaks(User()) : ", with no log-in");
    }
    Issue(Command::quit);
}

// The envelope goes on with `next`, which is out already where the envelope was pipelined. Once
// a pipelined command was refused nothing more goes out until every reply is in; then QUIT.
void SmtpConversation::Continue(Command next) {
    if (outcome_.state != SendOutcome::State::in_progress) return QuitWhenAnswered();
    if (Outstands(next)) return;
    if (next == Command::bdat) return SendMessageAsChunk();
    Issue(next);
}

// The message of an internet-message send, composed now that the EHLO reply (or HELO) has said
// whether 8-bit text may go. False: it could not be composed; the send ends with QUIT.
bool SmtpConversation::Compose() {
    if (!hooks_.compose) return true;
    try {
        ComposeAs as;
        as.eightBitAllowed = eightBitMime_;
        as.utf8Header = utf8InUse_;
        as.asciiDomains = envelope_.internationalAddresses && !utf8InUse_;
        composed_ = hooks_.compose(as);
    } catch (const std::exception& e) {
        Fail(Errc::invalid_argument, std::string("the message could not be composed, so nothing was sent: ") + e.what());
        Issue(Command::quit);
        return false;
    }
    outcome_.messageId = composed_->messageId;
    return true;
}

// The message's text in the pieces it goes out in, each without the line end Transmit adds: the
// composed message, or else the Subject line and the text.
std::vector<std::string> SmtpConversation::MessagePieces(DotStuffing stuffing) const {
    if (composed_) {
        std::string text = PrepareData(composed_->text, stuffing);
        if (text.ends_with("\r\n")) text.resize(text.size() - 2);
        return {text};
    }
    // The Subject is one header line: a line break in it would start a header of its own.
    return {PrepareData("Subject: " + text::DropLineBreaks(properties_.sendSubject), stuffing),
            PrepareData(properties_.sendMessage, stuffing)};
}

void SmtpConversation::SendMessage() {
    for (const std::string& piece : MessagePieces(DotStuffing::on)) Transmit(piece, piece, true);
    EndMessage();
}

// The "." that ends the text; where the server pipelines, QUIT goes out in the same write, so
// that its 221 comes right behind the 250 for the message.
void SmtpConversation::EndMessage() {
    Issue(Command::messageEnd);
    if (pipelining_) Issue(Command::quit);
}

// The same text as for DATA, lines and their ends alike, without the dots DATA adds; its length
// is said up front, in the one chunk there is.
void SmtpConversation::SendMessageAsChunk() {
    const std::vector<std::string> pieces = MessagePieces(DotStuffing::off);
    std::size_t length = 0;
    for (const std::string& piece : pieces) length += piece.size() + 2;
    const std::string command = "BDAT " + std::to_string(length) + " LAST";
    Issue(Command::bdat, {command, command});
    for (const std::string& piece : pieces) Transmit(piece, piece, true);
    if (pipelining_) Issue(Command::quit);
}

// Only once every reply is in, so that the replies still to come are judged as what they answer.
void SmtpConversation::QuitWhenAnswered() {
    if (outstanding_.empty()) Issue(Command::quit);
}

bool SmtpConversation::Outstands(Command command) const {
    return std::any_of(outstanding_.begin(), outstanding_.end(),
                       [command](const Outstanding& o) { return o.command == command; });
}

// ---- What comes in -------------------------------------------------------------------------

void SmtpConversation::wsSend_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsSend.GetData(data);
    received_ += data.size();
    replies_.Append(std::move(data));
    // A reply may end the conversation (a refused QUIT): what follows it is not answered.
    while (underWay_) {
        const std::size_t replyStart = received_ - replies_.Buffered().size();
        auto reply = replies_.TakeSmtpReply();
        if (!reply) {
            WithinLimits();
            break;
        }
        if (!ReplyWithinLimits(reply->text)) return;
        Trace(TraceLine::Direction::received, reply->text, false);
        // Each recipient beyond the first is one reply more that a send of its size is due.
        const std::size_t repliesDue = limits_.smtpReplies + moreRecipients_.size();
        if (++repliesSeen_ > repliesDue || (reply->code == 220 && ++greetings_ > limits_.greetings)) {
            return EndAtOnce(Errc::protocol_error, "makes no progress: " + std::to_string(repliesSeen_) +
                                                       " replies, " + std::to_string(greetings_) + " greetings");
        }
        Answer(std::move(*reply), replyStart);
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

// ---- The table -----------------------------------------------------------------------------
//
// Whatever is outstanding, first:
//   a reply without a reply code      the end, at once: waiting for a proper one would only
//                                     end in the time-out
//   any reply during the handshake    the end, at once
//   221                               the end: the server closes the channel
//   220, unless the greeting, STARTTLS,
//     "." or QUIT is outstanding      a new greeting: HELO or EHLO again
//   a reply that answers nothing      the end, at once: it came with nothing outstanding, or
//                                     before the server could have read the command
//   354, but to DATA                  the end, at once: the message text would be read as
//                                     commands (a body line "RCPT TO:<...>" among them)
// then by the first command outstanding, which the reply answers (251 counts as 250):
//   the greeting  220  HELO, or EHLO
//   HELO          250  MAIL FROM
//   EHLO          250  STARTTLS (asked for, not yet secure), AUTH (wanted and offered), or MAIL FROM
//                 500, 502  HELO, where EHLO was said only for SMTPUTF8 or DSN (the envelope then
//                      goes without them)
//   STARTTLS      220  the TLS handshake, then EHLO again
//   AUTH          334  the mechanism's next line ("*" once it has none);  235  MAIL FROM;
//                 4xx/5xx after a token's error challenge: refused, with the challenge's reason
//   MAIL FROM     250  RCPT TO (out already where pipelined); a composed message is composed
//                      just before MAIL FROM goes out, which says BODY=8BITMIME for 8-bit text
//   RCPT TO       250  DATA, or BDAT and the message (out already where pipelined)
//   DATA          354  the message and "." (a lone "." once the pipelined envelope was refused),
//                      and QUIT with them where pipelined
//   "."           250  the message is sent; QUIT (out already where pipelined)
//   BDAT          250  the message is sent; QUIT (out already where pipelined)
//   QUIT          any  the end
// A 4xx or 5xx to any of them but QUIT refuses the step (a refused STARTTLS: no TLS), any other
// reply ends the send as a protocol error; QUIT follows once nothing else is outstanding.

void SmtpConversation::Answer(net::SmtpReply reply, std::size_t replyStart) {
    if (reply.code == 251) reply.code = 250;  // "will forward": the recipient is accepted all the same
    if (reply.code < 200 || reply.code > 599) {
        return EndAtOnce(Errc::protocol_error,
                         "sent a reply without a reply code: \"" + Said(reply.text).substr(0, 60) + "\"");
    }
    if (!outstanding_.empty() && outstanding_.front().command == Command::tlsHandshake) {
        // Nothing may come between the go-ahead and the handshake; the socket reads nothing then.
        return EndAtOnce(Errc::protocol_error, "sent a reply during the TLS handshake");
    }
    if (reply.code == 221) {
        // The server closes the channel (the answer to QUIT): nothing more can come, so the
        // conversation ends now rather than when, or if, the server closes the connection.
        wsSend.Close();
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::server_closed,
                 wsSend.Where() + " ended the conversation before it accepted the message (during " +
                     StepName(During()) + "): " + Said(reply.text),
                 Said(reply.text));
        }
        return End();
    }
    if (reply.code == 220 && MayGreetAgain()) return NewGreeting();
    if (outstanding_.empty() || replyStart < outstanding_.front().repliesFrom) return Unasked(reply);
    const Command first = outstanding_.front().command;
    if (reply.code == 354 && first != Command::data) {
        return EndAtOnce(Errc::protocol_error,
                         "answered " + StepName(first) + " with 354 (start mail input): " + Said(reply.text));
    }

    answeringRecipient_ = outstanding_.front().recipient;
    outstanding_.pop_front();
    answering_ = first;
    switch (first) {
        case Command::greeting: OnGreeting(reply); break;
        case Command::helo: OnHelo(reply); break;
        case Command::ehlo: OnEhlo(reply); break;
        case Command::starttls: OnStartTls(reply); break;
        case Command::tlsHandshake: break;  // judged above
        case Command::auth: OnAuth(reply); break;
        case Command::mailFrom: OnMailFrom(reply); break;
        case Command::rcptTo: OnRcptTo(reply); break;
        case Command::data: OnData(reply); break;
        case Command::messageEnd: OnMessageEnd(reply); break;
        case Command::bdat: OnBdat(reply); break;
        case Command::quit: OnQuit(reply); break;
    }
    answering_.reset();
}

// A 220 where neither the greeting nor STARTTLS's go-ahead is due: the server starts over.
// Not once the message text is out (a chunk goes out with a pipelined envelope): starting over
// could send it a second time.
bool SmtpConversation::MayGreetAgain() const {
    if (outstanding_.empty()) return true;
    if (Outstands(Command::bdat)) return false;
    switch (outstanding_.front().command) {
        case Command::greeting:
        case Command::starttls:
        case Command::messageEnd:
        case Command::quit: return false;
        default: return true;
    }
}

// A reply that came with nothing outstanding, or that the server sent before it could have read
// the command outstanding (it came in one delivery with the reply before it, say). Taken for
// that command's reply it would shift every later reply onto the wrong command.
void SmtpConversation::Unasked(const net::SmtpReply& reply) {
    const std::string quoted = "\"" + Said(reply.text).substr(0, 60) + "\"";
    if (outstanding_.empty())
        return EndAtOnce(Errc::protocol_error, "sent a reply with no command outstanding: " + quoted);
    EndAtOnce(Errc::protocol_error,
              "sent a reply before it could have read " + StepName(outstanding_.front().command) + ": " + quoted);
}

void SmtpConversation::OnGreeting(const net::SmtpReply& reply) {
    if (reply.code != 220) return NotAccepted(reply);
    Greet();
}

void SmtpConversation::OnHelo(const net::SmtpReply& reply) {
    if (reply.code != 250) return NotAccepted(reply);
    SendEnvelope();
}

void SmtpConversation::OnEhlo(const net::SmtpReply& reply) {
    if ((reply.code == 500 || reply.code == 502) && EhloForEnvelopeOnly() && outcome_.state == SendOutcome::State::in_progress) {
        saidHelo_ = true;
        return Issue(Command::helo);
    }
    if (reply.code != 250) return NotAccepted(reply);
    const std::vector<std::string> extensions = Extensions(reply.text);
    offered_.clear();
    bool first = true;
    text::ForEachLine(reply.text, [&](std::string_view line) {
        if (!first && line.size() > 4) offered_.push_back(auth_.Mask(std::string(line.substr(4))));
        first = false;
    });
    pipelining_ = Offered(extensions, "PIPELINING").has_value();
    chunking_ = chunkingAsked_ == Chunking::automatic && Offered(extensions, "CHUNKING").has_value();
    eightBitMime_ = Offered(extensions, "8BITMIME").has_value();
    smtpUtf8Offered_ = Offered(extensions, "SMTPUTF8").has_value();
    dsnOffered_ = Offered(extensions, "DSN").has_value();
    if (security_.mode == Security::starttls && !secure_) {
        if (Offered(extensions, "STARTTLS")) return Issue(Command::starttls);
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::tls_unavailable,
                 wsSend.Where() + " does not offer STARTTLS, so nothing was sent: " + Said(reply.text),
                 Said(reply.text));
        }
        return Issue(Command::quit);
    }
    const std::optional<std::string> mechanisms = Offered(extensions, "AUTH");
    if (WantsAuth() && mechanisms) return StartAuth(*mechanisms);
    // A user named (or a token given) is a log-in asked for (on a secure connection, or where
    // the host allowed it without: Start let no other through): no message goes out without it.
    if (LoginAsked()) {
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::auth_unavailable, wsSend.Where() + " offers no AUTH, so nothing was sent: " + Said(reply.text),
                 Said(reply.text));
        }
        return Issue(Command::quit);
    }
    SendEnvelope();
}

void SmtpConversation::OnStartTls(const net::SmtpReply& reply) {
    if (reply.code != 220) return NotAccepted(reply);
    BeginTls();
}

void SmtpConversation::OnAuth(const net::SmtpReply& reply) {
    if (reply.code == 334) return Issue(Command::auth, auth_.Answer(AfterCode(reply.text)));
    if (!auth_.Failure().empty()) return AuthFailed();
    if (reply.code == 235 && !auth_.Complete()) {
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::protocol_error, wsSend.Where() + " announced the log-in (" + SmtpAuth::Name(auth_.Current()) +
                                           ") done before it proved that it knows the password, so nothing was sent");
        }
        return QuitWhenAnswered();
    }
    if (reply.code == 235) {
        loggedIn_ = true;
        return SendEnvelope();
    }
    if (IsRefusal(reply.code) && !auth_.Reason().empty()) return AuthRefused(reply);
    NotAccepted(reply);
}

// The exchange could not go on (a server message SCRAM could not take, or a proof that was wrong):
// it was cancelled, and the send ends saying why, whatever the server answered.
void SmtpConversation::AuthFailed() {
    if (outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::protocol_error, wsSend.Where() + " could not be logged in to with " +
                                       SmtpAuth::Name(auth_.Current()) + ": " + auth_.Failure() + "; nothing was sent");
    }
    QuitWhenAnswered();
}

// The server refused the token and said why in its error challenge: the outcome names the reason
// along with the final reply.
void SmtpConversation::AuthRefused(const net::SmtpReply& reply) {
    if (outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::server_refused,
             wsSend.Where() + " refused the OAuth 2.0 token (" + SmtpAuth::Name(auth_.Current()) + "): " +
                 auth_.Reason() + "; " + Said(reply.text),
             Said(reply.text));
    }
    QuitWhenAnswered();
}

void SmtpConversation::OnMailFrom(const net::SmtpReply& reply) {
    if (reply.code != 250) return NotAccepted(reply);
    Continue(Command::rcptTo);
}

// One recipient after the other, unless they went out together; the message once every one of
// them is accepted.
void SmtpConversation::OnRcptTo(const net::SmtpReply& reply) {
    if (reply.code != 250) return NotAccepted(reply);
    if (recipientsSent_ < Recipients()) return Continue(Command::rcptTo);
    if (Outstands(Command::rcptTo)) return;
    Continue(chunking_ ? Command::bdat : Command::data);
}

// The message goes out only when the whole envelope was accepted; a DATA accepted after a
// refusal gets an empty message, "." alone, and then QUIT.
void SmtpConversation::OnData(const net::SmtpReply& reply) {
    if (reply.code != 354) return NotAccepted(reply);
    if (outcome_.state == SendOutcome::State::in_progress) return SendMessage();
    EndMessage();
}

void SmtpConversation::OnMessageEnd(const net::SmtpReply& reply) {
    if (reply.code != 250) return NotAccepted(reply);
    Accepted(reply);
}

void SmtpConversation::OnBdat(const net::SmtpReply& reply) {
    if (reply.code != 250) return NotAccepted(reply);
    Accepted(reply);
}

// The server has the message, unless a refusal came before: then the 250 sends nothing.
void SmtpConversation::Accepted(const net::SmtpReply& reply) {
    if (outcome_.state == SendOutcome::State::in_progress) {
        outcome_.state = SendOutcome::State::sent;
        outcome_.message = wsSend.Where() + " accepted the message: " + Said(reply.text);
        if (composed_) outcome_.sentMessage = composed_->text;
    }
    QuitWhenAnswered();
}

// Any answer to QUIT but 221 ends the conversation all the same: asking again could go on for
// ever with such a server.
void SmtpConversation::OnQuit(const net::SmtpReply& /*reply*/) { wsSend_Close(); }

// A reply other than the one that moves the step on: a refusal (4xx, 5xx), or one that does not
// belong to the command at all.
void SmtpConversation::NotAccepted(const net::SmtpReply& reply) {
    if (IsRefusal(reply.code)) return Refused(reply);
    if (outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::protocol_error, wsSend.Where() + " answered " + StepName(During()) +
                                       " with a reply that does not belong there: " + Said(reply.text));
    }
    QuitWhenAnswered();
}

void SmtpConversation::Refused(const net::SmtpReply& reply) {
    const Command step = During();
    // A refused STARTTLS leaves the connection plain: the conversation ends there.
    const Errc why = step == Command::starttls ? Errc::tls_unavailable : Errc::server_refused;
    if (outcome_.state != SendOutcome::State::in_progress) return QuitWhenAnswered();
    if (step == Command::rcptTo && WaitsForRecipients()) {
        // Of several recipients, the one refused, and that no one got the message.
        Fail(why,
             wsSend.Where() + " refused the recipient " + text::DropLineBreaks(Recipient(answeringRecipient_)) +
                 " (RCPT TO), so the message went to no one: " + Said(reply.text),
             Said(reply.text));
    } else {
        Fail(why, wsSend.Where() + " refused " + StepName(step) + ": " + Said(reply.text), Said(reply.text));
    }
    QuitWhenAnswered();
}

// Only over TLS (unless the host allowed otherwise), and only with a credential to give.
bool SmtpConversation::WantsAuth() const {
    if (!secure_ && !security_.allowAuthWithoutTls) return false;
    return security_.user.has_value() || auth_.HasSecret();
}

// The mechanisms the log-in may use: those of the token, or of the password as the host chose.
std::vector<sasl::MechanismId> SmtpConversation::Allowed() const {
    using Id = sasl::MechanismId;
    if (security_.oauth2) return SmtpAuth::Defaults(sasl::Kind::token);
    switch (security_.login) {
        case SmtpLogin::scram: return {Id::scram_sha_256, Id::scram_sha_1};
        case SmtpLogin::automatic: return {Id::scram_sha_256, Id::scram_sha_1, Id::plain, Id::login};
        case SmtpLogin::password:
        case SmtpLogin::oauth2: break;
    }
    return SmtpAuth::Defaults(sasl::Kind::password);
}

void SmtpConversation::StartAuth(const std::string& mechanisms) {
    if (const auto mechanism = SmtpAuth::Choose(mechanisms, Allowed()))
        return Issue(Command::auth, auth_.Begin(*mechanism, kLongestCommand));
    if (LoginAsked()) {
        if (outcome_.state == SendOutcome::State::in_progress) {
            Fail(Errc::auth_unavailable, wsSend.Where() + " offers neither " + SmtpAuth::Wanted(Allowed()) + " (it offers " +
                                             auth_.Mask(mechanisms) + "), so nothing was sent");
        }
        return Issue(Command::quit);
    }
    SendEnvelope();
}

// The go-ahead for STARTTLS: the next byte on the connection belongs to the handshake. Bytes
// that came with the go-ahead would be taken for replies of the secure conversation: refused.
void SmtpConversation::BeginTls() {
    if (!replies_.Empty()) {
        return EndAtOnce(Errc::protocol_error,
                         "sent " + std::to_string(replies_.Buffered().size()) +
                             " bytes after its go-ahead for STARTTLS, before the TLS handshake");
    }
    outstanding_.push_back({Command::tlsHandshake, received_});
    wsSend.StartTls(security_.tls);
}

void SmtpConversation::wsSend_TlsReady() {
    if (!underWay_) return;
    secure_ = true;
    const std::string described = net::DescribeTlsSession(security_.tls, mailHost);
    const std::string session = wsSend.TlsSession();
    tlsInUse_ = session.empty() ? described : session + " " + described;
    if (Traced()) Trace(TraceLine::Direction::received, described, false);
    // TLS from the first byte: the greeting comes next.
    if (outstanding_.empty() || outstanding_.front().command != Command::tlsHandshake) return;
    outstanding_.pop_front();
    // What the server said before TLS is forgotten: it greets again, over TLS.
    Greet();
}

// ---- Steps and ends ------------------------------------------------------------------------

std::string SmtpConversation::StepName(Command command) const {
    switch (command) {
        case Command::greeting: return "the greeting";
        case Command::helo: return "HELO";
        case Command::ehlo: return "EHLO";
        case Command::starttls: return "STARTTLS";
        case Command::tlsHandshake: return "the TLS handshake";
        case Command::auth: return SmtpAuth::Name(auth_.Current());
        case Command::mailFrom: return "MAIL FROM";
        case Command::rcptTo: return "RCPT TO";
        case Command::data: return "DATA";
        case Command::messageEnd: return "the message";
        case Command::bdat: return "BDAT";
        case Command::quit: return "QUIT";
    }
    return "?";
}

SmtpConversation::Command SmtpConversation::During() const {
    if (answering_) return *answering_;
    if (!outstanding_.empty()) return outstanding_.front().command;
    return last_;
}

// The server broke the rules: drop the connection without another word. A message the server
// had already taken stays sent.
void SmtpConversation::EndAtOnce(Errc code, const std::string& why) {
    replies_.Clear();
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress)
        Fail(code, wsSend.Where() + " " + why + " (during " + StepName(During()) + ")");
    End();
}

void SmtpConversation::wsSend_Close() {
    wsSend.Close();
    if (outcome_.state == SendOutcome::State::in_progress) {
        Fail(Errc::server_closed, wsSend.Where() + " closed the connection before it accepted the message (during " +
                                      StepName(During()) + ")");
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
