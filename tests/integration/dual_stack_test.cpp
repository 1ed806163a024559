// Happy Eyeballs against a name whose IPv6 address is black-holed, in the private network
// namespace that dual_stack.sh makes: dual.example.test has that AAAA record and an A record,
// 127.0.0.1, where Dovecot listens. The nftables rule there counts every SYN it drops.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include <tessaline/qorvane.hpp>

#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// The SYNs the namespace's rule has dropped on their way to the black-holed address.
long DroppedSyns() {
    FILE* pipe = popen("nft list chain inet blackhole out 2>&1", "r");
    if (!pipe) return -1;
    std::string listing;
    char buffer[1024];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
    pclose(pipe);
    std::smatch packets;
    return std::regex_search(listing, packets, std::regex("counter packets ([0-9]+)")) ? std::stol(packets[1]) : -1;
}

class DualStack : public WithMailServers {
protected:
    void SetUp() override {
        if (!std::getenv("TESSALINE_TEST_DUAL_STACK")) GTEST_SKIP() << "run by dual_stack.sh, in a namespace of its own";
        WithMailServers::SetUp();
    }

    std::unique_ptr<Qorvane> Control(bool happyEyeballs, std::chrono::milliseconds timeout) {
        Options options;
        options.timeout = timeout;
        options.pop3Server = "dual.example.test";
        options.pop3Port = servers.Pop3Port();
        options.happyEyeballs = happyEyeballs;
        auto ctl = std::make_unique<Qorvane>(options);
        ctl->LocalEmailAddress = "alice@example.test";
        ctl->LocalPassword = MailServers::kPassword;
        return ctl;
    }
};

// The IPv6 address is tried first and never answers; after its head start the IPv4 address
// connects, and the retrieval is done long before the time-out. Tried one after the other, the
// same addresses cost the whole time-out: the black hole is real.
TEST_F(DualStack, ABlackHoledIpv6AddressCostsNoMoreThanItsHeadStart) {
    servers.Deliver("1.dual", "Subject: over IPv4\r\n\r\nhello\r\n");
    const long droppedBefore = DroppedSyns();
    ASSERT_GE(droppedBefore, 0) << "the namespace's nftables rule is missing";

    auto racing = Control(true, 5s);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(racing->GetMail());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(racing->recNumMess, 1);
    EXPECT_EQ(racing->recSubject, "over IPv4");
    EXPECT_GT(DroppedSyns(), droppedBefore) << "the IPv6 address was tried";
    EXPECT_LT(took, 2s) << "well within the 5 s time-out";

    auto oneByOne = Control(false, 1s);
    try {
        oneByOne->GetMail();
        ADD_FAILURE() << "the black-holed address first, without a race, should have run out of time";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::timed_out)) << e.what();
    }
}

}  // namespace
}  // namespace tessaline::testing
