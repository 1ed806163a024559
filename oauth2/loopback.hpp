#pragma once
// The loopback redirect of a native app's sign-in (RFC 8252): a listener on 127.0.0.1 on a
// free port that waits for the browser's request to /callback with the sign-in's state, answers
// it with a small page and closes. Any local process or web page can reach the port: a request
// with another state (or none) is turned away with an error page and the wait goes on, and the
// listener serves several connections at once, so that one that sends nothing holds up no other.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaline::oauth2 {

class Cancellation;

// What the browser brought to the listener.
struct CallbackRequest {
    bool complete = false;  // a whole request head (up to the empty line) was read
    bool callback = false;  // GET /callback?...
    std::string code;
    std::string state;
    std::string issuer;  // iss (RFC 9207), where the server adds it
    std::string error;
    std::string errorDescription;
};

// Reads a request head: "GET /callback?code=...&state=... HTTP/1.1" and its header lines. Any
// other method or path is no callback; the fields are percent-decoded.
CallbackRequest ParseCallbackRequest(std::string_view head);

class LoopbackListener {
public:
    // Listens on 127.0.0.1 on a port the system picks; throws Failure where it cannot.
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Port() const { return port_; }
    std::string RedirectUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

    // Waits until `deadline` for the request to /callback that carries `state`. Other requests
    // (a browser's favicon, say) get 404, a callback with another state or none gets 400, and
    // the wait goes on, for at most kTurnedAway of them. Up to kConnections connections are read
    // at once, each for at most kHeadTime; a new one beyond that closes the oldest. `answer`
    // gives the page for the callback request: its status and text. Then the listener closes.
    // Failure::network when no callback came in time. With `cancel`, its Cancel() ends the wait
    // at once (requests half read included): the listener closes and Cancelled is thrown.
    using Answer = std::function<std::pair<int, std::string>(const CallbackRequest&)>;
    CallbackRequest Wait(std::chrono::steady_clock::time_point deadline, const std::string& state, const Answer& answer,
                         const Cancellation* cancel = nullptr);

    static constexpr std::size_t kConnections = 8;
    static constexpr std::chrono::seconds kHeadTime{5};
    static constexpr int kTurnedAway = 1000;

private:
    void Close();
    int listener_ = -1;
    int port_ = 0;
};

}  // namespace tessaline::oauth2
