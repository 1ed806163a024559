#include "sign_in.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <thread>

#include <tessaline/error.hpp>

#include "oauth2/failure.hpp"

namespace tessaline::desktop {
namespace {

// Runs `work` on `receiver`'s thread where the receiver still exists then.
void Post(const QPointer<QObject>& receiver, std::function<void()> work) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [receiver, work = std::move(work)] {
            if (receiver) work();
        },
        Qt::QueuedConnection);
}

}  // namespace

oauth2::SignIn SignInFor(const OAuthSettings& settings, const std::string& address, const std::string& caFile) {
    return {{settings.issuer.trimmed().toStdString(), settings.clientId.trimmed().toStdString(), address},
            oauth2::ScopeFor(settings.scope.trimmed().toStdString()),
            caFile};
}

void StartSignIn(const oauth2::SignIn& signIn, QObject* receiver, std::function<void(const QString&)> progress,
                 std::function<void(bool, const QString&)> done) {
    const QPointer<QObject> target(receiver);
    // The thread ends on its own: the browser has five minutes, every request 30 seconds.
    std::thread([signIn, target, progress = std::move(progress), done = std::move(done)] {
        oauth2::LoginOptions login;
        login.flow = oauth2::Flow::browser;
        login.browser.tell = [target, progress](const std::string& text) {
            Post(target, [progress, text] { progress(QString::fromStdString(text)); });
        };
        bool signedIn = false;
        QString message;
        try {
            oauth2::TokenStore store = oauth2::TokenStore::ForUser();
            const oauth2::Kept where = oauth2::Login(signIn, login, store, {signIn.caFile, std::chrono::seconds(30)});
            signedIn = true;
            message = where == oauth2::Kept::keyring
                          ? QObject::tr("Signed in; the sign-in is kept in the keyring.")
                          : QObject::tr("Signed in; no keyring took the sign-in, so it is kept unencrypted in %1 "
                                        "(readable by you alone).")
                                .arg(QString::fromStdString(store.FileFor(signIn.account).string()));
        } catch (const std::exception& e) {
            message = QObject::tr("Not signed in: %1").arg(QString::fromUtf8(e.what()));
        }
        Post(target, [done, signedIn, message] { done(signedIn, message); });
    }).detach();
}

std::string DesktopTokens::Get(const oauth2::SignIn& signIn) {
    const std::string key = signIn.account.issuer + '\n' + signIn.account.clientId + '\n' + signIn.account.address;
    auto& tokens = tokens_[key];
    if (!tokens) tokens = std::make_unique<oauth2::AccessTokens>(signIn, oauth2::TokenStore::ForUser(), oauth2::Connection{signIn.caFile});
    try {
        return tokens->Get();
    } catch (const oauth2::Failure& e) {
        const bool usage = e.kind() == oauth2::Failure::Kind::usage;
        const std::string what = usage ? "not signed in with OAuth 2.0 as " + signIn.account.address +
                                             ": open Settings and press Sign in"
                                       : std::string(e.what()) + " (Settings, Sign in signs in again)";
        throw tessaline::Error(e.kind() == oauth2::Failure::Kind::network ? tessaline::Errc::connect_failed
                               : e.kind() == oauth2::Failure::Kind::refused ? tessaline::Errc::server_refused
                                                                            : tessaline::Errc::invalid_argument,
                               what);
    }
}

}  // namespace tessaline::desktop
