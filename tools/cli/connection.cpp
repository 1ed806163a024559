// The options of a conversation that send and get share (connection.hpp).

#include "tools/cli/connection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "tools/cli/secrets.hpp"

namespace tessaline::cli {

namespace {

// --proxy URL, else ALL_PROXY (or all_proxy) as curl reads it; none with --no-proxy. The
// control checks the rest of the URL; a scheme it does not speak is named here with its source.
std::string ProxyArgument(const Arguments& args) {
    if (args.Has("--no-proxy")) {
        if (args.Has("--proxy")) throw UsageError{"--proxy and --no-proxy exclude each other"};
        return {};
    }
    std::string source = "--proxy";
    std::string url = args.Value("--proxy");
    for (const char* variable : {"ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(variable);
        if (url.empty() && !args.Has("--proxy") && value && *value) {
            url = value;
            source = variable;
        }
    }
    if (url.empty()) return url;
    std::string scheme = url.substr(0, url.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "socks5h" && scheme != "socks5" && scheme != "http")
        throw UsageError{source + " wants socks5h://HOST:PORT, socks5://HOST:PORT or http://HOST:PORT (with USER:PASS@ "
                         "before the host where the proxy asks for them)"};
    return url;
}

// --pin, checked here so that a mistyped one is named with its option rather than its field.
// --client-cert and --client-key; an encrypted key's pass phrase comes from
// TESSALINE_KEY_PASSPHRASE or, without it, a prompt, read as the password is.
void ClientCertificateArguments(const Arguments& args, tessaline::Options& options) {
    for (const std::string& pin : options.pinnedPublicKeys)
        if (!pin.starts_with("sha256//"))
            throw UsageError{"--pin wants sha256// and the base64 of the key's SHA-256, not \"" + pin + "\""};
    if (args.Has("--client-key") && !args.Has("--client-cert")) throw UsageError{"--client-key goes with --client-cert"};
    options.clientCertificate = args.Value("--client-cert");
    options.clientKey = args.Value("--client-key");
    const std::string& key = options.clientKey.empty() ? options.clientCertificate : options.clientKey;
    if (key.empty()) return;
    std::ifstream file(key);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.find("ENCRYPTED") == std::string::npos) return;
    if (const char* fromEnvironment = std::getenv("TESSALINE_KEY_PASSPHRASE"))
        options.clientKeyPassphrase = fromEnvironment;
    else
        options.clientKeyPassphrase = SecretFromTerminal("Pass phrase for " + key + ": ",
                                                         "no pass phrase for " + key + ": set TESSALINE_KEY_PASSPHRASE");
}

}  // namespace

// --tls or --starttls, for the protocol of the command.
tessaline::Security SecurityOf(const Arguments& args) {
    if (args.Has("--tls") && args.Has("--starttls")) throw UsageError{"choose one of --tls and --starttls"};
    if (args.Has("--tls")) return tessaline::Security::implicit_tls;
    if (args.Has("--starttls")) return tessaline::Security::starttls;
    return tessaline::Security::none;
}

tessaline::Options CommonOptions(const Arguments& args) {
    tessaline::Options options;
    options.caFile = args.Value("--cafile");
    options.insecureSkipCertificateVerification = args.Has("--insecure-skip-verify");
    options.pinnedPublicKeys = args.All("--pin");
    if (options.insecureSkipCertificateVerification && options.pinnedPublicKeys.empty())
        std::cerr << "tessaline: warning: --insecure-skip-verify: any certificate is accepted, so anyone on the way "
                     "can read and change the conversation\n";
    ClientCertificateArguments(args, options);
    options.happyEyeballs = !args.Has("--no-happy-eyeballs");
    for (const std::string& text : args.All("--route")) {
        auto route = tessaline::Route::Parse(text);
        if (!route) throw UsageError{"--route wants HOST:PORT=HOST2:PORT2, not \"" + text + "\""};
        options.routes.push_back(*route);
    }
    options.proxy = ProxyArgument(args);
    if (args.Has("--timeout")) options.timeout = TimeoutArgument(args, {});
    if (args.Has("--trace-text") && !args.Has("--trace")) throw UsageError{"--trace-text goes with --trace"};
    if (args.Has("--trace")) {
        options.trace = [](const tessaline::TraceLine& line) {
            bool sent = line.direction == tessaline::TraceLine::Direction::sent;
            std::cerr << line.protocol << (sent ? " > " : " < ") << line.text << "\n";
        };
        options.traceMessageText = args.Has("--trace-text");
    }
    options.warning = [](const std::string& text) { std::cerr << "tessaline: " << text << "\n"; };
    return options;
}

// The server and port the control dials: the one chosen, or "mail." plus the address's domain.
std::string Dialled(const std::string& server, const std::string& address, int port) {
    const std::string host = server.empty() ? "mail." + address.substr(address.find('@') + 1) : server;
    return host + ":" + std::to_string(port);
}

// --smtp-server or --pop3-server HOST[:PORT] into the options' server and port.
void ChooseServer(const Arguments& args, const std::string& flag, std::string& server, std::uint16_t& port) {
    if (!args.Has(flag)) return;
    std::string text = args.Value(flag);
    const auto colon = text.rfind(':');
    // A bare IPv6 address has colons of its own: a port needs it in brackets, [::1]:110.
    const bool bracketed = text.starts_with('[');
    if (colon != std::string::npos && (bracketed || text.find(':') == colon)) {
        const std::string digits = text.substr(colon + 1);
        int value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
            throw UsageError{flag + " wants HOST or HOST:PORT with a port from 1 to 65535, not \"" + text + "\""};
        port = static_cast<std::uint16_t>(value);
        text.resize(colon);
    }
    if (bracketed && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    if (text.empty()) throw UsageError{flag + " wants a server name"};
    server = text;
}

// What a failure may owe to the command line: a route that never applied, TLS asked of a plain
// port or a plain conversation with a TLS port, a private authority not given, a server that
// wants authentication. Printed after the error itself.
void PrintHints(const Arguments& args, const std::string& dialled, const std::string& error, const std::string& reply,
                const char* serverFlag) {
    // The server the control names by itself is a guess: "mail." and the address's domain.
    if (error.find("cannot resolve ") != std::string::npos && !args.Has(serverFlag) && !args.Has("--discover"))
        std::cerr << "tessaline: note: " << dialled << " is a guess (\"mail.\" and your address's domain); name your "
                  << "provider's server with " << serverFlag << " HOST[:PORT], or let tessaline find it with --discover\n";
    auto routedHere = [&dialled](const std::string& route) {
        const std::string from = route.substr(0, route.find('='));
        return std::equal(from.begin(), from.end(), dialled.begin(), dialled.end(),
                          [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    };
    // The same routes often serve send and get alike: one for port 25 and one for 110. A route
    // for the other protocol is no mistake as long as one of them took this connection.
    const std::vector<std::string> routes = args.All("--route");
    if (std::none_of(routes.begin(), routes.end(), routedHere)) {
        for (const std::string& route : routes)
            std::cerr << "tessaline: note: --route " << route << " matched no connection (the control dialled "
                      << dialled << ")\n";
    }
    const bool plainPeer = error.find("wrong version number") != std::string::npos ||
                           error.find("packet length too long") != std::string::npos ||
                           error.find("unknown protocol") != std::string::npos;
    if (args.Has("--tls") && plainPeer)
        std::cerr << "tessaline: note: the server does not speak TLS on " << dialled
                  << "; where it offers STARTTLS or STLS on its plain port, try --starttls\n";
    if (!args.Has("--tls") && error.find("no reply from ") != std::string::npos)
        std::cerr << "tessaline: note: a server that wants TLS from the first byte says nothing to a plain connection; if "
                  << dialled << " is one, try --tls\n";
    if (!args.Has("--cafile") && error.find("unable to get local issuer certificate") != std::string::npos)
        std::cerr << "tessaline: note: the system does not trust the authority that signed the server's certificate; "
                     "where it is a private one, give it with --cafile FILE\n";
    if (!args.Has("--smtp-user") && (reply.starts_with("530") || error.find(": 530") != std::string::npos))
        std::cerr << "tessaline: note: the server wants authentication: give --smtp-user NAME (with --starttls or "
                     "--tls)\n";
}

// A log-in that the control would refuse to send in the clear, refused here first: before a
// password is asked for, and as the usage error it is rather than a refusal by the server.
void RequireTlsForLogin(const Arguments& args, bool login, tessaline::Security security, const std::string& what) {
    if (!login || security != tessaline::Security::none || args.Has("--insecure-auth-without-tls")) return;
    throw UsageError{what + " only over TLS: add --starttls or --tls (or, on a network you trust, "
                            "--insecure-auth-without-tls)"};
}

}  // namespace tessaline::cli
