#pragma once
// The provider's autoconfig file: reading it, choosing a server of it, and fetching it over
// verified HTTPS.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessaline/options.hpp>

namespace tessaline::discovery {

struct AutoconfigServer {
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::none;
    std::string user;  // placeholders filled in
};

struct AutoconfigFile {
    bool ok = false;
    std::string error;                         // when not ok: why the file was refused
    std::vector<AutoconfigServer> pop3;        // incomingServer type="pop3", in the file's order
    std::vector<AutoconfigServer> smtp;        // outgoingServer type="smtp", in the file's order
    std::vector<std::string> skipped;          // servers of those types left out, and why
};

// Reads the file for address (user@domain): the first emailProvider of a clientConfig. Servers
// whose host name (placeholders filled) is no valid host name, whose port is no number from 1
// to 65535, or whose socketType is not SSL, STARTTLS or plain are skipped. A file larger than
// maxBytes, or no well-formed XML, is refused; entities are never expanded and nothing is
// loaded from the network.
AutoconfigFile ParseAutoconfig(std::string_view xml, std::string_view address, std::size_t maxBytes);

// The server to use among those of one protocol: implicit TLS first, then STARTTLS, then plain,
// in the file's order within each.
std::optional<AutoconfigServer> ChooseAutoconfig(const std::vector<AutoconfigServer>& servers);

// %EMAILADDRESS%, %EMAILLOCALPART% and %EMAILDOMAIN% in text replaced from address.
std::string FillPlaceholders(std::string_view text, std::string_view address);

struct Fetched {
    bool ok = false;
    std::string body;
    std::string error;
};

// GETs url over HTTPS only (redirects too), with the server's certificate verified against
// caFile (empty: the system's store), in at most `wait`, reading at most maxBytes.
Fetched FetchHttps(const std::string& url, std::chrono::milliseconds wait, const std::string& caFile,
                   std::size_t maxBytes);

}  // namespace tessaline::discovery
