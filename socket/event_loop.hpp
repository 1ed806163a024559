#pragma once
// A thread's event loop: it carries every socket event and timer of the controls created on that
// thread. Controls and sockets hold it by shared_ptr, so it outlives every one of them, also a
// control with static storage duration destroyed after the thread's own handle is gone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tessaline::net {

// A number that names the calling thread and no other for as long as the process lives: a
// std::thread::id (and the address of a thread-local object) may be handed to a thread that
// begins after another has ended, a token never is.
std::uint64_t ThisThreadToken() noexcept;

class EventLoop {
public:
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& Io() noexcept { return io_; }
    // True on the thread that made the loop only: never on a later thread, whatever its id.
    bool OnOwnerThread() const noexcept { return ThisThreadToken() == owner_; }

    // Waits at most `wait` (blocked in the kernel, never spinning) for the next event and
    // dispatches it. Safe inside an event handler of the same loop (a wait nested in a host event).
    void DispatchNextEvent(std::chrono::milliseconds wait);
    // Without a wait, dispatches every pending event; with one, waits at most `wait` for the next
    // event and dispatches it. Returns how many handlers ran.
    std::size_t ProcessPendingEvents(std::chrono::milliseconds wait);
    // One step of a blocking method's wait. Without hostWait: DispatchNextEvent(ownWait). With
    // it: dispatches what is pending, and only when nothing was calls hostWait, which sleeps in
    // the host's loop until that loop (this loop's descriptor among its sources) has an event.
    void AwaitEvent(const std::function<void()>& hostWait, std::chrono::milliseconds ownWait);

    // Readable whenever the loop has something to dispatch; -1 where it cannot be found.
    int Descriptor();

private:
    bool ReleaseEnclosingEvents();

    asio::io_context io_{1};
    // Keeps the loop waiting for the full time even while no socket is active: a host loop on
    // FlgBusy must sleep, never spin.
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive_{io_.get_executor()};
    std::uint64_t owner_ = ThisThreadToken();
};

// The calling thread's loop, made on first use.
std::shared_ptr<EventLoop> ThisThreadLoop();

// Resolves host and service on a thread of the loop's own, then calls `done` from the loop `io`,
// waking it (and a host loop that watches its descriptor) for that.
using ResolveHandler = std::function<void(std::error_code, asio::ip::tcp::resolver::results_type)>;
void ResolveInBackground(asio::io_context& io, std::string host, std::string service, ResolveHandler done);

}  // namespace tessaline::net
