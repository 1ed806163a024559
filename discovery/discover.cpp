// The order of discovery: the domain's service records, then its autoconfig file, then "mail."
// plus the domain, each protocol on its own.

#include <tessaline/discovery.hpp>
#include <tessaline/error.hpp>

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "discovery/apply.hpp"
#include "discovery/autoconfig.hpp"
#include "discovery/dns_srv.hpp"
#include "discovery/provider_table.hpp"

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

// A service record name and the security its service means. The plain-port services are used
// with STARTTLS required. A plain connection comes only from an autoconfig file that names
// nothing better, or from the "mail." fallback, and CautionFor says so.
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

// A host name as compared: small letters, no final dot.
std::string Comparable(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return text::Lower(host);
}

// What one protocol's search has come to: a server the domain vouches for ends it; the others
// are held in case nothing better is found.
struct Search {
    std::optional<DiscoveredServer> found;    // from the domain's own records or verified file, with TLS
    std::optional<DiscoveredServer> foreign;  // the first unconfirmed service target outside the domain
    std::optional<DiscoveredServer> plain;    // an autoconfig file's plain server

    bool Done() const { return found.has_value(); }
    std::optional<DiscoveredServer> Best() const { return found ? found : foreign ? foreign : plain; }
};

class Discoverer {
public:
    Discoverer(std::string address, std::string domain, std::chrono::milliseconds timeout,
               const DiscoveryOptions& options)
        : address_(std::move(address)), domain_(std::move(domain)), timeout_(timeout),
          deadline_(Clock::now() + timeout), options_(options) {}

    Discovery Run() {
        Discovery result;
        result.domain = domain_;
        FromServiceRecords(kSubmission, smtp_, result.tried);
        FromServiceRecords(kPop3, pop_, result.tried);
        if (!smtp_.Done() || !pop_.Done()) FromAutoconfig(result);
        if (!smtp_.Done() || !pop_.Done()) FromProviderTable(result.tried);
        result.smtp = smtp_.Best().value_or(Fallback(25));
        result.pop3 = pop_.Best().value_or(Fallback(110));
        return result;
    }

private:
    // Clamped at zero once the deadline has passed. The cast drops fractions, so less than a
    // millisecond left counts as no time.
    std::chrono::milliseconds Left() const {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
    }

    bool Confirmed(const std::string& host) const {
        const std::string wanted = Comparable(host);
        return std::any_of(options_.confirmedServers.begin(), options_.confirmedServers.end(),
                           [&wanted](const std::string& confirmed) { return Comparable(confirmed) == wanted; });
    }

    // The first service of the list that a record offers with a target the domain vouches for
    // (in it, or confirmed by the user), in the order given; an unconfirmed target outside the
    // domain is held, and the search goes on.
    template <std::size_t N>
    void FromServiceRecords(const Service (&services)[N], Search& search, std::vector<DiscoveryStep>& tried) {
        for (const Service& service : services) {
            const std::string qname = service.name + domain_;
            DiscoveryStep step{"SRV " + qname, {}};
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
                DiscoveredServer server{choice.record->target, choice.record->port, service.security,
                                        DiscoverySource::srv, qname, {}};
                server.outsideDomain = !discovery::WithinDomain(server.host, domain_);
                server.confirmed = server.outsideDomain && Confirmed(server.host);
                step.outcome = "found " + Described(server.host, server.port, server.security);
                if (server.outsideDomain && !server.confirmed) {
                    step.outcome += ", outside " + domain_ + ": not used with a password or token unless confirmed";
                    if (!search.foreign) search.foreign = server;
                    tried.push_back(std::move(step));
                    continue;
                }
                if (server.confirmed) step.outcome += ", outside " + domain_ + ", confirmed";
                search.found = std::move(server);
                tried.push_back(std::move(step));
                return;
            }
            tried.push_back(std::move(step));
        }
    }

    // The first of the provider's two places that holds a readable file; it names the servers
    // that the service records did not.
    void FromAutoconfig(Discovery& result) {
        const std::string urls[] = {"https://autoconfig." + domain_ + "/mail/config-v1.1.xml",
                                    "https://" + domain_ + "/.well-known/autoconfig/mail/config-v1.1.xml"};
        for (const std::string& url : urls) {
            DiscoveryStep step{url, {}};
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
            step.outcome = UseFile(file, url);
            result.tried.push_back(std::move(step));
            return;
        }
    }

    // The file came over verified HTTPS from the domain's own host: the servers it names are the
    // domain's word, wherever they lie. A plain one is held for want of better.
    std::string UseFile(const discovery::AutoconfigFile& file, const std::string& url) {
        std::string outcome;
        auto use = [&](const char* protocol, const std::vector<discovery::AutoconfigServer>& servers, Search& search) {
            if (!outcome.empty()) outcome += "; ";
            outcome += protocol;
            if (search.Done()) {
                outcome += ": already found by SRV";
                return;
            }
            const auto chosen = discovery::ChooseAutoconfig(servers);
            if (!chosen) {
                outcome += ": none named";
                return;
            }
            DiscoveredServer server{chosen->host, chosen->port, chosen->security, DiscoverySource::autoconfig, url, chosen->user};
            outcome += ": found " + Described(server.host, server.port, server.security);
            if (server.security == Security::none) {
                outcome += ", a plain connection: not used with a password or token";
                search.plain = std::move(server);
                return;
            }
            search.found = std::move(server);
        };
        use("smtp", file.smtp, smtp_);
        use("pop3", file.pop3, pop_);
        for (const std::string& skipped : file.skipped) outcome += "; " + skipped;
        return outcome;
    }

    // A large provider the table knows: its servers for what neither the records nor the file
    // named with TLS. Those providers all log in with the whole address. The table asks nothing
    // of the network, so a domain it does not know leaves no step in tried.
    void FromProviderTable(std::vector<DiscoveryStep>& tried) {
        const discovery::ProviderProfile* profile = discovery::FindProvider(domain_);
        if (!profile) return;
        DiscoveryStep step{"known providers", std::string(profile->name)};
        auto use = [&](const char* protocol, std::span<const discovery::ProviderServer> servers, Search& search) {
            step.outcome += std::string("; ") + protocol;
            if (search.Done()) {
                step.outcome += ": already found";
                return;
            }
            if (servers.empty()) {
                step.outcome += ": none" + (profile->note.empty() ? std::string() : " (" + std::string(profile->note) + ")");
                return;
            }
            const discovery::ProviderServer& first = servers.front();
            search.found = DiscoveredServer{std::string(first.host), first.port, first.security,
                                            DiscoverySource::provider_table, std::string(profile->name), address_};
            step.outcome += ": found " + Described(search.found->host, search.found->port, search.found->security);
        };
        use("smtp", profile->smtp, smtp_);
        use("pop3", profile->pop3, pop_);
        tried.push_back(std::move(step));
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
    const DiscoveryOptions& options_;
    Search smtp_;
    Search pop_;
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

bool WithinDomain(std::string_view host, std::string_view domain) {
    const std::string name = Comparable(host);
    const std::string suffix = Comparable(domain);
    if (suffix.empty()) return false;
    return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                              name[name.size() - suffix.size() - 1] == '.');
}

// A default has no origin worth showing, so its line ends in "from default".
std::string Describe(const DiscoveredServer& server) {
    return server.host + ":" + std::to_string(server.port) + " " + std::string(SecurityModeName(server.security)) +
           ", from " + std::string(DiscoverySourceName(server.source)) +
           (server.source == DiscoverySource::fallback ? "" : " " + server.origin);
}

std::vector<std::string> Report(const Discovery& discovery) {
    std::vector<std::string> lines;
    for (const auto& [name, server] : {std::pair{"smtp", &discovery.smtp}, {"pop3", &discovery.pop3}}) {
        lines.push_back(std::string(name) + ": " + Describe(*server));
        if (!server->user.empty()) lines.push_back("  user name: " + server->user);
        // The fallback is what the host's options make of it, TLS included: no caution of its own.
        if (server->source != DiscoverySource::fallback && CautionFor(*server) != ServerCaution::none)
            lines.push_back("  caution: " + CautionText(*server, discovery.domain));
    }
    lines.push_back("tried:");
    for (const DiscoveryStep& step : discovery.tried) lines.push_back("  " + step.what + ": " + step.outcome);
    return lines;
}

// The length 3 is needed: built from the literal alone, the view would end at the NUL and the
// search would not look for it.
bool FitsCommandLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace discovery

ServerCaution CautionFor(const DiscoveredServer& server) {
    if (server.outsideDomain && !server.confirmed) return ServerCaution::outside_domain;
    if (server.security == Security::none) return ServerCaution::plain;
    return ServerCaution::none;
}

std::string CautionText(const DiscoveredServer& server, std::string_view domain) {
    const std::string where = server.host + ":" + std::to_string(server.port);
    switch (CautionFor(server)) {
    case ServerCaution::none: return {};
    case ServerCaution::outside_domain:
        return server.host + ", which the service record " + server.origin + " names, lies outside " +
               std::string(domain) + ": a forged DNS answer can name any host, so it gets no password or token "
               "until you confirm it is your provider's";
    case ServerCaution::plain:
        return where + " is a plain connection (" +
               (server.source == DiscoverySource::fallback ? std::string("nothing was found: the \"mail.\" guess")
                                                           : "socketType \"plain\" in " + server.origin) +
               "): a password or token would go over the network in the clear";
    }
    return {};
}

bool ConfirmServer(Discovery& discovery, std::string_view host) {
    bool any = false;
    for (DiscoveredServer* server : {&discovery.smtp, &discovery.pop3}) {
        if (!server->outsideDomain || Comparable(server->host) != Comparable(host)) continue;
        server->confirmed = true;
        any = true;
    }
    return any;
}

std::string_view DiscoverySourceName(DiscoverySource source) {
    switch (source) {
    case DiscoverySource::srv: return "SRV";
    case DiscoverySource::autoconfig: return "autoconfig";
    case DiscoverySource::provider_table: return "provider table";
    case DiscoverySource::fallback: return "default";
    }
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
