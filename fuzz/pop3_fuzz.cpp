// The POP3 conversation, pipelined or not, against a server that sends arbitrary bytes, cut
// into arbitrary deliveries (settings: bit 0 FlgDelete, bits 1-2 off, automatic, on, bit 3 RETR
// instead of TOP, bit 4 new messages only, the ids "b" and "known" known, bits 5-6 the log-in:
// USER/PASS, AUTH PLAIN, OAuth 2.0 with a token masked as the password is). Beyond not
// crashing, every run must keep the promises of a retrieval: no DELE once it has failed, no QUIT
// that would commit deletions of a failed retrieval, no command sent while bytes received are
// still unread (they cannot be its reply), no message that the server did not end with its
// terminator, no reply line or message beyond the limits, buffered memory within them, no form
// of the password (as typed, base64, inside a longer base64 text) in anything reported (trace,
// error, outcome), and an end (done or failed) once the server closes. Asked for new messages
// only: UIDL at most once, no TOP, RETR or DELE for a message whose id is known, and an outcome
// whose ids are well formed, one per downloaded message, none of them known.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "common/secret_mask.hpp"
#include "fuzz/check.hpp"
#include "fuzz/server_input.hpp"
#include "pop3/pop3_conversation.hpp"
#include "socket/scripted_network.hpp"
#include "socket/winsock.hpp"

namespace tessaline::fuzzing {
namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

Limits SmallLimits() {
    Limits limits;
    limits.replyLine = 64;
    limits.message = 1024;
    return limits;
}

// The lines of a TOP reply's text (between its status line and the terminator's ".\r\n"), each
// ended by CR LF, LF or CR, split here on their own.
std::vector<std::string_view> TextLines(std::string_view message) {
    std::string_view text = message.substr(message.find("\r\n") + 2);
    text.remove_suffix(std::min(text.size(), kTerminator.size() - 2));
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    return lines;
}

// The body lines of a TOP reply: those after its first empty line, or all of them without one.
std::size_t BodyLineEnds(std::string_view message) {
    std::vector<std::string_view> lines = TextLines(message);
    auto empty = std::find(lines.begin(), lines.end(), std::string_view());
    return empty == lines.end() ? lines.size() : static_cast<std::size_t>(lines.end() - empty - 1);
}

// A positive reply: "+OK" anywhere, in any case, unless it begins with "-ERR".
bool Positive(std::string_view line) {
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return !upper.starts_with("-ERR") && upper.find("+OK") != std::string::npos;
}

// A unique id as a listing may carry it: 1 to 70 characters from "!" to "~".
bool WellFormedUid(std::string_view uid) {
    return !uid.empty() && uid.size() <= 70 && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '!' && c <= '~'; });
}

// The message number of "TOP n 500", "RETR n" or "DELE n"; -1 for any other line.
int NumberIn(const std::string& line) {
    for (std::string_view command : {"TOP ", "RETR ", "DELE "}) {
        if (!line.starts_with(command)) continue;
        const std::size_t end = line.find(' ', command.size());
        return std::stoi(line.substr(command.size(), end - command.size()));
    }
    return -1;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<net::EventLoop> loop = net::ThisThreadLoop();
    const Limits limits = SmallLimits();
    ServerInput input = ParseServerInput(data, size);
    auto network = std::make_shared<net::ScriptedNetwork>();
    network->AddServer(input.script);

    // Longer than "********", and so is each of its base64 forms: masked, a line never grows.
    const std::string password = "secret-word";
    text::SecretMask mask;
    mask.AddSecret(password);
    const int loginBits = (input.settings >> 5) & 3;
    const Pop3Login login = loginBits == 1 ? Pop3Login::plain : loginBits == 2 ? Pop3Login::oauth2 : Pop3Login::user;
    // The token exists only for the OAuth 2.0 log-in; a server cannot quote what it never got.
    const std::string token = login == Pop3Login::oauth2 ? "token-value-42" : "";
    const std::string user = "alice";
    if (login == Pop3Login::plain) mask.AddSent(std::string(1, '\0') + user + '\0' + password);
    if (!token.empty()) {
        mask.AddSecret(token);
        mask.AddSent("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
        mask.AddSent("n,a=" + user + ",\x01" + "auth=Bearer " + token + "\x01\x01");
    }
    std::vector<std::string> tracedMessages;
    const Boolean flgDelete = (input.settings & 1) != 0;
    net::Winsock socket(loop, network, {}, net::Pace(std::chrono::hours(1)));
    std::vector<std::string> sent;
    bool deleSent = false;
    bool marked = false;           // a DELE k was answered positively
    std::deque<int> deles;         // the DELE commands still to be answered
    bool quitAfterMarked = false;  // then QUIT went out: the server may delete the message
    bool uidlSent = false;         // then a multi-line reply other than a message may be the listing
    const bool retr = (input.settings & 8) != 0;
    const bool asksUids = (input.settings & 16) != 0;
    const std::set<std::string> known{"b", "known"};
    pop3::Pop3Conversation* conversation = nullptr;

    auto trace = [&](TraceLine::Direction direction, const std::string& text, bool isMessageText) {
        Require(!mask.Reveals(text), "no form of the password in the trace");
        if (direction == TraceLine::Direction::sent) {
            Require(conversation->BufferedBytes() == 0, "no command goes out while received bytes are unread");
            sent.push_back(text);
            Require(!text.starts_with(retr ? "TOP " : "RETR "), "messages are fetched as the options say");
            if (text == "UIDL") {
                Require(asksUids && !uidlSent, "UIDL once, and only when new messages only are asked for");
                uidlSent = true;
            }
            if (text.starts_with("DELE ")) {
                Require(!conversation->Failure(), "no DELE once the retrieval has failed");
                Require(text != "DELE 0" || (!retr && !asksUids), "DELE 0 only in the default conversation");
                deleSent = true;
                deles.push_back(std::stoi(text.substr(5)));
            }
            if (text == "QUIT" && deleSent) {
                Require(!conversation->Failure(), "no QUIT after DELE in a failed retrieval");
                quitAfterMarked = marked;
            }
            return;
        }
        // A DELE k answered positively: the server deletes message k at the QUIT. The replies
        // come in the order of the DELE commands, pipelined or not.
        if (!deles.empty() && !isMessageText) {
            if (deles.front() > 0 && Positive(text)) marked = true;
            deles.pop_front();
        }
        if (isMessageText) {
            tracedMessages.push_back(text);  // checked against the message itself at the end
        } else if (text.find("\r\n") + 2 < text.size()) {
            // A capability list, held to 16 lines' worth, or once UIDL is out, a listing of ids,
            // held to the size of a message.
            Require(text.size() <= (uidlSent ? limits.message : 16 * limits.replyLine), "a list within its limit");
        } else {
            Require(text.size() <= limits.replyLine + 2, "a reply line within the line limit");
        }
    };
    const int mode = (input.settings >> 1) & 3;
    const Pipelining pipelining = mode == 1 ? Pipelining::automatic : mode == 2 ? Pipelining::on : Pipelining::off;
    pop3::Pop3Fetch fetch{retr ? MessageRetrieval::retr : MessageRetrieval::top,
                          asksUids ? std::optional<std::set<std::string>>(known) : std::nullopt};
    pop3::Pop3Conversation pop(socket, {password, flgDelete}, limits, {trace, {}}, pipelining, {}, fetch,
                               pop3::Pop3Auth{login, true});
    conversation = &pop;
    socket.DataArrival = [&](std::int32_t bytes) {
        pop.wsReceive_DataArrival(bytes);
        const std::size_t bound = std::max(limits.message, limits.replyLine);
        Require(pop.BufferedBytes() <= bound, "buffered bytes within the limits");
        Require(!pop.Done() || pop.BufferedBytes() == 0, "an ended retrieval holds no reply bytes");
    };
    socket.Closed = [&] { pop.wsReceive_Close(); };
    socket.Failed = [&](const net::SocketFailure& failure) { pop.wsReceive_Error(failure); };

    pop.Start("mail.example.com", user, {user, token});
    RunReady(*loop);
    if (!pop.Done()) {
        network->HangUp();
        RunReady(*loop);
    }
    Require(pop.Done(), "the retrieval ends once the server has closed");
    const RetrievalOutcome& outcome = pop.Outcome();
    Require(outcome.state != RetrievalOutcome::State::in_progress, "an ended retrieval has its outcome");
    Require((outcome.state == RetrievalOutcome::State::failed) == pop.Failure().has_value(),
            "the outcome fails exactly when the retrieval failed");
    Require(!pop.Failure() || !mask.Reveals(pop.Failure()->what()), "no form of the password in the error");
    Require(!mask.Reveals(outcome.message), "no form of the password in the outcome");
    for (const RetrievalOutcome::Kept& kept : outcome.kept)
        Require(!mask.Reveals(kept.reason), "no form of the password in why a message was kept");

    Require(!quitAfterMarked || !pop.Failure(), "a retrieval whose QUIT may delete mail hands the mail over");
    // Known messages are left alone: no command names one.
    for (const RetrievalOutcome::Skipped& skipped : outcome.skipped) {
        Require(known.contains(skipped.uid), "a message left alone has a known id");
        for (const std::string& line : sent)
            Require(NumberIn(line) != skipped.message, "no TOP, RETR or DELE for a message whose id is known");
    }
    Require(outcome.uids.empty() || outcome.uids.size() == outcome.numbers.size(), "one id per downloaded message");
    for (const std::string& uid : outcome.uids)
        Require(WellFormedUid(uid) && !known.contains(uid), "a downloaded message's id is well formed and new");
    Require(outcome.uidsUnavailable.empty() || (outcome.uids.empty() && outcome.skipped.empty()),
            "without ids, every message is new");
    std::vector<std::string> messages = pop.TakeMessages();
    Require(messages.size() == tracedMessages.size(), "every message downloaded is traced, once");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Require(messages[i].ends_with(kTerminator), "a message ends with the terminator");
        Require(messages[i].size() <= limits.message, "a message within the size limit");
        Require(input.everything.find(messages[i]) != std::string::npos, "a message is what the server sent");
        Require(tracedMessages[i] == mask.Mask(messages[i]), "a traced message is the message, the password masked");
    }
    if (!pop.Failure()) {
        Require(messages.size() == static_cast<std::size_t>(std::max<int>(pop.MessageCount(), 0)),
                "every message STAT counted (and UIDL did not name as known) was downloaded");
        Require(outcome.numbers.size() == messages.size(), "each downloaded message has its number on the server");
        if (uidlSent && outcome.uidsUnavailable.empty())
            Require(outcome.uids.size() == messages.size(), "ids listed: each downloaded message has one");
        for (const std::string& line : sent) {
            if (!line.starts_with("DELE ") || line == "DELE 0") continue;
            const int k = NumberIn(line);
            const auto row = std::find(outcome.numbers.begin(), outcome.numbers.end(), k);
            Require(row != outcome.numbers.end(), "DELE names a downloaded message");
            const std::string& message = messages[static_cast<std::size_t>(row - outcome.numbers.begin())];
            Require(retr || BodyLineEnds(message) < 500, "DELE never names a message TOP may have cut");
        }
        pop.Finish();
    } else {
        pop.Abandon(Errc::callback_failed, "ended");
    }
    RunReady(*loop);
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
