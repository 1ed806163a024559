#include "control/server_finder.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>

namespace tessaline::control {
namespace {

constexpr std::size_t kAddressesKept = 8;

// A result worth keeping names at least one server of its own; one that fell back for both may
// come from a resolver that did not answer, and the next call asks again.
bool FoundAnything(const Discovery& discovery) {
    return discovery.smtp.source != DiscoverySource::fallback || discovery.pop3.source != DiscoverySource::fallback;
}

Error FailureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(Errc::resolve_failed, std::string("the look-up failed: ") + e.what());
    } catch (...) {
        return Error(Errc::resolve_failed, "the look-up failed");
    }
}

}  // namespace

// One look-up under way. The worker writes the result, then signals the eventfd; the loop's
// thread reads the result only after joining the worker.
struct ServerFinder::Lookup {
    explicit Lookup(asio::io_context& io) : wake(io) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    // The worker writes to the eventfd until its last moment: it ends before the descriptor closes.
    ~Lookup() {
        if (worker.joinable()) worker.join();
    }

    std::string address;
    asio::posix::stream_descriptor wake;
    std::thread worker;
    std::optional<Discovery> result;
    std::exception_ptr error;
    std::vector<std::pair<WaiterId, Done>> waiters;
};

ServerFinder::ServerFinder(std::shared_ptr<net::EventLoop> loop, DiscoveryOptions options, DiscoverFunction discover)
    : loop_(std::move(loop)), options_(std::move(options)), discover_(std::move(discover)) {}

ServerFinder::~ServerFinder() = default;

const Discovery* ServerFinder::Known(const std::string& address) const {
    for (const auto& [kept, discovery] : known_)
        if (kept == address) return &discovery;
    return nullptr;
}

ServerFinder::WaiterId ServerFinder::Find(const std::string& address, std::chrono::milliseconds bound, Done done) {
    const WaiterId id = ++lastWaiter_;
    for (const auto& lookup : lookups_) {
        if (lookup->address != address) continue;
        lookup->waiters.emplace_back(id, std::move(done));
        return id;
    }
    auto lookup = std::make_unique<Lookup>(loop_->Io());
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no eventfd for the server look-up");
    lookup->wake.assign(fd);
    lookup->address = address;
    lookup->waiters.emplace_back(id, std::move(done));
    Lookup* running = lookup.get();
    running->worker = std::thread([running, fd, address, bound, options = options_, discover = discover_] {
        try {
            running->result = discover(address, bound, options);
        } catch (...) {
            running->error = std::current_exception();
        }
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) < 0) {
            // Only a counter at its maximum refuses, and that one is readable already.
        }
    });
    running->wake.async_wait(asio::posix::descriptor_base::wait_read,
                             [this, running, alive = std::weak_ptr<const bool>(alive_)](std::error_code ec) {
                                 if (ec || alive.expired()) return;
                                 Ended(*running);
                             });
    lookups_.push_back(std::move(lookup));
    return id;
}

void ServerFinder::Cancel(WaiterId waiter) {
    for (const auto& lookup : lookups_)
        std::erase_if(lookup->waiters, [waiter](const auto& entry) { return entry.first == waiter; });
}

// Every waiter hears of the end, also when one of them throws (host code it ran): the first
// exception travels on once all have been told.
void ServerFinder::Ended(Lookup& lookup) {
    lookup.worker.join();
    Found found;
    if (lookup.error) {
        found.failure = FailureOf(lookup.error);
    } else if (lookup.result) {
        found.discovery = std::move(lookup.result);
        if (FoundAnything(*found.discovery)) Keep(lookup.address, *found.discovery);
    }
    std::vector<std::pair<WaiterId, Done>> waiters = std::move(lookup.waiters);
    lookups_.remove_if([&lookup](const std::unique_ptr<Lookup>& l) { return l.get() == &lookup; });

    const std::weak_ptr<const bool> alive = alive_;
    std::exception_ptr first;
    for (auto& [id, done] : waiters) {
        try {
            done(found);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        if (alive.expired()) break;  // a waiter's host code destroyed the control, and the finder with it
    }
    if (first) std::rethrow_exception(first);
}

void ServerFinder::Keep(const std::string& address, const Discovery& discovery) {
    std::erase_if(known_, [&address](const auto& entry) { return entry.first == address; });
    known_.emplace_back(address, discovery);
    if (known_.size() > kAddressesKept) known_.erase(known_.begin());
}

}  // namespace tessaline::control
