#include "plain_text.hpp"

#include <arpa/inet.h>

#include <QObject>

#include <string>

#include "delivery/account_state.hpp"

namespace tessaline::desktop {
namespace {

bool IsLoopback(std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The host a connection goes to, where a route names one for the name and port.
std::string Dialled(const tessaline::Options& options, const std::string& host, std::uint16_t port) {
    for (const tessaline::Route& route : options.routes)
        if (SameName(route.fromHost, host) && route.fromPort == port) return route.toHost;
    return host;
}

}  // namespace

QString PlainTextRefusal(const Account& account, Protocol protocol) {
    const tessaline::Options& o = account.options;
    const bool pop3 = protocol == Protocol::pop3;
    const tessaline::Security security = pop3 ? o.pop3Security : o.smtpSecurity;
    if (security != tessaline::Security::none || account.allowPlainText) return {};
    // The settings' marked choice to authenticate to the SMTP server without TLS.
    if (!pop3 && o.insecureAllowAuthWithoutTls) return {};
    const std::string address = account.address.trimmed().toStdString();
    std::string host = pop3 ? o.pop3Server : o.smtpServer;
    // Servers still to be found: what discovery finds decides, and it never picks plain text
    // for a log-in by itself.
    if (host.empty() && o.discovery) return {};
    if (host.empty()) host = "mail." + address.substr(address.find('@') + 1);
    if (pop3) host = hosts::Pop3Host(o, address);
    const std::uint16_t port = pop3 ? (o.pop3Port != 0 ? o.pop3Port : 110) : (o.smtpPort != 0 ? o.smtpPort : 25);
    if (IsLoopback(Dialled(o, host, port))) return {};
    return QObject::tr("%1 would go in plain text to %2:%3, readable on the way; choose TLS or STARTTLS for it in "
                       "Settings, or allow plain text for this account there knowingly")
        .arg(QString::fromLatin1(account.oauth.use ? "the OAuth 2.0 token" : "the password"),
             QString::fromStdString(host))
        .arg(port);
}

}  // namespace tessaline::desktop
