#pragma once
// The POP3 conversation of one retrieval: log in (USER, PASS), ask for the count (STAT),
// download every message with TOP, delete them (DELE) when FlgDelete says so as the last message
// arrives, and QUIT. Each reply is answered by the command it answers (lastCmd). The
// conversation keeps its own last command, host name and reply framing; GetMail starts it and
// waits on Done().
//
// Pipelined (Options::pipelining), the log-in is the same, but after STAT every TOP goes out in
// one write and the replies are read in order as they come; after the last message the DELE
// commands go out together, and QUIT follows the reply to the last of them.
//
// With TLS it connects to the TLS port and speaks TLS from the first byte, or it answers the
// greeting with STLS and, once the handshake is done, goes on as after the greeting: USER is
// never sent before the connection is secure.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/error.hpp>
#include <tessaline/options.hpp>
#include <tessaline/qorvane.hpp>
#include <tessaline/types.hpp>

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
};

// How a retrieval protects its connection, from the options.
struct Pop3Security {
    Security mode = Security::none;
    std::uint16_t port = 0;  // 0: 110, or 995 with implicit TLS
    net::TlsSettings tls;
};

class Pop3Conversation {
public:
    Pop3Conversation(net::Winsock& wsReceive, RetrievalProperties properties, Limits limits, Pop3Hooks hooks,
                     Pipelining pipelining = Pipelining::off, Pop3Security security = {});

    // Connects to mailHost on port 110 and logs in as userName once the greeting has come.
    void Start(std::string mailHost, std::string userName);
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

    // The count of the last STAT reply; it is kept between retrievals, and a failed one puts the
    // earlier count back.
    Integer MessageCount() const noexcept { return msgCount; }
    void RestoreMessageCount(Integer count) noexcept { msgCount = count; }
    const std::string& MailHost() const noexcept { return mailHost; }
    // What this retrieval downloaded, deleted and kept; failed once it has failed.
    const RetrievalOutcome& Outcome() const noexcept { return outcome_; }
    // The bytes received and not yet framed into a reply.
    std::size_t BufferedBytes() const noexcept { return replies_.Buffered().size(); }

    void wsReceive_DataArrival(std::int32_t bytesTotal);
    void wsReceive_Close();
    void wsReceive_Error(const net::SocketFailure& failure);
    void wsReceive_TlsReady();

private:
    void AfterGreeting();
    void BeginTls(const std::string& goAhead);
    void SendPop(const std::string& command);
    void SendPipelined(const std::vector<std::string>& commands);
    void SendUser();
    bool GatherCapabilities();
    void SendAllDeles();
    void QuitPop();
    void AnswerPopLine(const std::string& line);
    bool GatherMessage();
    void MessageComplete(std::string text);
    void SendNextDele();
    void FailRetrieval(Errc code, const std::string& message, std::error_code cause = {});
    void ProtocolError(const std::string& what, std::string_view sent);
    bool WithinLimits();
    bool LineTooLong(std::size_t length);
    bool MultiLineTooLong(std::size_t length);
    std::optional<std::string_view> StatusLineSoFar();
    void AnswerDele(const std::string& line);
    void AnswerQuit(const std::string& line);
    enum class QuitAnswer { positive, negative, none };
    void SettleDeletions(QuitAnswer answer, const std::string& reply);
    void ReportProgress();
    std::string PopStep() const;

    net::Winsock& wsReceive;
    RetrievalProperties properties_;
    Limits limits_;
    Pop3Hooks hooks_;
    Pipelining pipeliningOption_;
    Pop3Security security_;
    bool secure_ = false;       // the connection speaks TLS now
    bool awaitingTls_ = false;  // STLS was accepted; the handshake is under way
    RetrievalOutcome outcome_;
    std::vector<int> markedForDeletion_;  // DELE answered +OK, waiting for QUIT to commit them
    Integer deleAwaited_ = 0;             // the message the DELE under way names; 0 for "DELE 0"
    std::deque<Integer> delesAwaited_;    // pipelined: the DELEs sent and not yet answered, in order

    std::string mailHost;
    std::string lastCmd;
    std::string userName;
    std::string msgText;  // the last message downloaded
    Integer msgIndex = 0;
    Integer msgCount = 0;
    Integer msgLeft = 0;
    Boolean flgDone;
    std::vector<std::string> colMessage;

    net::ReplyReader replies_;
    bool retrieving_ = false;        // started, not yet finished or abandoned
    bool pipelining_ = false;        // this retrieval sends TOP and DELE without waiting
    bool statusJudged_ = false;      // the status line of the TOP reply under way was looked at
    bool quitAtRegularEnd_ = false;  // QUIT went out after the download, not after a failure
    bool deleSent_ = false;          // a DELE went out, so a failure must not send QUIT
    std::vector<bool> mayBeCut_;     // per message: its body reached TOP's 500 lines
    std::optional<Error> popFailure_;
    std::uint64_t popBytes_ = 0;     // bytes received in this retrieval
};

}  // namespace tessaline::pop3
