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
    provider_table,  // the servers of a large provider this program knows (Gmail, Outlook.com, ...)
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
    // A service record's target outside the address's domain (neither the domain itself nor a
    // name under it). A DNS answer without DNSSEC can be forged, and the certificate is checked
    // against the target: whoever forges one answer and holds a certificate for a host of their
    // own would get the password. Such a server is for the user to confirm (confirmed), and
    // CautionFor says so until then.
    bool outsideDomain = false;
    // Outside the domain, and named in DiscoveryOptions::confirmedServers (or by ConfirmServer).
    bool confirmed = false;
};

// Why a discovered server must not get a password or token as it stands.
enum class ServerCaution {
    none,            // it may: found in the domain's own records or over verified HTTPS, with TLS
    outside_domain,  // a service record's target outside the domain that the user has not confirmed
    plain,           // no TLS (an autoconfig file's socketType "plain", or the "mail." fallback):
                     // anyone on the way would read the password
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
    std::string domain;                // the address's domain, without a final dot
};

struct DiscoveryOptions {
    // The certificates of the authorities an autoconfig server's certificate must come from, as a
    // PEM file; empty: the system's trust store. Verification is never turned off.
    std::string caFile;
    // The largest autoconfig file read; a larger one is refused whole.
    std::size_t maxAutoconfigBytes = 256 * 1024;
    // Host names the user has confirmed as their provider's although a service record names them
    // outside the address's domain (smtp.gmail.com for a domain of one's own): such a target is
    // then used as any other (DiscoveredServer::confirmed). Compared without case or final dot.
    std::vector<std::string> confirmedServers;
};

// Looks up the servers for address (user@domain): first the domain's service records (implicit
// TLS before STARTTLS, by priority and weight), then its autoconfig file at
// https://autoconfig.DOMAIN/mail/config-v1.1.xml and
// https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml, then the table of large
// providers this program knows (their servers, with the whole address as the user name), each
// protocol on its own; what none names is "mail." plus the domain. Only what came from the domain's own DNS answer or
// over HTTPS with a verified certificate is used; a plain-HTTP file never is.
//
// A service record whose target lies outside the domain and is not confirmed does not end the
// search: a later record, the autoconfig file or the table of known providers may still name a
// server the domain vouches for, and wins. Only where none does is the unconfirmed target the
// result (outsideDomain set, a line in tried), for the user to confirm; a plain server of an
// autoconfig file likewise yields to any server with TLS.
//
// Blocks for at most about timeout in all (DNS waits are counted in whole seconds, so a look-up
// may run up to a second past it). Safe to call on any thread. Throws tessaline::Error
// (Errc::invalid_argument) when the address has no domain that could be looked up.
TESSALINE_API Discovery Discover(std::string_view address, std::chrono::milliseconds timeout,
                                 const DiscoveryOptions& options = {});

// Writes what discovery found into the options: server, port and security for each protocol
// found by a service record or autoconfig file. A fallback changes nothing, so the control keeps
// its own default. Discovery that named TLS always sets TLS. It writes a server whatever its
// CautionFor: a host that will log in asks CautionFor first (Options::guardDiscoveredServers
// has the control do so for its own discovery).
TESSALINE_API void ApplyDiscovery(const Discovery& discovery, Options& options);

// What stands in the way of giving the server a password or token: none, an unconfirmed
// target outside the domain, or no TLS.
TESSALINE_API ServerCaution CautionFor(const DiscoveredServer& server);
// The caution in words, for a message: what applied and why it matters (each host adds how its
// user allows it). Empty for ServerCaution::none.
TESSALINE_API std::string CautionText(const DiscoveredServer& server, std::string_view domain);

// The user has confirmed host (as the desktop asks: "Use smtp.gmail.com for you@example.com?"):
// each server of the result with that host name outside the domain is confirmed. Compared
// without case or final dot; returns whether any server was.
TESSALINE_API bool ConfirmServer(Discovery& discovery, std::string_view host);

// "SRV", "autoconfig", "provider table" or "default"; "implicit TLS", "STARTTLS" or "none": for messages.
TESSALINE_API std::string_view DiscoverySourceName(DiscoverySource source);
TESSALINE_API std::string_view SecurityModeName(Security security);

}  // namespace tessaline
