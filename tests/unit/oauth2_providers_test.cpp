// The sign-in's ways with the providers of the table (discovery/provider_table.hpp): the
// authorization request, the flows a provider refuses, Microsoft's multi-tenant issuers and
// the id_token's issuer, and which refusals of a mail server a fresh token may mend. No
// network: what needs an authorization server runs in tests/integration.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "discovery/provider_table.hpp"
#include "oauth2/browser_grant.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/server.hpp"
#include "oauth2/session.hpp"
#include "oauth2/url.hpp"

namespace tessaline::oauth2 {
namespace {

using namespace std::chrono_literals;

// The authorization request as each provider wants it: Google refuses the scope offline_access
// and gives a refresh token for access_type=offline (prompt=consent, so that a second sign-in
// gets one again); the others get offline_access, named once, and prompt=consent.
TEST(OAuth2Providers, AuthorizationRequestFollowsTheProvider) {
    struct Case {
        std::string issuer, mailScope, scope;
        std::map<std::string, std::string> extra;  // fields beyond the standard ones; "" none
    };
    const std::string microsoftScope = "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
    const Case cases[] = {
        {"https://accounts.google.com", "https://mail.google.com/", "openid https://mail.google.com/",
         {{"access_type", "offline"}, {"prompt", "consent"}}},
        // A scope that names offline_access itself loses it for Google too.
        {"https://accounts.google.com/", "offline_access https://mail.google.com/", "openid https://mail.google.com/",
         {{"access_type", "offline"}, {"prompt", "consent"}}},
        {"https://login.microsoftonline.com/common/v2.0", MailScopeOf("https://login.microsoftonline.com/common/v2.0"),
         "openid offline_access " + microsoftScope, {{"access_type", ""}, {"prompt", "consent"}}},
        {"https://id.example", "mail", "openid offline_access mail", {{"access_type", ""}, {"prompt", "consent"}}},
        {"https://id.example", "", "openid offline_access", {{"access_type", ""}, {"prompt", "consent"}}},
    };
    const ServerMetadata server{"https://id.example", "", "https://id.example/auth?tenant=1", "https://id.example/token", "", ""};
    for (const Case& c : cases) {
        const std::string scope = ScopeFor(c.mailScope, c.issuer);
        EXPECT_EQ(scope, c.scope) << c.issuer;
        const std::string url = AuthorizationUrl(server, "app", scope, "http://127.0.0.1:9/callback", "st", "ch",
                                                 AuthorizationParametersFor(c.issuer));
        ASSERT_TRUE(url.starts_with("https://id.example/auth?tenant=1&")) << url;
        const std::string query = url.substr(url.find('&') + 1);
        const auto fields = ParseForm(query);
        EXPECT_EQ(fields.at("scope"), c.scope);
        EXPECT_EQ(fields.at("code_challenge_method"), "S256");
        for (const auto& [name, value] : c.extra) {
            if (value.empty()) EXPECT_EQ(fields.count(name), 0u) << name << " in " << url;
            else EXPECT_EQ(fields.count(name) ? fields.at(name) : "", value) << url;
        }
        // Each field once: ParseForm keeps the first of two, so count the names themselves.
        std::size_t prompts = 0;
        for (std::size_t at = 0; (at = query.find("prompt=", at)) != std::string::npos; ++at) ++prompts;
        EXPECT_EQ(prompts, 1u) << url;
    }
}

// Google's device grant takes no mail scope: a device sign-in ends before anything is asked of
// the network (the issuer's host does not even resolve here), naming the browser flow.
TEST(OAuth2Providers, DeviceFlowRefusedWhereTheProviderRefusesItForMail) {
    TokenStore store("", false);
    LoginOptions device;
    device.flow = Flow::device;
    const SignIn google{{"https://accounts.google.com", "app", "alice@gmail.com"}, "openid https://mail.google.com/", "", "s3cr3t"};
    try {
        Login(google, device, store, Connection{"", 100ms});
        ADD_FAILURE() << "the device flow went ahead";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind(), Failure::Kind::usage) << e.what();
        EXPECT_NE(std::string(e.what()).find("the browser flow"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
}

// Microsoft's multi-tenant issuers publish a template as their issuer; it is taken for the three
// that stand for many tenants, and each then takes only the tenants it stands for. Any other
// issuer's document must name that issuer.
TEST(OAuth2Providers, MultiTenantIssuerTemplate) {
    const std::string document =
        R"({"issuer":"https://login.microsoftonline.com/{tenantid}/v2.0",)"
        R"("authorization_endpoint":"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",)"
        R"("token_endpoint":"https://login.microsoftonline.com/common/oauth2/v2.0/token"})";
    const std::string base = "https://login.microsoftonline.com/";
    const std::string work = base + "72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
    const std::string personal = base + std::string(discovery::kMicrosoftConsumerTenant) + "/v2.0";
    struct Case {
        std::string asked;
        bool workTaken, personalTaken;
    };
    for (const Case& c : {Case{base + "common/v2.0", true, true}, Case{base + "organizations/v2.0/", true, false},
                          Case{base + "consumers/v2.0", false, true}}) {
        const ServerMetadata server = ParseMetadata(document, c.asked);
        EXPECT_EQ(server.issuer, c.asked);
        EXPECT_EQ(server.issuerTemplate, base + "{tenantid}/v2.0");
        EXPECT_EQ(IsServersIssuer(server, work), c.workTaken) << c.asked;
        EXPECT_EQ(IsServersIssuer(server, personal), c.personalTaken) << c.asked;
        for (const std::string& never : {base + "common/v2.0", base + "{tenantid}/v2.0", base + "a/b/v2.0",
                                         std::string("https://evil.example/") + "72f988bf/v2.0"})
            EXPECT_FALSE(IsServersIssuer(server, never)) << c.asked << " took " << never;
    }
    // A tenant's own issuer, another provider's, or a look-alike host get no template.
    for (const std::string& asked : {work, std::string("https://accounts.google.com"), std::string("https://id.example"),
                                     std::string("https://login.microsoftonline.com.evil.example/common/v2.0")}) {
        try {
            ParseMetadata(document, asked);
            ADD_FAILURE() << asked << " took the template";
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find("another issuer"), std::string::npos) << e.what();
        }
    }
    // Without a template the issuer must match exactly (a trailing "/" aside).
    const ServerMetadata plain = ParseMetadata(R"({"issuer":"https://id.example","token_endpoint":"https://id.example/t"})",
                                               "https://id.example/");
    EXPECT_TRUE(plain.issuerTemplate.empty());
    EXPECT_TRUE(IsServersIssuer(plain, "https://id.example/"));
    EXPECT_FALSE(IsServersIssuer(plain, "https://id.example/other"));
}

std::string Jwt(const std::string& claims) {
    return Base64Url(R"({"alg":"RS256"})") + "." + Base64Url(claims) + ".c2lnbmF0dXJl";
}

// The id_token from the token endpoint must name the issuer (for a template, a tenant the issuer
// stands for, the same as its tid) and the client.
TEST(OAuth2Providers, IdTokenNamesTheIssuerAndTheClient) {
    const std::string base = "https://login.microsoftonline.com/";
    ServerMetadata organizations{base + "organizations/v2.0", base + "{tenantid}/v2.0", "", "https://t.example/token", "", ""};
    const std::string tenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
    const std::string workIssuer = base + tenant + "/v2.0";
    auto check = [](const ServerMetadata& server, const std::string& claims) {
        Tokens tokens;
        tokens.idToken = claims.empty() ? "" : claims == "garbage" ? "no.jwt" : Jwt(claims);
        try {
            CheckIdToken(server, Client("app", "secret"), tokens);
            return std::string("ok");
        } catch (const Failure& e) {
            return std::string(e.kind() == Failure::Kind::refused ? "refused" : "failed");
        }
    };
    EXPECT_EQ(check(organizations, R"({"iss":")" + workIssuer + R"(","aud":"app","tid":")" + tenant + R"("})"), "ok");
    EXPECT_EQ(check(organizations, R"({"iss":")" + workIssuer + R"(","aud":["other","app"]})"), "ok");
    EXPECT_EQ(check(organizations, ""), "ok");  // no id_token: nothing to check
    EXPECT_EQ(check(organizations, R"({"iss":")" + workIssuer + R"(","aud":"app","tid":"another"})"), "refused");
    EXPECT_EQ(check(organizations, R"({"iss":")" + workIssuer + R"(","aud":"other"})"), "refused");
    EXPECT_EQ(check(organizations, R"({"iss":")" + workIssuer + R"("})"), "refused");
    EXPECT_EQ(check(organizations, R"({"iss":")" + base + std::string(discovery::kMicrosoftConsumerTenant) +
                                       R"(/v2.0","aud":"app"})"),
              "refused");
    EXPECT_EQ(check(organizations, "garbage"), "failed");
    const ServerMetadata plain{"https://id.example", "", "", "https://id.example/token", "", ""};
    EXPECT_EQ(check(plain, R"({"iss":"https://id.example","aud":"app"})"), "ok");
    EXPECT_EQ(check(plain, R"({"iss":"https://evil.example","aud":"app"})"), "refused");
    // Google's id_tokens may name its issuer without the scheme; no other issuer gets that.
    const ServerMetadata google{"https://accounts.google.com", "", "", "https://oauth2.googleapis.com/token", "", ""};
    EXPECT_EQ(check(google, R"({"iss":"accounts.google.com","aud":"app"})"), "ok");
    EXPECT_EQ(check(google, R"({"iss":"https://accounts.google.com","aud":"app"})"), "ok");
    EXPECT_EQ(check(plain, R"({"iss":"id.example","aud":"app"})"), "refused");
}

// The reasons a mail server gives for a refused token: only an invalid one is worth a fresh token.
TEST(OAuth2Providers, RefusedAsInvalid) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:25 refused the OAuth 2.0 token (OAUTHBEARER): invalid_token (scope mail); 535 5.7.8 failed", true},
        {"127.0.0.1:25 refused the OAuth 2.0 token (XOAUTH2): 401 (scope mail); 535 5.7.8 failed", true},
        {"pop3 refused the OAuth 2.0 token (XOAUTH2): insufficient_scope (scope mail); -ERR", false},
        {"pop3 refused the OAuth 2.0 token (XOAUTH2): 403 (scope mail); -ERR", false},
        {"535 5.7.8 invalid_token", false},
        {"the server refused the log-in: -ERR [AUTH] Authentication failed.", false}};
    for (const auto& [message, invalid] : cases) EXPECT_EQ(RefusedAsInvalid(message), invalid) << message;
}

}  // namespace
}  // namespace tessaline::oauth2
