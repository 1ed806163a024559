#pragma once
// The desktop's OAuth 2.0 sign-in: what the settings hold for it, the browser sign-in on a
// thread of its own (the window goes on meanwhile, and the user may call it off), and access
// tokens for the control from the refresh token it kept, refreshed on a thread of their own
// before a send or a retrieval starts, as the command-line tool's --oauth2 does.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "oauth2/cancel.hpp"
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

enum class SignInEnd { signedIn, failed, cancelled };

// A browser sign-in (xdg-open and a loopback listener) on a thread of its own that keeps the
// refresh token. `progress` and `done` are called on the thread of `receiver`, and only while
// it exists; `done` gets how it ended and what to show. The thread never outlives the object:
// its destructor cancels the sign-in and joins it. The browser's wait ends at once; a request
// to the server already under way ends within its 30 seconds.
class SignInRun {
public:
    SignInRun(const oauth2::SignIn& signIn, QObject* receiver, std::function<void(const QString&)> progress,
              std::function<void(SignInEnd, const QString& message)> done);
    ~SignInRun();
    SignInRun(const SignInRun&) = delete;
    SignInRun& operator=(const SignInRun&) = delete;

    // Calls the sign-in off: nothing is kept, and `done` says it was cancelled (unless it had
    // already ended otherwise). Returns at once.
    void Cancel() { cancel_.Cancel(); }

private:
    oauth2::Cancellation cancel_;
    std::thread thread_;
};

// Access tokens per sign-in for the control's Options::oauth2Token, refreshed as they expire,
// on a worker thread of their own so that a slow issuer never holds the window. A missing or
// refused sign-in comes back as a message that says to sign in in the settings.
class DesktopTokens {
public:
    DesktopTokens() = default;
    // Ends the worker: a refresh still waiting for the issuer ends within its request's wait;
    // those queued behind it are dropped without their `done`.
    ~DesktopTokens();
    DesktopTokens(const DesktopTokens&) = delete;
    DesktopTokens& operator=(const DesktopTokens&) = delete;

    // Called with the token, or with an empty token and why there is none.
    using Done = std::function<void(const std::string& token, const QString& failure)>;
    // Gets a token for `signIn` on the worker, each request to the issuer bounded by `wait`;
    // `done` runs on the thread of `receiver`, and only while it exists.
    // `afterRefusal`: the server turned the last token away; it is not handed out again, and the
    // token comes fresh from the issuer.
    void Fetch(const oauth2::SignIn& signIn, std::chrono::milliseconds wait, QObject* receiver, Done done,
               bool afterRefusal = false);

private:
    struct Job {
        oauth2::SignIn signIn;
        std::chrono::milliseconds wait{0};
        std::function<void(const std::string&, const QString&)> finish;  // posts `done`
        bool afterRefusal = false;
    };
    void Work();
    std::string Get(const oauth2::SignIn& signIn, std::chrono::milliseconds wait, bool afterRefusal);  // worker only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::atomic<bool> abandon_{false};  // set as the object goes: requests under way give up
    std::map<std::string, std::unique_ptr<oauth2::AccessTokens>> tokens_;  // the worker's alone
    std::thread worker_;
};

}  // namespace tessaline::desktop
