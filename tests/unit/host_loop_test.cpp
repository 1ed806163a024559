// The control served from a host's own poll() loop: the loop watches the control's descriptor
// beside its own sockets, and a small mail server lives in that same loop, so the control gets
// its replies only if the host's loop runs while the control waits. Host code may also run a
// whole retrieval from inside a send's callback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <tessaline/qorvane.hpp>

#include "tests/support/loopback.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One connection at a time on 127.0.0.1; each complete line from the client goes to `answer`,
// whose reply is sent back. An empty greeting keeps the server silent.
class LoopServer {
public:
    using Answer = std::function<std::string(const std::string& line, bool& close)>;

    LoopServer(std::string greeting, Answer answer) : greeting_(std::move(greeting)), answer_(std::move(answer)) {
        listen_ = ListenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, port_);
    }
    ~LoopServer() {
        if (client_ >= 0) close(client_);
        close(listen_);
    }

    std::uint16_t Port() const { return port_; }
    const std::string& Received() const { return received_; }

    int AddTo(pollfd* fds) const {
        fds[0] = {listen_, POLLIN, 0};
        fds[1] = {client_, POLLIN, 0};  // a negative descriptor is ignored by poll
        return 2;
    }

    void Serve(const pollfd* fds) {
        if (fds[0].revents & POLLIN) {
            client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client_ >= 0 && !greeting_.empty()) Write(greeting_);
        }
        if (client_ < 0 || !(fds[1].revents & (POLLIN | POLLHUP))) return;
        char buffer[4096];
        const ssize_t n = read(client_, buffer, sizeof buffer);
        if (n <= 0) return Drop();
        pending_.append(buffer, static_cast<std::size_t>(n));
        received_.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending_.find("\r\n"); end != std::string::npos && client_ >= 0; end = pending_.find("\r\n")) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            bool closeAfter = false;
            Write(answer_(line, closeAfter));
            if (closeAfter) Drop();
        }
    }

private:
    void Write(const std::string& text) {
        if (text.empty()) return;
        ASSERT_EQ(write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void Drop() {
        close(client_);
        client_ = -1;
        pending_.clear();
    }

    std::string greeting_;
    Answer answer_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::string pending_;
    std::string received_;
};

LoopServer::Answer SmtpAnswers() {
    return [inData = false](const std::string& line, bool& close) mutable -> std::string {
        if (inData) {
            inData = line != ".";
            return inData ? "" : "250 taken\r\n";
        }
        if (line.rfind("DATA", 0) == 0) {
            inData = true;
            return "354 go on\r\n";
        }
        if (line.rfind("QUIT", 0) == 0) {
            close = true;
            return "221 bye\r\n";
        }
        return "250 ok\r\n";
    };
}

LoopServer::Answer Pop3Answers() {
    return [](const std::string& line, bool& close) -> std::string {
        if (line.rfind("STAT", 0) == 0) return "+OK 1 60\r\n";
        if (line.rfind("TOP 1 ", 0) == 0) return "+OK\r\nSubject: Served by the host\r\n\r\nbody\r\n.\r\n";
        close = line.rfind("QUIT", 0) == 0;
        return "+OK\r\n";
    };
}

// The host's loop: the control's descriptor, the server's sockets, and whatever the host
// watches of its own; the control's pending work runs before every sleep.
class HostLoop {
public:
    explicit HostLoop(LoopServer& server) : server_(server) {}

    // One round; false when poll slept the whole time (nothing woke the loop).
    bool Iterate(std::chrono::milliseconds limit = 5s) {
        ProcessPendingEvents();
        pollfd fds[3];
        fds[0] = {EventDescriptor(), POLLIN, 0};
        const int count = 1 + server_.AddTo(fds + 1);
        const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(limit.count()));
        ++rounds;
        if (fds[0].revents & POLLIN) ProcessPendingEvents();
        server_.Serve(fds + 1);
        return ready > 0;
    }

    int rounds = 0;

private:
    LoopServer& server_;
};

// A server on a thread of its own that thinks `think` before each answer (not before its
// greeting), as a distant one would; one connection. Every wait of its ends after 5 s, so a
// client that never comes or falls silent cannot hold the test.
class ThinkingServer {
public:
    ThinkingServer(std::string greeting, LoopServer::Answer answer, std::chrono::milliseconds think)
        : listen_(ListenOnLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_)),
          thread_([this, greeting = std::move(greeting), answer = std::move(answer), think]() mutable {
              Serve(greeting, answer, think);
          }) {}
    ~ThinkingServer() {
        thread_.join();
        close(listen_);
    }
    std::uint16_t Port() const { return port_; }

private:
    static bool Readable(int fd) {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 5000) == 1;
    }
    static void Send(int fd, const std::string& text) {
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "short write";
    }
    void Serve(const std::string& greeting, LoopServer::Answer& answer, std::chrono::milliseconds think) {
        if (!Readable(listen_)) return;
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        Send(client, greeting);
        std::string pending;
        bool closeAfter = false;
        char buffer[4096];
        while (!closeAfter && Readable(client)) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find("\r\n"); end != std::string::npos && !closeAfter; end = pending.find("\r\n")) {
                const std::string reply = answer(pending.substr(0, end), closeAfter);
                pending.erase(0, end + 2);
                std::this_thread::sleep_for(think);
                Send(client, reply);
            }
        }
        close(client);
    }

    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::thread thread_;
};

Options HostOptions(const std::string& toHost, std::uint16_t port) {
    Options options;
    options.timeout = 10s;
    options.routes = {{"mail.example.test", 25, toHost, port}, {"mail.example.test", 110, toHost, port}};
    options.warning = [](const std::string& text) { ADD_FAILURE() << "warning: " << text; };
    return options;
}

TEST(HostLoop, DescriptorIsStableForTheThread) {
    const int fd = EventDescriptor();
    ASSERT_GE(fd, 0) << "the loop's descriptor was not found";
    EXPECT_EQ(EventDescriptor(), fd);
}

// A numeric address connects at once; a name resolves on another thread, whose completion must
// wake the loop as well: otherwise poll sleeps through it and the send never starts.
TEST(HostLoop, SendIsCarriedByThePollLoopAlone) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        LoopServer server("220 loop server\r\n", SmtpAnswers());
        Qorvane ctl(HostOptions(host, server.Port()));
        ctl.LocalEmailAddress = "alice@example.test";
        ctl.RemoteEmailAddress = "bob@example.test";
        ctl.sendSubject = "Polled";
        ctl.sendMessage = "carried by poll()";
        ctl.SendMail();
        HostLoop loop(server);
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && loop.rounds < 200)
            ASSERT_TRUE(loop.Iterate()) << "the loop slept 5 s: nothing woke it";
        EXPECT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
        EXPECT_NE(server.Received().find("Subject: Polled\r\ncarried by poll()\r\n.\r\n"), std::string::npos)
            << server.Received();
    }
}

// The server lives in the host's loop, so GetMail can only finish if its wait runs that loop.
TEST(HostLoop, GetMailWaitsInTheHostLoop) {
    LoopServer server("+OK loop server\r\n", Pop3Answers());
    HostLoop loop(server);
    int waits = 0;
    Options options = HostOptions("127.0.0.1", server.Port());
    options.timeout = 5s;
    options.hostWait = [&] {
        ++waits;
        ASSERT_LT(waits, 200) << "the wait does not end";
        ASSERT_TRUE(loop.Iterate()) << "the host's loop slept 5 s inside GetMail";
    };
    Qorvane ctl(options);
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.LocalPassword = "secret";
    ctl.GetMail();
    EXPECT_GT(waits, 0);
    EXPECT_EQ(ctl.recNumMess, 1);
    EXPECT_EQ(ctl.recSubject, "Served by the host");
    EXPECT_NE(server.Received().find("USER alice\r\nPASS secret\r\n"), std::string::npos) << server.Received();
}

// The trace callback for the send's HELO runs GetMail against a server that thinks 120 ms before
// each of its five answers: the retrieval lasts twice the send's time-out, while the SMTP
// server answers everything at once. The HELO goes out when the callback is done, and its
// answer comes at once: the send must not fail for want of a reply. Whether GetMail waits in
// the host's loop or in the control's own.
TEST(HostLoop, GetMailInsideASendsTraceDoesNotTimeTheSendOut) {
    for (bool inHostLoop : {true, false}) {
        SCOPED_TRACE(inHostLoop ? "GetMail waits in the host's loop" : "GetMail waits in the control's loop");
        LoopServer smtp("220 loop server\r\n", SmtpAnswers());
        ThinkingServer pop3("+OK far away\r\n", Pop3Answers(), 120ms);
        HostLoop loop(smtp);
        Qorvane* ctl = nullptr;
        bool retrieved = false;
        Options options = HostOptions("127.0.0.1", smtp.Port());
        options.routes[1].toPort = pop3.Port();
        options.timeout = 300ms;
        if (inHostLoop) options.hostWait = [&] { loop.Iterate(1s); };
        options.trace = [&](const TraceLine& line) {
            if (retrieved || line.text != "HELO mail.example.test") return;
            retrieved = true;
            ctl->GetMail();
        };
        Qorvane control(options);
        ctl = &control;
        control.LocalEmailAddress = "alice@example.test";
        control.LocalPassword = "secret";
        control.RemoteEmailAddress = "bob@example.test";
        control.SendMail();
        while (control.LastSendOutcome().state == SendOutcome::State::in_progress && loop.rounds < 200)
            ASSERT_TRUE(loop.Iterate()) << "the loop slept 5 s: nothing woke it";
        EXPECT_TRUE(retrieved);
        EXPECT_EQ(control.recSubject, "Served by the host");
        EXPECT_TRUE(control.LastSendOutcome().Sent()) << control.LastSendOutcome().message;
    }
}

// A connection waits for a greeting that does not come: the loop sleeps, it does not spin.
TEST(HostLoop, IdleLoopSleeps) {
    LoopServer server("", SmtpAnswers());
    Qorvane ctl(HostOptions("127.0.0.1", server.Port()));
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.RemoteEmailAddress = "bob@example.test";
    ctl.SendMail();
    HostLoop loop(server);
    for (int i = 0; i < 10 && loop.Iterate(100ms); ++i) {
    }  // connected and accepted: from here on nothing happens
    const auto cpuBefore = ThreadCpu();
    const int roundsBefore = loop.rounds;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end && loop.rounds - roundsBefore < 1000) loop.Iterate(100ms);
    EXPECT_LE(loop.rounds - roundsBefore, 12) << "the loop woke without a reason";
    EXPECT_LT(ThreadCpu() - cpuBefore, 50ms);
    EXPECT_EQ(ctl.LastSendOutcome().state, SendOutcome::State::in_progress);
}

}  // namespace
}  // namespace tessaline::testing
