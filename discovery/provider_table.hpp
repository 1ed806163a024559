#pragma once
// The large mail providers this program knows without asking the network: their servers, how
// they take a log-in, and where they have OAuth 2.0 for mail, its issuer, scopes and the ways
// their sign-in differs from the plain protocol. Plain data, read-only, usable from any thread;
// discovery falls back on it after the service records and the autoconfig file, and the hosts
// fill in a sign-in from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tessaline/options.hpp>

namespace tessaline::discovery {

// One server of one protocol, as the provider publishes it.
struct ProviderServer {
    std::string_view host;
    std::uint16_t port = 0;
    Security security = Security::none;
};

// How the provider lets a mail program log in.
struct ProviderLogins {
    bool password = false;     // the account's own password (USER/PASS, AUTH PLAIN or LOGIN)
    bool appPassword = false;  // a password made for one program in the account's settings
    bool oauth2 = false;       // an OAuth 2.0 access token (OAUTHBEARER or XOAUTH2)
};

// A name and a value the authorization request carries besides the standard ones.
struct QueryParameter {
    std::string_view name;
    std::string_view value;
};

// The provider's OAuth 2.0 for mail. An empty issuer: none for programs that register
// themselves (Yahoo and Fastmail approve each app; the others have none for POP3 and SMTP).
struct ProviderOAuth2 {
    std::string_view issuer;  // the one a sign-in uses unless told otherwise
    // Further issuers of the same provider (Microsoft's /organizations/ and /consumers/ beside
    // /common/); a sign-in at any of them is this provider's.
    std::span<const std::string_view> otherIssuers;
    // What the discovery document of every issuer above names as its issuer where that differs
    // from the address asked for: Microsoft's multi-tenant endpoints publish
    // "https://login.microsoftonline.com/{tenantid}/v2.0", and each token names the real tenant.
    std::string_view issuerTemplate;
    // The mail scopes, separated by blanks, offline_access included where the provider wants it.
    std::string_view scope;
    // True where a refresh token is asked for with the scope "offline_access". Google refuses
    // that scope (invalid_scope) and wants authorizationParameters instead.
    bool offlineAccessScope = true;
    // Added to the authorization request (Google: access_type=offline for a refresh token, and
    // prompt=consent so that a second sign-in gets one again).
    std::span<const QueryParameter> authorizationParameters;
    // The provider gives a desktop client a client secret that is not secret (it ships in every
    // copy of the program) but must go with each token request.
    bool clientSecret = false;
    // False where the provider refuses the mail scope in the device grant (Google allows that
    // grant for a few scopes only, none of them mail's): only the browser sign-in works.
    bool deviceFlowForMail = true;
    // Other spellings of the issuer that its id_tokens carry (Google's may say
    // "accounts.google.com", without the scheme).
    std::span<const std::string_view> idTokenIssuers;
};

struct ProviderProfile {
    std::string_view name;                    // "Google", "Microsoft", shown to the user
    std::span<const std::string_view> domains;  // the mail domains it serves, in small letters
    // Preferred first: implicit TLS before STARTTLS where it has both.
    std::span<const ProviderServer> smtp;
    std::span<const ProviderServer> pop3;  // empty: the provider has no POP3 at all (iCloud)
    ProviderLogins logins;
    ProviderOAuth2 oauth2;
    // The SASL mechanisms the provider's SMTP servers list after EHLO where that is known, in
    // capitals (Microsoft: LOGIN and XOAUTH2 only, no OAUTHBEARER and no PLAIN); empty: unknown.
    std::span<const std::string_view> smtpMechanisms;
    // A word for the user where the profile lacks something they might expect ("no POP3: only
    // IMAP and SMTP"); empty otherwise.
    std::string_view note;

    bool HasPop3() const { return !pop3.empty(); }
    bool HasOAuth2() const { return !oauth2.issuer.empty(); }
    // Whether the provider's SMTP lists the mechanism; true where the list is unknown.
    bool SmtpOffers(std::string_view mechanism) const;
};

// Every profile the table holds, in a fixed order.
std::span<const ProviderProfile> Providers();

// The profile for an address (anything up to the last "@" is ignored) or a bare domain,
// compared without case and without a final dot; nullptr for a domain the table does not know.
const ProviderProfile* FindProvider(std::string_view addressOrDomain);

// The profile whose issuer (or one of its other issuers) the URL is, compared without a
// trailing "/", or that fits its issuer template with one tenant (Microsoft's
// https://login.microsoftonline.com/TENANT/v2.0); nullptr for any other. Work and school
// accounts of Microsoft 365 live at domains of their own, so this is how their sign-in is
// known to be Microsoft's.
const ProviderProfile* FindProviderByIssuer(std::string_view issuer);

// The tenant where `issuer` is `issuerTemplate` with "{tenantid}" filled in by one path segment
// of letters, digits, "-", "." and "_" (a GUID, or a name such as contoso.onmicrosoft.com);
// nullopt where it is not.
std::optional<std::string_view> TenantIn(std::string_view issuer, std::string_view issuerTemplate);

// The tenant of Microsoft's personal accounts (Outlook.com, Hotmail): the one tenant that the
// /consumers/ issuer stands for, and the one that /organizations/ never does.
inline constexpr std::string_view kMicrosoftConsumerTenant = "9188040d-6c67-4c5b-b112-36a304b66dad";

}  // namespace tessaline::discovery
