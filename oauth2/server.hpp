#pragma once
// An authorization server as a client sees it: its endpoints, from the issuer's discovery
// document, and the exchanges at its token and revocation endpoints. Every request goes over
// verified HTTPS (oauth2/https.hpp); every answer is read with nlohmann-json.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oauth2/https.hpp"

namespace tessaline::oauth2 {

// How to reach the server: the authorities to trust (empty: the system's) and how long one
// request may take.
struct Connection {
    std::string caFile;
    std::chrono::milliseconds wait{30000};
    // Set and true: a request under way is given up and throws Cancelled (a user calling off a
    // sign-in, a window closing).
    const std::atomic<bool>* stop = nullptr;
};

// The app as the authorization server knows it: its client id and, where the provider gives
// desktop apps one (Google does), the client secret. Such a secret ships with every copy of the
// app, so it proves nothing and is configuration; it still goes into no message. Empty: a public
// client that has none.
struct Client {
    Client(std::string clientId, std::string clientSecret = {})
        : id(std::move(clientId)), secret(std::move(clientSecret)) {}
    Client(const char* clientId) : id(clientId) {}
    std::string id;
    std::string secret;
    // client_id, and client_secret where there is one, added to a request's form.
    void AddTo(std::vector<std::pair<std::string, std::string>>& form) const;
};

struct ServerMetadata {
    std::string issuer;  // the one asked for
    // Where the document named the provider's multi-tenant template instead
    // ("https://login.microsoftonline.com/{tenantid}/v2.0" for /common/, /organizations/ and
    // /consumers/): that template, and every issuer a token or a callback names must fit it
    // with a tenant the issuer asked for stands for. Empty otherwise.
    std::string issuerTemplate;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string deviceAuthorizationEndpoint;  // empty where the server has no device grant
    std::string revocationEndpoint;           // empty where tokens cannot be revoked
};

// The discovery document's endpoints. It must name the issuer asked for (so that one server
// cannot speak for another), or, for the multi-tenant issuers of a provider in the table
// (discovery/provider_table.hpp), that provider's template; and give HTTPS endpoints. Otherwise
// Failure says what is wrong.
ServerMetadata ParseMetadata(std::string_view json, const std::string& issuer);

// The issuer's document from /.well-known/openid-configuration, else
// /.well-known/oauth-authorization-server (RFC 8414: inserted before the issuer's path).
ServerMetadata DiscoverServer(const std::string& issuer, const Connection& connection);

struct Tokens {
    std::string accessToken;
    std::string refreshToken;  // empty where the server gave none
    std::chrono::seconds expiresIn{0};  // 0: the server did not say
    std::string scope;
    std::string idToken;  // OpenID Connect's, where the server gave one (for the scope openid)
};

// Whether `claimed` (an id_token's iss, a callback's iss) is the server's issuer: the one asked
// for (a trailing "/" aside), or, where the document named a template, the template with a
// tenant that the issuer asked for stands for (/consumers/: the personal accounts' tenant
// alone; /organizations/: any other; /common/: any), never a name that is no tenant.
bool IsServersIssuer(const ServerMetadata& server, std::string_view claimed);

// Checks an id_token that came with tokens from the token endpoint (over verified HTTPS, which
// vouches for its origin in place of its signature): it must name the server's issuer
// (IsServersIssuer) and the client among its audience. Failure::refused where it does not,
// Failure::failed where it is no JWT; nothing to check without one.
void CheckIdToken(const ServerMetadata& server, const Client& client, const Tokens& tokens);

// What a token endpoint answered: tokens, or its error code (RFC 6749 section 5.2) and text.
struct TokenAnswer {
    bool ok = false;
    Tokens tokens;
    std::string error;
    std::string description;
};

// Reads a token endpoint's answer; one that is neither tokens nor an error is a Failure, and so
// is a token of a type other than Bearer (RFC 6749 section 7.1: a client uses no type it does
// not know) or an access token that is no bearer token (RFC 6750's b64token: it goes into SASL
// lines, where a blank, a line end or a control character would change what they say).
// `sent`: the secrets the request carried (a refresh token, a code), which an error that quotes
// them shows as "********". A lifetime beyond ten years counts as ten years.
TokenAnswer ReadTokenAnswer(const HttpsAnswer& answer, const std::string& endpoint,
                            const std::vector<std::string>& sent = {});

// Whether `token` has the form of a bearer token (RFC 6750 section 2.1: letters, digits and
// "-._~+/", then any "=").
bool IsBearerToken(std::string_view token);

// POSTs the form to the token endpoint (or another of the server's endpoints).
HttpsAnswer PostForm(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields,
                     const Connection& connection);

// A new access token for the refresh token. The server may hand out a new refresh token with
// it (rotation): the caller must keep that one from now on. Failure::refused where the server no
// longer takes the refresh token (expired, revoked: invalid_grant).
Tokens Refresh(const ServerMetadata& server, const Client& client, const std::string& refreshToken,
               const Connection& connection);

// Asks the server to revoke the refresh token (RFC 7009). "" when done, else why not; a server
// without a revocation endpoint is "" too, with nothing done.
std::string Revoke(const ServerMetadata& server, const Client& client, const std::string& refreshToken,
                   const Connection& connection);

// Server-given text, fit for a message: control characters gone, at most 300 bytes.
std::string Printable(std::string_view text);

}  // namespace tessaline::oauth2
