#pragma once
// The TCP socket control the mail conversations run on: set RemoteHost and RemotePort, Connect,
// then SendData and GetData; it raises DataArrival when bytes arrive and Closed when the server
// closes the connection. One byte is one character, NUL included.
//
// Beyond a plain socket control it also raises Failed: when the name does not resolve, the
// connection cannot be made or breaks, nothing arrives within the time-out (which runs from
// Connect and starts again with every SendData and every arrival), a reply arrives slower than
// the low-speed limit, the call's deadline passes, or a TLS handshake fails. The time-out and the
// low-speed limit leave out the time the socket's own DataArrival handler runs (and host code
// it calls): nothing is read from the connection meanwhile. The deadline counts everything.
//
// TLS: with Tls set, Connect makes the connection secure from its first byte; StartTls upgrades
// a plain connection (after the server's go-ahead for STARTTLS or STLS) and raises TlsReady once
// the handshake is done. The certificate is checked against RemoteHost, the name the
// conversation dialled, whatever route the connection takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>

#include <tessaline/options.hpp>

#include "socket/event_loop.hpp"
#include "socket/network.hpp"

namespace tessaline::net {

// How long the socket waits, and how slowly a reply may come.
struct Pace {
    Pace(std::chrono::milliseconds idle) : timeout(idle) {}  // NOLINT: implicit by design
    Pace(std::chrono::milliseconds idle, std::uint32_t bytesPerSecond, std::chrono::milliseconds period)
        : timeout(idle), lowSpeedLimit(bytesPerSecond), lowSpeedTime(period) {}

    std::chrono::milliseconds timeout;
    std::uint32_t lowSpeedLimit = 0;  // bytes a second; 0: no low-speed limit
    std::chrono::milliseconds lowSpeedTime{60000};
};

struct SocketFailure {
    FailureStage stage;
    std::error_code error;
    std::string where;  // "mail.example.com:110", with the route it took if it was routed
                        // and the proxy it went through
    std::string reason; // the link's own words where the error says too little (a proxy's refusal)
    Pace pace;
    std::chrono::milliseconds deadline{};

    // "cannot connect to mail.example.com:110: Connection refused" and the like.
    std::string Describe() const;
};

class Winsock final : private LinkEvents {
public:
    using Clock = std::chrono::steady_clock;

    // The socket keeps its loop alive for as long as it exists.
    Winsock(std::shared_ptr<EventLoop> loop, std::shared_ptr<Network> network, std::vector<Route> routes, Pace pace);
    ~Winsock();
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

    std::string RemoteHost;
    std::int32_t RemotePort = 0;
    // Set: the next Connect speaks TLS from the first byte.
    std::optional<TlsSettings> Tls;

    // The next Connect's conversation fails when it is still under way `after` from now.
    void SetDeadline(std::optional<std::chrono::milliseconds> after);
    void Connect();
    // Upgrades the connection to TLS; TlsReady or Failed follows. The handshake must end within
    // the time-out, which starts again here.
    void StartTls(const TlsSettings& settings);
    void SendData(std::string_view data);
    // What SendData gave while an arrival is reported goes out when its handler returns, so that
    // the commands of one arrival leave in one write; this puts it on the wire now, for a handler
    // that has sent all it will and has work of its own left.
    void Flush();
    // The host's own work since `began` (a message handed to its store) held up the reading:
    // that time tells nothing about the server, so the time-out starts again now and the reply's
    // speed is measured without it. The deadline counts it all the same.
    void HostWorkedSince(Clock::time_point began);
    // Moves every byte received and not yet read into data.
    void GetData(std::string& data);
    void Close();
    bool IsConnected() const noexcept { return link_ != nullptr; }
    // The TLS session's protocol and cipher once TlsReady has come; empty otherwise.
    std::string TlsSession() const { return link_ ? link_->TlsSession() : std::string(); }

    // "mail.example.com:110", or "mail.example.com:110 (routed to 127.0.0.1:1110)", and through
    // a proxy "mail.example.com:110 (through the proxy socks5h://127.0.0.1:1080)".
    std::string Where() const;

    std::function<void(std::int32_t bytesTotal)> DataArrival;
    std::function<void()> Closed;
    std::function<void(const SocketFailure&)> Failed;
    std::function<void()> TlsReady;

private:
    void LinkData(std::string_view bytes) override;
    void LinkClosedByPeer() override;
    void LinkFailed(FailureStage stage, std::error_code error) override;
    void LinkTlsReady() override;

    void ReportEnded();
    bool ReadingPaused() const noexcept;
    void ArmTimer();
    Clock::time_point NextCheck() const;
    void WaitForNextCheck();
    void WaitUntil(Clock::time_point when);
    void Check();
    void StopTimer();
    void Fail(FailureStage stage, std::error_code error, std::string reason = {});
    void Drop();

    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<Network> network_;
    std::vector<Route> routes_;
    Pace pace_;
    asio::steady_timer timer_;
    std::shared_ptr<Link> link_;
    std::string received_;
    std::string where_;
    bool reportingArrival_ = false;
    // The connection whose arrival is being reported, outermost report only: nothing is read
    // from it until the report ends, which began at reportBegan_.
    const Link* reportedLink_ = nullptr;
    Clock::time_point reportBegan_;

    // Activity only moves these; one timer wait wakes up at the earliest of them and looks again.
    bool watching_ = false;            // a connection is waiting for something
    bool timerRunning_ = false;        // a timer wait is under way
    Clock::time_point idleUntil_;      // the time-out
    std::optional<std::chrono::milliseconds> deadlineAfter_;
    std::optional<Clock::time_point> deadline_;
    bool replyUnderWay_ = false;       // bytes have come since the last SendData
    Clock::time_point replyWindowStart_;
    std::uint64_t replyWindowBytes_ = 0;

    std::shared_ptr<Winsock*> self_;  // lets a late timer handler see that the socket is gone
};

}  // namespace tessaline::net
