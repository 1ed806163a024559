#pragma once
// A thread's event loop: it carries every socket event and timer of the controls created on that
// thread. Controls and sockets hold it by shared_ptr, so it outlives every one of them, also a
// control with static storage duration destroyed after the thread's own handle is gone.

#include <chrono>
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tessaline::net {

class EventLoop {
public:
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& Io() noexcept { return io_; }
    std::thread::id Owner() const noexcept { return owner_; }
    bool OnOwnerThread() const noexcept { return std::this_thread::get_id() == owner_; }

    // Waits at most `wait` (blocked in the kernel, never spinning) for the next event and
    // dispatches it. Safe inside an event handler of the same loop (a wait nested in a host event).
    void DispatchNextEvent(std::chrono::milliseconds wait);
    // Dispatches every pending event, first waiting at most `wait` for one to arrive.
    void ProcessPendingEvents(std::chrono::milliseconds wait);

private:
    bool ReleaseEnclosingEvents();

    asio::io_context io_{1};
    // Keeps the loop waiting for the full time even while no socket is active: a host loop on
    // FlgBusy must sleep, never spin.
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive_{io_.get_executor()};
    std::thread::id owner_ = std::this_thread::get_id();
};

// The calling thread's loop, made on first use.
std::shared_ptr<EventLoop> ThisThreadLoop();

}  // namespace tessaline::net
