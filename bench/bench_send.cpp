// COUNT messages through SendMail to 127.0.0.1:PORT, one conversation each.
//   bench_send PORT COUNT [ehlo]    ehlo: greet with EHLO (insecureAllowAuthWithoutTls, no password,
//                                  so no AUTH), which pipelines the envelope where the server
//                                  lists PIPELINING
//   bench_send PORT COUNT chunking  the same, and BDAT where the server lists CHUNKING
//   bench_send PORT COUNT starttls CAFILE   each conversation upgrades by STARTTLS (a certificate
//                                  for mail.example.test from the CA in CAFILE) and
//                                  authenticates as alice
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tessaline/qorvane.hpp>

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: bench_send PORT COUNT [ehlo | chunking | starttls CAFILE]\n"), 2;
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int count = std::atoi(argv[2]);
    const bool tls = argc > 4 && std::strcmp(argv[3], "starttls") == 0;
    const std::string domain = tls ? "example.test" : "bench.test";
    tessaline::Options options;
    options.routes = {{"mail." + domain, 25, "127.0.0.1", port}};
    const bool chunking = argc > 3 && std::strcmp(argv[3], "chunking") == 0;
    options.insecureAllowAuthWithoutTls = chunking || (argc > 3 && std::strcmp(argv[3], "ehlo") == 0);
    if (chunking) options.chunking = tessaline::Chunking::automatic;
    if (tls) {
        options.smtpSecurity = tessaline::Security::starttls;
        options.caFile = argv[4];
        options.smtpUser = "alice";
    }
    tessaline::Qorvane ctl(options);
    ctl.LocalEmailAddress = "alice@" + domain;
    ctl.RemoteEmailAddress = "bob@" + domain;
    if (tls) ctl.LocalPassword = "secret";
    ctl.sendSubject = "Benchmark";
    ctl.sendMessage = "A small message.\r\nOf two lines.";
    for (int i = 0; i < count; ++i) {
        ctl.SendMail();
        while (ctl.FlgBusy) tessaline::ProcessPendingEvents(std::chrono::milliseconds(100));
        if (!ctl.LastSendOutcome().Sent()) {
            std::fprintf(stderr, "bench_send: message %d: %s\n", i + 1, ctl.LastSendOutcome().message.c_str());
            return 1;
        }
    }
    return 0;
}
