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
//     while (ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress)
//         tessaline::ProcessPendingEvents(std::chrono::milliseconds(100));
//
// A control belongs to the thread that created it: its sockets deliver their events through
// that thread's event loop (see events.hpp), and its methods fail with Errc::wrong_thread when
// called from any other thread. This class is the whole of what a host compiles against: the
// properties and one pointer to the implementation, so the library can change inside without
// hosts being rebuilt.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <tessaline/delivery.hpp>
#include <tessaline/error.hpp>
#include <tessaline/events.hpp>
#include <tessaline/export.hpp>
#include <tessaline/message_view.hpp>
#include <tessaline/options.hpp>
#include <tessaline/types.hpp>

namespace tessaline {

// How the last SendMail ended.
struct SendOutcome {
    enum class State { none, in_progress, sent, failed };
    State state = State::none;
    std::string message;      // "" while in progress; otherwise what happened, for people
    std::error_code code;     // the failure's Errc; empty unless failed
    std::string serverReply;  // the reply that refused the message, where a server refused it
    std::error_code cause;    // the network error, where there was one
    // The Message-ID of an internet message (Options::internetMessage), without its angle
    // brackets, once it is composed; empty for the bare message.
    std::string messageId;
    // Once sent, the internet message (Options::internetMessage) as it went to the server, with
    // CR LF lines and before any dot-stuffing: a host keeps it in its Sent folder. Empty for the
    // bare message, and unless the server accepted it.
    std::string sentMessage;
    // What the send left out or changed from what was asked, for people: "the server does not
    // list DSN, so no delivery status notifications were asked for", say.
    std::vector<std::string> notes;

    bool Sent() const noexcept { return state == State::sent; }
};

// How the last CheckServers went: for each protocol, whether the control could connect with the
// security asked for, greet, and log in, and what the server offered.
struct CheckOutcome {
    enum class State { none, in_progress, done };
    struct Server {
        bool checked = false;        // a server of this protocol was checked
        bool ok = false;             // connected, greeted and (where asked for) logged in, then QUIT
        std::string host;            // the server as dialled, "host:port"
        std::string message;         // what happened, for people, named as the control's errors are
        std::error_code code;        // the failure's Errc; empty when ok
        std::string serverReply;     // the reply that refused, where a server refused
        bool loggedIn = false;       // a log-in took place and the server accepted it
        std::vector<std::string> offered;  // the EHLO reply's extension lines, or the CAPA lines
        // The TLS in use: its protocol and cipher, and whether the certificate was verified for
        // the server's name ("TLSv1.3 TLS_AES_256_GCM_SHA384 [TLS with mail.example.com:
        // certificate verified]"); empty on a plain connection.
        std::string tls;
    };
    State state = State::none;
    Server smtp;
    Server pop3;

    // Every server checked answered as it should.
    bool Ok() const noexcept {
        return state == State::done && (smtp.checked || pop3.checked) && (!smtp.checked || smtp.ok) &&
               (!pop3.checked || pop3.ok);
    }
};

// How the last GetMail went: what was downloaded, what the server deleted, what it kept and why.
struct RetrievalOutcome {
    enum class State { none, in_progress, done, failed };
    struct Kept {
        int message;         // its number in the mailbox
        std::string reason;  // why it is still on the server
    };
    State state = State::none;
    int downloaded = 0;            // messages downloaded whole
    std::vector<int> deleted;      // DELE answered +OK and committed by a positive reply to QUIT
    std::vector<int> unconfirmed;  // DELE answered +OK, but QUIT got no status reply: deleted or not
    std::vector<Kept> kept;        // downloaded and still on the server
    // Row i of the table (from 0) came from message numbers[i] on the server; with
    // Options::knownUids it had the id uids[i], when the server listed ids.
    std::vector<int> numbers;
    std::vector<std::string> uids;
    // With Options::knownUids: the messages whose id was known, neither downloaded nor deleted.
    struct Skipped {
        int message;      // its number on the server
        std::string uid;  // its id
    };
    std::vector<Skipped> skipped;
    // With Options::knownUids: why the server gave no ids (its reply to UIDL); "" when it listed
    // them, or when they were not asked for.
    std::string uidsUnavailable;
    // With Options::expiredUids: the messages whose id is among them, deleted without being
    // downloaded (whether the server deleted them shows in deleted, unconfirmed and kept).
    std::vector<Skipped> expired;
    // Row i (from 0): TOP may have cut the message, as its body filled the 500 lines. Such a
    // message is never deleted, and a host keeping ids should not count it as seen.
    std::vector<bool> mayBeCut;
    // With Options::deliver: what became of each message downloaded, in the order they came. A
    // message is deleted only where delivered is true.
    struct Delivery {
        int message = 0;      // its number on the server
        std::string uid;      // its id, where the server listed ids
        bool delivered = false;
        std::string detail;   // where it went, or why it was not kept
    };
    std::vector<Delivery> deliveries;
    // With Options::maxMessageSize: the messages over it, left on the server (with
    // headersOfLarge, also rows of the table holding their header); and why no sizes came.
    struct Large {
        int message = 0;
        std::string uid;
        std::uint64_t size = 0;
    };
    std::vector<Large> tooLarge;
    std::string sizesUnavailable;
    std::string message;           // the failure, when failed
    std::error_code code;          // the failure's Errc, when failed
};

namespace internal {
struct ControlSeam;  // for the project's own tests: a control on another network
}

class TESSALINE_API Qorvane {
public:
    // The real network, the system resolver, the calling thread's event loop, warnings on
    // standard error.
    Qorvane();
    explicit Qorvane(Options options);
    // Ends any conversation at once. Destroying the control inside one of its own callbacks (a
    // trace line, a progress report, a warning) is safe.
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
    // Makes message MessageNum current (1 to recNumMess); the number is read, never changed, so
    // a literal will do: SetMessNum(1).
    void SetMessNum(const Integer& MessageNum);

    // How the last SendMail went: whether the server took the message, or what failed.
    const SendOutcome& LastSendOutcome() const noexcept;
    // How the last GetMail went: downloaded, deleted, kept and why.
    const RetrievalOutcome& LastRetrievalOutcome() const noexcept;

    // Message n (1 to recNumMess) of the table as a mail reader shows it: header fields decoded,
    // the text in UTF-8, the attachments. The rec properties keep their raw form. Errc::out_of_range
    // for a number the table does not hold.
    MessageView ViewMessage(Integer n) const;

    // Replaces the unique ids that GetMail leaves alone (Options::knownUids) from the next GetMail
    // on, so that a host keeping one control passes the ids it has seen since: the ids of the
    // last retrieval's rows are in LastRetrievalOutcome().uids. std::nullopt: no UIDL at all.
    // Errc::busy while FlgBusy is true or a retrieval is under way, and nothing changes.
    void SetKnownUids(std::optional<std::set<std::string>> uids);
    // Replaces the ids that GetMail deletes without downloading (Options::expiredUids) from the
    // next GetMail on; Errc::busy as SetKnownUids.
    void SetExpiredUids(std::set<std::string> uids);

    // Replaces the recipients beside RemoteEmailAddress (Options::alsoTo, cc, bcc) from the next
    // SendMail on. Errc::invalid_argument for an address the control would refuse when made,
    // Errc::busy while a send is under way; either way nothing changes.
    void SetRecipients(std::vector<std::string> alsoTo, std::vector<std::string> cc, std::vector<std::string> bcc);
    // Replaces Options::messageId, inReplyTo and references from the next SendMail on; refused
    // as SetRecipients.
    void SetReplyFields(std::string messageId, std::string inReplyTo, std::vector<std::string> references);

    // Checks the account's servers, for an account's set-up screen: for SMTP and for POP3 it
    // connects as SendMail and GetMail would (the server, port and security of the options, or
    // those discovery found for LocalEmailAddress before; it looks nothing up), reads the
    // greeting, asks EHLO or CAPA, logs in as they would (password or OAuth 2.0 token, over a
    // plain connection only where they would), and says QUIT: no mail goes out, none is
    // downloaded or deleted. The protocols checked are those whose server is named
    // (Options::smtpServer, pop3Server, or found before); where neither is, both, at the servers
    // of LocalEmailAddress's domain. Both go on at once; it returns at once, FlgBusy is true
    // until both have ended, and LastCheckOutcome() says how each went (the last send's and
    // retrieval's outcomes stay as they were). Errc::busy while a check, a send or a retrieval
    // is under way, and SendMail and GetMail are refused with Errc::busy during a check;
    // Errc::invalid_argument for a LocalEmailAddress that is empty (or, for POP3, has no "@").
    // The OAuth 2.0 token is asked for once, before anything starts. A server found that
    // Options::guardDiscoveredServers keeps the password from is not dialled: its part fails
    // with Errc::auth_unavailable and says why.
    void CheckServers();
    const CheckOutcome& LastCheckOutcome() const noexcept;

    // With Options::discovery: forgets the servers found so far, so that the next SendMail and
    // GetMail look them up again (a provider that moved its servers, say). A look-up under way
    // goes on. Errc::wrong_thread on another thread.
    void ForgetDiscoveredServers();

private:
    friend struct internal::ControlSeam;
    class Impl;
    TESSALINE_HIDDEN Qorvane(Options options, const internal::ControlSeam& seam);

    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline
