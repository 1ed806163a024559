// Retrieval: log in, ask for the count, download every message with TOP, optionally delete
// them, QUIT. The reply handler answers each reply by the command it answers (lastCmd).

#include "pop3/pop3_conversation.hpp"

#include <algorithm>
#include <cctype>

#include "common/failure.hpp"
#include "common/text.hpp"

namespace tessaline::pop3 {
namespace {

constexpr std::int32_t kPop3Port = 110;
constexpr std::int32_t kPop3TlsPort = 995;
constexpr std::size_t kTopLines = 500;
constexpr std::size_t kTerminatorSize = 5;  // CR LF "." CR LF
// A capability list may hold this many reply lines' worth of bytes.
constexpr std::size_t kCapabilityLines = 16;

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

// Body lines of a complete TOP reply: the lines between the first empty line and the
// terminator, each ended by whatever the server uses (CR LF, LF, CR), so that a body in LF or
// CR lines counts as many lines as TOP does.
std::size_t BodyLines(std::string_view message) {
    const std::size_t terminatorAt = message.size() - kTerminatorSize;
    std::size_t emptyLine = message.find("\r\n\r\n");
    if (emptyLine == std::string_view::npos || emptyLine + 4 > terminatorAt + 2) return 0;
    std::string_view body = message.substr(emptyLine + 4, terminatorAt + 2 - (emptyLine + 4));
    std::size_t lines = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') {
            ++lines;
        } else if (body[i] == '\r') {
            ++lines;
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        }
    }
    return lines;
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

// What the server sent, short enough for a message.
std::string Quoted(std::string_view sent) {
    constexpr std::size_t kShown = 60;
    std::string shown(sent.substr(0, kShown));
    for (char& c : shown)
        if (c == '\r' || c == '\n') c = ' ';
    return "\"" + shown + (sent.size() > kShown ? "...\"" : "\"");
}

}  // namespace

Pop3Conversation::Pop3Conversation(net::Winsock& socket, RetrievalProperties properties, Limits limits,
                                   Pop3Hooks hooks, Pipelining pipelining, Pop3Security security)
    : wsReceive(socket),
      properties_(properties),
      limits_(limits),
      hooks_(std::move(hooks)),
      pipeliningOption_(pipelining),
      security_(std::move(security)) {}

void Pop3Conversation::Start(std::string host, std::string user) {
    mailHost = std::move(host);
    userName = std::move(user);
    colMessage.clear();
    msgText = "";
    lastCmd = "CON";
    replies_.Clear();
    popFailure_.reset();
    quitAtRegularEnd_ = false;
    deleSent_ = false;
    mayBeCut_.clear();
    popBytes_ = 0;
    outcome_ = RetrievalOutcome{};
    outcome_.state = RetrievalOutcome::State::in_progress;
    markedForDeletion_.clear();
    delesAwaited_.clear();
    pipelining_ = pipeliningOption_ == Pipelining::on;
    retrieving_ = true;
    secure_ = false;
    awaitingTls_ = false;
    const bool implicit = security_.mode == Security::implicit_tls;
    wsReceive.RemoteHost = mailHost;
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

void Pop3Conversation::SendPop(const std::string& command) {
    lastCmd = text::FirstThree(command);
    statusJudged_ = false;
    hooks_.trace(TraceLine::Direction::sent, command.starts_with("PASS ") ? std::string("PASS ********") : command,
                 false);
    wsReceive.SendData(command + "\r\n");
}

// Several commands in one write, each traced as it would be alone; lastCmd is the last one's.
void Pop3Conversation::SendPipelined(const std::vector<std::string>& commands) {
    std::string batch;
    for (const std::string& command : commands) {
        hooks_.trace(TraceLine::Direction::sent, command, false);
        batch += command;
        batch += "\r\n";
    }
    lastCmd = text::FirstThree(commands.back());
    statusJudged_ = false;
    wsReceive.SendData(batch);
}

void Pop3Conversation::SendUser() { SendPop("USER " + text::DropLineBreaks(userName)); }

void Pop3Conversation::QuitPop() {
    flgDone = true;
    SendPop("QUIT");
}

void Pop3Conversation::wsReceive_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsReceive.GetData(data);
    if (!retrieving_ || flgDone.IsTrue()) return;  // over: what still comes is not kept
    popBytes_ += data.size();
    replies_.Append(std::move(data));
    if (lastCmd == "TOP") ReportProgress();
    // A TOP reply runs to its terminator, and so does a positive reply to CAPA; every other
    // reply is one line, judged once its CR LF has come. Once the conversation is over (a
    // failure in this delivery among them), what follows is not answered: pipelined, it answers
    // commands the conversation no longer cares about.
    while (retrieving_ && !flgDone.IsTrue()) {
        if (lastCmd == "TOP") {
            if (!GatherMessage()) break;
            continue;
        }
        if (lastCmd == "CAP") {
            if (!GatherCapabilities()) break;
            continue;
        }
        auto line = replies_.TakeLine();
        if (!line) {
            WithinLimits();
            break;
        }
        if (LineTooLong(line->size() - 2)) break;
        hooks_.trace(TraceLine::Direction::received, *line, false);
        AnswerPopLine(*line);
    }
    if (flgDone.IsTrue()) replies_.Clear();  // what came after the end is not kept
}

// What is still gathering may not grow past the limits; past one, the conversation ends and the
// memory goes.
bool Pop3Conversation::WithinLimits() {
    const bool multiLine = (lastCmd == "TOP" || lastCmd == "CAP") && statusJudged_;
    if (!multiLine) return !LineTooLong(replies_.OpenLineLength());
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

// The same for the multi-line reply under way: a message (TOP) or a capability list (CAPA).
bool Pop3Conversation::MultiLineTooLong(std::size_t length) {
    const bool message = lastCmd == "TOP";
    const std::size_t limit = message ? limits_.message : kCapabilityLines * limits_.replyLine;
    if (length <= limit) return false;
    const std::string excess = message ? "a message longer than " + std::to_string(limit) + " bytes (TOP " +
                                             std::to_string(msgIndex) + " 500)"
                                       : "a capability list longer than " + std::to_string(limit) + " bytes";
    FailRetrieval(Errc::limit_exceeded, wsReceive.Where() + " sent " + excess);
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

void Pop3Conversation::AnswerPopLine(const std::string& line) {
    const bool positive = IsPositive(line);
    auto refused = [&](const char* what) {
        FailRetrieval(Errc::server_refused,
                      wsReceive.Where() + " refused " + what + ": " + std::string(text::WithoutLineEnd(line)));
    };
    if (lastCmd == "CON") {
        if (!positive) return refused("the connection");
        if (security_.mode == Security::starttls && !secure_) return SendPop("STLS");
        AfterGreeting();
    } else if (lastCmd == "STL") {
        if (!positive) {
            return FailRetrieval(Errc::tls_unavailable, wsReceive.Where() + " does not offer or refused STLS: " +
                                                            std::string(text::WithoutLineEnd(line)));
        }
        BeginTls(line);
    } else if (lastCmd == "USE") {
        positive ? SendPop("PASS " + text::DropLineBreaks(properties_.LocalPassword)) : refused("the user name");
    } else if (lastCmd == "PAS") {
        positive ? SendPop("STAT ") : refused("the password");
    } else if (lastCmd == "STA") {
        if (!positive) return refused("STAT");
        std::optional<long long> count = StatCount(line);
        if (!count) return ProtocolError("a STAT reply without a message count", line);
        if (*count > 32767) {
            return FailRetrieval(Errc::overflow, wsReceive.Where() + " reports " + std::to_string(*count) +
                                                     " messages; at most 32,767 can be retrieved");
        }
        msgCount = static_cast<Integer>(*count);
        if (msgCount < 1) {
            quitAtRegularEnd_ = true;
            return SendPop("QUIT");
        }
        msgLeft = static_cast<Integer>(msgCount - 1);
        msgIndex = 1;
        msgText = "";
        mayBeCut_.assign(static_cast<std::size_t>(msgCount), false);
        ReportProgress();
        if (!pipelining_) return SendPop("TOP 1 500");
        std::vector<std::string> tops;
        tops.reserve(static_cast<std::size_t>(msgCount));
        for (int n = 1; n <= msgCount; ++n) tops.push_back("TOP " + std::to_string(n) + " 500");
        SendPipelined(tops);
    } else if (lastCmd == "DEL") {
        AnswerDele(line);
    } else if (lastCmd == "QUI") {
        AnswerQuit(line);
    }
}

// The reply to "DELE 0" only starts the deletion; the reply to DELE k says whether the server
// marked message k. A reply that is no status line at all means the conversation is out of
// step: it ends without QUIT, so the server deletes nothing.
void Pop3Conversation::AnswerDele(const std::string& line) {
    if (!IsStatusLine(line)) return ProtocolError("a reply to DELE that is no status line", line);
    if (pipelining_) {
        if (delesAwaited_.empty()) return ProtocolError("a reply to DELE when no DELE was outstanding", line);
        deleAwaited_ = delesAwaited_.front();
        delesAwaited_.pop_front();
    }
    if (deleAwaited_ > 0) {
        if (IsNegative(line)) {
            outcome_.kept.push_back({deleAwaited_, "the server refused DELE: " + std::string(text::WithoutLineEnd(line))});
        } else {
            markedForDeletion_.push_back(deleAwaited_);
        }
    }
    if (!pipelining_) return SendNextDele();
    if (!delesAwaited_.empty()) return;
    // QUIT only once every DELE has been answered: should one of them be answered out of step,
    // the connection can still be dropped without QUIT, and the server deletes nothing.
    quitAtRegularEnd_ = true;
    SendPop("QUIT");
}

void Pop3Conversation::AnswerQuit(const std::string& line) {
    flgDone = true;
    if (popFailure_) return;  // the QUIT after a failure: nothing more to learn
    if (!IsStatusLine(line) && markedForDeletion_.empty()) return ProtocolError("a reply to QUIT that is no status line", line);
    SettleDeletions(IsPositive(line) ? QuitAnswer::positive : IsNegative(line) ? QuitAnswer::negative : QuitAnswer::none,
                    line);
}

// The server deletes the marked messages only when it answers QUIT positively.
void Pop3Conversation::SettleDeletions(QuitAnswer answer, const std::string& reply) {
    if (outcome_.state != RetrievalOutcome::State::in_progress) return;
    outcome_.state = RetrievalOutcome::State::done;
    outcome_.downloaded = static_cast<int>(colMessage.size());
    for (int message : markedForDeletion_) {
        switch (answer) {
            case QuitAnswer::positive: outcome_.deleted.push_back(message); break;
            case QuitAnswer::none: outcome_.unconfirmed.push_back(message); break;
            case QuitAnswer::negative:
                outcome_.kept.push_back(
                    {message, "the server refused QUIT, so it deleted nothing: " + std::string(text::WithoutLineEnd(reply))});
                break;
        }
    }
    std::sort(outcome_.kept.begin(), outcome_.kept.end(),
              [](const RetrievalOutcome::Kept& a, const RetrievalOutcome::Kept& b) { return a.message < b.message; });
}

void Pop3Conversation::ProtocolError(const std::string& what, std::string_view sent) {
    FailRetrieval(Errc::protocol_error, wsReceive.Where() + " sent " + what + ": " + Quoted(sent));
}

// The reply to CAPA: a refusal is one line, and the conversation goes on without pipelining; a
// positive reply is a list up to its terminator.
bool Pop3Conversation::GatherCapabilities() {
    if (!statusJudged_) {
        auto status = StatusLineSoFar();
        if (!status) return false;
        if (!IsStatusLine(*status)) {
            ProtocolError("a reply to CAPA that is no status line", *status);
            return false;
        }
        statusJudged_ = true;
        if (IsNegative(*status)) {
            std::string line = *replies_.TakeLine();
            hooks_.trace(TraceLine::Direction::received, line, false);
            SendUser();
            return true;
        }
    }
    auto list = replies_.TakeThroughTerminator();
    if (!list) {
        WithinLimits();
        return false;
    }
    if (MultiLineTooLong(list->size())) return false;  // a list that came whole is held to it too
    hooks_.trace(TraceLine::Direction::received, *list, false);
    pipelining_ = ListsPipelining(*list);
    SendUser();
    return true;
}

// True when a whole message was taken, so that the next reply may be looked at.
bool Pop3Conversation::GatherMessage() {
    if (!statusJudged_) {
        auto status = StatusLineSoFar();
        if (!status) return false;
        statusJudged_ = true;
        if (!IsPositive(*status)) {
            std::string line(*status);
            hooks_.trace(TraceLine::Direction::received, line, false);
            if (!IsNegative(line)) {
                ProtocolError("a TOP " + std::to_string(msgIndex) + " reply that does not begin with a status line",
                              line);
                return false;
            }
            FailRetrieval(Errc::server_refused,
                          wsReceive.Where() + " refused TOP " + std::to_string(msgIndex) + " 500: " + line);
            return false;
        }
    }
    auto text = replies_.TakeThroughTerminator();
    if (!text) {
        WithinLimits();
        return false;
    }
    if (MultiLineTooLong(text->size())) return false;  // a message that came whole is held to it too
    // Nothing may follow a message before the next command: it would be taken for the next
    // reply (a body line "." that the server did not double, the rest of a message). Pipelined,
    // the next TOP is already out while messages remain, and its reply may follow at once.
    const bool nextReplyDue = pipelining_ && msgLeft >= 1;
    if (!replies_.Empty() && !nextReplyDue) {
        ProtocolError("bytes after the end of message " + std::to_string(msgIndex) + ", before the next command",
                      replies_.Buffered());
        return false;
    }
    hooks_.trace(TraceLine::Direction::received, *text, true);
    mayBeCut_.at(static_cast<std::size_t>(msgIndex) - 1) = BodyLines(*text) >= kTopLines;
    MessageComplete(std::move(*text));
    return true;
}

void Pop3Conversation::MessageComplete(std::string text) {
    msgText = std::move(text);
    if (msgLeft < 1) {
        colMessage.push_back(msgText);  // the last text also stays in msgText
        // The last message is in; FlgDelete counts as it stands now.
        msgLeft = msgIndex;
        msgIndex = 1;
        if (properties_.FlgDelete.IsTrue()) {
            deleAwaited_ = 0;
            deleSent_ = true;  // even "DELE 0": a server out of step may take it for another
            if (pipelining_) return SendAllDeles();
            return SendPop("DELE 0");
        }
        for (int n = 1; n <= static_cast<int>(colMessage.size()); ++n)
            outcome_.kept.push_back({n, "FlgDelete was not true when the last message arrived"});
        quitAtRegularEnd_ = true;
        return SendPop("QUIT");
    }
    colMessage.push_back(std::move(msgText));
    --msgLeft;
    ++msgIndex;
    msgText = "";
    if (!pipelining_) return SendPop("TOP " + std::to_string(msgIndex) + " 500");
    statusJudged_ = false;  // the next reply, to the TOP already sent, starts with its status line
}

// Pipelined: "DELE 0" and a DELE for each message that may go, in one write; the replies come
// back in that order.
void Pop3Conversation::SendAllDeles() {
    std::vector<std::string> commands{"DELE 0"};
    delesAwaited_.assign(1, 0);
    for (; msgLeft >= 1; --msgLeft, ++msgIndex) {
        if (mayBeCut_.at(static_cast<std::size_t>(msgIndex) - 1)) {
            outcome_.kept.push_back({msgIndex, "its body filled the 500 lines of TOP, so it may have been cut"});
            continue;
        }
        commands.push_back("DELE " + std::to_string(msgIndex));
        delesAwaited_.push_back(msgIndex);
        deleSent_ = true;
    }
    SendPipelined(commands);
}

// One DELE for each reply, message by message, then QUIT. A message whose body filled all 500
// lines of TOP may have been cut, so it stays on the server.
void Pop3Conversation::SendNextDele() {
    while (msgLeft >= 1 && mayBeCut_.at(static_cast<std::size_t>(msgIndex) - 1)) {
        outcome_.kept.push_back({msgIndex, "its body filled the 500 lines of TOP, so it may have been cut"});
        --msgLeft;
        ++msgIndex;
    }
    if (msgLeft < 1) {
        quitAtRegularEnd_ = true;
        return SendPop("QUIT");
    }
    Integer k = msgIndex;
    --msgLeft;
    ++msgIndex;
    deleSent_ = true;
    deleAwaited_ = k;
    SendPop("DELE " + std::to_string(k));
}

void Pop3Conversation::FailRetrieval(Errc code, const std::string& message, std::error_code cause) {
    if (popFailure_) {  // the first failure is the one to report, and it has already ended things
        flgDone = true;
        return;
    }
    if (quitAtRegularEnd_ && !markedForDeletion_.empty()) {
        // The QUIT that commits the deletions is out: the server may have deleted the mail
        // already, so the retrieval stands and the deletions stay unconfirmed.
        replies_.Clear();
        wsReceive.Close();
        flgDone = true;
        return SettleDeletions(QuitAnswer::none, "");
    }
    replies_.Clear();  // nothing more is read
    {
        popFailure_.emplace(code, text::WithoutPassword(message, properties_.LocalPassword), cause);
        outcome_ = RetrievalOutcome{};
        outcome_.state = RetrievalOutcome::State::failed;
        outcome_.downloaded = static_cast<int>(colMessage.size());
        outcome_.code = make_error_code(code);
        outcome_.message = popFailure_->what();
    }
    // QUIT after a DELE would commit the deletion of mail the host will not be shown: then the
    // connection is dropped without it, and the server forgets the deletions.
    if (wsReceive.IsConnected() && !deleSent_) return QuitPop();
    wsReceive.Close();
    flgDone = true;
}

// After the greeting, or after the TLS handshake that STLS began: what the server offers now
// (CAPA, when pipelining is automatic), or the log-in.
void Pop3Conversation::AfterGreeting() { pipeliningOption_ == Pipelining::automatic ? SendPop("CAPA") : SendUser(); }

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
                                                       std::string(text::WithoutLineEnd(goAhead)) +
                                                       "), before the TLS handshake: " + Quoted(injected));
    }
    awaitingTls_ = true;
    lastCmd = "TLS";
    wsReceive.StartTls(security_.tls);
}

void Pop3Conversation::wsReceive_TlsReady() {
    if (!retrieving_ || flgDone.IsTrue()) return;
    secure_ = true;
    hooks_.trace(TraceLine::Direction::received, net::DescribeTlsSession(security_.tls, mailHost), false);
    if (!awaitingTls_) return;  // TLS from the first byte: the greeting comes next
    awaitingTls_ = false;
    AfterGreeting();
}

void Pop3Conversation::wsReceive_Close() {
    wsReceive.Close();
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // the close stands in for the reply to QUIT
        return SettleDeletions(QuitAnswer::none, "");
    }
    FailRetrieval(Errc::server_closed,
                  wsReceive.Where() + " closed the connection while waiting for the reply to " + PopStep());
}

void Pop3Conversation::wsReceive_Error(const net::SocketFailure& failure) {
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // no reply to QUIT: the download is complete all the same
        return SettleDeletions(QuitAnswer::none, "");
    }
    FailRetrieval(ErrcOf(failure.stage), failure.Describe(), failure.error);
}

std::string Pop3Conversation::PopStep() const {
    if (lastCmd == "CON") return "the greeting";
    if (lastCmd == "CAP") return "CAPA";
    if (lastCmd == "USE") return "USER";
    if (lastCmd == "PAS") return "PASS";
    if (lastCmd == "STA") return "STAT";
    if (lastCmd == "TOP") return "TOP " + std::to_string(msgIndex) + " 500";
    if (lastCmd == "STL") return "STLS";
    if (lastCmd == "TLS") return "the TLS handshake";
    if (lastCmd == "DEL") return "DELE";
    if (lastCmd == "QUI") return "QUIT";
    return lastCmd;
}

void Pop3Conversation::ReportProgress() {
    if (hooks_.progress) hooks_.progress(Progress{msgIndex, msgCount, popBytes_});
}

}  // namespace tessaline::pop3
