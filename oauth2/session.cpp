#include "oauth2/session.hpp"

#include "oauth2/cancel.hpp"
#include "oauth2/failure.hpp"

namespace tessaline::oauth2 {

std::string ScopeFor(const std::string& mailScope) {
    return mailScope.empty() ? "openid offline_access" : "openid offline_access " + mailScope;
}

Kept Login(const SignIn& signIn, const LoginOptions& options, TokenStore& store, const Connection& connection) {
    const ServerMetadata server = DiscoverServer(signIn.account.issuer, connection);
    const Tokens tokens = options.flow == Flow::device
                              ? DeviceGrant(server, signIn.account.clientId, signIn.scope, connection, options.device)
                              : BrowserGrant(server, signIn.account.clientId, signIn.scope, connection, options.browser);
    if (tokens.refreshToken.empty())
        throw Failure(Failure::Kind::refused, signIn.account.issuer +
                                                  " signed you in but handed out no refresh token (offline_access was "
                                                  "not granted): nothing was kept");
    // A sign-in called off while its code was being exchanged keeps nothing either.
    if (options.browser.cancel) options.browser.cancel->ThrowIfCancelled();
    return store.Save(signIn, tokens.refreshToken);
}

Logout SignOut(const SignIn& signIn, TokenStore& store, const Connection& connection) {
    Logout done;
    // A token kept in a file while the keyring was locked leaves an older one in the keyring:
    // each is a live grant, and each is revoked before both are forgotten.
    const std::vector<std::string> tokens = store.RefreshTokens(signIn.account);
    if (!tokens.empty()) {
        try {
            const ServerMetadata server = DiscoverServer(signIn.account.issuer, connection);
            for (const std::string& token : tokens) {
                const std::string why = Revoke(server, signIn.account.clientId, token, connection);
                if (done.revocation.empty()) done.revocation = why;
            }
        } catch (const Failure& e) {
            done.revocation = e.what();
        }
    }
    done.removed = store.Remove(signIn.account);
    return done;
}

bool NeedsRefresh(const std::optional<std::chrono::steady_clock::time_point>& expiry,
                  std::chrono::steady_clock::time_point now) {
    constexpr auto kMargin = std::chrono::minutes(1);
    return !expiry || now + kMargin >= *expiry;
}

AccessTokens::AccessTokens(SignIn signIn, TokenStore store, Connection connection)
    : signIn_(std::move(signIn)), store_(std::move(store)), connection_(std::move(connection)) {}

std::string AccessTokens::Get() {
    const auto now = std::chrono::steady_clock::now();
    if (!accessToken_.empty() && !NeedsRefresh(expiry_, now)) return accessToken_;
    // Read anew each time: another process may have rotated it since.
    const std::optional<std::string> refreshToken = store_.RefreshToken(signIn_.account);
    if (!refreshToken) throw Failure(Failure::Kind::usage, NotSignedIn(signIn_.account.address));
    if (!server_) server_ = DiscoverServer(signIn_.account.issuer, connection_);
    const Tokens tokens = Refresh(*server_, signIn_.account.clientId, *refreshToken, connection_);
    if (!tokens.refreshToken.empty() && tokens.refreshToken != *refreshToken) {
        const Kept where = store_.Save(signIn_, tokens.refreshToken);
        if (stored) stored(where, store_);
    }
    accessToken_ = tokens.accessToken;
    // A token whose lifetime the server did not give serves this one conversation.
    if (tokens.expiresIn > std::chrono::seconds(0)) {
        expiry_ = now + tokens.expiresIn;
    } else {
        expiry_ = now;
    }
    return accessToken_;
}

std::string NotSignedIn(const std::string& address) {
    return "no OAuth 2.0 sign-in is kept for " + address + ": run tessaline oauth2 login --address " + address +
           " --issuer URL --client-id ID";
}

}  // namespace tessaline::oauth2
