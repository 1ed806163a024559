#include "socket/winsock.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <asio/ssl/error.hpp>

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

std::string Span(std::chrono::milliseconds span) {
    auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What the link adds to a failure, after the failure's own words.
std::string Because(const std::string& reason) { return reason.empty() ? std::string() : " (" + reason + ")"; }

}  // namespace

std::string SocketFailure::Describe() const {
    switch (stage) {
        case FailureStage::resolve: return "cannot resolve " + where + ": " + error.message() + Because(reason);
        case FailureStage::connect: return "cannot connect to " + where + ": " + error.message() + Because(reason);
        case FailureStage::proxy: return "cannot connect to " + where + ": " + (reason.empty() ? error.message() : reason);
        case FailureStage::transfer:
            if (error == asio::ssl::error::stream_truncated)
                return "the connection to " + where + " broke: the server ended TLS without a close notice";
            return "the connection to " + where + " broke: " + error.message();
        case FailureStage::tls: return "the secure connection to " + where + " failed: " + error.message() + Because(reason);
        case FailureStage::timeout: return "no reply from " + where + " within " + Span(pace.timeout) + Because(reason);
        case FailureStage::too_slow:
            return where + " sent its reply slower than " + std::to_string(pace.lowSpeedLimit) + " bytes a second for " +
                   Span(pace.lowSpeedTime);
        case FailureStage::deadline: return "the conversation with " + where + " did not end within " + Span(deadline);
    }
    return where + ": " + error.message();
}

Winsock::Winsock(std::shared_ptr<EventLoop> loop, std::shared_ptr<Network> network, std::vector<Route> routes,
                 Pace pace)
    : loop_(std::move(loop)),
      network_(std::move(network)),
      routes_(std::move(routes)),
      pace_(pace),
      timer_(loop_->Io()),
      self_(std::make_shared<Winsock*>(this)) {}

Winsock::~Winsock() {
    *self_ = nullptr;
    Drop();
}

std::string Winsock::Where() const { return where_; }

void Winsock::SetDeadline(std::optional<std::chrono::milliseconds> after) { deadlineAfter_ = after; }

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
    deadline_.reset();
    if (deadlineAfter_) deadline_ = Clock::now() + *deadlineAfter_;
    replyUnderWay_ = false;
    link_ = network_->Open(loop_->Io(), host, port, *this);
    if (const std::string via = link_->Via(); !via.empty()) where_ += " (through " + via + ")";
    if (Tls) link_->StartTls(*Tls, RemoteHost);
    link_->Begin();
    ArmTimer();
}

void Winsock::StartTls(const TlsSettings& settings) {
    if (!link_) return;
    link_->StartTls(settings, RemoteHost);
    replyUnderWay_ = false;
    ArmTimer();
}

void Winsock::LinkTlsReady() {
    replyUnderWay_ = false;
    ArmTimer();
    if (TlsReady) TlsReady();
}

// Data sent while the socket reports an arrival goes out in one write when the handler is done;
// data sent at any other time goes out at once.
void Winsock::SendData(std::string_view data) {
    if (!link_) return;
    link_->Send(std::string(data));
    if (!reportingArrival_) link_->Flush();
    replyUnderWay_ = false;  // what comes next is the answer to this
    ArmTimer();
}

void Winsock::Flush() {
    if (link_) link_->Flush();
}

void Winsock::GetData(std::string& data) {
    data = std::move(received_);
    received_.clear();
}

void Winsock::Close() {
    Drop();
    received_.clear();
}

void Winsock::StopTimer() { watching_ = false; }

void Winsock::Drop() {
    StopTimer();
    if (link_) {
        link_->Close();
        link_.reset();
    }
}

void Winsock::LinkData(std::string_view bytes) {
    received_.append(bytes);
    if (!replyUnderWay_) {
        replyUnderWay_ = true;
        replyWindowStart_ = Clock::now();
        replyWindowBytes_ = 0;
    }
    replyWindowBytes_ += bytes.size();
    ArmTimer();
    if (!DataArrival) return;
    // The handler may close this socket, connect it anew, or destroy it with its control.
    struct FlushWhenDone {
        std::shared_ptr<Link> link;
        std::weak_ptr<Winsock*> alive;
        bool outermost;
        ~FlushWhenDone() {
            link->Flush();
            auto socket = alive.lock();
            if (!socket || !*socket) return;
            (*socket)->reportingArrival_ = false;
            if ((*socket)->link_ && (*socket)->link_ != link) (*socket)->link_->Flush();
            if (outermost) (*socket)->ReportEnded();
        }
    } flushWhenDone{link_, self_, !reportedLink_};
    if (!reportedLink_) {
        reportedLink_ = link_.get();
        reportBegan_ = Clock::now();
    }
    reportingArrival_ = true;
    DataArrival(static_cast<std::int32_t>(std::min<std::size_t>(received_.size(), INT32_MAX)));
}

// Nothing was read from the connection while its arrival was reported (the next read starts
// when the report is done), so that time tells nothing about the server: the time-out starts
// again now, and the reply's speed is measured without it. A check that found the report still
// under way waits no longer than that; the deadline counted the report all the same.
void Winsock::ReportEnded() {
    const Link* reported = std::exchange(reportedLink_, nullptr);
    if (link_.get() != reported) return;
    HostWorkedSince(reportBegan_);
}

void Winsock::HostWorkedSince(Clock::time_point began) {
    if (!link_ || !watching_) return;
    if (replyUnderWay_) replyWindowStart_ += Clock::now() - std::max(replyWindowStart_, began);
    ArmTimer();
}

void Winsock::LinkClosedByPeer() {
    StopTimer();
    link_.reset();
    if (Closed) Closed();
}

void Winsock::LinkFailed(FailureStage stage, std::error_code error) {
    std::string reason = link_ ? link_->FailureReason() : std::string();
    Drop();
    Fail(stage, error, std::move(reason));
}

// The connection stays up on a time-out: the control may still say QUIT before it closes.
void Winsock::Fail(FailureStage stage, std::error_code error, std::string reason) {
    if (Failed)
        Failed(SocketFailure{stage, error, where_, std::move(reason), pace_,
                             deadlineAfter_.value_or(std::chrono::milliseconds{})});
}

// A timer wait under way that wakes up later than the new earliest check (a reply began whose
// speed is checked before the time-out runs out, a deadline nearer than it) is brought forward.
void Winsock::ArmTimer() {
    idleUntil_ = Clock::now() + pace_.timeout;
    watching_ = true;
    if (timerRunning_ && timer_.expiry() <= NextCheck()) return;
    timerRunning_ = true;
    WaitForNextCheck();
}

Winsock::Clock::time_point Winsock::NextCheck() const {
    Clock::time_point next = idleUntil_;
    if (deadline_) next = std::min(next, *deadline_);
    if (replyUnderWay_ && pace_.lowSpeedLimit > 0) next = std::min(next, replyWindowStart_ + pace_.lowSpeedTime);
    return next;
}

void Winsock::WaitForNextCheck() { WaitUntil(NextCheck()); }

void Winsock::WaitUntil(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait([self = std::weak_ptr<Winsock*>(self_)](std::error_code ec) {
        auto alive = self.lock();
        if (ec || !alive || !*alive) return;
        (*alive)->Check();
    });
}

bool Winsock::ReadingPaused() const noexcept { return reportedLink_ && reportedLink_ == link_.get(); }

void Winsock::Check() {
    if (!watching_) {
        timerRunning_ = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    FailureStage failure;
    if (deadline_ && now >= *deadline_) {
        failure = FailureStage::deadline;
    } else if (ReadingPaused()) {
        // The connection's own handler, or host code it called, still runs: the end of its
        // report arms the timer again. Meanwhile only the deadline is watched.
        if (deadline_) return WaitUntil(*deadline_);
        timerRunning_ = false;
        return;
    } else if (now >= idleUntil_) {
        failure = FailureStage::timeout;
    } else if (replyUnderWay_ && pace_.lowSpeedLimit > 0 && now >= replyWindowStart_ + pace_.lowSpeedTime) {
        // The bytes that came in this window, against what the limit asks for it.
        const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - replyWindowStart_).count();
        if (replyWindowBytes_ * 1000 >= static_cast<std::uint64_t>(windowMs) * pace_.lowSpeedLimit) {
            replyWindowStart_ = now;
            replyWindowBytes_ = 0;
            return WaitForNextCheck();
        }
        failure = FailureStage::too_slow;
    } else {
        return WaitForNextCheck();
    }
    timerRunning_ = false;
    watching_ = false;
    Fail(failure, failure == FailureStage::timeout ? std::error_code(asio::error::timed_out) : std::error_code(),
         link_ && failure == FailureStage::timeout ? link_->FailureReason() : std::string());
}

}  // namespace tessaline::net
