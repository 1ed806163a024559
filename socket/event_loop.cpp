#include "socket/event_loop.hpp"

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>

#include <tessaline/events.hpp>

namespace tessaline::net {
namespace {

// The epoll instance that holds `fd` (with that inode) among its targets, found through procfs:
// Asio keeps its reactor's descriptor to itself.
int EpollWatching(int fd) {
    struct stat target {};
    if (fstat(fd, &target) != 0) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long candidate = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const std::string path = "/proc/self/fd/" + std::string(entry->d_name);
        char link[64] = {};
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::strcmp(link, "anon_inode:[eventpoll]") != 0) continue;
        FILE* info = std::fopen(("/proc/self/fdinfo/" + std::string(entry->d_name)).c_str(), "r");
        if (!info) continue;
        char line[256];
        while (found < 0 && std::fgets(line, sizeof line, info)) {
            int tfd = -1;
            unsigned long long inode = 0;
            const char* at = std::strstr(line, "ino:");
            if (std::sscanf(line, "tfd: %d", &tfd) == 1 && tfd == fd && at && std::sscanf(at, "ino:%llx", &inode) == 1 &&
                inode == static_cast<unsigned long long>(target.st_ino))
                found = static_cast<int>(candidate);
        }
        std::fclose(info);
        if (found >= 0) break;
    }
    closedir(dir);
    return found;
}

// What a loop needs to be served from a host's loop, kept in the io_context itself so that the
// network code finds it from the io_context alone: an eventfd in the reactor that other threads
// signal after they post a completion (Asio interrupts its reactor only when a thread is blocked
// in it, and a host loop never is), the resolver thread, and the reactor's descriptor.
class HostLoopService final : public asio::io_context::service {
public:
    static inline asio::io_context::id id;

    explicit HostLoopService(asio::io_context& io) : asio::io_context::service(io), io_(io), wake_(io) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return;
        wake_.assign(fd);
        Arm();
    }

    int Descriptor() {
        if (!descriptorFound_) {
            descriptor_ = wake_.is_open() ? EpollWatching(wake_.native_handle()) : -1;
            descriptorFound_ = true;
        }
        return descriptor_;
    }

    void Resolve(std::string host, std::string port, ResolveHandler done) {
        if (!resolvers_) resolvers_.emplace(1);
        asio::post(*resolvers_, [this, host = std::move(host), port = std::move(port),
                                 done = std::move(done)]() mutable {
            std::error_code ec;
            asio::ip::tcp::resolver resolver(resolvers_->get_executor());
            auto results = resolver.resolve(host, port, ec);
            // `done` moves into the posted handler, so whatever it holds is let go on the loop's thread.
            asio::post(io_, [done = std::move(done), ec, results = std::move(results)]() mutable {
                done(ec, std::move(results));
            });
            Wake();
        });
    }

private:
    void Wake() {
        const std::uint64_t one = 1;
        if (wake_.is_open() && ::write(wake_.native_handle(), &one, sizeof one) < 0) {
            // Only a counter at its maximum refuses, and that one is readable already.
        }
    }

    void Arm() {
        wake_.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
            if (ec) return;
            std::uint64_t count = 0;
            while (::read(wake_.native_handle(), &count, sizeof count) > 0) {
            }
            Arm();
        });
    }

    // Ends before the rest of the io_context: a resolution under way is waited for, one not yet
    // begun is dropped, so no thread posts into the loop after this.
    void shutdown() override {
        if (resolvers_) {
            resolvers_->stop();
            resolvers_->join();
        }
        std::error_code ignored;
        wake_.close(ignored);
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor wake_;
    std::optional<asio::thread_pool> resolvers_;
    int descriptor_ = -1;
    bool descriptorFound_ = false;
};

}  // namespace

std::uint64_t ThisThreadToken() noexcept {
    static std::atomic<std::uint64_t> lastGiven{0};
    // 64 bits: a process would have to start a thread every nanosecond for centuries to run out.
    thread_local const std::uint64_t token = lastGiven.fetch_add(1, std::memory_order_relaxed) + 1;
    return token;
}

std::shared_ptr<EventLoop> ThisThreadLoop() {
    thread_local const std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    return loop;
}

void ResolveInBackground(asio::io_context& io, std::string host, std::string service, ResolveHandler done) {
    asio::use_service<HostLoopService>(io).Resolve(std::move(host), std::move(service), std::move(done));
}

// Work that an enclosing handler queued (say, the start of a connection) stays in that handler's
// private queue until it returns, where a nested blocking wait cannot see it; poll moves it to
// the loop's queue and dispatches it.
bool EventLoop::ReleaseEnclosingEvents() { return io_.get_executor().running_in_this_thread() && io_.poll() > 0; }

void EventLoop::DispatchNextEvent(std::chrono::milliseconds wait) {
    if (!ReleaseEnclosingEvents()) io_.run_one_for(wait);
}

// With a wait, the event waited for is dispatched and the call returns: a look for more would
// cost a system call after every reply, and whatever else is ready goes at the next call, which
// then does not wait (the loop's descriptor stays readable for a host that watches it, and such a
// host calls without a wait before it blocks anyway). Without a wait every pending event goes.
std::size_t EventLoop::ProcessPendingEvents(std::chrono::milliseconds wait) {
    if (io_.get_executor().running_in_this_thread()) {
        if (const std::size_t released = io_.poll(); released > 0) return released;
    }
    if (wait.count() > 0) return io_.run_one_for(wait);
    return io_.poll();
}

void EventLoop::AwaitEvent(const std::function<void()>& hostWait, std::chrono::milliseconds ownWait) {
    if (!hostWait) return DispatchNextEvent(ownWait);
    // Handlers queued since the host's loop last ran do not make the descriptor readable: run
    // them rather than sleep over them.
    if (io_.poll() > 0) return;
    hostWait();
}

int EventLoop::Descriptor() { return asio::use_service<HostLoopService>(io_).Descriptor(); }

}  // namespace tessaline::net

namespace tessaline {

std::size_t ProcessPendingEvents(std::chrono::milliseconds wait) {
    return net::ThisThreadLoop()->ProcessPendingEvents(wait);
}

int EventDescriptor() { return net::ThisThreadLoop()->Descriptor(); }

}  // namespace tessaline
