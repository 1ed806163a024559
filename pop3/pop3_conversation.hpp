#pragma once
// The POP3 conversation of one retrieval: log in (USER, PASS), ask for the count (STAT),
// download every message with TOP (or RETR), delete them (DELE) when FlgDelete says so as the
// last message arrives, and QUIT. GetMail starts it and waits on Done(). Asked for new messages
// only, it lists the unique ids (UIDL) after STAT and leaves the messages it knows alone: the
// downloaded messages are then rows 1..k, each mapped to its number on the server.
//
// Every command that goes out waits in one queue of outstanding commands until its reply has
// been read; the connection's greeting is the reply to the entry pushed at Connect. Each entry
// knows how its reply is read (one line, or a status line and, when positive, the lines up to the
// terminator) and which handler answers it. One command at a time, the queue holds one entry;
// pipelined (Options::pipelining) the log-in is the same, UIDL goes out with STAT, and after
// STAT (or UIDL) every TOP or RETR goes out in one write and the replies are read in order as they come, and after the last message the DELE
// commands go out together, QUIT following the reply to the last of them.
//
// A reply belongs to the command it answers only if the server could have seen that command:
// bytes that remain once every outstanding command is answered answer nothing, so the server is
// out of step, and the conversation ends without QUIT once a DELE went out (the server deletes
// nothing).
//
// With TLS it connects to the TLS port and speaks TLS from the first byte, or it answers the
// greeting with STLS and, once the handshake is done, goes on as after the greeting: USER is
// never sent before the connection is secure.
//
// Everything it reports (trace lines, error texts, the outcome) goes through a mask of the
// password, which a server may quote back as typed or base64-encoded.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/error.hpp>
#include <tessaline/options.hpp>
#include <tessaline/qorvane.hpp>
#include <tessaline/types.hpp>

#include "common/secret_mask.hpp"
#include "sasl/session.hpp"
#include "socket/framing.hpp"
#include "socket/winsock.hpp"

namespace tessaline::pop3 {

// The properties a retrieval reads while it runs, owned by the control.
struct RetrievalProperties {
    const std::string& LocalPassword;
    const Boolean& FlgDelete;
};

struct Pop3Hooks {
    // A line sent or received; isMessageText for a downloaded message.
    std::function<void(TraceLine::Direction, const std::string& text, bool isMessageText)> trace;
    std::function<void(const Progress&)> progress;
    // Whether anyone reads the trace now (unset: always). While nobody does, no line is masked or
    // formatted for it, and `trace` is not called.
    std::function<bool()> traced;
};

// How a retrieval protects its connection, from the options.
struct Pop3Security {
    Security mode = Security::none;
    std::uint16_t port = 0;  // 0: 110, or 995 with implicit TLS
    net::TlsSettings tls;
};

// Which messages a retrieval downloads and how, from the options.
struct Pop3Fetch {
    MessageRetrieval retrieval = MessageRetrieval::top;
    // Set: UIDL after STAT, and the messages with these ids are left alone.
    std::optional<std::set<std::string>> knownUids;
    // With knownUids: the messages with these ids are deleted without being downloaded.
    std::set<std::string> expiredUids;
    // Each message is handed over (TakeDelivery) as it arrives, and deleted only once delivered;
    // the rows keep the headers alone.
    bool delivers = false;
    // Set: LIST before the downloads, and messages larger than this are left alone (or, with
    // headersOfLarge, only their header is fetched).
    std::optional<std::uint64_t> maxSize;
    bool headersOfLarge = false;
};

// A message downloaded whole, waiting for its delivery.
struct PendingDelivery {
    std::size_t row = 0;  // from 0
    int number = 0;       // on the server
    std::string uid;
    std::string text;     // without status line, terminator and doubled dots
};

// How a retrieval logs in, from the options.
struct Pop3Auth {
    Pop3Login method = Pop3Login::user;
    bool allowWithoutTls = false;  // SASL log-ins over a plain connection too
};

// The OAuth 2.0 credential of one retrieval (Pop3Login::oauth2): whose token it is, and the token.
struct Pop3Token {
    std::string user;
    std::string token;
};

class Pop3Conversation {
public:
    Pop3Conversation(net::Winsock& wsReceive, RetrievalProperties properties, Limits limits, Pop3Hooks hooks,
                     Pipelining pipelining = Pipelining::off, Pop3Security security = {}, Pop3Fetch fetch = {},
                     Pop3Auth auth = {});

    // Connects to mailHost on port 110 and logs in as userName once the greeting has come (by
    // USER and PASS, or AUTH PLAIN), or with the token. A SASL log-in that would go over a
    // connection that is not secure, where the host did not allow that, ends the retrieval at
    // once, unconnected.
    void Start(std::string mailHost, std::string userName, Pop3Token token = {});
    // A check of the server instead of a retrieval: the greeting, STLS where asked for, CAPA,
    // the log-in, and QUIT; no STAT, nothing downloaded or deleted. Done() as a retrieval; the
    // outcome is done once the server accepted all of it, failed as a retrieval would fail.
    void StartCheck(std::string mailHost, std::string userName, Pop3Token token = {});
    // What the last CAPA listed (its lines, as the server wrote them; empty where it refused),
    // the TLS session of the connection (empty: plain), and whether the log-in was accepted.
    const std::vector<std::string>& OfferedLines() const noexcept { return offered_; }
    const std::string& TlsInUse() const noexcept { return tlsInUse_; }
    bool LoggedIn() const noexcept { return loggedIn_; }
    // The conversation is over (flgDone): by the reply to QUIT, or at once after a failure.
    bool Done() const noexcept { return flgDone.IsTrue(); }
    // Started and not yet finished or abandoned.
    bool UnderWay() const noexcept { return retrieving_; }
    // Why the conversation ended early, if it did.
    const std::optional<Error>& Failure() const noexcept { return popFailure_; }
    // The texts of the downloaded messages, in download order (colMessage).
    std::vector<std::string> TakeMessages();
    // Closes the connection once the conversation is over: what was sent last (QUIT) still goes out.
    void Finish();
    // Ends a conversation that is still under way: QUIT when no DELE went out (it commits
    // nothing), otherwise the connection is dropped so that the server deletes nothing. The
    // retrieval fails with `why` unless it failed already.
    void Abandon(Errc code, const std::string& why);

    // The count of the last STAT reply (asked for new messages only: of the new messages); it is
    // kept between retrievals, and a failed one puts the earlier count back.
    Integer MessageCount() const noexcept { return msgCount; }
    void RestoreMessageCount(Integer count) noexcept { msgCount = count; }
    const std::string& MailHost() const noexcept { return mailHost; }
    // The ids the next retrieval leaves alone (Pop3Fetch::knownUids); between retrievals only.
    void SetKnownUids(std::optional<std::set<std::string>> uids) { fetch_.knownUids = std::move(uids); }
    void SetExpiredUids(std::set<std::string> uids) { fetch_.expiredUids = std::move(uids); }
    // With Pop3Fetch::delivers: a message has come whole and waits for its delivery; no further
    // reply is read and no DELE goes out until Delivered() says what became of it.
    bool AwaitsDelivery() const noexcept { return pending_.has_value() || syncPending_; }
    // After the last delivery: the target's sync step is to run before any DELE goes out.
    bool AwaitsSync() const noexcept { return !pending_ && syncPending_; }
    PendingDelivery TakeDelivery();
    void Delivered(const PendingDelivery& message, const DeliveryResult& result);
    // What the sync step said: "" when all delivered is durable; otherwise nothing delivered is deleted.
    void Synced(const std::string& failure);
    // What this retrieval downloaded, deleted and kept; failed once it has failed.
    const RetrievalOutcome& Outcome() const noexcept { return outcome_; }
    // The bytes received and not yet framed into a reply.
    std::size_t BufferedBytes() const noexcept { return replies_.Buffered().size(); }

    void wsReceive_DataArrival(std::int32_t bytesTotal);
    void wsReceive_Close();
    void wsReceive_Error(const net::SocketFailure& failure);
    void wsReceive_TlsReady();

private:
    // The states of the conversation, each named by the command it waits on (the first three
    // letters of the command, as the conversation has always called them): CON the greeting,
    // TLS the handshake that STLS began, UID the listing of unique ids, RET a whole message, AUT
    // a line of the SASL exchange (AUTH, a response, "*").
    enum class Cmd { CON, CAP, STL, TLS, USE, PAS, AUT, STA, UID, LIS, TOP, RET, DEL, QUI };

    // A command sent and not yet answered.
    struct Outstanding {
        Cmd cmd;
        Integer message = 0;        // TOP n, RETR n and DELE n: n, the server's number ("DELE 0" names none)
        bool listFollows = false;   // TOP, RETR, CAPA, UIDL, LIST: the status line was positive, the rest is coming
        bool headerOnly = false;    // TOP n 0: the header of a message over the size limit
    };

    // Reading replies, in the order the commands went out.
    bool ReadReply();
    bool ReadLineReply();
    bool ReadMultiLineReply();
    std::optional<std::string_view> StatusLineSoFar();
    Outstanding TakeOutstanding();

    // The table: the reply to each command goes to the handler of its state.
    void Reply(const Outstanding& answered, std::string reply);
    void AnswerGreeting(const Outstanding& answered, const std::string& reply);
    void AnswerStls(const std::string& reply);
    void AnswerCapa(const Outstanding& answered, const std::string& reply);
    void AnswerUser(const Outstanding& answered, const std::string& reply);
    void AnswerPass(const Outstanding& answered, const std::string& reply);
    void AnswerAuth(const Outstanding& answered, const std::string& reply);
    void AnswerStat(const Outstanding& answered, const std::string& reply);
    void AnswerUidl(const Outstanding& answered, const std::string& reply);
    void AnswerList(const Outstanding& answered, const std::string& reply);
    void RowsKnown();
    void AnswerMessage(const Outstanding& answered, std::string reply);
    void KeepDownloaded(std::size_t row, std::string reply, bool last);
    void HandOver(std::size_t row, std::string reply, bool last);
    void ReadBuffered();
    void AnswerDele(const Outstanding& answered, const std::string& reply);
    void AnswerQuit(const std::string& reply);

    // What goes out next.
    void AfterGreeting();
    void SendUser();
    void LogIn();
    bool UsesSasl() const noexcept { return auth_.method != Pop3Login::user; }
    bool SaslWithoutTls() const noexcept;
    void BeginSasl(const std::optional<std::string>& offered);
    std::vector<sasl::MechanismId> Allowed() const;
    std::string Wanted() const;
    void SaslFailed();
    void KnowSecrets();
    void SendAuthLine(sasl::Session::Line line);
    void AfterLogIn();
    void BeginTls(const std::string& goAhead);
    bool AsksUids() const noexcept { return fetch_.knownUids.has_value(); }
    void DownloadAll();
    bool TakeUids(std::string_view listing);
    void BeginDownloads();
    Cmd FetchCmd() const noexcept;
    Integer ServerNumber(Integer row) const;
    void SendFetches();
    void AfterLastMessage();
    void SendDeles();
    bool OpensDeletionsWithZero() const noexcept;
    std::optional<Integer> NextToDelete();
    std::optional<std::string> NotToDelete(std::size_t row) const;
    void SendQuit();
    void Send(const std::vector<Outstanding>& commands);
    std::string CommandLine(const Outstanding& command) const;
    bool OutOfStep(const Outstanding& next);
    void QuitPop();

    // Failures, limits and the end.
    void Refused(const Outstanding& answered, std::string_view said);
    void FailRetrieval(Errc code, const std::string& message, std::error_code cause = {});
    void ProtocolError(const std::string& what, std::string_view sent);
    bool WithinLimits();
    bool LineTooLong(std::size_t length);
    bool MultiLineTooLong(std::size_t length);
    bool QuitOutstanding() const;
    enum class QuitAnswer { positive, negative, none };
    void SettleDeletions(QuitAnswer answer, const std::string& reply);
    void RecordDownloads();

    // What the conversation reports.
    std::string Said(std::string_view sent) const;
    bool Traced() const { return !hooks_.traced || hooks_.traced(); }
    void Trace(TraceLine::Direction direction, const std::string& text, bool isMessageText = false);
    std::string PopStep() const;
    std::string Step(const Outstanding& command) const;
    void ReportProgress();

    net::Winsock& wsReceive;
    RetrievalProperties properties_;
    Limits limits_;
    Pop3Hooks hooks_;
    Pipelining pipeliningOption_;
    Pop3Security security_;
    Pop3Fetch fetch_;
    Pop3Auth auth_;
    sasl::Session sasl_;             // the SASL exchange of this retrieval, when it logs in by SASL
    sasl::Session::Line saslLine_;   // the line of the exchange going out next
    text::SecretMask secrets_;        // the password (and token) in every form a server may quote it in
    RetrievalOutcome outcome_;
    std::vector<int> markedForDeletion_;  // DELE answered +OK, waiting for QUIT to commit them

    std::string mailHost;
    Cmd lastCmd = Cmd::CON;                // the state: the command sent last
    std::deque<Outstanding> outstanding_;  // sent and not yet answered, oldest first
    std::string userName;
    std::string msgText;  // the last message downloaded
    Integer msgIndex = 0;
    Integer msgCount = 0;
    Integer msgLeft = 0;
    Boolean flgDone;
    std::vector<std::string> colMessage;

    net::ReplyReader replies_;
    bool retrieving_ = false;     // started, not yet finished or abandoned
    bool checking_ = false;       // a check of the server (StartCheck), not a retrieval
    bool loggedIn_ = false;
    std::vector<std::string> offered_;  // the lines of the last CAPA reply
    std::string tlsInUse_;
    bool pipelining_ = false;     // this retrieval sends TOP and DELE without waiting
    bool deleSent_ = false;       // a DELE went out, so a failure must not send QUIT
    std::vector<bool> mayBeCut_;  // per row: its body reached TOP's 500 lines
    // The messages to download, rows 1..msgCount: the server's number of each, and its id where
    // the server listed ids (empty otherwise).
    std::vector<Integer> serverNumber_;
    std::vector<std::string> rowUid_;
    std::vector<RetrievalOutcome::Skipped> skipped_;  // known ids: neither downloaded nor deleted
    std::vector<RetrievalOutcome::Skipped> expired_;  // expired ids: deleted without a download
    std::size_t expiredDeleted_ = 0;                  // of expired_, how many DELEs went out
    bool deleteRows_ = false;                         // FlgDelete as it stood after the last message
    std::optional<PendingDelivery> pending_;          // downloaded, waiting for its delivery
    bool lastPending_ = false;                        // the pending message is the last one
    bool syncPending_ = false;                        // the deliveries are over, the sync step is not
    std::string syncFailure_;                         // why the store could not make them durable
    std::vector<RetrievalOutcome::Delivery> deliveries_;
    std::vector<bool> delivered_;                     // per row: its delivery succeeded
    std::vector<std::string> notDelivered_;           // per row: why its delivery failed
    std::vector<bool> headerOnly_;                    // per row: over the size limit, its header alone
    std::vector<RetrievalOutcome::Large> tooLarge_;
    std::string sizesUnavailable_;
    std::string uidsUnavailable_;                     // why the server listed no ids
    std::optional<Error> popFailure_;
    std::uint64_t popBytes_ = 0;  // bytes received in this retrieval
};

}  // namespace tessaline::pop3
