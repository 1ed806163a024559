// Retrieval with TLS on the scripted network: STLS before USER, TLS from the first byte on 995,
// and every way the secure path refuses to go on before the password goes out.

#include <gtest/gtest.h>

#include <algorithm>

#include "socket/network.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

using Then = ScriptStep::Then;

// Only the security mode is set and the rest keeps its defaults, so the tests below see the
// default ports and the server name mail.example.com.
Options Secure(Security mode) {
    Options options;
    options.pop3Security = mode;
    return options;
}

// Scripts and expected transcripts are both built from this box, so they must be given the same
// one. Its two messages are where the expected recNumMess of 2 comes from.
const Pop3Mailbox kBox{{MailText(1), MailText(2)}};

// The mailbox server, with STLS answered before the greeting's usual answer.
Script StlsServer(std::vector<std::string> goAhead = {"+OK Begin TLS negotiation now.\r\n"}) {
    Script script = Pop3Server(kBox);
    // Step 0 is the greeting, so inserting at begin() + 1 puts STLS between it and USER. Each
    // string in goAhead is a delivery of its own, which lets a test place extra bytes with the
    // go-ahead or after it.
    script.steps.insert(script.steps.begin() + 1, ScriptStep{"STLS", std::move(goAhead)});
    return script;
}

// Empty when GetMail returned normally. Otherwise it holds a copy of the error, since the caught
// one is gone once the handler ends.
struct Retrieval {
    std::optional<Error> failure;
};

// The server must already be on the network, because GetMail does the whole retrieval before it
// returns and reports failure by throwing. Only Error is caught, so an exception of another type
// still fails the test.
Retrieval GetMailOn(ScriptedControl& ctl) {
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    try {
        ctl->GetMail();
    } catch (const Error& e) {
        return {e};
    }
    return {};
}

TEST(GetMailTls, StlsUpgradesBeforeUserAndTheRestIsUnchanged) {
    ScriptedControl ctl(2s, Secure(Security::starttls));
    ctl.network->AddServer(StlsServer());
    Retrieval r = GetMailOn(ctl);
    ASSERT_FALSE(r.failure) << r.failure->what();

    EXPECT_EQ(ctl->recNumMess, 2);
    const auto& connection = *ctl.network->Connections().at(0);
    EXPECT_EQ(connection.port, 110);
    // The whole byte stream is compared, so a USER sent before STLS, a repeated command or an
    // unasked CAPA would show up here.
    EXPECT_EQ(connection.received, "STLS\r\n" + Pop3Transcript(kBox));
    // `at` is the number of bytes received before the upgrade. "STLS" and its CR LF make 4 + 2 =
    // 6, so a larger number would mean that something else went out unencrypted.
    ASSERT_EQ(connection.upgrades.size(), 1u);
    EXPECT_EQ(connection.upgrades[0].at, 6u) << "the upgrade comes right after STLS";
    EXPECT_EQ(connection.upgrades[0].serverName, "mail.example.com");
    EXPECT_TRUE(std::find(ctl.trace.begin(), ctl.trace.end(), "< [TLS with mail.example.com: certificate verified]") !=
                ctl.trace.end());
}

TEST(GetMailTls, AfterStlsTheCapabilitiesAreAskedAnew) {
    Options options = Secure(Security::starttls);
    // Automatic pipelining makes the client ask for CAPA, and setting box.capabilities puts that
    // exchange into both the script and the expected transcript.
    options.pipelining = Pipelining::automatic;
    ScriptedControl ctl(2s, options);
    Pop3Mailbox box = kBox;
    box.capabilities = kCapaPipelining;
    // StlsServer is tied to kBox, so the STLS step is inserted by hand for this box.
    Script script = Pop3Server(box);
    script.steps.insert(script.steps.begin() + 1, ScriptStep{"STLS", {"+OK Begin TLS negotiation now.\r\n"}});
    ctl.network->AddServer(script);
    Retrieval r = GetMailOn(ctl);
    ASSERT_FALSE(r.failure) << r.failure->what();
    EXPECT_EQ(ctl->recNumMess, 2);
    // A list read in plain text says nothing reliable about the server behind TLS, so CAPA has to
    // follow the upgrade.
    EXPECT_EQ(ctl.network->Sent(), "STLS\r\n" + Pop3Transcript(box)) << "CAPA only once TLS is up";
}

// A server that ends TLS without a close notice: after the reply to QUIT that is the end all the
// same; before it, the retrieval fails and says so.
TEST(GetMailTls, AnEndWithoutCloseNotice) {
    Script afterQuit = Pop3Server(kBox);
    // The last step is QUIT. By then each message has been fetched and answered, so a missing
    // close notice can't have cut anything off.
    afterQuit.steps.back().then = Then::truncate;
    Script beforeQuit = Pop3Server(kBox);
    // Keeps steps 0 to 3: greeting, USER, PASS and STAT. The client still has messages to fetch
    // when the stream stops, so the end counts as a lost connection.
    beforeQuit.steps.resize(4);  // up to STAT
    beforeQuit.steps.back().then = Then::truncate;
    {
        ScriptedControl ctl(2s, Secure(Security::implicit_tls));
        ctl.network->AddServer(afterQuit);
        Retrieval r = GetMailOn(ctl);
        EXPECT_FALSE(r.failure) << r.failure->what();
        EXPECT_EQ(ctl->recNumMess, 2);
    }
    {
        ScriptedControl ctl(2s, Secure(Security::implicit_tls));
        ctl.network->AddServer(beforeQuit);
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->code(), make_error_code(Errc::connection_lost));
        EXPECT_NE(std::string(r.failure->what()).find("ended TLS without a close notice"), std::string::npos)
            << r.failure->what();
    }
}

TEST(GetMailTls, ImplicitTlsOn995FromTheFirstByte) {
    struct Case {
        // Port 0 leaves the choice to the security mode, which gives 995. A port that is set, such
        // as 1995, is dialled as it stands and TLS still starts at once.
        std::uint16_t port;  // Options::pop3Port
        std::uint16_t dialled;
    } cases[] = {{0, 995}, {1995, 1995}};
    for (const Case& c : cases) {
        Options options = Secure(Security::implicit_tls);
        options.pop3Port = c.port;
        ScriptedControl ctl(2s, options);
        ctl.network->AddServer(Pop3Server(kBox));
        Retrieval r = GetMailOn(ctl);
        ASSERT_FALSE(r.failure) << r.failure->what();
        const auto& connection = *ctl.network->Connections().at(0);
        EXPECT_EQ(connection.port, c.dialled);
        EXPECT_EQ(connection.received, Pop3Transcript(kBox));
        ASSERT_EQ(connection.upgrades.size(), 1u);
        // An offset of 0 means that not one byte, not even a command, went out before the
        // handshake.
        EXPECT_EQ(connection.upgrades[0].at, 0u);
    }
}

TEST(GetMailTls, NoSecureConnectionNoUserName) {
    Script certificateRefused = StlsServer();
    // This server agrees to STLS properly and the failure comes in the handshake. Code 20 of the
    // certificate category supplies the "unable to get local issuer certificate" text expected
    // below.
    certificateRefused.tlsFailure = std::error_code(20, net::CertificateCategory());
    // Only a refused STLS is followed by QUIT, because there the plain conversation is still in
    // step. Extra bytes in the same delivery are caught before the handshake as a protocol error,
    // while those in a later delivery land in the handshake and make TLS fail.
    struct Case {
        const char* what;
        Script server;
        Errc code;
        const char* sent;
        const char* inMessage;
    } cases[] = {
        {"STLS refused", StlsServer({"-ERR Unknown command\r\n"}), Errc::tls_unavailable, "STLS\r\nQUIT\r\n",
         "does not offer or refused STLS: -ERR Unknown command"},
        {"bytes with the go-ahead", StlsServer({"+OK Begin TLS\r\n+OK forged\r\n"}), Errc::protocol_error, "STLS\r\n",
         "bytes after its go-ahead for STLS"},
        {"bytes after the go-ahead", StlsServer({"+OK Begin TLS\r\n", "+OK forged\r\n"}), Errc::tls_failed,
         "STLS\r\n", "the secure connection to mail.example.com:110 failed"},
        {"certificate refused", certificateRefused, Errc::tls_failed, "STLS\r\n",
         "certificate verify failed: unable to get local issuer certificate"},
    };
    for (Case& c : cases) {
        ScriptedControl ctl(2s, Secure(Security::starttls));
        ctl.network->AddServer(c.server);
        Retrieval r = GetMailOn(ctl);
        ASSERT_TRUE(r.failure) << c.what;
        EXPECT_EQ(r.failure->code(), make_error_code(c.code)) << c.what << ": " << r.failure->what();
        EXPECT_NE(std::string(r.failure->what()).find(c.inMessage), std::string::npos) << c.what << ": " << r.failure->what();
        // Comparing everything sent, not just searching for USER, shows that neither the user name
        // nor the password left in any of the four cases.
        EXPECT_EQ(ctl.network->Sent(), c.sent) << c.what;
        EXPECT_EQ(ctl->recNumMess, 0) << c.what;
    }
}

}  // namespace
}  // namespace tessaline::testing
