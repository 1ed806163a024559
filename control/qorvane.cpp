// The control's construction, start-up values and the pieces both conversations share.

#include <tessaline/qorvane.hpp>

#include <iostream>

#include "control/text.hpp"
#include "socket/event_loop.hpp"
#include "socket/winsock.hpp"

namespace tessaline {
namespace {

void WarnOnConsole(const std::string& text) { std::cerr << "Warning: " << text << std::endl; }

}  // namespace

Qorvane::Qorvane() : Qorvane(Options{}) {}

Qorvane::Qorvane(Options options) : options_(std::move(options)) {
    if (!options_.network) options_.network = net::RealNetwork();
    if (!options_.warning) options_.warning = WarnOnConsole;
    auto makeSocket = [this] {
        return std::make_unique<net::Winsock>(net::ThisThreadLoop(), options_.network, options_.routes,
                                              options_.timeout);
    };
    wsReceive = makeSocket();
    wsSend = makeSocket();
    // Each socket event runs its handler, then the host code the handler queued.
    auto wire = [this](net::Winsock& socket, void (Qorvane::*onData)(std::int32_t), void (Qorvane::*onClose)(),
                       void (Qorvane::*onFailure)(const net::SocketFailure&)) {
        socket.DataArrival = [this, onData](std::int32_t bytesTotal) {
            (this->*onData)(bytesTotal);
            RunHostCallbacks();
        };
        socket.Closed = [this, onClose] {
            (this->*onClose)();
            RunHostCallbacks();
        };
        socket.Failed = [this, onFailure](const net::SocketFailure& failure) {
            (this->*onFailure)(failure);
            RunHostCallbacks();
        };
    };
    wire(*wsReceive, &Qorvane::wsReceive_DataArrival, &Qorvane::wsReceive_Close, &Qorvane::wsReceive_Error);
    wire(*wsSend, &Qorvane::wsSend_DataArrival, &Qorvane::wsSend_Close, &Qorvane::wsSend_Error);
    UserControl_Initialize();
}

Qorvane::~Qorvane() = default;

void Qorvane::UserControl_Initialize() {
    LocalEmailAddress = "";
    RemoteEmailAddress = "";
    FlgBusy = false;
    FlgDelete = false;
}

void Qorvane::Trace(TraceLine::Direction direction, const char* protocol, const std::string& text,
                    bool isMessageText) {
    if (!options_.trace) return;
    if (isMessageText && !options_.traceMessageText) {
        pendingTrace_.push_back({direction, protocol, "[message text, " + std::to_string(text.size()) + " bytes]"});
        return;
    }
    // One line each, so a multi-line reply reads as it came.
    text::ForEachLine(text::Redacted(text, LocalPassword), [&](std::string_view line) {
        pendingTrace_.push_back({direction, protocol, std::string(line)});
    });
}

void Qorvane::RunHostCallbacks() {
    // A callback may call the control, which may queue more: take the queue each round.
    while (!pendingTrace_.empty() || pendingProgress_) {
        std::vector<PendingTrace> lines = std::move(pendingTrace_);
        pendingTrace_.clear();
        std::optional<Progress> progress = std::move(pendingProgress_);
        pendingProgress_.reset();
        for (const PendingTrace& line : lines) options_.trace({line.direction, line.protocol, line.text});
        if (progress && options_.progress) options_.progress(*progress);
    }
}

}  // namespace tessaline
