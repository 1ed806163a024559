#pragma once
// One mail account of the desktop program, as the user set it up: who they are, the servers and
// how each is reached, how they log in, and what becomes of mail on the server. Kept between
// runs with QSettings (under the XDG config folder); the password and OAuth 2.0 refresh tokens
// never go there, only into the Secret Service keyring (or the file fallback the command-line
// tool uses, with its warning).

#include <QString>
#include <QVector>

#include <filesystem>
#include <optional>

#include <tessaline/options.hpp>

#include "sign_in.hpp"

namespace tessaline::desktop {

struct Account {
    QString id;       // stable, made once: the key of its settings and its secret
    QString name;     // the user's name, as receivers see it ("Alice Müller")
    QString address;  // alice@example.test

    // The servers, ports and security, the user names, pipelining and the rest, as the control
    // takes them; the password is not in it.
    tessaline::Options options;
    OAuthSettings oauth;   // use: both protocols log in with OAuth 2.0 tokens
    // A plain-text connection was chosen knowingly, for this account's non-loopback servers.
    bool allowPlainText = false;

    // Mail on the server: deleted once it is stored here, kept for `leaveDays` days, or (neither)
    // left there.
    bool deleteOnServer = false;
    std::optional<int> leaveDays;
    int checkEveryMinutes = 10;  // 0: only when asked

    // The account's local mail (its Inbox Maildir; Sent, Trash and the outbox inside it).
    std::filesystem::path MailRoot() const;
};

// The accounts kept, in the order the user added them. Where `file` is given, that settings file
// instead of the user's own (the tests' way).
class AccountStore {
public:
    explicit AccountStore(const QString& file = {});

    QVector<Account> Load() const;
    // Writes the account (added or changed) and its secret where one is given. An empty answer,
    // or why it could not be kept (the keyring unreachable and the file fallback refused, ...).
    QString Save(const Account& account, const std::optional<QString>& password);
    QString Remove(const QString& id);
    // The password kept for the account; empty where none is (the window then asks).
    QString Password(const Account& account) const;

private:
    QString file_;
};

}  // namespace tessaline::desktop
