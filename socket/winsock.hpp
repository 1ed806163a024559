#pragma once
// The TCP socket control the mail conversations run on: set RemoteHost and RemotePort, Connect,
// then SendData and GetData; it raises DataArrival when bytes arrive and Closed when the server
// closes the connection. One byte is one character, NUL included.
//
// Beyond a plain socket control it also raises Failed: when the name does not resolve, the
// connection cannot be made or breaks, or nothing arrives within the time-out. The time-out runs
// from Connect and starts again with every SendData and every arrival.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>

#include <tessaline/options.hpp>

#include "socket/event_loop.hpp"
#include "socket/network.hpp"

namespace tessaline::net {

struct SocketFailure {
    FailureStage stage;
    std::error_code error;
    std::string where;  // "mail.example.com:110", with the route it took if it was routed
    std::chrono::milliseconds timeout{};

    // "cannot connect to mail.example.com:110: Connection refused" and the like.
    std::string Describe() const;
};

class Winsock final : private LinkEvents {
public:
    // The socket keeps its loop alive for as long as it exists.
    Winsock(std::shared_ptr<EventLoop> loop, std::shared_ptr<Network> network, std::vector<Route> routes,
            std::chrono::milliseconds timeout);
    ~Winsock();
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

    std::string RemoteHost;
    std::int32_t RemotePort = 0;

    void Connect();
    void SendData(std::string_view data);
    // Moves every byte received and not yet read into data.
    void GetData(std::string& data);
    void Close();
    bool IsConnected() const noexcept { return link_ != nullptr; }

    // "mail.example.com:110", or "mail.example.com:110 (routed to 127.0.0.1:1110)".
    std::string Where() const;

    std::function<void(std::int32_t bytesTotal)> DataArrival;
    std::function<void()> Closed;
    std::function<void(const SocketFailure&)> Failed;

private:
    void LinkData(std::string_view bytes) override;
    void LinkClosedByPeer() override;
    void LinkFailed(FailureStage stage, std::error_code error) override;

    void ArmTimer();
    void WaitForDeadline();
    void StopTimer();
    void TimerExpired();
    void Drop();

    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<Network> network_;
    std::vector<Route> routes_;
    std::chrono::milliseconds timeout_;
    asio::steady_timer timer_;
    std::shared_ptr<Link> link_;
    std::string received_;
    std::string where_;
    bool reportingArrival_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool deadlineActive_ = false;  // a connection is waiting for something
    bool timerRunning_ = false;    // a timer wait is under way
    std::shared_ptr<Winsock*> self_;  // lets a late timer handler see that the socket is gone
};

}  // namespace tessaline::net
