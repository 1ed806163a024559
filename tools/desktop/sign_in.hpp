#pragma once
// The desktop's OAuth 2.0 sign-in: what the settings hold for it, the browser sign-in on a
// thread of its own (the window goes on meanwhile), and access tokens for the control from
// the refresh token it kept, as the command-line tool's --oauth2 does.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "oauth2/session.hpp"

namespace tessaline::desktop {

// Saved with the other settings. With `use` on, both protocols log in with OAuth 2.0 tokens
// for the address typed in the window.
struct OAuthSettings {
    bool use = false;
    QString issuer;
    QString clientId;
    QString scope;  // the provider's mail scope; "openid offline_access" come with it
};

// The sign-in for `address` under `settings`, its issuer's certificate checked against caFile.
oauth2::SignIn SignInFor(const OAuthSettings& settings, const std::string& address, const std::string& caFile);

// Signs in through the browser (xdg-open and a loopback listener) on a thread of its own and
// keeps the refresh token. `progress` and `done` are called on the thread of `receiver`, and
// only while it exists; `done` gets whether it worked and what to show.
void StartSignIn(const oauth2::SignIn& signIn, QObject* receiver, std::function<void(const QString&)> progress,
                 std::function<void(bool signedIn, const QString& message)> done);

// Access tokens per sign-in for the control's Options::oauth2Token, refreshed as they expire. A
// missing or refused sign-in is a tessaline::Error that says to sign in in the settings.
class DesktopTokens {
public:
    std::string Get(const oauth2::SignIn& signIn);

private:
    std::map<std::string, std::unique_ptr<oauth2::AccessTokens>> tokens_;
};

}  // namespace tessaline::desktop
