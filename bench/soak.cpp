// The soak benchmark: CYCLES rounds of SendMail + GetMail on one control against aiosmtpd and
// Dovecot on loopback (bench/run.sh starts them), with the open descriptors and resident memory
// sampled every 500 cycles. Fails (exit 1) when a cycle fails or when, after a warm-up of the
// first 500 cycles, the descriptors change or the memory grows by more than 1 MB.
//   soak SMTP_PORT POP3_PORT [CYCLES]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/soak.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: soak SMTP_PORT POP3_PORT [CYCLES]\n"), 2;
    const auto smtp = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto pop3 = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int cycles = argc > 3 ? std::atoi(argv[3]) : 10000;
    constexpr int kEvery = 500;
    constexpr long kRssSlackKb = 1024;

    tessaline::Qorvane ctl(tessaline::soak::SoakOptions(smtp, pop3));
    const auto start = std::chrono::steady_clock::now();
    tessaline::soak::Result result = tessaline::soak::Run(ctl, cycles, kEvery);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& s : result.samples)
        std::printf("sample cycle=%d fds=%ld rss_kb=%ld\n", s.cycle, s.descriptors, s.rssKb);
    if (!result.failure.empty()) return std::fprintf(stderr, "soak: %s\n", result.failure.c_str()), 1;

    // The first sample after the warm-up is the reference: from there on nothing may grow.
    const auto& samples = result.samples;
    const auto& warm = samples.size() > 1 ? samples[1] : samples[0];
    long fdMin = warm.descriptors, fdMax = warm.descriptors, rssMax = warm.rssKb;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        fdMin = std::min(fdMin, samples[i].descriptors);
        fdMax = std::max(fdMax, samples[i].descriptors);
        rssMax = std::max(rssMax, samples[i].rssKb);
    }
    const bool flat = fdMin == fdMax && rssMax - warm.rssKb <= kRssSlackKb;
    std::printf("soak cycles=%d seconds=%.1f fds_start=%ld fds_warm=%ld fds_min=%ld fds_max=%ld fds_end=%ld "
                "rss_start_kb=%ld rss_warm_kb=%ld rss_max_kb=%ld rss_end_kb=%ld flat=%s\n",
                cycles, seconds, samples.front().descriptors, warm.descriptors, fdMin, fdMax, samples.back().descriptors,
                samples.front().rssKb, warm.rssKb, rssMax, samples.back().rssKb, flat ? "yes" : "no");
    return flat ? 0 : 1;
}
