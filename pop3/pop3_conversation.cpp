// Retrieval: log in, ask for the count, download every message with TOP, optionally delete
// them, QUIT. The reply handler answers each reply by the command it answers (lastCmd).

#include "pop3/pop3_conversation.hpp"

#include <algorithm>
#include <cctype>

#include "control/failure.hpp"
#include "control/text.hpp"

namespace tessaline::pop3 {
namespace {

constexpr std::int32_t kPop3Port = 110;
constexpr std::size_t kTopLines = 500;
constexpr std::size_t kTerminatorSize = 5;  // CR LF "." CR LF

bool IsPositive(std::string_view reply) {
    std::string upper(reply);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper.find("+OK") != std::string::npos;
}

// The message count of a STAT reply: the digits after "+OK ", whether or not a blank follows.
// Counts too large for any mailbox are held at a value that is still too large.
long long StatCount(std::string_view reply) {
    long long count = 0;
    for (std::size_t i = 4; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i)
        count = std::min(count * 10 + (reply[i] - '0'), 1'000'000'000LL);
    return count;
}

// Body lines of a complete TOP reply: the lines between the first empty line and the terminator.
std::size_t BodyLines(std::string_view message) {
    const std::size_t terminatorAt = message.size() - kTerminatorSize;
    std::size_t emptyLine = message.find("\r\n\r\n");
    if (emptyLine == std::string_view::npos || emptyLine + 4 > terminatorAt + 2) return 0;
    std::string_view body = message.substr(emptyLine + 4, terminatorAt + 2 - (emptyLine + 4));
    std::size_t lines = 0;
    for (std::size_t at = body.find("\r\n"); at != std::string_view::npos; at = body.find("\r\n", at + 2)) ++lines;
    return lines;
}

}  // namespace

Pop3Conversation::Pop3Conversation(net::Winsock& socket, RetrievalProperties properties, Pop3Hooks hooks)
    : wsReceive(socket), properties_(properties), hooks_(std::move(hooks)) {}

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
    retrieving_ = true;
    wsReceive.RemoteHost = mailHost;
    wsReceive.RemotePort = kPop3Port;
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
    if (!popFailure_) popFailure_.emplace(code, mailHost + ": " + why);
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

void Pop3Conversation::QuitPop() {
    flgDone = true;
    SendPop("QUIT");
}

void Pop3Conversation::wsReceive_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsReceive.GetData(data);
    if (!retrieving_) return;
    popBytes_ += data.size();
    replies_.Append(std::move(data));
    if (lastCmd == "TOP") ReportProgress();
    // A TOP reply runs to its terminator; every other reply is one line, judged once its CR LF
    // has come.
    while (retrieving_) {
        if (lastCmd == "TOP") {
            if (!GatherMessage()) break;
            continue;
        }
        auto line = replies_.TakeLine();
        if (!line) break;
        hooks_.trace(TraceLine::Direction::received, *line, false);
        AnswerPopLine(*line);
    }
}

void Pop3Conversation::AnswerPopLine(const std::string& line) {
    const bool positive = IsPositive(line);
    auto refused = [&](const char* what) {
        FailRetrieval(Errc::server_refused,
                      wsReceive.Where() + " refused " + what + ": " + std::string(text::WithoutLineEnd(line)));
    };
    if (lastCmd == "CON") {
        positive ? SendPop("USER " + text::DropLineBreaks(userName)) : refused("the connection");
    } else if (lastCmd == "USE") {
        positive ? SendPop("PASS " + text::DropLineBreaks(properties_.LocalPassword)) : refused("the user name");
    } else if (lastCmd == "PAS") {
        positive ? SendPop("STAT ") : refused("the password");
    } else if (lastCmd == "STA") {
        if (!positive) return refused("STAT");
        long long count = StatCount(line);
        if (count > 32767) {
            return FailRetrieval(Errc::overflow, wsReceive.Where() + " reports " + std::to_string(count) +
                                                     " messages; at most 32,767 can be retrieved");
        }
        msgCount = static_cast<Integer>(count);
        if (msgCount < 1) {
            quitAtRegularEnd_ = true;
            return SendPop("QUIT");
        }
        msgLeft = static_cast<Integer>(msgCount - 1);
        msgIndex = 1;
        msgText = "";
        mayBeCut_.assign(static_cast<std::size_t>(msgCount), false);
        ReportProgress();
        SendPop("TOP 1 500");
    } else if (lastCmd == "DEL") {
        SendNextDele();
    } else if (lastCmd == "QUI") {
        flgDone = true;
    }
}

// True when a whole message was taken, so that the next reply may be looked at.
bool Pop3Conversation::GatherMessage() {
    if (!statusJudged_) {
        auto status = replies_.PeekLine();
        if (!status) return false;
        statusJudged_ = true;
        if (status->starts_with("-ERR")) {
            std::string line(*status);
            hooks_.trace(TraceLine::Direction::received, line, false);
            FailRetrieval(Errc::server_refused,
                          wsReceive.Where() + " refused TOP " + std::to_string(msgIndex) + " 500: " + line);
            return false;
        }
    }
    auto text = replies_.TakeThroughTerminator();
    if (!text) return false;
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
        if (properties_.FlgDelete.IsTrue()) return SendPop("DELE 0");
        quitAtRegularEnd_ = true;
        return SendPop("QUIT");
    }
    colMessage.push_back(std::move(msgText));
    --msgLeft;
    ++msgIndex;
    msgText = "";
    SendPop("TOP " + std::to_string(msgIndex) + " 500");
}

// One DELE for each reply, message by message, then QUIT. A message whose body filled all 500
// lines of TOP may have been cut, so it stays on the server.
void Pop3Conversation::SendNextDele() {
    while (msgLeft >= 1 && mayBeCut_.at(static_cast<std::size_t>(msgIndex) - 1)) {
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
    SendPop("DELE " + std::to_string(k));
}

void Pop3Conversation::FailRetrieval(Errc code, const std::string& message, std::error_code cause) {
    if (!popFailure_) popFailure_.emplace(code, text::Redacted(message, properties_.LocalPassword), cause);
    // QUIT after a DELE would commit the deletion of mail the host will not be shown: then the
    // connection is dropped without it, and the server forgets the deletions.
    if (wsReceive.IsConnected() && !deleSent_) return QuitPop();
    wsReceive.Close();
    flgDone = true;
}

void Pop3Conversation::wsReceive_Close() {
    wsReceive.Close();
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // the close stands in for the reply to QUIT
        return;
    }
    FailRetrieval(Errc::server_closed,
                  wsReceive.Where() + " closed the connection while waiting for the reply to " + PopStep());
}

void Pop3Conversation::wsReceive_Error(const net::SocketFailure& failure) {
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // no reply to QUIT: the download is complete all the same
        return;
    }
    FailRetrieval(ErrcOf(failure.stage), failure.Describe(), failure.error);
}

std::string Pop3Conversation::PopStep() const {
    if (lastCmd == "CON") return "the greeting";
    if (lastCmd == "USE") return "USER";
    if (lastCmd == "PAS") return "PASS";
    if (lastCmd == "STA") return "STAT";
    if (lastCmd == "TOP") return "TOP " + std::to_string(msgIndex) + " 500";
    if (lastCmd == "DEL") return "DELE";
    if (lastCmd == "QUI") return "QUIT";
    return lastCmd;
}

void Pop3Conversation::ReportProgress() {
    if (hooks_.progress) hooks_.progress(Progress{msgIndex, msgCount, popBytes_});
}

}  // namespace tessaline::pop3
