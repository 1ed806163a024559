// One GetMail from 127.0.0.1:PORT, with its wall time, CPU time and peak memory.
//   bench_get PORT [EXPECTED_COUNT [off|auto|on [CAFILE [stls]]]]
// off|auto|on: Options::pipelining (off). With CAFILE the server is Dovecot's pop3s listener (TLS
// from the first byte, a certificate for mail.example.test from the CA in CAFILE); with stls too,
// its plain POP3 listener, the connection upgraded by STLS after the greeting.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tessaline/qorvane.hpp>

namespace {
double Milliseconds(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: bench_get PORT [EXPECTED_COUNT [off|auto|on [CAFILE [stls]]]]\n"), 2;
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const bool tls = argc > 4;
    tessaline::Options options;
    options.routes = {{"mail.bench.test", 110, "127.0.0.1", port}};
    options.timeout = std::chrono::seconds(120);
    if (tls) {
        const bool stls = argc > 5 && std::strcmp(argv[5], "stls") == 0;
        options.pop3Security = stls ? tessaline::Security::starttls : tessaline::Security::implicit_tls;
        options.caFile = argv[4];
        options.routes = {{"mail.example.test", static_cast<std::uint16_t>(stls ? 110 : 995), "127.0.0.1", port}};
    }
    if (argc > 3) {
        options.pipelining = std::strcmp(argv[3], "on") == 0     ? tessaline::Pipelining::on
                             : std::strcmp(argv[3], "auto") == 0 ? tessaline::Pipelining::automatic
                                                                 : tessaline::Pipelining::off;
    }
    tessaline::Qorvane ctl(options);
    ctl.LocalEmailAddress = tls ? "alice@example.test" : "alice@bench.test";
    ctl.LocalPassword = "secret";

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    try {
        ctl.GetMail();
    } catch (const tessaline::Error& e) {
        std::fprintf(stderr, "bench_get: %s\n", e.what());
        return 1;
    }
    auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    if (argc > 2 && ctl.recNumMess != std::atoi(argv[2])) {
        std::fprintf(stderr, "bench_get: %d messages, expected %s\n", ctl.recNumMess, argv[2]);
        return 1;
    }
    std::printf("count=%d wall_ms=%.1f user_ms=%.1f sys_ms=%.1f maxrss_kb=%ld\n", ctl.recNumMess, wall,
                Milliseconds(after.ru_utime) - Milliseconds(before.ru_utime),
                Milliseconds(after.ru_stime) - Milliseconds(before.ru_stime), after.ru_maxrss);
    return 0;
}
