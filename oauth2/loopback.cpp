/*
 * Receives the browser's redirect at the end of a sign-in, with just enough HTTP to read a GET
 * request and answer it with a small page. The constructor binds the port, so the redirect address
 * is known before Wait runs. Wait is a single-threaded poll loop over the listener, the cancel
 * descriptor and the open connections: ReadMore collects a request head, ParseCallbackRequest
 * takes it apart, and the request whose state matches goes to the answer callback, which chooses
 * the page. Once Wait has returned a request or given up, the listener is closed, so each object
 * serves one sign-in.
 */
#include "oauth2/loopback.hpp"

#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oauth2/cancel.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/url.hpp"

namespace tessaline::oauth2 {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the memory a connection can take. The size is tested after each read of at most 2048
// bytes, so a head can end up to 2047 bytes above it.
constexpr std::size_t kLongestHead = 16 * 1024;

// Rounds up, because 0.4 ms rounded down to 0 would make poll return at once and the loop spin
// until the deadline. A past deadline gives 0, as poll takes a negative time-out for no time-out.
// The cap keeps the cast within int; Wait simply polls again after it.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// MSG_NOSIGNAL turns a connection the browser has closed into an error instead of a SIGPIPE that
// could end the process. Any error but EINTR, a full send buffer included, drops the rest of the
// page, so a peer that does not read cannot hold up Wait.
void SendAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// One pass over the input, so the ampersand of an inserted entity is not escaped again.
std::string HtmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Leaves the descriptor open; the caller closes it. The length is taken from the finished body,
// after escaping, and in bytes, as Content-Length requires.
void Respond(int fd, int status, const std::string& text) {
    const std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tessaline</title></head>"
                             "<body><p>" + HtmlEscaped(text) + "</p></body></html>\n";
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}


// A connection whose request head is being read, and until when it may take.
struct Reading {
    int fd;
    // Fixed when the connection is accepted; bytes that arrive later do not extend it, so a slow
    // sender cannot stay by trickling.
    Clock::time_point until;
    std::string head;
};

// The connections read at once: at most LoopbackListener::kConnections, each for a short time,
// so that one that sends nothing (a browser's spare connection, or another process) holds up no
// other. A new connection beyond the cap closes the oldest.
struct Connections {
    std::vector<Reading> all;  // oldest first

    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() { CloseAll(); }

    // Takes over the descriptor. Room is made before the new entry goes in, so the cap is not
    // exceeded even for a moment.
    void Add(int fd, Clock::time_point until) {
        if (all.size() >= LoopbackListener::kConnections) DropOldest();
        all.push_back({fd, until, {}});
    }
    // Needs at least one connection; Wait tests for that before it calls this.
    void DropOldest() {
        close(all.front().fd);
        all.erase(all.begin());
    }
    // The predicate also closes the descriptor, which works because erase_if applies it exactly
    // once to each element.
    void DropThoseOutOfTime(Clock::time_point now) {
        std::erase_if(all, [now](const Reading& reading) {
            if (reading.until > now) return false;
            close(reading.fd);
            return true;
        });
    }
    // With no connection open this is the largest time point, so the minimum taken in Wait falls
    // back to its own deadline.
    Clock::time_point Earliest() const {
        Clock::time_point earliest = Clock::time_point::max();
        for (const Reading& reading : all) earliest = std::min(earliest, reading.until);
        return earliest;
    }
    void CloseAll() {
        for (const Reading& reading : all) close(reading.fd);
        // Emptied so that the destructor, which runs after an explicit call too, closes no
        // descriptor twice.
        all.clear();
    }
};

// Reads what has come on a connection; true once it has said all it will: its head is whole
// (or as long as a head may be), or it ended.
bool ReadMore(Reading& reading) {
    char buffer[2048];
    for (;;) {
        const ssize_t n = recv(reading.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // The socket does not block, so this means that everything received so far has been read;
        // the head is kept for the next round.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // The peer closed or the connection broke before the blank line, so the parser will find
        // the head incomplete.
        if (n <= 0) return true;
        reading.head.append(buffer, static_cast<std::size_t>(n));
        // Searches the whole head, not just the new bytes, as the blank line may be split between
        // two reads.
        if (reading.head.size() >= kLongestHead || reading.head.find("\r\n\r\n") != std::string::npos) return true;
    }
}

}  // namespace

// Looks at the request line alone. "GET /callback?code=abc&state=xyz HTTP/1.1" has its question
// mark at index 9 of the target, which leaves "code=abc&state=xyz" to be parsed. An early return
// before callback is set makes Wait answer 404.
CallbackRequest ParseCallbackRequest(std::string_view head) {
    CallbackRequest request;
    request.complete = head.find("\r\n\r\n") != std::string_view::npos;
    const std::string_view line = head.substr(0, head.find("\r\n"));
    constexpr std::string_view kMethod = "GET ";
    // A request line holds no control character: a bare CR or LF in it is no request of a browser.
    if (!line.starts_with(kMethod) ||
        std::any_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return request;
    const std::size_t targetEnd = line.find(' ', kMethod.size());
    if (targetEnd == std::string_view::npos || !line.substr(targetEnd + 1).starts_with("HTTP/1.")) return request;
    const std::string_view target = line.substr(kMethod.size(), targetEnd - kMethod.size());
    const std::size_t question = target.find('?');
    if (target.substr(0, question) != "/callback") return request;
    request.callback = true;
    // Still a callback, but with an empty state, so Wait answers 400 and counts it among those
    // with another state.
    if (question == std::string_view::npos) return request;
    // Without a fragment, find gives npos and the length stays far beyond the end, which substr
    // cuts to what is there. A '#' before the question mark cannot get here, as the path would not
    // have matched.
    const std::string_view query = target.substr(question + 1, target.find('#') - question - 1);
    const auto fields = ParseForm(query);
    auto field = [&fields](const char* name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    };
    request.code = field("code");
    request.state = field("state");
    request.issuer = field("iss");
    request.error = field("error");
    request.errorDescription = field("error_description");
    return request;
}

LoopbackListener::LoopbackListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw Failure(Failure::Kind::failed, std::string("no socket for the sign-in: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads back which.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied before Close, whose own call may overwrite errno. Close is needed here because no
        // destructor runs for an object whose constructor throws.
        const std::string why = std::strerror(errno);
        Close();
        throw Failure(Failure::Kind::failed, "cannot listen on 127.0.0.1 for the sign-in: " + why);
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { Close(); }

void LoopbackListener::Close() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

CallbackRequest LoopbackListener::Wait(Clock::time_point deadline, const std::string& state, const Answer& answer,
                                       const Cancellation* cancel) {
    Connections open;
    // The first counts every request answered with 404 or 400, the second only those with a wrong
    // state, for the message at the end. Connections dropped for being slow count in neither.
    int turnedAway = 0, otherStates = 0;
    std::string cannotAccept;
    while (listener_ >= 0 && turnedAway < kTurnedAway) {
        open.DropThoseOutOfTime(Clock::now());
        if (Clock::now() >= deadline) break;
        const Clock::time_point wake = std::min(deadline, open.Earliest());
        // Slot 0 is the listener and slot 1 the cancel descriptor, where poll ignores a -1;
        // connection i therefore sits at i + 2.
        std::vector<pollfd> wanted = {{listener_, POLLIN, 0}, {cancel ? cancel->Descriptor() : -1, POLLIN, 0}};
        for (const Reading& reading : open.all) wanted.push_back({reading.fd, POLLIN, 0});
        const int ready = poll(wanted.data(), wanted.size(), MillisecondsUntil(wake));
        // Tested before any connection is read, so a cancel wins over a redirect that arrived in
        // the same wake.
        if (cancel && cancel->Cancelled()) break;
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // The connections that have said all they will: the head came, or the connection ended.
        for (std::size_t i = open.all.size(); i-- > 0;) {
            // Going from the last to the first, an erase moves only entries already handled, so
            // the remaining ones still match their poll slots. New connections are accepted after
            // this loop for the same reason.
            if (wanted[i + 2].revents == 0 || !ReadMore(open.all[i])) continue;
            const int fd = open.all[i].fd;
            const CallbackRequest request = ParseCallbackRequest(open.all[i].head);
            // From here on the descriptor belongs to this loop body, which has to close it on
            // every way out.
            open.all.erase(open.all.begin() + static_cast<std::ptrdiff_t>(i));
            if (!request.complete || !request.callback) {
                Respond(fd, 404, "Nothing here.");
            } else if (request.state.empty() || request.state != state) {
                // Not the answer to this sign-in: perhaps a page that guessed the port, perhaps an
                // earlier sign-in's redirect. The real one may still come.
                Respond(fd, 400, "This is not the answer to the sign-in under way: its state does not match. "
                                 "The sign-in goes on.");
                ++otherStates;
            } else {
                std::pair<int, std::string> page;
                try {
                    page = answer(request);
                } catch (...) {
                    close(fd);
                    throw;
                }
                Respond(fd, page.first, page.second);
                close(fd);
                // Closed before the return, so no later connection is accepted; the destructor of
                // open closes the others still being read.
                Close();
                return request;
            }
            close(fd);
            ++turnedAway;
        }
        if (wanted[0].revents != 0) {
            // One connection per round is enough: poll reports the listener again while more are
            // queued.
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                open.Add(fd, std::min(deadline, Clock::now() + kHeadTime));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                // No descriptor to be had (EMFILE, say): the oldest connection makes room, as the
                // one waiting may be the browser's; with none to close the wait cannot go on.
                if (open.all.empty()) {
                    cannotAccept = std::strerror(errno);
                    break;
                }
                // Frees a descriptor; the connection still queued wakes the next poll, and the
                // accept is tried again.
                open.DropOldest();
            }
        }
    }
    open.CloseAll();
    Close();
    // Comes before the other reasons, so a sign-in that was called off is reported as such even
    // where another limit was reached too.
    if (cancel) cancel->ThrowIfCancelled();
    if (!cannotAccept.empty())
        throw Failure(Failure::Kind::failed, "cannot take the browser's connection for the sign-in: " + cannotAccept);
    // The count can pass the limit, since one round may turn several requests away before the loop
    // tests it again.
    if (turnedAway >= kTurnedAway)
        throw Failure(Failure::Kind::network, "the sign-in was given up: " + std::to_string(turnedAway) + " requests to " +
                                                  RedirectUri() + " were not its answer");
    throw Failure(Failure::Kind::network,
                  "the browser did not come back to " + RedirectUri() + " in time" +
                      (otherStates == 0 ? std::string()
                                        : " (" + std::to_string(otherStates) + " request" + (otherStates == 1 ? "" : "s") +
                                              " with another state " + (otherStates == 1 ? "was" : "were") + " turned away)"));
}

}  // namespace tessaline::oauth2
