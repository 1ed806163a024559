/*
 * Reaches a server through a SOCKS5 or HTTP CONNECT proxy while looking to its user like any other
 * Link. A proxy URL is parsed into ProxySettings, and ProxyHandshake, which does no I/O of its
 * own, turns arriving bytes into replies to send until it is done or failed. ProxyLink opens a
 * link to the proxy on an inner Network, feeds the handshake from that link's events, and holds
 * back the conversation's bytes and TLS request until the tunnel stands. After that it passes
 * calls and events through. Start has to come before Feed, and a link reports its end at most
 * once, because the events pointer is cleared first.
 */
#include "socket/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "common/base64.hpp"
#include "common/secret_mask.hpp"
#include "socket/event_loop.hpp"

namespace tessaline::net {
namespace {

class ProxyErrors final : public std::error_category {
public:
    const char* name() const noexcept override { return "proxy"; }
    // The switch has no default, so a compiler can warn about an enumerator left out; a number
    // outside the enum falls through to the last line.
    std::string message(int code) const override {
        switch (static_cast<ProxyErrc>(code)) {
            case ProxyErrc::socks_general_failure: return "general SOCKS server failure";
            case ProxyErrc::socks_not_allowed: return "connection not allowed by the proxy's rules";
            case ProxyErrc::socks_network_unreachable: return "network unreachable";
            case ProxyErrc::socks_host_unreachable: return "host unreachable";
            case ProxyErrc::socks_connection_refused: return "connection refused by the server";
            case ProxyErrc::socks_ttl_expired: return "TTL expired";
            case ProxyErrc::socks_command_not_supported: return "command not supported";
            case ProxyErrc::socks_address_type_not_supported: return "address type not supported";
            case ProxyErrc::socks_unknown_reply: return "a SOCKS reply code of no known meaning";
            case ProxyErrc::socks_no_acceptable_method: return "the proxy accepts none of the offered log-in methods";
            case ProxyErrc::socks_credentials_refused: return "the proxy refused the user name and password";
            case ProxyErrc::http_refused: return "the proxy refused the tunnel";
            case ProxyErrc::malformed_reply: return "the proxy's reply is not one of its protocol";
            case ProxyErrc::closed_early: return "the proxy closed the connection before the tunnel was made";
        }
        return "proxy error " + std::to_string(code);
    }
};

std::string_view KindScheme(ProxySettings::Kind kind) {
    switch (kind) {
        case ProxySettings::Kind::socks5: return "socks5";
        case ProxySettings::Kind::socks5h: return "socks5h";
        case ProxySettings::Kind::http: return "http";
    }
    return "?";
}

bool IsAddress(const std::string& host) {
    std::error_code notNumeric;
    (void)asio::ip::make_address(host, notNumeric);
    return !notNumeric;
}

// "%40" and the like in a URL's user name or password.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        unsigned value = 0;
        // Two characters have to follow the percent sign. In "%40" i is 0 and the size 3, so 2 >=
        // 3 is false and decoding goes on; "%4" has size 2 and is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // from_chars stops quietly at the first character that is no hex digit, so "%4g" gives 4
        // without an error; only the end position shows that both digits were read.
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        decoded += static_cast<char>(value);
        // Steps over the two digits; the loop's own ++i steps over the percent sign.
        i += 2;
    }
    return decoded;
}

// host:port for a request line or a trace: an IPv6 address in brackets.
std::string Authority(const std::string& host, std::uint16_t port) {
    // A host name or IPv4 address holds no colon, so one colon is enough to tell IPv6. Without
    // brackets the port could not be told from the address: "::1" and 993 become "[::1]:993".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A status line as it may be quoted: printable ASCII, at most 200 characters.
std::string Printable(std::string_view line) {
    std::string shown;
    // Bytes from 0x80 up become '?' whether char is signed or not: as negative values they fail
    // the first test, as large ones the second.
    for (char c : line.substr(0, 200)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return shown;
}

}  // namespace

const std::error_category& ProxyCategory() noexcept {
    // Error categories are compared by address, so every caller has to get this one object; two
    // instances would make equal codes compare unequal.
    static const ProxyErrors category;
    return category;
}

// Lets a ProxyErrc be given where a std::error_code is expected, as the calls to Fail and Report
// do.
std::error_code make_error_code(ProxyErrc code) noexcept { return {static_cast<int>(code), ProxyCategory()}; }

// Cuts the URL from the left: scheme, then user information, then host and port. On failure it
// returns nothing and sets why; on success why is left as it was.
std::optional<ProxySettings> ProxySettings::Parse(std::string_view url, std::string& why) {
    ProxySettings proxy;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        why = "a proxy is named by a URL: socks5h://host:port, socks5://host:port or http://host:port";
        return std::nullopt;
    }
    std::string scheme(url.substr(0, schemeEnd));
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "socks5h") {
        proxy.kind = Kind::socks5h;
    } else if (scheme == "socks5") {
        proxy.kind = Kind::socks5;
    } else if (scheme == "http") {
        proxy.kind = Kind::http;
    } else {
        why = "the proxy's scheme \"" + Printable(scheme) + "\" is none of socks5h, socks5 and http";
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The last '@' ends the user information, so a password may hold a bare '@':
    // "u:p@ss@host:1080" gives the password "p@ss" and the host "host".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        // The first colon separates the two, so a password may hold colons, while a colon in the
        // user name has to be written as "%3A". Splitting comes before decoding, or a decoded
        // colon would be taken for the separator.
        const auto colon = userInfo.find(':');
        auto user = PercentDecoded(userInfo.substr(0, colon));
        auto password = PercentDecoded(colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1));
        // An empty user name is refused because the rest of the code reads an empty user as "no
        // credentials".
        if (!user || !password || user->empty()) {
            why = "the proxy's user name and password are not of the form user:password";
            return std::nullopt;
        }
        proxy.user = std::move(*user);
        proxy.password = std::move(*password);
        // From here on rest holds no user information, so the messages below can quote it without
        // showing a password.
        rest = rest.substr(at + 1);
        // A SOCKS5 log-in carries each in one byte of length.
        if (proxy.kind != Kind::http && (proxy.user.size() > 255 || proxy.password.size() > 255 || proxy.password.empty())) {
            why = "a SOCKS5 proxy's user name and password each take 1 to 255 bytes";
            return std::nullopt;
        }
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        // A port has to follow the closing bracket: "[::1]" fails on the size test and "[::1]1080"
        // on the missing colon.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "the proxy's address \"" + Printable(rest) + "\" is not of the form [IPv6]:port";
            return std::nullopt;
        }
        proxy.host = std::string(rest.substr(1, close - 1));
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port is ambiguous:
        // "::1:1080" could be an address as a whole.
        if (colon == std::string_view::npos || rest.find(':') != colon) {
            why = "the proxy \"" + Printable(rest) + "\" needs its port: host:port";
            return std::nullopt;
        }
        proxy.host = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
    }
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), proxy.port);
    // from_chars reads into 16 bits, so 65536 comes back as out of range instead of wrapping to 0;
    // the end test refuses trailing characters as in "1080x".
    if (proxy.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || proxy.port == 0) {
        why = "the proxy \"" + Printable(rest) + "\" is not of the form host:port";
        return std::nullopt;
    }
    return proxy;
}

// Both the user name and the password are replaced by the mask, so the result can go into traces
// and messages; ProxyLink::Via uses it that way.
std::string ProxySettings::Describe() const {
    const std::string credentials = user.empty() ? "" : std::string(text::SecretMask::kMasked) + ":" +
                                                            std::string(text::SecretMask::kMasked) + "@";
    return std::string(KindScheme(kind)) + "://" + credentials + Authority(host, port);
}

ProxyHandshake::ProxyHandshake(ProxySettings proxy, std::string host, std::uint16_t port)
    : proxy_(std::move(proxy)), host_(std::move(host)), port_(port) {}

// Picks the first step by the kind of proxy and returns the bytes to send first. Feed acts on
// step_, so it must not be called before this.
std::string ProxyHandshake::Start() {
    if (proxy_.kind == ProxySettings::Kind::http) {
        step_ = Step::http;
        return HttpRequest();
    }
    // Without credentials only "no log-in" is offered, so the proxy cannot ask for a password.
    step_ = Step::greeting;
    // The lengths are given because the strings hold zero bytes, at which a plain literal would be
    // cut. The bytes are version 5, the number of methods, then the methods: 0 for no log-in, 2
    // for user name and password.
    return proxy_.user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
}

// Takes bytes however they are cut: they gather in pending_, and a step that lacks some returns
// waiting and is tried again on the next call. What has to be sent is appended to toSend. Once
// done or failed, further bytes are ignored.
ProxyHandshake::State ProxyHandshake::Feed(std::string_view bytes, std::string& toSend) {
    if (state_ != State::waiting) return state_;
    pending_.append(bytes);
    // One arrival may complete several steps, so after a finished step the loop goes on with what
    // is left in pending_.
    for (;;) {
        switch (step_) {
            case Step::greeting:
                if (pending_.size() < 2) return state_;
                if (SocksMethodChosen(toSend) != State::waiting) return state_;
                break;
            case Step::credentials:
                if (pending_.size() < 2) return state_;
                // RFC 1929: version 1, status 0 for success.
                if (pending_[0] != '\x01') return Fail(ProxyErrc::malformed_reply);
                if (pending_[1] != '\x00') return Fail(ProxyErrc::socks_credentials_refused);
                // Each finished step removes its own bytes, so the next one finds its reply at
                // index 0.
                pending_.erase(0, 2);
                step_ = Step::request;
                toSend += SocksRequest();
                break;
            case Step::request: return SocksReply();
            case Step::http: return HttpReply();
        }
    }
}

// Expects at least two bytes in pending_, which Feed has checked. Returning waiting here means the
// method was accepted and step_ has moved on.
ProxyHandshake::State ProxyHandshake::SocksMethodChosen(std::string& toSend) {
    if (pending_[0] != '\x05') return Fail(ProxyErrc::malformed_reply);
    const auto method = static_cast<unsigned char>(pending_[1]);
    pending_.erase(0, 2);
    if (method == 0x00) {
        step_ = Step::request;
        toSend += SocksRequest();
        return state_;
    }
    // The user test refuses a proxy that picks method 2 although only "no log-in" was offered; it
    // then ends as a malformed reply.
    if (method == 0x02 && !proxy_.user.empty()) {
        step_ = Step::credentials;
        toSend += '\x01';
        // One byte holds the length because Parse limits both parts to 255 bytes for the SOCKS
        // kinds.
        toSend += static_cast<char>(proxy_.user.size());
        toSend += proxy_.user;
        toSend += static_cast<char>(proxy_.password.size());
        toSend += proxy_.password;
        return state_;
    }
    if (method == 0xff) return Fail(ProxyErrc::socks_no_acceptable_method);
    return Fail(ProxyErrc::malformed_reply);  // a method that was not offered
}

// The address type follows from the host text: 1 and 4 bytes for IPv4, 4 and 16 bytes for IPv6, or
// 3, a length byte and the name, which leaves resolving to the proxy.
std::string ProxyHandshake::SocksRequest() const {
    std::string request("\x05\x01\x00", 3);  // CONNECT
    std::error_code notNumeric;
    const auto address = asio::ip::make_address(host_, notNumeric);
    if (notNumeric) {
        request += '\x03';
        request += static_cast<char>(std::min<std::size_t>(host_.size(), 255));
        request += host_.substr(0, 255);
    } else if (address.is_v4()) {
        request += '\x01';
        for (auto byte : address.to_v4().to_bytes()) request += static_cast<char>(byte);
    } else {
        request += '\x04';
        for (auto byte : address.to_v6().to_bytes()) request += static_cast<char>(byte);
    }
    // The port goes out high byte first: 993 is 0x03E1 and is sent as 03 E1.
    request += static_cast<char>(port_ >> 8);
    request += static_cast<char>(port_ & 0xff);
    return request;
}

// VER REP RSV ATYP BND.ADDR BND.PORT; the tunnel's bytes follow.
ProxyHandshake::State ProxyHandshake::SocksReply() {
    if (pending_.size() < 2) return state_;
    if (pending_[0] != '\x05') return Fail(ProxyErrc::malformed_reply);
    const auto reply = static_cast<unsigned char>(pending_[1]);
    // A refusal is judged from two bytes, without waiting for an address that a refusing proxy
    // might not send in full. The cast relies on the ProxyErrc values for replies 1 to 8 being the
    // SOCKS numbers themselves.
    if (reply != 0) return Fail(reply <= 8 ? std::error_code(static_cast<ProxyErrc>(reply)) : ProxyErrc::socks_unknown_reply,
                                "SOCKS reply " + std::to_string(reply));
    // The fifth byte is needed before the length is known: for a name it holds the name's size.
    if (pending_.size() < 5) return state_;
    std::size_t length = 0;
    // Four fixed bytes, the address and two for the port: 10 in all for IPv4, 22 for IPv6, and 7
    // plus the name's size for a name, so 16 for one of 9 bytes.
    switch (pending_[3]) {
        case '\x01': length = 4 + 4 + 2; break;
        case '\x04': length = 4 + 16 + 2; break;
        case '\x03': length = 4 + 1 + static_cast<unsigned char>(pending_[4]) + 2; break;
        default: return Fail(ProxyErrc::malformed_reply);
    }
    if (pending_.size() < length) return state_;
    // Bytes past the reply already come from the server, such as its greeting, and must reach the
    // conversation.
    leftover_ = pending_.substr(length);
    pending_.clear();
    return state_ = State::done;
}

std::string ProxyHandshake::HttpRequest() const {
    const std::string target = Authority(host_, port_);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // Credentials go out with the first request, without waiting for the proxy to ask for them.
    if (!proxy_.user.empty())
        request += "Proxy-Authorization: Basic " + text::Base64(proxy_.user + ":" + proxy_.password) + "\r\n";
    return request + "\r\n";
}

// The status line and header lines, up to the empty line; a 2xx status opens the tunnel.
ProxyHandshake::State ProxyHandshake::HttpReply() {
    constexpr std::size_t kLongestHeader = 16 * 1024;
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Bounds what a proxy that never ends its header can make pending_ hold. The limit applies
        // only while the empty line has not been found.
        if (pending_.size() > kLongestHeader) return Fail(ProxyErrc::malformed_reply, "its header exceeds 16 KB");
        return state_;
    }
    const std::string statusLine = pending_.substr(0, pending_.find("\r\n"));
    // The shortest line accepted is like "HTTP/1.1 200": 8 characters of version, the space at
    // index 8 and the status from index 9 to 11, so the reads of 8 and 9 stay inside.
    const bool http = statusLine.rfind("HTTP/1.", 0) == 0 && statusLine.size() >= 12 && statusLine[8] == ' ';
    if (!http) return Fail(ProxyErrc::malformed_reply, "\"" + Printable(statusLine) + "\"");
    if (statusLine[9] != '2') return Fail(ProxyErrc::http_refused, "\"" + Printable(statusLine) + "\"");
    leftover_ = pending_.substr(end + 4);
    pending_.clear();
    return state_ = State::done;
}

// Failure is final: Feed returns this state from then on, and Reason builds its words from the
// error and detail kept here.
ProxyHandshake::State ProxyHandshake::Fail(std::error_code error, std::string detail) {
    error_ = error;
    detail_ = std::move(detail);
    pending_.clear();
    return state_ = State::failed;
}

std::string ProxyHandshake::Reason() const {
    if (state_ != State::failed) return {};
    std::string reason = "the proxy did not open a tunnel to " + Authority(host_, port_) + ": " + error_.message();
    if (!detail_.empty()) reason += " (" + detail_ + ")";
    // The status line a proxy sends back is its own text, and may quote what it was sent.
    text::SecretMask mask;
    if (!proxy_.password.empty()) mask.AddSecret(proxy_.password);
    if (!proxy_.user.empty()) mask.AddSent(proxy_.user + ":" + proxy_.password);
    return mask.Mask(std::move(reason));
}

namespace {

// A link through the proxy: a link to the proxy on the inner network, which carries the
// handshake first and the conversation after it. What the conversation sends, and a TLS
// handshake it asks for, wait until the tunnel is made.
class ProxyLink final : public Link, private LinkEvents, public std::enable_shared_from_this<ProxyLink> {
public:
    ProxyLink(asio::io_context& loop, const ProxySettings& proxy, std::shared_ptr<Network> inner, LinkEvents& events)
        : loop_(loop), proxy_(proxy), network_(std::move(inner)), events_(&events) {}

    // The inner link reports to this object, so it has to be closed before the object goes; after
    // Close no event arrives.
    ~ProxyLink() override {
        if (inner_) inner_->Close();
    }

    // socks5 gives the proxy an address: a name is resolved here first, then the proxy is dialled.
    void Start(const std::string& host, std::uint16_t port) {
        host_ = host;
        port_ = port;
        if (proxy_.kind != ProxySettings::Kind::socks5 || IsAddress(host)) return Dial(host);
        ResolveInBackground(loop_, host, std::to_string(port),
                            [weak = weak_from_this()](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
                                auto self = weak.lock();
                                if (!self || !self->events_) return;
                                // A lookup may end without an error and without addresses; that
                                // counts as host not found, so the failure never carries an empty
                                // error code.
                                if (ec || results.empty()) {
                                    self->reason_ = "the name is resolved here and given to the proxy as an address";
                                    return self->Report(FailureStage::resolve, ec ? ec : asio::error::host_not_found);
                                }
                                self->Dial(results.begin()->endpoint().address().to_string());
                            });
    }

    // After Close (or a failure) every call is safe and does nothing.
    void Send(std::string bytes) override {
        if (!events_) return;
        // inner_ needs no test: whenever the tunnel stands and events_ is set, inner_ is set too,
        // since both are dropped together.
        if (tunnel_) return inner_->Send(std::move(bytes));
        waiting_.push_back(std::move(bytes));
    }

    void Flush() override {
        // Before the tunnel is made there is nothing to flush; OpenTunnel flushes what was held
        // back.
        if (tunnel_ && inner_) inner_->Flush();
    }

    void StartTls(const TlsSettings& settings, const std::string& serverName) override {
        if (!events_) return;
        if (tunnel_ && inner_) return inner_->StartTls(settings, serverName);
        // Kept as copies, since the caller's settings and name need not live until the tunnel is
        // made.
        tls_ = Tls{settings, serverName};
    }

    void Begin() override {
        // With socks5 and a host name, the lookup may still be running and no inner link exists;
        // Dial then passes the call on.
        begun_ = true;
        if (inner_) inner_->Begin();
    }

    std::string TlsSession() const override { return inner_ ? inner_->TlsSession() : std::string(); }

    void Close() override {
        events_ = nullptr;
        if (inner_) inner_->Close();
        inner_.reset();
    }

    std::string Via() const override { return "the proxy " + proxy_.Describe(); }

    std::string FailureReason() const override {
        if (tunnel_ && reason_.empty() && inner_) return inner_->FailureReason();  // TLS inside the tunnel
        if (!reason_.empty() || tunnel_) return reason_;
        // Reached once Dial has run and no other words were set: the link still waits for the
        // proxy, or its connection failed in a way LinkFailed has no words for.
        if (handshake_) return "the proxy has not opened the tunnel";
        return {};
    }

private:
    struct Tls {
        TlsSettings settings;
        std::string serverName;
    };

    // The target is what the proxy is asked for, while the inner link is opened to the proxy
    // itself. inner_ can be used right after Open because a link reports through the event loop,
    // never from inside a call.
    void Dial(const std::string& target) {
        handshake_.emplace(proxy_, target, port_);
        inner_ = network_->Open(loop_, proxy_.host, proxy_.port, *this);
        inner_->Send(handshake_->Start());
        if (begun_) inner_->Begin();
        inner_->Flush();
    }

    void LinkData(std::string_view bytes) override {
        if (tunnel_) return events_->LinkData(bytes);
        std::string toSend;
        const auto state = handshake_->Feed(bytes, toSend);
        if (state == ProxyHandshake::State::failed) {
            // Set before Report, because the receiver may ask for FailureReason from within
            // LinkFailed.
            reason_ = handshake_->Reason();
            return Report(FailureStage::proxy, handshake_->Error());
        }
        if (!toSend.empty()) {
            inner_->Send(std::move(toSend));
            inner_->Flush();
        }
        if (state == ProxyHandshake::State::done) OpenTunnel();
    }

    // The handshake has ended in this arrival: no read is under way, so a TLS handshake asked
    // for takes the next bytes, as it does after a STARTTLS go-ahead.
    void OpenTunnel() {
        tunnel_ = true;
        // A copy, because the receiver of the last call below may drop this link and the handshake
        // with it while it still reads the bytes.
        const std::string leftover(handshake_->Leftover());
        std::shared_ptr<Link> inner = inner_;
        // TLS has to start before the held bytes are sent, or they would go out in the clear.
        if (tls_) inner->StartTls(tls_->settings, tls_->serverName);
        for (std::string& bytes : waiting_) inner->Send(std::move(bytes));
        waiting_.clear();
        inner->Flush();
        // Comes last, so that what was held back is on its way before the receiver reacts. With
        // TLS asked for, these bytes are not handed on, since they came outside the session.
        if (!leftover.empty() && !tls_ && events_) events_->LinkData(leftover);
    }

    void LinkClosedByPeer() override {
        if (tunnel_) {
            // Cleared before the call, so whatever the receiver does from inside it finds a link
            // that has already ended.
            LinkEvents* events = std::exchange(events_, nullptr);
            inner_.reset();
            return events->LinkClosedByPeer();
        }
        reason_ = "the proxy closed the connection before it opened the tunnel";
        Report(FailureStage::proxy, ProxyErrc::closed_early);
    }

    void LinkFailed(FailureStage stage, std::error_code error) override {
        // Before the tunnel these stages concern the connection to the proxy, not the server, and
        // the words say so.
        if (!tunnel_ && (stage == FailureStage::resolve || stage == FailureStage::connect))
            reason_ = "the proxy cannot be reached";
        inner_.reset();
        Report(stage, error);
    }

    void LinkTlsReady() override { events_->LinkTlsReady(); }

    // Ends the link on failure: takes the events pointer so that no second report can follow,
    // closes the inner link, and calls the receiver last, as it may drop this object.
    void Report(FailureStage stage, std::error_code error) {
        LinkEvents* events = std::exchange(events_, nullptr);
        if (inner_) inner_->Close();
        inner_.reset();
        if (events) events->LinkFailed(stage, error);
    }

    asio::io_context& loop_;
    ProxySettings proxy_;
    std::shared_ptr<Network> network_;
    // Null once the link has been closed or has ended; the calls of the conversation and the
    // lookup's callback test it.
    LinkEvents* events_;
    std::string host_;
    std::uint16_t port_ = 0;
    // The link to the proxy; null before Dial and after the end.
    std::shared_ptr<Link> inner_;
    std::optional<ProxyHandshake> handshake_;
    std::optional<Tls> tls_;
    std::vector<std::string> waiting_;  // what the conversation sent before the tunnel was made
    bool begun_ = false;
    bool tunnel_ = false;
    std::string reason_;
};

class ProxiedNetwork final : public Network {
public:
    ProxiedNetwork(ProxySettings proxy, std::shared_ptr<Network> inner) : proxy_(std::move(proxy)), inner_(std::move(inner)) {}

    std::shared_ptr<Link> Open(asio::io_context& loop, const std::string& host, std::uint16_t port,
                               LinkEvents& events) override {
        auto link = std::make_shared<ProxyLink>(loop, proxy_, inner_, events);
        // Start is not part of the constructor because it uses weak_from_this, which is empty
        // until the shared pointer owns the object.
        link->Start(host, port);
        return link;
    }

private:
    ProxySettings proxy_;
    std::shared_ptr<Network> inner_;
};

}  // namespace

// inner dials the proxy and must not be null, since Dial calls it without a test.
std::shared_ptr<Network> ProxyNetwork(ProxySettings proxy, std::shared_ptr<Network> inner) {
    return std::make_shared<ProxiedNetwork>(std::move(proxy), std::move(inner));
}

}  // namespace tessaline::net
