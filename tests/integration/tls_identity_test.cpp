// Pinned public keys and client certificates through the control. Pins against the real servers
// of the TLS tests (Dovecot and aiosmtpd with the throwaway CA's certificate for
// mail.example.test); a client certificate against a POP3 server that requires one
// (client_cert_pop3.py, with a self-signed certificate), judged by what that server saw.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <tessaline/qorvane.hpp>

#include "tests/support/cli_run.hpp"
#include "tests/support/servers.hpp"

// The tests declare environ themselves, as POSIX expects of a program that uses it. SetUp hands it
// to posix_spawn, so the Python server starts with this process's own environment.
extern char** environ;

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests name no mail server: the control arrives at mail.example.test from the domain of this
// address, so the address and the hosts in the routes have to change together.
constexpr const char* kAddress = "alice@example.test";
constexpr const char* kPassword = "secret";

// The pin of a certificate's key as openssl's own tools compute it.
std::string PinOf(const fs::path& certificate) {
    // Hashes the DER form of the public key, not the certificate, so a certificate renewed with
    // the same key keeps its pin. The path stands in single quotes for the shell, so it must not
    // contain one itself.
    const std::string command = "openssl x509 -in '" + certificate.string() +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {};
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters; with the newline and the
    // terminator that fits this buffer easily.
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    std::string pin = read ? line : "";
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    // If the pipeline printed nothing, the result is the bare prefix of 8 characters. If popen
    // itself failed, the function has already returned an empty string.
    return "sha256//" + pin;
}

// A file that is missing or empty reads as an empty string, with no exception. Seen relies on this
// while it polls for a log the server has yet to write.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one send and one retrieval per case against the TLS servers and judges them by the two
// results and the recorded trace. The trace belongs to the fixture and grows over several
// controls, so a test that loops has to clear it between passes.
class PinnedKeys : public WithTlsMailServers {
protected:
    // SMTP upgrades on port 25 while POP3 uses TLS from the first byte on 995, so a single pair of
    // conversations takes the pins through both kinds of handshake.
    Options PinnedOptions(std::vector<std::string> pins) {
        Options options;
        options.timeout = 10s;
        options.smtpSecurity = Security::starttls;
        options.pop3Security = Security::implicit_tls;
        options.caFile = servers.CaFile();
        options.pinnedPublicKeys = std::move(pins);
        options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.Port("starttls")},
                          {"mail.example.test", 995, "127.0.0.1", servers.Port("pop3s")}};
        // The callback captures the fixture, which outlives the controls made in Both. The
        // two-character prefix keeps the direction, and the tests match on it.
        options.trace = [this](const TraceLine& line) {
            trace.push_back(std::string(line.direction == TraceLine::Direction::sent ? "> " : "< ") + std::string(line.text));
        };
        return options;
    }
    // The server's certificate lies beside the CA file, so its path is derived from CaFile().
    std::string ServerPin() const { return PinOf(fs::path(servers.CaFile()).parent_path() / "mail.pem"); }
    // A well-formed pin of a real key, the rogue CA's, which differs from the mail servers' key. A
    // mismatch is therefore about the key and not about the pin's syntax.
    std::string OtherPin() const { return PinOf(servers.RogueCaFile()); }

    // Sends and retrieves; the send's outcome and GetMail's error (empty: none).
    std::pair<SendOutcome, std::string> Both(const Options& options) {
        Qorvane ctl(options);
        ctl.LocalEmailAddress = kAddress;
        ctl.RemoteEmailAddress = kAddress;
        ctl.LocalPassword = kPassword;
        ctl.sendSubject = "pinned";
        ctl.sendMessage = "Sent to a pinned key";
        ctl.SendMail();
        // SendMail returns while the send is still under way, and pumping events moves it on. The
        // deadline is three times the 10 s reply time-out; if it passes, the outcome is still
        // in_progress and the caller's checks fail instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && std::chrono::steady_clock::now() < deadline)
            ProcessPendingEvents(100ms);
        std::string got;
        try {
            // Deleting what was retrieved empties the mailbox again, so the next pass of a test's
            // loop starts as the first did.
            ctl.FlgDelete = true;
            ctl.GetMail();
        } catch (const Error& e) {
            // GetMail reports failure by throwing. In these tests a refused handshake is the one
            // acceptable reason, so another code fails here even though the text is still
            // returned.
            EXPECT_EQ(e.code(), make_error_code(Errc::tls_failed)) << e.what();
            got = e.what();
        }
        // The outcome is copied into the pair, because ctl is destroyed on return.
        return {ctl.LastSendOutcome(), got};
    }

    std::vector<std::string> trace;
};

TEST_F(PinnedKeys, TheServersPinPassesWithTheCertificateCheckAndWithoutIt) {
    // The prefix "sha256//" has 8 characters and the base64 digest 44, together 52. The assertion
    // stops the test early if the pin was not computed in that form.
    ASSERT_EQ(ServerPin().size(), 52u) << ServerPin();
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified against the CA" : "unverified");
        trace.clear();
        // The matching pin comes second on purpose: one match anywhere in the list is enough, and
        // a first pin that does not fit must not end the handshake.
        Options options = PinnedOptions({OtherPin(), ServerPin()});
        if (!verify) {
            options.caFile.clear();  // the system's store does not know the test CA
            options.insecureSkipCertificateVerification = true;
        }
        const auto [sent, got] = Both(options);
        EXPECT_TRUE(sent.Sent()) << sent.message;
        EXPECT_EQ(got, "");
        const std::string said = verify ? "< [TLS with mail.example.test: certificate verified, public key pinned]"
                                        : "< [TLS with mail.example.test: certificate NOT verified "
                                          "(insecureSkipCertificateVerification), public key pinned]";
        // Two, because SMTP and POP3 each report their own handshake.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), said), 2);
    }
}

TEST_F(PinnedKeys, AnotherKeyEndsEachConversationNamingTheServerAndThePinItHas) {
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified against the CA" : "unverified");
        trace.clear();
        Options options = PinnedOptions({OtherPin()});
        // Without the certificate check the pin must still be enforced. With it, the certificate
        // passes against the CA, so the refusal can come from the pin alone.
        options.insecureSkipCertificateVerification = !verify;
        const auto [sent, got] = Both(options);
        EXPECT_EQ(sent.code, make_error_code(Errc::tls_failed)) << sent.message;
        // If GetMail had succeeded, got would be empty and these searches would fail, so the loop
        // also proves that the retrieval was refused.
        for (const std::string& message : {sent.message, got}) {
            EXPECT_NE(message.find("mail.example.test"), std::string::npos) << message;
            EXPECT_NE(message.find("none of the pinned keys"), std::string::npos) << message;
            EXPECT_NE(message.find("its key's pin is " + ServerPin()), std::string::npos) << message;
        }
        // Before the handshake at most the request for it went out.
        for (const std::string& line : trace) {
            // Received lines pass freely. Of the sent ones, just the SMTP greeting and STARTTLS
            // are allowed; POP3 on 995 has nothing to send before its handshake, so a USER or PASS
            // here would mean that the login went out to an unpinned key.
            const bool outgoing = line.starts_with("> ");
            EXPECT_TRUE(!outgoing || line.starts_with("> EHLO") || line == "> STARTTLS") << line;
        }
    }
    EXPECT_TRUE(servers.StoredMessages().empty());
}

// The command line's --pin, repeatable, reaches both conversations' handshakes.
TEST_F(PinnedKeys, TheCommandLinesPinsAreChecked) {
    const std::string common = "get --tls --cafile " + servers.CaFile() + " --address alice@example.test --list --timeout 10" +
                               " --route mail.example.test:995=127.0.0.1:" + std::to_string(servers.Port("pop3s"));
    // The first pin does not fit and the second does: if a repeated --pin kept just the first,
    // this run would fail.
    const CliRun pinned = RunCli(common + " --pin " + OtherPin() + " --pin " + ServerPin(), "TESSALINE_PASSWORD=secret");
    EXPECT_EQ(pinned.status, 0) << pinned.output;
    const CliRun elsewhere = RunCli(common + " --pin " + OtherPin(), "TESSALINE_PASSWORD=secret");
    EXPECT_NE(elsewhere.status, 0);
    EXPECT_NE(elsewhere.output.find("its key's pin is " + ServerPin()), std::string::npos) << elsewhere.output;
}

// client_cert_pop3.py with certificates from tests/support/client_pki.sh, stopped by its pid.
class ClientCertificateServer : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tessaline-clientcert-XXXXXX";
        // mkdtemp overwrites the X's in place, so the name has to be a writable array and not a
        // pointer to a literal.
        ASSERT_TRUE(::mkdtemp(folder));
        // Set before the next assertion, so that TearDown finds the folder even when a later step
        // of SetUp fails.
        dir_ = folder;
        const std::string source = TESSALINE_SOURCE_DIR;
        ASSERT_EQ(std::system(("sh " + source + "/tests/support/client_pki.sh '" + Pki().string() + "'").c_str()), 0);
        // posix_spawn does not search PATH, hence the full path to the interpreter.
        const std::vector<std::string> words{"/usr/bin/python3", source + "/tests/integration/client_cert_pop3.py",
                                             "--cert", File("self.pem"), "--key", File("self.key"),
                                             "--client-ca", File("clientca.pem"), "--port-file", (dir_ / "port").string(),
                                             "--log", Log().string()};
        std::vector<char*> argv;
        // These pointers refer to the strings in words, which must stay unchanged until the spawn.
        // The cast is there because posix_spawn's signature wants char*.
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the server's stderr to a file, which the assertion on the port file prints if the
        // server does not come up.
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // posix_spawn returns the error number itself, not -1 with errno set, so success is 0.
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Waits up to 100 × 50 ms = 5 s. The port file doubles as the sign that the server is
        // ready.
        for (int i = 0; i < 100 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(dir_ / "port")) << ReadAll(dir_ / "server.out");
        port_ = static_cast<std::uint16_t>(std::stoi(ReadAll(dir_ / "port")));
    }
    void TearDown() override {
        // The guard matters: pid_ is -1 until a server was started, and kill(-1, ...) would signal
        // every process this user may signal. The waitpid afterwards reaps the child, so no zombie
        // stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // With an error_code, remove_all reports failure without throwing, so a leftover file does
        // not turn into a test failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path Pki() const { return dir_ / "pki"; }
    std::string File(const char* name) const { return (Pki() / name).string(); }
    fs::path Log() const { return dir_ / "handshakes.log"; }
    // The server's account of the handshake, which it may write after the client has given up.
    std::string Seen() const {
        // The newline marks a complete line. After about 5 s without one, the log is returned as
        // it is, possibly empty, and the caller's comparison fails.
        for (int i = 0; i < 100 && ReadAll(Log()).find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
        return ReadAll(Log());
    }

    // GetMail over TLS from the first byte to the self-signed server, its key pinned; the error
    // (empty: none).
    std::string Get(Options options) {
        // The caller supplies just the client certificate fields; whatever it set in the fields
        // below is overwritten.
        options.timeout = 10s;
        options.pop3Security = Security::implicit_tls;
        // No CA vouches for a self-signed certificate, so the check is off and the pin identifies
        // the server in its place.
        options.insecureSkipCertificateVerification = true;
        options.pinnedPublicKeys = {PinOf(File("self.pem"))};
        options.routes = {{"mail.example.test", 995, "127.0.0.1", port_}};
        Qorvane ctl(options);
        ctl.LocalEmailAddress = kAddress;
        ctl.LocalPassword = kPassword;
        try {
            ctl.GetMail();
        } catch (const Error& e) {
            return e.what();
        }
        return {};
    }

    fs::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(ClientCertificateServer, AcceptsOursAndRefusesAConnectionWithoutOne) {
    Options withCertificate;
    withCertificate.clientCertificate = File("client.pem");
    withCertificate.clientKey = File("client-locked.key");
    withCertificate.clientKeyPassphrase = "open sesame";
    EXPECT_EQ(Get(withCertificate), "");
    // An exact match: one handshake, one line, with the subject of the certificate the client
    // showed.
    EXPECT_EQ(Seen(), "accepted CN=alice\n");

    // Without this, Seen would find the first connection's line at once and return it, without
    // waiting for the second.
    fs::remove(Log());
    EXPECT_NE(Get(Options{}), "") << "the server ends the conversation";
    const std::string seen = Seen();
    EXPECT_TRUE(seen.starts_with("refused ")) << seen;
    EXPECT_EQ(seen.find("accepted"), std::string::npos) << seen;
}

// The command line's --client-cert and --client-key, the pass phrase from the environment.
TEST_F(ClientCertificateServer, TheCommandLineShowsItsCertificate) {
    const std::string words = "get --tls --insecure-skip-verify --pin " + PinOf(File("self.pem")) +
                              " --address alice@example.test --list --timeout 10 --route mail.example.test:995=127.0.0.1:" +
                              std::to_string(port_) + " --client-cert " + File("client.pem") + " --client-key " +
                              File("client-locked.key");
    // The inner quotes keep the pass phrase's space within one assignment.
    const CliRun listed = RunCli(words, "TESSALINE_PASSWORD=secret 'TESSALINE_KEY_PASSPHRASE=open sesame'");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(Seen(), "accepted CN=alice\n");
    EXPECT_EQ(listed.output.find("sesame"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("warning: --insecure-skip-verify"), std::string::npos)
        << "the pin vouches for the server: " << listed.output;

    // The words are the same as before and just the pass phrase differs, so the failure is down to
    // the key. Neither the right nor the wrong phrase may show up in the output.
    const CliRun wrong = RunCli(words, "TESSALINE_PASSWORD=secret 'TESSALINE_KEY_PASSPHRASE=open barley'");
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.output.find("does not open the client key"), std::string::npos) << wrong.output;
    EXPECT_EQ(wrong.output.find("barley"), std::string::npos) << wrong.output;
}

}  // namespace
}  // namespace tessaline::testing
