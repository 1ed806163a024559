#pragma once
// The SMTP conversation of one send: connect, then answer each reply of the server by its code
// (HELO, MAIL FROM, RCPT TO, DATA, the message, QUIT) until the server says it closes the
// channel (221) or closes the connection.
// It reads the message's properties when the reply that needs them arrives, and keeps its own
// last command, host name and reply framing.

#include <cstdint>
#include <functional>
#include <string>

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
};

struct SmtpHooks {
    // A line sent or received; isMessageText for the message's own lines.
    std::function<void(TraceLine::Direction, const std::string& text, bool isMessageText)> trace;
    // The conversation has ended, however it ended.
    std::function<void()> ended;
};

class SmtpConversation {
public:
    SmtpConversation(net::Winsock& wsSend, SendProperties properties, Limits limits, SmtpHooks hooks);

    // Connects to mailHost on port 25; a conversation still under way is dropped first.
    void Start(std::string mailHost);
    // A send that could not start: the outcome says why (a missing address, say).
    void Refuse(Errc code, const std::string& why);
    // Drops the connection at once; a send not yet accepted fails with `why`.
    void Abandon(Errc code, const std::string& why);

    bool UnderWay() const noexcept { return underWay_; }
    const SendOutcome& Outcome() const noexcept { return outcome_; }

    void wsSend_DataArrival(std::int32_t bytesTotal);
    void wsSend_Close();
    void wsSend_Error(const net::SocketFailure& failure);

private:
    void SendSmtp(const std::string& line);
    void Send(const std::string& step, const std::string& line, bool isMessageText = false);
    void AnswerSmtpReply(int code, const std::string& reply);
    void Fail(Errc code, std::string message, std::string serverReply = {}, std::error_code cause = {});
    bool WithinLimits();
    void EndAtOnce(Errc code, const std::string& why);
    void End();

    net::Winsock& wsSend;
    SendProperties properties_;
    Limits limits_;
    SmtpHooks hooks_;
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
