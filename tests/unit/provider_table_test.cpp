// The table of known providers: found by address, domain and issuer, and the facts the sign-in
// and discovery rely on.

#include <gtest/gtest.h>

#include <string>

#include "discovery/provider_table.hpp"

namespace tessaline::discovery {
namespace {

std::string NameFor(std::string_view addressOrDomain) {
    const ProviderProfile* profile = FindProvider(addressOrDomain);
    return profile ? std::string(profile->name) : "none";
}

TEST(ProviderTable, FindsByAddressOrDomainInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"alice@gmail.com", "Google"},      {"Alice@GoogleMail.COM", "Google"},  {"gmail.com.", "Google"},
        {"bob@hotmail.com", "Microsoft"},   {"live.com", "Microsoft"},           {"x@outlook.com", "Microsoft"},
        {"a@yahoo.com", "Yahoo"},           {"a@me.com", "iCloud"},              {"a@icloud.com", "iCloud"},
        {"a@fastmail.com", "Fastmail"},     {"a@gmx.de", "GMX"},                 {"a@gmx.net", "GMX"},
        {"a@web.de", "WEB.DE"},             {"a@zoho.com", "Zoho Mail"},         {"a@yandex.ru", "Yandex"},
        {"a@yandex.com", "Yandex"},         {"a@mail.ru", "Mail.ru"},
        // The domain after the last "@" counts, whole: no suffix, no prefix, no subdomain.
        {"\"a@gmail.com\"@example.org", "none"}, {"a@evilgmail.com", "none"}, {"a@gmail.com.evil", "none"},
        {"a@mail.gmail.com", "none"},       {"a@", "none"},                      {"", "none"},
        {".", "none"}};
    for (const auto& [query, name] : cases) EXPECT_EQ(NameFor(query), name) << query;
}

TEST(ProviderTable, ProfilesHoldTheFactsTheSignInNeeds) {
    const ProviderProfile& google = *FindProvider("gmail.com");
    EXPECT_EQ(google.oauth2.issuer, "https://accounts.google.com");
    EXPECT_EQ(google.oauth2.scope, "https://mail.google.com/");
    EXPECT_FALSE(google.oauth2.offlineAccessScope);
    EXPECT_TRUE(google.oauth2.clientSecret);
    EXPECT_FALSE(google.oauth2.deviceFlowForMail);
    ASSERT_EQ(google.pop3.size(), 1u);
    EXPECT_EQ(google.pop3[0].host, "pop.gmail.com");
    EXPECT_EQ(google.pop3[0].port, 995);
    EXPECT_EQ(google.pop3[0].security, Security::implicit_tls);

    const ProviderProfile& microsoft = *FindProvider("outlook.com");
    EXPECT_EQ(microsoft.oauth2.issuer, "https://login.microsoftonline.com/common/v2.0");
    EXPECT_EQ(microsoft.oauth2.scope, "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send "
                                      "offline_access");
    EXPECT_EQ(microsoft.oauth2.issuerTemplate, "https://login.microsoftonline.com/{tenantid}/v2.0");
    EXPECT_TRUE(microsoft.oauth2.authorizationParameters.empty());
    // Its SMTP names LOGIN and XOAUTH2 alone.
    EXPECT_TRUE(microsoft.SmtpOffers("xoauth2"));
    EXPECT_FALSE(microsoft.SmtpOffers("OAUTHBEARER"));
    EXPECT_FALSE(microsoft.SmtpOffers("PLAIN"));
    for (const ProviderServer& server : microsoft.smtp) EXPECT_EQ(server.security, Security::starttls) << server.host;

    const ProviderProfile& icloud = *FindProvider("icloud.com");
    EXPECT_FALSE(icloud.HasPop3());
    EXPECT_NE(icloud.note.find("no POP3"), std::string_view::npos);
    EXPECT_FALSE(icloud.HasOAuth2());
    ASSERT_FALSE(icloud.smtp.empty());
    EXPECT_TRUE(FindProvider("yahoo.com")->SmtpOffers("ANYTHING"));  // unknown: not ruled out

    // Every profile but iCloud fetches mail, and every one sends it over TLS.
    for (const ProviderProfile& profile : Providers()) {
        EXPECT_FALSE(profile.smtp.empty()) << profile.name;
        EXPECT_EQ(profile.HasPop3(), profile.name != "iCloud") << profile.name;
        for (const auto* servers : {&profile.smtp, &profile.pop3})
            for (const ProviderServer& server : *servers) {
                EXPECT_NE(server.security, Security::none) << server.host;
                EXPECT_NE(server.port, 0) << server.host;
            }
        EXPECT_TRUE(profile.logins.password || profile.logins.appPassword || profile.logins.oauth2) << profile.name;
    }
}

TEST(ProviderTable, FindsByIssuer) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://accounts.google.com", "Google"},
        {"https://accounts.google.com/", "Google"},
        {"HTTPS://Accounts.Google.com", "Google"},
        {"https://login.microsoftonline.com/common/v2.0", "Microsoft"},
        {"https://login.microsoftonline.com/organizations/v2.0/", "Microsoft"},
        {"https://login.microsoftonline.com/consumers/v2.0", "Microsoft"},
        // A tenant's own issuer (Microsoft 365 accounts at domains of their own).
        {"https://login.microsoftonline.com/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0", "Microsoft"},
        {"https://login.microsoftonline.com/contoso.onmicrosoft.com/v2.0", "Microsoft"},
        // The template itself, another path, another host, a tenant of two segments.
        {"https://login.microsoftonline.com/{tenantid}/v2.0", "none"},
        {"https://login.microsoftonline.com/common/oauth2/v2.0", "none"},
        {"https://login.microsoftonline.com.evil.example/common/v2.0", "none"},
        {"https://login.microsoftonline.com/a/b/v2.0", "none"},
        {"https://accounts.google.com/o", "none"},
        {"https://id.example", "none"}};
    for (const auto& [issuer, name] : cases) {
        const ProviderProfile* profile = FindProviderByIssuer(issuer);
        EXPECT_EQ(profile ? std::string(profile->name) : "none", name) << issuer;
    }
}

TEST(ProviderTable, TenantInTemplate) {
    constexpr std::string_view kTemplate = "https://login.microsoftonline.com/{tenantid}/v2.0";
    EXPECT_EQ(TenantIn("https://login.microsoftonline.com/9188040d-6c67-4c5b-b112-36a304b66dad/v2.0", kTemplate),
              kMicrosoftConsumerTenant);
    EXPECT_EQ(TenantIn("https://login.microsoftonline.com/common/v2.0/", kTemplate), "common");
    for (const char* refused : {"https://login.microsoftonline.com//v2.0", "https://login.microsoftonline.com/a/b/v2.0",
                                "https://login.microsoftonline.com/a b/v2.0", "https://login.microsoftonline.com/a/v2.0x",
                                "https://other.example/a/v2.0", "https://login.microsoftonline.com/a/v1.0"})
        EXPECT_EQ(TenantIn(refused, kTemplate), std::nullopt) << refused;
    EXPECT_EQ(TenantIn("https://id.example/a", "https://id.example/a"), std::nullopt);  // no placeholder
}

}  // namespace
}  // namespace tessaline::discovery
