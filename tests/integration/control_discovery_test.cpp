// The control's own server discovery on the real network, inside the private namespace of
// tests/integration/discover.sh: dnsmasq with service records, HTTPS autoconfig files, a POP3
// and an SMTP server with TLS that log every line they get (and the name asked for in the TLS
// hello), and a name server that never answers. Skipped anywhere else.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <tessaline/qorvane.hpp>

#include "common/base64.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// Null when the variable is unset, which is how SetUp tells that the test runs outside the script.
const char* Setting(const char* name) { return std::getenv(name); }

// Reads the whole file again at each call, so a later call sees the lines a server has logged
// since. A file that can't be opened gives an empty string.
std::string FileText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Googletest makes a new fixture for each test, so trace_ starts empty every time. The servers'
// logs carry on from test to test, so the tests tell their own lines apart by a user name of their
// own or by a count taken beforehand.
class DiscoveryInControl : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so Discovering finds this
        // variable set.
        if (!Setting("TESSALINE_DISCOVERY_CA")) GTEST_SKIP() << "runs inside tests/integration/discover.sh";
    }

    Options Discovering() const {
        Options options;
        options.discovery = true;
        options.caFile = Setting("TESSALINE_DISCOVERY_CA");
        options.timeout = 8s;
        options.warning = [](const std::string&) {};
        // The callback writes into the fixture, which outlives the controls local to a test body.
        // Protocol and text are joined by one space, the form that Traced searches.
        options.trace = [this](const TraceLine& line) {
            trace_.push_back(std::string(line.protocol) + " " + std::string(line.text));
        };
        return options;
    }

    // Names no server: unless a test sets one in the options, the address is all that the control
    // has to find its servers by.
    static void Prepare(Qorvane& ctl, const std::string& address) {
        ctl.LocalEmailAddress = address;
        ctl.RemoteEmailAddress = "bob@example.org";
        ctl.LocalPassword = "x";
        ctl.sendSubject = "Hello";
        ctl.sendMessage = "Hi Bob";
    }

    // Pumps events in slices of up to 100 ms while the send is in progress. After 30 s it returns
    // without failing, so the caller has to check the outcome or the server's log.
    static void Send(Qorvane& ctl) {
        ctl.SendMail();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (ctl.LastSendOutcome().state == SendOutcome::State::in_progress && std::chrono::steady_clock::now() < until)
            ProcessPendingEvents(100ms);
    }

    static std::string MailLog() { return FileText(Setting("TESSALINE_DISCOVERY_MAIL_LOG")); }
    // Counts over the whole log, so only the difference between two calls means something. The
    // space after the host keeps a longer name with the same beginning from matching.
    static std::size_t FilesServed(const std::string& host) {
        return Occurrences(FileText(Setting("TESSALINE_DISCOVERY_HTTPS_LOG")), "autoconfig server: " + host + " ");
    }
    bool Traced(const std::string& text) const {
        return std::any_of(trace_.begin(), trace_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    }

    // Mutable because Discovering is const and its trace callback appends here.
    mutable std::vector<std::string> trace_;
};

TEST_F(DiscoveryInControl, TheServersOfTheServiceRecordsAreDialledWithTheirNamesChecked) {
    Qorvane ctl(Discovering());
    Prepare(ctl, "rec@ctl.test");
    ASSERT_NO_THROW(ctl.GetMail());
    Send(ctl);
    EXPECT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
    const std::string log = MailLog();
    EXPECT_NE(log.find("sni=pop.ctl.test POP3 USER rec\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sni=smtp.ctl.test SMTP EHLO smtp.ctl.test\n"), std::string::npos) << log;
    EXPECT_TRUE(Traced("DISCOVERY POP3 uses pop.ctl.test:995 implicit TLS, from SRV _pop3s._tcp.ctl.test"));

    // The same server, found for a name its certificate does not carry.
    Qorvane wrong(Discovering());
    Prepare(wrong, "rec@wrongcert.test");
    try {
        wrong.GetMail();
        ADD_FAILURE() << "a certificate without the discovered name was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::tls_failed)) << e.what();
        EXPECT_NE(std::string(e.what()).find("pop.wrongcert.test"), std::string::npos) << e.what();
    }
}

TEST_F(DiscoveryInControl, TheAutoconfigFilesUserNameLogsIn) {
    Qorvane ctl(Discovering());
    Prepare(ctl, "auto@user.test");
    ASSERT_NO_THROW(ctl.GetMail());
    Send(ctl);
    EXPECT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
    const std::string log = MailLog();
    EXPECT_NE(log.find("sni=pop.user.test POP3 USER auto@user.test\n"), std::string::npos) << log;
    // The length is given because the text starts with a NUL, where a plain C string would end: 1
    // NUL, 14 characters of user name, 1 NUL and 1 of password make 17. The empty part in front is
    // PLAIN's authorization identity.
    const std::string plain = text::Base64(std::string("\0auto@user.test\0x", 17));
    EXPECT_NE(log.find("sni=smtp.user.test SMTP AUTH PLAIN " + plain + "\n"), std::string::npos) << log;
}

TEST_F(DiscoveryInControl, AnExplicitServerWinsForItsProtocolOnly) {
    Options options = Discovering();
    options.pop3Server = "explicit.ctl.test";
    options.pop3Security = Security::implicit_tls;
    Qorvane ctl(options);
    Prepare(ctl, "mine@user.test");
    ASSERT_NO_THROW(ctl.GetMail());
    Send(ctl);
    const std::string log = MailLog();
    EXPECT_NE(log.find("sni=explicit.ctl.test POP3 USER mine\n"), std::string::npos) << "nor the file's user:\n" << log;
    EXPECT_EQ(log.find("sni=pop.user.test POP3 USER mine"), std::string::npos) << log;
    EXPECT_NE(log.find("sni=smtp.user.test SMTP EHLO smtp.user.test\n"), std::string::npos) << log;
}

TEST_F(DiscoveryInControl, ALookUpIsKeptForTheAddressAndMadeAgainForAnother) {
    Qorvane ctl(Discovering());
    Prepare(ctl, "kept@user.test");
    // Other tests fetch the same file, so the count starts from what the log already holds.
    const std::size_t before = FilesServed("autoconfig.user.test");
    ctl.GetMail();
    EXPECT_EQ(FilesServed("autoconfig.user.test"), before + 1);
    ctl.GetMail();
    Send(ctl);
    EXPECT_EQ(FilesServed("autoconfig.user.test"), before + 1) << "not looked up twice";
    // The domain stays the same, so a second fetch shows that the look-up is kept by full address,
    // not by domain.
    ctl.LocalEmailAddress = "other@user.test";
    ctl.GetMail();
    EXPECT_EQ(FilesServed("autoconfig.user.test"), before + 2);
}

// GetMail waits in the host's loop, which goes on with its own events and wakes when the look-up
// ends.
TEST_F(DiscoveryInControl, TheHostsLoopRunsDuringTheLookUp) {
    int roundsLooking = 0;
    int wokenLooking = 0;
    Options options = Discovering();
    options.hostWait = [&] {
        // Sampled before the wait and before events are processed, since either may see the
        // look-up end; the round then still counts as one spent looking.
        const bool looking = Traced("looking up the servers") && !Traced("POP3 uses");
        pollfd fd{EventDescriptor(), POLLIN, 0};
        const bool woken = poll(&fd, 1, 2000) == 1;
        if (looking) {
            ++roundsLooking;
            if (woken) ++wokenLooking;
        }
        ProcessPendingEvents();
    };
    Qorvane ctl(options);
    Prepare(ctl, "loop@user.test");
    ASSERT_NO_THROW(ctl.GetMail());
    EXPECT_GE(roundsLooking, 1);
    EXPECT_GE(wokenLooking, 1) << "the end of the look-up makes the loop's descriptor readable";
    EXPECT_NE(MailLog().find("sni=pop.user.test POP3 USER loop@user.test\n"), std::string::npos);
}

// slow.test's name server never answers: the call ends at its deadline, long before the
// time-out, with an error that says what was under way.
TEST_F(DiscoveryInControl, ASilentNameServerEndsTheCallAtItsDeadline) {
    Options options = Discovering();
    options.timeout = 30s;
    options.deadline = 700ms;
    // Held by pointer so that the control can be destroyed at a chosen point, after the elapsed
    // time is checked; a wait in its destructor then stays out of the measurement.
    auto ctl = std::make_unique<Qorvane>(options);
    Prepare(*ctl, "slow@slow.test");
    const auto began = std::chrono::steady_clock::now();
    try {
        ctl->GetMail();
        ADD_FAILURE() << "GetMail returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::deadline_passed)) << e.what();
        EXPECT_NE(std::string(e.what()).find("slow@slow.test\" were still being looked up"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "bounded by the deadline, not the time-out";
    EXPECT_FALSE(ctl->FlgBusy.IsTrue());
    ctl.reset();  // its look-up may still be under way: the control waits for it
}

// With guardDiscoveredServers, the forger's server (a certificate as valid as any, for a host
// outside the domain) and the plain "mail." fallback never see the password: the calls that
// would send it end unconnected. A send over the plain fallback goes without a log-in, as
// without the guard. Confirmed, the forger's server is logged in to as any other.
TEST_F(DiscoveryInControl, TheGuardKeepsThePasswordFromForgedAndPlainServers) {
    if (!Setting("TESSALINE_DISCOVERY_EVIL_LOG")) GTEST_SKIP() << "needs the forger's servers of discover.sh";
    Options guarded = Discovering();
    guarded.guardDiscoveredServers = true;
    for (const char* address : {"guard@forged.test", "guard@fallback.test"}) {
        SCOPED_TRACE(address);
        Qorvane ctl(guarded);
        Prepare(ctl, address);
        try {
            ctl.GetMail();
            ADD_FAILURE() << "GetMail logged in";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::auth_unavailable)) << e.what();
        }
        Send(ctl);
        if (address == std::string("guard@forged.test"))
            EXPECT_EQ(ctl.LastSendOutcome().code, make_error_code(Errc::auth_unavailable)) << ctl.LastSendOutcome().message;
        else
            EXPECT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
    }
    const std::string evil = FileText(Setting("TESSALINE_DISCOVERY_EVIL_LOG"));
    const std::string plain = FileText(Setting("TESSALINE_DISCOVERY_PLAIN_LOG"));
    EXPECT_EQ(evil.find("USER guard"), std::string::npos);
    EXPECT_EQ(evil.find("SMTP EHLO smtp.evil.net"), std::string::npos);
    EXPECT_EQ(plain.find("USER guard"), std::string::npos);
    EXPECT_NE(plain.find("SMTP MAIL FROM:<guard@fallback.test>"), std::string::npos);
    EXPECT_EQ(plain.find("SMTP AUTH"), std::string::npos);
    EXPECT_TRUE(Traced("DISCOVERY will not send the password to pop.evil.net"));

    Options confirmed = guarded;
    confirmed.confirmedServers = {"pop.evil.net", "smtp.evil.net"};
    Qorvane ctl(confirmed);
    Prepare(ctl, "guard@forged.test");
    ASSERT_NO_THROW(ctl.GetMail());
    Send(ctl);
    EXPECT_TRUE(ctl.LastSendOutcome().Sent()) << ctl.LastSendOutcome().message;
    const std::string after = FileText(Setting("TESSALINE_DISCOVERY_EVIL_LOG"));
    EXPECT_NE(after.find("sni=pop.evil.net POP3 USER guard\n"), std::string::npos);
    EXPECT_NE(after.find("sni=smtp.evil.net SMTP AUTH PLAIN "), std::string::npos);
}

}  // namespace
}  // namespace tessaline::testing
