// The control's surface: start-up values, the automation value types, errors, routes and the
// event loop's wait.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/scripted_control.hpp"

namespace tessaline::testing {
namespace {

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

TEST(Qorvane, PropertiesStoreWhatTheHostWrites) {
    ScriptedControl a, b;
    a->FlgBusy = true;
    a->recSubject = "written by the host";
    a->recCompleteMessage = "text";
    a->recNumMess = -3;
    EXPECT_EQ(a->FlgBusy.Raw(), -1);
    EXPECT_EQ(a->recSubject, "written by the host");
    EXPECT_EQ(a->recCompleteMessage.String(), "text");
    EXPECT_EQ(a->recNumMess, -3);
    EXPECT_EQ(b->FlgBusy, False) << "a second control keeps its own state";
    EXPECT_TRUE(b->recCompleteMessage.IsEmpty());
}

TEST(Boolean, KeepsAutomationRules) {
    Boolean flag = true;
    EXPECT_EQ(flag.Raw(), -1);
    EXPECT_TRUE(flag.IsTrue());
    flag = false;
    EXPECT_EQ(flag.Raw(), 0);
    Boolean one = Boolean::FromRaw(1);
    EXPECT_EQ(one.Raw(), 1) << "a raw value is stored as it is";
    EXPECT_FALSE(one.IsTrue()) << "only -1 counts as true";
    EXPECT_FALSE(static_cast<bool>(one));
    EXPECT_TRUE(static_cast<bool>(True));
}

TEST(Error, CarriesTheAutomationNumbers) {
    EXPECT_EQ(Error(Errc::invalid_argument, "x").code().value(), 5);
    EXPECT_EQ(Error(Errc::overflow, "x").code().value(), 6);
    EXPECT_EQ(Error(Errc::out_of_range, "x").code().value(), 9);
    Error e(Errc::timed_out, "no reply from mail.example.com:110 within 60 s");
    EXPECT_EQ(e.code(), Errc::timed_out);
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
    for (const char* bad : {"", "a:25", "a=b:1", "a:x=b:1", "a:25=b:", ":25=b:1", "a:99999=b:1"})
        EXPECT_FALSE(Route::Parse(bad)) << bad;
}

TEST(ProcessPendingEvents, BlocksForTheWholeWaitWhenNothingIsPending) {
    auto start = std::chrono::steady_clock::now();
    ProcessPendingEvents(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace tessaline::testing
