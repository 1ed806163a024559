// Retrieval: log in, ask for the count, download every message with TOP (or RETR), optionally
// delete them, QUIT. The conversation's states, each named by the command it waits on, and what
// each reply leads to:
//
//   state  waits on       its reply          positive                          otherwise
//   CON    the greeting   one line           STLS (starttls), CAPA or USER     fails: refused
//   STL    STLS           one line           the TLS handshake                 fails: tls_unavailable
//   TLS    the handshake  (TlsReady)         CAPA or USER
//   CAP    CAPA           lines to "."       USER, pipelining if listed;       (-ERR: one line) USER;
//                                            SASL log-ins: AUTH with the       SASL log-ins fail:
//                                            mechanism its SASL line lists,    auth_unavailable
//                                            else fails: auth_unavailable
//   USE    USER           one line           PASS                              fails: refused
//   AUT    AUTH, a SASL   one line           +OK: as PASS's +OK. "+ ": the     fails: refused (with
//          response, "*"                     mechanism's next line (after a    the reason of the
//                                            token, an error challenge: its    error challenge)
//                                            reason kept, AQ== or an empty
//                                            line), or "*" to cancel
//   PAS    PASS           one line           STAT (pipelined: STAT and UIDL    fails: refused
//                                            when new messages only are asked)
//   STA    STAT           one line           TOP 1 (pipelined: every TOP),     fails: refused
//                                            QUIT for an empty mailbox; UIDL
//                                            first for new messages only
//   UID    UIDL           lines to "."       TOP of the first new message      (-ERR: one line) every
//                                            (pipelined: of every new one),    message is new: TOP 1
//                                            QUIT when none is new
//   TOP    TOP n 500      lines to "."       TOP of the next message to        (-ERR: one line)
//                                            download; after the last one      fails: refused
//                                            DELE 0 (FlgDelete; RETR or new
//                                            only: DELE of the first) or QUIT
//   RET    RETR n         lines to "."       as TOP, in its place (Options::retrieval)
//   DEL    DELE n         one line           the next DELE (pipelined: they    the message is kept
//                                            are out), then QUIT
//   QUI    QUIT           one line           the end: the deletions commit     the end: nothing deleted
//
// Every command sent waits in outstanding_ until its reply has been read; the replies are read
// in the order the commands went out. Reply() below dispatches each reply to its state's
// handler, which decides what goes out next; Send() is the one way out for a command that
// expects a reply, and it refuses to send while bytes the server sent earlier are unread.

#include "pop3/pop3_conversation.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/failure.hpp"
#include "common/text.hpp"

namespace tessaline::pop3 {
namespace {

constexpr std::int32_t kPop3Port = 110;
constexpr std::int32_t kPop3TlsPort = 995;
constexpr std::size_t kTopLines = 500;
// A capability list may hold this many reply lines' worth of bytes.
constexpr std::size_t kCapabilityLines = 16;
// A command may hold 255 bytes with its CR LF (RFC 2449): an AUTH whose initial response would make
// it longer goes without it, and the response answers the server's first "+ ".
constexpr std::size_t kLongestCommand = 253;

using text::Upper;

// A reply that begins with "-ERR" (in any case) is negative; otherwise "+OK" anywhere, in any
// case, makes it positive.
bool IsPositive(std::string_view reply) {
    std::string upper = Upper(reply);
    return !upper.starts_with("-ERR") && upper.find("+OK") != std::string::npos;
}

bool IsNegative(std::string_view reply) { return Upper(reply.substr(0, 4)) == "-ERR"; }

// A status line proper: "+OK" or "-ERR" at its start.
bool IsStatusLine(std::string_view reply) { return Upper(reply.substr(0, 3)) == "+OK" || IsNegative(reply); }

// The message count of a STAT reply: the digits after "+OK ", whether or not a blank follows;
// nothing when no digit stands there. Counts too large for any mailbox are held at a value
// that is still too large.
std::optional<long long> StatCount(std::string_view reply) {
    if (reply.size() <= 4 || !std::isdigit(static_cast<unsigned char>(reply[4]))) return std::nullopt;
    long long count = 0;
    for (std::size_t i = 4; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i)
        count = std::min(count * 10 + (reply[i] - '0'), 1'000'000'000LL);
    return count;
}

// The length of the line end at `at`: 2 for CR LF, 1 for LF or a CR alone, 0 for none.
std::size_t LineEndAt(std::string_view text, std::size_t at) {
    if (text[at] == '\n') return 1;
    if (text[at] != '\r') return 0;
    return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

// Where CR and LF stand in a text, from left to right: each is looked for with memchr, which scans
// many bytes at a time, and remembered until it is passed, so every byte is looked at once.
class LineEndScan {
public:
    explicit LineEndScan(std::string_view text) : text_(text), cr_(Find('\r', 0)), lf_(Find('\n', 0)) {}
    // The first CR or LF at `at` or after it; the text's size when none is left.
    std::size_t Next(std::size_t at) {
        if (cr_ < at) cr_ = Find('\r', at);
        if (lf_ < at) lf_ = Find('\n', at);
        return std::min(cr_, lf_);
    }

private:
    std::size_t Find(char c, std::size_t at) const {
        if (at >= text_.size()) return text_.size();
        const void* found = std::memchr(text_.data() + at, c, text_.size() - at);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : text_.size();
    }
    std::string_view text_;
    std::size_t cr_;
    std::size_t lf_;
};

// The lines a text ends: each LF, and each CR that no LF follows (CR LF ends one line). Counted
// in plain passes over blocks of 255 bytes into byte-wide counters, which the compiler keeps in
// vector registers, many bytes a step: a search per line costs a call per line, more than the
// line's bytes.
std::size_t CountLineEnds(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    constexpr std::size_t kBlock = 255;  // no byte-wide counter can pass it
    std::size_t ends = 0;
    for (std::size_t block = 0; block < size; block += kBlock) {
        const std::size_t end = std::min(size, block + kBlock);
        unsigned char lf = 0;
        unsigned char cr = 0;
        unsigned char crLf = 0;
        for (std::size_t i = block; i < end; ++i) {
            lf = static_cast<unsigned char>(lf + (bytes[i] == '\n'));
            cr = static_cast<unsigned char>(cr + (bytes[i] == '\r'));
        }
        for (std::size_t i = block; i < std::min(end, size - 1); ++i)
            crLf = static_cast<unsigned char>(crLf + ((bytes[i] == '\r') & (bytes[i + 1] == '\n')));
        ends += std::size_t{lf} + cr - crLf;
    }
    return ends;
}

// Whether a complete TOP reply has at least `atLeast` body lines: the lines after the first empty
// line, up to the terminator. Lines end as the server ends them (CR LF, LF, CR), the empty line
// that ends the header among them, so that mail stored with LF or CR lines counts as many lines as
// TOP does. Where no empty line stands, nothing tells the header from the body, and every line
// counts.
bool HasBodyLines(std::string_view reply, std::size_t atLeast) {
    // Between the status line and the terminator's "." CR LF (the CR LF before it ends the last line).
    const std::size_t textAt = reply.find("\r\n") + 2;
    const std::string_view text = reply.substr(textAt, reply.size() - 3 - textAt);
    // The header, line by line up to the empty line that ends it.
    LineEndScan ends(text);
    std::size_t lineStart = 0;
    for (std::size_t at = ends.Next(0); at < text.size(); at = ends.Next(at)) {
        const bool emptyLine = at == lineStart;
        at += LineEndAt(text, at);
        if (emptyLine) return CountLineEnds(text.substr(at)) >= atLeast;
        lineStart = at;
    }
    return CountLineEnds(text) >= atLeast;
}

// The message of a complete TOP or RETR reply as the server holds it: without the status line
// and the terminator, each line's doubled dot taken back. Done in the reply's own memory, so
// that a message of hundreds of megabytes is never held twice while it waits for its delivery.
std::string Unstuffed(std::string reply) {
    const std::size_t textAt = reply.find("\r\n") + 2;
    const std::size_t textEnd = reply.size() - 3;  // before the terminator's ".\r\n"
    std::size_t out = 0;
    for (std::size_t at = textAt; at < textEnd;) {
        std::size_t end = reply.find("\r\n", at);
        end = end == std::string::npos ? textEnd : std::min(end + 2, textEnd);
        if (reply[at] == '.') ++at;
        if (out != at) std::memmove(reply.data() + out, reply.data() + at, end - at);
        out += end - at;
        at = end;
    }
    reply.resize(out);
    return reply;
}

// What the table keeps of a delivered message: the status line and the header up to and with
// the empty line that ends it (at most kKeptHeader bytes), then the terminator, so that the
// table reads it as a message without a body.
constexpr std::size_t kKeptHeader = 64 * 1024;
std::string HeaderOnly(std::string_view reply) {
    const std::size_t statusEnd = reply.find("\r\n") + 2;
    std::size_t end = reply.find("\r\n\r\n", statusEnd - 2);
    end = end == std::string_view::npos ? reply.size() - 3 : end + 4;
    end = std::min(end, statusEnd + kKeptHeader);
    std::string kept(reply.substr(0, end));
    if (!kept.ends_with("\r\n")) kept += "\r\n";
    if (!kept.ends_with("\r\n\r\n")) kept += "\r\n";
    return kept + ".\r\n";
}

// Whether a positive CAPA reply (its status line, capability lines, terminator) lists
// PIPELINING: a capability is the first word of its line, in any case.
bool ListsPipelining(std::string_view reply) {
    bool found = false;
    bool statusLine = true;
    text::ForEachLine(reply, [&](std::string_view line) {
        if (statusLine) {
            statusLine = false;
            return;
        }
        std::string word = Upper(line.substr(0, line.find(' ')));
        if (word == "PIPELINING") found = true;
    });
    return found;
}

// The capability lines of a positive CAPA reply, without its status line and terminator.
std::vector<std::string> CapabilityLines(std::string_view reply) {
    std::vector<std::string> lines;
    bool statusLine = true;
    text::ForEachLine(reply, [&](std::string_view line) {
        if (std::exchange(statusLine, false) || line == ".") return;
        if (line.starts_with("..")) line.remove_prefix(1);
        lines.emplace_back(line);
    });
    return lines;
}

// The mechanisms a positive CAPA reply lists on its SASL line, in capitals; nothing when it has none.
std::optional<std::string> SaslMechanisms(std::string_view reply) {
    std::optional<std::string> mechanisms;
    bool statusLine = true;
    text::ForEachLine(reply, [&](std::string_view line) {
        if (std::exchange(statusLine, false) || mechanisms) return;
        const std::string upper = Upper(line);
        if (upper == "SASL") mechanisms = "";
        else if (upper.starts_with("SASL ")) mechanisms = upper.substr(5);
    });
    return mechanisms;
}

// A SASL continuation ("+ " and a base64 challenge, or "+" alone), not a status line: its
// challenge. Looked at before "+OK", which base64 may hold.
std::optional<std::string_view> Continuation(std::string_view reply) {
    reply = text::WithoutLineEnd(reply);
    if (reply == "+") return std::string_view();
    if (!reply.starts_with("+ ")) return std::nullopt;
    return reply.substr(2);
}

// One line of a UIDL listing: the message number, a blank and the id, 1 to 70 characters from
// "!" to "~" (RFC 1939). Numbers too large for any mailbox are held at a value still too large.
struct UidLine {
    long long message = 0;
    std::string_view uid;
};

std::optional<UidLine> ParseUidLine(std::string_view line) {
    constexpr std::size_t kLongestUid = 70;
    const std::size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
    UidLine parsed;
    for (char c : line.substr(0, blank)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        parsed.message = std::min(parsed.message * 10 + (c - '0'), 1'000'000'000LL);
    }
    parsed.uid = line.substr(blank + 1);
    if (parsed.uid.empty() || parsed.uid.size() > kLongestUid) return std::nullopt;
    for (char c : parsed.uid)
        if (c < '!' || c > '~') return std::nullopt;
    return parsed;
}

// An id that two messages of a listing share; "" when each is unique.
std::string IdListedTwice(const std::vector<std::string>& uids) {
    std::vector<std::string_view> sorted(uids.begin(), uids.end());
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    return twice == sorted.end() ? std::string() : std::string(*twice);
}

// What the server sent (masked already), short enough for a message.
std::string Quoted(std::string_view sent) {
    constexpr std::size_t kShown = 60;
    std::string shown(sent.substr(0, kShown));
    for (char& c : shown)
        if (c == '\r' || c == '\n') c = ' ';
    return "\"" + shown + (sent.size() > kShown ? "...\"" : "\"");
}

// What a refusal says after its "-ERR" and the blanks that follow it.
std::string_view RefusalText(std::string_view refusal) {
    std::string_view said = refusal.substr(4);
    while (!said.empty() && said.front() == ' ') said.remove_prefix(1);
    return said;
}

// The response codes a server may put at the start of a refusal ("-ERR [IN-USE] ...", RFC 2449
// and RFC 3206), and what the control makes of them. A code with further levels
// ("[SYS/TEMP/DISK]") counts as the code it refines.
struct ResponseCode {
    std::string_view code;
    Errc errc;
    std::string_view means;
};
constexpr ResponseCode kResponseCodes[] = {
    {"IN-USE", Errc::server_busy, "has the mailbox in use by another session, try later"},
    {"LOGIN-DELAY", Errc::server_busy, "allows no new log-in yet, try later"},
    {"SYS/TEMP", Errc::server_busy, "reports a temporary failure, try later"},
    {"SYS/PERM", Errc::server_refused, "a permanent failure on the server"},
    {"AUTH", Errc::server_refused, "the user name or password is wrong"},
};

// The known response code a refusal begins with; nothing when it has none, or one of no meaning here.
const ResponseCode* ResponseCodeOf(std::string_view refusal) {
    if (!IsNegative(refusal)) return nullptr;
    const std::string_view said = RefusalText(refusal);
    const std::size_t close = said.find(']');
    if (!said.starts_with('[') || close == std::string_view::npos) return nullptr;
    const std::string code = Upper(said.substr(1, close - 1));
    for (const ResponseCode& known : kResponseCodes) {
        if (code == known.code || (code.starts_with(known.code) && code[known.code.size()] == '/')) return &known;
    }
    return nullptr;
}

}  // namespace

Pop3Conversation::Pop3Conversation(net::Winsock& socket, RetrievalProperties properties, Limits limits,
                                   Pop3Hooks hooks, Pipelining pipelining, Pop3Security security, Pop3Fetch fetch,
                                   Pop3Auth auth)
    : wsReceive(socket),
      properties_(properties),
      limits_(limits),
      hooks_(std::move(hooks)),
      pipeliningOption_(pipelining),
      security_(std::move(security)),
      fetch_(std::move(fetch)),
      auth_(auth) {}

void Pop3Conversation::StartCheck(std::string host, std::string user, Pop3Token token) {
    Start(std::move(host), std::move(user), std::move(token));
    checking_ = true;
}

void Pop3Conversation::Start(std::string host, std::string user, Pop3Token token) {
    checking_ = false;
    loggedIn_ = false;
    offered_.clear();
    tlsInUse_.clear();
    mailHost = std::move(host);
    userName = std::move(user);
    colMessage.clear();
    msgText = "";
    replies_.Clear();
    popFailure_.reset();
    deleSent_ = false;
    mayBeCut_.clear();
    serverNumber_.clear();
    rowUid_.clear();
    skipped_.clear();
    expired_.clear();
    expiredDeleted_ = 0;
    headerOnly_.clear();
    tooLarge_.clear();
    sizesUnavailable_.clear();
    deleteRows_ = false;
    pending_.reset();
    lastPending_ = false;
    syncPending_ = false;
    syncFailure_.clear();
    deliveries_.clear();
    delivered_.clear();
    uidsUnavailable_.clear();
    popBytes_ = 0;
    outcome_ = RetrievalOutcome{};
    outcome_.state = RetrievalOutcome::State::in_progress;
    markedForDeletion_.clear();
    // The exchange knows its responses in every form; the mask of the retrieval adds the password.
    using Kind = sasl::Session::Kind;
    switch (auth_.method) {
        case Pop3Login::user: sasl_ = sasl::Session(); break;
        case Pop3Login::plain:
        case Pop3Login::scram:
        case Pop3Login::automatic: sasl_ = sasl::Session({userName, properties_.LocalPassword}); break;
        case Pop3Login::oauth2: sasl_ = sasl::Session({std::move(token.user), std::move(token.token), Kind::token}); break;
    }
    KnowSecrets();
    pipelining_ = pipeliningOption_ == Pipelining::on;
    retrieving_ = true;
    // The greeting is the reply to connecting.
    lastCmd = Cmd::CON;
    outstanding_.assign(1, Outstanding{Cmd::CON});
    flgDone = false;
    const bool implicit = security_.mode == Security::implicit_tls;
    wsReceive.RemoteHost = mailHost;
    if (SaslWithoutTls()) {
        // The log-in would carry the password or the token in the clear: no connection at all.
        const std::string port = std::to_string(security_.port != 0 ? security_.port : kPop3Port);
        return FailRetrieval(Errc::auth_unavailable,
                             "will not log in to " + mailHost + ":" + port + " with " +
                                 (auth_.method == Pop3Login::oauth2 ? "the OAuth 2.0 token" : Wanted()) +
                                 " over a connection that is not secure: ask for TLS or STLS (Options::pop3Security), "
                                 "or allow authentication without TLS (Options::insecureAllowAuthWithoutTls); "
                                 "nothing was sent");
    }
    wsReceive.RemotePort = security_.port != 0 ? security_.port : implicit ? kPop3TlsPort : kPop3Port;
    wsReceive.Tls = implicit ? std::optional<net::TlsSettings>(security_.tls) : std::nullopt;
    wsReceive.Connect();
    flgDone = false;
}

std::vector<std::string> Pop3Conversation::TakeMessages() { return std::move(colMessage); }

void Pop3Conversation::Finish() {
    retrieving_ = false;
    wsReceive.Close();
}

void Pop3Conversation::Abandon(Errc code, const std::string& why) {
    if (!retrieving_) return;
    if (!popFailure_) {
        popFailure_.emplace(code, mailHost + ": " + why);
        outcome_.state = RetrievalOutcome::State::failed;
        outcome_.code = make_error_code(code);
        outcome_.message = popFailure_->what();
    }
    if (wsReceive.IsConnected() && !deleSent_ && !flgDone.IsTrue()) QuitPop();
    Finish();
    flgDone = true;
}

// ---- Reading replies ------------------------------------------------------------------------

void Pop3Conversation::wsReceive_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsReceive.GetData(data);
    if (!retrieving_ || flgDone.IsTrue()) return;  // over: what still comes is not kept
    popBytes_ += data.size();
    replies_.Append(std::move(data));
    if (lastCmd == Cmd::TOP || lastCmd == Cmd::RET) ReportProgress();
    ReadBuffered();
}

// Answers the replies that have come whole. Once the conversation is over (a failure in this
// delivery among them), what follows is not answered: pipelined, it answers commands the
// conversation no longer cares about. A message waiting for its delivery holds the rest back.
void Pop3Conversation::ReadBuffered() {
    while (retrieving_ && !flgDone.IsTrue() && !pending_ && ReadReply()) {
    }
    if (flgDone.IsTrue()) replies_.Clear();  // what came after the end is not kept
}

// Reads the reply to the oldest outstanding command as far as it has come. True when a whole
// reply was answered, so that the next may be read.
bool Pop3Conversation::ReadReply() {
    if (outstanding_.empty() || outstanding_.front().cmd == Cmd::TLS) {
        // Nothing sent waits for these bytes: they cannot be credited to any command.
        if (!replies_.Empty()) ProtocolError("a reply when no command awaited one", replies_.Buffered());
        return false;
    }
    const Cmd cmd = outstanding_.front().cmd;
    const bool multiLine = cmd == Cmd::TOP || cmd == Cmd::RET || cmd == Cmd::CAP || cmd == Cmd::UID || cmd == Cmd::LIS;
    return multiLine ? ReadMultiLineReply() : ReadLineReply();
}

bool Pop3Conversation::ReadLineReply() {
    auto line = replies_.TakeLine();
    if (!line) {
        WithinLimits();
        return false;
    }
    if (LineTooLong(line->size() - 2)) return false;
    Trace(TraceLine::Direction::received, *line);
    Reply(TakeOutstanding(), std::move(*line));
    return true;
}

// A TOP, RETR, CAPA or UIDL reply: a negative status line is the whole reply; a positive one is
// followed by lines up to the terminator.
bool Pop3Conversation::ReadMultiLineReply() {
    Outstanding& reading = outstanding_.front();
    const bool message = reading.cmd == Cmd::TOP || reading.cmd == Cmd::RET;
    if (!reading.listFollows) {
        auto status = StatusLineSoFar();
        if (!status) return false;
        if (!message && !IsStatusLine(*status)) {
            ProtocolError("a reply to " + Step(reading) + " that is no status line", *status);
            return false;
        }
        if (message ? !IsPositive(*status) : IsNegative(*status)) {
            std::string line = *replies_.TakeLine();
            Trace(TraceLine::Direction::received, line);
            Reply(TakeOutstanding(), std::move(line));
            return true;
        }
        reading.listFollows = true;
    }
    auto list = replies_.TakeThroughTerminator();
    if (!list) {
        WithinLimits();
        return false;
    }
    if (MultiLineTooLong(list->size())) return false;  // a reply that came whole is held to it too
    // Nothing may follow a message before the next command: it would be taken for the next
    // reply (a body line "." that the server did not double, the rest of a message). Pipelined,
    // the next TOP may already be out, and its reply may follow at once.
    if (message && outstanding_.size() == 1 && !replies_.Empty()) {
        ProtocolError("bytes after the end of message " + std::to_string(reading.message) + ", before the next command",
                      replies_.Buffered());
        return false;
    }
    Trace(TraceLine::Direction::received, *list, message);
    Reply(TakeOutstanding(), std::move(*list));
    return true;
}

// The status line of the multi-line reply under way, once it has come whole and within the limit.
std::optional<std::string_view> Pop3Conversation::StatusLineSoFar() {
    auto status = replies_.PeekLine();
    if (!status) {
        WithinLimits();
        return std::nullopt;
    }
    if (LineTooLong(status->size())) return std::nullopt;
    return status;
}

Pop3Conversation::Outstanding Pop3Conversation::TakeOutstanding() {
    Outstanding answered = outstanding_.front();
    outstanding_.pop_front();
    return answered;
}

// ---- The table: one handler per state -------------------------------------------------------

void Pop3Conversation::Reply(const Outstanding& answered, std::string reply) {
    switch (answered.cmd) {
        case Cmd::CON: return AnswerGreeting(answered, reply);
        case Cmd::STL: return AnswerStls(reply);
        case Cmd::CAP: return AnswerCapa(answered, reply);
        case Cmd::USE: return AnswerUser(answered, reply);
        case Cmd::PAS: return AnswerPass(answered, reply);
        case Cmd::AUT: return AnswerAuth(answered, reply);
        case Cmd::STA: return AnswerStat(answered, reply);
        case Cmd::UID: return AnswerUidl(answered, reply);
        case Cmd::LIS: return AnswerList(answered, reply);
        case Cmd::TOP:
        case Cmd::RET: return AnswerMessage(answered, std::move(reply));
        case Cmd::DEL: return AnswerDele(answered, reply);
        case Cmd::QUI: return AnswerQuit(reply);
        case Cmd::TLS: return;  // the handshake has no reply: wsReceive_TlsReady ends it
    }
}

void Pop3Conversation::AnswerGreeting(const Outstanding& answered, const std::string& reply) {
    if (!IsPositive(reply)) return Refused(answered, text::WithoutLineEnd(reply));
    if (security_.mode == Security::starttls) return Send({{Cmd::STL}});
    AfterGreeting();
}

void Pop3Conversation::AnswerStls(const std::string& reply) {
    if (!IsPositive(reply)) {
        return FailRetrieval(Errc::tls_unavailable, wsReceive.Where() + " does not offer or refused STLS: " +
                                                        Said(text::WithoutLineEnd(reply)));
    }
    BeginTls(reply);
}

// A refusal of CAPA is one line, and the conversation goes on without pipelining; a positive
// reply is the list that says whether to pipeline (when that is left to the server) and which
// SASL mechanisms the server offers.
void Pop3Conversation::AnswerCapa(const Outstanding& answered, const std::string& reply) {
    if (answered.listFollows) {
        offered_ = CapabilityLines(reply);
        for (std::string& line : offered_) line = secrets_.Mask(std::move(line));
    }
    if (answered.listFollows && pipeliningOption_ == Pipelining::automatic) pipelining_ = ListsPipelining(reply);
    if (!UsesSasl()) return SendUser();
    BeginSasl(answered.listFollows ? SaslMechanisms(reply) : std::nullopt);
}

void Pop3Conversation::AnswerUser(const Outstanding& answered, const std::string& reply) {
    IsPositive(reply) ? Send({{Cmd::PAS}}) : Refused(answered, text::WithoutLineEnd(reply));
}

void Pop3Conversation::AnswerPass(const Outstanding& answered, const std::string& reply) {
    if (!IsPositive(reply)) return Refused(answered, text::WithoutLineEnd(reply));
    AfterLogIn();
}

// A continuation gets the mechanism's next line; +OK is the log-in done. A refusal after an error
// challenge names the reason the challenge gave.
void Pop3Conversation::AnswerAuth(const Outstanding& answered, const std::string& reply) {
    if (const std::optional<std::string_view> challenge = Continuation(reply))
        return SendAuthLine(sasl_.Answer(*challenge));
    if (!sasl_.Failure().empty()) return SaslFailed();
    if (IsPositive(reply) && !sasl_.Complete()) {
        return FailRetrieval(Errc::protocol_error, wsReceive.Where() + " announced the log-in (" +
                                                       sasl::Session::Name(sasl_.Current()) +
                                                       ") done before it proved that it knows the password");
    }
    if (IsPositive(reply)) return AfterLogIn();
    if (sasl_.Reason().empty()) return Refused(answered, text::WithoutLineEnd(reply));
    FailRetrieval(Errc::server_refused, wsReceive.Where() + " refused the OAuth 2.0 token (" +
                                            sasl::Session::Name(sasl_.Current()) + "): " + sasl_.Reason() + "; " +
                                            Said(text::WithoutLineEnd(reply)));
}

// Logged in: the count, and the ids where they are asked for.
void Pop3Conversation::AfterLogIn() {
    loggedIn_ = true;
    if (checking_) return SendQuit();  // a check: logged in is all it wanted to know
    // Pipelined, UIDL goes out with STAT: its reply follows STAT's, and the count is known by then.
    if (AsksUids() && pipelining_) return Send({{Cmd::STA}, {Cmd::UID}});
    Send({{Cmd::STA}});
}

void Pop3Conversation::AnswerStat(const Outstanding& answered, const std::string& reply) {
    if (!IsPositive(reply)) return Refused(answered, text::WithoutLineEnd(reply));
    std::optional<long long> count = StatCount(reply);
    if (!count) return ProtocolError("a STAT reply without a message count", reply);
    if (*count > 32767) {
        return FailRetrieval(Errc::overflow, wsReceive.Where() + " reports " + std::to_string(*count) +
                                                 " messages; at most 32,767 can be retrieved");
    }
    msgCount = static_cast<Integer>(*count);
    if (!AsksUids()) return DownloadAll();
    // Pipelined, UIDL is out already and its reply comes next, also for an empty mailbox.
    if (!outstanding_.empty()) return;
    if (msgCount < 1) return SendQuit();
    Send({{Cmd::UID}});
}

// The ids the server keeps: the messages with a known id are left alone. A server that refuses
// UIDL keeps none, and every message is new.
void Pop3Conversation::AnswerUidl(const Outstanding& answered, const std::string& reply) {
    if (!answered.listFollows) {
        uidsUnavailable_ = "the server refused UIDL: " + Said(text::WithoutLineEnd(reply));
        return DownloadAll();
    }
    if (!TakeUids(reply)) return;
    RowsKnown();
}

// The messages to fetch are known: their sizes first where there is a limit, then the downloads.
void Pop3Conversation::RowsKnown() {
    headerOnly_.assign(serverNumber_.size(), false);
    if (!fetch_.maxSize || serverNumber_.empty()) return BeginDownloads();
    Send({{Cmd::LIS}});
}

// A LIST listing: "n size" for each message. The rows over the limit are left alone, or get
// their header alone; a refusal, or a listing of another form, leaves every row as it was.
void Pop3Conversation::AnswerList(const Outstanding& answered, const std::string& reply) {
    if (!answered.listFollows) {
        sizesUnavailable_ = "the server refused LIST: " + Said(text::WithoutLineEnd(reply));
        return BeginDownloads();
    }
    std::vector<std::uint64_t> sizes(static_cast<std::size_t>(std::max<int>(msgCount, 0)) + 1, 0);
    const std::size_t textAt = reply.find("\r\n") + 2;
    bool wellFormed = true;
    text::ForEachLine(std::string_view(reply).substr(textAt, reply.size() - 3 - textAt), [&](std::string_view line) {
        unsigned long long number = 0, size = 0;
        const std::string text(line);
        char rest = 0;
        // RFC 1939 lets a server say more after the size; the two numbers are what counts.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            std::sscanf(text.c_str(), "%llu %llu%c", &number, &size, &rest) < 2 || number < 1 || number >= sizes.size())
            wellFormed = false;
        else
            sizes[number] = size;
    });
    if (!wellFormed) {
        sizesUnavailable_ = "the server's LIST listing was not of the form \"n size\"; every message was fetched";
        return BeginDownloads();
    }
    std::vector<Integer> numbers;
    std::vector<std::string> uids;
    std::vector<bool> headerOnly;
    for (std::size_t row = 0; row < serverNumber_.size(); ++row) {
        const Integer number = serverNumber_[row];
        const std::string uid = row < rowUid_.size() ? rowUid_[row] : std::string();
        const std::uint64_t size = sizes[static_cast<std::size_t>(number)];
        const bool large = size > *fetch_.maxSize;
        if (large) tooLarge_.push_back({number, uid, size});
        if (large && !fetch_.headersOfLarge) continue;
        numbers.push_back(number);
        if (!rowUid_.empty()) uids.push_back(uid);
        headerOnly.push_back(large);
    }
    serverNumber_ = std::move(numbers);
    rowUid_ = std::move(uids);
    headerOnly_ = std::move(headerOnly);
    BeginDownloads();
}

// Every message the server counted, under its own number.
void Pop3Conversation::DownloadAll() {
    serverNumber_.clear();
    // Counted in int: an Integer would wrap past 32,767, the largest count, and never end.
    for (int n = 1; n <= msgCount; ++n) serverNumber_.push_back(static_cast<Integer>(n));
    RowsKnown();
}

// Reads a positive UIDL listing: one line "n id" for each message 1..msgCount, in any order. A
// line of another form, a number outside the mailbox or listed twice, and a message left out
// end the retrieval (protocol_error); a line beyond the line limit too (limit_exceeded). The
// messages whose id is not known become the rows to download. False once it has failed.
bool Pop3Conversation::TakeUids(std::string_view listing) {
    const std::size_t textAt = listing.find("\r\n") + 2;
    const std::string_view lines = listing.substr(textAt, listing.size() - 3 - textAt);
    std::vector<std::string> uids(static_cast<std::size_t>(msgCount));
    std::string problem;  // the first line's fault, "" while there is none
    std::string_view offending;
    bool tooLong = false;
    text::ForEachLine(lines, [&](std::string_view line) {
        if (tooLong || !problem.empty()) return;
        offending = line;
        if (line.size() > limits_.replyLine) {
            tooLong = true;
            return;
        }
        const std::optional<UidLine> parsed = ParseUidLine(line);
        if (!parsed) {
            problem = "a UIDL line that is not a message number, a blank and an id of 1 to 70 printable characters";
        } else if (parsed->message < 1 || parsed->message > msgCount) {
            problem = "a UIDL line for a message that STAT did not count (" + std::to_string(msgCount) + ")";
        } else if (std::string& uid = uids[static_cast<std::size_t>(parsed->message) - 1]; !uid.empty()) {
            problem = "a UIDL listing that names message " + std::to_string(parsed->message) + " twice";
        } else {
            uid = std::string(parsed->uid);
        }
    });
    if (tooLong) return !LineTooLong(offending.size());
    if (!problem.empty()) {
        ProtocolError(problem, offending);
        return false;
    }
    const auto missing = std::find(uids.begin(), uids.end(), std::string());
    if (missing != uids.end()) {
        ProtocolError("a UIDL listing without message " + std::to_string(missing - uids.begin() + 1), listing);
        return false;
    }
    // Ids that are not unique tell the messages apart no more: one of them would never be fetched,
    // or the wrong one deleted as expired. Every message is then new, as with a server without ids.
    if (const std::string twice = IdListedTwice(uids); !twice.empty()) {
        uidsUnavailable_ = "the server listed the id \"" + Said(twice) + "\" for two messages, so no id tells them apart";
        serverNumber_.clear();
        for (int n = 1; n <= msgCount; ++n) serverNumber_.push_back(static_cast<Integer>(n));
        return true;
    }
    serverNumber_.clear();
    rowUid_.clear();
    for (std::size_t i = 0; i < uids.size(); ++i) {
        const Integer number = static_cast<Integer>(i + 1);
        if (fetch_.expiredUids.contains(uids[i])) {
            expired_.push_back({number, std::move(uids[i])});
        } else if (fetch_.knownUids->contains(uids[i])) {
            skipped_.push_back({number, std::move(uids[i])});
        } else {
            serverNumber_.push_back(number);
            rowUid_.push_back(std::move(uids[i]));
        }
    }
    return true;
}

// The rows are known (serverNumber_): the first TOP or RETR goes out, or QUIT when there is none.
void Pop3Conversation::BeginDownloads() {
    msgCount = static_cast<Integer>(serverNumber_.size());
    if (msgCount < 1) {
        msgLeft = 0;
        return expired_.empty() ? SendQuit() : SendDeles();
    }
    msgLeft = static_cast<Integer>(msgCount - 1);
    msgIndex = 1;
    msgText = "";
    mayBeCut_.assign(static_cast<std::size_t>(msgCount), false);
    delivered_.assign(static_cast<std::size_t>(msgCount), false);
    notDelivered_.assign(static_cast<std::size_t>(msgCount), std::string());
    ReportProgress();
    SendFetches();
}

// The reply to TOP n or RETR n: the message, or a refusal (its status line alone). Replies come
// in the order of the rows, so the row answered is msgIndex.
void Pop3Conversation::AnswerMessage(const Outstanding& answered, std::string reply) {
    if (!answered.listFollows) {
        const std::string_view status = std::string_view(reply).substr(0, reply.size() - 2);  // without its CR LF
        if (!IsNegative(status)) {
            const std::string command = answered.cmd == Cmd::TOP ? "TOP " : "RETR ";
            return ProtocolError(
                "a " + command + std::to_string(answered.message) + " reply that does not begin with a status line",
                status);
        }
        return Refused(answered, status);
    }
    // RETR brings the whole message; only TOP can have cut it.
    const std::size_t row = static_cast<std::size_t>(msgIndex) - 1;
    const bool byTop = answered.cmd == Cmd::TOP;
    const bool last = msgLeft < 1;
    if (last) {
        msgLeft = msgIndex;  // the deletions count the downloaded messages from 1 again
        msgIndex = 1;
    } else {
        --msgLeft;
        ++msgIndex;
        // One at a time, the next TOP or RETR goes out before this message's lines are counted:
        // the server prepares its reply meanwhile, rather than wait for the count. Pipelined, it
        // is out already.
        if (outstanding_.empty()) {
            SendFetches();
            wsReceive.Flush();
        }
    }
    mayBeCut_.at(row) = answered.headerOnly || (byTop && HasBodyLines(reply, kTopLines));  // the deletions need it
    if (fetch_.delivers) return HandOver(row, std::move(reply), last);
    KeepDownloaded(row, std::move(reply), last);
}

// Without a delivery target the table keeps every message whole; the last one also stays in
// msgText.
void Pop3Conversation::KeepDownloaded(std::size_t /*row*/, std::string reply, bool last) {
    if (!last) {
        colMessage.push_back(std::move(reply));
        msgText = "";
        return;
    }
    msgText = std::move(reply);
    colMessage.push_back(msgText);
    AfterLastMessage();
}

// With a delivery target the table keeps the header, and the message waits for its delivery
// (GetMail hands it to the target); one that TOP may have cut is not delivered at all, as the
// store would keep part of it.
void Pop3Conversation::HandOver(std::size_t row, std::string reply, bool last) {
    colMessage.push_back(HeaderOnly(reply));
    msgText = "";
    const int number = ServerNumber(static_cast<Integer>(row + 1));
    const std::string uid = row < rowUid_.size() ? rowUid_[row] : std::string();
    if (mayBeCut_.at(row)) {
        deliveries_.push_back({number, uid, false,
                               headerOnly_.at(row) ? "not delivered: only its header was fetched, as it is over the size limit"
                                                   : "not delivered: its body filled the 500 lines of TOP, so it may have been "
                                                     "cut; fetch it whole with RETR"});
        syncPending_ = last;
        return;
    }
    pending_ = PendingDelivery{row, number, uid, Unstuffed(std::move(reply))};
    lastPending_ = last;
}

PendingDelivery Pop3Conversation::TakeDelivery() {
    PendingDelivery message = std::move(*pending_);
    pending_.reset();
    return message;
}

// What the target did with a message: the conversation goes on with the replies that came
// meanwhile, or, after the last message, with the deletions.
void Pop3Conversation::Delivered(const PendingDelivery& message, const DeliveryResult& result) {
    deliveries_.push_back({message.number, message.uid, result.delivered, result.detail});
    if (message.row < delivered_.size()) {
        delivered_[message.row] = result.delivered;
        if (!result.delivered) notDelivered_[message.row] = deliveries_.back().detail;
    }
    // A message that came whole before the retrieval failed is delivered all the same.
    if (outcome_.state != RetrievalOutcome::State::in_progress) outcome_.deliveries = deliveries_;
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (std::exchange(lastPending_, false)) {
        syncPending_ = true;  // the deletions wait for the store's sync step
        return;
    }
    ReadBuffered();
}

void Pop3Conversation::Synced(const std::string& failure) {
    syncPending_ = false;
    syncFailure_ = failure;
    if (!retrieving_ || flgDone.IsTrue()) return;
    AfterLastMessage();
}

// The reply to "DELE 0" only starts the deletion; the reply to DELE k says whether the server
// marked message k. A reply that is no status line at all means the conversation is out of
// step: it ends without QUIT, so the server deletes nothing.
void Pop3Conversation::AnswerDele(const Outstanding& answered, const std::string& reply) {
    if (!IsStatusLine(reply)) return ProtocolError("a reply to DELE that is no status line", reply);
    if (answered.message > 0) {
        if (IsNegative(reply)) {
            outcome_.kept.push_back({answered.message, "the server refused DELE: " + Said(text::WithoutLineEnd(reply))});
        } else {
            markedForDeletion_.push_back(answered.message);
        }
    }
    // Pipelined, every DELE is out, and QUIT waits for the reply to the last of them: should one
    // be answered out of step, the connection can still be dropped without QUIT, and the server
    // deletes nothing.
    if (!outstanding_.empty()) return;
    if (std::optional<Integer> next = NextToDelete()) return Send({{Cmd::DEL, *next}});
    SendQuit();
}

void Pop3Conversation::AnswerQuit(const std::string& reply) {
    flgDone = true;
    if (!IsStatusLine(reply) && markedForDeletion_.empty()) return ProtocolError("a reply to QUIT that is no status line", reply);
    SettleDeletions(IsPositive(reply) ? QuitAnswer::positive : IsNegative(reply) ? QuitAnswer::negative : QuitAnswer::none,
                    reply);
}

void Pop3Conversation::wsReceive_TlsReady() {
    if (!retrieving_ || flgDone.IsTrue()) return;
    const std::string described = net::DescribeTlsSession(security_.tls, mailHost);
    const std::string session = wsReceive.TlsSession();
    tlsInUse_ = session.empty() ? described : session + " " + described;
    if (Traced()) Trace(TraceLine::Direction::received, described);
    // TLS from the first byte: the greeting comes next.
    if (outstanding_.empty() || outstanding_.front().cmd != Cmd::TLS) return;
    outstanding_.pop_front();
    AfterGreeting();
}

// ---- What goes out next ---------------------------------------------------------------------

// After the greeting, or after the TLS handshake that STLS began: what the server offers now
// (CAPA, when pipelining is automatic or the log-in is by SASL), or the log-in.
// A check always asks, for the capabilities it reports.
void Pop3Conversation::AfterGreeting() {
    checking_ || pipeliningOption_ == Pipelining::automatic || UsesSasl() ? Send({{Cmd::CAP}}) : SendUser();
}

void Pop3Conversation::SendUser() { Send({{Cmd::USE}}); }

// SASL only over TLS, unless the host allowed it without.
bool Pop3Conversation::SaslWithoutTls() const noexcept {
    return UsesSasl() && security_.mode == Security::none && !auth_.allowWithoutTls;
}

// The mask of the retrieval: the exchange's, and the password.
void Pop3Conversation::KnowSecrets() {
    secrets_ = sasl_.Secrets();
    secrets_.AddSecret(properties_.LocalPassword);
}

// The mechanisms each log-in method allows. The plain method is PLAIN alone: LOGIN would be USER
// and PASS again, in base64.
std::vector<sasl::MechanismId> Pop3Conversation::Allowed() const {
    using Id = sasl::MechanismId;
    switch (auth_.method) {
        case Pop3Login::user: break;
        case Pop3Login::plain: return {Id::plain};
        case Pop3Login::oauth2: return {Id::oauthbearer, Id::xoauth2};
        case Pop3Login::scram: return {Id::scram_sha_256, Id::scram_sha_1};
        case Pop3Login::automatic: return {Id::scram_sha_256, Id::scram_sha_1, Id::plain};
    }
    return {};
}

// "SASL PLAIN", "SASL OAUTHBEARER nor XOAUTH2": the mechanisms of the log-in method, for a message.
std::string Pop3Conversation::Wanted() const {
    std::string wanted;
    for (sasl::MechanismId mechanism : Allowed())
        wanted += (wanted.empty() ? "SASL " : " nor ") + std::string(sasl::Session::Keyword(mechanism));
    return wanted;
}

// The exchange could not go on (a server message SCRAM could not take, or a proof that was wrong):
// it was cancelled, and the retrieval ends saying why, whatever the server answered.
void Pop3Conversation::SaslFailed() {
    FailRetrieval(Errc::protocol_error, wsReceive.Where() + " could not be logged in to with " +
                                            sasl::Session::Name(sasl_.Current()) + ": " + sasl_.Failure());
}

// AUTH with the mechanism of the log-in method that the CAPA's SASL line lists; a server that
// lists none of them (or no SASL line, or refused CAPA) ends the retrieval.
void Pop3Conversation::BeginSasl(const std::optional<std::string>& offered) {
    const std::optional<sasl::Session::Mechanism> mechanism =
        offered ? sasl::Session::Choose(*offered, Allowed()) : std::nullopt;
    if (mechanism) return SendAuthLine(sasl_.Begin(*mechanism, kLongestCommand));
    const std::string wanted = Wanted();
    const std::string offers = !offered ? "its capabilities list no SASL mechanisms"
                               : offered->empty() ? "its SASL line names no mechanism"
                                                  : "it offers SASL " + Said(*offered);
    FailRetrieval(Errc::auth_unavailable, wsReceive.Where() + " does not offer " + wanted + " (" + offers +
                                              "), so nothing was sent");
}

void Pop3Conversation::SendAuthLine(sasl::Session::Line line) {
    saslLine_ = std::move(line);
    KnowSecrets();  // the exchange may have learnt another form to mask
    Send({{Cmd::AUT}});
}

// The go-ahead for STLS: the next byte on the connection belongs to the handshake. Bytes that came
// with the go-ahead would be taken for replies of the secure conversation: the connection is
// dropped without another word.
void Pop3Conversation::BeginTls(const std::string& goAhead) {
    if (!replies_.Empty()) {
        const std::string injected(replies_.Buffered());
        replies_.Clear();
        wsReceive.Close();
        return FailRetrieval(Errc::protocol_error, wsReceive.Where() + " sent " + std::to_string(injected.size()) +
                                                       " bytes after its go-ahead for STLS (" +
                                                       Said(text::WithoutLineEnd(goAhead)) +
                                                       "), before the TLS handshake: " + Quoted(Said(injected)));
    }
    outstanding_.push_back({Cmd::TLS});
    lastCmd = Cmd::TLS;
    wsReceive.StartTls(security_.tls);
}

Pop3Conversation::Cmd Pop3Conversation::FetchCmd() const noexcept {
    return fetch_.retrieval == MessageRetrieval::retr ? Cmd::RET : Cmd::TOP;
}

// The server's number of row 1..msgCount.
Integer Pop3Conversation::ServerNumber(Integer row) const { return serverNumber_.at(static_cast<std::size_t>(row) - 1); }

// TOP (or RETR) for the next row; pipelined, for it and every row after it, in one write.
void Pop3Conversation::SendFetches() {
    const int last = pipelining_ ? msgCount : msgIndex;
    std::vector<Outstanding> fetches;
    fetches.reserve(static_cast<std::size_t>(last - msgIndex + 1));
    for (int row = msgIndex; row <= last; ++row) {
        const bool header = headerOnly_.at(static_cast<std::size_t>(row) - 1);
        fetches.push_back({header ? Cmd::TOP : FetchCmd(), ServerNumber(static_cast<Integer>(row)), false, header});
    }
    Send(fetches);
}

// The last message is in; FlgDelete counts as it stands now.
void Pop3Conversation::AfterLastMessage() {
    deleteRows_ = properties_.FlgDelete.IsTrue();
    if (deleteRows_) return SendDeles();
    for (int row = 1; row <= static_cast<int>(colMessage.size()); ++row)
        outcome_.kept.push_back({ServerNumber(static_cast<Integer>(row)), "FlgDelete was not true when the last message arrived"});
    // The expired messages go whatever FlgDelete says.
    if (!expired_.empty()) return SendDeles();
    SendQuit();
}

// The default conversation opens the deletions with "DELE 0", as it always has; the servers
// answer -ERR, as it names no message. Whole-message retrievals and those of new messages only
// begin with DELE for the first downloaded message instead. Pipelined, a DELE for every message
// that may go follows in the same write, and the replies come back in that order. One at a
// time, each DELE k follows the reply to the one before it. No message to delete: QUIT.
void Pop3Conversation::SendDeles() {
    std::vector<Outstanding> deles;
    if (OpensDeletionsWithZero()) deles.push_back({Cmd::DEL, 0});
    while (deles.empty() || pipelining_) {
        std::optional<Integer> next = NextToDelete();
        if (!next) break;
        deles.push_back({Cmd::DEL, *next});
    }
    if (deles.empty()) return SendQuit();
    Send(deles);
}

// Why a downloaded row stays on the server; nothing when it may go.
std::optional<std::string> Pop3Conversation::NotToDelete(std::size_t row) const {
    if (headerOnly_.at(row)) return "it is over the size limit: only its header was fetched";
    if (mayBeCut_.at(row)) return "its body filled the 500 lines of TOP, so it may have been cut";
    if (fetch_.delivers && delivered_.at(row) && !syncFailure_.empty())
        return "the store could not make it durable: " + syncFailure_;
    if (!fetch_.delivers || delivered_.at(row)) return std::nullopt;
    return notDelivered_.at(row).empty() ? "it was not delivered" : notDelivered_.at(row);
}

bool Pop3Conversation::OpensDeletionsWithZero() const noexcept {
    return fetch_.retrieval == MessageRetrieval::top && !AsksUids();
}

// The server's number of the next message to delete, nothing once none is left: the expired
// ones first, then (FlgDelete) the downloaded ones. A message whose body filled all 500 lines of
// TOP may have been cut, and one not delivered is not stored: both stay on the server.
std::optional<Integer> Pop3Conversation::NextToDelete() {
    if (expiredDeleted_ < expired_.size()) return static_cast<Integer>(expired_[expiredDeleted_++].message);
    if (!deleteRows_) return std::nullopt;
    while (msgLeft >= 1) {
        const std::optional<std::string> keep = NotToDelete(static_cast<std::size_t>(msgIndex) - 1);
        if (!keep) break;
        outcome_.kept.push_back({ServerNumber(msgIndex), *keep});
        --msgLeft;
        ++msgIndex;
    }
    if (msgLeft < 1) return std::nullopt;
    const Integer next = ServerNumber(msgIndex);
    --msgLeft;
    ++msgIndex;
    return next;
}

// The QUIT that ends a retrieval that went well: its reply commits the deletions.
void Pop3Conversation::SendQuit() { Send({{Cmd::QUI}}); }

// The commands in one write, each traced as it would be alone and outstanding until its reply
// has been read.
void Pop3Conversation::Send(const std::vector<Outstanding>& commands) {
    if (OutOfStep(commands.front())) return;
    std::string batch;
    for (const Outstanding& command : commands) {
        const std::string line = CommandLine(command);
        if (Traced())
            Trace(TraceLine::Direction::sent, command.cmd == Cmd::PAS   ? std::string("PASS ********")
                                              : command.cmd == Cmd::AUT ? saslLine_.shown
                                                                        : line);
        batch += line;
        batch += "\r\n";
        // Even "DELE 0": a server out of step may take it for another, so no QUIT may follow a failure.
        if (command.cmd == Cmd::DEL) deleSent_ = true;
        // The password as it goes out, should the host have changed it since the start.
        if (command.cmd == Cmd::PAS) secrets_.AddSecret(properties_.LocalPassword);
        outstanding_.push_back(command);
    }
    lastCmd = commands.back().cmd;
    wsReceive.SendData(batch);
}

std::string Pop3Conversation::CommandLine(const Outstanding& command) const {
    switch (command.cmd) {
        case Cmd::CAP: return "CAPA";
        case Cmd::STL: return "STLS";
        case Cmd::USE: return "USER " + text::DropLineBreaks(userName);
        case Cmd::PAS: return "PASS " + text::DropLineBreaks(properties_.LocalPassword);
        case Cmd::AUT: return saslLine_.wire;
        case Cmd::STA: return "STAT ";
        case Cmd::UID: return "UIDL";
        case Cmd::LIS: return "LIST";
        case Cmd::TOP:
        case Cmd::RET:
            if (command.headerOnly) return "TOP " + std::to_string(command.message) + " 0";
            return command.cmd == Cmd::TOP ? "TOP " + std::to_string(command.message) + " 500"
                                           : "RETR " + std::to_string(command.message);
        case Cmd::DEL: return "DELE " + std::to_string(command.message);
        case Cmd::QUI: return "QUIT";
        case Cmd::CON:
        case Cmd::TLS: break;  // connecting and the handshake send no line
    }
    return "";
}

// Bytes still unread once every command sent has been answered came before the server could
// have seen the next command, so they cannot be its reply: the server is out of step, and the
// next command does not go out.
bool Pop3Conversation::OutOfStep(const Outstanding& next) {
    if (!outstanding_.empty() || replies_.Empty()) return false;
    ProtocolError("bytes that answer no command, before " + Step(next) + " went out", replies_.Buffered());
    return true;
}

// The QUIT after a failure: its reply is not read.
void Pop3Conversation::QuitPop() {
    flgDone = true;
    lastCmd = Cmd::QUI;
    Trace(TraceLine::Direction::sent, "QUIT");
    wsReceive.SendData("QUIT\r\n");
}

// ---- Failures, limits and the end -----------------------------------------------------------

// A refusal of the greeting, USER, PASS, STAT or TOP. A response code at the start of its text
// says why: a server that cannot serve now is no refusal, and a refusal with a code gets its
// meaning added; without one the reply says it alone.
void Pop3Conversation::Refused(const Outstanding& answered, std::string_view said) {
    const ResponseCode* code = ResponseCodeOf(said);
    if (code && code->errc != Errc::server_refused) {
        return FailRetrieval(code->errc, wsReceive.Where() + " " + std::string(code->means) + " (" +
                                             Said(RefusalText(said)) + ")");
    }
    const std::string meaning = code ? " (" + std::string(code->means) + ")" : "";
    std::string what;
    switch (answered.cmd) {
        case Cmd::CON: what = "the connection"; break;
        case Cmd::USE: what = "the user name"; break;
        case Cmd::PAS: what = "the password"; break;
        case Cmd::AUT: what = "the log-in (" + sasl::Session::Name(sasl_.Current()) + ")"; break;
        default: what = Step(answered); break;
    }
    FailRetrieval(Errc::server_refused, wsReceive.Where() + " refused " + what + ": " + Said(said) + meaning);
}

void Pop3Conversation::ProtocolError(const std::string& what, std::string_view sent) {
    FailRetrieval(Errc::protocol_error, wsReceive.Where() + " sent " + what + ": " + Quoted(Said(sent)));
}

// What is still gathering may not grow past the limits; past one, the conversation ends and the
// memory goes.
bool Pop3Conversation::WithinLimits() {
    if (!outstanding_.front().listFollows) return !LineTooLong(replies_.OpenLineLength());
    return !MultiLineTooLong(replies_.Buffered().size());
}

// A reply line may not be longer than the limit, whether it is still coming or came whole in
// one delivery: how the bytes were cut on the way changes nothing. A failure releases the buffer.
bool Pop3Conversation::LineTooLong(std::size_t length) {
    if (length <= limits_.replyLine) return false;
    FailRetrieval(Errc::limit_exceeded, wsReceive.Where() + " sent a reply line longer than " +
                                            std::to_string(limits_.replyLine) + " bytes (to " + PopStep() + ")");
    return true;
}

// The same for the multi-line reply under way: a message (TOP, RETR), a capability list (CAPA)
// or a listing of ids (UIDL, held to the size of a message; each of its lines to the line limit).
bool Pop3Conversation::MultiLineTooLong(std::size_t length) {
    const Outstanding& reading = outstanding_.front();
    const bool capabilities = reading.cmd == Cmd::CAP;
    const std::size_t limit = capabilities ? kCapabilityLines * limits_.replyLine : limits_.message;
    if (length <= limit) return false;
    std::string excess;
    switch (reading.cmd) {
        case Cmd::CAP: excess = "a capability list longer than " + std::to_string(limit) + " bytes"; break;
        case Cmd::UID: excess = "a UIDL listing longer than " + std::to_string(limit) + " bytes"; break;
        case Cmd::LIS: excess = "a LIST listing longer than " + std::to_string(limit) + " bytes"; break;
        default: excess = "a message longer than " + std::to_string(limit) + " bytes (" + Step(reading) + ")"; break;
    }
    FailRetrieval(Errc::limit_exceeded, wsReceive.Where() + " sent " + excess);
    return true;
}

// The QUIT that commits the deletions is out and unanswered.
bool Pop3Conversation::QuitOutstanding() const {
    return !outstanding_.empty() && outstanding_.front().cmd == Cmd::QUI;
}

void Pop3Conversation::FailRetrieval(Errc code, const std::string& message, std::error_code cause) {
    if (popFailure_) {  // the first failure is the one to report, and it has already ended things
        flgDone = true;
        return;
    }
    if (QuitOutstanding() && !markedForDeletion_.empty()) {
        // The QUIT that commits the deletions is out: the server may have deleted the mail
        // already, so the retrieval stands and the deletions stay unconfirmed.
        replies_.Clear();
        wsReceive.Close();
        flgDone = true;
        return SettleDeletions(QuitAnswer::none, "");
    }
    replies_.Clear();  // nothing more is read, and nothing outstanding is answered
    outstanding_.clear();
    popFailure_.emplace(code, message, cause);
    outcome_ = RetrievalOutcome{};
    outcome_.state = RetrievalOutcome::State::failed;
    RecordDownloads();
    outcome_.code = make_error_code(code);
    outcome_.message = popFailure_->what();
    // QUIT after a DELE would commit the deletion of mail the host will not be shown: then the
    // connection is dropped without it, and the server forgets the deletions.
    if (wsReceive.IsConnected() && !deleSent_) return QuitPop();
    wsReceive.Close();
    flgDone = true;
}

// The server deletes the marked messages only when it answers QUIT positively.
void Pop3Conversation::SettleDeletions(QuitAnswer answer, const std::string& reply) {
    if (outcome_.state != RetrievalOutcome::State::in_progress) return;
    outcome_.state = RetrievalOutcome::State::done;
    RecordDownloads();
    for (int message : markedForDeletion_) {
        switch (answer) {
            case QuitAnswer::positive: outcome_.deleted.push_back(message); break;
            case QuitAnswer::none: outcome_.unconfirmed.push_back(message); break;
            case QuitAnswer::negative:
                outcome_.kept.push_back({message, "the server refused QUIT, so it deleted nothing: " +
                                                      Said(text::WithoutLineEnd(reply))});
                break;
        }
    }
    std::sort(outcome_.kept.begin(), outcome_.kept.end(),
              [](const RetrievalOutcome::Kept& a, const RetrievalOutcome::Kept& b) { return a.message < b.message; });
}

// What was downloaded, row by row: the server's numbers and ids; what was left alone, and why no
// ids came.
void Pop3Conversation::RecordDownloads() {
    const std::size_t rows = std::min(colMessage.size(), serverNumber_.size());
    outcome_.downloaded = static_cast<int>(colMessage.size());
    outcome_.numbers.assign(serverNumber_.begin(), serverNumber_.begin() + static_cast<std::ptrdiff_t>(rows));
    if (!rowUid_.empty()) outcome_.uids.assign(rowUid_.begin(), rowUid_.begin() + static_cast<std::ptrdiff_t>(rows));
    outcome_.skipped = skipped_;
    outcome_.uidsUnavailable = uidsUnavailable_;
    outcome_.expired = expired_;
    outcome_.mayBeCut.assign(mayBeCut_.begin(), mayBeCut_.begin() + static_cast<std::ptrdiff_t>(std::min(rows, mayBeCut_.size())));
    outcome_.deliveries = deliveries_;
    outcome_.tooLarge = tooLarge_;
    outcome_.sizesUnavailable = sizesUnavailable_;
}

void Pop3Conversation::wsReceive_Close() {
    wsReceive.Close();
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (QuitOutstanding()) {
        flgDone = true;  // the close stands in for the reply to QUIT
        return SettleDeletions(QuitAnswer::none, "");
    }
    FailRetrieval(Errc::server_closed,
                  wsReceive.Where() + " closed the connection while waiting for the reply to " + PopStep());
}

void Pop3Conversation::wsReceive_Error(const net::SocketFailure& failure) {
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (QuitOutstanding()) {
        flgDone = true;  // no reply to QUIT: the download is complete all the same
        return SettleDeletions(QuitAnswer::none, "");
    }
    FailRetrieval(ErrcOf(failure.stage), failure.Describe(), failure.error);
}

// ---- What the conversation reports ----------------------------------------------------------

// The server's own words as a message quotes them: a server may repeat the password (or the
// token, or the log-in's response in base64). The words around them are the conversation's own
// and are never masked, so that a short password or one that is part of the host name does not
// turn them into asterisks.
std::string Pop3Conversation::Said(std::string_view sent) const { return secrets_.Mask(std::string(sent)); }

// Every line the trace shows goes through the mask: a server may quote the password. A trace
// nobody reads gets nothing, so a downloaded message is not searched for the password.
void Pop3Conversation::Trace(TraceLine::Direction direction, const std::string& text, bool isMessageText) {
    if (!Traced()) return;
    hooks_.trace(direction, secrets_.Mask(text), isMessageText);
}

// What the conversation waits for, as an error names it.
std::string Pop3Conversation::PopStep() const {
    return Step(outstanding_.empty() ? Outstanding{lastCmd} : outstanding_.front());
}

std::string Pop3Conversation::Step(const Outstanding& command) const {
    switch (command.cmd) {
        case Cmd::CON: return "the greeting";
        case Cmd::CAP: return "CAPA";
        case Cmd::STL: return "STLS";
        case Cmd::TLS: return "the TLS handshake";
        case Cmd::USE: return "USER";
        case Cmd::PAS: return "PASS";
        case Cmd::AUT: return sasl::Session::Name(sasl_.Current());
        case Cmd::STA: return "STAT";
        case Cmd::UID: return "UIDL";
        case Cmd::LIS: return "LIST";
        case Cmd::TOP:
        case Cmd::RET: return CommandLine(command);
        case Cmd::DEL: return "DELE";
        case Cmd::QUI: return "QUIT";
    }
    return "";
}

void Pop3Conversation::ReportProgress() {
    if (hooks_.progress) hooks_.progress(Progress{msgIndex, msgCount, popBytes_});
}

}  // namespace tessaline::pop3
