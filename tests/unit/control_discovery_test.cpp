// Server discovery inside the control and the POP3 user name, on the scripted network: where
// the conversations go and what they send once servers are found, the look-up on its own
// thread (waking the loop, bounded by the deadline, kept for later calls), and the user names
// that reach USER and AUTH.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "control/control_seam.hpp"
#include "socket/scripted_network.hpp"
#include "tests/support/pop3_script.hpp"
#include "tests/support/smtp_script.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;
using net::Script;
using net::ScriptStep;
using Then = ScriptStep::Then;

// The scripts below repeat parts of this address as literals: alice is the POP3 name when none was
// found, mail.example.com is the fallback host, and the AUTH PLAIN strings count its 17
// characters. A change here has to be carried into all of them.
constexpr const char* kAddress = "alice@example.com";

// The braces fill DiscoveredServer by position, so the order of its fields matters. The origin is
// the same text whatever the source, so a test that looks for the origin in a message sets it
// afterwards. With no user given, the entry names none and the control works out a name from the
// mail address.
DiscoveredServer Server(std::string host, std::uint16_t port, Security security, DiscoverySource source,
                        std::string user = {}) {
    return {std::move(host), port, security, source, "_origin._tcp.example.com", std::move(user)};
}

// What the stand-in for Discover finds for every address, how long it takes, and what it saw.
struct Provider {
    Discovery found;
    std::chrono::milliseconds takes{0};
    // Atomic because the look-up's thread counts while the test's thread compares.
    std::atomic<int> lookups{0};
    // Held while addresses, bounds and thread are written, since the look-up writes them on a
    // thread of its own.
    std::mutex mutex;
    std::vector<std::string> addresses;
    std::vector<std::chrono::milliseconds> bounds;
    std::thread::id thread;

    control::DiscoverFunction Function() {
        // The function keeps a pointer to this Provider, and a look-up may still be running when
        // its control is destroyed. The Provider therefore has to outlive each control that uses
        // it, which the tests ensure by declaring it before the Fixture.
        return [this](std::string_view address, std::chrono::milliseconds bound, const DiscoveryOptions& options) {
            {
                // What was asked is recorded before the sleep below, so a test that gives up on a
                // slow look-up can still see the bound it was given. The lock ends with this block
                // and is not held while sleeping.
                std::lock_guard<std::mutex> lock(mutex);
                addresses.emplace_back(address);
                bounds.push_back(bound);
                thread = std::this_thread::get_id();
            }
            ++lookups;
            // Sleeps the full time and pays no heed to bound. That lets a test show that the
            // control ends a call by its own deadline, not because the look-up came back early.
            std::this_thread::sleep_for(takes);
            // As Discover does: the servers the user confirmed are marked so.
            Discovery result = found;
            for (const std::string& host : options.confirmedServers) ConfirmServer(result, host);
            return result;
        };
    }
};

// Both protocols found by service records, with implicit TLS; POP3 with the whole address.
Discovery FoundByRecords() {
    Discovery d;
    d.smtp = Server("smtps.example.com", 465, Security::implicit_tls, DiscoverySource::srv, kAddress);
    d.pop3 = Server("pops.example.com", 995, Security::implicit_tls, DiscoverySource::srv, kAddress);
    // These pairs come back in the trace joined by a colon, as in "SRV _pop3s._tcp.example.com:
    // found pops.example.com:995 (implicit TLS)", and a test looks for that exact text.
    d.tried = {{"SRV _submissions._tcp.example.com", "found smtps.example.com:465 (implicit TLS)"},
               {"SRV _pop3s._tcp.example.com", "found pops.example.com:995 (implicit TLS)"}};
    return d;
}

// Even an empty-handed look-up returns two servers: the plain "mail." guesses, marked as fallback
// and with no user names. It is that mark, not a missing host, that tells the control nothing was
// found.
Discovery NothingFound() {
    Discovery d;
    d.smtp = Server("mail.example.com", 25, Security::none, DiscoverySource::fallback);
    d.pop3 = Server("mail.example.com", 110, Security::none, DiscoverySource::fallback);
    d.tried = {{"SRV _submissions._tcp.example.com", "no such name"}};
    return d;
}

// A control with discovery on, on the scripted network; its trace as "PROTOCOL > text", and
// the thread every trace line came on.
struct Fixture {
    // Takes the options by value and then sets discovery, timeout, trace and warning itself, so
    // whatever a test put in those four is lost. With standIn false the control gets an empty
    // function and uses the real look-up. The trace callback holds this, so a Fixture must stay
    // where it was built.
    explicit Fixture(Provider& provider, Options options = {}, bool standIn = true) {
        options.discovery = true;
        options.timeout = 2s;
        options.trace = [this](const TraceLine& line) {
            trace.push_back(std::string(line.protocol) + (line.direction == TraceLine::Direction::sent ? " > " : " < ") +
                            std::string(line.text));
            // Only counts lines that arrive on another thread; the tests compare the count with
            // zero at the end, when all the lines are in.
            if (std::this_thread::get_id() != owner) ++tracedElsewhere;
        };
        options.warning = [](const std::string&) {};
        control = internal::ControlSeam::Make(std::move(options), network,
                                              standIn ? provider.Function() : control::DiscoverFunction{});
        control->LocalEmailAddress = kAddress;
        control->RemoteEmailAddress = kRecipient;
        control->LocalPassword = "secret";
        control->sendSubject = "Hello";
        control->sendMessage = "Hi Bob";
    }

    bool Traced(std::string_view text) const {
        return std::any_of(trace.begin(), trace.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    }

    // SendMail returns while the send is still in progress, so this runs the event loop in slices
    // of 10 ms until the state changes or the limit passes. True means only that the send has
    // ended, not that it succeeded; callers still check Sent() or the code.
    bool SendSettles(std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (control->LastSendOutcome().state == SendOutcome::State::in_progress &&
               std::chrono::steady_clock::now() < until)
            ProcessPendingEvents(10ms);
        return control->LastSendOutcome().state != SendOutcome::State::in_progress;
    }

    std::shared_ptr<net::ScriptedNetwork> network = std::make_shared<net::ScriptedNetwork>();
    std::unique_ptr<Qorvane> control;
    std::vector<std::string> trace;
    // Taken when the Fixture is built, so it must be built on the thread that later runs the loop;
    // the trace and look-up thread checks compare against it.
    std::thread::id owner = std::this_thread::get_id();
    int tracedElsewhere = 0;
};

// Each step pairs the line expected from the client with the reply. The first expects nothing,
// because the server speaks first. "STAT " keeps its trailing space since the client sends one,
// and its answer of one message is what makes the client go on to TOP 1 500.
Script Pop3sServer(const std::string& user) {
    return Script{Script::Connect::accept,
                  {{"", {"+OK ready\r\n"}},
                   {"USER " + user, {"+OK\r\n"}},
                   {"PASS secret", {"+OK Logged in.\r\n"}},
                   {"STAT ", {"+OK 1 100\r\n"}},
                   {"TOP 1 500", {TopReply(MailText(1))}},
                   {"QUIT", {"+OK bye\r\n"}, Then::close}}};
}

// An SMTP server over TLS from the first byte that wants AUTH PLAIN for alice@example.com.
Script SmtpsServer(const std::string& host) {
    // The length is passed because the text starts with a NUL, where a constructor taking only the
    // pointer would stop and give an empty string. It adds up as 1 for the NUL, 17 for the
    // address, 1 for the second NUL and 6 for the password: 25.
    const std::string plain = text::Base64(std::string("\0alice@example.com\0secret", 25));
    // The client is expected to greet with the server's own name, so host has to be the very name
    // discovery returned, or the EHLO step does not match.
    return Script{Script::Connect::accept,
                  {{"", {"220 " + host + " ESMTP\r\n"}},
                   {"EHLO " + host, {"250-" + host + "\r\n250 AUTH PLAIN\r\n"}},
                   {"AUTH PLAIN " + plain, {"235 2.7.0 Authentication successful\r\n"}},
                   {std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}},
                   {std::string("RCPT TO:<") + kRecipient + ">", {"250 2.1.5 Ok\r\n"}},
                   {"DATA", {"354 go ahead\r\n"}},
                   {".", {"250 2.0.0 queued\r\n"}},
                   {"QUIT", {"221 bye\r\n"}, Then::close}}};
}

TEST(ControlDiscovery, BothConversationsGoWhereTheRecordsPointWithTlsAndTheNamedUser) {
    Provider provider;
    provider.found = FoundByRecords();
    Fixture f(provider);
    // Scripts are handed out in the order of the connections, so the POP3 one goes first because
    // GetMail runs first. Swapping the two calls below means swapping these lines and the expected
    // table as well.
    f.network->AddServer(Pop3sServer(kAddress));
    f.network->AddServer(SmtpsServer("smtps.example.com"));

    f.control->GetMail();
    EXPECT_EQ(f.control->recNumMess, 1);
    f.control->SendMail();
    ASSERT_TRUE(f.SendSettles());
    EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;

    ASSERT_EQ(f.network->Connections().size(), 2u);
    struct Expected {
        const char* host;
        std::uint16_t port;
    } expected[] = {{"pops.example.com", 995}, {"smtps.example.com", 465}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& connection = *f.network->Connections()[i];
        EXPECT_EQ(connection.host, expected[i].host);
        EXPECT_EQ(connection.port, expected[i].port);
        ASSERT_EQ(connection.upgrades.size(), 1u) << "TLS from the first byte";
        EXPECT_EQ(connection.upgrades[0].at, 0u);
        EXPECT_EQ(connection.upgrades[0].serverName, expected[i].host) << "the discovered name is the one checked";
    }
    // Thirty characters are "USER " and the address (22), the line end (2) and "PASS s" (6). That
    // is enough to show that the whole address was sent, not just alice, and that the password
    // followed.
    EXPECT_EQ(f.network->Sent(0).substr(0, 30), "USER alice@example.com\r\nPASS s");
    EXPECT_EQ(provider.lookups, 1) << "one look-up serves both protocols and later calls";
    EXPECT_NE(provider.thread, f.owner) << "the look-up blocks on a thread of its own";
    EXPECT_EQ(f.tracedElsewhere, 0) << "every callback on the host's thread";
    EXPECT_TRUE(f.Traced("DISCOVERY <   SRV _pop3s._tcp.example.com: found pops.example.com:995 (implicit TLS)"));
    EXPECT_TRUE(f.Traced("DISCOVERY < POP3 uses pops.example.com:995 implicit TLS, from SRV"));
    EXPECT_TRUE(f.Traced("as looked up before"));
}

TEST(ControlDiscovery, AServerTheHostNamedWinsForItsProtocolAndItsUserNameToo) {
    Provider provider;
    provider.found = FoundByRecords();
    Options options;
    // Only the POP3 server is named. SMTP still depends on discovery, which is why the look-up
    // count stays at 0 after GetMail and becomes 1 with SendMail.
    options.pop3Server = "pop.mine.example";
    options.smtpUser = "alice@example.com";  // what the SMTP server wants; the same as found
    options.pop3User = "alice";
    Fixture f(provider, options);
    f.network->AddServer(Pop3Server({{MailText(1)}}));
    f.network->AddServer(SmtpsServer("smtps.example.com"));

    f.control->GetMail();
    const auto& pop = *f.network->Connections().at(0);
    EXPECT_EQ(pop.host, "pop.mine.example");
    EXPECT_EQ(pop.port, 110);
    EXPECT_TRUE(pop.upgrades.empty()) << "the host's security for the host's server";
    EXPECT_EQ(provider.lookups, 0) << "nothing to look up for POP3";

    f.control->SendMail();
    ASSERT_TRUE(f.SendSettles());
    EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;
    EXPECT_EQ(f.network->Connections().at(1)->host, "smtps.example.com");
    EXPECT_EQ(provider.lookups, 1);
}

// Nothing found: exactly the conversation of a control without discovery.
TEST(ControlDiscovery, NothingFoundConnectsAsWithoutDiscoveryAndIsAskedAgainNextTime) {
    Provider provider;
    provider.found = NothingFound();
    Fixture f(provider);
    // One script for each GetMail, as each call opens a connection of its own.
    f.network->AddServer(Pop3Server({{MailText(1)}}));
    f.network->AddServer(Pop3Server({{MailText(1)}}));
    f.control->LocalEmailAddress = "alice@example.com";
    f.control->LocalPassword = "secret";

    f.control->GetMail();
    f.control->GetMail();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(f.network->Connections().at(i)->host, "mail.example.com");
        EXPECT_EQ(f.network->Connections().at(i)->port, 110);
        // The found servers carry no user, so POP3 logs in with the part before the @. The whole
        // conversation is compared, so any extra command would show too.
        EXPECT_EQ(f.network->Sent(i), "USER alice\r\nPASS secret\r\nSTAT \r\nTOP 1 500\r\nQUIT\r\n");
    }
    // Two calls, two look-ups: a fallback result is not kept, unlike one that found servers, so
    // records published later are picked up without ForgetDiscoveredServers.
    EXPECT_EQ(provider.lookups, 2);
    EXPECT_TRUE(f.Traced("POP3 uses mail.example.com, as without discovery"));
}

TEST(ControlDiscovery, AResultIsKeptPerAddressUntilForgotten) {
    Provider provider;
    provider.found = FoundByRecords();
    Fixture f(provider);
    for (int i = 0; i < 4; ++i) f.network->AddServer(Pop3sServer(kAddress));

    // The count goes 1 for the first call, still 1 for the second, 2 when the address changes and
    // 3 after forgetting. That is why carol's address is in the list twice and alice's once.
    f.control->GetMail();
    f.control->GetMail();
    EXPECT_EQ(provider.lookups, 1);
    f.control->LocalEmailAddress = "carol@example.com";  // the stand-in names alice's user all the same
    f.control->GetMail();
    EXPECT_EQ(provider.lookups, 2);
    f.control->ForgetDiscoveredServers();
    f.control->GetMail();
    EXPECT_EQ(provider.lookups, 3);
    EXPECT_EQ(provider.addresses, (std::vector<std::string>{kAddress, "carol@example.com", "carol@example.com"}));
}

// The look-up ends within the time-out and what the deadline leaves; a look-up still under way
// at the deadline ends the call with a clear error, and the control can still be destroyed.
TEST(ControlDiscovery, ASlowLookUpEndsTheCallAtItsDeadline) {
    Provider provider;
    provider.found = FoundByRecords();
    // The three times belong together: the deadline of 300 ms must pass well before the 1200 ms
    // that SendSettles allows, and that must end before the look-up does at 1500 ms. Otherwise a
    // send ended by the look-up could pass for one ended by the deadline.
    provider.takes = 1500ms;
    Options options;
    options.deadline = 300ms;
    for (const bool send : {false, true}) {
        SCOPED_TRACE(send ? "SendMail" : "GetMail");
        Fixture f(provider, options);
        // Starts with a code and text that none of the checks below accept, so a GetMail that
        // returns without throwing cannot pass them.
        Error failure(Errc::invalid_argument, "none");
        if (send) {
            f.control->SendMail();
            EXPECT_TRUE(f.control->FlgBusy.IsTrue());
            EXPECT_EQ(f.control->LastSendOutcome().state, SendOutcome::State::in_progress);
            ASSERT_TRUE(f.SendSettles(1200ms)) << "the deadline, not the look-up, ends the send";
            // GetMail throws its error while SendMail leaves it in the outcome. Rebuilding an
            // Error from the outcome's code and message lets both go through the same checks.
            failure = Error(static_cast<Errc>(f.control->LastSendOutcome().code.value()),
                            f.control->LastSendOutcome().message);
        } else {
            try {
                f.control->GetMail();
                ADD_FAILURE() << "GetMail returned";
            } catch (const Error& e) {
                failure = e;
            }
            EXPECT_EQ(f.control->LastRetrievalOutcome().state, RetrievalOutcome::State::failed);
        }
        EXPECT_EQ(failure.code(), make_error_code(Errc::deadline_passed));
        EXPECT_NE(std::string(failure.what()).find("were still being looked up"), std::string::npos) << failure.what();
        EXPECT_NE(std::string(failure.what()).find("deadline of 300 ms"), std::string::npos) << failure.what();
        EXPECT_FALSE(f.control->FlgBusy.IsTrue());
        EXPECT_TRUE(f.network->Connections().empty());
        // Without the deadline the bound could be as long as the Fixture's timeout of 2 s. The
        // last entry is taken because both rounds share one Provider, whose list grows.
        EXPECT_LE(provider.bounds.back(), 300ms) << "the look-up is held to the deadline too";
        // Destroyed while its look-up still runs: the destructor waits for the worker.
        f.control.reset();
    }
}

// The host's loop keeps running during the look-up: hostWait for GetMail, and the loop's
// descriptor, readable once the look-up ends, for SendMail, which shares GetMail's look-up.
TEST(ControlDiscovery, TheLookUpRunsWhileTheHostsLoopDoes) {
    Provider provider;
    provider.found = FoundByRecords();
    provider.takes = 200ms;
    int rounds = 0;
    int roundsBusy = 0;
    int wokenBeforeConnecting = 0;
    // The wait callback must be in the options before the control exists, so it reaches the
    // control and the network through these two variables. Both are filled in after the Fixture is
    // built and before GetMail, the first call that waits.
    Qorvane* ctl = nullptr;
    std::shared_ptr<net::ScriptedNetwork> network;
    Options options;
    options.hostWait = [&] {
        ++rounds;
        if (ctl->FlgBusy.IsTrue()) ++roundsBusy;
        if (rounds == 1) ctl->SendMail();  // a host event during the wait
        pollfd fd{EventDescriptor(), POLLIN, 0};
        // With no connection made yet, neither conversation has a socket that could make the
        // descriptor readable, so a wake counted here is put down to the look-up.
        if (poll(&fd, 1, 1000) == 1 && network->Connections().empty()) ++wokenBeforeConnecting;
        ProcessPendingEvents();
    };
    Fixture f(provider, options);
    ctl = f.control.get();
    network = f.network;
    // SMTP comes first here, unlike in the other tests: the send started inside GetMail's wait is
    // moved on by ProcessPendingEvents in that same wait, so it connects before GetMail does.
    f.network->AddServer(SmtpsServer("smtps.example.com"));
    f.network->AddServer(Pop3sServer(kAddress));

    f.control->GetMail();
    EXPECT_EQ(f.control->recNumMess, 1);
    EXPECT_GE(wokenBeforeConnecting, 1) << "the end of the look-up wakes the host's loop";
    // Holds from the first round on, where the flag is read before SendMail is called, so it is
    // GetMail's own look-up that already counts as busy.
    EXPECT_EQ(roundsBusy, rounds);
    ASSERT_TRUE(f.SendSettles());
    EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;
    EXPECT_EQ(provider.lookups, 1);
    EXPECT_EQ(f.tracedElsewhere, 0);
}

TEST(ControlDiscovery, ASendDuringItsOwnLookUpIsBusyAndChangesNothing) {
    Provider provider;
    provider.found = FoundByRecords();
    provider.takes = 100ms;
    Fixture f(provider);
    f.network->AddServer(SmtpsServer("smtps.example.com"));
    // Returns at once with the look-up still running for 100 ms, so the second call lands within
    // it.
    f.control->SendMail();
    try {
        f.control->SendMail();
        ADD_FAILURE() << "a second SendMail went ahead";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::busy));
    }
    ASSERT_TRUE(f.SendSettles());
    EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;
    // A single connection shows that the refused call neither started a send of its own nor queued
    // one for later.
    EXPECT_EQ(f.network->Connections().size(), 1u);
}

// The real look-up refuses an address with nothing to look up: the call fails with the reason.
TEST(ControlDiscovery, ALookUpThatFailsEndsTheCallWithItsReason) {
    Provider unused;
    Fixture f(unused, {}, false);
    f.control->LocalEmailAddress = "alice@127.0.0.1";
    try {
        f.control->GetMail();
        ADD_FAILURE() << "GetMail returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
        EXPECT_NE(std::string(e.what()).find("could not be looked up"), std::string::npos) << e.what();
    }
    // The same failure arrives differently here: GetMail threw it, while SendMail returns normally
    // and puts it in the outcome once the loop has run.
    f.control->SendMail();
    ASSERT_TRUE(f.SendSettles());
    EXPECT_EQ(f.control->LastSendOutcome().code, make_error_code(Errc::invalid_argument));
    EXPECT_FALSE(f.control->FlgBusy.IsTrue());
    EXPECT_TRUE(f.network->Connections().empty());
}

TEST(Pop3User, GoesIntoUserAndTheSaslLogIns) {
    const std::string plain = text::Base64(std::string("\0alice@example.com\0secret", 25));
    // The logIn steps are put between the greeting and STAT, and sent is exactly what the client
    // writes up to STAT. The two describe the same exchange, so a new case has to change both.
    struct Case {
        const char* what;
        Pop3Login login;
        Security security;
        std::vector<ScriptStep> logIn;
        std::string sent;
    } cases[] = {
        {"USER", Pop3Login::user, Security::none,
         {{"USER alice@example.com", {"+OK\r\n"}}, {"PASS secret", {"+OK\r\n"}}},
         "USER alice@example.com\r\nPASS secret\r\n"},
        {"the PLAIN authentication identity", Pop3Login::plain, Security::implicit_tls,
         {{"CAPA", {"+OK\r\nSASL PLAIN\r\n.\r\n"}}, {"AUTH PLAIN " + plain, {"+OK\r\n"}}},
         "CAPA\r\nAUTH PLAIN " + plain + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.pop3User = "alice@example.com";
        options.pop3Login = c.login;
        options.pop3Security = c.security;
        auto network = std::make_shared<net::ScriptedNetwork>();
        Script script{Script::Connect::accept, {{"", {"+OK ready\r\n"}}}};
        script.steps.insert(script.steps.end(), c.logIn.begin(), c.logIn.end());
        // An empty mailbox, so the client goes from STAT straight to QUIT and the rest of the
        // conversation is the same for both cases.
        script.steps.push_back({"STAT ", {"+OK 0 0\r\n"}});
        script.steps.push_back({"QUIT", {"+OK bye\r\n"}, Then::close});
        network->AddServer(script);
        auto ctl = internal::ControlSeam::Make(options, network);
        ctl->LocalEmailAddress = "alice@example.com";
        ctl->LocalPassword = "secret";
        ctl->GetMail();
        EXPECT_EQ(network->Sent(), c.sent + "STAT \r\nQUIT\r\n");
    }
}

TEST(Pop3User, ANameThatWouldChangeTheCommandIsRefusedBeforeAnythingConnects) {
    // The first name would turn one USER line into two commands, the second being DELE 1. The
    // third needs its length of 6, or the string would end at the NUL and become a harmless "al".
    // The last is a name that is set but empty, which is not the same as leaving the option unset.
    for (const std::string& user : {std::string("alice\r\nDELE 1"), std::string("alice\n"), std::string("al\0ice", 6),
                                   std::string()}) {
        Options options;
        options.pop3User = user;
        auto network = std::make_shared<net::ScriptedNetwork>();
        try {
            // The name is checked while the control is being made, so the error comes from here
            // and not from a later GetMail.
            internal::ControlSeam::Make(options, network);
            ADD_FAILURE() << "a control was made with the user \"" << user << "\"";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
            EXPECT_NE(std::string(e.what()).find("Options::pop3User"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(network->Connections().empty());
    }
}

// With guardDiscoveredServers, a server discovery cannot vouch for gets no password or token: the
// call ends unconnected and says what applied and how to allow it; the confirmation, or the
// explicit allowance for a plain connection, lets it through. Without the option (the default)
// what was found is used as before.
Discovery FoundOutsideTheDomain() {
    Discovery d;
    // Filled in because the refusal quotes it, as in "outside example.com".
    d.domain = "example.com";
    d.smtp = Server("smtps.evil.example", 465, Security::implicit_tls, DiscoverySource::srv);
    d.pop3 = Server("pops.evil.example", 995, Security::implicit_tls, DiscoverySource::srv, kAddress);
    // Set by hand, since the Provider returns what it is given and compares no domains itself.
    d.smtp.outsideDomain = d.pop3.outsideDomain = true;
    return d;
}

Options Guarded() {
    Options options;
    options.guardDiscoveredServers = true;
    return options;
}

// Runs both calls, since GetMail reports by throwing and SendMail through its outcome. The texts
// in says are looked for only in GetMail's error; the send is checked by its code. The Fixture
// must not have connected before, as the connection list has to be empty at the end.
void ExpectRefused(Fixture& f, const std::vector<std::string>& says) {
    try {
        f.control->GetMail();
        ADD_FAILURE() << "GetMail logged in";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::auth_unavailable));
        for (const std::string& text : says) EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.control->LastRetrievalOutcome().code, make_error_code(Errc::auth_unavailable));
    f.control->SendMail();
    ASSERT_TRUE(f.SendSettles());
    EXPECT_EQ(f.control->LastSendOutcome().code, make_error_code(Errc::auth_unavailable))
        << f.control->LastSendOutcome().message;
    EXPECT_FALSE(f.control->FlgBusy.IsTrue());
    EXPECT_TRUE(f.network->Connections().empty()) << "nothing was dialled, so no password went anywhere";
    EXPECT_TRUE(f.Traced("DISCOVERY < will not send the password"));
}

TEST(DiscoveryGuard, ATargetOutsideTheDomainGetsThePasswordOnlyOnceConfirmed) {
    Provider provider;
    provider.found = FoundOutsideTheDomain();
    {
        Fixture f(provider, Guarded());
        ExpectRefused(f, {"pops.evil.example", "outside example.com", "Options::confirmedServers"});
    }
    {
        Options confirmed = Guarded();
        // The capitals and the trailing dot are deliberate: a confirmed name matches the found one
        // despite both. The connection still goes to the name as discovery gave it,
        // pops.evil.example. Each protocol has its own host here, so both must be listed.
        confirmed.confirmedServers = {"POPS.evil.example.", "smtps.evil.example"};
        Fixture f(provider, confirmed);
        f.network->AddServer(Pop3sServer(kAddress));
        f.network->AddServer(SmtpsServer("smtps.evil.example"));
        f.control->GetMail();
        EXPECT_EQ(f.control->recNumMess, 1);
        f.control->SendMail();
        ASSERT_TRUE(f.SendSettles());
        EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;
        ASSERT_EQ(f.network->Connections().size(), 2u);
        EXPECT_EQ(f.network->Connections()[0]->host, "pops.evil.example");
        EXPECT_EQ(f.network->Connections()[1]->host, "smtps.evil.example");
    }
    {
        Fixture unguarded(provider);
        unguarded.network->AddServer(Pop3sServer(kAddress));
        unguarded.control->GetMail();
        EXPECT_EQ(unguarded.network->Connections().at(0)->host, "pops.evil.example") << "the default is unchanged";
    }
}

// The account check goes where discovery found the servers, with their security and user names;
// it looks nothing up itself.
TEST(ControlDiscovery, TheCheckGoesToTheServersFoundBefore) {
    Provider provider;
    provider.found = FoundByRecords();
    Fixture f(provider);
    // GetMail has to get past the look-up and then fail at connecting. The refused attempt still
    // counts as a connection, so the check's own two are at index 1 and 2 and the total is 3.
    f.network->AddServer(Script{Script::Connect::refuse, {}});
    EXPECT_THROW(f.control->GetMail(), Error);  // looks the servers up, and keeps what it found
    const std::string plain = text::Base64(std::string("\0alice@example.com\0secret", 25));
    f.network->AddServer(Script{Script::Connect::accept,
                                {{"", {"220 smtps.example.com ESMTP\r\n"}},
                                 {"EHLO smtps.example.com", {"250-smtps.example.com\r\n250 AUTH PLAIN\r\n"}},
                                 {"AUTH PLAIN " + plain, {"235 2.7.0 Authentication successful\r\n"}},
                                 {"QUIT", {"221 bye\r\n"}, Then::close}}});
    // The check asks for CAPA before it logs in and leaves without STAT, so the script used for
    // GetMail would not fit here.
    f.network->AddServer(Script{Script::Connect::accept,
                                {{"", {"+OK ready\r\n"}},
                                 {"CAPA", {"+OK\r\nUSER\r\n.\r\n"}},
                                 {"USER alice@example.com", {"+OK\r\n"}},
                                 {"PASS secret", {"+OK Logged in.\r\n"}},
                                 {"QUIT", {"+OK bye\r\n"}, Then::close}}});
    f.control->CheckServers();
    // CheckServers returns while its conversations are still under way, so the loop is run until
    // the busy flag clears. The limit keeps a check that hangs from hanging the test.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (f.control->FlgBusy.IsTrue() && std::chrono::steady_clock::now() < until) ProcessPendingEvents(10ms);
    const CheckOutcome& check = f.control->LastCheckOutcome();
    EXPECT_TRUE(check.Ok()) << check.smtp.message << " / " << check.pop3.message;
    EXPECT_EQ(check.smtp.host, "smtps.example.com:465");
    EXPECT_EQ(check.pop3.host, "pops.example.com:995");
    EXPECT_TRUE(check.smtp.loggedIn && check.pop3.loggedIn);
    EXPECT_EQ(provider.lookups, 1);
    ASSERT_EQ(f.network->Connections().size(), 3u);
    EXPECT_EQ(f.network->Connections()[1]->port, 465);
}

// The account check dials no server that SendMail and GetMail would give no password: each
// protocol's part says why, and the check has ended when CheckServers returns.
TEST(DiscoveryGuard, TheCheckDialsNoUnconfirmedServer) {
    Provider provider;
    provider.found = FoundOutsideTheDomain();
    Fixture f(provider, Guarded());
    EXPECT_THROW(f.control->GetMail(), Error);  // looks the servers up, and keeps what it found
    f.control->CheckServers();
    EXPECT_FALSE(f.control->FlgBusy.IsTrue());
    const CheckOutcome& check = f.control->LastCheckOutcome();
    EXPECT_EQ(check.state, CheckOutcome::State::done);
    for (const CheckOutcome::Server* server : {&check.smtp, &check.pop3}) {
        EXPECT_TRUE(server->checked && !server->ok);
        EXPECT_EQ(server->code, make_error_code(Errc::auth_unavailable));
        EXPECT_NE(server->message.find("outside example.com"), std::string::npos) << server->message;
    }
    // The host and port are filled in although nothing was dialled, so the result can still name
    // the server it refused.
    EXPECT_EQ(check.pop3.host, "pops.evil.example:995");
    EXPECT_TRUE(f.network->Connections().empty());
}

// A send that carries no secret may go to the unconfirmed server: it has nothing to take.
TEST(DiscoveryGuard, ASendWithoutAPasswordGoesToAnUnconfirmedServer) {
    Provider provider;
    provider.found = FoundOutsideTheDomain();
    Fixture f(provider, Guarded());
    f.control->LocalPassword = "";
    const std::string host = "smtps.evil.example";
    f.network->AddServer(Script{Script::Connect::accept,
                                {{"", {"220 " + host + " ESMTP\r\n"}},
                                 {"EHLO " + host, {"250 " + host + "\r\n"}},
                                 {std::string("MAIL FROM:<") + kSender + ">", {"250 2.1.0 Ok\r\n"}},
                                 {std::string("RCPT TO:<") + kRecipient + ">", {"250 2.1.5 Ok\r\n"}},
                                 {"DATA", {"354 go ahead\r\n"}},
                                 {".", {"250 2.0.0 queued\r\n"}},
                                 {"QUIT", {"221 bye\r\n"}, Then::close}}});
    f.control->SendMail();
    ASSERT_TRUE(f.SendSettles());
    EXPECT_TRUE(f.control->LastSendOutcome().Sent()) << f.control->LastSendOutcome().message;
    EXPECT_EQ(f.network->Connections().at(0)->host, "smtps.evil.example");
}

// A plain server from the autoconfig file, or the plain "mail." fallback: no password in the
// clear unless the host allows it in so many words; the fallback with TLS the host asked for is
// no plain connection.
TEST(DiscoveryGuard, APlainConnectionDiscoveryChoseCarriesNoPasswordUnlessAllowed) {
    Provider plainFile;
    plainFile.found = NothingFound();
    // Only POP3 is replaced. SMTP keeps the plain fallback in both rounds, so the send in
    // ExpectRefused is refused on account of the fallback each time.
    plainFile.found.pop3 = Server("pop.example.com", 110, Security::none, DiscoverySource::autoconfig);
    plainFile.found.pop3.origin = "https://autoconfig.example.com/mail/config-v1.1.xml";
    Provider nothing;
    nothing.found = NothingFound();
    for (Provider* provider : {&plainFile, &nothing}) {
        const bool fromFile = provider == &plainFile;
        SCOPED_TRACE(fromFile ? "the autoconfig file's plain server" : "the fallback");
        {
            Options options = Guarded();
            // Being refused with this set also shows that the general allowance for plain log-ins
            // does not lift the guard; that takes insecureAllowDiscoveredPlain.
            options.insecureAllowAuthWithoutTls = true;  // SMTP would authenticate in the clear
            Fixture f(*provider, options);
            ExpectRefused(f, {"in the clear", fromFile ? "autoconfig.example.com" : "fell back",
                              "Options::insecureAllowDiscoveredPlain"});
        }
        Options allowed = Guarded();
        allowed.insecureAllowDiscoveredPlain = true;
        Fixture f(*provider, allowed);
        f.network->AddServer(Pop3Server({{MailText(1)}}));
        f.control->GetMail();
        EXPECT_EQ(f.control->recNumMess, 1);
        EXPECT_EQ(f.network->Connections().at(0)->host, fromFile ? "pop.example.com" : "mail.example.com");
        // Eleven characters take in the carriage return, which shows that the name ends after
        // alice and is not the start of the whole address.
        EXPECT_EQ(f.network->Sent(0).substr(0, 11), "USER alice\r");
    }
    Options tls = Guarded();
    // Discovery's fallback says port 110 without TLS, but the host's wish for TLS wins and moves
    // the port to 995. The guard then lets the password through without any allowance.
    tls.pop3Security = Security::implicit_tls;
    Fixture f(nothing, tls);
    f.network->AddServer(Pop3sServer("alice"));
    f.control->GetMail();
    EXPECT_EQ(f.control->recNumMess, 1);
    EXPECT_EQ(f.network->Connections().at(0)->port, 995);
}

// ApplyDiscovery fills the user names the host left unset, and only those.
TEST(ApplyDiscovery, FillsTheUserNamesTheHostLeftUnset) {
    Discovery found = FoundByRecords();
    // Made different from the address, so that finding it in the options proves it was copied from
    // the result and not derived from the mail address.
    found.smtp.user = "smtp-user@example.com";
    Options options;
    options.pop3User = "mine";
    ApplyDiscovery(found, options);
    EXPECT_EQ(options.smtpUser, "smtp-user@example.com");
    EXPECT_EQ(options.pop3User, "mine");
    EXPECT_EQ(options.pop3Server, "pops.example.com");

    Options fallback;
    ApplyDiscovery(NothingFound(), fallback);
    EXPECT_FALSE(fallback.smtpUser || fallback.pop3User);
    // The fallback result does hold a host, mail.example.com, but it is not copied: an empty
    // server name leaves the control to its own default.
    EXPECT_TRUE(fallback.pop3Server.empty());
}

}  // namespace
}  // namespace tessaline::testing
