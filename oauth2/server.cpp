/*
 * Turns an issuer's address into checked endpoints and turns the answers of those endpoints into
 * tokens, an error or a Failure. Discovery fetches the document and hands it to the parser, and
 * the resulting ServerMetadata is passed to each later exchange. A refresh posts a form, reads the
 * answer with the secrets it sent masked, and returns tokens once their id_token has passed the
 * issuer and audience checks. The functions share no state: what they need arrives as arguments.
 * JSON is parsed with exceptions off, so malformed text shows up as a value that is no object.
 */
#include "oauth2/server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "discovery/provider_table.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/url.hpp"

namespace tessaline::oauth2 {
namespace {

using Json = nlohmann::json;

// A missing member and one of another type both give "", so callers treat a number or null in a
// string's place as if the field were absent.
std::string StringField(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string WithoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The two places a discovery document may be: OpenID Connect's after the issuer, RFC 8414's
// between the host and the issuer's path.
std::vector<std::string> DiscoveryUrls(const std::string& issuer) {
    const std::string base = WithoutTrailingSlash(issuer);
    // The search starts behind the scheme so that its own two slashes don't count as the path.
    // Without a path it gives npos, and the origin is then the whole base.
    const std::size_t pathStart = base.find('/', std::string_view("https://").size());
    const std::string origin = base.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "" : base.substr(pathStart);
    return {base + "/.well-known/openid-configuration", origin + "/.well-known/oauth-authorization-server" + path};
}

Failure NoAnswer(const std::string& url, const HttpsAnswer& answer) {
    return Failure(Failure::Kind::network, "no answer from " + url + ": " + answer.error);
}

// The template that a provider's multi-tenant issuer publishes in place of itself, where
// `named` is that template and `asked` one of the provider's own issuers in the table (not a
// tenant's, whose document names the tenant's issuer exactly); "" otherwise.
std::string AcceptedTemplate(const std::string& asked, const std::string& named) {
    const discovery::ProviderProfile* profile = discovery::FindProviderByIssuer(asked);
    // The template must match to the letter. The test for an empty one also stops a document that
    // names no issuer from matching a provider that has no template.
    if (!profile || profile->oauth2.issuerTemplate.empty() || named != profile->oauth2.issuerTemplate) return "";
    const std::string wanted = WithoutTrailingSlash(asked);
    bool providers = WithoutTrailingSlash(std::string(profile->oauth2.issuer)) == wanted;
    for (const std::string_view other : profile->oauth2.otherIssuers)
        providers = providers || WithoutTrailingSlash(std::string(other)) == wanted;
    return providers ? named : "";
}

bool SameWithoutCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal with three iterators reads as much of `b` as
    // `a` is long. The casts matter as std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Base64url without padding, as a JWT's parts are; nullopt for anything else.
std::optional<std::string> FromBase64Url(std::string_view text) {
    // EVP_DecodeBlock reads the standard alphabet with padding, so the two URL characters are
    // swapped back and the "=" restored. A "+", "/" or "=" already in the input is refused by the
    // loop.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // Four characters carry three bytes; a single one left over holds 6 bits, less than a byte, so
    // no valid text has that length.
    if (standard.size() % 4 == 1) return std::nullopt;
    // 43 characters leave 3 over, so one "=" is added; 44 characters decode to 33 bytes.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes, so they are cut off here: 33 less 1 gives
    // the 32 bytes that were encoded.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

}  // namespace

void Client::AddTo(std::vector<std::pair<std::string, std::string>>& form) const {
    form.emplace_back("client_id", id);
    if (!secret.empty()) form.emplace_back("client_secret", secret);
}

bool IsServersIssuer(const ServerMetadata& server, std::string_view claimed) {
    // Without a template the claimed name must equal the issuer, or else be one of those the
    // provider's table entry lists for its id_tokens; that list is compared exactly, trailing
    // slash included.
    if (server.issuerTemplate.empty()) {
        if (WithoutTrailingSlash(std::string(claimed)) == WithoutTrailingSlash(server.issuer)) return true;
        const discovery::ProviderProfile* profile = discovery::FindProviderByIssuer(server.issuer);
        return profile && std::find(profile->oauth2.idTokenIssuers.begin(), profile->oauth2.idTokenIssuers.end(), claimed) !=
                              profile->oauth2.idTokenIssuers.end();
    }
    const std::optional<std::string_view> tenant = discovery::TenantIn(claimed, server.issuerTemplate);
    const std::optional<std::string_view> asked = discovery::TenantIn(server.issuer, server.issuerTemplate);
    // Either name not fitting the template ends it here, so both tenants can be dereferenced
    // below.
    if (!tenant || !asked) return false;
    // The three names stand for tenants; none of them is one.
    for (const std::string_view placeholder : {"common", "organizations", "consumers"})
        if (SameWithoutCase(*tenant, placeholder)) return false;
    // The personal accounts' tenant divides the cases: with "organizations" asked for, a token
    // from that tenant is refused and one from another tenant accepted, while "consumers" turns
    // both answers round.
    const bool personal = SameWithoutCase(*tenant, discovery::kMicrosoftConsumerTenant);
    if (SameWithoutCase(*asked, "consumers")) return personal;
    if (SameWithoutCase(*asked, "organizations")) return !personal;
    // An asked tenant other than the three names is matched by nothing here, so the answer is no.
    return SameWithoutCase(*asked, "common");
}

void CheckIdToken(const ServerMetadata& server, const Client& client, const Tokens& tokens) {
    if (tokens.idToken.empty()) return;
    const std::string& jwt = tokens.idToken;
    // For "aa.bb.cc" the dots are at 2 and 5, and the payload is the 2 characters from 3. With
    // fewer than two dots `second` is npos and there is no payload.
    const std::size_t first = jwt.find('.'), second = first == std::string::npos ? first : jwt.find('.', first + 1);
    const std::optional<std::string> payload =
        second == std::string::npos ? std::nullopt : FromBase64Url(std::string_view(jwt).substr(first + 1, second - first - 1));
    // A missing payload gives a null value and broken JSON a discarded one; neither is an object,
    // so the one test below catches both.
    const Json claims = payload ? Json::parse(*payload, nullptr, false) : Json();
    if (!claims.is_object()) throw Failure(Failure::Kind::failed, server.issuer + " answered with an id_token that is no JWT");
    const std::string issuer = StringField(claims, "iss");
    if (!IsServersIssuer(server, issuer))
        throw Failure(Failure::Kind::refused, "the tokens from " + server.issuer + " were issued by \"" + Printable(issuer) +
                                                  "\", not by the issuer signed in at: they are not used");
    // A token carries the tenant twice at Microsoft: in its issuer and as "tid".
    const std::string tid = StringField(claims, "tid");
    // The issuer has passed IsServersIssuer by now, so with a template it does contain a tenant. A
    // token without "tid" is accepted on its issuer alone.
    if (!server.issuerTemplate.empty() && !tid.empty() &&
        !SameWithoutCase(tid, discovery::TenantIn(issuer, server.issuerTemplate).value_or("")))
        throw Failure(Failure::Kind::refused, "the tokens from " + server.issuer + " name two tenants: they are not used");
    // "aud" may be one string or an array of them; in an array one match is enough. Where it is
    // missing or of another type, `ours` stays false and the tokens are refused.
    const auto audience = claims.find("aud");
    bool ours = false;
    if (audience != claims.end() && audience->is_string()) ours = audience->get<std::string>() == client.id;
    if (audience != claims.end() && audience->is_array())
        for (const Json& one : *audience) ours = ours || (one.is_string() && one.get<std::string>() == client.id);
    if (!ours)
        throw Failure(Failure::Kind::refused, "the tokens from " + server.issuer +
                                                  " were issued for another app than this client id: they are not used");
}

// Server-given text made printable, with every secret the request sent shown as "********".
// The control characters go first (a tab where a secret had a blank would hide it), and each
// search goes on after the mask it put in, which may itself hold the secret.
std::string MaskedIn(std::string_view text, const std::vector<std::string>& secrets) {
    // Each control character becomes one blank, so lengths stay the same. Text and secrets go
    // through the same change, or a secret with a control character in it would no longer be
    // found.
    auto blanked = [](std::string_view from) {
        std::string out(from);
        for (char& c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        return out;
    };
    std::string out = blanked(text);
    for (const std::string& raw : secrets) {
        const std::string secret = blanked(raw);
        // An empty secret, as a public client has, would be found at every position; this skips it
        // along with other very short ones.
        if (secret.size() < 4) continue;
        // The 8 is the length of the mask and must change with it. Searching from `at` again would
        // find a secret such as "****" inside its own mask without end.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 8))
            out.replace(at, secret.size(), "********");
    }
    // The cut to 300 bytes comes after the masking: done first, it could split a secret, and the
    // part left would no longer match.
    return Printable(out);
}

std::string Printable(std::string_view text) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, aren't taken for
    // negative values and blanked as control characters.
    for (const unsigned char c : text.substr(0, 300)) out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    return out;
}

ServerMetadata ParseMetadata(std::string_view json, const std::string& issuer) {
    const Json document = Json::parse(json, nullptr, false);
    if (!document.is_object()) throw Failure(Failure::Kind::failed, "the discovery document of " + issuer + " is no JSON object");
    ServerMetadata server;
    const std::string named = StringField(document, "issuer");
    // This keeps the document's own spelling, which may differ from the one asked for in trailing
    // slashes. Comparisons with it therefore strip them on both sides.
    server.issuer = named;
    if (WithoutTrailingSlash(named) != WithoutTrailingSlash(issuer)) {
        // A different name is accepted just as the provider's template. The issuer asked for is
        // then kept beside it, because IsServersIssuer reads from it which tenants are allowed.
        server.issuerTemplate = AcceptedTemplate(issuer, named);
        if (server.issuerTemplate.empty())
            throw Failure(Failure::Kind::failed, "the discovery document of " + issuer + " is for another issuer, \"" +
                                                     Printable(named) + "\"");
        server.issuer = issuer;
    }
    server.authorizationEndpoint = StringField(document, "authorization_endpoint");
    server.tokenEndpoint = StringField(document, "token_endpoint");
    server.deviceAuthorizationEndpoint = StringField(document, "device_authorization_endpoint");
    server.revocationEndpoint = StringField(document, "revocation_endpoint");
    // Of the four endpoints this one alone is required; the others stay "" when absent, and
    // Revoke, for one, tests for that.
    if (server.tokenEndpoint.empty())
        throw Failure(Failure::Kind::failed, "the discovery document of " + issuer + " names no token_endpoint");
    // Codes, refresh tokens and client secrets are sent to these addresses, so one that is not
    // HTTPS rejects the whole document, even if the caller would not use that endpoint.
    for (const std::string* endpoint : {&server.authorizationEndpoint, &server.tokenEndpoint,
                                        &server.deviceAuthorizationEndpoint, &server.revocationEndpoint}) {
        if (!endpoint->empty() && !IsHttpsUrl(*endpoint))
            throw Failure(Failure::Kind::failed, "the discovery document of " + issuer +
                                                     " names an endpoint that is no HTTPS address: \"" +
                                                     Printable(*endpoint) + "\"");
    }
    return server;
}

ServerMetadata DiscoverServer(const std::string& issuer, const Connection& connection) {
    if (!IsHttpsUrl(issuer)) throw Failure(Failure::Kind::usage, "the issuer must be an https:// address, not \"" + issuer + "\"");
    std::string tried;
    for (const std::string& url : DiscoveryUrls(issuer)) {
        const HttpsAnswer answer = Fetch({url, "", connection.caFile, connection.wait, 256 * 1024, connection.stop});
        // Both addresses are on the same host, so a failure to get an answer ends the search;
        // another HTTP status moves on to the second address.
        if (!answer.answered) throw NoAnswer(url, answer);
        // The first 200 decides: if its document is rejected, the Failure goes to the caller and
        // the second address isn't tried.
        if (answer.status == 200) return ParseMetadata(answer.body, issuer);
        tried += (tried.empty() ? "" : ", ") + url + " (HTTP " + std::to_string(answer.status) + ")";
    }
    throw Failure(Failure::Kind::failed, "no discovery document for " + issuer + ": " + tried);
}

HttpsAnswer PostForm(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields,
                     const Connection& connection) {
    // The answer is returned whatever its status, since an error from a token endpoint comes with
    // a status other than 200 and its body still has to be read.
    return Fetch({endpoint, FormEncode(fields), connection.caFile, connection.wait, 64 * 1024, connection.stop});
}

bool IsBearerToken(std::string_view token) { return text::IsBearerToken(token); }

TokenAnswer ReadTokenAnswer(const HttpsAnswer& answer, const std::string& endpoint, const std::vector<std::string>& sent) {
    if (!answer.answered) throw NoAnswer(endpoint, answer);
    const Json body = Json::parse(answer.body, nullptr, false);
    TokenAnswer read;
    // A 200 is read as tokens and nothing else: one whose body holds just an "error" ends in the
    // Failure for a missing access_token.
    if (body.is_object() && answer.status == 200) {
        read.tokens.accessToken = StringField(body, "access_token");
        read.tokens.refreshToken = StringField(body, "refresh_token");
        read.tokens.scope = StringField(body, "scope");
        read.tokens.idToken = StringField(body, "id_token");
        // A type the server got from somewhere else may quote a secret: masked as the errors are.
        const std::string type = MaskedIn(StringField(body, "token_type"), sent);
        std::string lowerType;
        for (char c : type) lowerType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A missing token_type is let through, while one that is present but no string reads as ""
        // and is refused. The comparison ignores case, so "bearer" and "Bearer" both pass.
        if (body.contains("token_type") && lowerType != "bearer")
            throw Failure(Failure::Kind::failed, endpoint + " answered with a token of type \"" + Printable(type) +
                                                     "\", which this program does not use (only Bearer)");
        constexpr long long kLongest = 10LL * 365 * 24 * 3600;  // far beyond any token's life
        const auto expires = body.find("expires_in");
        // Zero, negative values and strings such as "3600" leave expiresIn at 0, which means the
        // server did not say.
        if (expires != body.end() && expires->is_number_integer() && expires->get<long long>() > 0)
            read.tokens.expiresIn = std::chrono::seconds(std::min(expires->get<long long>(), kLongest));
        else if (expires != body.end() && expires->is_number_float() && expires->get<double>() >= 1)
            read.tokens.expiresIn = std::chrono::seconds(static_cast<long long>(std::min(expires->get<double>(), double(kLongest))));
        if (read.tokens.accessToken.empty())
            throw Failure(Failure::Kind::failed, endpoint + " answered without an access_token");
        if (!IsBearerToken(read.tokens.accessToken))
            throw Failure(Failure::Kind::failed, endpoint + " answered with an access_token that is no bearer token (a "
                                                            "blank, a line end or another character it cannot hold); "
                                                            "it is not used");
        // Set last, after the checks on type and token, so a TokenAnswer with `ok` true has an
        // access token of usable form.
        read.ok = true;
        return read;
    }
    // Reached with a status other than 200. `ok` stays false, and the caller decides what the
    // error code means.
    if (body.is_object() && !StringField(body, "error").empty()) {
        read.error = MaskedIn(StringField(body, "error"), sent);
        read.description = MaskedIn(StringField(body, "error_description"), sent);
        return read;
    }
    throw Failure(Failure::Kind::failed, endpoint + " answered HTTP " + std::to_string(answer.status) + " without a token or an error");
}

Tokens Refresh(const ServerMetadata& server, const Client& client, const std::string& refreshToken,
               const Connection& connection) {
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    client.AddTo(form);
    // The refresh token and client secret are passed along so that an error text quoting either of
    // them is masked before it goes into a message below.
    const TokenAnswer answer = ReadTokenAnswer(PostForm(server.tokenEndpoint, form, connection), server.tokenEndpoint,
                                               {refreshToken, client.secret});
    if (answer.ok) {
        // Runs before the tokens are handed out, so a mismatch throws and the caller gets none of
        // them. Where no new refresh token came, that field is empty and the caller's old one
        // remains the one to keep.
        CheckIdToken(server, client, answer.tokens);
        return answer.tokens;
    }
    const std::string said = answer.error + (answer.description.empty() ? "" : " (" + answer.description + ")");
    // This code alone means the sign-in itself is over, hence `refused`; other errors, such as a
    // wrong client secret, say nothing about the refresh token and are `failed`.
    if (answer.error == "invalid_grant")
        throw Failure(Failure::Kind::refused, server.issuer + " no longer takes the stored sign-in: " + said);
    throw Failure(Failure::Kind::failed, server.issuer + " refused to refresh the access token: " + said);
}

std::string Revoke(const ServerMetadata& server, const Client& client, const std::string& refreshToken,
                   const Connection& connection) {
    if (server.revocationEndpoint.empty()) return "";
    std::vector<std::pair<std::string, std::string>> form = {{"token", refreshToken}, {"token_type_hint", "refresh_token"}};
    client.AddTo(form);
    const HttpsAnswer answer = PostForm(server.revocationEndpoint, form, connection);
    // Unlike in Refresh, a missing answer or a bad status comes back as text instead of a Failure.
    if (!answer.answered) return answer.error;
    if (answer.status != 200) return "HTTP " + std::to_string(answer.status);
    return "";
}

}  // namespace tessaline::oauth2
