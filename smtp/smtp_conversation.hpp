#pragma once
// The SMTP conversation of one send: connect, then take each reply of the server as the answer
// to the first command outstanding (the greeting, HELO, MAIL FROM, RCPT TO, DATA, the message,
// QUIT), until the server says it closes the channel (221) or closes the connection.
// It reads the message's properties when the reply that needs them arrives, the credential when
// the send starts, and keeps its own commands outstanding, host name and reply framing.
//
// With TLS (from the first byte, or by STARTTLS) it greets with EHLO, learns from the reply
// whether the server offers STARTTLS and AUTH, upgrades the connection before anything else
// goes out, greets again over TLS, and authenticates with AUTH PLAIN or AUTH LOGIN before
// MAIL FROM. Where the EHLO reply lists PIPELINING (RFC 2920), MAIL FROM, RCPT TO and DATA go
// out in one write and their replies are judged in order, and QUIT goes out with the final ".".
// Where it lists CHUNKING (RFC 3030) and chunking is asked for, the message goes out as one
// "BDAT <length> LAST" with its text as it is (no dot-stuffing, no final "."); pipelined, the
// envelope, BDAT, the text and QUIT make one write. Where the host has the message composed, it
// is composed after EHLO, so that it goes as 8-bit text only where the server lists 8BITMIME.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/options.hpp>
#include <tessaline/qorvane.hpp>

#include "smtp/smtp_auth.hpp"
#include "smtp/smtp_text.hpp"
#include "socket/framing.hpp"
#include "socket/winsock.hpp"

namespace tessaline::smtp {

inline const std::vector<std::string> kNoMoreRecipients;

// The properties a send reads, owned by the control.
struct SendProperties {
    const std::string& LocalEmailAddress;
    const std::string& RemoteEmailAddress;
    const std::string& sendSubject;
    const std::string& sendMessage;
    const std::string& LocalPassword;
    // The recipients after RemoteEmailAddress (To, Cc and Bcc alike), read when the send starts.
    const std::vector<std::string>& moreRecipients = kNoMoreRecipients;
};

// How a send protects its connection and authenticates, from the options.
struct SmtpSecurity {
    Security mode = Security::none;
    std::uint16_t port = 0;  // 0: 25, or 465 with implicit TLS
    net::TlsSettings tls;
    bool allowAuthWithoutTls = false;
    std::optional<std::string> user;      // unset: LocalEmailAddress
    std::optional<std::string> password;  // unset: LocalPassword
    // Log in with an OAuth 2.0 access token (AUTH OAUTHBEARER or XOAUTH2), given to Start, in
    // place of the password: a log-in asked for, as a named user is.
    bool oauth2 = false;
    // Which password mechanisms the log-in may use (SmtpLogin::scram, automatic); oauth2 decides
    // for the token mechanisms.
    SmtpLogin login = SmtpLogin::password;
};

// A message composed for this conversation: its text with CR LF lines, not dot-stuffed.
// How the message is to be composed, once the EHLO reply has said what the server takes.
struct ComposeAs {
    bool eightBitAllowed = false;  // the server listed 8BITMIME: 8-bit text may go as it is
    bool utf8Header = false;       // SMTPUTF8 is in use: header fields in UTF-8, not encoded words
    bool asciiDomains = false;     // addresses in Unicode without SMTPUTF8: domains in A-labels
};

// What the options add to the envelope; the defaults add nothing.
struct EnvelopeOptions {
    std::string heloName;                // empty: the server's name
    bool internationalAddresses = false; // SMTPUTF8 where listed, A-labels otherwise
    std::optional<Options::Dsn> dsn;     // DSN parameters where the server lists DSN
};

struct ComposedText {
    std::string text;
    std::string messageId;  // for the outcome
    bool eightBit = false;  // 8-bit text: MAIL FROM says BODY=8BITMIME
};

struct SmtpHooks {
    // A line sent or received; isMessageText for the message's own lines.
    std::function<void(TraceLine::Direction, const std::string& text, bool isMessageText)> trace;
    // The conversation has ended, however it ended.
    std::function<void()> ended;
    // Composes the message just before MAIL FROM, once the EHLO reply has said whether the
    // server takes 8-bit text (8BITMIME) and UTF-8 headers (SMTPUTF8). Empty: the message is the
    // Subject line and the text.
    std::function<ComposedText(const ComposeAs& as)> compose;
    // Whether anyone reads the trace now (unset: always). While nobody does, no line is masked
    // for it, and `trace` is not called.
    std::function<bool()> traced;
};

class SmtpConversation {
public:
    SmtpConversation(net::Winsock& wsSend, SendProperties properties, Limits limits, SmtpHooks hooks,
                     SmtpSecurity security = {}, Chunking chunking = Chunking::off, EnvelopeOptions envelope = {});

    // Connects to mailHost on port 25 (or the port the security says); a conversation still
    // under way is dropped first. A user named for authentication on a connection that will not
    // be secure (and no insecure authentication allowed) ends the send at once, unconnected.
    // token: the OAuth 2.0 access token of this send, where the security says to use one.
    void Start(std::string mailHost, std::string token = {});
    // A check of the server instead of a send: the greeting, EHLO, STARTTLS where asked for, the
    // log-in where the send would log in, and QUIT; no MAIL FROM. The outcome is sent once the
    // server has answered all of it as it should, failed as a send would fail.
    void StartCheck(std::string mailHost, std::string token = {});
    // What the last EHLO reply listed (its lines after the first, as the server wrote them), the
    // TLS session of the connection (empty: plain), and whether a log-in was accepted.
    const std::vector<std::string>& OfferedLines() const noexcept { return offered_; }
    const std::string& TlsInUse() const noexcept { return tlsInUse_; }
    bool LoggedIn() const noexcept { return loggedIn_; }
    // A send that could not start: the outcome says why (a missing address, say).
    void Refuse(Errc code, const std::string& why);
    // Drops the connection at once; a send not yet accepted fails with `why`.
    void Abandon(Errc code, const std::string& why);

    bool UnderWay() const noexcept { return underWay_; }
    const SendOutcome& Outcome() const noexcept { return outcome_; }
    // The bytes received and not yet framed into a reply.
    std::size_t BufferedBytes() const noexcept { return replies_.Buffered().size(); }

    void wsSend_DataArrival(std::int32_t bytesTotal);
    void wsSend_Close();
    void wsSend_Error(const net::SocketFailure& failure);
    void wsSend_TlsReady();

private:
    // What the server is to answer. The first command outstanding is the conversation's state;
    // each has its handler (On...), and the table of them is in the .cpp.
    enum class Command {
        greeting,      // the server's greeting, once connected
        helo,
        ehlo,
        starttls,
        tlsHandshake,  // after STARTTLS's go-ahead: answered by the handshake, not by a reply
        auth,          // a line of the AUTH exchange (the command, a response, "*")
        mailFrom,
        rcptTo,
        data,
        messageEnd,    // the "." after the message
        bdat,          // "BDAT <length> LAST" and the message's text after it
        quit,
    };
    struct Outstanding {
        Command command;
        // How many bytes had come from the server when the command went out: a reply that
        // starts before this was on its way before the server could read the command.
        std::size_t repliesFrom;
        std::size_t recipient = 0;  // RCPT TO: which recipient, from 0 (RemoteEmailAddress)
    };

    void Begin(std::string mailHost, std::string token, bool checking);
    void Answer(net::SmtpReply reply, std::size_t replyStart);
    bool MayGreetAgain() const;
    void Unasked(const net::SmtpReply& reply);
    void OnGreeting(const net::SmtpReply& reply);
    void OnHelo(const net::SmtpReply& reply);
    void OnEhlo(const net::SmtpReply& reply);
    void OnStartTls(const net::SmtpReply& reply);
    void OnAuth(const net::SmtpReply& reply);
    void OnMailFrom(const net::SmtpReply& reply);
    void OnRcptTo(const net::SmtpReply& reply);
    void OnData(const net::SmtpReply& reply);
    void OnMessageEnd(const net::SmtpReply& reply);
    void OnBdat(const net::SmtpReply& reply);
    void OnQuit(const net::SmtpReply& reply);

    void Greet();
    bool EhloForEnvelopeOnly() const;
    bool PrepareAddresses();
    std::string MailFromLine() const;
    std::string RcptToLine(std::size_t index) const;
    void Note(std::string note);
    void NewGreeting();
    void StartAuth(const std::string& mechanisms);
    std::vector<sasl::MechanismId> Allowed() const;
    void AuthFailed();
    void SendEnvelope();
    void SendRecipient();
    std::size_t Recipients() const noexcept { return 1 + moreRecipients_.size(); }
    const std::string& Recipient(std::size_t index) const;
    bool WaitsForRecipients() const noexcept { return !moreRecipients_.empty(); }
    void Checked();
    void Continue(Command next);
    void SendMessage();
    void SendMessageAsChunk();
    std::vector<std::string> MessagePieces(DotStuffing stuffing) const;
    bool Compose();
    void EndMessage();
    void Accepted(const net::SmtpReply& reply);
    void QuitWhenAnswered();
    void Refused(const net::SmtpReply& reply);
    void NotAccepted(const net::SmtpReply& reply);
    void BeginTls();
    bool WantsAuth() const;
    bool LoginAsked() const noexcept { return security_.user.has_value() || security_.oauth2; }
    void AuthRefused(const net::SmtpReply& reply);
    bool Outstands(Command command) const;

    std::string StepName(Command command) const;
    // The step the server is answering: the command whose reply is being judged, else the first
    // one outstanding, else the last one sent.
    Command During() const;
    std::string Password() const;
    std::string User() const;

    void Issue(Command command);
    void Issue(Command command, const SmtpAuth::Line& line);
    void Transmit(const std::string& line, const std::string& shown, bool isMessageText = false);
    bool Traced() const { return !hooks_.traced || hooks_.traced(); }
    std::string Said(std::string_view replyText) const;
    void Trace(TraceLine::Direction direction, const std::string& text, bool isMessageText);
    void Fail(Errc code, std::string message, std::string serverReply = {}, std::error_code cause = {});
    bool WithinLimits();
    bool ReplyWithinLimits(std::string_view reply);
    bool LinesWithinLimits(std::size_t longestLine, std::size_t lines);
    void EndAtOnce(Errc code, const std::string& why);
    void End();

    net::Winsock& wsSend;
    SendProperties properties_;
    Limits limits_;
    SmtpHooks hooks_;
    SmtpSecurity security_;
    bool secure_ = false;       // the connection speaks TLS now
    bool pipelining_ = false;   // the last EHLO reply listed PIPELINING
    bool checking_ = false;     // a check of the server (StartCheck), not a send
    bool loggedIn_ = false;     // the server accepted the log-in (235)
    std::vector<std::string> offered_;  // the last EHLO reply's lines after the first
    std::string tlsInUse_;
    std::vector<std::string> moreRecipients_;  // of this send: after RemoteEmailAddress
    std::size_t recipientsSent_ = 0;           // RCPT TO commands out so far
    std::size_t answeringRecipient_ = 0;       // the recipient of the RCPT TO being judged
    Chunking chunkingAsked_;
    bool chunking_ = false;     // asked for, and the last EHLO reply listed CHUNKING
    bool eightBitMime_ = false; // the last EHLO reply listed 8BITMIME
    EnvelopeOptions envelope_;
    bool smtpUtf8Offered_ = false;  // the last EHLO reply listed SMTPUTF8
    bool dsnOffered_ = false;       // the last EHLO reply listed DSN
    bool utf8InUse_ = false;        // this send's MAIL FROM says SMTPUTF8
    bool saidHelo_ = false;         // EHLO was refused and HELO said instead
    // The addresses as the envelope carries them (A-labels where SMTPUTF8 is not in use), with
    // internationalAddresses; empty otherwise, and the properties go as they are.
    std::string senderAsSent_;
    std::vector<std::string> recipientsAsSent_;
    std::optional<ComposedText> composed_;  // the message of this send, where one is composed
    SmtpAuth auth_;             // the credential of this send, its exchange and its mask
    std::deque<Outstanding> outstanding_;  // in the order the server answers them
    std::optional<Command> answering_;     // the command whose reply is being judged
    Command last_ = Command::greeting;     // the last command sent
    std::size_t received_ = 0;  // bytes that came from the server on this connection
    std::size_t greetings_ = 0;
    std::size_t repliesSeen_ = 0;
    std::string mailHost;
    net::ReplyReader replies_;
    SendOutcome outcome_;
    bool underWay_ = false;
};

}  // namespace tessaline::smtp
