#pragma once
// Finding the mail servers of an address's provider, before a control is made. Most providers
// serve mail under names other than "mail." plus the domain (smtp.gmail.com, pop.gmail.com); a
// provider says which in DNS service records or in an autoconfig file on its web server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/export.hpp>
#include <tessaline/options.hpp>

namespace tessaline {

// Where a server was found.
enum class DiscoverySource {
    srv,         // a DNS service record of the address's domain (_submissions._tcp and the like)
    autoconfig,  // the provider's autoconfig file, fetched over verified HTTPS
    fallback,    // nothing found: "mail." plus the domain, as the control does by itself
};

// One server for one protocol.
struct DiscoveredServer {
    std::string host;               // a valid host name, without a final dot
    std::uint16_t port = 0;         // never 0 once discovered
    Security security = Security::none;
    DiscoverySource source = DiscoverySource::fallback;
    std::string origin;             // the record's name or the file's URL; "default" for the fallback
    std::string user;               // the user name the autoconfig file names (placeholders filled); may be empty
};

// One look-up and what came of it: what was found there, or why it gave nothing.
struct DiscoveryStep {
    std::string what;     // "SRV _submissions._tcp.example.com", "https://autoconfig.example.com/..."
    std::string outcome;  // "smtp.example.com:465 (implicit TLS)", "no such record", "timed out"...
};

struct Discovery {
    DiscoveredServer smtp;  // for submission
    DiscoveredServer pop3;
    std::vector<DiscoveryStep> tried;  // in the order they were made
};

struct DiscoveryOptions {
    // The certificates of the authorities an autoconfig server's certificate must come from, as a
    // PEM file; empty: the system's trust store. Verification is never turned off.
    std::string caFile;
    // The largest autoconfig file read; a larger one is refused whole.
    std::size_t maxAutoconfigBytes = 256 * 1024;
};

// Looks up the servers for address (user@domain): first the domain's service records (implicit
// TLS before STARTTLS, by priority and weight), then its autoconfig file at
// https://autoconfig.DOMAIN/mail/config-v1.1.xml and
// https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml, each protocol on its own; what
// neither names is "mail." plus the domain. Only what came from the domain's own DNS answer or
// over HTTPS with a verified certificate is used; a plain-HTTP file never is.
//
// Blocks for at most about timeout in all (DNS waits are counted in whole seconds, so a look-up
// may run up to a second past it). Safe to call on any thread. Throws tessaline::Error
// (Errc::invalid_argument) when the address has no domain that could be looked up.
TESSALINE_API Discovery Discover(std::string_view address, std::chrono::milliseconds timeout,
                                 const DiscoveryOptions& options = {});

// Writes what discovery found into the options: server, port and security for each protocol
// found by a service record or autoconfig file. A fallback changes nothing, so the control keeps
// its own default. Discovery that named TLS always sets TLS.
TESSALINE_API void ApplyDiscovery(const Discovery& discovery, Options& options);

// "SRV", "autoconfig" or "default"; "implicit TLS", "STARTTLS" or "none": for messages.
TESSALINE_API std::string_view DiscoverySourceName(DiscoverySource source);
TESSALINE_API std::string_view SecurityModeName(Security security);

}  // namespace tessaline
