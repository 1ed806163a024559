// The control's surface: start-up values, the automation value types, errors, routes and the
// event loop's wait.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

#include "tests/support/pop3_script.hpp"
#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

// A fresh control, used before any property is set and before any server exists on its network,
// fixes what a host program sees first. LastSendOutcome is part of that: its state is none until
// something is sent, so a host can tell "nothing sent yet" from a failed send.
TEST(Qorvane, StartsWithTheDocumentedValues) {
    ScriptedControl ctl;
    EXPECT_EQ(ctl->LocalEmailAddress, "");
    EXPECT_EQ(ctl->RemoteEmailAddress, "");
    EXPECT_EQ(ctl->LocalPassword, "");
    EXPECT_EQ(ctl->recNumMess, 0);
    EXPECT_EQ(ctl->recDate, "");
    EXPECT_EQ(ctl->recMessage, "");
    EXPECT_TRUE(ctl->recCompleteMessage.IsEmpty());
    EXPECT_EQ(ctl->FlgBusy, False);
    EXPECT_EQ(ctl->FlgDelete, False);
    EXPECT_EQ(ctl->LastSendOutcome().state, SendOutcome::State::none);
}

TEST(Qorvane, TwoControlsKeepSeparateState) {
    Pop3Mailbox box{{MailText(1)}};
    ScriptedControl a, b;
    a->LocalEmailAddress = "alice@example.com";
    a->LocalPassword = "secret";
    // The server is added to a's own network and must be there before GetMail connects. With one
    // message in the box a counts 1; b has to stay at 0, which would break if the count or the
    // table of messages were shared between controls.
    a.network->AddServer(Pop3Server(box));
    a->GetMail();
    EXPECT_EQ(a->recNumMess, 1);
    EXPECT_EQ(b->recNumMess, 0);
    EXPECT_TRUE(b->recCompleteMessage.IsEmpty());
    Integer one = 1;
    b->SetMessNum(one);  // b has no table: nothing changes
    EXPECT_TRUE(b->recCompleteMessage.IsEmpty());
}

// The automation Boolean, checked where the compiler can.
static_assert(Boolean(true).Raw() == -1 && Boolean(false).Raw() == 0);
// FromRaw keeps the raw number as it is and does not turn 1 into -1, so a value of 1 survives the
// round trip and yet does not count as true.
static_assert(Boolean::FromRaw(1).Raw() == 1 && !Boolean::FromRaw(1).IsTrue(), "only -1 counts as true");
// The conversion to bool follows the same rule as IsTrue: raw 1 converts to false, although a
// plain C++ integer of 1 would convert to true.
static_assert(!static_cast<bool>(Boolean::FromRaw(1)) && static_cast<bool>(True));

// The numbers are those Visual Basic programs know from Err.Number: 5 for an invalid procedure
// call, 6 for overflow, 9 for a subscript out of range. Hosts may compare against them, so the
// enumerators must keep these values.
TEST(Error, CarriesTheAutomationNumbers) {
    EXPECT_EQ(Error(Errc::invalid_argument, "x").code().value(), 5);
    EXPECT_EQ(Error(Errc::overflow, "x").code().value(), 6);
    EXPECT_EQ(Error(Errc::out_of_range, "x").code().value(), 9);
    Error e(Errc::timed_out, "no reply from mail.example.com:110 within 60 s");
    EXPECT_EQ(e.code(), Errc::timed_out);
    // The text must come back exactly as given, with nothing from the error category added to it.
    EXPECT_STREQ(e.what(), "no reply from mail.example.com:110 within 60 s");
    EXPECT_STREQ(e.code().category().name(), "tessaline");
}

TEST(Route, ParsesHostPortPairs) {
    auto route = Route::Parse("mail.example.test:25=127.0.0.1:2525");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->fromHost, "mail.example.test");
    EXPECT_EQ(route->fromPort, 25);
    EXPECT_EQ(route->toHost, "127.0.0.1");
    EXPECT_EQ(route->toPort, 2525);
    // Each entry breaks one part of "host:port=host:port": a missing "=" or port, a port that is
    // no number, an empty host or port, 99999 above the 65535 a port can hold, a bracket left
    // open, empty brackets, and a port after "]" without its colon.
    for (const char* bad : {"", "a:25", "a=b:1", "a:x=b:1", "a:25=b:", ":25=b:1", "a:99999=b:1", "[::1:25=b:1",
                            "a:25=[]:1", "a:25=[::1]1"})
        EXPECT_FALSE(Route::Parse(bad)) << bad;
}

// IPv6 addresses in brackets, in routes and in the server options alike; the brackets go.
TEST(Route, TakesIpv6AddressesInBrackets) {
    auto route = Route::Parse("[::1]:995=[2001:db8::5]:1995");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->fromHost, "::1");
    EXPECT_EQ(route->fromPort, 995);
    EXPECT_EQ(route->toHost, "2001:db8::5");
    EXPECT_EQ(route->toPort, 1995);

    // The same route is now used for a real connection. The server option is written "[::1]" while
    // the parsed route holds "::1", so they match only if the option loses its brackets too; port
    // 995 then becomes 1995.
    Options options;
    options.pop3Server = "[::1]";
    options.pop3Port = 995;
    options.routes = {*route};
    ScriptedControl ctl(2s, options);
    ctl->LocalEmailAddress = "alice@example.com";
    ctl->LocalPassword = "secret";
    Pop3Mailbox box{{}};
    ctl.network->AddServer(Pop3Server(box));
    ctl->GetMail();
    // Stops the test here if there is no connection, since the next lines index the first one.
    ASSERT_EQ(ctl.network->Connections().size(), 1u);
    EXPECT_EQ(ctl.network->Connections()[0]->host, "2001:db8::5");
    EXPECT_EQ(ctl.network->Connections()[0]->port, 1995);
}

// The wait sleeps in the kernel: a quarter of a second of waiting costs almost no CPU time.
TEST(ProcessPendingEvents, WaitingUsesNoCpu) {
    // Counts user and system time of the calling thread alone, so work in other threads cannot
    // spoil the measurement.
    auto cpu = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    auto before = cpu();
    // Five waits of 50 ms make 250 ms of waiting. A loop that polled instead of sleeping would
    // burn close to that much CPU time and miss the 50 ms limit by a wide margin.
    for (int i = 0; i < 5; ++i) ProcessPendingEvents(50ms);
    EXPECT_LT(cpu() - before, 50ms);
}

}  // namespace
}  // namespace tessaline::testing
