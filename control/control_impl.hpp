#pragma once
// What lies behind the public face: the two sockets, the two conversations, the message table,
// and the host code they call. The control wires the conversations to the properties (which
// stay in the face) and to the sockets, and turns their ends into the properties' values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include <tessaline/discovery.hpp>
#include <tessaline/qorvane.hpp>

#include "control/server_finder.hpp"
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
    Impl(Qorvane& face, Options options, std::shared_ptr<net::Network> network, control::DiscoverFunction discover);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void SendMail();
    void GetMail();
    void SetMessNum(const Integer& MessageNum);
    // With discovery the conversations may be made anew for another server, and a send has an
    // outcome before its conversation starts: hosts then see the control's own copies, which
    // stay where they are.
    const SendOutcome& LastSendOutcome() const noexcept {
        return options_.discovery ? sendOutcome_ : smtp_->Outcome();
    }
    const RetrievalOutcome& LastRetrievalOutcome() const noexcept {
        return options_.discovery ? retrievalOutcome_ : pop_->Outcome();
    }
    MessageView ViewMessage(Integer n) const;
    void SetKnownUids(std::optional<std::set<std::string>> uids);
    void SetExpiredUids(std::set<std::string> uids);
    void ForgetDiscoveredServers();
    void SetRecipients(std::vector<std::string> alsoTo, std::vector<std::string> cc, std::vector<std::string> bcc);
    void SetReplyFields(std::string messageId, std::string inReplyTo, std::vector<std::string> references);
    void CheckServers();
    const CheckOutcome& LastCheckOutcome() const noexcept { return checkOutcome_; }

private:
    enum class Which { smtp, pop3 };
    class RetrievalGuard;
    using Clock = std::chrono::steady_clock;

    // Where one protocol's conversation goes: the server (empty: "mail." and the domain), its
    // port (0: the protocol's own for the security) and security, and the user name.
    struct ServerChoice {
        std::string host;
        std::uint16_t port = 0;
        Security security = Security::none;
        std::optional<std::string> user;
        // The same conversation serves both: only the host differs, and Start takes it.
        bool SameConversation(const ServerChoice& other) const {
            return port == other.port && security == other.security && user == other.user;
        }
    };

    void UserControl_Initialize();
    void CheckThread(const char* method) const;
    bool SendUnderWay() const noexcept { return sendLooking_ || smtp_->UnderWay(); }
    bool RetrievalUnderWay() const noexcept { return popLooking_ || pop_->UnderWay(); }
    bool AnyConversationUnderWay() const noexcept { return SendUnderWay() || RetrievalUnderWay(); }
    bool CheckUnderWay() const noexcept { return checkOutcome_.state == CheckOutcome::State::in_progress; }
    void RefuseDuringCheck(const char* method) const;

    ServerChoice ChoiceFromOptions(Which which) const;
    ServerChoice ChoiceFound(Which which, const Discovery& discovery) const;
    bool LooksUp(Which which) const;
    void MakeSmtp(const ServerChoice& choice);
    void MakePop3(const ServerChoice& choice);
    std::chrono::milliseconds LookupBound(Clock::time_point began) const;
    std::optional<std::chrono::milliseconds> DeadlineLeft(Clock::time_point began) const;
    std::string LookupOverdue(const std::string& address) const;
    void TraceDiscovery(Which which, const Discovery& discovery, bool keptFromBefore);
    void TraceNote(const std::string& text);
    void StartSend(const ServerChoice& choice, std::string token, Clock::time_point began);
    void StartFoundSend(const Discovery& discovery, std::string token, Clock::time_point began);
    std::string GuardRefusal(Which which, const Discovery& discovery, const ServerChoice& choice) const;
    void LookUpForSend(std::string token, Clock::time_point began);
    void SendLookedUp(const control::Found& found, const std::string& token, Clock::time_point began);
    void SendLookupOverdue();
    std::optional<ServerChoice> LookUpForRetrieval(Clock::time_point began);
    void SyncSendOutcome();
    void SyncRetrievalOutcome();
    void Wire(net::Winsock& socket, Which which);
    template <typename Handler>
    void OnSocketEvent(Which which, Handler handler);
    void AbandonAfterHostException(Which which);
    void SendEnded();
    smtp::ComposedText ComposeMessage(const smtp::ComposeAs& as) const;
    std::function<smtp::ComposedText(const smtp::ComposeAs&)> ComposerOf(const Options& options);
    void Warn(const std::string& text);
    // The server check (CheckServers): its own sockets and conversations, so that it leaves the
    // last send's and retrieval's outcomes as they were.
    ServerChoice CheckChoice(Which which) const;
    std::string CheckRefusal(Which which, const ServerChoice& choice) const;
    void StartSmtpCheck(const ServerChoice& choice, std::string token);
    void StartPop3Check(const ServerChoice& choice, pop3::Pop3Token token);
    template <typename Handler>
    void OnCheckEvent(Handler handler);
    void CheckProgress();
    void AbandonCheck();
    std::string AskToken(const char* method);
    void SelectMessage(std::size_t n, store::Form form);
    void DeliverPending();

    // Host code (trace and progress callbacks) never runs in the middle of a handler: a handler
    // queues it, and it runs once the handler is done, so a callback may call any method,
    // destroy the control, or throw.
    bool Traced() const noexcept { return static_cast<bool>(options_.trace); }
    void Trace(TraceLine::Direction direction, const char* protocol, const std::string& text, bool isMessageText);
    void TracePop3(TraceLine::Direction direction, const std::string& text, bool isMessageText);
    void ShowTrace(TraceLine::Direction direction, const char* protocol, const std::string& text, bool isMessageText,
                   const text::SecretMask& mask);
    const text::SecretMask& TraceMask(bool withPassword);
    // The secrets the trace masks, as they were when its masks were made: made anew once one
    // changes, not for every line.
    struct TraceSecrets {
        bool made = false;
        std::string password;
        std::optional<std::string> smtpPassword;
        std::vector<std::string> tokens;
        text::SecretMask all;
        text::SecretMask besidesPassword;
    };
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
    // Made once from the options; with discovery, made anew when a call needs another port,
    // security or user name (never while under way).
    std::optional<smtp::SmtpConversation> smtp_;
    std::optional<pop3::Pop3Conversation> pop_;
    std::vector<std::string> moreRecipients_;  // of the send under way: alsoTo, cc and bcc
    // The server check: made by the first CheckServers, the sockets before their conversations.
    std::shared_ptr<net::Network> network_;
    std::optional<net::Winsock> checkSmtpSocket_;
    std::optional<net::Winsock> checkPopSocket_;
    std::optional<smtp::SmtpConversation> checkSmtp_;
    std::optional<pop3::Pop3Conversation> checkPop_;
    bool smtpCheckOver_ = false;  // its result is in checkOutcome_
    bool popCheckOver_ = false;
    ServerChoice smtpMadeFor_;
    ServerChoice popMadeFor_;
    // Server discovery (Options::discovery): the finder, whether each method is waiting for a
    // look-up, the send's deadline while it waits, and the outcomes hosts see.
    control::ServerFinder finder_;
    bool sendLooking_ = false;
    bool popLooking_ = false;
    control::ServerFinder::WaiterId sendWaiter_ = 0;
    std::uint64_t sendLookups_ = 0;  // tells a late deadline of an earlier look-up from this one's
    asio::steady_timer sendOverdue_;
    SendOutcome sendOutcome_;
    RetrievalOutcome retrievalOutcome_;
    CheckOutcome checkOutcome_;
    std::optional<store::MessageTable> msgTable;
    std::vector<PendingTrace> pendingTrace_;
    std::optional<Progress> pendingProgress_;
    std::vector<std::string> tokens_;  // the last OAuth 2.0 tokens the host gave, masked in traces
    TraceSecrets traceSecrets_;
    std::string popPassword_;  // the password the retrieval under way masks in its own lines
};

}  // namespace tessaline
