#pragma once
// What a socket connects through: the real network, or a scripted one in tests. A Link is one
// TCP connection; it reports to its LinkEvents through the event loop, never from inside a call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>

namespace tessaline::net {

enum class FailureStage { resolve, connect, transfer, timeout, too_slow, deadline };

class LinkEvents {
public:
    virtual void LinkData(std::string_view bytes) = 0;
    virtual void LinkClosedByPeer() = 0;
    virtual void LinkFailed(FailureStage stage, std::error_code error) = 0;

protected:
    ~LinkEvents() = default;
};

class Link {
public:
    virtual ~Link() = default;
    // Queues bytes to go out after all earlier data of this link.
    virtual void Send(std::string bytes) = 0;
    // Puts what Send queued on the wire, as one write where it can.
    virtual void Flush() = 0;
    // No event reaches the LinkEvents after this returns. Data already given to Send still goes
    // out before the connection closes.
    virtual void Close() = 0;
};

class Network {
public:
    virtual ~Network() = default;
    // Starts resolving and connecting, and returns at once.
    virtual std::shared_ptr<Link> Open(asio::io_context& loop, const std::string& host,
                                       std::uint16_t port, LinkEvents& events) = 0;
};

// TCP through the system resolver.
std::shared_ptr<Network> RealNetwork();

}  // namespace tessaline::net
