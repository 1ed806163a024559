// A short soak: a few hundred SendMail + GetMail cycles on one control against aiosmtpd and
// Dovecot. After a warm-up the process's open descriptors and resident memory stay where they
// were, within a small slack (bench/soak runs 10,000 cycles).

#include <gtest/gtest.h>

#include "bench/soak.hpp"
#include "tests/support/servers.hpp"

namespace tessaline::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // its quarantine holds freed memory: RSS grows by design
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using Soak = WithMailServers;

TEST_F(Soak, DescriptorsAndMemoryStayFlatOverCycles) {
    constexpr int kCycles = 300, kEvery = 50;
    constexpr long kDescriptorSlack = 2, kRssSlackKb = 2048;
    Qorvane ctl(soak::SoakOptions(servers.SmtpPort(), servers.Pop3Port()));
    const soak::Result result = soak::Run(ctl, kCycles, kEvery);
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.samples.size(), 1u + kCycles / kEvery);
    const soak::Sample& warm = result.samples[1];  // after the first 50 cycles
    for (const soak::Sample& s : result.samples) {
        if (s.cycle <= warm.cycle) continue;
        EXPECT_LE(s.descriptors, warm.descriptors + kDescriptorSlack) << "after " << s.cycle << " cycles";
        if (!kAddressSanitizer) {
            EXPECT_LE(s.rssKb, warm.rssKb + kRssSlackKb) << "after " << s.cycle << " cycles";
        }
    }
    // The control holds no connection between calls.
    EXPECT_LE(result.samples.back().descriptors, result.samples.front().descriptors + kDescriptorSlack);
}

}  // namespace
}  // namespace tessaline::testing
