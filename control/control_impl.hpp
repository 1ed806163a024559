#pragma once
// What lies behind the public face: the two sockets, the two conversations, the message table,
// and the host code they call. The control wires the conversations to the properties (which
// stay in the face) and to the sockets, and turns their ends into the properties' values.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessaline/qorvane.hpp>

#include "pop3/pop3_conversation.hpp"
#include "smtp/smtp_conversation.hpp"
#include "socket/event_loop.hpp"
#include "socket/network.hpp"
#include "socket/winsock.hpp"
#include "store/message_table.hpp"

namespace tessaline {

// Hidden, although its enclosing class is exported: nothing of it is a host's business.
class TESSALINE_HIDDEN Qorvane::Impl {
public:
    Impl(Qorvane& face, Options options, std::shared_ptr<net::Network> network);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void SendMail();
    void GetMail();
    void SetMessNum(const Integer& MessageNum);
    const SendOutcome& LastSendOutcome() const noexcept { return smtp_.Outcome(); }
    const RetrievalOutcome& LastRetrievalOutcome() const noexcept { return pop_.Outcome(); }
    MessageView ViewMessage(Integer n) const;
    void SetKnownUids(std::optional<std::set<std::string>> uids);

private:
    enum class Which { smtp, pop3 };
    class RetrievalGuard;

    void UserControl_Initialize();
    void CheckThread(const char* method) const;
    bool AnyConversationUnderWay() const noexcept { return smtp_.UnderWay() || pop_.UnderWay(); }
    void Wire(net::Winsock& socket, Which which);
    template <typename Handler>
    void OnSocketEvent(Which which, Handler handler);
    void AbandonAfterHostException(Which which);
    void SendEnded();
    smtp::ComposedText ComposeMessage(bool eightBitAllowed) const;
    std::function<smtp::ComposedText(bool)> ComposerOf(const Options& options);
    void Warn(const std::string& text);
    std::string AskToken(const char* method);
    void SelectMessage(std::size_t n, store::Form form);

    // Host code (trace and progress callbacks) never runs in the middle of a handler: a handler
    // queues it, and it runs once the handler is done, so a callback may call any method,
    // destroy the control, or throw.
    void Trace(TraceLine::Direction direction, const char* protocol, const std::string& text, bool isMessageText);
    void RunHostCallbacks();
    struct PendingTrace {
        TraceLine::Direction direction;
        const char* protocol;
        std::string text;
    };

#ifdef TESSALINE_ABI_PROBE
    // A change inside, of the kind hosts must never notice: every field below moves.
    std::string probeField_ = std::string(1000, 'p');
#endif
    Qorvane& face_;
    Options options_;
    // Declared first, so that it goes last: the sockets' timers and connections live on it.
    std::shared_ptr<net::EventLoop> loop_;
    // Expires with the control; code that called the host looks at it before it goes on.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    net::Winsock wsReceive;
    net::Winsock wsSend;
    smtp::SmtpConversation smtp_;
    pop3::Pop3Conversation pop_;
    std::optional<store::MessageTable> msgTable;
    std::vector<PendingTrace> pendingTrace_;
    std::optional<Progress> pendingProgress_;
    std::vector<std::string> tokens_;  // the last OAuth 2.0 tokens the host gave, masked in traces
};

}  // namespace tessaline
