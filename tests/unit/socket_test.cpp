// The socket control on real loopback connections: bytes both ways (NUL included), the server's
// close, and the failures it reports.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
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
    explicit SocketUnderTest(std::int32_t port, std::chrono::milliseconds timeout = 2s)
        : socket(net::ThisThreadLoop(), net::RealNetwork(), {}, timeout) {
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
    SocketUnderTest client(server.Port(), 100ms);
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "no reply from 127.0.0.1:" + std::to_string(server.Port()) + " within 100 ms");
}

}  // namespace
}  // namespace tessaline::testing
