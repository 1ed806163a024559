#pragma once
// tessaline discover, and --discover on send and get: the provider's servers, and the refusal to
// send a secret where a discovered server or a plain connection puts it at risk.

#include <cstdint>
#include <optional>
#include <string>

#include <tessaline/discovery.hpp>
#include <tessaline/qorvane.hpp>

#include "tools/cli/arguments.hpp"

namespace tessaline::cli {

extern const std::string kDiscoverHelp;

// What --discover found for one protocol, and the domain it was looked up for.
struct Found {
    tessaline::DiscoveredServer server;
    std::string domain;
};

// --discover: the discovered server (and the user name it asks for) where the command line names
// none; nothing without --discover.
std::optional<Found> UseDiscovery(const Arguments& args, const std::string& address, const std::string& serverFlag,
                                 bool smtp, tessaline::Options& options);

// Refuses, as a usage error, to send `secret` to a server that discovery does not vouch for or
// in the clear.
void RefuseSecretsAtRisk(const Arguments& args, const std::optional<Found>& found, const std::string& host,
                         std::uint16_t port, bool inClear, const std::string& secret, const char* serverFlag);

// tessaline discover ADDRESS [options].
int Discover(int argc, char** argv);

}  // namespace tessaline::cli
