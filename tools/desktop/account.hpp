#pragma once
// One mail account of the desktop program, as the user set it up: who they are, the servers and
// how each is reached, how they log in, and what becomes of mail on the server. Kept between
// runs with QSettings (under the XDG config folder); the password and OAuth 2.0 refresh tokens
// never go there, only into the Secret Service keyring (or the file fallback the command-line
// tool uses, with its warning).

#include <QCoreApplication>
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

// A new account's id: a random UUID, never reused.
QString NewAccountId();

// The options a new account starts from, as the desktop's settings do (DesktopDefaults): whole
// messages, an internet message, BDAT where the server offers it; and TLS from the first byte
// for both protocols, never plain text.
tessaline::Options AccountDefaults();

// "localhost", a name under .localhost, or a loopback address: a connection that never leaves
// the machine.
bool IsLoopbackHost(const std::string& host);

// Why the account would send its password or token in plain text to a server off this machine
// without the user's knowing choice (allowPlainText): empty where it would not. A server counts
// as where its connection goes: a route to this machine (the tests' way, a tunnel) keeps it
// here. For SMTP, the settings' marked "authentication without TLS" is such a choice too; a
// server still to be found by discovery is decided by what discovery finds.
enum class Protocol { smtp, pop3 };
QString PlainTextRefusal(const Account& account, Protocol protocol);
// Both protocols: what the set-up checks before it keeps an account.
QString PlainTextRefusal(const Account& account);

// The delivery reports a choice of the settings stands for (0 the server's default, 1 on failure
// and delay, 2 always, 3 never), the rest of `current` (its envelope id, ORCPT) kept; and back.
std::optional<tessaline::Options::Dsn> DsnOf(int index, const std::optional<tessaline::Options::Dsn>& current);
int DeliveryReportsIndex(const std::optional<tessaline::Options::Dsn>& dsn);

// The accounts kept, in the order the user added them. Where `file` is given, that settings file
// instead of the user's own (the tests' way). The user's own is UserFile(), an INI file.
//
// The password goes into the Secret Service (schema org.tessaline.DesktopPassword, keyed by the
// account's id); where no keyring takes it, into a file of mode 0600 in the user's state folder
// ($XDG_STATE_HOME/tessaline/desktop-ID.password), as the command-line tool keeps a sign-in, and
// Warning() then says so. The OAuth 2.0 refresh token is the sign-in's (oauth2::TokenStore):
// kept by the sign-in itself, forgotten here with the account.
class AccountStore {
    Q_DECLARE_TR_FUNCTIONS(AccountStore)

public:
    explicit AccountStore(const QString& file = {});

    // $XDG_CONFIG_HOME/tessaline/desktop.ini, else ~/.config/tessaline/desktop.ini.
    static QString UserFile();
    const QString& File() const { return file_; }

    QVector<Account> Load() const;
    // Writes the account (added or changed) and its secret where one is given. An empty answer,
    // or why it could not be kept (the keyring unreachable and the file fallback refused, ...).
    // An empty password forgets the one kept; std::nullopt leaves it as it is.
    QString Save(const Account& account, const std::optional<QString>& password);
    // Forgets the account, its password and its sign-in.
    QString Remove(const QString& id);
    // The password kept for the account; empty where none is (the window then asks).
    QString Password(const Account& account) const;
    // After a Save that succeeded: empty, or what the user should know (the password went to
    // the unencrypted file, as no keyring took it).
    const QString& Warning() const { return warning_; }

private:
    QString KeepPassword(const Account& account, const QString& password);
    static void ForgetPassword(const QString& id);

    QString file_;
    QString warning_;
};

}  // namespace tessaline::desktop
