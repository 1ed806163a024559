#pragma once
// What ApplyDiscovery writes for one protocol, for the control's own discovery too, and how a
// result reads in a trace.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tessaline/discovery.hpp>

namespace tessaline::discovery {

// A server found by a service record or an autoconfig file sets the host, port and security, and
// the user name it names where user is unset. The fallback changes nothing.
void ApplyServer(const DiscoveredServer& server, std::string& host, std::uint16_t& port, Security& security,
                 std::optional<std::string>& user);

// The host is the domain itself or a name under it (no case, no final dot): "mail.example.com"
// and "example.com" lie within example.com, "example.com.evil.net" and "badexample.com" do not.
bool WithinDomain(std::string_view host, std::string_view domain);

// "smtp.example.com:465 implicit TLS, from SRV _submissions._tcp.example.com"
std::string Describe(const DiscoveredServer& server);

// What was tried and what was found, a line each, as `tessaline discover` prints it.
std::vector<std::string> Report(const Discovery& discovery);

// No CR, LF or NUL: a text that may go into a command line unchanged.
bool FitsCommandLine(std::string_view text);

}  // namespace tessaline::discovery
