// The control over TLS against real servers on loopback, with a throwaway CA: aiosmtpd with
// STARTTLS + AUTH and with TLS from the first byte, Dovecot with STLS and pop3s. Certificates are
// for mail.example.test; the routes send the standard ports to the servers' own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <tessaline/qorvane.hpp>

#include "tests/support/loopback.hpp"
#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// The user name and the server both follow from this address: the tests below expect "USER alice"
// and "EHLO mail.example.test" without setting either.
constexpr const char* kAddress = "alice@example.test";
constexpr const char* kPassword = "secret";

// Gives the tests options that lead to the local TLS servers, helpers to send and wait, and a
// trace of both conversations in order. The trace runs on across controls until a test clears it.
class Tls : public WithTlsMailServers {
protected:
    // Every standard port of mail.example.test (and of mail.other.test, which the certificates
    // do not name) goes to its server here.
    Options SecureOptions(Security smtp, Security pop3) {
        Options options;
        options.timeout = 10s;
        options.smtpSecurity = smtp;
        options.pop3Security = pop3;
        options.caFile = servers.CaFile();
        // Two hosts with four ports make eight routes, so a test can switch its security mode or
        // its address's domain without touching them. A test that needs another server puts its
        // own route in front.
        for (const char* host : {"mail.example.test", "mail.other.test"}) {
            options.routes.push_back({host, 25, "127.0.0.1", servers.Port("starttls")});
            options.routes.push_back({host, 465, "127.0.0.1", servers.Port("smtps")});
            options.routes.push_back({host, 110, "127.0.0.1", servers.Port("pop3")});
            options.routes.push_back({host, 995, "127.0.0.1", servers.Port("pop3s")});
        }
        options.trace = [this](const TraceLine& line) {
            trace.push_back(std::string(line.direction == TraceLine::Direction::sent ? "> " : "< ") +
                            std::string(line.text));
        };
        // A warning from the control counts as a failure here, so tests built on these options
        // also check that it raises none.
        options.warning = [](const std::string& text) { ADD_FAILURE() << "warning: " << text; };
        return options;
    }

    // Sender and recipient are the same address, so a message that Send delivers is waiting in the
    // mailbox GetMail reads.
    static void Prepare(Qorvane& ctl, const std::string& subject) {
        ctl.LocalEmailAddress = kAddress;
        ctl.RemoteEmailAddress = kAddress;
        ctl.LocalPassword = kPassword;
        ctl.sendSubject = subject;
        ctl.sendMessage = "Sent over TLS";
    }

    // The result is the reference LastSendOutcome gives, so the control must outlive it. If the 30
    // s run out, the state is still in_progress and the callers' checks fail.
    static const SendOutcome& Send(Qorvane& ctl) {
        ctl.SendMail();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress &&
               std::chrono::steady_clock::now() < deadline)
            ProcessPendingEvents(100ms);
        return ctl.LastSendOutcome();
    }

    // The trace, for a failure's message.
    std::string Transcript() const {
        std::string out = "\n";
        for (const std::string& line : trace) out += "  " + line + "\n";
        return out;
    }

    // The lines the client sent, in order and without their "> " prefix. Not to be confused with
    // SendOutcome::Sent(), which tells whether a send succeeded.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        for (const std::string& line : trace)
            if (line.starts_with("> ")) sent.push_back(line.substr(2));
        return sent;
    }

    void ExpectNoPasswordInTrace() const {
        // The password, and its base64 ("c2VjcmV0"), never shows.
        for (const std::string& line : trace) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
        }
    }

    std::vector<std::string> trace;
};

TEST_F(Tls, SendAndRetrievalOnEachPath) {
    struct Case {
        const char* what;
        Security smtp;
        Security pop3;
    } cases[] = {
        {"STARTTLS and STLS", Security::starttls, Security::starttls},
        {"TLS from the first byte (465 and 995)", Security::implicit_tls, Security::implicit_tls},
    };
    // Both cases share the servers and the mailbox, so each pass must leave the mailbox empty for
    // the next.
    for (const Case& c : cases) {
        trace.clear();
        Qorvane ctl(SecureOptions(c.smtp, c.pop3));
        Prepare(ctl, c.what);
        const SendOutcome& sent = Send(ctl);
        ASSERT_TRUE(sent.Sent()) << c.what << ": " << sent.message << Transcript();
        // Exactly one login, with its credentials masked in the trace.
        EXPECT_TRUE(std::count(trace.begin(), trace.end(), "> AUTH PLAIN ********") == 1) << c.what;

        // Makes GetMail delete the message it fetched. Without it the second pass would find two
        // messages where it expects one.
        ctl.FlgDelete = true;
        ASSERT_NO_THROW(ctl.GetMail()) << c.what;
        EXPECT_EQ(ctl.recNumMess, 1) << c.what;
        EXPECT_EQ(ctl.recSubject, c.what);
        EXPECT_EQ(ctl.LastRetrievalOutcome().deleted, std::vector<int>{1}) << c.what;
        // One line from the SMTP handshake and one from the POP3 handshake; a conversation that
        // stayed in plain text would leave the count at 1.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "< [TLS with mail.example.test: certificate verified]"), 2)
            << c.what;
        // With TLS from the first byte there is no STLS command to look for.
        if (c.pop3 == Security::starttls) {
            auto sentLines = Sent();
            auto stls = std::find(sentLines.begin(), sentLines.end(), "STLS");
            auto user = std::find(sentLines.begin(), sentLines.end(), "USER alice");
            // Compares positions in the list. If STLS was not sent, stls is the end iterator,
            // which is not less than user, so the check fails then too.
            EXPECT_TRUE(stls < user) << "STLS before USER";
        }
        ExpectNoPasswordInTrace();
    }
}

TEST_F(Tls, RefusedCertificatesAreNamedAndNothingIsSent) {
    // The reasons are OpenSSL's own texts for a failed verification, which the control's message
    // is expected to pass on.
    struct Case {
        const char* what;
        const char* address;
        bool rogueCa;
        bool expiredServer;  // send to the server with the expired certificate
        const char* reason;
    } cases[] = {
        {"a wrong name", "alice@other.test", false, false, "hostname mismatch"},
        {"an unknown CA", kAddress, true, false, "unable to get local issuer certificate"},
        {"an expired certificate", kAddress, false, true, "certificate has expired"},
    };
    for (const Case& c : cases) {
        // Three cases in two modes, less the one skipped below, make five combinations.
        for (Security mode : {Security::implicit_tls, Security::starttls}) {
            trace.clear();
            Options options = SecureOptions(mode, mode);
            // The servers keep their certificates; the client trusts a different CA, so it cannot
            // find their issuer.
            if (c.rogueCa) options.caFile = servers.RogueCaFile();
            if (c.expiredServer) {
                // It goes to the front because the list already holds a route for port 465 of this
                // host, and the new one has to be found before it.
                options.routes.insert(options.routes.begin(), {"mail.example.test", 465, "127.0.0.1", servers.Port("expired")});
                // In this mode the send would use port 25, whose route still leads to the server
                // with the valid certificate, and would succeed.
                if (mode == Security::starttls) continue;  // that server speaks TLS from the first byte only
            }
            Qorvane ctl(options);
            Prepare(ctl, c.what);
            ctl.LocalEmailAddress = c.address;
            const SendOutcome& sent = Send(ctl);
            EXPECT_EQ(sent.code, make_error_code(Errc::tls_failed)) << c.what << ": " << sent.message;
            EXPECT_NE(sent.message.find(c.reason), std::string::npos) << c.what << ": " << sent.message;

            // Just the SMTP route was changed for the expired certificate. The POP3 server's is
            // valid, so GetMail would rightly succeed.
            if (!c.expiredServer) {
                try {
                    ctl.GetMail();
                    // Reached when GetMail returns without throwing, that is, when it accepted the
                    // certificate.
                    ADD_FAILURE() << c.what << ": GetMail went on";
                } catch (const Error& e) {
                    EXPECT_EQ(e.code(), make_error_code(Errc::tls_failed)) << c.what << ": " << e.what();
                    EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
                }
            }
            // Before the handshake at most the request for it went out.
            for (const std::string& line : Sent())
                EXPECT_TRUE(line.starts_with("EHLO") || line == "STARTTLS" || line == "STLS") << c.what << ": " << line;
        }
    }
    EXPECT_TRUE(servers.StoredMessages().empty());
}

TEST_F(Tls, AWrongSmtpPasswordIsARefusalWithTheServersReply) {
    Options options = SecureOptions(Security::starttls, Security::none);
    // Takes precedence over the LocalPassword that Prepare sets, but for SMTP alone.
    options.smtpPassword = "not-the-password";
    Qorvane ctl(options);
    Prepare(ctl, "wrong password");
    const SendOutcome& sent = Send(ctl);
    EXPECT_EQ(sent.code, make_error_code(Errc::server_refused)) << sent.message;
    // 535 is SMTP's reply for rejected credentials; the message has to name the refused command as
    // well as the reply.
    EXPECT_NE(sent.message.find("refused AUTH PLAIN: 535"), std::string::npos) << sent.message;
    // ExpectNoPasswordInTrace looks for kPassword, which is not the password used here, so this
    // test searches for its own.
    for (const std::string& line : trace) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    EXPECT_TRUE(servers.StoredMessages().empty());
}

// The account check against the real servers: STARTTLS and AUTH PLAIN on aiosmtpd, STLS and
// USER/PASS on Dovecot, then QUIT; a message waiting in the mailbox stays there, and a wrong
// SMTP password is named for SMTP alone.
TEST_F(Tls, CheckServersLogsInOverTlsAndLeavesTheMailboxAlone) {
    {
        // The inner block ends this control before the checks begin. Its one job is to put a
        // message into the mailbox.
        Qorvane ctl(SecureOptions(Security::starttls, Security::none));
        Prepare(ctl, "waiting");
        ASSERT_TRUE(Send(ctl).Sent()) << ctl.LastSendOutcome().message << Transcript();
    }
    // The starting point for the count at the end of each pass: without a waiting message,
    // "nothing deleted" would prove nothing.
    ASSERT_EQ(servers.StoredMessages().size(), 1u);
    for (const char* smtpPassword : {kPassword, "not-the-password"}) {
        trace.clear();
        Options options = SecureOptions(Security::starttls, Security::starttls);
        // Set in both passes, while the POP3 login keeps using LocalPassword. That is why the
        // second pass expects SMTP to fail and POP3 to succeed.
        options.smtpPassword = smtpPassword;
        Qorvane ctl(options);
        Prepare(ctl, "unused");
        // Returns before the check is done; FlgBusy tells when it has ended. The outcome is read
        // after that, and a check that is still running stops the test.
        ctl.CheckServers();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (ctl.FlgBusy.IsTrue() && std::chrono::steady_clock::now() < deadline) ProcessPendingEvents(100ms);
        ASSERT_FALSE(ctl.FlgBusy.IsTrue()) << Transcript();
        const CheckOutcome& check = ctl.LastCheckOutcome();
        // Compared as strings, since comparing two const char* would compare addresses.
        const bool right = std::string(smtpPassword) == kPassword;
        EXPECT_EQ(check.smtp.ok, right) << check.smtp.message << Transcript();
        EXPECT_EQ(check.smtp.loggedIn, right);
        // Expected in both passes: the handshake comes before the login, so a refused password
        // must not erase what was learned about TLS. The prefix leaves the TLS 1.x version open.
        EXPECT_TRUE(check.smtp.tls.starts_with("TLSv1.")) << check.smtp.tls;
        EXPECT_NE(check.smtp.tls.find("certificate verified"), std::string::npos) << check.smtp.tls;
        EXPECT_TRUE(std::any_of(check.smtp.offered.begin(), check.smtp.offered.end(),
                                [](const std::string& line) { return line.starts_with("AUTH"); }))
            << "the EHLO over TLS lists AUTH" << Transcript();
        if (!right) {
            EXPECT_EQ(check.smtp.code, make_error_code(Errc::server_refused));
            EXPECT_NE(check.smtp.serverReply.find("535"), std::string::npos) << check.smtp.serverReply;
        }
        EXPECT_TRUE(check.pop3.ok && check.pop3.loggedIn) << check.pop3.message << Transcript();
        EXPECT_TRUE(check.pop3.tls.starts_with("TLSv1.")) << check.pop3.tls;
        EXPECT_NE(check.pop3.tls.find("certificate verified"), std::string::npos) << check.pop3.tls;
        // Looks for an entry that is exactly "USER", unlike the AUTH check above, where the line
        // goes on with the mechanisms.
        EXPECT_NE(std::find(check.pop3.offered.begin(), check.pop3.offered.end(), "USER"), check.pop3.offered.end())
            << Transcript();
        const std::vector<std::string> sent = Sent();
        // Compared by prefix, because commands may carry arguments: "STAT " with its trailing
        // blank is caught as well.
        for (const char* never : {"MAIL FROM", "STAT", "RETR", "TOP", "DELE"}) {
            EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [&](const std::string& line) { return line.starts_with(never); }))
                << never << Transcript();
        }
        ExpectNoPasswordInTrace();
        EXPECT_EQ(servers.StoredMessages().size(), 1u) << "nothing sent, nothing deleted";
    }
}

TEST_F(Tls, ForgedRepliesAfterTheGoAheadAreRefused) {
    Options options = SecureOptions(Security::starttls, Security::starttls);
    // Both routes go in front of the ones SecureOptions made for ports 25 and 110. Their order
    // between themselves does not matter, as the ports differ.
    options.routes.insert(options.routes.begin(), {"mail.example.test", 25, "127.0.0.1", servers.Port("inject")});
    options.routes.insert(options.routes.begin(), {"mail.example.test", 110, "127.0.0.1", servers.Port("inject-pop")});
    Qorvane ctl(options);
    Prepare(ctl, "forged");
    const SendOutcome& sent = Send(ctl);
    EXPECT_EQ(sent.code, make_error_code(Errc::protocol_error)) << sent.message;
    // The message has to place the fault after the go-ahead, which tells this refusal apart from a
    // failed handshake.
    EXPECT_NE(sent.message.find("after its go-ahead for STARTTLS"), std::string::npos) << sent.message;
    try {
        ctl.GetMail();
        ADD_FAILURE() << "GetMail went on";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::protocol_error)) << e.what();
        EXPECT_NE(std::string(e.what()).find("after its go-ahead for STLS"), std::string::npos) << e.what();
    }
    // One trace covers both conversations. Nothing follows STARTTLS or STLS, not even a QUIT: the
    // client drops the connection without another command, so no login or message goes out.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"EHLO mail.example.test", "STARTTLS", "STLS"}));
}

TEST_F(Tls, DefaultOptionsSpeakThePlainConversationsThoughTheServersOfferTls) {
    Options options = SecureOptions(Security::none, Security::none);
    options.caFile.clear();
    Qorvane ctl(options);
    Prepare(ctl, "plain");
    // The mailbox is empty, so the conversation goes from STAT straight to QUIT, as the list below
    // shows.
    ASSERT_NO_THROW(ctl.GetMail());
    // The SMTP server requires STARTTLS: it refuses the plain conversation's HELO.
    const SendOutcome& sent = Send(ctl);
    EXPECT_EQ(sent.code, make_error_code(Errc::server_refused)) << sent.message;
    EXPECT_NE(sent.message.find("530"), std::string::npos) << sent.message;
    // The plain SMTP conversation opens with HELO where the secure ones use EHLO. The blank after
    // STAT is part of what the control sends.
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{"USER alice", "PASS ********", "STAT ", "QUIT", "HELO mail.example.test", "QUIT"}));
    EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const std::string& l) { return l.find("[TLS") != std::string::npos; }));
}

// The plain servers offer no upgrade: the secure conversations end before a password or a message.
class TlsNotOffered : public WithMailServers {};

TEST_F(TlsNotOffered, StartTlsAndStlsRequiredEndTheConversations) {
    Options options;
    options.timeout = 10s;
    options.smtpSecurity = Security::starttls;
    options.pop3Security = Security::starttls;
    options.routes = {{"mail.example.test", 25, "127.0.0.1", servers.SmtpPort()},
                      {"mail.example.test", 110, "127.0.0.1", servers.Pop3Port()}};
    // Declared before ctl and so destroyed after it; the trace callback holds a reference to this
    // vector.
    std::vector<std::string> sent;
    options.trace = [&](const TraceLine& line) {
        if (line.direction == TraceLine::Direction::sent) sent.emplace_back(line.text);
    };
    Qorvane ctl(options);
    ctl.LocalEmailAddress = kAddress;
    ctl.RemoteEmailAddress = kAddress;
    ctl.LocalPassword = kPassword;
    ctl.SendMail();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && std::chrono::steady_clock::now() < deadline)
        ProcessPendingEvents(100ms);
    EXPECT_EQ(ctl.LastSendOutcome().code, make_error_code(Errc::tls_unavailable)) << ctl.LastSendOutcome().message;
    EXPECT_NE(ctl.LastSendOutcome().message.find("does not offer STARTTLS"), std::string::npos);
    try {
        ctl.GetMail();
        ADD_FAILURE() << "GetMail went on";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::tls_unavailable)) << e.what();
    }
    // SMTP learns from the EHLO reply that STARTTLS is missing and quits without asking for it.
    // POP3 tries STLS directly and quits once it is refused. No AUTH, USER or MAIL FROM appears,
    // so a missing upgrade does not fall back to plain text.
    EXPECT_EQ(sent, (std::vector<std::string>{"EHLO mail.example.test", "QUIT", "STLS", "QUIT"}));
    EXPECT_TRUE(servers.StoredMessages().empty());
}

// A server that takes the connection and never answers the handshake: the time-out ends it, as
// it ends a wait for any reply.
TEST(TlsHandshake, EndsWithinTheTimeOut) {
    std::uint16_t port = 0;
    // The test does not call accept: the system completes the TCP connection for a listening
    // socket by itself, so the client connects and then waits for a handshake reply that does not
    // come.
    const int listener = ListenOnLoopback(SOCK_STREAM, port);
    ASSERT_GE(listener, 0);
    Options options;
    // Short, because the test has to wait it out in full.
    options.timeout = 300ms;
    options.pop3Security = Security::implicit_tls;
    options.routes = {{"mail.example.test", 995, "127.0.0.1", port}};
    Qorvane ctl(options);
    ctl.LocalEmailAddress = kAddress;
    ctl.LocalPassword = kPassword;
    try {
        ctl.GetMail();
        ADD_FAILURE() << "GetMail went on";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::timed_out)) << e.what();
        // The message names the host and port the control meant to reach, not the loopback address
        // and port the route led to.
        EXPECT_NE(std::string(e.what()).find("no reply from mail.example.test:995"), std::string::npos) << e.what();
    }
    close(listener);
}

}  // namespace
}  // namespace tessaline::testing
