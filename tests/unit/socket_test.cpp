// The socket control on real loopback connections: bytes both ways (NUL included), the server's
// close, the failures it reports, how its clocks treat time spent in its own handler, and TLS.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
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

// Bytes taken in without a reply (a piece of a reply, the rest still to come) are acknowledged at
// once: a server that writes its reply in pieces without TCP_NODELAY holds each later piece until
// the earlier ones are acknowledged, and a delayed acknowledgement would hold it for some 40 ms.
// Once the conversation goes back and forth the kernel delays acknowledgements by itself, so the
// exchange below gets it there first; then the server's side must see its piece acknowledged as
// soon as the client has read it.
#if defined(__linux__)
std::uint32_t Unacknowledged(tcp::socket& peer) {
    tcp_info info{};
    socklen_t size = sizeof info;
    EXPECT_EQ(getsockopt(peer.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    return info.tcpi_unacked;
}

TEST(Winsock, AcknowledgesAtOnceWhatItReadsWithoutAReply) {
    LoopbackServer server;
    SocketUnderTest client(server.Port());
    bool answer = true;
    client.socket.DataArrival = [&](std::int32_t) {
        std::string data;
        client.socket.GetData(data);
        client.received += data;
        if (answer) client.socket.SendData("pong\r\n");
    };
    client.socket.Connect();
    client.RunUntil([&] { return server.accepted; });
    ASSERT_TRUE(server.accepted);
    std::string pong(6, '\0');
    for (std::size_t round = 1; round <= 8; ++round) {
        asio::write(server.peer, asio::buffer(std::string("ping\r\n")));
        client.RunUntil([&] { return client.received.size() == round * 6; });
        asio::read(server.peer, asio::buffer(pong));
        ASSERT_EQ(pong, "pong\r\n");
    }

    answer = false;
    asio::write(server.peer, asio::buffer(std::string("+OK\r\n")));
    client.RunUntil([&] { return client.received.size() == 8 * 6 + 5; });
    ASSERT_EQ(client.received.substr(8 * 6), "+OK\r\n");
    EXPECT_EQ(Unacknowledged(server.peer), 0u) << "the piece waits for a delayed acknowledgement";
}
#endif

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
// low-speed limit ends it all the same, once its period is over: also where the time-out is far
// longer than that period (the test gives up after 5 s).
TEST(Winsock, EndsAReplyThatTricklesBelowTheLowSpeedLimit) {
    for (auto idle : {1s, 10s}) {
        SCOPED_TRACE("time-out " + std::to_string(idle.count()) + " s");
        LoopbackServer server;
        SocketUnderTest client(server.Port(), net::Pace(idle, 1000, 200ms));
        client.socket.Connect();
        client.RunUntil([&] { return server.accepted; });
        client.socket.SendData("TOP 1 500\r\n");
        asio::steady_timer trickle(net::ThisThreadLoop()->Io());
        bool trickling = false;  // a wait of the timer is under way: its handler has yet to run
        std::function<void()> next = [&] {
            trickle.expires_after(20ms);
            trickling = true;
            trickle.async_wait([&](std::error_code ec) {
                trickling = false;
                if (ec || !client.failure.empty()) return;
                std::error_code ignored;
                asio::write(server.peer, asio::buffer("x", 1), ignored);
                next();
            });
        };
        next();
        client.RunUntil([&] { return !client.failure.empty(); });
        // A handler already due when the wait is cancelled still runs: it must run while what it
        // refers to is alive.
        trickle.cancel();
        client.RunUntil([&] { return !trickling; });
        EXPECT_FALSE(trickling);
        EXPECT_EQ(client.failure, "127.0.0.1:" + std::to_string(server.Port()) +
                                      " sent its reply slower than 1000 bytes a second for 200 ms");
        EXPECT_FALSE(client.received.empty()) << "the bytes did come";
    }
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

// How a handler keeps its arrival's report going: running the loop nested (a GetMail inside a
// host callback) or blocked outright (host code that takes its time).
enum class Hold { loopRuns, loopBlocked };

void HoldFor(Hold how, std::chrono::milliseconds span) {
    if (how == Hold::loopBlocked) return std::this_thread::sleep_for(span);
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) ProcessPendingEvents(10ms);
}

// The server's side: answers every chunk that ends a line with `reply`, at once; an empty
// reply keeps it silent.
struct AnsweringPeer {
    AnsweringPeer(tcp::socket& socket, std::string answer) : peer(socket), reply(std::move(answer)) { ReadNext(); }
    ~AnsweringPeer() {
        std::error_code ignored;
        peer.cancel(ignored);
        ProcessPendingEvents();  // lets the cancelled read go before the buffer does
    }
    void ReadNext() {
        peer.async_read_some(asio::buffer(buffer), [this](std::error_code ec, std::size_t n) {
            if (ec) return;
            if (!reply.empty() && std::string_view(buffer.data(), n).find('\n') != std::string_view::npos)
                asio::write(peer, asio::buffer(reply), ec);
            ReadNext();
        });
    }
    tcp::socket& peer;
    std::string reply;
    std::array<char, 256> buffer{};
};

const char* HoldName(Hold how) { return how == Hold::loopRuns ? "the loop runs" : "the loop is blocked"; }

// The server greets; the client's handler answers the greeting with a command and then holds
// its report for three times the time-out. The command goes out when the report ends; a server
// that answers it at once never was silent for the time-out, one that does not answer is, from
// the end of the report on.
TEST(Winsock, TimeInItsOwnHandlerIsNotTheServersSilence) {
    for (Hold how : {Hold::loopRuns, Hold::loopBlocked}) {
        for (bool answers : {true, false}) {
            SCOPED_TRACE(std::string(HoldName(how)) + (answers ? ", the server answers" : ", the server is silent"));
            LoopbackServer server;
            SocketUnderTest client(server.Port(), std::chrono::milliseconds(200ms));
            client.socket.DataArrival = [&](std::int32_t) {
                std::string data;
                client.socket.GetData(data);
                client.received += data;
                if (data != "hello\r\n") return;
                client.socket.SendData("ping\r\n");
                HoldFor(how, 600ms);
            };
            client.socket.Connect();
            client.RunUntil([&] { return server.accepted; });
            ASSERT_TRUE(server.accepted);
            AnsweringPeer answering(server.peer, answers ? "pong\r\n" : "");
            asio::write(server.peer, asio::buffer(std::string("hello\r\n")));
            client.RunUntil([&] { return client.received == "hello\r\npong\r\n" || !client.failure.empty(); });
            if (answers) {
                EXPECT_EQ(client.failure, "");
                EXPECT_EQ(client.received, "hello\r\npong\r\n");
            } else {
                EXPECT_EQ(client.failure, "no reply from 127.0.0.1:" + std::to_string(server.Port()) + " within 200 ms");
                EXPECT_EQ(client.received, "hello\r\n");
            }
        }
    }
}

// The first part of a reply comes, the rest follows at once, but the client reads it only once
// its handler is done with the first: the reply came fast, however long the handler took.
TEST(Winsock, TimeInItsOwnHandlerDoesNotSlowTheReplyDown) {
    for (Hold how : {Hold::loopRuns, Hold::loopBlocked}) {
        SCOPED_TRACE(HoldName(how));
        LoopbackServer server;
        SocketUnderTest client(server.Port(), net::Pace(2s, 1000, 200ms));
        client.socket.DataArrival = [&](std::int32_t) {
            std::string data;
            client.socket.GetData(data);
            client.received += data;
            if (data == "+OK part") {
                asio::write(server.peer, asio::buffer(std::string(" and the rest\r\n")));
                HoldFor(how, 600ms);
            } else if (client.received == "+OK part and the rest\r\n") {
                client.socket.SendData("NEXT\r\n");  // the reply is whole
            }
        };
        client.socket.Connect();
        client.RunUntil([&] { return server.accepted; });
        ASSERT_TRUE(server.accepted);
        asio::write(server.peer, asio::buffer(std::string("+OK part")));
        client.RunUntil([&] { return client.received == "+OK part and the rest\r\n" || !client.failure.empty(); });
        ProcessPendingEvents(50ms);  // a low-speed check that was due goes now
        EXPECT_EQ(client.failure, "");
        EXPECT_EQ(client.received, "+OK part and the rest\r\n");
    }
}

// The deadline bounds the whole conversation, the time in the client's own handler included.
TEST(Winsock, TheDeadlineCountsTimeInItsOwnHandler) {
    for (Hold how : {Hold::loopRuns, Hold::loopBlocked}) {
        SCOPED_TRACE(HoldName(how));
        LoopbackServer server;
        SocketUnderTest client(server.Port(), std::chrono::milliseconds(2s));
        client.socket.SetDeadline(300ms);
        bool held = false;
        client.socket.DataArrival = [&](std::int32_t) {
            std::string data;
            client.socket.GetData(data);
            client.received += data;
            held = true;
            HoldFor(how, 600ms);
        };
        client.socket.Connect();
        client.RunUntil([&] { return server.accepted; });
        ASSERT_TRUE(server.accepted);
        asio::write(server.peer, asio::buffer(std::string("hello\r\n")));
        client.RunUntil([&] { return !client.failure.empty(); });
        EXPECT_TRUE(held);
        EXPECT_EQ(client.failure, "the conversation with 127.0.0.1:" + std::to_string(server.Port()) +
                                      " did not end within 300 ms");
    }
}

// A wait returns once the event it waited for has been dispatched; whatever was ready with it
// goes at the next call, and a call without a wait leaves nothing pending behind.
// A TLS server on a thread of its own, with a certificate made for the test: it greets as soon
// as the handshake is done (so that the greeting can come with the handshake's last bytes), reads
// what the client sends, answers with a reply of several megabytes, asks for a key update before
// each write, and ends with a close notice or, cut, without one.
class TlsServer {
public:
    TlsServer(std::size_t expected, std::string reply, bool closeNotice) : context_(asio::ssl::context::tls_server) {
        UseNewCertificate();
        thread_ = std::thread([this, expected, reply = std::move(reply), closeNotice] {
            std::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (ec) return;
            // Every blocking read and write gives up after 5 s: a client that loses bytes fails
            // the test instead of hanging it.
            const timeval limit{5, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            asio::ssl::stream<tcp::socket&> tls(socket, context_);
            tls.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            // A key update before each write, asking the client for its own: its answer goes out
            // between its records.
            keyUpdates_ += SSL_key_update(tls.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1;
            asio::write(tls, asio::buffer(std::string("+OK secure\r\n")), ec);
            received_.resize(expected);
            asio::read(tls, asio::buffer(received_), ec);
            if (ec) received_.clear();
            keyUpdates_ += SSL_key_update(tls.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1;
            asio::write(tls, asio::buffer(reply), ec);
            if (closeNotice) {
                tls.shutdown(ec);  // ends when the client closes
            } else {
                // The end of the connection without a close notice; what the client still sends
                // (its answer to the key update) is read, so that the close is not a reset.
                socket.shutdown(tcp::socket::shutdown_send, ec);
                std::array<char, 4096> rest;
                while (!ec) socket.read_some(asio::buffer(rest), ec);
            }
            socket.close(ec);
        });
    }
    ~TlsServer() {
        std::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::int32_t Port() const { return acceptor_.local_endpoint().port(); }
    // What the client sent; read once the server is done (the client has seen its end).
    const std::string& Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    int KeyUpdates() {
        if (thread_.joinable()) thread_.join();
        return keyUpdates_;
    }

private:
    void UseNewCertificate() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
        ASSERT_TRUE(key && certificate);
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
        X509_set_pubkey(certificate.get(), key.get());
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), name);
        ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
        ASSERT_EQ(SSL_CTX_use_certificate(context_.native_handle(), certificate.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(context_.native_handle(), key.get()), 1);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    asio::ssl::context context_;
    std::string received_;
    int keyUpdates_ = 0;
    std::thread thread_;
};

std::string Pattern(std::size_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(salt)) % 251);
    return bytes;
}

// Megabytes both ways through TLS from the first byte, the client's given before the handshake
// is done: every byte arrives, in order, and the server's end is reported as it was made.
TEST(WinsockTls, CarriesMegabytesBothWaysAndReportsHowTheServerEnded) {
    const std::string request = Pattern(3 * 1024 * 1024 + 17, 'c');
    const std::string reply = Pattern(5 * 1024 * 1024 + 3, 's');
    for (bool closeNotice : {true, false}) {
        SCOPED_TRACE(closeNotice ? "close notice" : "cut without a close notice");
        TlsServer server(request.size(), reply, closeNotice);
        SocketUnderTest client(server.Port());
        client.socket.Tls = net::TlsSettings{"", false};
        bool secure = false;
        client.socket.TlsReady = [&] { secure = true; };
        client.socket.Connect();
        client.socket.SendData(request);
        client.RunUntil([&] { return client.closed || !client.failure.empty(); });
        EXPECT_TRUE(secure);
        EXPECT_TRUE(client.received == "+OK secure\r\n" + reply) << client.received.size() << " bytes came";
        EXPECT_TRUE(server.Received() == request) << server.Received().size() << " bytes reached the server";
        EXPECT_EQ(server.KeyUpdates(), 2) << "TLS 1.3, whose key updates the server asks for";
        if (closeNotice) {
            EXPECT_TRUE(client.closed) << client.failure;
            EXPECT_EQ(client.failure, "");
        } else {
            EXPECT_NE(client.failure.find("ended TLS without a close notice"), std::string::npos) << client.failure;
        }
    }
}

TEST(EventLoop, AWaitLeavesNothingThatACallWithoutAWaitDoesNotDispatch) {
    asio::io_context& io = net::ThisThreadLoop()->Io();
    ProcessPendingEvents();  // what earlier tests left
    int ran = 0;
    for (int i = 0; i < 3; ++i) asio::post(io, [&ran] { ++ran; });
    EXPECT_GE(ProcessPendingEvents(1s), 1u);
    EXPECT_GE(ran, 1);
    ProcessPendingEvents();
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace tessaline::testing
