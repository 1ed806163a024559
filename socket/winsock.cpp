#include "socket/winsock.hpp"

#include <algorithm>
#include <cctype>

namespace tessaline::net {
namespace {

bool SameHostName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string HostPort(const std::string& host, std::int32_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

std::string SocketFailure::Describe() const {
    switch (stage) {
        case FailureStage::resolve: return "cannot resolve " + where + ": " + error.message();
        case FailureStage::connect: return "cannot connect to " + where + ": " + error.message();
        case FailureStage::transfer: return "the connection to " + where + " broke: " + error.message();
        case FailureStage::timeout: {
            auto ms = timeout.count();
            std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            return "no reply from " + where + " within " + span;
        }
    }
    return where + ": " + error.message();
}

Winsock::Winsock(std::shared_ptr<EventLoop> loop, std::shared_ptr<Network> network, std::vector<Route> routes,
                 std::chrono::milliseconds timeout)
    : loop_(std::move(loop)),
      network_(std::move(network)),
      routes_(std::move(routes)),
      timeout_(timeout),
      timer_(loop_->Io()),
      self_(std::make_shared<Winsock*>(this)) {}

Winsock::~Winsock() {
    *self_ = nullptr;
    Drop();
}

std::string Winsock::Where() const { return where_; }

void Winsock::Connect() {
    Drop();
    received_.clear();
    std::string host = RemoteHost;
    auto port = static_cast<std::uint16_t>(RemotePort);
    where_ = HostPort(RemoteHost, RemotePort);
    for (const Route& route : routes_) {
        if (route.fromPort == port && SameHostName(route.fromHost, host)) {
            host = route.toHost;
            port = route.toPort;
            where_ += " (routed to " + HostPort(host, port) + ")";
            break;
        }
    }
    link_ = network_->Open(loop_->Io(), host, port, *this);
    ArmTimer();
}

// Data sent while the socket reports an arrival goes out in one write when the handler is done;
// data sent at any other time goes out at once.
void Winsock::SendData(std::string_view data) {
    if (!link_) return;
    link_->Send(std::string(data));
    if (!reportingArrival_) link_->Flush();
    ArmTimer();
}

void Winsock::GetData(std::string& data) {
    data = std::move(received_);
    received_.clear();
}

void Winsock::Close() {
    Drop();
    received_.clear();
}

void Winsock::StopTimer() { deadlineActive_ = false; }

void Winsock::Drop() {
    StopTimer();
    if (link_) {
        link_->Close();
        link_.reset();
    }
}

void Winsock::LinkData(std::string_view bytes) {
    received_.append(bytes);
    ArmTimer();
    if (!DataArrival) return;
    // The handler may close this socket, connect it anew, or destroy it with its control.
    struct FlushWhenDone {
        std::shared_ptr<Link> link;
        std::weak_ptr<Winsock*> alive;
        ~FlushWhenDone() {
            link->Flush();
            auto socket = alive.lock();
            if (!socket || !*socket) return;
            (*socket)->reportingArrival_ = false;
            if ((*socket)->link_ && (*socket)->link_ != link) (*socket)->link_->Flush();
        }
    } flushWhenDone{link_, self_};
    reportingArrival_ = true;
    DataArrival(static_cast<std::int32_t>(std::min<std::size_t>(received_.size(), INT32_MAX)));
}

void Winsock::LinkClosedByPeer() {
    StopTimer();
    link_.reset();
    if (Closed) Closed();
}

void Winsock::LinkFailed(FailureStage stage, std::error_code error) {
    Drop();
    if (Failed) Failed(SocketFailure{stage, error, where_, timeout_});
}

// Activity only moves the deadline; one timer wait wakes up when the earliest possible deadline
// comes and looks again. A busy connection, or the next connection, costs no timer operation.
void Winsock::ArmTimer() {
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    deadlineActive_ = true;
    if (timerRunning_) return;
    timerRunning_ = true;
    WaitForDeadline();
}

void Winsock::WaitForDeadline() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = std::weak_ptr<Winsock*>(self_)](std::error_code ec) {
        auto alive = self.lock();
        if (ec || !alive || !*alive) return;
        Winsock* socket = *alive;
        if (!socket->deadlineActive_) {
            socket->timerRunning_ = false;
            return;
        }
        if (std::chrono::steady_clock::now() < socket->deadline_) return socket->WaitForDeadline();
        socket->timerRunning_ = false;
        socket->deadlineActive_ = false;
        socket->TimerExpired();
    });
}

// The connection stays up: the control may still say QUIT before it closes.
void Winsock::TimerExpired() {
    if (Failed) Failed(SocketFailure{FailureStage::timeout, asio::error::timed_out, where_, timeout_});
}

}  // namespace tessaline::net
