// Connections through a proxy: the proxy URL, the SOCKS5 and HTTP CONNECT handshakes against
// scripted replies cut at every byte and every refusal, and the socket through scripted proxies
// on loopback (a tunnel that carries the conversation, a refusal, a proxy that never answers).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "socket/proxy.hpp"
#include "socket/winsock.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using asio::ip::tcp;
using net::ProxyHandshake;
using net::ProxySettings;

ProxySettings Proxy(const std::string& url) {
    std::string why;
    auto proxy = ProxySettings::Parse(url, why);
    EXPECT_TRUE(proxy) << url << ": " << why;
    return proxy.value_or(ProxySettings{});
}

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

TEST(ProxyUrl, ReadsTheFormsCurlWritesAndMasksTheCredentials) {
    struct Case {
        const char* url;
        ProxySettings::Kind kind;
        const char* host;
        std::uint16_t port;
        const char* user;
        const char* password;
        const char* described;
    };
    const Case cases[] = {
        {"socks5h://127.0.0.1:1080", ProxySettings::Kind::socks5h, "127.0.0.1", 1080, "", "", "socks5h://127.0.0.1:1080"},
        {"SOCKS5://proxy.example:9050/", ProxySettings::Kind::socks5, "proxy.example", 9050, "", "", "socks5://proxy.example:9050"},
        {"http://al%40ice:pa:ss@[::1]:3128", ProxySettings::Kind::http, "::1", 3128, "al@ice", "pa:ss",
         "http://********:********@[::1]:3128"},
        {"socks5h://u:p@localhost:1", ProxySettings::Kind::socks5h, "localhost", 1, "u", "p",
         "socks5h://********:********@localhost:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ProxySettings proxy = Proxy(c.url);
        EXPECT_EQ(proxy.kind, c.kind);
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
        EXPECT_EQ(proxy.Describe(), c.described);
    }
    for (const char* bad : {"", "127.0.0.1:1080", "socks4://h:1", "https://h:443", "http://h", "http://h:0", "http://:80",
                            "http://h:99999", "http://[::1:80", "http://::1:80", "socks5://u:@h:1", "http://:secret@h:1",
                            "http://u:bad%zzsecret@h:1"}) {
        std::string why;
        EXPECT_FALSE(ProxySettings::Parse(bad, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
        EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    }
}

// A conversation with a scripted proxy: what the client is to send, and what the proxy answers.
struct Exchange {
    std::string sent;
    std::string answer;
};

struct HandshakeCase {
    const char* name;
    const char* url;
    std::string host;
    std::uint16_t port;
    std::vector<Exchange> exchanges;
};

// Runs the handshake with the proxy's answers as one stream cut at `cuts` (offsets into all of
// them): the bytes the client sent, and how it ended.
struct Outcome {
    std::string sent;
    ProxyHandshake::State state;
    std::string leftover;
};

Outcome RunHandshake(const HandshakeCase& c, const std::string& answers, const std::vector<std::size_t>& cuts) {
    ProxyHandshake handshake(Proxy(c.url), c.host, c.port);
    Outcome outcome{handshake.Start(), ProxyHandshake::State::waiting, {}};
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(answers.size());
    for (std::size_t end : ends) {
        std::string toSend;
        outcome.state = handshake.Feed(std::string_view(answers).substr(from, end - from), toSend);
        outcome.sent += toSend;
        from = end;
        if (outcome.state != ProxyHandshake::State::waiting) break;
    }
    outcome.leftover = std::string(handshake.Leftover());
    return outcome;
}

const std::string kGreeting = "+OK ready\r\n";  // the server's first bytes, after the proxy's reply

std::vector<HandshakeCase> Handshakes() {
    const std::string noAuth = Bytes({5, 0});
    return {
        {"SOCKS5, the name for the proxy to resolve",
         "socks5h://127.0.0.1:1080",
         "mail.example.test",
         110,
         {{Bytes({5, 1, 0}), noAuth},
          {Bytes({5, 1, 0, 3, 17}) + "mail.example.test" + Bytes({0, 110}), Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x9c, 0x40})}}},
        {"SOCKS5 with a user name and password, a bound name in the reply",
         "socks5h://alice:s3cret@127.0.0.1:1080",
         "mail.example.test",
         995,
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
          {Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret", Bytes({1, 0})},
          {Bytes({5, 1, 0, 3, 17}) + "mail.example.test" + Bytes({3, 0xe3}),
           Bytes({5, 0, 0, 3, 5}) + "proxy" + Bytes({0x9c, 0x40})}}},
        {"SOCKS5 with a user name the proxy does not ask for",
         "socks5://alice:s3cret@127.0.0.1:1080",
         "192.0.2.7",
         25,
         {{Bytes({5, 2, 0, 2}), noAuth}, {Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 25}), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}},
        {"SOCKS5 to an IPv6 address, an IPv6 address bound",
         "socks5://127.0.0.1:1080",
         "2001:db8::1",
         587,
         {{Bytes({5, 1, 0}), noAuth},
          {Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0x4b}),
           Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})}}},
        {"HTTP CONNECT",
         "http://127.0.0.1:3128",
         "mail.example.test",
         25,
         {{"CONNECT mail.example.test:25 HTTP/1.1\r\nHost: mail.example.test:25\r\n\r\n",
           "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n"}}},
        {"HTTP CONNECT with Basic credentials, to an IPv6 address",
         "http://alice:s3cret@127.0.0.1:3128",
         "::1",
         995,
         {{"CONNECT [::1]:995 HTTP/1.1\r\nHost: [::1]:995\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
           "HTTP/1.0 200 OK\r\n\r\n"}}},
    };
}

// Every cut of the proxy's answers, and all of them byte by byte: the client sends each step
// once its answer is whole, never sooner, and what came after the proxy's reply is the server's.
TEST(ProxyHandshake, TakesTheProxysAnswersCutAtEveryByte) {
    for (const HandshakeCase& c : Handshakes()) {
        SCOPED_TRACE(c.name);
        std::string expectedSent;
        std::string answers;
        for (const Exchange& exchange : c.exchanges) {
            expectedSent += exchange.sent;
            answers += exchange.answer;
        }
        answers += kGreeting;
        std::vector<std::vector<std::size_t>> cutsToTry;
        for (std::size_t at = 0; at <= answers.size(); ++at) cutsToTry.push_back({at});
        std::vector<std::size_t> everyByte;
        for (std::size_t at = 1; at < answers.size(); ++at) everyByte.push_back(at);
        cutsToTry.push_back(everyByte);
        for (const auto& cuts : cutsToTry) {
            SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "byte by byte");
            const Outcome outcome = RunHandshake(c, answers, cuts);
            ASSERT_EQ(outcome.state, ProxyHandshake::State::done);
            EXPECT_EQ(outcome.sent, expectedSent);
            // The server's bytes that came in the piece that ended the reply, and no more: byte
            // by byte, none.
            const std::size_t replyEnd = answers.size() - kGreeting.size();
            const std::size_t pieceEnd = cuts.size() == 1 && cuts[0] >= replyEnd ? cuts[0] : answers.size();
            EXPECT_EQ(outcome.leftover, cuts.size() == 1 ? answers.substr(replyEnd, pieceEnd - replyEnd) : "");
        }
        // Each step waits for the whole answer before it: one byte short, nothing more is sent.
        std::string answered;
        for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
            answered += c.exchanges[i].answer;
            const Outcome shortOne = RunHandshake(c, answered.substr(0, answered.size() - 1), {});
            EXPECT_EQ(shortOne.state, ProxyHandshake::State::waiting);
            std::string sentSoFar;
            for (std::size_t j = 0; j <= i; ++j) sentSoFar += c.exchanges[j].sent;
            EXPECT_EQ(shortOne.sent, sentSoFar) << "after answer " << i << " less its last byte";
        }
    }
}

TEST(ProxyHandshake, SaysWhyTheProxyRefused) {
    const std::string methodOk = Bytes({5, 0});
    struct Case {
        const char* url;
        std::string answers;
        net::ProxyErrc error;
        const char* reason;
    };
    const Case cases[] = {
        {"socks5h://h:1", methodOk + Bytes({5, 1, 0, 1}), net::ProxyErrc::socks_general_failure,
         "general SOCKS server failure (SOCKS reply 1)"},
        {"socks5h://h:1", methodOk + Bytes({5, 2}), net::ProxyErrc::socks_not_allowed,
         "connection not allowed by the proxy's rules (SOCKS reply 2)"},
        {"socks5h://h:1", methodOk + Bytes({5, 3}), net::ProxyErrc::socks_network_unreachable, "network unreachable (SOCKS reply 3)"},
        {"socks5h://h:1", methodOk + Bytes({5, 4}), net::ProxyErrc::socks_host_unreachable, "host unreachable (SOCKS reply 4)"},
        {"socks5h://h:1", methodOk + Bytes({5, 5}), net::ProxyErrc::socks_connection_refused,
         "connection refused by the server (SOCKS reply 5)"},
        {"socks5h://h:1", methodOk + Bytes({5, 6}), net::ProxyErrc::socks_ttl_expired, "TTL expired (SOCKS reply 6)"},
        {"socks5h://h:1", methodOk + Bytes({5, 7}), net::ProxyErrc::socks_command_not_supported,
         "command not supported (SOCKS reply 7)"},
        {"socks5h://h:1", methodOk + Bytes({5, 8}), net::ProxyErrc::socks_address_type_not_supported,
         "address type not supported (SOCKS reply 8)"},
        {"socks5h://h:1", methodOk + Bytes({5, 0x42}), net::ProxyErrc::socks_unknown_reply,
         "a SOCKS reply code of no known meaning (SOCKS reply 66)"},
        {"socks5h://h:1", Bytes({5, 0xff}), net::ProxyErrc::socks_no_acceptable_method,
         "the proxy accepts none of the offered log-in methods"},
        // Asked for a password that was never offered.
        {"socks5h://h:1", Bytes({5, 2}), net::ProxyErrc::malformed_reply, "not one of its protocol"},
        {"socks5h://u:secret@h:1", Bytes({5, 2, 1, 1}), net::ProxyErrc::socks_credentials_refused,
         "the proxy refused the user name and password"},
        {"socks5h://h:1", Bytes({4, 0}), net::ProxyErrc::malformed_reply, "not one of its protocol"},
        {"socks5h://h:1", methodOk + Bytes({5, 0, 0, 9, 0}), net::ProxyErrc::malformed_reply, "not one of its protocol"},
        {"http://h:1", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", net::ProxyErrc::http_refused,
         "the proxy refused the tunnel (\"HTTP/1.1 403 Forbidden\")"},
        {"http://u:secret@h:1", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", net::ProxyErrc::http_refused,
         "(\"HTTP/1.1 407 Proxy Authentication Required\")"},
        // A proxy that quotes the credentials back shows them masked.
        {"http://u:secret@h:1", "HTTP/1.1 502 no route for dTpzZWNyZXQ= secret\r\n\r\n", net::ProxyErrc::http_refused,
         "(\"HTTP/1.1 502 no route for ******** ********\")"},
        {"http://h:1", "SSH-2.0-OpenSSH\r\n\r\n", net::ProxyErrc::malformed_reply, "(\"SSH-2.0-OpenSSH\")"},
        {"http://h:1", "HTTP/1.1 200" + std::string(17 * 1024, 'x'), net::ProxyErrc::malformed_reply, "exceeds 16 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " answering " + std::to_string(c.answers.size()) + " bytes");
        for (bool byteByByte : {false, true}) {
            ProxyHandshake handshake(Proxy(c.url), "mail.example.test", 110);
            handshake.Start();
            std::string toSend;
            ProxyHandshake::State state = ProxyHandshake::State::waiting;
            for (std::size_t at = 0; at < c.answers.size() && state == ProxyHandshake::State::waiting;) {
                const std::size_t size = byteByByte ? 1 : c.answers.size();
                state = handshake.Feed(std::string_view(c.answers).substr(at, size), toSend);
                at += size;
            }
            ASSERT_EQ(state, ProxyHandshake::State::failed);
            EXPECT_EQ(handshake.Error(), std::error_code(c.error));
            const std::string reason = handshake.Reason();
            EXPECT_EQ(reason.rfind("the proxy did not open a tunnel to mail.example.test:110: ", 0), 0u) << reason;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
            // Once failed it takes nothing more and sends nothing more.
            std::string after;
            EXPECT_EQ(handshake.Feed(Bytes({5, 0}), after), ProxyHandshake::State::failed);
            EXPECT_EQ(after, "");
        }
    }
}

// A proxy on loopback that plays its part of a handshake from a script, then the server's: it
// sends the greeting and reads until the client's QUIT. Every blocking call gives up after 5 s.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::vector<Exchange> exchanges, std::string greeting = kGreeting) {
        thread_ = std::thread([this, exchanges = std::move(exchanges), greeting = std::move(greeting)] {
            std::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (ec) return;
            const timeval limit{5, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            for (const Exchange& exchange : exchanges) {
                std::string got(exchange.sent.size(), '\0');
                asio::read(socket, asio::buffer(got), ec);
                if (ec) return;
                received_ += got;
                if (got != exchange.sent) return;
                asio::write(socket, asio::buffer(exchange.answer), ec);
            }
            if (greeting.empty()) {  // a proxy that refused closes
                std::array<char, 256> rest;
                socket.shutdown(tcp::socket::shutdown_send, ec);
                while (!ec) socket.read_some(asio::buffer(rest), ec);
                return;
            }
            asio::write(socket, asio::buffer(greeting), ec);
            std::array<char, 256> piece;
            while (!ec && tunnelled_.find("QUIT\r\n") == std::string::npos)
                tunnelled_.append(piece.data(), socket.read_some(asio::buffer(piece), ec));
        });
    }
    ~ScriptedProxy() {
        std::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    // The handshake bytes it took, and what came through the tunnel; read once it is done.
    const std::string& Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    const std::string& Tunnelled() {
        if (thread_.joinable()) thread_.join();
        return tunnelled_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::string received_;
    std::string tunnelled_;
    std::thread thread_;
};

struct ProxiedSocket {
    ProxiedSocket(const std::string& proxyUrl, const std::string& host, std::int32_t port,
                  std::chrono::milliseconds timeout = 2s)
        : socket(net::ThisThreadLoop(), net::ProxyNetwork(Proxy(proxyUrl), net::RealNetwork()), {}, timeout) {
        socket.RemoteHost = host;
        socket.RemotePort = port;
        socket.DataArrival = [this](std::int32_t) {
            std::string data;
            socket.GetData(data);
            received += data;
            // Closed at once from its own handler: what it sent still goes out.
            if (received == kGreeting) {
                socket.SendData("QUIT\r\n");
                socket.Close();
            }
        };
        socket.Failed = [this](const net::SocketFailure& f) { failure = f.Describe(); };
    }
    void RunUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(10ms);
    }

    net::Winsock socket;
    std::string received;
    std::string failure;
};

// The conversation goes through the tunnel once it is made: the server's greeting, which may
// come with the proxy's reply, reaches it whole, and its command reaches the server.
TEST(ProxiedWinsock, TalksThroughTheTunnel) {
    for (const HandshakeCase& c : Handshakes()) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy(c.exchanges);
        std::string url = c.url;
        url.replace(url.rfind(':') + 1, std::string::npos, std::to_string(proxy.Port()));
        ProxiedSocket client(url, c.host, c.port);
        client.socket.Connect();
        client.RunUntil([&] { return client.received == kGreeting || !client.failure.empty(); });
        EXPECT_EQ(client.received, kGreeting) << client.failure;
        std::string sent;
        for (const Exchange& exchange : c.exchanges) sent += exchange.sent;
        EXPECT_EQ(proxy.Received(), sent);
        EXPECT_EQ(proxy.Tunnelled(), "QUIT\r\n");
        EXPECT_EQ(client.socket.Where().find(" (through the proxy "), c.host.size() + 1 + std::to_string(c.port).size());
    }
}

// socks5:// resolves the name here: the proxy is asked for the address, socks5h:// for the name.
TEST(ProxiedWinsock, ResolvesTheNameHereOnlyForSocks5) {
    for (const char* scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        const std::string request = std::string(scheme) == "socks5" ? Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 110})
                                                                    : Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 110});
        ScriptedProxy proxy({{Bytes({5, 1, 0}), Bytes({5, 0})}, {request, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
        ProxiedSocket client(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.Port()), "localhost", 110);
        client.socket.Connect();
        client.RunUntil([&] { return client.received == kGreeting || !client.failure.empty(); });
        EXPECT_EQ(client.received, kGreeting) << client.failure;
        EXPECT_EQ(proxy.Received(), Bytes({5, 1, 0}) + request);
    }
}

TEST(ProxiedWinsock, NamesTheProxyAndItsReplyWhenItRefuses) {
    ScriptedProxy proxy({{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
                         {Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret", Bytes({1, 0})},
                         {Bytes({5, 1, 0, 3, 17}) + "mail.example.test" + Bytes({0, 110}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
                        "");
    const std::string port = std::to_string(proxy.Port());
    ProxiedSocket client("socks5h://alice:s3cret@127.0.0.1:" + port, "mail.example.test", 110);
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "cannot connect to mail.example.test:110 (through the proxy socks5h://********:********@127.0.0.1:" +
                                  port + "): the proxy did not open a tunnel to mail.example.test:110: connection refused "
                                         "by the server (SOCKS reply 5)");
    EXPECT_FALSE(client.socket.IsConnected());
}

TEST(ProxiedWinsock, EndsWithinTheTimeOutWhenTheProxyIsSilentOrGone) {
    {
        tcp::acceptor silent(net::ThisThreadLoop()->Io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const std::string port = std::to_string(silent.local_endpoint().port());
        ProxiedSocket client("http://127.0.0.1:" + port, "mail.example.test", 25, 150ms);
        const auto began = std::chrono::steady_clock::now();
        client.socket.Connect();
        client.RunUntil([&] { return !client.failure.empty(); });
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
        EXPECT_EQ(client.failure, "no reply from mail.example.test:25 (through the proxy http://127.0.0.1:" + port +
                                      ") within 150 ms (the proxy has not opened the tunnel)");
    }
    std::string port;
    {
        tcp::acceptor gone(net::ThisThreadLoop()->Io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = std::to_string(gone.local_endpoint().port());
    }
    ProxiedSocket client("socks5h://127.0.0.1:" + port, "mail.example.test", 25);
    client.socket.Connect();
    client.RunUntil([&] { return !client.failure.empty(); });
    EXPECT_EQ(client.failure, "cannot connect to mail.example.test:25 (through the proxy socks5h://127.0.0.1:" + port +
                                  "): Connection refused (the proxy cannot be reached)");
}

}  // namespace
}  // namespace tessaline::testing
