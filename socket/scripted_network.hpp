#pragma once
// A network made of scripted servers, for tests: each connection the control opens gets the next
// script, which says what the server sends and when. Every piece of a reply arrives as its own
// delivery through the event loop, so a test decides exactly how a reply is cut. No ports, no
// sleeps; every byte the control sends is recorded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socket/network.hpp"

namespace tessaline::net {

struct ScriptStep {
    // The line (without CR LF) whose arrival makes the server act; "" for the connection itself.
    std::string after;
    // Delivered in this order, one delivery each.
    std::vector<std::string> reply;
    // What the server does once the reply is out.
    // truncate: the TLS connection ends without a close notice.
    enum class Then { wait, close, reset, truncate } then = Then::wait;
    // Runs on the loop just before the reply is delivered, like a host event during the wait.
    std::function<void()> before;
    // The step answers whatever line comes next, not only `after`.
    bool afterAnyLine = false;
    // The time between two deliveries of the reply (and before the close or reset): a server
    // that trickles. Zero: one right after the other.
    std::chrono::milliseconds pause{0};
};

// TLS is modelled, not spoken: StartTls records where in the conversation the upgrade began and
// reports the handshake done (or failed with `tlsFailure`), and the conversation goes on in plain
// text. A byte that arrives while the handshake is under way fails it, as it would on a real
// connection, where that byte would be read as a TLS record.
struct Script {
    enum class Connect { accept, unknown_host, refuse } connect = Connect::accept;
    std::vector<ScriptStep> steps;
    std::error_code tlsFailure;  // set: every handshake fails with it
};

class ScriptedNetwork final : public Network {
public:
    struct Connection {
        std::string host;
        std::uint16_t port = 0;
        std::string received;       // every byte the control sent, in order
        std::vector<std::string> writes;  // the same bytes as they were flushed, one write each
        bool closedByClient = false;
        // One entry per StartTls: how many bytes the control had sent when it began, the name it
        // checks the certificate against, and the settings.
        struct Upgrade {
            std::size_t at = 0;
            std::string serverName;
            TlsSettings settings;
        };
        std::vector<Upgrade> upgrades;
    };

    // Scripts serve connections in the order they are opened; a connection beyond the last
    // script is refused.
    void AddServer(Script script) { scripts_.push_back(std::move(script)); }

    const std::vector<std::shared_ptr<Connection>>& Connections() const { return connections_; }
    // What the control sent on connection i, as text.
    const std::string& Sent(std::size_t i = 0) const { return connections_.at(i)->received; }

    // Every connection still open is closed by its server, as if its script ended that way.
    void HangUp();

    std::shared_ptr<Link> Open(asio::io_context& loop, const std::string& host, std::uint16_t port,
                               LinkEvents& events) override;

private:
    std::deque<Script> scripts_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::function<void()>> hangUps_;
};

// Splits every delivery of the script into single bytes: the hardest way a reply can arrive.
Script SplitIntoBytes(Script script);
// Cuts the whole reply of step `step` at byte `at` into two deliveries.
Script CutReply(Script script, std::size_t step, std::size_t at);

}  // namespace tessaline::net
