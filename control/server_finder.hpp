#pragma once
// Server discovery for a control: the look-up runs on a worker thread of its own (it blocks in
// DNS and HTTPS), and its end wakes the control's event loop through an eventfd in the loop's
// reactor, so that a wait in the control's loop and a host loop watching EventDescriptor() both
// see it. What a look-up found is kept per address for later calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessaline/discovery.hpp>
#include <tessaline/error.hpp>

#include "socket/event_loop.hpp"

namespace tessaline::control {

// How a look-up is made: Discover, or a stand-in for tests.
using DiscoverFunction =
    std::function<Discovery(std::string_view address, std::chrono::milliseconds bound, const DiscoveryOptions&)>;

// What a look-up came to: the servers, or why there are none (the look-up itself failed).
struct Found {
    std::optional<Discovery> discovery;
    std::optional<Error> failure;
};

class ServerFinder {
public:
    using Done = std::function<void(const Found&)>;
    using WaiterId = std::uint64_t;

    ServerFinder(std::shared_ptr<net::EventLoop> loop, DiscoveryOptions options, DiscoverFunction discover);
    // Waits for every look-up still under way, which each end within their own bound.
    ~ServerFinder();
    ServerFinder(const ServerFinder&) = delete;
    ServerFinder& operator=(const ServerFinder&) = delete;

    // What an earlier look-up for exactly this address found, while it is kept.
    const Discovery* Known(const std::string& address) const;
    // Looks the address up on a worker thread within about `bound`, and calls done on the
    // loop's thread once it has ended; a look-up of the same address already under way is shared,
    // not made twice. Throws std::system_error when no thread can be started.
    WaiterId Find(const std::string& address, std::chrono::milliseconds bound, Done done);
    // The waiter's done will not be called; the look-up goes on, and its result is still kept.
    void Cancel(WaiterId waiter);
    // Drops every result kept: the next call looks up again.
    void Forget() { known_.clear(); }

private:
    struct Lookup;
    void Ended(Lookup& lookup);
    void Keep(const std::string& address, const Discovery& discovery);

    std::shared_ptr<net::EventLoop> loop_;
    DiscoveryOptions options_;
    DiscoverFunction discover_;
    std::list<std::unique_ptr<Lookup>> lookups_;
    std::vector<std::pair<std::string, Discovery>> known_;  // oldest first
    WaiterId lastWaiter_ = 0;
    // Expires with the finder: a wake-up already queued when the finder goes finds it gone.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tessaline::control
