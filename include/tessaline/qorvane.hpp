#pragma once
// Qorvane: a mail control for desktop programs. The host writes the properties, calls SendMail,
// GetMail or SetMessNum, and reads the results back from the properties.
//
//     tessaline::Qorvane ctl;
//     ctl.LocalEmailAddress = "alice@example.com";
//     ctl.RemoteEmailAddress = "bob@example.org";
//     ctl.sendSubject = "Hello";
//     ctl.sendMessage = "Hi Bob";
//     ctl.SendMail();
//     while (ctl.FlgBusy) tessaline::ProcessPendingEvents(std::chrono::milliseconds(100));
//
// Everything runs on the thread that created the control: its sockets deliver their events
// through that thread's event loop (see events.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tessaline/error.hpp>
#include <tessaline/events.hpp>
#include <tessaline/options.hpp>
#include <tessaline/types.hpp>

namespace tessaline {

namespace net {
class Winsock;
struct SocketFailure;
}  // namespace net

// How the last SendMail ended.
struct SendOutcome {
    enum class State { none, in_progress, sent, failed };
    State state = State::none;
    std::string message;      // "" while in progress; otherwise what happened, for people
    std::error_code code;     // the failure's Errc; empty unless failed
    std::string serverReply;  // the reply that refused the message, where a server refused it
    std::error_code cause;    // the network error, where there was one

    bool Sent() const noexcept { return state == State::sent; }
};

class Qorvane {
public:
    // The real network, the system resolver, the calling thread's event loop, warnings on
    // standard error.
    Qorvane();
    explicit Qorvane(Options options);
    ~Qorvane();
    Qorvane(const Qorvane&) = delete;
    Qorvane& operator=(const Qorvane&) = delete;

    // The properties, in the order of the interface. Plain values: reading returns what is
    // stored, writing stores without a check.
    std::string LocalEmailAddress;   // the user's address: server host, POP3 user and sender
    std::string RemoteEmailAddress;  // the recipient of SendMail
    std::string LocalPassword;       // the POP3 password
    Integer recNumMess = 0;          // messages found by the last GetMail
    std::string recDate;             // the current message's Date value
    std::string recFrom;             // its From value
    std::string recSubject;          // its Subject value
    std::string recMessage;          // its body
    Variant recCompleteMessage;      // its complete text
    std::string sendSubject;         // the subject SendMail sends
    std::string sendMessage;         // the text SendMail sends
    Boolean FlgBusy;                 // a send or a retrieval is under way
    Boolean FlgDelete;               // delete the downloaded messages on the server

    // Starts sending one message and returns at once; FlgBusy turns false when it has ended.
    void SendMail();
    // Downloads the mailbox, returning once the conversation is over.
    void GetMail();
    // Makes message MessageNum current (1 to recNumMess).
    void SetMessNum(Integer& MessageNum);

    // How the last SendMail went: whether the server took the message, or what failed.
    const SendOutcome& LastSendOutcome() const noexcept { return sendOutcome_; }

private:
    // One row of the table: the Date, From and Subject values, and the complete text, whose body
    // is kept as the place where it starts rather than as a copy.
    struct MessageRow {
        std::string date;
        std::string from;
        std::string subject;
        std::string complete;
        std::size_t bodyAt = std::string::npos;  // npos: the text has no empty line
    };

    void UserControl_Initialize();

    // Sending
    void wsSend_DataArrival(std::int32_t bytesTotal);
    void wsSend_Close();
    void wsSend_Error(const net::SocketFailure& failure);
    void SendSmtp(const std::string& line);
    void AnswerSmtpReply(int code, const std::string& reply);

    // Retrieval
    void wsReceive_DataArrival(std::int32_t bytesTotal);
    void wsReceive_Close();
    void wsReceive_Error(const net::SocketFailure& failure);
    void SendPop(const std::string& command);
    void QuitPop();
    void AnswerPopLine(const std::string& line);
    void GatherMessage(std::string data);
    void MessageComplete();
    void SendNextDele();
    void FailRetrieval(Errc code, const std::string& message, std::error_code cause = {});
    void ReportProgress();
    std::string PopStep() const;

    // Message store
    void BuildMessageTable();
    void SelectMessage(const MessageRow& row, bool tableForm);

    // Host code (trace and progress callbacks) never runs in the middle of a handler: a handler
    // queues it, and it runs once the handler is done, so a callback may call any method.
    void Trace(TraceLine::Direction direction, const char* protocol, const std::string& text,
               bool isMessageText = false);
    void RunHostCallbacks();
    struct PendingTrace {
        TraceLine::Direction direction;
        const char* protocol;
        std::string text;
    };
    std::vector<PendingTrace> pendingTrace_;
    std::optional<Progress> pendingProgress_;

    Options options_;

    // Shared by the two conversations.
    std::string mailHost;
    std::string lastCmd;

    // Retrieval state.
    std::string userName;
    std::string msgText;
    Integer msgIndex = 0;
    Integer msgCount = 0;
    Integer msgLeft = 0;
    Boolean flgDone;
    std::optional<std::vector<std::string>> colMessage;
    std::string popInbox_;              // reply text received but not yet a whole line
    bool retrieving_ = false;           // a GetMail is waiting for its conversation
    bool quitAtRegularEnd_ = false;     // QUIT went out after the download, not after a failure
    bool deleSent_ = false;             // a DELE went out, so a failure must not send QUIT
    std::vector<bool> mayBeCut_;        // per message: its body reached TOP's 500 lines
    std::optional<Error> popFailure_;   // why the conversation ended early
    std::uint64_t popBytes_ = 0;        // bytes received in this retrieval

    // Message store.
    std::optional<std::vector<MessageRow>> msgTable;

    // Sending state.
    std::string smtpInbox_;   // reply text received but not yet a whole reply
    std::string smtpStep_;    // what the server is answering, for the outcome
    SendOutcome sendOutcome_;

    std::unique_ptr<net::Winsock> wsReceive;
    std::unique_ptr<net::Winsock> wsSend;
};

}  // namespace tessaline
