#pragma once
// The options that send and get share for their conversation: security, certificates, routes,
// the proxy, the time-out and the trace; the server chosen, and the hints printed after a failure.

#include <cstdint>
#include <string>

#include <tessaline/qorvane.hpp>

#include "tools/cli/arguments.hpp"

namespace tessaline::cli {

// --tls or --starttls, for the protocol of the command.
tessaline::Security SecurityOf(const Arguments& args);

// The options that every conversation takes from the command line.
tessaline::Options CommonOptions(const Arguments& args);

// The server and port the control dials: the one chosen, or "mail." plus the address's domain.
std::string Dialled(const std::string& server, const std::string& address, int port);

// --smtp-server or --pop3-server HOST[:PORT] into the options' server and port.
void ChooseServer(const Arguments& args, const std::string& flag, std::string& server, std::uint16_t& port);

// What a failure may owe to the command line, printed after the error itself.
void PrintHints(const Arguments& args, const std::string& dialled, const std::string& error, const std::string& reply,
                const char* serverFlag);

// A log-in refused before a password is asked for where it would go in the clear.
void RequireTlsForLogin(const Arguments& args, bool login, tessaline::Security security, const std::string& what);

}  // namespace tessaline::cli
