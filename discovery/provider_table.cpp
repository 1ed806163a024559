#include "discovery/provider_table.hpp"

#include <array>
#include <cctype>

namespace tessaline::discovery {
namespace {

using std::string_view_literals::operator""sv;
constexpr Security kTls = Security::implicit_tls;
constexpr Security kStartTls = Security::starttls;

// Google: Gmail and Google Workspace. Plain passwords ended for consumer accounts (app
// passwords remain) and Workspace accounts need OAuth 2.0.
constexpr std::array kGoogleDomains = {"gmail.com"sv, "googlemail.com"sv};
constexpr std::array kGoogleSmtp = {ProviderServer{"smtp.gmail.com", 465, kTls},
                                    ProviderServer{"smtp.gmail.com", 587, kStartTls}};
constexpr std::array kGooglePop3 = {ProviderServer{"pop.gmail.com", 995, kTls}};
constexpr std::array kGoogleAuthorization = {QueryParameter{"access_type", "offline"},
                                             QueryParameter{"prompt", "consent"}};
constexpr std::array kGoogleIdTokenIssuers = {"accounts.google.com"sv};
constexpr std::array kGoogleSmtpMechanisms = {"LOGIN"sv, "PLAIN"sv, "XOAUTH2"sv, "PLAIN-CLIENTTOKEN"sv, "OAUTHBEARER"sv,
                                             "XOAUTH"sv};

// Microsoft: Outlook.com for personal accounts, Microsoft 365 for work and school ones (found by
// the issuer, as they use domains of their own). Basic authentication is gone for POP3. The
// multi-tenant issuers (/common/ takes both kinds of account) publish the issuer template.
constexpr std::array kMicrosoftDomains = {"outlook.com"sv, "hotmail.com"sv, "live.com"sv};
constexpr std::array kMicrosoftSmtp = {ProviderServer{"smtp-mail.outlook.com", 587, kStartTls},
                                       ProviderServer{"smtp.office365.com", 587, kStartTls}};
constexpr std::array kMicrosoftPop3 = {ProviderServer{"outlook.office365.com", 995, kTls}};
constexpr std::array kMicrosoftOtherIssuers = {"https://login.microsoftonline.com/organizations/v2.0"sv,
                                               "https://login.microsoftonline.com/consumers/v2.0"sv};
constexpr std::string_view kMicrosoftTemplate = "https://login.microsoftonline.com/{tenantid}/v2.0";
constexpr std::string_view kMicrosoftScope =
    "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access";
constexpr std::array kMicrosoftSmtpMechanisms = {"LOGIN"sv, "XOAUTH2"sv};

constexpr std::array kYahooDomains = {"yahoo.com"sv};
constexpr std::array kYahooSmtp = {ProviderServer{"smtp.mail.yahoo.com", 465, kTls}};
constexpr std::array kYahooPop3 = {ProviderServer{"pop.mail.yahoo.com", 995, kTls}};

constexpr std::array kAppleDomains = {"icloud.com"sv, "me.com"sv, "mac.com"sv};
constexpr std::array kAppleSmtp = {ProviderServer{"smtp.mail.me.com", 587, kStartTls}};

constexpr std::array kFastmailDomains = {"fastmail.com"sv};
constexpr std::array kFastmailSmtp = {ProviderServer{"smtp.fastmail.com", 465, kTls}};
constexpr std::array kFastmailPop3 = {ProviderServer{"pop.fastmail.com", 995, kTls}};

constexpr std::array kGmxDomains = {"gmx.net"sv, "gmx.de"sv};
constexpr std::array kGmxSmtp = {ProviderServer{"mail.gmx.net", 465, kTls}, ProviderServer{"mail.gmx.net", 587, kStartTls}};
constexpr std::array kGmxPop3 = {ProviderServer{"pop.gmx.net", 995, kTls}};

constexpr std::array kWebDeDomains = {"web.de"sv};
constexpr std::array kWebDeSmtp = {ProviderServer{"smtp.web.de", 587, kStartTls}};
constexpr std::array kWebDePop3 = {ProviderServer{"pop3.web.de", 995, kTls}};

constexpr std::array kZohoDomains = {"zoho.com"sv};
constexpr std::array kZohoSmtp = {ProviderServer{"smtp.zoho.com", 465, kTls}, ProviderServer{"smtp.zoho.com", 587, kStartTls}};
constexpr std::array kZohoPop3 = {ProviderServer{"pop.zoho.com", 995, kTls}};

constexpr std::array kYandexDomains = {"yandex.ru"sv, "yandex.com"sv};
constexpr std::array kYandexSmtp = {ProviderServer{"smtp.yandex.com", 465, kTls}};
constexpr std::array kYandexPop3 = {ProviderServer{"pop.yandex.com", 995, kTls}};

constexpr std::array kMailRuDomains = {"mail.ru"sv};
constexpr std::array kMailRuSmtp = {ProviderServer{"smtp.mail.ru", 465, kTls}};
constexpr std::array kMailRuPop3 = {ProviderServer{"pop.mail.ru", 995, kTls}};

constexpr ProviderLogins kAppPasswords{.password = false, .appPassword = true, .oauth2 = false};
constexpr ProviderLogins kPasswords{.password = true, .appPassword = false, .oauth2 = false};

constexpr std::array kProviders = {
    ProviderProfile{
        .name = "Google",
        .domains = kGoogleDomains,
        .smtp = kGoogleSmtp,
        .pop3 = kGooglePop3,
        .logins = {.password = false, .appPassword = true, .oauth2 = true},
        .oauth2 = {.issuer = "https://accounts.google.com",
                   .scope = "https://mail.google.com/",
                   .offlineAccessScope = false,
                   .authorizationParameters = kGoogleAuthorization,
                   .clientSecret = true,
                   .deviceFlowForMail = false,
                   .idTokenIssuers = kGoogleIdTokenIssuers},
        .smtpMechanisms = kGoogleSmtpMechanisms,
        .note = {}},
    ProviderProfile{
        .name = "Microsoft",
        .domains = kMicrosoftDomains,
        .smtp = kMicrosoftSmtp,
        .pop3 = kMicrosoftPop3,
        .logins = {.password = false, .appPassword = false, .oauth2 = true},
        .oauth2 = {.issuer = "https://login.microsoftonline.com/common/v2.0",
                   .otherIssuers = kMicrosoftOtherIssuers,
                   .issuerTemplate = kMicrosoftTemplate,
                   .scope = kMicrosoftScope},
        .smtpMechanisms = kMicrosoftSmtpMechanisms,
        .note = {}},
    ProviderProfile{.name = "Yahoo",
                    .domains = kYahooDomains,
                    .smtp = kYahooSmtp,
                    .pop3 = kYahooPop3,
                    .logins = kAppPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "an app password from the account's security settings"},
    ProviderProfile{.name = "iCloud",
                    .domains = kAppleDomains,
                    .smtp = kAppleSmtp,
                    .pop3 = {},
                    .logins = kAppPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "iCloud Mail has no POP3 (only IMAP and SMTP): mail can be sent, not fetched"},
    ProviderProfile{.name = "Fastmail",
                    .domains = kFastmailDomains,
                    .smtp = kFastmailSmtp,
                    .pop3 = kFastmailPop3,
                    .logins = kAppPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "an app password from the account's settings"},
    ProviderProfile{.name = "GMX",
                    .domains = kGmxDomains,
                    .smtp = kGmxSmtp,
                    .pop3 = kGmxPop3,
                    .logins = kPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "POP3 must be switched on in the account's settings"},
    ProviderProfile{.name = "WEB.DE",
                    .domains = kWebDeDomains,
                    .smtp = kWebDeSmtp,
                    .pop3 = kWebDePop3,
                    .logins = kPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "POP3 must be switched on in the account's settings"},
    ProviderProfile{.name = "Zoho Mail",
                    .domains = kZohoDomains,
                    .smtp = kZohoSmtp,
                    .pop3 = kZohoPop3,
                    .logins = {.password = true, .appPassword = true, .oauth2 = false},
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "POP3 must be switched on in the account's settings"},
    ProviderProfile{.name = "Yandex",
                    .domains = kYandexDomains,
                    .smtp = kYandexSmtp,
                    .pop3 = kYandexPop3,
                    .logins = kAppPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "an app password from the account's security settings"},
    ProviderProfile{.name = "Mail.ru",
                    .domains = kMailRuDomains,
                    .smtp = kMailRuSmtp,
                    .pop3 = kMailRuPop3,
                    .logins = kAppPasswords,
                    .oauth2 = {},
                    .smtpMechanisms = {},
                    .note = "a password for external applications from the account's security settings"},
};

bool SameWithoutCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view WithoutTrailingSlash(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// The issuer's scheme and host in any case, its path as it stands.
bool SameIssuer(std::string_view a, std::string_view b) {
    a = WithoutTrailingSlash(a);
    b = WithoutTrailingSlash(b);
    const std::size_t pathA = a.find('/', a.find("://") == std::string_view::npos ? 0 : a.find("://") + 3);
    const std::size_t pathB = b.find('/', b.find("://") == std::string_view::npos ? 0 : b.find("://") + 3);
    return SameWithoutCase(a.substr(0, pathA), b.substr(0, pathB)) &&
           (pathA == std::string_view::npos ? std::string_view() : a.substr(pathA)) ==
               (pathB == std::string_view::npos ? std::string_view() : b.substr(pathB));
}

// A tenant as it may stand in an issuer's path: one segment of letters, digits, "-", "." and
// "_" (a GUID, or a domain such as contoso.onmicrosoft.com).
bool IsTenant(std::string_view tenant) {
    if (tenant.empty() || tenant.size() > 255) return false;
    for (const char c : tenant)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

}  // namespace

std::optional<std::string_view> TenantIn(std::string_view issuer, std::string_view issuerTemplate) {
    constexpr std::string_view kPlaceholder = "{tenantid}";
    const std::size_t at = issuerTemplate.find(kPlaceholder);
    if (at == std::string_view::npos) return std::nullopt;
    issuer = WithoutTrailingSlash(issuer);
    const std::string_view before = issuerTemplate.substr(0, at);
    const std::string_view after = WithoutTrailingSlash(issuerTemplate.substr(at + kPlaceholder.size()));
    if (issuer.size() <= before.size() + after.size()) return std::nullopt;
    if (!SameWithoutCase(issuer.substr(0, before.size()), before)) return std::nullopt;
    if (issuer.substr(issuer.size() - after.size()) != after) return std::nullopt;
    const std::string_view tenant = issuer.substr(before.size(), issuer.size() - before.size() - after.size());
    if (!IsTenant(tenant)) return std::nullopt;
    return tenant;
}

bool ProviderProfile::SmtpOffers(std::string_view mechanism) const {
    if (smtpMechanisms.empty()) return true;
    for (const std::string_view offered : smtpMechanisms)
        if (SameWithoutCase(offered, mechanism)) return true;
    return false;
}

std::span<const ProviderProfile> Providers() { return kProviders; }

const ProviderProfile* FindProvider(std::string_view addressOrDomain) {
    const std::size_t at = addressOrDomain.rfind('@');
    std::string_view domain = at == std::string_view::npos ? addressOrDomain : addressOrDomain.substr(at + 1);
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty()) return nullptr;
    for (const ProviderProfile& profile : kProviders)
        for (const std::string_view served : profile.domains)
            if (SameWithoutCase(served, domain)) return &profile;
    return nullptr;
}

const ProviderProfile* FindProviderByIssuer(std::string_view issuer) {
    for (const ProviderProfile& profile : kProviders) {
        if (!profile.HasOAuth2()) continue;
        if (SameIssuer(profile.oauth2.issuer, issuer)) return &profile;
    }
    for (const ProviderProfile& profile : kProviders) {
        if (!profile.HasOAuth2()) continue;
        for (const std::string_view other : profile.oauth2.otherIssuers)
            if (SameIssuer(other, issuer)) return &profile;
        if (TenantIn(issuer, profile.oauth2.issuerTemplate)) return &profile;
    }
    return nullptr;
}

}  // namespace tessaline::discovery
