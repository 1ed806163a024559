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
    wsReceive->DataArrival = [this](std::int32_t bytesTotal) { wsReceive_DataArrival(bytesTotal); };
    wsReceive->Closed = [this] { wsReceive_Close(); };
    wsReceive->Failed = [this](const net::SocketFailure& failure) { wsReceive_Error(failure); };
    wsSend->DataArrival = [this](std::int32_t bytesTotal) { wsSend_DataArrival(bytesTotal); };
    wsSend->Closed = [this] { wsSend_Close(); };
    wsSend->Failed = [this](const net::SocketFailure& failure) { wsSend_Error(failure); };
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
                    bool isMessageText) const {
    if (!options_.trace) return;
    if (isMessageText && !options_.traceMessageText) {
        options_.trace({direction, protocol, "[message text, " + std::to_string(text.size()) + " bytes]"});
        return;
    }
    // One call per line, so a multi-line reply reads as it came.
    const std::string shown = text::Redacted(text, LocalPassword);
    std::string_view rest = shown;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        options_.trace({direction, protocol, line});
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
}

}  // namespace tessaline
