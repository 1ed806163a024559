#pragma once
// What a socket connects through: the real network, or a scripted one in tests. A Link is one
// TCP connection; it reports to its LinkEvents through the event loop, never from inside a call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

namespace tessaline::net {

// proxy: the proxy the link goes through refused the tunnel (Link::FailureReason says how).
enum class FailureStage { resolve, connect, transfer, timeout, too_slow, deadline, tls, proxy };

// How a link checks the server it upgrades to TLS with, and shows itself to it.
struct TlsSettings {
    std::string caFile;   // PEM file of trusted authorities; empty: the system's trust store
    bool verify = true;   // false: any certificate for any name is accepted
    // "sha256//BASE64" of the server certificate's SubjectPublicKeyInfo; the certificate must
    // carry one of them, besides passing verify. Empty: any key.
    std::vector<std::string> pinnedPublicKeys;
    // PEM files of the certificate (with its chain) and key shown to a server that asks for
    // one; empty: none. The pass phrase opens an encrypted key.
    std::string clientCertificate;
    std::string clientKey;
    std::string clientKeyPassphrase;
};

// The trace line of a TLS session just established with host: whether its certificate was checked.
std::string DescribeTlsSession(const TlsSettings& settings, const std::string& host);

// The reason a certificate was not accepted, as the TLS library's verify result (X509_V_ERR_*):
// 62 "hostname mismatch", 20 "unable to get local issuer certificate", 10 "certificate has expired",
// and kPinMismatch where its key is none of TlsSettings::pinnedPublicKeys (the link's
// FailureReason then gives the key's own pin).
const std::error_category& CertificateCategory() noexcept;
inline constexpr int kPinMismatch = 50;  // X509_V_ERR_APPLICATION_VERIFICATION

// Whether text is a pin as TlsSettings::pinnedPublicKeys holds them: "sha256//" and the base64
// of 32 bytes.
bool IsPublicKeyPin(std::string_view text);

// The pin of the public key in the first certificate of a PEM file; empty where it holds none.
std::string PublicKeyPinOfFile(const std::string& pemFile);

// Why the client certificate and key of settings cannot be used (a file that cannot be read or
// holds no certificate or key, a wrong pass phrase, a key that is not the certificate's), in
// words naming the files; empty where they can, or where none is given. The pass phrase is never
// in the words.
std::string ClientCertificateProblem(const TlsSettings& settings);

class LinkEvents {
public:
    virtual void LinkData(std::string_view bytes) = 0;
    virtual void LinkClosedByPeer() = 0;
    virtual void LinkFailed(FailureStage stage, std::error_code error) = 0;
    // The TLS handshake that StartTls began has ended well.
    virtual void LinkTlsReady() = 0;

protected:
    ~LinkEvents() = default;
};

class Link {
public:
    virtual ~Link() = default;
    // Queues bytes to go out after all earlier data of this link.
    virtual void Send(std::string bytes) = 0;
    // Puts what Send queued on the wire, as one write where it can.
    virtual void Flush() = 0;
    // Runs the TLS handshake on this connection, checking the certificate against serverName
    // (also sent as SNI), and from then on sends and receives through TLS. Called right after
    // Open it gives TLS from the first byte; called after the server's go-ahead for STARTTLS or
    // STLS it upgrades the connection: no read is under way then, so any byte the server sends
    // after its go-ahead goes to the handshake, never to the conversation. The end is reported
    // as LinkTlsReady or LinkFailed(FailureStage::tls, ...), the reason a certificate was
    // refused in CertificateCategory().
    virtual void StartTls(const TlsSettings& settings, const std::string& serverName) = 0;
    // Called once, right after Open and (for TLS from the first byte) StartTls: the connection
    // is made from here on, knowing whether its first byte is TLS.
    virtual void Begin() {}
    // Once the handshake has ended well, the session's protocol and cipher ("TLSv1.3
    // TLS_AES_256_GCM_SHA384"); empty before, on a plain connection, or where the link cannot
    // tell.
    virtual std::string TlsSession() const { return {}; }
    // What the connection goes through on its way ("the proxy socks5h://127.0.0.1:1080"), for
    // the words that name it; empty for a direct connection.
    virtual std::string Via() const { return {}; }
    // Why the link failed or waits, in words of its own where its error code says too little (a
    // proxy's refusal and the status line it sent); empty where there is nothing to add.
    virtual std::string FailureReason() const { return {}; }
    // No event reaches the LinkEvents after this returns. Data already given to Send still goes
    // out before the connection closes.
    virtual void Close() = 0;
};

class Network {
public:
    virtual ~Network() = default;
    // Starts resolving and connecting, and returns at once.
    virtual std::shared_ptr<Link> Open(asio::io_context& loop, const std::string& host,
                                       std::uint16_t port, LinkEvents& events) = 0;
};

// How the real network dials a name with several addresses. happyEyeballs: IPv6 and IPv4 take
// turns, IPv6 first, each attempt kHeadStart after the one before (at once when that one failed),
// and the first connection made wins; otherwise one after the other in the resolver's order.
struct Dialling {
    bool happyEyeballs = false;
    static constexpr std::chrono::milliseconds kHeadStart{250};
};

// TCP through the system resolver.
std::shared_ptr<Network> RealNetwork(Dialling dialling = {});

}  // namespace tessaline::net
