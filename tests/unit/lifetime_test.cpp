// Controls whose lives end after their thread's loop would have gone: one with static storage
// duration (destroyed after the main thread's thread-local objects), one with thread storage
// duration, and one destroyed on another thread after its own thread has ended. Each holds a
// live connection with its timer running when it goes. This file is an executable of its own:
// the static control must be the only one, and the run ends with its destruction.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <tessaline/qorvane.hpp>

#include "tests/support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

// A loopback port whose connections the kernel accepts and nobody answers.
struct SilentServer {
    SilentServer() : fd(tessaline::testing::ListenOnLoopback(SOCK_STREAM, port)) {}
    ~SilentServer() { close(fd); }
    std::uint16_t port = 0;
    int fd = -1;
};

SilentServer& Server() {
    static SilentServer server;
    return server;
}

tessaline::Options RoutedToTheSilentServer() {
    tessaline::Options options;
    options.timeout = 30s;
    options.routes = {{"mail.example.com", 25, "127.0.0.1", Server().port}};
    return options;
}

void StartSend(tessaline::Qorvane& ctl) {
    ctl.LocalEmailAddress = "alice@example.com";
    ctl.RemoteEmailAddress = "bob@example.org";
    ctl.SendMail();
    for (int i = 0; i < 5; ++i) tessaline::ProcessPendingEvents(5ms);  // connected, timer armed
}

tessaline::Qorvane staticControl(RoutedToTheSilentServer());

TEST(Lifetime, AStaticControlMidSendOutlivesTheMainThreadsLoop) {
    StartSend(staticControl);
    EXPECT_TRUE(staticControl.FlgBusy.IsTrue());
    // The control goes at exit, after this thread's thread-local objects: the sanitizers watch.
}

TEST(Lifetime, AThreadLocalControlMidSendEndsWithItsThread) {
    bool started = false;
    std::thread([&] {
        thread_local tessaline::Qorvane ctl(RoutedToTheSilentServer());
        StartSend(ctl);
        started = ctl.FlgBusy.IsTrue();
    }).join();
    EXPECT_TRUE(started);
}

TEST(Lifetime, AControlMayBeDestroyedAfterItsThreadHasEnded) {
    std::unique_ptr<tessaline::Qorvane> ctl;
    std::thread([&] {
        ctl = std::make_unique<tessaline::Qorvane>(RoutedToTheSilentServer());
        StartSend(*ctl);
    }).join();
    ASSERT_TRUE(ctl);
    EXPECT_TRUE(ctl->FlgBusy.IsTrue());
    ctl.reset();
}

}  // namespace
