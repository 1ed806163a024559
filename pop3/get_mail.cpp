// Retrieval: GetMail logs in, asks for the count, downloads every message with TOP, optionally
// deletes them, and waits in the event loop until the conversation is over. The reply handler
// answers each reply by the command it answers (lastCmd).

#include <tessaline/qorvane.hpp>

#include <algorithm>
#include <cctype>

#include "control/failure.hpp"
#include "control/text.hpp"
#include "socket/event_loop.hpp"
#include "socket/winsock.hpp"

namespace tessaline {
namespace {

constexpr std::int32_t kPop3Port = 110;
constexpr std::size_t kTopLines = 500;
constexpr const char* kTerminator = "\r\n.\r\n";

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
std::size_t BodyLines(std::string_view message, std::size_t terminatorAt) {
    std::size_t emptyLine = message.find("\r\n\r\n");
    if (emptyLine == std::string_view::npos || emptyLine + 4 > terminatorAt + 2) return 0;
    std::string_view body = message.substr(emptyLine + 4, terminatorAt + 2 - (emptyLine + 4));
    std::size_t lines = 0;
    for (std::size_t at = body.find("\r\n"); at != std::string_view::npos; at = body.find("\r\n", at + 2)) ++lines;
    return lines;
}

}  // namespace

void Qorvane::GetMail() {
    if (retrieving_)
        throw Error(Errc::busy, "GetMail was called while a retrieval from " + mailHost + " is under way");
    FlgBusy = true;
    msgText = "";
    const std::size_t atPosition = text::AtPosition(LocalEmailAddress);
    mailHost = text::MailHost(LocalEmailAddress);
    if (atPosition == 0)
        throw Error(Errc::invalid_argument, "the address \"" + LocalEmailAddress + "\" has no \"@\": it names no POP3 user");
    userName = LocalEmailAddress.substr(0, atPosition - 1);
    colMessage.emplace();
    lastCmd = "CON";

    const Integer countBefore = msgCount;
    popInbox_.clear();
    popFailure_.reset();
    quitAtRegularEnd_ = false;
    deleSent_ = false;
    mayBeCut_.clear();
    popBytes_ = 0;
    retrieving_ = true;
    struct EndOfWait {
        Qorvane& control;
        ~EndOfWait() {
            control.retrieving_ = false;
            control.wsReceive->Close();  // what was sent last (QUIT) still goes out
        }
    } endOfWait{*this};

    wsReceive->RemoteHost = mailHost;
    wsReceive->RemotePort = kPop3Port;
    wsReceive->Connect();
    // Blocks in the kernel until the next event of the loop (a reply, a time-out, a host event)
    // and handles it; the socket's time-out guarantees that the wait ends.
    flgDone = false;
    while (!flgDone.IsTrue()) net::DispatchNextEvent(std::chrono::seconds(1));

    if (popFailure_) {
        // Nothing was deleted (POP3 deletes only at a QUIT after DELE, which a failure never
        // sends), so the table and the properties keep the mail they showed.
        msgCount = countBefore;
        FlgBusy = false;
        Error failure = std::move(*popFailure_);
        popFailure_.reset();
        throw failure;
    }
    if (msgCount > 0) BuildMessageTable();
    FlgBusy = false;
    recNumMess = msgCount;
}

void Qorvane::SendPop(const std::string& command) {
    lastCmd = text::FirstThree(command);
    Trace(TraceLine::Direction::sent, "POP3", command.starts_with("PASS ") ? std::string("PASS ********") : command);
    wsReceive->SendData(command + "\r\n");
}

void Qorvane::QuitPop() {
    flgDone = true;
    SendPop("QUIT");
}

void Qorvane::wsReceive_DataArrival(std::int32_t /*bytesTotal*/) {
    std::string data;
    wsReceive->GetData(data);
    if (!retrieving_) return;
    popBytes_ += data.size();
    if (lastCmd == "TOP") return GatherMessage(std::move(data));

    // Every other reply is one line, judged once its CR LF has come.
    popInbox_ += data;
    for (std::size_t end; retrieving_ && lastCmd != "TOP" && (end = popInbox_.find("\r\n")) != std::string::npos;) {
        std::string line = popInbox_.substr(0, end + 2);
        popInbox_.erase(0, end + 2);
        Trace(TraceLine::Direction::received, "POP3", line);
        AnswerPopLine(line);
    }
    if (retrieving_ && lastCmd == "TOP" && !popInbox_.empty()) {
        std::string early = std::move(popInbox_);
        popInbox_.clear();
        GatherMessage(std::move(early));
    }
}

void Qorvane::AnswerPopLine(const std::string& line) {
    const bool positive = IsPositive(line);
    auto refused = [&](const char* what) {
        FailRetrieval(Errc::server_refused,
                      wsReceive->Where() + " refused " + what + ": " + std::string(text::WithoutLineEnd(line)));
    };
    if (lastCmd == "CON") {
        positive ? SendPop("USER " + text::DropLineBreaks(userName)) : refused("the connection");
    } else if (lastCmd == "USE") {
        positive ? SendPop("PASS " + text::DropLineBreaks(LocalPassword)) : refused("the user name");
    } else if (lastCmd == "PAS") {
        positive ? SendPop("STAT ") : refused("the password");
    } else if (lastCmd == "STA") {
        if (!positive) return refused("STAT");
        long long count = StatCount(line);
        if (count > 32767) {
            return FailRetrieval(Errc::overflow, wsReceive->Where() + " reports " + std::to_string(count) +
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

void Qorvane::GatherMessage(std::string data) {
    std::size_t searchFrom = msgText.size() >= 4 ? msgText.size() - 4 : 0;
    bool statusUnjudged = msgText.find("\r\n") == std::string::npos;
    if (msgText.empty()) {
        msgText = std::move(data);  // most messages arrive whole: no copy
    } else {
        msgText += data;
    }
    if (statusUnjudged) {
        std::size_t statusEnd = msgText.find("\r\n");
        if (statusEnd == std::string::npos) return ReportProgress();
        if (msgText.starts_with("-ERR")) {
            std::string status = msgText.substr(0, statusEnd);
            Trace(TraceLine::Direction::received, "POP3", status);
            return FailRetrieval(Errc::server_refused, wsReceive->Where() + " refused TOP " +
                                                           std::to_string(msgIndex) + " 500: " + status);
        }
    }
    ReportProgress();
    std::size_t terminatorAt = msgText.find(kTerminator, searchFrom);
    if (terminatorAt == std::string::npos) return;
    Trace(TraceLine::Direction::received, "POP3", msgText, true);
    mayBeCut_[static_cast<std::size_t>(msgIndex) - 1] = BodyLines(msgText, terminatorAt) >= kTopLines;
    MessageComplete();
}

void Qorvane::MessageComplete() {
    if (msgLeft < 1) {
        colMessage->push_back(msgText);  // the last text also stays in msgText
        // The last message is in; FlgDelete counts as it stands now.
        msgLeft = msgIndex;
        msgIndex = 1;
        if (FlgDelete.IsTrue()) return SendPop("DELE 0");
        quitAtRegularEnd_ = true;
        return SendPop("QUIT");
    }
    colMessage->push_back(std::move(msgText));
    --msgLeft;
    ++msgIndex;
    msgText = "";
    SendPop("TOP " + std::to_string(msgIndex) + " 500");
}

// One DELE for each reply, message by message, then QUIT. A message whose body filled all 500
// lines of TOP may have been cut, so it stays on the server.
void Qorvane::SendNextDele() {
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

void Qorvane::FailRetrieval(Errc code, const std::string& message, std::error_code cause) {
    if (!popFailure_) popFailure_.emplace(code, text::Redacted(message, LocalPassword), cause);
    // QUIT after a DELE would commit the deletion of mail the host will not be shown: then the
    // connection is dropped without it, and the server forgets the deletions.
    if (wsReceive->IsConnected() && !deleSent_) return QuitPop();
    wsReceive->Close();
    flgDone = true;
}

void Qorvane::wsReceive_Close() {
    wsReceive->Close();
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // the close stands in for the reply to QUIT
        return;
    }
    FailRetrieval(Errc::server_closed, wsReceive->Where() + " closed the connection while waiting for the reply to " +
                                           PopStep());
}

void Qorvane::wsReceive_Error(const net::SocketFailure& failure) {
    if (!retrieving_ || flgDone.IsTrue()) return;
    if (quitAtRegularEnd_) {
        flgDone = true;  // no reply to QUIT: the download is complete all the same
        return;
    }
    FailRetrieval(ErrcOf(failure.stage), failure.Describe(), failure.error);
}

std::string Qorvane::PopStep() const {
    if (lastCmd == "CON") return "the greeting";
    if (lastCmd == "USE") return "USER";
    if (lastCmd == "PAS") return "PASS";
    if (lastCmd == "STA") return "STAT";
    if (lastCmd == "TOP") return "TOP " + std::to_string(msgIndex) + " 500";
    if (lastCmd == "DEL") return "DELE";
    if (lastCmd == "QUI") return "QUIT";
    return lastCmd;
}

void Qorvane::ReportProgress() {
    if (options_.progress) pendingProgress_ = Progress{msgIndex, msgCount, popBytes_};
}

}  // namespace tessaline
