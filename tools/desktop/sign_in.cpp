/*
 * Runs the OAuth work off the window's thread and brings the results back through Post. SignInRun
 * gives one browser sign-in its own thread, and its destructor cancels and joins it. DesktopTokens
 * keeps one worker, started by the first Fetch, which takes jobs from a queue guarded by mutex_
 * and caches an AccessTokens object per sign-in. Errors do not leave either thread as exceptions
 * derived from std::exception: they become a message for the callback.
 */
#include "sign_in.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <utility>

#include "oauth2/failure.hpp"

namespace tessaline::desktop {
namespace {

// Runs `work` on `receiver`'s thread where the receiver still exists then.
void Post(const QPointer<QObject>& receiver, std::function<void()> work) {
    // Queued on the application object, which does not depend on the receiver's life. The pointer
    // is tested when the call runs, not when it is posted, so a receiver destroyed in between just
    // drops the work. The receiver has to live on the application's thread for that test to hold.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [receiver, work = std::move(work)] {
            if (receiver) work();
        },
        Qt::QueuedConnection);
}

struct Ended {
    SignInEnd end;
    QString message;
};

// Turns each outcome into a value, since an exception leaving a std::thread would end the program.
// Cancelled is caught ahead of the general handler so that calling off is not reported as a
// failure.
Ended SignInAndKeep(const oauth2::SignIn& signIn, const oauth2::LoginOptions& login) {
    try {
        oauth2::TokenStore store = oauth2::TokenStore::ForUser();
        const oauth2::Kept where = oauth2::Login(signIn, login, store,
                                                    {signIn.caFile, std::chrono::seconds(30),
                                                     login.browser.cancel ? login.browser.cancel->Flag() : nullptr});
        if (where == oauth2::Kept::keyring)
            return {SignInEnd::signedIn, QObject::tr("Signed in; the sign-in is kept in the keyring.")};
        return {SignInEnd::signedIn,
                QObject::tr("Signed in; no keyring took the sign-in, so it is kept unencrypted in %1 "
                            "(readable by you alone).")
                    .arg(QString::fromStdString(store.FileFor(signIn.account).string()))};
    } catch (const oauth2::Cancelled&) {
        return {SignInEnd::cancelled, QObject::tr("Sign-in cancelled; nothing was kept.")};
    } catch (const std::exception& e) {
        return {SignInEnd::failed, QObject::tr("Not signed in: %1").arg(QString::fromUtf8(e.what()))};
    }
}

// What the window shows where no token came: what to do about it, never the token.
QString RefreshFailure(const oauth2::Failure& e, const std::string& address) {
    // This kind means there is no sign-in to refresh, so the text sends the user to Settings and
    // leaves out the error's own wording.
    if (e.kind() == oauth2::Failure::Kind::usage)
        return QObject::tr("not signed in with OAuth 2.0 as %1: open Settings and press Sign in")
            .arg(QString::fromStdString(address));
    return QObject::tr("the OAuth 2.0 sign-in could not be refreshed: %1 (Settings, Sign in signs in again)")
        .arg(QString::fromUtf8(e.what()));
}

}  // namespace

oauth2::SignIn SignInFor(const OAuthSettings& settings, const std::string& address, const std::string& caFile) {
    return {{settings.issuer.trimmed().toStdString(), settings.clientId.trimmed().toStdString(), address},
            oauth2::ScopeFor(settings.scope.trimmed().toStdString()),
            caFile};
}

SignInRun::SignInRun(const oauth2::SignIn& signIn, QObject* receiver, std::function<void(const QString&)> progress,
                     std::function<void(SignInEnd, const QString&)> done) {
    const QPointer<QObject> target(receiver);
    oauth2::LoginOptions login;
    login.flow = oauth2::Flow::browser;
    // The thread uses this member through a pointer, which holds because the destructor joins
    // before cancel_ goes.
    login.browser.cancel = &cancel_;
    login.browser.tell = [target, progress = std::move(progress)](const std::string& text) {
        Post(target, [progress, text] { progress(QString::fromStdString(text)); });
    };
    // Captures copies: signIn is a reference and login a local, and both may be gone once the
    // constructor returns.
    thread_ = std::thread([signIn, login, target, done = std::move(done)] {
        const Ended ended = SignInAndKeep(signIn, login);
        Post(target, [done, ended] { done(ended.end, ended.message); });
    });
}

SignInRun::~SignInRun() {
    // Must come before the join, which would otherwise wait as long as the browser sign-in does.
    cancel_.Cancel();
    thread_.join();
}

DesktopTokens::~DesktopTokens() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot test the condition, miss the change and then
        // sleep through the wake-up.
        stopping_ = true;
        jobs_.clear();
    }
    abandon_ = true;  // a refresh under way gives up its request instead of waiting it out
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void DesktopTokens::Fetch(const oauth2::SignIn& signIn, std::chrono::milliseconds wait, QObject* receiver, Done done,
                          bool afterRefusal) {
    const QPointer<QObject> target(receiver);
    auto finish = [target, done = std::move(done)](const std::string& token, const QString& failure) {
        Post(target, [done, token, failure] { done(token, failure); });
    };
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({signIn, wait, std::move(finish), afterRefusal});
        // Checked under the lock, so concurrent calls start one worker between them.
        if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    wake_.notify_one();
}

// One refresh after the other: the tokens of one sign-in are never asked for twice at once.
void DesktopTokens::Work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The lock is released by now, so Fetch can queue more jobs during a slow request.
        std::string token;
        QString failure;
        try {
            token = Get(job.signIn, job.wait, job.afterRefusal);
        } catch (const oauth2::Failure& e) {
            failure = RefreshFailure(e, job.signIn.account.address);
        } catch (const std::exception& e) {
            failure = QObject::tr("the OAuth 2.0 sign-in could not be refreshed: %1").arg(QString::fromUtf8(e.what()));
        }
        job.finish(token, failure);
    }
}

std::string DesktopTokens::Get(const oauth2::SignIn& signIn, std::chrono::milliseconds wait, bool afterRefusal) {
    // The wait and the CA file are part of the key because the cached object is built with them:
    // the same account asked with 5000 and 30000 ms gets two entries. The line breaks keep
    // neighbouring parts from running together.
    const std::string key = signIn.account.issuer + '\n' + signIn.account.clientId + '\n' + signIn.account.address +
                            '\n' + signIn.caFile + '\n' + std::to_string(wait.count());
    auto& tokens = tokens_[key];
    // If construction throws, the entry stays null and the next job for this key tries again.
    if (!tokens)
        tokens = std::make_unique<oauth2::AccessTokens>(signIn, oauth2::TokenStore::ForUser(),
                                                        oauth2::Connection{signIn.caFile, wait, &abandon_});
    if (afterRefusal) tokens->Refused();
    return tokens->Get();
}

}  // namespace tessaline::desktop
