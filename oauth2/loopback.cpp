#include "oauth2/loopback.hpp"

#include <algorithm>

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
constexpr std::size_t kLongestHead = 16 * 1024;
constexpr int kOtherRequests = 20;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

enum class Readiness { readable, late, cancelled };

// Waits until `fd` is readable, the deadline passes or the sign-in is cancelled, whichever
// comes first; a cancellation wins over data that came at the same moment.
Readiness ReadableBefore(int fd, Clock::time_point deadline, const Cancellation* cancel) {
    for (;;) {
        pollfd wanted[2] = {{fd, POLLIN, 0}, {cancel ? cancel->Descriptor() : -1, POLLIN, 0}};
        const int ready = poll(wanted, 2, MillisecondsUntil(deadline));
        if (cancel && cancel->Cancelled()) return Readiness::cancelled;
        if (ready > 0) return Readiness::readable;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && Clock::now() < deadline) continue;  // a wait longer than poll's slice
        return Readiness::late;
    }
}

// The request head, up to its empty line; what came where the connection ended, took too long
// or the sign-in was cancelled.
std::string ReadHead(int fd, Clock::time_point deadline, const Cancellation* cancel) {
    std::string head;
    char buffer[2048];
    while (head.size() < kLongestHead && head.find("\r\n\r\n") == std::string::npos) {
        if (ReadableBefore(fd, deadline, cancel) != Readiness::readable) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

void SendAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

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

void Respond(int fd, int status, const std::string& text) {
    const std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tessaline</title></head>"
                             "<body><p>" + HtmlEscaped(text) + "</p></body></html>\n";
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace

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
    if (question == std::string_view::npos) return request;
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
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw Failure(Failure::Kind::failed, std::string("no socket for the sign-in: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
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

CallbackRequest LoopbackListener::Wait(Clock::time_point deadline, const Answer& answer, const Cancellation* cancel) {
    for (int other = 0; listener_ >= 0 && other <= kOtherRequests; ++other) {
        if (ReadableBefore(listener_, deadline, cancel) != Readiness::readable) break;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A request head takes a moment at most; a connection that sends nothing does not hold
        // the sign-in for long.
        const auto headDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(10));
        const CallbackRequest request = ParseCallbackRequest(ReadHead(connection, headDeadline, cancel));
        if (cancel && cancel->Cancelled()) {
            close(connection);
            break;
        }
        if (!request.complete || !request.callback) {
            Respond(connection, 404, "Nothing here.");
            close(connection);
            continue;
        }
        const auto [status, text] = answer(request);
        Respond(connection, status, text);
        close(connection);
        Close();
        return request;
    }
    Close();
    if (cancel) cancel->ThrowIfCancelled();
    throw Failure(Failure::Kind::network, "the browser did not come back to " + RedirectUri() + " in time");
}

}  // namespace tessaline::oauth2
