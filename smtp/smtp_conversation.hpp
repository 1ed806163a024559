#pragma once
// The SMTP conversation of one send: connect, then answer each reply of the server by its code
// (HELO, MAIL FROM, RCPT TO, DATA, the message, QUIT) until the server says it closes the
// channel (221) or closes the connection.
// It reads the message's properties when the reply that needs them arrives, and keeps its own
// last command, host name and reply framing.
//
// With TLS (from the first byte, or by STARTTLS) it greets with EHLO, learns from the reply
// whether the server offers STARTTLS and AUTH, upgrades the connection before anything else
// goes out, greets again over TLS, and authenticates with AUTH PLAIN or AUTH LOGIN before
// MAIL FROM. Where the EHLO reply lists PIPELINING (RFC 2920), MAIL FROM, RCPT TO and DATA go
// out in one write and their replies are judged in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tessaline/options.hpp>
#include <tessaline/qorvane.hpp>

#include "socket/framing.hpp"
#include "socket/winsock.hpp"

namespace tessaline::smtp {

// The properties a send reads, owned by the control.
struct SendProperties {
    const std::string& LocalEmailAddress;
    const std::string& RemoteEmailAddress;
    const std::string& sendSubject;
    const std::string& sendMessage;
    const std::string& LocalPassword;
};

// How a send protects its connection and authenticates, from the options.
struct SmtpSecurity {
    Security mode = Security::none;
    std::uint16_t port = 0;  // 0: 25, or 465 with implicit TLS
    net::TlsSettings tls;
    bool allowAuthWithoutTls = false;
    std::optional<std::string> user;      // unset: LocalEmailAddress
    std::optional<std::string> password;  // unset: LocalPassword
};

struct SmtpHooks {
    // A line sent or received; isMessageText for the message's own lines.
    std::function<void(TraceLine::Direction, const std::string& text, bool isMessageText)> trace;
    // The conversation has ended, however it ended.
    std::function<void()> ended;
};

class SmtpConversation {
public:
    SmtpConversation(net::Winsock& wsSend, SendProperties properties, Limits limits, SmtpHooks hooks,
                     SmtpSecurity security = {});

    // Connects to mailHost on port 25 (or the port the security says); a conversation still
    // under way is dropped first.
    void Start(std::string mailHost);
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
    enum class Auth { none, plain, loginStarted, loginUser, loginPassword, done };

    void Greet();
    void AnswerEhlo(const std::string& reply);
    void StartAuth(const std::string& mechanisms);
    void SendMailFrom();
    void AnswerPipelined(int code, const std::string& reply);
    void SendMessage();
    void BeginTls();
    std::string Password() const;
    bool WantsAuth() const;

    void SendSmtp(const std::string& line);
    void Send(const std::string& step, const std::string& line, bool isMessageText = false);
    // A line with a credential: traced as `shown`.
    void SendSecret(const std::string& step, const std::string& line, const std::string& shown);
    void AnswerSmtpReply(int code, const std::string& reply);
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
    bool secure_ = false;        // the connection speaks TLS now
    bool awaitingTls_ = false;   // STARTTLS was accepted; the handshake is under way
    Auth auth_ = Auth::none;
    bool pipelining_ = false;         // the last EHLO reply listed PIPELINING
    std::deque<std::string> awaited_;  // pipelined envelope commands still to be answered, in order
    std::size_t greetings_ = 0;
    std::size_t repliesSeen_ = 0;
    std::string mailHost;
    std::string lastCmd;
    net::ReplyReader replies_;
    std::string step_;  // what the server is answering, for the outcome
    SendOutcome outcome_;
    bool underWay_ = false;
};

}  // namespace tessaline::smtp
