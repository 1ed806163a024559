// The real network: Asio's resolver and TCP socket, one read buffer per connection, writes
// queued so that each goes out after the one before. A write goes straight to the socket where
// the socket takes it at once (the usual case for a command); only what it cannot take yet
// waits for the reactor. TLS, made only when a conversation asks for it, is OpenSSL over two
// memory buffers: the link moves the ciphertext through the same socket reads and writes as
// plain bytes, so a secure reply costs the system calls and turns of the loop a plain one does.

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include "socket/event_loop.hpp"
#include "socket/network.hpp"

namespace tessaline::net {
namespace {

using asio::ip::tcp;

static_assert(kPinMismatch == X509_V_ERR_APPLICATION_VERIFICATION);

constexpr std::string_view kPinPrefix = "sha256//";

class CertificateErrors final : public std::error_category {
public:
    const char* name() const noexcept override { return "certificate"; }
    std::string message(int code) const override {
        if (code == kPinMismatch) return "the server's public key is none of the pinned keys (Options::pinnedPublicKeys)";
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(code);
    }
};

// The pin of a certificate's key: the base64 of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string PinOf(X509* certificate) {
    X509_PUBKEY* key = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    unsigned char* der = nullptr;
    const int size = key ? i2d_X509_PUBKEY(key, &der) : -1;
    if (size <= 0) return {};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(der, static_cast<std::size_t>(size), digest.data());
    OPENSSL_free(der);
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text;
    const int length = EVP_EncodeBlock(text.data(), digest.data(), SHA256_DIGEST_LENGTH);
    return std::string(kPinPrefix) + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// Gives OpenSSL the pass phrase of an encrypted key; without one (no userdata) the key stays
// closed, and OpenSSL never asks on the terminal.
int GivePassphrase(char* buffer, int size, int /*writing*/, void* userdata) {
    const auto* phrase = static_cast<const std::string*>(userdata);
    if (!phrase || phrase->empty() || phrase->size() > static_cast<std::size_t>(size)) return 0;
    std::copy(phrase->begin(), phrase->end(), buffer);
    return static_cast<int>(phrase->size());
}

std::string Quoted(const std::string& file) { return "\"" + file + "\""; }

// Whether a PEM file's key is encrypted (PKCS#8's ENCRYPTED PRIVATE KEY, or the older
// Proc-Type header).
bool HoldsEncryptedKey(const std::string& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("ENCRYPTED") != std::string::npos;
}

// Loads the client certificate and key of settings into context; why it could not, or empty.
// The key goes first: loading the certificate then drops a key that is not its own, which the
// final check reports as such.
std::string LoadClientCertificate(SSL_CTX* context, const TlsSettings& settings) {
    const std::string& certificate = settings.clientCertificate;
    const std::string& key = settings.clientKey.empty() ? certificate : settings.clientKey;
    if (certificate.empty() && key.empty()) return {};
    if (certificate.empty()) return "the client key " + Quoted(key) + " was given without its certificate (Options::clientCertificate)";
    if (!std::ifstream(certificate)) return "the client certificate " + Quoted(certificate) + " cannot be read";
    if (!std::ifstream(key)) return "the client key " + Quoted(key) + " cannot be read";
    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb(context, GivePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<std::string*>(&settings.clientKeyPassphrase));
    const bool keyLoaded = SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    ERR_clear_error();
    if (!keyLoaded) {
        if (!HoldsEncryptedKey(key)) return "the client key " + Quoted(key) + " holds no PEM private key";
        if (settings.clientKeyPassphrase.empty())
            return "the client key " + Quoted(key) + " is encrypted, and no pass phrase was given for it";
        return "the pass phrase given does not open the client key " + Quoted(key);
    }
    const bool certificateLoaded = SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1;
    ERR_clear_error();
    if (!certificateLoaded) return "the client certificate " + Quoted(certificate) + " holds no PEM certificate";
    const bool matching = SSL_CTX_check_private_key(context) == 1;
    ERR_clear_error();
    if (!matching) return "the client key " + Quoted(key) + " is not the key of the certificate " + Quoted(certificate);
    return {};
}

}  // namespace

std::string DescribeTlsSession(const TlsSettings& settings, const std::string& host) {
    const std::string pinned = settings.pinnedPublicKeys.empty() ? "" : ", public key pinned";
    return settings.verify ? "[TLS with " + host + ": certificate verified" + pinned + "]"
                           : "[TLS with " + host + ": certificate NOT verified (insecureSkipCertificateVerification)" +
                                 pinned + "]";
}

bool IsPublicKeyPin(std::string_view text) {
    if (!text.starts_with(kPinPrefix)) return false;
    const std::string_view encoded = text.substr(kPinPrefix.size());
    // 32 bytes: 43 characters of base64 and one '='.
    if (encoded.size() != 44 || encoded.back() != '=') return false;
    return std::all_of(encoded.begin(), encoded.end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

std::string PublicKeyPinOfFile(const std::string& pemFile) {
    BIO* file = BIO_new_file(pemFile.c_str(), "r");
    if (!file) return ERR_clear_error(), std::string();
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    std::string pin = PinOf(certificate);
    X509_free(certificate);
    ERR_clear_error();
    return pin;
}

std::string ClientCertificateProblem(const TlsSettings& settings) {
    if (settings.clientCertificate.empty() && settings.clientKey.empty()) return {};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) return "no TLS context could be made for the client certificate";
    return LoadClientCertificate(context.get(), settings);
}

const std::error_category& CertificateCategory() noexcept {
    static const CertificateErrors category;
    return category;
}

namespace {

class AsioLink final : public Link, public std::enable_shared_from_this<AsioLink> {
public:
    AsioLink(asio::io_context& loop, LinkEvents& events, Dialling dialling)
        : loop_(loop), socket_(loop), lingerTimer_(loop), raceTimer_(loop), events_(&events), dialRule_(dialling) {}

    void Start(const std::string& host, std::uint16_t port) {
        // A numeric address needs no resolver: it is dialled once Begin says whether the
        // connection starts with TLS. A name is resolved on the loop's resolver thread, which
        // wakes the loop when it is done: also a loop served from a host's own loop.
        std::error_code notNumeric;
        auto address = asio::ip::make_address(host, notNumeric);
        if (!notNumeric) {
            address_ = tcp::endpoint(address, port);
            return;
        }
        ResolveInBackground(
            loop_, host, std::to_string(port),
            [self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
                self->Resolved(ec, std::move(results));
            });
    }

    void Begin() override {
        if (address_) Dial(*address_);
    }

    void Send(std::string bytes) override {
        if (!events_) return;
        queued_.push_back(std::move(bytes));
        ++sends_;
    }

    void Flush() override {
        if (connected_) WriteQueued();
    }

    void StartTls(const TlsSettings& settings, const std::string& serverName) override {
        if (!events_ || tlsState_ != TlsState::off) return;
        tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
        std::error_code ec;
        verify_ = settings.verify;
        if (verify_) {
            tlsContext_->set_verify_mode(asio::ssl::verify_peer);
            if (settings.caFile.empty()) {
                tlsContext_->set_default_verify_paths(ec);
            } else {
                tlsContext_->load_verify_file(settings.caFile, ec);
            }
        } else {
            tlsContext_->set_verify_mode(asio::ssl::verify_none);
        }
        pins_ = settings.pinnedPublicKeys;
        if (!pins_.empty()) {
            // The pins are checked where the chain is: a key that is none of them ends the
            // handshake before the client's Finished, also when the chain goes unchecked.
            tlsContext_->set_verify_mode(asio::ssl::verify_peer);
            SSL_CTX_set_cert_verify_callback(tlsContext_->native_handle(), &AsioLink::CheckChainAndPin, this);
        }
        if (!ec) failureReason_ = LoadClientCertificate(tlsContext_->native_handle(), settings);
        if (!failureReason_.empty()) ec = asio::error::invalid_argument;
        // From here on nothing goes out unencrypted, also when TLS cannot be set up.
        tlsState_ = TlsState::wanted;
        ssl_.reset(SSL_new(tlsContext_->native_handle()));
        // OpenSSL reads the server's bytes from one memory buffer and writes its own to another;
        // an empty one asks for more rather than reading as the end.
        BIO* incoming = ssl_ ? BIO_new(BIO_s_mem()) : nullptr;
        BIO* outgoing = incoming ? BIO_new(BIO_s_mem()) : nullptr;
        if (outgoing == nullptr) {
            BIO_free(incoming);
            ssl_.reset();
            queued_.clear();
            const auto reason = static_cast<int>(ERR_get_error());
            ec = reason != 0 ? std::error_code(reason, asio::error::get_ssl_category()) : asio::error::no_memory;
            return FailLater(FailureStage::tls, ec);
        }
        SSL* ssl = ssl_.get();
        BIO_set_mem_eof_return(incoming, -1);
        BIO_set_mem_eof_return(outgoing, -1);
        SSL_set_bio(ssl, incoming, outgoing);
        incoming_ = incoming;
        outgoing_ = outgoing;
        SSL_set_connect_state(ssl);
        std::error_code notNumeric;
        (void)asio::ip::make_address(serverName, notNumeric);
        if (notNumeric) {
            // SNI carries names only; a certificate for an address is checked by the address.
            SSL_set_tlsext_host_name(ssl, serverName.c_str());
            if (verify_) SSL_set1_host(ssl, serverName.c_str());
        } else if (verify_) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
        }
        if (ec) return FailLater(FailureStage::tls, ec);
        Handshake();
    }

    // Data already given to Send still goes out, also when the connection is still being made:
    // the socket closes once it is written (after the TLS close notice, on a secure connection),
    // or when the linger time ends, should the server never answer or stop reading.
    void Close() override {
        events_ = nullptr;
        Flush();
        bool nothingToWrite = connected_ ? inFlight_.empty() : queued_.empty();
        if (nothingToWrite && tlsState_ != TlsState::on) return GiveUp();
        lingerTimer_.expires_after(kLinger);
        lingerTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->GiveUp();
        });
        if (nothingToWrite) EndTls();
    }

private:
    // After Close only queued data keeps a connection that is still being made going.
    bool Wanted() const { return events_ || !queued_.empty(); }

    void Resolved(std::error_code ec, tcp::resolver::results_type results) {
        if (!Wanted()) return;
        if (ec) return Fail(FailureStage::resolve, ec);
        if (results.size() == 1) return Dial(results.begin()->endpoint());
        if (dialRule_.happyEyeballs) return Race(results);
        asio::async_connect(socket_, results,
                            [self = shared_from_this()](std::error_code connectError, const tcp::endpoint&) {
                                self->Connected(connectError);
                            });
    }

    // Happy Eyeballs: the addresses in turns of IPv6 and IPv4, IPv6 first. Each attempt gets
    // the head start before the next begins, and one that fails lets the next begin at once; the
    // first connection made becomes the link's socket and the other attempts are closed.
    void Race(const tcp::resolver::results_type& results) {
        std::vector<tcp::endpoint> v6;
        std::vector<tcp::endpoint> v4;
        for (const auto& entry : results) (entry.endpoint().address().is_v6() ? v6 : v4).push_back(entry.endpoint());
        for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
            if (i < v6.size()) raceOrder_.push_back(v6[i]);
            if (i < v4.size()) raceOrder_.push_back(v4[i]);
        }
        StartNextAttempt();
    }

    void StartNextAttempt() {
        if (attempts_.size() >= raceOrder_.size()) return;
        const std::size_t index = attempts_.size();
        attempts_.push_back(std::make_unique<tcp::socket>(loop_));
        ++attemptsRunning_;
        attempts_[index]->async_connect(raceOrder_[index], [self = shared_from_this(), index](std::error_code ec) {
            self->AttemptEnded(index, ec);
        });
        if (attempts_.size() == raceOrder_.size()) return;
        raceTimer_.expires_after(Dialling::kHeadStart);
        raceTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec && !self->raceOver_) self->StartNextAttempt();
        });
    }

    void AttemptEnded(std::size_t index, std::error_code ec) {
        --attemptsRunning_;
        if (raceOver_) return;
        std::error_code ignored;
        if (!Wanted()) return CloseSocket();
        if (ec) {
            attempts_[index]->close(ignored);
            lastAttemptError_ = ec;
            if (attempts_.size() < raceOrder_.size()) {
                raceTimer_.cancel();
                return StartNextAttempt();
            }
            if (attemptsRunning_ > 0) return;
            raceOver_ = true;
            return Fail(FailureStage::connect, lastAttemptError_);
        }
        raceOver_ = true;
        raceTimer_.cancel();
        socket_ = std::move(*attempts_[index]);
        CloseAttempts();
        Connected({});
    }

    void CloseAttempts() {
        std::error_code ignored;
        for (auto& attempt : attempts_)
            if (attempt->is_open()) attempt->close(ignored);
    }

    // One address. A plain connection reads and writes at once, while the connection is still
    // being made: the kernel holds a write until it is made, a read waits for the server's first
    // byte anyway, and a connection that cannot be made shows as the error of that first read or
    // write. That spares a wait for the connection of its own and the check after it. TLS from
    // the first byte waits for the connection before its handshake.
    void Dial(const tcp::endpoint& address) {
        if (tlsState_ != TlsState::off) {
            return socket_.async_connect(address, [self = shared_from_this()](std::error_code ec) { self->Connected(ec); });
        }
        std::error_code ec;
        socket_.open(address.protocol(), ec);
        if (!ec) socket_.non_blocking(true, ec);
        if (ec) return FailLater(FailureStage::connect, ec);
        std::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        if (::connect(socket_.native_handle(), address.data(), static_cast<socklen_t>(address.size())) != 0 &&
            errno != EINPROGRESS) {
            return FailLater(FailureStage::connect, std::error_code(errno, asio::error::get_system_category()));
        }
        dialling_ = true;
        connected_ = true;
        if (events_) ReadNext();
        WriteQueued();
    }

    // Errors that say the connection was never made, as a read or write reports them while it
    // was still being made.
    bool NeverConnected(std::error_code ec) const {
        return dialling_ && (ec == asio::error::connection_refused || ec == asio::error::timed_out ||
                             ec == asio::error::host_unreachable || ec == asio::error::network_unreachable);
    }

    void FailLater(FailureStage stage, std::error_code ec) {
        asio::post(loop_, [self = shared_from_this(), stage, ec] {
            if (self->events_) return self->Fail(stage, ec);
            self->GiveUp();
        });
    }

    void Connected(std::error_code ec) {
        if (!Wanted()) return CloseSocket();
        if (ec) return Fail(FailureStage::connect, ec);
        connected_ = true;
        std::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        if (tlsState_ == TlsState::wanted) return Handshake();  // TLS from the first byte
        if (events_) ReadNext();
        WriteQueued();
    }

    // The handshake starts once the connection is made and nothing else is under way on it: no
    // read (which would take the server's first TLS bytes as plain data) and no write.
    void Handshake() {
        if (tlsState_ != TlsState::wanted || !ssl_ || !connected_ || reading_ || !inFlight_.empty()) return;
        tlsState_ = TlsState::handshaking;
        ContinueHandshake();
    }

    // One step of the handshake with what the server has sent so far; its answer goes out at once.
    void ContinueHandshake() {
        ERR_clear_error();
        const int done = SSL_do_handshake(ssl_.get());
        const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), done);
        const std::error_code failure = error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ ? std::error_code() : TlsError(error);
        SendTlsOutput();
        if (failure) return Handshaken(failure);
        if (done == 1) return Handshaken({});
        if (!reading_) ReadNext();
    }

    std::string FailureReason() const override { return failureReason_; }

    // OpenSSL's check of the server's certificate: the chain and name where verify_ says so,
    // then the key against the pins.
    static int CheckChainAndPin(X509_STORE_CTX* store, void* self) {
        auto* link = static_cast<AsioLink*>(self);
        if (link->verify_ && X509_verify_cert(store) != 1) return 0;
        const std::string pin = PinOf(X509_STORE_CTX_get0_cert(store));
        if (std::find(link->pins_.begin(), link->pins_.end(), pin) != link->pins_.end()) return 1;
        link->failureReason_ = "its key's pin is " + (pin.empty() ? std::string("unknown") : pin);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    std::string TlsSession() const override {
        if (tlsState_ != TlsState::on || !ssl_) return {};
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        return std::string(SSL_get_version(ssl_.get())) + (cipher ? std::string(" ") + SSL_CIPHER_get_name(cipher) : "");
    }

    void Handshaken(std::error_code ec) {
        if (ec) {
            queued_.clear();
            if (!events_) return CloseSocket();
            // Every refused certificate fails the handshake alike; the verify result says why.
            long verifyResult = SSL_get_verify_result(ssl_.get());
            if ((verify_ || !pins_.empty()) && verifyResult != X509_V_OK)
                ec = std::error_code(static_cast<int>(verifyResult), CertificateCategory());
            return Fail(FailureStage::tls, ec);
        }
        tlsState_ = TlsState::on;
        if (events_) {
            events_->LinkTlsReady();
            // What came with the server's last handshake bytes (a greeting) is read now: the
            // socket will not report those bytes again.
            if (events_ && !DeliverDecrypted()) return;
            if (events_ && !reading_) ReadNext();
        }
        WriteQueued();
        if (!events_ && queued_.empty() && inFlight_.empty()) EndTls();
    }

    // The close notice, then the socket closes when the server answers it or closes (or when the
    // linger time ends).
    void EndTls() {
        if (tlsState_ == TlsState::closing) return;
        if (tlsState_ != TlsState::on) return CloseSocket();
        tlsState_ = TlsState::closing;
        ERR_clear_error();
        const bool bothSent = SSL_shutdown(ssl_.get()) == 1;  // the server's notice had come already
        SendTlsOutput();
        // Once written, Written closes the socket if the server's notice has come.
        if (bothSent && inFlight_.empty()) return CloseSocket();
        if (!bothSent && !reading_) ReadNext();
    }

    // During the close: the server's close notice (or its end of the connection, or anything
    // else) closes the socket.
    void ClosingRead(std::error_code ec, std::size_t n) {
        if (ec || !Feed(n)) return CloseSocket();
        ERR_clear_error();
        const int done = SSL_shutdown(ssl_.get());
        if (done == 1 || SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_READ) return CloseSocket();
        ReadNext();
    }

    void ReadNext() {
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->Read(ec, n);
        });
    }

    void Read(std::error_code ec, std::size_t n) {
        reading_ = false;
        if (tlsState_ == TlsState::closing) return ClosingRead(ec, n);
        if (!events_) return;
        if (ec == asio::error::eof) {
            // TLS that ends without its close notice is a failure here (stream_truncated); the
            // conversation knows whether its end had come anyway.
            if (tlsState_ == TlsState::handshaking) return Handshaken(asio::ssl::error::stream_truncated);
            if (tlsState_ == TlsState::on) return Fail(FailureStage::transfer, asio::ssl::error::stream_truncated);
            return PeerClosed();
        }
        if (ec) return Fail(NeverConnected(ec) ? FailureStage::connect : FailureStage::transfer, ec);
        dialling_ = false;
        if (tlsState_ == TlsState::handshaking) {
            if (!Feed(n)) return Handshaken(asio::error::no_memory);
            return ContinueHandshake();
        }
        if (tlsState_ == TlsState::on) {
            if (!Feed(n)) return Fail(FailureStage::transfer, asio::error::no_memory);
            if (DeliverDecrypted()) ReadNext();
            return;
        }
        if (!Deliver(n)) return;
        // After the go-ahead for STARTTLS the next read belongs to the handshake.
        if (tlsState_ == TlsState::wanted || tlsState_ == TlsState::handshaking) return Handshake();
        ReadNext();
    }

    void PeerClosed() {
        LinkEvents* events = events_;
        events_ = nullptr;
        CloseSocket();
        events->LinkClosedByPeer();
    }

    // The first n bytes of buffer_ to the conversation. False: it has let go of the link.
    bool Deliver(std::size_t n) {
        const std::uint64_t sendsBefore = sends_;
        events_->LinkData(std::string_view(buffer_.data(), n));
        if (!events_) return false;
        if (sends_ == sendsBefore) AcknowledgeAtOnce();
        return true;
    }

    // The n bytes just read from the socket, for OpenSSL.
    bool Feed(std::size_t n) {
        return n == 0 || BIO_write(incoming_, buffer_.data(), static_cast<int>(n)) == static_cast<int>(n);
    }

    // Everything OpenSSL can decrypt of what has come, as one report (a reply whose status line
    // and text came as records of their own is one report, not one per record: else the
    // conversation would take the first record for a reply still under way, acknowledge it at
    // once, and wait a turn of the loop for the next one). buffer_ is free again once its bytes
    // were fed. The server's close notice ends the link as its close does; a record that does
    // not decrypt fails it. What OpenSSL answers meanwhile (a key update) goes out at once.
    // False: the link has ended or the conversation let go of it.
    bool DeliverDecrypted() {
        SSL* ssl = ssl_.get();
        for (;;) {
            std::size_t size = 0;
            int error = SSL_ERROR_NONE;
            while (size < buffer_.size()) {
                ERR_clear_error();
                const int n = SSL_read(ssl, buffer_.data() + size, static_cast<int>(std::min<std::size_t>(buffer_.size() - size, INT_MAX)));
                if (n <= 0) {
                    error = SSL_get_error(ssl, n);
                    break;
                }
                size += static_cast<std::size_t>(n);
            }
            const std::error_code broken = error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? TlsError(error) : std::error_code();
            SendTlsOutput();
            if (size > 0 && !Deliver(size)) return false;
            if (error == SSL_ERROR_ZERO_RETURN) {
                PeerClosed();
                return false;
            }
            if (broken) {
                Fail(FailureStage::transfer, broken);
                return false;
            }
            if (error != SSL_ERROR_NONE) return true;  // wants more bytes from the socket
            // The buffer was full: there may be more to decrypt already.
        }
    }

    // The reason OpenSSL gave for a failed call.
    static std::error_code TlsError(int error) {
        const auto reason = static_cast<int>(ERR_get_error());
        if (reason != 0) return std::error_code(reason, asio::error::get_ssl_category());
        if (error == SSL_ERROR_SYSCALL && errno != 0) return std::error_code(errno, asio::error::get_system_category());
        return asio::ssl::error::unspecified_system_error;
    }

    // What OpenSSL wrote (handshake messages, records, alerts) goes out behind what is in flight.
    void SendTlsOutput() {
        const int pending = static_cast<int>(BIO_ctrl_pending(outgoing_));
        if (pending <= 0) return;
        const std::size_t before = cipherWaiting_.size();
        cipherWaiting_.resize(before + static_cast<std::size_t>(pending));
        const int n = BIO_read(outgoing_, cipherWaiting_.data() + before, pending);
        cipherWaiting_.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
        WriteCiphertext();
    }

    void WriteCiphertext() {
        if (cipherWaiting_.empty() || !inFlight_.empty() || !connected_) return;
        inFlight_.push_back(std::move(cipherWaiting_));
        cipherWaiting_.clear();
        WriteInFlight();
    }

    // The conversation took the bytes just read without a word back: it waits for the rest of a
    // reply. A server that writes its reply in pieces without TCP_NODELAY (the status line, then
    // the text) holds each later piece until its earlier ones are acknowledged, and a delayed
    // acknowledgement would hold it some 40 ms: so the acknowledgement goes out now. A read that
    // is answered needs none, as the command carries it. Linux leaves its quick-acknowledgement
    // mode by itself as the conversation goes back and forth, so it is asked for on each such read.
    void AcknowledgeAtOnce() {
#if defined(TCP_QUICKACK)
        int on = 1;
        (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
    }

    // Writes what the socket takes now, then leaves the rest to an asynchronous write. A
    // failure is reported through the loop, never from inside Send or Flush. Through TLS the
    // queued bytes are encrypted first, a bounded batch at a time so that a large message is
    // not held twice over.
    void WriteQueued() {
        if (queued_.empty() || !inFlight_.empty()) return;
        if (tlsState_ == TlsState::wanted || tlsState_ == TlsState::handshaking || tlsState_ == TlsState::closing) return;
        if (tlsState_ == TlsState::on) return EncryptQueued();
        inFlight_.swap(queued_);
        WriteInFlight();
    }

    void EncryptQueued() {
        std::size_t batch = 0;
        std::size_t whole = 0;  // pieces encrypted to their end
        while (whole < queued_.size() && batch < kEncryptBatch) {
            const std::string& piece = queued_[whole];
            const std::size_t size = std::min(piece.size() - queuedOffset_, kEncryptBatch - batch);
            ERR_clear_error();
            const int n = size > 0 ? SSL_write(ssl_.get(), piece.data() + queuedOffset_, static_cast<int>(size)) : 1;
            if (n <= 0) {
                const std::error_code failure = TlsError(SSL_get_error(ssl_.get(), n));
                queued_.clear();
                queuedOffset_ = 0;
                return asio::post(loop_, [self = shared_from_this(), failure] { self->Written(failure); });
            }
            batch += size;
            queuedOffset_ += size;
            if (queuedOffset_ == piece.size()) {
                ++whole;
                queuedOffset_ = 0;
            }
        }
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(whole));
        SendTlsOutput();
    }

    void WriteInFlight() {
        std::error_code ec;
        std::size_t written = WriteNow(ec);
        if (ec) {
            return asio::post(loop_, [self = shared_from_this(), ec] { self->Written(ec); });
        }
        if (written > 0) dialling_ = false;
        DropWritten(written);
        if (inFlight_.empty()) return Written({});
        asio::async_write(socket_, Buffers(),
                          [self = shared_from_this()](std::error_code error, std::size_t) { self->Written(error); });
    }

    // One sendmsg of every piece in flight that never blocks (MSG_DONTWAIT), so the socket needs no
    // switch to non-blocking mode of its own (a second FIONBIO after Asio's): what it cannot take
    // now is left for the asynchronous write.
    std::size_t WriteNow(std::error_code& ec) {
        std::vector<iovec> pieces(inFlight_.size());
        for (std::size_t i = 0; i < inFlight_.size(); ++i) pieces[i] = {inFlight_[i].data(), inFlight_[i].size()};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = pieces.size();
        const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ec = std::error_code(errno, asio::error::get_system_category());
        return 0;
    }

    std::vector<asio::const_buffer> Buffers() const {
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(inFlight_.size());
        for (const std::string& piece : inFlight_) buffers.push_back(asio::buffer(piece));
        return buffers;
    }

    // Removes the first `n` bytes of what is in flight.
    void DropWritten(std::size_t n) {
        std::size_t whole = 0;
        while (whole < inFlight_.size() && n >= inFlight_[whole].size()) n -= inFlight_[whole++].size();
        inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(whole));
        if (!inFlight_.empty()) inFlight_.front().erase(0, n);
    }

    void Written(std::error_code ec) {
        inFlight_.clear();
        if (ec) {
            queued_.clear();
            queuedOffset_ = 0;
            cipherWaiting_.clear();
            if (events_) return Fail(NeverConnected(ec) ? FailureStage::connect : FailureStage::transfer, ec);
            return CloseSocket();
        }
        dialling_ = false;
        if (tlsState_ == TlsState::wanted) return Handshake();
        if (!cipherWaiting_.empty()) return WriteCiphertext();
        if (tlsState_ == TlsState::closing) {
            if (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) CloseSocket();
            return;
        }
        if (!queued_.empty()) return WriteQueued();
        if (!events_) EndTls();
    }

    void Fail(FailureStage stage, std::error_code ec) {
        LinkEvents* events = events_;
        events_ = nullptr;
        CloseSocket();
        if (events) events->LinkFailed(stage, ec);
    }

    void GiveUp() {
        queued_.clear();
        CloseSocket();
    }

    void CloseSocket() {
        lingerTimer_.cancel();
        raceOver_ = true;
        raceTimer_.cancel();
        CloseAttempts();
        std::error_code ignored;
        if (socket_.is_open()) socket_.close(ignored);
    }

    static constexpr std::chrono::seconds kLinger{10};
    static constexpr std::size_t kEncryptBatch = 256 * 1024;  // plaintext encrypted per write
    struct SslFree {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };
    enum class TlsState { off, wanted, handshaking, on, closing };

    asio::io_context& loop_;
    tcp::socket socket_;
    asio::steady_timer lingerTimer_;
    asio::steady_timer raceTimer_;  // the head start of the Happy Eyeballs attempt under way
    LinkEvents* events_;
    Dialling dialRule_;
    std::vector<tcp::endpoint> raceOrder_;                   // the addresses, in the order they are tried
    std::vector<std::unique_ptr<tcp::socket>> attempts_;     // one for each address tried so far
    std::size_t attemptsRunning_ = 0;
    bool raceOver_ = false;
    std::error_code lastAttemptError_;
    std::optional<tcp::endpoint> address_;  // a numeric address, dialled by Begin
    bool connected_ = false;  // writes may go: the connection is made, or being made (dialling_)
    bool dialling_ = false;   // nothing has come or gone yet on a connection still perhaps being made
    bool reading_ = false;
    TlsState tlsState_ = TlsState::off;
    bool verify_ = true;
    std::vector<std::string> pins_;   // TlsSettings::pinnedPublicKeys
    std::string failureReason_;       // a pin that did not match, a client certificate unusable
    std::unique_ptr<asio::ssl::context> tlsContext_;  // made by StartTls only
    std::unique_ptr<SSL, SslFree> ssl_;              // made by StartTls only; owns the two below
    BIO* incoming_ = nullptr;                        // the server's bytes, for OpenSSL to read
    BIO* outgoing_ = nullptr;                        // what OpenSSL wrote, for the server
    std::string cipherWaiting_;                      // OpenSSL's output waiting for the write in flight
    std::vector<std::string> queued_;    // waiting for the next write (plaintext)
    std::size_t queuedOffset_ = 0;       // of queued_.front(), encrypted already
    std::uint64_t sends_ = 0;            // pieces given to Send so far
    std::vector<std::string> inFlight_;  // the write under way (ciphertext, through TLS)
    std::array<char, 64 * 1024> buffer_;  // left uninitialised: each read fills what it reports
};

class AsioNetwork final : public Network {
public:
    explicit AsioNetwork(Dialling dialling) : dialling_(dialling) {}

    std::shared_ptr<Link> Open(asio::io_context& loop, const std::string& host, std::uint16_t port,
                               LinkEvents& events) override {
        auto link = std::make_shared<AsioLink>(loop, events, dialling_);
        link->Start(host, port);
        return link;
    }

private:
    Dialling dialling_;
};

}  // namespace

std::shared_ptr<Network> RealNetwork(Dialling dialling) {
    static const auto oneByOne = std::make_shared<AsioNetwork>(Dialling{false});
    static const auto racing = std::make_shared<AsioNetwork>(Dialling{true});
    return dialling.happyEyeballs ? racing : oneByOne;
}

}  // namespace tessaline::net
