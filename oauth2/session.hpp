#pragma once
// What a mail host does with OAuth 2.0: sign an account in once (the device grant or the
// browser with PKCE), keep its refresh token, and get access tokens from it for each SendMail
// and GetMail (Options::oauth2Token); sign out again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oauth2/browser_grant.hpp"
#include "oauth2/device_grant.hpp"
#include "oauth2/server.hpp"
#include "oauth2/token_store.hpp"

namespace tessaline::oauth2 {

// "openid offline_access" and the provider's mail scope where one is named: offline_access is
// what brings a refresh token. Where the issuer is that of a provider in the table that refuses
// that scope (Google: its refresh token comes with access_type=offline instead), "openid" and
// the mail scope alone; offline_access is never named twice.
std::string ScopeFor(const std::string& mailScope, const std::string& issuer = "");

// The mail scope of the provider whose issuer this is, from the table; "" for an issuer the
// table does not know.
std::string MailScopeOf(const std::string& issuer);

// What the authorization request at this issuer carries besides the standard fields, from the
// table (Google: access_type=offline and prompt=consent); none for an issuer it does not know.
std::vector<std::pair<std::string, std::string>> AuthorizationParametersFor(const std::string& issuer);

enum class Flow { device, browser };

struct LoginOptions {
    Flow flow = Flow::browser;
    DeviceGrantOptions device;
    BrowserGrantOptions browser;
};

// Signs the account in and keeps the refresh token; where it went. Failure::refused where the
// server handed out no refresh token (offline_access not granted). For a provider in the table
// its ways are followed: the scope without offline_access where it refuses that, its own
// authorization parameters where the options name none, the client secret with each request;
// a device flow it refuses for mail (Google) ends at once with Failure::usage, before anything
// is asked of the network.
Kept Login(const SignIn& signIn, const LoginOptions& options, TokenStore& store, const Connection& connection);

struct Logout {
    bool removed = false;    // a token was kept and is gone
    std::string revocation;  // "" revoked (or nothing to revoke at), else why not
};

// Forgets the account's refresh token, after asking the server to revoke it where it can (a
// revocation that fails still forgets it).
Logout SignOut(const SignIn& signIn, TokenStore& store, const Connection& connection);

// Expiry is on the wall clock: a steady clock stands still while the machine sleeps, so a token
// fetched before a night's suspend would look fresh in the morning.
using WallClock = std::chrono::system_clock;

// True where an access token that expires at `expiry` should be refreshed at `now`: there is
// none, it has expired, or it expires within a minute (a conversation started now must not
// present a token that dies on the way).
bool NeedsRefresh(const std::optional<WallClock::time_point>& expiry, WallClock::time_point now);

// Access tokens for one sign-in, refreshed with the kept refresh token as they expire and held
// in memory only. Every refresh happens under the account's lock (TokenStore::Lock), shared by
// all the user's processes, with the refresh token read after the lock is taken: another
// process may have rotated it meanwhile. A new refresh token from the server (rotation) is kept
// before the new access token is handed out: the old one no longer works. Get is for one host
// thread; Refused may come from any.
class AccessTokens {
public:
    AccessTokens(SignIn signIn, TokenStore store, Connection connection);

    // A token that lives for another minute at least; throws Failure (usage: no sign-in kept;
    // refused: the server no longer takes it; failed: a rotated refresh token could not be
    // kept, and the store still holds the one before it, which the server may no longer take).
    std::string Get();

    // The mail server refused the token Get gave last (invalid_token, an expired or revoked
    // token): it is dropped, so that the next Get refreshes. A host retries the conversation
    // once with that token; a second refusal is for the user (sign in again), not another try.
    void Refused() { refused_ = true; }

    // When the token Get gave last expires, in seconds since 1970 (the wall clock); nullopt
    // before the first Get or once Refused.
    std::optional<std::int64_t> ExpiresAt() const;

    // Called after a rotated refresh token was kept, with where it went and the store (which
    // says why the keyring did not take it).
    std::function<void(Kept, const TokenStore&)> stored;
    // The clock expiry is judged by; a test may set its own.
    std::function<WallClock::time_point()> clock = [] { return WallClock::now(); };

private:
    // Under the lock: the refresh token to use now, the one that a failed save left in memory
    // first (where it can be kept at last).
    std::string CurrentRefreshToken();
    void Keep(const std::string& refreshToken);

    SignIn signIn_;
    TokenStore store_;
    Connection connection_;
    std::optional<ServerMetadata> server_;
    std::string accessToken_;
    std::optional<std::int64_t> expiresAt_;  // seconds since 1970
    std::optional<std::int64_t> obtainedAt_;
    // A rotated refresh token the store did not take: the one the server now knows.
    std::optional<std::string> unkept_;
    std::atomic<bool> refused_{false};
};

// Whether a conversation's failure (an outcome's message, or an Error's, of code
// Errc::server_refused) is the mail server refusing the OAuth 2.0 token as invalid (invalid_token,
// XOAUTH2's 401), which a freshly refreshed token may pass; not for insufficient_scope, which
// a new token of the same sign-in would meet again.
bool RefusedAsInvalid(std::string_view message);

// The message for an address with no sign-in kept, naming the command that makes one.
std::string NotSignedIn(const std::string& address);

}  // namespace tessaline::oauth2
