// The socket control on real loopback connections: bytes both ways (NUL included), the server's
// close, and the failures it reports.

#include <gtest/gtest.h>

#include <poll.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "socket/event_loop.hpp"
#include "socket/winsock.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using asio::ip::tcp;

struct LoopbackServer {
    LoopbackServer() : acceptor(net::ThisThreadLoop()->Io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptor.async_accept(peer, [this](std::error_code ec) {
            if (ec != asio::error::operation_aborted) accepted = !ec;  // aborted: the server is gone
        });
    }
    std::int32_t Port() const { return acceptor.local_endpoint().port(); }

    tcp::acceptor acceptor;
    tcp::socket peer{net::ThisThreadLoop()->Io()};
    bool accepted = false;
};

struct SocketUnderTest {
    explicit SocketUnderTest(std::int32_t port, net::Pace pace = std::chrono::milliseconds(2s))
        : socket(net::ThisThreadLoop(), net::RealNetwork(), {}, pace) {
        socket.RemoteHost = "127.0.0.1";
        socket.RemotePort = port;
        socket.DataArrival = [this](std::int32_t) {
            std::string data;
            socket.GetData(data);
            received += data;
        };
        socket.Closed = [this] { closed = true; };
        socket.Failed = [this](const net::SocketFailure& f) { failure = f.Describe(); };
    }

    template <typename Done>
    void RunUntil(Done done) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(10ms);
    }

    net::Winsock socket;
    std::string received;
    bool closed = false;
    std::string failure;
};

TEST(Winsock, CarriesEveryByteBothWaysAndReportsTheServersClose) {
    LoopbackServer server;
    SocketUnderTest client(server.Port());
    client.socket.Connect();
    client.RunUntil([&] { return server.accepted; });
    ASSERT_TRUE(server.accepted);

    const std::string toServer("up\0\xff\r\n", 6);
    client.socket.SendData(toServer);
    ProcessPendingEvents();  // the socket writes once the current event is done
    std::string got(toServer.size(), '\0');
    asio::read(server.peer, asio::buffer(got));
    EXPECT_EQ(got, toServer);

    const std::string toClient("down\0\x80!", 7);
    asio::write(server.peer, asio::buffer(toClient));
    server.peer.close();
    client.RunUntil([&] { return client.closed; });
    EXPECT_EQ(client.received, toClient);
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.failure, "");
}

// Reads what the client sends, without blocking the loop that does the sending, until the
// client's end of stream.
std::string ReadUntilEndOfStream(LoopbackServer& server) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server.accepted && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(10ms);
    server.peer.non_blocking(true);
    std::string got;
    std::error_code ec;
    std::array<char, 64> buffer{};
    while (ec != asio::error::eof && std::chrono::steady_clock::now() < deadline) {
        ProcessPendingEvents(10ms);
        std::size_t n = server.peer.read_some(asio::buffer(buffer), ec);
        got.append(buffer.data(), n);
    }
    return ec == asio::error::eof ? got : got + " (no end of stream)";
}

TEST(Winsock, CloseStillSendsWhatWasGivenBefore) {
    // Once connected, and while the connection is still being made.
    for (bool waitForTheConnection : {true, false}) {
        LoopbackServer server;
        SocketUnderTest client(server.Port());
        client.socket.Connect();
        if (waitForTheConnection) client.RunUntil([&] { return server.accepted; });
        client.socket.SendData("QUIT\r\n");
        client.socket.Close();
        EXPECT_EQ(ReadUntilEndOfStream(server), "QUIT\r\n") << "waited for the connection: " << waitForTheConnection;
    }
}

// A command goes on the wire inside SendData, with no event processed; what the kernel cannot
// take at once (megabytes) follows through the loop, in order, before the close.
TEST(Winsock, WritesAtOnceAndLeavesOnlyTheRestToTheLoop) {
    LoopbackServer server;
    SocketUnderTest client(server.Port());
    client.socket.Connect();
    client.RunUntil([&] { return server.accepted; });
    ASSERT_TRUE(server.accepted);
    asio::write(server.peer, asio::buffer(std::string("hi")));
    client.RunUntil([&] { return client.received == "hi"; });  // the connection is up on both ends

    client.socket.SendData("ping\r\n");
    pollfd ready{server.peer.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1) << "nothing arrived while the loop did not run";
    std::string got(6, '\0');
    asio::read(server.peer, asio::buffer(got));
    EXPECT_EQ(got, "ping\r\n");

    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    client.socket.SendData(big);
    client.socket.SendData("end");
    client.socket.Close();
    server.peer.non_blocking(true);
    got.clear();
    std::vector<char> buffer(1 << 16);
    std::error_code ec;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ec != asio::error::eof && std::chrono::steady_clock::now() < deadline) {
        std::size_t n = server.peer.read_some(asio::buffer(buffer), ec);
        got.append(buffer.data(), n);
        if (ec == asio::error::would_block) ProcessPendingEvents(1ms);
    }
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(got == big + "end") << got.size() << " bytes of " << big.size() + 3;
}

TEST(Winsock, ReportsARefusedConnection) {
    std::int32_t port;
    {
        LoopbackServer closedAgain;
        port = closedAgain.Port();
    }
    SocketUnderTest client(port);
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(client.socket.IsConnected());
}

TEST(Winsock, ReportsSilenceAfterTheTimeOut) {
    LoopbackServer server;
    SocketUnderTest client(server.Port(), std::chrono::milliseconds(100ms));
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "no reply from 127.0.0.1:" + std::to_string(server.Port()) + " within 100 ms");
}

// A server that sends one byte every 20 ms keeps the idle time-out from ever running out; the
// low-speed limit ends it all the same.
TEST(Winsock, EndsAReplyThatTricklesBelowTheLowSpeedLimit) {
    LoopbackServer server;
    SocketUnderTest client(server.Port(), net::Pace(1s, 1000, 200ms));
    client.socket.Connect();
    client.RunUntil([&] { return server.accepted; });
    client.socket.SendData("TOP 1 500\r\n");
    asio::steady_timer trickle(net::ThisThreadLoop()->Io());
    std::function<void()> next = [&] {
        trickle.expires_after(20ms);
        trickle.async_wait([&](std::error_code ec) {
            if (ec || !client.failure.empty()) return;
            std::error_code ignored;
            asio::write(server.peer, asio::buffer("x", 1), ignored);
            next();
        });
    };
    next();
    client.RunUntil([&] { return !client.failure.empty(); });
    trickle.cancel();
    EXPECT_EQ(client.failure, "127.0.0.1:" + std::to_string(server.Port()) +
                                  " sent its reply slower than 1000 bytes a second for 200 ms");
    EXPECT_FALSE(client.received.empty()) << "the bytes did come";
}

TEST(Winsock, EndsAConversationAtItsDeadline) {
    LoopbackServer server;
    SocketUnderTest client(server.Port(), std::chrono::milliseconds(2s));
    client.socket.SetDeadline(150ms);
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "the conversation with 127.0.0.1:" + std::to_string(server.Port()) +
                                  " did not end within 150 ms");
}

}  // namespace
}  // namespace tessaline::testing
