#pragma once
// The unique part of a Maildir file's name, as every writer into a Maildir here names its files
// (the delivery into a Maildir, the hosts' local folders): "SECONDS.M<microseconds>P<pid>Q<count>
// R<random>.HOST", unique for this host, process and file, and unlikely to meet another
// writer's even with the clock set back.

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace tessaline::maildir {

// The host name as a Maildir name may hold it: "/" and ":" written as \057 and \072.
inline std::string HostForName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    std::string name;
    for (const char* c = host; *c; ++c) {
        if (*c == '/') name += "\\057";
        else if (*c == ':') name += "\\072";
        else name += *c;
    }
    return name;
}

inline std::string UniqueName() {
    static std::atomic<unsigned long> written{0};
    static const std::string host = HostForName();
    thread_local std::mt19937_64 random{std::random_device{}()};
    timeval now{};
    gettimeofday(&now, nullptr);
    char name[160];
    std::snprintf(name, sizeof name, "%lld.M%06ldP%ldQ%luR%016llx.", static_cast<long long>(now.tv_sec),
                  static_cast<long>(now.tv_usec), static_cast<long>(getpid()), ++written,
                  static_cast<unsigned long long>(random()));
    return name + host;
}

}  // namespace tessaline::maildir
