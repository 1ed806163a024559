#pragma once
// Connections through a proxy: SOCKS5 (RFC 1928, with the user name and password of RFC 1929)
// and HTTP CONNECT (with Basic credentials). The proxy is named as curl names it:
// socks5h://[user:pass@]host:port (the proxy resolves the server's name), socks5:// (the name is
// resolved here and the proxy gets the address), http://[user:pass@]host:port.
//
// A ProxyNetwork opens every link to the proxy on the network it wraps, asks the proxy for a
// tunnel to the server, and only then lets the conversation's bytes through: TLS from the first
// byte or after STARTTLS runs inside the tunnel and checks the certificate for the server's name,
// as it does without a proxy. The handshake itself is a ProxyHandshake, which reads the proxy's
// replies however they are cut.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "socket/network.hpp"

namespace tessaline::net {

struct ProxySettings {
    enum class Kind { socks5, socks5h, http };
    Kind kind = Kind::socks5h;
    std::string host;  // a name or an address, without brackets
    std::uint16_t port = 0;
    std::string user;  // empty: no credentials
    std::string password;

    // Reads a proxy URL; nothing, with the reason in `why`, when it is not one this can use. The
    // reason never holds the credentials.
    static std::optional<ProxySettings> Parse(std::string_view url, std::string& why);
    // The URL with its credentials masked: "socks5h://********:********@127.0.0.1:1080".
    std::string Describe() const;
};

// How a proxy refused, or why its answer could not be used: the category of the error a link
// through a proxy fails with (FailureStage::proxy). SOCKS5 reply codes 1 to 8 are themselves.
enum class ProxyErrc {
    socks_general_failure = 1,
    socks_not_allowed = 2,
    socks_network_unreachable = 3,
    socks_host_unreachable = 4,
    socks_connection_refused = 5,
    socks_ttl_expired = 6,
    socks_command_not_supported = 7,
    socks_address_type_not_supported = 8,
    socks_unknown_reply = 100,
    socks_no_acceptable_method,
    socks_credentials_refused,
    http_refused,
    malformed_reply,
    closed_early,
};
const std::error_category& ProxyCategory() noexcept;
std::error_code make_error_code(ProxyErrc code) noexcept;

// One handshake with a proxy for a tunnel to host:port. Start gives the first bytes for the
// proxy; each Feed takes what came next (any number of bytes, at any cut) and gives what to send
// on. Once Done, Leftover holds what the proxy sent beyond its reply (the server's first bytes).
class ProxyHandshake {
public:
    enum class State { waiting, done, failed };

    // host is sent as it is: a socks5 handshake is given an address, resolved beforehand.
    ProxyHandshake(ProxySettings proxy, std::string host, std::uint16_t port);

    std::string Start();
    State Feed(std::string_view bytes, std::string& toSend);

    State Current() const noexcept { return state_; }
    std::string_view Leftover() const noexcept { return leftover_; }
    std::error_code Error() const noexcept { return error_; }
    // Why it failed, in words: "the proxy did not open a tunnel to mail.example.com:110:
    // connection refused by the server (SOCKS reply 5)"; the credentials masked.
    std::string Reason() const;

private:
    enum class Step { greeting, credentials, request, http };
    State Fail(std::error_code error, std::string detail = {});
    State SocksMethodChosen(std::string& toSend);
    State SocksReply();
    State HttpReply();
    std::string SocksRequest() const;
    std::string HttpRequest() const;

    ProxySettings proxy_;
    std::string host_;
    std::uint16_t port_;
    Step step_ = Step::greeting;
    State state_ = State::waiting;
    std::string pending_;  // the proxy's bytes of the reply under way
    std::string leftover_;
    std::error_code error_;
    std::string detail_;  // the HTTP status line of a refusal
};

// Every link goes through the proxy, reached on `inner`.
std::shared_ptr<Network> ProxyNetwork(ProxySettings proxy, std::shared_ptr<Network> inner);

}  // namespace tessaline::net

namespace std {
template <>
struct is_error_code_enum<tessaline::net::ProxyErrc> : true_type {};
}  // namespace std
