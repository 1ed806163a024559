#include "oauth2/session.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "discovery/provider_table.hpp"
#include "oauth2/cancel.hpp"
#include "oauth2/failure.hpp"

namespace tessaline::oauth2 {
namespace {

using discovery::ProviderProfile;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The scope as the provider takes it: without offline_access where the provider refuses it
// (Google answers invalid_scope), each scope once.
std::string ScopeForProvider(const std::string& scope, const ProviderProfile* profile) {
    const bool offlineRefused = profile && !profile->oauth2.offlineAccessScope;
    std::vector<std::string> kept;
    for (const std::string& word : Words(scope)) {
        if (offlineRefused && word == "offline_access") continue;
        if (std::find(kept.begin(), kept.end(), word) == kept.end()) kept.push_back(word);
    }
    std::string joined;
    for (const std::string& word : kept) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

std::vector<std::pair<std::string, std::string>> AuthorizationParameters(const ProviderProfile* profile) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (!profile) return parameters;
    for (const discovery::QueryParameter& parameter : profile->oauth2.authorizationParameters)
        parameters.emplace_back(parameter.name, parameter.value);
    return parameters;
}

Client ClientOf(const SignIn& signIn) { return Client(signIn.account.clientId, signIn.clientSecret); }

std::int64_t SecondsSince1970(WallClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

std::string ScopeFor(const std::string& mailScope, const std::string& issuer) {
    return ScopeForProvider("openid offline_access " + mailScope, discovery::FindProviderByIssuer(issuer));
}

std::vector<std::pair<std::string, std::string>> AuthorizationParametersFor(const std::string& issuer) {
    return AuthorizationParameters(discovery::FindProviderByIssuer(issuer));
}

std::string MailScopeOf(const std::string& issuer) {
    const ProviderProfile* profile = discovery::FindProviderByIssuer(issuer);
    return profile ? std::string(profile->oauth2.scope) : std::string();
}

Kept Login(const SignIn& given, const LoginOptions& options, TokenStore& store, const Connection& connection) {
    const ProviderProfile* profile = discovery::FindProviderByIssuer(given.account.issuer);
    if (options.flow == Flow::device && profile && !profile->oauth2.deviceFlowForMail)
        throw Failure(Failure::Kind::usage, std::string(profile->name) +
                                                " does not allow the device flow for mail (it refuses the mail scope there): "
                                                "sign in with the browser flow instead");
    SignIn signIn = given;
    signIn.scope = ScopeForProvider(given.scope, profile);
    BrowserGrantOptions browser = options.browser;
    if (browser.authorizationParameters.empty()) browser.authorizationParameters = AuthorizationParameters(profile);

    const ServerMetadata server = DiscoverServer(signIn.account.issuer, connection);
    const Client client = ClientOf(signIn);
    const Tokens tokens = options.flow == Flow::device ? DeviceGrant(server, client, signIn.scope, connection, options.device)
                                                       : BrowserGrant(server, client, signIn.scope, connection, browser);
    if (tokens.refreshToken.empty())
        throw Failure(Failure::Kind::refused, signIn.account.issuer +
                                                  " signed you in but handed out no refresh token (" +
                                                  (profile && !profile->oauth2.offlineAccessScope
                                                       ? "offline access was not granted"
                                                       : "offline_access was not granted") +
                                                  "): nothing was kept");
    // A sign-in called off while its code was being exchanged keeps nothing either.
    if (options.browser.cancel) options.browser.cancel->ThrowIfCancelled();
    return store.Save(signIn, tokens.refreshToken);
}

Logout SignOut(const SignIn& signIn, TokenStore& store, const Connection& connection) {
    Logout done;
    // A refresh under way in another process would keep its rotated token after the sign-out.
    const SignInLock lock = store.Lock(signIn.account, connection.wait, connection.stop);
    // A token kept in a file while the keyring was locked leaves an older one in the keyring:
    // each is a live grant, and each is revoked before both are forgotten.
    const std::vector<std::string> tokens = store.RefreshTokens(signIn.account);
    if (!tokens.empty()) {
        try {
            const ServerMetadata server = DiscoverServer(signIn.account.issuer, connection);
            for (const std::string& token : tokens) {
                const std::string why = Revoke(server, ClientOf(signIn), token, connection);
                if (done.revocation.empty()) done.revocation = why;
            }
        } catch (const Failure& e) {
            done.revocation = e.what();
        }
    }
    done.removed = store.Remove(signIn.account);
    return done;
}

bool NeedsRefresh(const std::optional<WallClock::time_point>& expiry, WallClock::time_point now) {
    constexpr auto kMargin = std::chrono::minutes(1);
    return !expiry || now + kMargin >= *expiry;
}

AccessTokens::AccessTokens(SignIn signIn, TokenStore store, Connection connection)
    : signIn_(std::move(signIn)), store_(std::move(store)), connection_(std::move(connection)) {}

std::optional<std::int64_t> AccessTokens::ExpiresAt() const {
    if (accessToken_.empty() || refused_) return std::nullopt;
    return expiresAt_;
}

std::string AccessTokens::CurrentRefreshToken() {
    if (unkept_) {
        Keep(*unkept_);
        return *std::exchange(unkept_, std::nullopt);
    }
    const std::optional<std::string> refreshToken = store_.RefreshToken(signIn_.account);
    if (!refreshToken) throw Failure(Failure::Kind::usage, NotSignedIn(signIn_.account.address));
    return *refreshToken;
}

// Keeps a refresh token the server handed out; where the store will not take it, the token
// stays in memory for the next Get to try again, and the store keeps the one before (a
// replacement that fails leaves the old one as it was).
void AccessTokens::Keep(const std::string& refreshToken) {
    try {
        const Kept where = store_.Save(signIn_, refreshToken);
        if (stored) stored(where, store_);
    } catch (const Failure& e) {
        unkept_ = refreshToken;
        throw Failure(Failure::Kind::failed,
                      std::string("the server replaced the OAuth 2.0 refresh token of ") + signIn_.account.address +
                          ", and the new one could not be kept (" + e.what() +
                          "); the one kept before stays, which the server may no longer take: where the next try "
                          "is refused, sign in again");
    }
}

std::string AccessTokens::Get() {
    const WallClock::time_point now = clock();
    const std::int64_t seconds = SecondsSince1970(now);
    if (refused_.exchange(false)) {
        accessToken_.clear();
        expiresAt_.reset();
    }
    // A clock set back past the moment the token came makes its expiry meaningless.
    const bool clockWentBack = obtainedAt_ && seconds < *obtainedAt_;
    const std::optional<WallClock::time_point> expiry =
        expiresAt_ ? std::optional(WallClock::time_point(std::chrono::seconds(*expiresAt_))) : std::nullopt;
    if (!accessToken_.empty() && !clockWentBack && !NeedsRefresh(expiry, now)) return accessToken_;
    accessToken_.clear();
    expiresAt_.reset();

    const SignInLock lock = store_.Lock(signIn_.account, connection_.wait, connection_.stop);
    // Read under the lock: another process may have rotated it since.
    const std::string refreshToken = CurrentRefreshToken();
    if (!server_) server_ = DiscoverServer(signIn_.account.issuer, connection_);
    const Tokens tokens = Refresh(*server_, ClientOf(signIn_), refreshToken, connection_);
    if (!tokens.refreshToken.empty() && tokens.refreshToken != refreshToken) Keep(tokens.refreshToken);
    accessToken_ = tokens.accessToken;
    obtainedAt_ = seconds;
    // A token whose lifetime the server did not give serves this one conversation.
    expiresAt_ = seconds + (tokens.expiresIn > std::chrono::seconds(0) ? tokens.expiresIn.count() : 0);
    return accessToken_;
}

bool RefusedAsInvalid(std::string_view message) {
    const std::size_t at = message.find("refused the OAuth 2.0 token");
    if (at == std::string_view::npos) return false;
    // "... refused the OAuth 2.0 token (XOAUTH2): 401 (scope mail); 535 ...": the reason follows
    // the mechanism.
    const std::size_t reason = message.find("): ", at);
    if (reason == std::string_view::npos) return false;
    const std::string_view said = message.substr(reason + 3);
    return said.starts_with("invalid_token") || said.starts_with("401");
}

std::string NotSignedIn(const std::string& address) {
    return "no OAuth 2.0 sign-in is kept for " + address + ": run tessaline oauth2 login --address " + address +
           " --issuer URL --client-id ID";
}

}  // namespace tessaline::oauth2
