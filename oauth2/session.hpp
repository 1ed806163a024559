#pragma once
// What a mail host does with OAuth 2.0: sign an account in once (the device grant or the
// browser with PKCE), keep its refresh token, and get access tokens from it for each SendMail
// and GetMail (Options::oauth2Token); sign out again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "oauth2/browser_grant.hpp"
#include "oauth2/device_grant.hpp"
#include "oauth2/server.hpp"
#include "oauth2/token_store.hpp"

namespace tessaline::oauth2 {

// "openid offline_access" and the provider's mail scope where one is named (Google's
// "https://mail.google.com/", say): offline_access is what brings a refresh token.
std::string ScopeFor(const std::string& mailScope);

enum class Flow { device, browser };

struct LoginOptions {
    Flow flow = Flow::browser;
    DeviceGrantOptions device;
    BrowserGrantOptions browser;
};

// Signs the account in and keeps the refresh token; where it went. Failure::refused where the
// server handed out no refresh token (offline_access not granted).
Kept Login(const SignIn& signIn, const LoginOptions& options, TokenStore& store, const Connection& connection);

struct Logout {
    bool removed = false;    // a token was kept and is gone
    std::string revocation;  // "" revoked (or nothing to revoke at), else why not
};

// Forgets the account's refresh token, after asking the server to revoke it where it can (a
// revocation that fails still forgets it).
Logout SignOut(const SignIn& signIn, TokenStore& store, const Connection& connection);

// True where an access token that expires at `expiry` should be refreshed at `now`: there is
// none, it has expired, or it expires within a minute (a conversation started now must not
// present a token that dies on the way).
bool NeedsRefresh(const std::optional<std::chrono::steady_clock::time_point>& expiry,
                  std::chrono::steady_clock::time_point now);

// Access tokens for one sign-in, refreshed with the kept refresh token as they expire and held
// in memory only. A new refresh token from the server (rotation) is kept at once: the old one
// no longer works. Not thread-safe: one host thread asks.
class AccessTokens {
public:
    AccessTokens(SignIn signIn, TokenStore store, Connection connection);

    // A token that lives for another minute at least; throws Failure (usage: no sign-in kept;
    // refused: the server no longer takes it).
    std::string Get();

    // Called after a rotated refresh token was kept, with where it went and the store (which
    // says why the keyring did not take it).
    std::function<void(Kept, const TokenStore&)> stored;

private:
    SignIn signIn_;
    TokenStore store_;
    Connection connection_;
    std::optional<ServerMetadata> server_;
    std::string accessToken_;
    std::optional<std::chrono::steady_clock::time_point> expiry_;
};

// The message for an address with no sign-in kept, naming the command that makes one.
std::string NotSignedIn(const std::string& address);

}  // namespace tessaline::oauth2
