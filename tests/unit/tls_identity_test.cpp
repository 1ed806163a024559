// Pinned public keys and client certificates on real loopback TLS connections, against a server
// of the test's own with certificates made by tests/support/client_pki.sh: which connections the
// pins let through, what reaches a server whose key is not pinned, what certificate the server
// is shown, and the words for client certificates and keys that cannot be used.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <tessaline/error.hpp>
#include <tessaline/qorvane.hpp>

#include "socket/event_loop.hpp"
#include "socket/winsock.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the TLS client against a one-connection server on loopback and compares what both ends saw.
// The first use of Pki() has the certificates made in a temporary folder, and File() gives paths
// into it. A connection test starts an IdentityServer, lets Connect() run one client to its
// greeting, failure or deadline, and then calls Done(), which waits for the server thread before
// its record is read. Other tests call the pin and client certificate checks directly, without a
// connection, and the last one sees the same problems refused by the constructor of Qorvane.
constexpr const char* kPassphrase = "open sesame";

// The certificates, made once for all tests here and removed when the tests end.
struct PkiFolder {
    // The folder's path is stored only once mkdtemp has succeeded, so an empty dir means that
    // there is nothing to remove. mkdtemp writes the chosen name over the six X's, which is why it
    // gets the string's own buffer.
    PkiFolder() {
        std::string pattern = (fs::temp_directory_path() / "tessaline-pki-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        dir = pattern;
        const std::string command = std::string("sh ") + TESSALINE_SOURCE_DIR + "/tests/support/client_pki.sh '" +
                                    dir.string() + "'";
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor. A failing script is reported in whichever test first asks for a file.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ~PkiFolder() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
    fs::path dir;
};
const fs::path& Pki() {
    // Built on the first call and destroyed at program exit, so tests that need no certificate do
    // not run the script, and the others share one set of keys whose pins can be compared across
    // calls.
    static const PkiFolder folder;
    return folder.dir;
}
std::string File(const char* name) { return (Pki() / name).string(); }

// The pin as openssl's own tools compute it, for comparison with the link's.
std::string PinByOpenssl(const std::string& certificate) {
    // Takes the public key out of the certificate, turns it into DER, hashes that with SHA-256 and
    // encodes the 32 bytes as 44 base64 characters, which fit easily in the 128-byte line below.
    const std::string command = "openssl x509 -in '" + certificate +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    // With no output the result is the bare prefix "sha256//", which is not a valid pin, so a
    // failed pipeline cannot pass for a match.
    std::string pin = read ? line : "";
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    return "sha256//" + pin;
}

// One TLS connection served on a thread: the self-signed certificate for mail.example.test, a
// client certificate from clientca.pem asked for and required where requireClient is set. It
// greets once the handshake is done and keeps what the client sends until it closes.
class IdentityServer {
public:
    // The context is set up completely before the thread starts, because Serve() uses it from
    // there without a lock.
    explicit IdentityServer(bool requireClient) : context_(asio::ssl::context::tls_server) {
        context_.use_certificate_chain_file(File("self.pem"));
        context_.use_private_key_file(File("self.key"), asio::ssl::context::pem);
        if (requireClient) {
            context_.load_verify_file(File("clientca.pem"));
            // verify_peer alone would ask for a certificate but still accept a client that sends
            // none; the second flag makes the handshake fail then.
            context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
        thread_ = std::thread([this] { Serve(); });
    }
    // Joins where Done() was not called, since destroying a std::thread that is still joinable
    // ends the program.
    ~IdentityServer() {
        std::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    // Read once the client has closed or failed.
    struct Seen {
        bool handshaken = false;
        std::string clientName;  // the CN of the client's certificate; empty: none shown
        std::string received;
    };
    // The join orders the server thread's writes to seen_ before the caller's reads. Call it after
    // Connect() has returned: earlier, the thread would still be waiting for a client. A second
    // call finds nothing to join and returns the same record.
    const Seen& Done() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    void Serve() {
        std::error_code ec;
        tcp::socket socket = acceptor_.accept(ec);
        if (ec) return;
        const timeval limit{5, 0};  // no blocking call waits longer: a lost byte fails, never hangs
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The stream refers to the socket without owning it, so the socket is declared first and
        // can be closed directly at the end.
        asio::ssl::stream<tcp::socket&> tls(socket, context_);
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
            seen_.handshaken = true;
            // Null when the client showed no certificate, which leaves clientName empty. The call
            // hands over a counted reference, hence the X509_free.
            if (X509* peer = SSL_get_peer_certificate(tls.native_handle())) {
                char name[256] = {};
                X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
                seen_.clientName = name;
                X509_free(peer);
            }
            asio::write(tls, asio::buffer(std::string("+OK\r\n")), ec);
        }
        // What came, also on a handshake that failed (bytes after it would be plain text here).
        std::array<char, 4096> piece;
        // The client's close arrives as an error in ec, which ends the loop. Data may come in
        // several pieces, so they are appended; 100 reads of up to 4096 bytes bound the total.
        for (int reads = 0; reads < 100 && !ec; ++reads) {
            const std::size_t n = seen_.handshaken ? tls.read_some(asio::buffer(piece), ec) : 0;
            if (!seen_.handshaken) break;
            seen_.received.append(piece.data(), n);
        }
        socket.close(ec);
    }

    asio::io_context io_;
    // Port 0 lets the system choose a free port, which Port() reads back. The acceptor listens
    // from construction on, so a client can connect before the thread reaches accept. It must be
    // declared after io_, which it is built from.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    asio::ssl::context context_;
    Seen seen_;
    // Started in the constructor's body, when the other members already exist.
    std::thread thread_;
};

// A TLS connection to mail.example.test, routed to the server, which sends "hello" as soon as it
// can (before the handshake is done) and closes once the greeting has come.
struct Outcome {
    bool secure = false;
    std::string received;
    std::string failure;
};
Outcome Connect(std::uint16_t port, const net::TlsSettings& settings) {
    // The route sends the connection to loopback while the socket keeps the name
    // mail.example.test, so the certificate is checked against that name.
    const std::vector<Route> routes{{"mail.example.test", port, "127.0.0.1", port}};
    net::Winsock socket(net::ThisThreadLoop(), net::RealNetwork(), routes, std::chrono::milliseconds(2s));
    Outcome outcome;
    socket.RemoteHost = "mail.example.test";
    socket.RemotePort = port;
    socket.Tls = settings;
    // Settings and handlers are in place before Connect(), so no event can come before its
    // handler. They write to the local outcome by reference.
    socket.TlsReady = [&] { outcome.secure = true; };
    socket.DataArrival = [&](std::int32_t) {
        std::string data;
        socket.GetData(data);
        outcome.received += data;
    };
    socket.Failed = [&](const net::SocketFailure& f) { outcome.failure = f.Describe(); };
    socket.Connect();
    // Handed over at once, while no handshake can have finished, because events are first
    // processed in the loop below. The tests can thus tell whether early data is held back until
    // the server's key has been accepted.
    socket.SendData("hello\r\n");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Ends on a failure, on the "\r\n" of the greeting or after 5 seconds. On a timeout failure
    // stays empty, and the tests notice by the missing greeting or message.
    while (outcome.failure.empty() && outcome.received.find("\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        ProcessPendingEvents(10ms);
    socket.Close();
    return outcome;
}

// With verify off, the pins are the one check on the server's key; an empty list lets any server
// through, as the client certificate test uses it.
net::TlsSettings Unverified(std::vector<std::string> pins) {
    net::TlsSettings settings;
    settings.verify = false;
    settings.pinnedPublicKeys = std::move(pins);
    return settings;
}

TEST(PublicKeyPin, IsTheHashOfTheKeyAsOpensslComputesIt) {
    const std::string pin = net::PublicKeyPinOfFile(File("self.pem"));
    EXPECT_EQ(pin, PinByOpenssl(File("self.pem")));
    // Also rules out that both sides of the comparison above were empty because each failed.
    EXPECT_TRUE(net::IsPublicKeyPin(pin)) << pin;
    EXPECT_NE(pin, net::PublicKeyPinOfFile(File("client.pem")));
    EXPECT_EQ(net::PublicKeyPinOfFile(File("self.key")), "") << "a key file holds no certificate";
    EXPECT_EQ(net::PublicKeyPinOfFile(File("absent.pem")), "");
}

TEST(PublicKeyPin, TakesOnlySha256AndTheBase64OfThirtyTwoBytes) {
    // 32 bytes make 44 base64 characters: 43 that carry data, 258 bits for the 256 needed, and one
    // "=". With 42 and "==" there are 252 bits, enough for 31 bytes only. A SHA-1 hash of 20 bytes
    // takes 27 and one "=".
    const std::string good = "sha256//" + std::string(43, 'A') + "=";
    EXPECT_TRUE(net::IsPublicKeyPin(good));
    for (const std::string& bad : {std::string("sha1//") + std::string(27, 'A') + "=",  // another hash
                                   "SHA256//" + std::string(43, 'A') + "=",              // curl spells it in lower case
                                   "sha256//" + std::string(44, 'A'),                    // no padding
                                   "sha256//" + std::string(42, 'A') + "==",             // 31 bytes
                                   "sha256//" + std::string(42, 'A') + "-=",             // base64url
                                   good + ";" + good,                                    // two in one text
                                   std::string("sha256//"), std::string()})
        EXPECT_FALSE(net::IsPublicKeyPin(bad)) << bad;
}

TEST(PinnedKeys, OneMatchingPinAmongSeveralLetsTheConnectionThroughUnverified) {
    IdentityServer server(false);
    const std::string other = net::PublicKeyPinOfFile(File("client.pem"));
    // The pin that does not match comes first, so a check that stopped at the first entry would
    // fail here.
    const Outcome outcome = Connect(server.Port(), Unverified({other, net::PublicKeyPinOfFile(File("self.pem"))}));
    EXPECT_TRUE(outcome.secure) << outcome.failure;
    EXPECT_EQ(outcome.received, "+OK\r\n");
    EXPECT_EQ(server.Done().received, "hello\r\n");
}

TEST(PinnedKeys, AreCheckedBesidesTheCertificate) {
    const std::string pin = net::PublicKeyPinOfFile(File("self.pem"));
    // verify keeps its default. That it is on shows in the second half, where changing caFile
    // alone brings the refusal.
    net::TlsSettings settings;
    settings.caFile = File("self.pem");  // the self-signed certificate is its own authority
    settings.pinnedPublicKeys = {pin};
    {
        IdentityServer server(false);
        const Outcome outcome = Connect(server.Port(), settings);
        EXPECT_TRUE(outcome.secure) << outcome.failure;
        EXPECT_EQ(server.Done().received, "hello\r\n");
    }
    // A certificate the authorities refuse stays refused for its reason, the pin notwithstanding.
    settings.caFile = File("clientca.pem");
    // A new server, since each one accepts a single connection.
    IdentityServer server(false);
    const Outcome outcome = Connect(server.Port(), settings);
    EXPECT_FALSE(outcome.secure);
    EXPECT_NE(outcome.failure.find("certificate verify failed"), std::string::npos) << outcome.failure;
    EXPECT_FALSE(server.Done().handshaken);
}

TEST(PinnedKeys, AnotherKeyEndsTheHandshakeNamingItsPinAndNothingReachesTheServer) {
    const std::string actual = net::PublicKeyPinOfFile(File("self.pem"));
    const std::string other = net::PublicKeyPinOfFile(File("client.pem"));
    // With verify on, self.pem as authority lets the certificate pass, so in both rounds the pin
    // is what ends the connection.
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "unverified");
        net::TlsSettings settings = Unverified({other});
        settings.verify = verify;
        settings.caFile = File("self.pem");
        IdentityServer server(false);
        const Outcome outcome = Connect(server.Port(), settings);
        EXPECT_FALSE(outcome.secure);
        EXPECT_EQ(outcome.received, "");
        EXPECT_NE(outcome.failure.find("mail.example.test"), std::string::npos) << outcome.failure;
        EXPECT_NE(outcome.failure.find("none of the pinned keys"), std::string::npos) << outcome.failure;
        EXPECT_NE(outcome.failure.find("its key's pin is " + actual), std::string::npos) << outcome.failure;
        // The server's handshake completes only with the client's last message, so false here
        // shows that the client broke off before sending it.
        EXPECT_FALSE(server.Done().handshaken);
        EXPECT_EQ(server.Done().received, "");
    }
}

TEST(ClientCertificate, IsShownToAServerThatRequiresOne) {
    struct Case {
        const char* what;
        const char* key;
        const char* passphrase;
        const char* clientName;  // what the server saw; empty: it refused the handshake
    } cases[] = {
        {"a plain key", "client.key", "", "alice"},
        {"an encrypted key and its pass phrase", "client-locked.key", kPassphrase, "alice"},
        {"no certificate", nullptr, "", ""},
    };
    // outcome.secure is not compared: under TLS 1.3 a client can finish its handshake before the
    // server has judged its certificate, so the server's record decides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::TlsSettings settings = Unverified({});
        if (c.key) {
            settings.clientCertificate = File("client.pem");
            settings.clientKey = File(c.key);
            settings.clientKeyPassphrase = c.passphrase;
        }
        IdentityServer server(true);
        const Outcome outcome = Connect(server.Port(), settings);
        const IdentityServer::Seen& seen = server.Done();
        EXPECT_EQ(seen.clientName, c.clientName);
        EXPECT_EQ(seen.handshaken, *c.clientName != '\0');
        EXPECT_EQ(seen.received, seen.handshaken ? "hello\r\n" : "");
        EXPECT_EQ(outcome.received, seen.handshaken ? "+OK\r\n" : "") << outcome.failure;
    }
}

TEST(ClientCertificate, ProblemsNameTheFileAndNeverThePassphrase) {
    const std::string combined = (Pki() / "combined.pem").string();
    {
        std::FILE* out = std::fopen(combined.c_str(), "w");
        ASSERT_TRUE(out);
        for (const char* part : {"client.pem", "client.key"}) {
            std::FILE* in = std::fopen(File(part).c_str(), "r");
            ASSERT_TRUE(in);
            // fgetc returns an int so that EOF stays distinct from a byte 0xff.
            for (int c; (c = std::fgetc(in)) != EOF;) std::fputc(c, out);
            std::fclose(in);
        }
        // Closing flushes the buffered bytes; the cases below open the file by name and would
        // otherwise find it incomplete.
        std::fclose(out);
    }
    // An empty key means that the key is looked for in the certificate's file, as the row with
    // both in one file shows.
    struct Case {
        const char* what;
        std::string certificate;
        std::string key;
        const char* passphrase;
        const char* problem;  // empty: usable
    } cases[] = {
        {"certificate and key", File("client.pem"), File("client.key"), "", ""},
        {"both in one file", combined, "", "", ""},
        {"the right pass phrase", File("client.pem"), File("client-locked.key"), kPassphrase, ""},
        {"a wrong pass phrase", File("client.pem"), File("client-locked.key"), "open barley",
         "the pass phrase given does not open the client key"},
        {"no pass phrase", File("client.pem"), File("client-locked.key"), "", "is encrypted, and no pass phrase"},
        {"another key", File("client.pem"), File("other.key"), "", "is not the key of the certificate"},
        {"an absent certificate", File("absent.pem"), File("client.key"), "", "cannot be read"},
        {"an absent key", File("client.pem"), File("absent.key"), "", "cannot be read"},
        {"a certificate that is none", File("client.ext"), File("client.key"), "", "holds no PEM certificate"},
        {"a key that is none", File("client.pem"), File("client.ext"), "", "holds no PEM private key"},
        {"a key without a certificate", "", File("client.key"), "", "without its certificate"},
    };
    for (const Case& c : cases) {
        net::TlsSettings settings;
        settings.clientCertificate = c.certificate;
        settings.clientKey = c.key;
        settings.clientKeyPassphrase = c.passphrase;
        const std::string problem = net::ClientCertificateProblem(settings);
        // Needs its own comparison, because searching for an empty text succeeds in any message.
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "") << c.what;
            continue;
        }
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        // Picks the path that the message should contain: the certificate's if it speaks of a
        // quoted certificate, otherwise the key's. An empty path would be found anywhere, so the
        // next line falls back to the key's.
        const std::string& named = problem.find("certificate \"") != std::string::npos ? c.certificate : c.key;
        EXPECT_NE(problem.find(named.empty() ? c.key : named), std::string::npos) << c.what << ": " << problem;
        // An empty pass phrase would be found at position 0 and fail the check, so those rows skip
        // it.
        if (*c.passphrase) {
            EXPECT_EQ(problem.find(c.passphrase), std::string::npos) << c.what << ": " << problem;
        }
    }
}

TEST(ClientCertificate, AndPinsThatCannotBeUsedAreRefusedWhenTheControlIsMade) {
    // Returns the message of the refusal, or an empty text if the control could be made. An
    // exception of another type is not caught and fails the test.
    auto refusal = [](const Options& options) -> std::string {
        try {
            Qorvane ctl(options);
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument)) << e.what();
            return e.what();
        }
        return "";
    };
    Options options;
    options.pinnedPublicKeys = {net::PublicKeyPinOfFile(File("self.pem"))};
    options.clientCertificate = File("client.pem");
    options.clientKey = File("client-locked.key");
    options.clientKeyPassphrase = kPassphrase;
    // These options must work first: the two copies below each change one thing, so their refusals
    // can be put down to that change.
    EXPECT_EQ(refusal(options), "");

    Options wrongPhrase = options;
    wrongPhrase.clientKeyPassphrase = "open barley";
    const std::string phraseRefusal = refusal(wrongPhrase);
    EXPECT_NE(phraseRefusal.find("Options::clientCertificate"), std::string::npos) << phraseRefusal;
    EXPECT_EQ(phraseRefusal.find("open barley"), std::string::npos) << phraseRefusal;

    Options wrongPin = options;
    // Added behind a valid pin, so one malformed entry is enough for a refusal. The message quotes
    // the pin, while the pass phrase above must not appear in its own.
    wrongPin.pinnedPublicKeys.push_back("sha256//not a pin");
    EXPECT_NE(refusal(wrongPin).find("Options::pinnedPublicKeys holds \"sha256//not a pin\""), std::string::npos);
}

}  // namespace
}  // namespace tessaline::testing
