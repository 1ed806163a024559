// The provider's autoconfig file (config-v1.1.xml), arbitrary bytes read for one of a few
// addresses (the first byte picks it, some of them hostile to the placeholders). Every server the
// reader keeps must be one a connection can go to: a host of printable characters without a
// blank or a final dot, at most 253 of them, a port from 1 to 65535, a known security, and a user
// name that cannot end or add a command line. A file refused has no servers and says why; one
// larger than the limit is always refused, and choosing among the servers picks one of them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/autoconfig.hpp"
#include "fuzz/check.hpp"
#include "fuzz/text_checks.hpp"

namespace tessaline::fuzzing {
namespace {

constexpr std::size_t kMaxBytes = 16 * 1024;

constexpr std::string_view kAddresses[] = {
    "jo.smith@example.test",
    "user@sub.example.test",
    "no-at-sign",
    "a b\r\nRCPT TO:<x>@example.test",  // a blank and a line break for %EMAILLOCALPART%
    "%EMAILDOMAIN%@%EMAILLOCALPART%",  // placeholders inside what fills them
    "x@exa mple.test\x01",
};

void CheckServer(const discovery::AutoconfigServer& server) {
    const std::string& host = server.host;
    Require(!host.empty() && host.size() <= 253, "a server's host is 1 to 253 characters");
    for (const char c : host)
        Require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F, "a server's host holds no blank or control character");
    Require(host.back() != '.', "a server's host has no final dot");
    Require(server.port >= 1, "a server's port is from 1 to 65535");
    Require(server.security == Security::implicit_tls || server.security == Security::starttls ||
                server.security == Security::none,
            "a server's security is one of the three");
    Require(server.user.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "a server's user name holds no line break or NUL");
}

void CheckChoice(const std::vector<discovery::AutoconfigServer>& servers) {
    const auto chosen = discovery::ChooseAutoconfig(servers);
    Require(chosen.has_value() == !servers.empty(), "a server is chosen exactly where there is one");
    if (!chosen) return;
    bool among = false;
    for (const auto& server : servers) {
        among = among || (server.host == chosen->host && server.port == chosen->port && server.user == chosen->user);
        // Implicit TLS first, then STARTTLS, then plain.
        if (server.security == Security::implicit_tls) Require(chosen->security == Security::implicit_tls, "TLS first");
        if (server.security == Security::starttls) Require(chosen->security != Security::none, "STARTTLS before plain");
    }
    Require(among, "the server chosen is one of the file's");
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view address = kAddresses[data[0] % std::size(kAddresses)];
    const std::string_view xml(reinterpret_cast<const char*>(data + 1), size - 1);

    const discovery::AutoconfigFile file = discovery::ParseAutoconfig(xml, address, kMaxBytes);
    if (xml.size() > kMaxBytes) Require(!file.ok, "a file over the limit is refused");
    if (!file.ok) {
        Require(!file.error.empty(), "a refused file says why");
        Require(file.pop3.empty() && file.smtp.empty(), "a refused file names no server");
        return;
    }
    for (const auto& server : file.pop3) CheckServer(server);
    for (const auto& server : file.smtp) CheckServer(server);
    for (const std::string& why : file.skipped) Require(!HasLineBreak(why), "why a server was skipped is one line");
    CheckChoice(file.pop3);
    CheckChoice(file.smtp);
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
