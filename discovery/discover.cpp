// The order of discovery: the domain's service records, then its autoconfig file, then "mail."
// plus the domain, each protocol on its own.

#include <tessaline/discovery.hpp>
#include <tessaline/error.hpp>

#include <algorithm>

#include "common/text.hpp"
#include "discovery/apply.hpp"
#include "discovery/autoconfig.hpp"
#include "discovery/dns_srv.hpp"

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

// A service record name and the security its service means. The plain-port services are used
// with STARTTLS required: a server reached through discovery never gets a password in clear.
struct Service {
    // Ends in a dot so that the domain can be appended directly, as in "_pop3s._tcp.example.com".
    const char* name;
    Security security;
};
// The order is the preference: FromServiceRecords stops at the first usable answer, so the
// STARTTLS service is asked only when the implicit TLS one gave no server.
constexpr Service kSubmission[] = {{"_submissions._tcp.", Security::implicit_tls},
                                   {"_submission._tcp.", Security::starttls}};
constexpr Service kPop3[] = {{"_pop3s._tcp.", Security::implicit_tls}, {"_pop3._tcp.", Security::starttls}};

std::string Described(const std::string& host, std::uint16_t port, Security security) {
    return host + ":" + std::to_string(port) + " (" + std::string(SecurityModeName(security)) + ")";
}

// One run of discovery for one address. The deadline starts at construction and is shared by every
// step, so an object serves a single Run, called at once. The found flags carry each protocol's
// state from the service records to the autoconfig file and on to the defaults.
class Discoverer {
public:
    Discoverer(std::string address, std::string domain, std::chrono::milliseconds timeout,
               const DiscoveryOptions& options)
        : address_(std::move(address)), domain_(std::move(domain)), timeout_(timeout),
          deadline_(Clock::now() + timeout), options_(options) {}

    Discovery Run() {
        Discovery result;
        smtpFound_ = FromServiceRecords(kSubmission, result.smtp, result.tried);
        popFound_ = FromServiceRecords(kPop3, result.pop3, result.tried);
        // One file can name both servers, so it is fetched when either is still missing and not at
        // all when the service records gave both.
        if (!smtpFound_ || !popFound_) FromAutoconfig(result);
        // The defaults come last and fill only what no earlier step found, with the standard plain
        // ports for SMTP and POP3.
        if (!smtpFound_) result.smtp = Fallback(25);
        if (!popFound_) result.pop3 = Fallback(110);
        return result;
    }

private:
    // Clamped at zero once the deadline has passed. The cast drops fractions, so less than a
    // millisecond left counts as no time.
    std::chrono::milliseconds Left() const {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
    }

    // The first service of the list that a record offers, in the order given.
    template <std::size_t N>
    bool FromServiceRecords(const Service (&services)[N], DiscoveredServer& server, std::vector<DiscoveryStep>& tried) {
        // Each service that is reached leaves one step in tried, also when it is not asked, so the
        // report shows why it gave nothing.
        for (const Service& service : services) {
            const std::string qname = service.name + domain_;
            DiscoveryStep step{"SRV " + qname, {}};
            // The flag is a member and outlives this call: if the first submission query finds the
            // resolver silent, the other submission service and both POP3 services are only noted,
            // without further waiting.
            if (resolverSilent_) {
                step.outcome = "not asked: the name servers did not answer before";
                tried.push_back(std::move(step));
                continue;
            }
            // A dead resolver must not use up the time the autoconfig file needs: each
            // question gets at most a quarter of the whole.
            const auto wait = std::min(Left(), timeout_ / 4);
            if (wait <= std::chrono::milliseconds(0)) {
                step.outcome = "not asked: no time left";
                tried.push_back(std::move(step));
                continue;
            }
            const discovery::SrvQuery query = discovery::QuerySrv(qname, wait);
            resolverSilent_ = query.resolverSilent;
            const discovery::SrvAnswer& answer = query.answer;
            if (answer.kind == discovery::SrvAnswer::Kind::no_domain) {
                step.outcome = "no such name";
            } else if (answer.kind == discovery::SrvAnswer::Kind::failed) {
                step.outcome = answer.error;
            } else if (auto choice = discovery::ChooseSrv(answer.records, discovery::RandomNumber); !choice.record) {
                step.outcome = choice.why;
            } else {
                // The security comes from the service asked for, not from the record. A service
                // record names no user, so that field stays empty.
                server = {choice.record->target, choice.record->port, service.security, DiscoverySource::srv, qname, {}};
                step.outcome = "found " + Described(server.host, server.port, server.security);
                tried.push_back(std::move(step));
                return true;
            }
            tried.push_back(std::move(step));
        }
        return false;
    }

    // The first of the provider's two places that holds a readable file; it names the servers
    // that the service records did not.
    void FromAutoconfig(Discovery& result) {
        // Tried in this order, and the second only when the first could not be fetched or was
        // refused.
        const std::string urls[] = {"https://autoconfig." + domain_ + "/mail/config-v1.1.xml",
                                    "https://" + domain_ + "/.well-known/autoconfig/mail/config-v1.1.xml"};
        for (const std::string& url : urls) {
            DiscoveryStep step{url, {}};
            // There is no quarter limit here: the first URL may use up all the time left, and the
            // second is then noted as not fetched.
            const auto wait = Left();
            if (wait <= std::chrono::milliseconds(0)) {
                step.outcome = "not fetched: no time left";
                result.tried.push_back(std::move(step));
                continue;
            }
            const discovery::Fetched fetched = discovery::FetchHttps(url, wait, options_.caFile, options_.maxAutoconfigBytes);
            if (!fetched.ok) {
                step.outcome = fetched.error;
                result.tried.push_back(std::move(step));
                continue;
            }
            const discovery::AutoconfigFile file =
                discovery::ParseAutoconfig(fetched.body, address_, options_.maxAutoconfigBytes);
            if (!file.ok) {
                step.outcome = "refused: " + file.error;
                result.tried.push_back(std::move(step));
                continue;
            }
            // A readable file ends the search even when it names no usable server; the second URL
            // is not a second chance for a missing protocol.
            step.outcome = UseFile(file, url, result);
            result.tried.push_back(std::move(step));
            return;
        }
    }

    // Fills in the protocols still missing and returns one line on both, such as "smtp: already
    // found by SRV; pop3: found mail.example.com:995 (implicit TLS)", followed by the servers
    // skipped.
    std::string UseFile(const discovery::AutoconfigFile& file, const std::string& url, Discovery& result) {
        std::string outcome;
        auto use = [&](const char* protocol, const std::vector<discovery::AutoconfigServer>& servers, bool& found,
                       DiscoveredServer& server) {
            if (!outcome.empty()) outcome += "; ";
            outcome += protocol;
            // A file is used at most once in a run, so a flag already set here can only come from
            // the service records.
            if (found) {
                outcome += ": already found by SRV";
                return;
            }
            const auto chosen = discovery::ChooseAutoconfig(servers);
            if (!chosen) {
                outcome += ": none named";
                return;
            }
            server = {chosen->host, chosen->port, chosen->security, DiscoverySource::autoconfig, url, chosen->user};
            // found refers to the member flag, and setting it keeps Run from replacing this server
            // with the default.
            found = true;
            outcome += ": found " + Described(server.host, server.port, server.security);
        };
        use("smtp", file.smtp, smtpFound_, result.smtp);
        use("pop3", file.pop3, popFound_, result.pop3);
        for (const std::string& skipped : file.skipped) outcome += "; " + skipped;
        return outcome;
    }

    // Marked as fallback, which ApplyServer ignores: this server without TLS appears in the report
    // but does not change the options.
    DiscoveredServer Fallback(std::uint16_t port) const {
        return {"mail." + domain_, port, Security::none, DiscoverySource::fallback, "default", {}};
    }

    std::string address_;
    std::string domain_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    // Held by reference, so the options must outlive the object; Discover's parameter does, as Run
    // finishes before it returns.
    const DiscoveryOptions& options_;
    bool smtpFound_ = false;
    bool popFound_ = false;
    bool resolverSilent_ = false;
};

// A domain that can be looked up: a host name, not an address literal.
bool IsLookupDomain(std::string_view domain) {
    // The colon test refuses IPv6 addresses.
    if (!text::IsServerName(domain) || domain.find(':') != std::string_view::npos) return false;
    if (domain.back() == '.') domain.remove_suffix(1);
    // All digits and dots is an IPv4 address, which has no service records or autoconfig host.
    return !std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

}  // namespace

Discovery Discover(std::string_view address, std::chrono::milliseconds timeout, const DiscoveryOptions& options) {
    const std::size_t at = text::AtPosition(address);
    std::string domain(at == 0 ? std::string_view() : address.substr(at));
    // A position of 0 means no @, and 1 means an @ at the very start with an empty user part. Both
    // are refused before any query is made.
    if (at <= 1 || !IsLookupDomain(domain))
        throw Error(Errc::invalid_argument,
                    "Discover: \"" + text::DropLineBreaks(address).substr(0, 200) + "\" is no address user@domain");
    // The final dot would otherwise end up inside the names built from the domain. The address
    // passed on keeps it.
    if (domain.back() == '.') domain.pop_back();
    // A negative timeout is treated as zero: nothing is asked or fetched, and both servers are the
    // defaults.
    return Discoverer(std::string(address), std::move(domain), std::max(timeout, std::chrono::milliseconds(0)), options)
        .Run();
}

// The protocols are applied separately: with SMTP found and POP3 on its default, only the SMTP
// options change.
void ApplyDiscovery(const Discovery& discovery, Options& options) {
    discovery::ApplyServer(discovery.smtp, options.smtpServer, options.smtpPort, options.smtpSecurity, options.smtpUser);
    discovery::ApplyServer(discovery.pop3, options.pop3Server, options.pop3Port, options.pop3Security, options.pop3User);
}

namespace discovery {

void ApplyServer(const DiscoveredServer& server, std::string& host, std::uint16_t& port, Security& security,
                 std::optional<std::string>& user) {
    // Returning before the first assignment leaves host, port, security and user exactly as the
    // caller set them.
    if (server.source == DiscoverySource::fallback) return;
    host = server.host;
    port = server.port;
    security = server.security;
    // The file's name for the user goes where the host named none; a name that would change
    // the command it goes into is never used.
    if (!user && !server.user.empty() && FitsCommandLine(server.user)) user = server.user;
}

// A default has no origin worth showing, so its line ends in "from default".
std::string Describe(const DiscoveredServer& server) {
    return server.host + ":" + std::to_string(server.port) + " " + std::string(SecurityModeName(server.security)) +
           ", from " + std::string(DiscoverySourceName(server.source)) +
           (server.source == DiscoverySource::fallback ? "" : " " + server.origin);
}

std::vector<std::string> Report(const Discovery& discovery) {
    std::vector<std::string> lines;
    // The pairs hold pointers, so the servers are read in place and not copied.
    for (const auto& [name, server] : {std::pair{"smtp", &discovery.smtp}, {"pop3", &discovery.pop3}}) {
        lines.push_back(std::string(name) + ": " + Describe(*server));
        if (!server->user.empty()) lines.push_back("  user name: " + server->user);
    }
    lines.push_back("tried:");
    for (const DiscoveryStep& step : discovery.tried) lines.push_back("  " + step.what + ": " + step.outcome);
    return lines;
}

// The length 3 is needed: built from the literal alone, the view would end at the NUL and the
// search would not look for it.
bool FitsCommandLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace discovery

std::string_view DiscoverySourceName(DiscoverySource source) {
    switch (source) {
    case DiscoverySource::srv: return "SRV";
    case DiscoverySource::autoconfig: return "autoconfig";
    case DiscoverySource::fallback: return "default";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

std::string_view SecurityModeName(Security security) {
    switch (security) {
    case Security::implicit_tls: return "implicit TLS";
    case Security::starttls: return "STARTTLS";
    case Security::none: return "none";
    }
    return "unknown";
}

}  // namespace tessaline
