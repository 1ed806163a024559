// tessaline discover, and --discover on send and get (discover.hpp).

#include "tools/cli/discover.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <utility>

namespace tessaline::cli {

namespace {

tessaline::Discovery Discovered(const Arguments& args, const std::string& address, std::chrono::seconds fallbackTimeout) {
    tessaline::DiscoveryOptions discoveryOptions;
    discoveryOptions.caFile = args.Value("--cafile");
    discoveryOptions.confirmedServers = args.All("--trust-server");
    try {
        return tessaline::Discover(address, TimeoutArgument(args, fallbackTimeout), discoveryOptions);
    } catch (const tessaline::Error& e) {
        throw UsageError{e.what()};
    }
}

std::string Describe(const tessaline::DiscoveredServer& server) {
    return server.host + ":" + std::to_string(server.port) + " " + std::string(tessaline::SecurityModeName(server.security)) +
           ", from " + std::string(tessaline::DiscoverySourceName(server.source)) +
           (server.source == tessaline::DiscoverySource::fallback ? "" : " " + server.origin);
}

// A name that takes the conversation nowhere beyond this machine or a test set-up: localhost,
// an address of 127.0.0.0/8 or ::1, or a name under the domains kept for tests and examples
// (test, example, invalid, localhost), which no public name server answers. Decided by the name
// given, never by what it resolves to; and a --route does not count, so a real name routed to a
// local port is judged as the real name it is.
bool StaysLocal(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string top : {"localhost", "test", "example", "invalid"})
        if (host == top || host.ends_with("." + top)) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

}  // namespace

const std::string kDiscoverHelp =
    "usage: tessaline discover ADDRESS [--cafile FILE] [--timeout SECONDS] [--trust-server HOST]\n"
    "Finds the SMTP submission and POP3 servers of the provider of ADDRESS and prints them,\n"
    "where each was found, and every look-up made. In this order, each protocol on its own:\n"
    "the domain's DNS service records (_submissions._tcp, _submission._tcp, _pop3s._tcp,\n"
    "_pop3._tcp; implicit TLS first), the autoconfig file at\n"
    "https://autoconfig.DOMAIN/mail/config-v1.1.xml or\n"
    "https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml (HTTPS with a verified\n"
    "certificate only), the large providers tessaline knows (Gmail, Outlook.com, ...), and\n"
    "else \"mail.\" plus the domain.\n"
    "A DNS answer can be forged: a service record that names a server outside the address's\n"
    "domain is shown with a caution and gets no password or token until you confirm it with\n"
    "--trust-server HOST; a plain connection (the \"mail.\" guess, an autoconfig socketType\n"
    "\"plain\") gets none without --insecure-plain. Either is used only where nothing better is\n"
    "found.\n"
    "  --cafile FILE        trust the authorities in FILE (PEM) for the autoconfig server\n"
    "  --trust-server HOST  HOST is your provider's server (may be repeated)\n"
    "  --timeout SECONDS    all look-ups together take about this long at most (default 15)\n"
    "Exit status: 0 done (also when only the default was found), 2 usage error.\n";

// --discover: the discovered server (and the user name it asks for) where the command line names
// none. An explicit server drops discovery for its protocol; --tls or --starttls keeps the
// discovered host, and its port only where the security agrees, so that a TLS port is never
// dialled for STARTTLS or the reverse.
std::optional<Found> UseDiscovery(const Arguments& args, const std::string& address, const std::string& serverFlag,
                                 bool smtp, tessaline::Options& options) {
    if (args.Has("--trust-server") && !args.Has("--discover"))
        throw UsageError{"--trust-server confirms a server that --discover finds: add --discover"};
    if (!args.Has("--discover")) return std::nullopt;
    const char* protocol = smtp ? "smtp" : "pop3";
    if (args.Has(serverFlag)) {
        std::cerr << "tessaline: " << serverFlag << " given: no " << protocol << " server is discovered\n";
        return std::nullopt;
    }
    const tessaline::Discovery discovery = Discovered(args, address, std::chrono::seconds(15));
    const tessaline::DiscoveredServer& found = smtp ? discovery.smtp : discovery.pop3;
    std::cerr << "tessaline: discovered " << protocol << " " << Describe(found) << "\n";
    if (found.source == tessaline::DiscoverySource::fallback) return Found{found, discovery.domain};
    std::string& server = smtp ? options.smtpServer : options.pop3Server;
    std::uint16_t& port = smtp ? options.smtpPort : options.pop3Port;
    tessaline::Security& security = smtp ? options.smtpSecurity : options.pop3Security;
    server = found.host;
    if (!args.Has("--tls") && !args.Has("--starttls")) {
        security = found.security;
        port = found.port;
    } else if (security == found.security) {
        port = found.port;
    }
    // The log-in name the provider asks for (most want the whole address), as ApplyDiscovery
    // fills it: where the command line named none.
    std::optional<std::string>& user = smtp ? options.smtpUser : options.pop3User;
    if (!user && !found.user.empty()) user = found.user;
    return Found{found, discovery.domain};
}

// A password or token goes to the server only where no one on the way can take it: over TLS, to
// a server discovery vouches for. Refused here, before a password is asked for: a service
// record's server outside the domain until --trust-server confirms it, and a plain connection
// (one discovery chose or fell back to, or any but to this machine) without --insecure-plain.
void RefuseSecretsAtRisk(const Arguments& args, const std::optional<Found>& found, const std::string& host,
                         std::uint16_t port, bool inClear, const std::string& secret, const char* serverFlag) {
    const std::string where = host + ":" + std::to_string(port);
    if (found && tessaline::CautionFor(found->server) == tessaline::ServerCaution::outside_domain)
        throw UsageError{"will not send " + secret + " to " + found->server.host + ": " +
                         tessaline::CautionText(found->server, found->domain) + "; if it is, add --trust-server " +
                         found->server.host + ", or name the server with " + serverFlag};
    if (!inClear) return;
    const bool discoveredPlain = found && found->server.security == tessaline::Security::none;
    if (!discoveredPlain && StaysLocal(host)) return;
    if (args.Has("--insecure-plain")) {
        std::cerr << "tessaline: warning: --insecure-plain: " << secret << " goes to " << where
                  << " in the clear, for anyone on the way to read\n";
        return;
    }
    const std::string why =
        !discoveredPlain ? where + " is a plain connection"
        : found->server.source == tessaline::DiscoverySource::fallback
            ? "--discover found no server, and " + where + " (\"mail.\" and your domain) is a plain connection"
            : "--discover found only a plain connection, " + where + " (socketType \"plain\" in " + found->server.origin + ")";
    throw UsageError{"will not send " + secret + " in the clear: " + why + "; add --tls or --starttls" +
                     (args.Has("--discover") ? std::string() : ", or let --discover find the provider's secure server") +
                     " (or, on a network you trust, allow it with --insecure-plain)"};
}

int Discover(int argc, char** argv) {
    if (argc < 3 || std::string(argv[2]).starts_with("-")) throw UsageError{"discover wants an ADDRESS"};
    const std::string address = argv[2];
    const Arguments args(argc, argv, {}, {"--cafile", "--timeout", "--trust-server"}, 3);
    const tessaline::Discovery discovery = Discovered(args, address, std::chrono::seconds(15));
    for (const auto& [name, server] : {std::pair{"smtp", &discovery.smtp}, {"pop3", &discovery.pop3}}) {
        std::cout << name << ": " << Describe(*server) << "\n";
        if (!server->user.empty()) std::cout << "  user name: " << server->user << "\n";
        if (server->confirmed) std::cout << "  outside " << discovery.domain << ", confirmed with --trust-server\n";
        const tessaline::ServerCaution caution = tessaline::CautionFor(*server);
        if (caution == tessaline::ServerCaution::none) continue;
        std::cout << "  caution: " << tessaline::CautionText(*server, discovery.domain)
                  << (caution == tessaline::ServerCaution::outside_domain
                          ? "; send and get --discover use it with a password only after --trust-server " + server->host
                          : std::string("; send and get --discover log in over it only with --insecure-plain"))
                  << "\n";
    }
    std::cout << "tried:\n";
    for (const tessaline::DiscoveryStep& step : discovery.tried) std::cout << "  " << step.what << ": " << step.outcome << "\n";
    return kOk;
}

}  // namespace tessaline::cli
