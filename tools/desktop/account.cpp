/*
 * Keeps mail accounts in an INI file, one settings group for each account and a separate list of
 * ids that gives their order. Passwords are not in that file: they go to the keyring or, where it
 * refuses, to a file found by account id. Write and Read are two halves of one format, so a key or
 * a name changed in one must change in the other. Save stores the password before the settings,
 * and Remove reads the account before deleting it, as it needs the account's fields to drop the
 * stored sign-in. The rest judges whether an account would send its secret in plain text to a host
 * other than this machine.
 */
#include "account.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "account_keyring.hpp"
#include "common/private_file.hpp"
#include "delivery/account_state.hpp"
#include "oauth2/token_store.hpp"

namespace tessaline::desktop {
namespace {

using tessaline::Security;

// Load goes by this list alone, so an account whose group exists but whose id is missing here is
// not shown.
const QString kOrder = QStringLiteral("accounts/order");

QString GroupOf(const QString& id) { return QStringLiteral("account-") + id; }

// An id names a settings group and a file: letters, digits and "-" only (NewAccountId's UUIDs),
// so that an id edited into the settings file can name no other file.
bool UsableId(const QString& id) {
    // The bound leaves room for NewAccountId's 36 characters. isLetterOrNumber takes letters of
    // all scripts, hence the test for ASCII beside it: "é" passes the first and fails the second.
    // An id such as "../x" fails at its first dot.
    if (id.isEmpty() || id.size() > 64) return false;
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-')) return false;
    return true;
}

// A file above this size counts as unreadable rather than being loaded whole, and Password then
// asks the keyring.
constexpr std::uintmax_t kLargestPasswordFile = 64 * 1024;

// Where the password goes where no keyring takes it: beside the command-line tool's sign-ins, in
// the user's state folder (mode 0700), a file of mode 0600. Empty where no folder is known.
std::filesystem::path PasswordFileOf(const QString& id) {
    // Callers must test for the empty path before they use it. With a known folder, the id "ab-1"
    // gives "desktop-ab-1.password" in it.
    const std::filesystem::path folder = files::UserStateFolder();
    if (folder.empty() || !UsableId(id)) return {};
    return folder / ("desktop-" + id.toStdString() + ".password");
}

// Nothing is returned for a file that is missing, too large or cannot be opened. An empty file is
// still an answer, the empty text, and the bytes come back as they are, with no line end cut off.
std::optional<std::string> ReadPasswordFile(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > kLargestPasswordFile) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the buffer beneath the stream and leave its state alone, so this catches
    // a file that did not open: its fail bit is set without the end-of-file bit.
    if (!in.good() && !in.eof()) return std::nullopt;
    return text;
}

// Keeps a key that is absent apart from one that holds an empty text, so that a user name never
// set stays unset in the options.
std::optional<QString> Optional(const QSettings& settings, const QString& key) {
    if (!settings.contains(key)) return std::nullopt;
    return settings.value(key).toString();
}

// A missing key reads as an empty name and so gives `otherwise`, as does a misspelt one. Read
// passes implicit TLS, so "tsl" in the file means TLS and not plain text.
Security SecurityOf(const QSettings& settings, const QString& key, Security otherwise) {
    const QString name = settings.value(key).toString();
    if (name == QLatin1String("none")) return Security::none;
    if (name == QLatin1String("starttls")) return Security::starttls;
    if (name == QLatin1String("tls")) return Security::implicit_tls;
    return otherwise;
}

// The names written here are the ones SecurityOf compares with. A value added to one and not to
// the other would come back as the fallback.
QString NameOf(Security security) {
    switch (security) {
        case Security::none:
            return QStringLiteral("none");
        case Security::starttls:
            return QStringLiteral("starttls");
        case Security::implicit_tls:
            return QStringLiteral("tls");
    }
    return QStringLiteral("tls");
}

QString NameOf(Pipelining pipelining) {
    switch (pipelining) {
        case Pipelining::off:
            return QStringLiteral("off");
        case Pipelining::automatic:
            return QStringLiteral("auto");
        case Pipelining::on:
            return QStringLiteral("on");
    }
    return QStringLiteral("off");
}

// The counterpart of NameOf(Pipelining). A name it does not know, the empty one of a missing key
// included, leaves the caller's value in force.
Pipelining PipeliningOf(const QString& name, Pipelining otherwise) {
    if (name == QLatin1String("off")) return Pipelining::off;
    if (name == QLatin1String("auto")) return Pipelining::automatic;
    if (name == QLatin1String("on")) return Pipelining::on;
    return otherwise;
}

// 0 stands for a port that is missing, no number or out of range: 70000 gives 0, not the 4464 that
// a bare cast to 16 bits would make of it. PlainServer reads 0 as the protocol's usual port.
std::uint16_t PortOf(const QSettings& settings, const QString& key) {
    bool ok = false;
    const uint port = settings.value(key).toUInt(&ok);
    return ok && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// An unset value removes the key rather than writing an empty text, which Optional would read back
// as a value that was set.
void WriteOptional(QSettings& settings, const QString& key, const std::optional<std::string>& value) {
    if (value)
        settings.setValue(key, QString::fromStdString(*value));
    else
        settings.remove(key);
}

// Expects settings with no group open and leaves them so; with the group still open, Save would
// put the order list inside the account. An option with no line here is not kept, and Read gives
// it the value AccountDefaults has.
void Write(QSettings& settings, const Account& account) {
    const tessaline::Options& o = account.options;
    settings.beginGroup(GroupOf(account.id));
    // An empty key means everything in the open group, so this must come after beginGroup: with no
    // group open it would clear the whole file, other accounts included.
    settings.remove(QString());  // nothing left of an earlier version of the account
    settings.setValue(QStringLiteral("name"), account.name);
    settings.setValue(QStringLiteral("address"), account.address);
    settings.setValue(QStringLiteral("smtp/server"), QString::fromStdString(o.smtpServer));
    settings.setValue(QStringLiteral("smtp/port"), o.smtpPort);
    settings.setValue(QStringLiteral("smtp/security"), NameOf(o.smtpSecurity));
    WriteOptional(settings, QStringLiteral("smtp/user"), o.smtpUser);
    settings.setValue(QStringLiteral("smtp/authWithoutTls"), o.insecureAllowAuthWithoutTls);
    settings.setValue(QStringLiteral("smtp/internetMessage"), o.internetMessage);
    settings.setValue(QStringLiteral("smtp/chunking"), o.chunking == tessaline::Chunking::automatic);
    settings.setValue(QStringLiteral("pop3/server"), QString::fromStdString(o.pop3Server));
    settings.setValue(QStringLiteral("pop3/port"), o.pop3Port);
    settings.setValue(QStringLiteral("pop3/security"), NameOf(o.pop3Security));
    WriteOptional(settings, QStringLiteral("pop3/user"), o.pop3User);
    settings.setValue(QStringLiteral("pop3/pipelining"), NameOf(o.pipelining));
    settings.setValue(QStringLiteral("pop3/wholeMessages"), o.retrieval == tessaline::MessageRetrieval::retr);
    settings.setValue(QStringLiteral("pop3/onlyNew"), o.knownUids.has_value());
    settings.setValue(QStringLiteral("fromName"), QString::fromStdString(o.fromName));
    settings.setValue(QStringLiteral("caFile"), QString::fromStdString(o.caFile));
    settings.setValue(QStringLiteral("skipCertificateVerification"), o.insecureSkipCertificateVerification);
    settings.setValue(QStringLiteral("network/proxy"), QString::fromStdString(o.proxy));
    settings.setValue(QStringLiteral("network/happyEyeballs"), o.happyEyeballs);
    settings.setValue(QStringLiteral("smtp/heloName"), QString::fromStdString(o.heloName));
    settings.setValue(QStringLiteral("smtp/internationalAddresses"), o.internationalAddresses);
    settings.setValue(QStringLiteral("smtp/deliveryReports"), DeliveryReportsIndex(o.dsn));
    settings.setValue(QStringLiteral("oauth/use"), account.oauth.use);
    settings.setValue(QStringLiteral("oauth/issuer"), account.oauth.issuer);
    settings.setValue(QStringLiteral("oauth/clientId"), account.oauth.clientId);
    settings.setValue(QStringLiteral("oauth/scope"), account.oauth.scope);
    settings.setValue(QStringLiteral("allowPlainText"), account.allowPlainText);
    settings.setValue(QStringLiteral("deleteOnServer"), account.deleteOnServer);
    // Written only when set. It relies on the group having been emptied above, or a number of days
    // since taken away would come back at the next Read.
    if (account.leaveDays) settings.setValue(QStringLiteral("leaveDays"), *account.leaveDays);
    settings.setValue(QStringLiteral("checkEveryMinutes"), account.checkEveryMinutes);
    settings.endGroup();
}

// Fills an account from its group, the password left out. It does not check that the group exists,
// and an absent one would give an account of fallbacks, so Load and Remove look for the group
// first.
Account Read(QSettings& settings, const QString& id) {
    Account account;
    account.id = id;
    tessaline::Options& o = account.options;
    // Must come before the lines below that pass an option's present value as their fallback, such
    // as internetMessage, chunking and pipelining.
    o = AccountDefaults();  // for the settings an earlier version did not write
    settings.beginGroup(GroupOf(id));
    account.name = settings.value(QStringLiteral("name")).toString();
    account.address = settings.value(QStringLiteral("address")).toString();
    o.smtpServer = settings.value(QStringLiteral("smtp/server")).toString().toStdString();
    o.smtpPort = PortOf(settings, QStringLiteral("smtp/port"));
    // What no setting names is the safe choice, never plain text.
    o.smtpSecurity = SecurityOf(settings, QStringLiteral("smtp/security"), Security::implicit_tls);
    if (auto user = Optional(settings, QStringLiteral("smtp/user"))) o.smtpUser = user->toStdString();
    // A missing key means no permission. The same holds below for skipping certificate
    // verification and for allowPlainText: only a value in the file turns them on.
    o.insecureAllowAuthWithoutTls = settings.value(QStringLiteral("smtp/authWithoutTls"), false).toBool();
    o.internetMessage = settings.value(QStringLiteral("smtp/internetMessage"), o.internetMessage).toBool();
    const bool chunking =
        settings.value(QStringLiteral("smtp/chunking"), o.chunking == tessaline::Chunking::automatic).toBool();
    o.chunking = chunking ? tessaline::Chunking::automatic : tessaline::Chunking::off;
    o.pop3Server = settings.value(QStringLiteral("pop3/server")).toString().toStdString();
    o.pop3Port = PortOf(settings, QStringLiteral("pop3/port"));
    o.pop3Security = SecurityOf(settings, QStringLiteral("pop3/security"), Security::implicit_tls);
    if (auto user = Optional(settings, QStringLiteral("pop3/user"))) o.pop3User = user->toStdString();
    o.pipelining = PipeliningOf(settings.value(QStringLiteral("pop3/pipelining")).toString(), o.pipelining);
    const bool whole =
        settings.value(QStringLiteral("pop3/wholeMessages"), o.retrieval == tessaline::MessageRetrieval::retr).toBool();
    o.retrieval = whole ? tessaline::MessageRetrieval::retr : tessaline::MessageRetrieval::top;
    // The ids themselves are the account state's; the setting says only that they are asked for.
    if (settings.value(QStringLiteral("pop3/onlyNew"), false).toBool()) o.knownUids.emplace();
    o.fromName = settings.value(QStringLiteral("fromName")).toString().toStdString();
    o.caFile = settings.value(QStringLiteral("caFile")).toString().toStdString();
    o.insecureSkipCertificateVerification =
        settings.value(QStringLiteral("skipCertificateVerification"), false).toBool();
    o.proxy = settings.value(QStringLiteral("network/proxy")).toString().toStdString();
    o.happyEyeballs = settings.value(QStringLiteral("network/happyEyeballs"), false).toBool();
    o.heloName = settings.value(QStringLiteral("smtp/heloName")).toString().toStdString();
    o.internationalAddresses = settings.value(QStringLiteral("smtp/internationalAddresses"), false).toBool();
    o.dsn = DsnOf(settings.value(QStringLiteral("smtp/deliveryReports"), 0).toInt(), std::nullopt);
    account.oauth.use = settings.value(QStringLiteral("oauth/use"), false).toBool();
    account.oauth.issuer = settings.value(QStringLiteral("oauth/issuer")).toString();
    account.oauth.clientId = settings.value(QStringLiteral("oauth/clientId")).toString();
    account.oauth.scope = settings.value(QStringLiteral("oauth/scope")).toString();
    // The login kinds have no keys of their own. They follow from this one switch, for both
    // protocols at once, and keep their defaults when it is off.
    if (account.oauth.use) {
        o.pop3Login = tessaline::Pop3Login::oauth2;
        o.smtpLogin = tessaline::SmtpLogin::oauth2;
    }
    account.allowPlainText = settings.value(QStringLiteral("allowPlainText"), false).toBool();
    account.deleteOnServer = settings.value(QStringLiteral("deleteOnServer"), false).toBool();
    if (settings.contains(QStringLiteral("leaveDays")))
        account.leaveDays = settings.value(QStringLiteral("leaveDays")).toInt();
    account.checkEveryMinutes = settings.value(QStringLiteral("checkEveryMinutes"), account.checkEveryMinutes).toInt();
    settings.endGroup();
    return account;
}

}  // namespace

// The folder follows from the POP3 user and host, which are worked out from the options and the
// address. The account's id and name play no part, so renaming an account leaves its mail where it
// is.
std::filesystem::path Account::MailRoot() const {
    const std::string mail = address.toStdString();
    return hosts::AccountMaildir(hosts::Pop3User(options, mail), hosts::Pop3Host(options, mail));
}

tessaline::Options AccountDefaults() {
    tessaline::Options options;
    options.retrieval = tessaline::MessageRetrieval::retr;
    options.internetMessage = true;
    options.chunking = tessaline::Chunking::automatic;
    options.smtpSecurity = Security::implicit_tls;
    options.pop3Security = Security::implicit_tls;
    options.happyEyeballs = true;
    return options;
}

bool IsLoopbackHost(const std::string& host) {
    const QString name = QString::fromStdString(host).toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"))) return true;
    const std::string text = name.toStdString();
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
}

// The host a connection to `host`:`port` goes to, where a route names one.
std::string Dialled(const tessaline::Options& options, const std::string& host, std::uint16_t port) {
    // The first route that matches both name and port wins. Only its host is returned, as the
    // caller asks no more than whether that is this machine.
    for (const tessaline::Route& route : options.routes)
        if (SameName(route.fromHost, host) && route.fromPort == port) return route.toHost;
    return host;
}

// The server that would get the secret in plain text, as "SMTP (name)"; empty where none would.
QString PlainServer(const Account& account, Protocol protocol) {
    const tessaline::Options& o = account.options;
    const bool pop3 = protocol == Protocol::pop3;
    if ((pop3 ? o.pop3Security : o.smtpSecurity) != Security::none) return {};
    // For SMTP this option is a permission of its own, beside the account's allowPlainText. POP3
    // has no such option here.
    if (!pop3 && o.insecureAllowAuthWithoutTls) return {};
    const std::string& named = pop3 ? o.pop3Server : o.smtpServer;
    if (named.empty() && o.discovery) return {};
    const std::string mail = account.address.trimmed().toStdString();
    // An empty server name is the control's guess, "mail." and the domain.
    const std::string host = pop3 ? hosts::Pop3Host(o, mail)
                             : named.empty() ? "mail." + mail.substr(mail.find('@') + 1)
                                             : named;
    // The port serves only to find a matching route, so an unset one must first become the port
    // that would really be used.
    const std::uint16_t port = pop3 ? (o.pop3Port != 0 ? o.pop3Port : 110) : (o.smtpPort != 0 ? o.smtpPort : 25);
    // What counts is where the connection goes, not the name: a remote server routed to a local
    // tunnel passes, and "localhost" routed elsewhere does not. The message still gives the name
    // the user knows.
    if (IsLoopbackHost(Dialled(o, host, port))) return {};
    return QStringLiteral("%1 (%2)").arg(QLatin1String(pop3 ? "POP3" : "SMTP"), QString::fromStdString(host));
}

QString Refusal(const Account& account, const QStringList& plain) {
    if (plain.isEmpty()) return {};
    // Both texts go in through one call of arg. With two calls in a row, a "%2" within a server's
    // name would be filled in as well.
    return AccountStore::tr(
               "%1 would get your %2 in plain text, readable by anyone on the way. Choose TLS or "
               "STARTTLS, or allow plain text knowingly.")
        .arg(plain.join(AccountStore::tr(" and ")),
             account.oauth.use ? AccountStore::tr("sign-in token") : AccountStore::tr("password"));
}

}  // namespace

// Asks about one protocol, for a step that uses only that one. An empty answer means there is no
// objection.
QString PlainTextRefusal(const Account& account, Protocol protocol) {
    if (account.allowPlainText) return {};
    const QString plain = PlainServer(account, protocol);
    return Refusal(account, plain.isEmpty() ? QStringList() : QStringList{plain});
}

// Asks about both protocols and names them in one sentence, SMTP first, so the user learns of both
// servers at once.
QString PlainTextRefusal(const Account& account) {
    if (account.allowPlainText) return {};
    QStringList plain;
    for (const Protocol protocol : {Protocol::smtp, Protocol::pop3})
        if (QString server = PlainServer(account, protocol); !server.isEmpty()) plain << server;
    return Refusal(account, plain);
}

// Reduces the flags to one choice, the strongest first: never, then success, then failure or
// delay. Finer differences are lost: failure alone gives 1, and DsnOf(1) sets both failure and
// delay.
int DeliveryReportsIndex(const std::optional<tessaline::Options::Dsn>& dsn) {
    if (!dsn) return 0;
    if (dsn->never) return 3;
    if (dsn->success) return 2;
    if (dsn->failure || dsn->delay) return 1;
    return 0;
}

// Sets the four flags from the index and keeps whatever else `current` holds. Index 1 asks for
// failure and delay, 2 for success as well, 3 for never alone; 0 or less means no request at all.
std::optional<tessaline::Options::Dsn> DsnOf(int index, const std::optional<tessaline::Options::Dsn>& current) {
    if (index <= 0) return std::nullopt;
    tessaline::Options::Dsn dsn = current.value_or(tessaline::Options::Dsn{});
    dsn.never = index == 3;
    dsn.success = index == 2;
    dsn.failure = dsn.delay = index == 1 || index == 2;
    return dsn;
}

// The braces are left out because UsableId would refuse them.
QString NewAccountId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString AccountStore::UserFile() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative one falls back to
    // ~/.config.
    const QString base =
        xdg.startsWith('/') ? QString::fromLocal8Bit(xdg) : QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/tessaline/desktop.ini");
}

// The file given here covers the settings only. Passwords are found by account id, so stores on
// different files share them for the same id.
AccountStore::AccountStore(const QString& file) : file_(file.isEmpty() ? UserFile() : file) {}

QVector<Account> AccountStore::Load() const {
    QSettings settings(file_, QSettings::IniFormat);
    QVector<Account> accounts;
    // Goes through the ids in their kept order and skips, without a word, those that are unusable
    // or have no group.
    for (const QString& id : settings.value(kOrder).toStringList())
        if (UsableId(id) && settings.childGroups().contains(GroupOf(id))) accounts.push_back(Read(settings, id));
    return accounts;
}

QString AccountStore::Save(const Account& account, const std::optional<QString>& password) {
    // An empty return means success, and a warning may still be set then. Without a `password` the
    // kept one stays as it is, while an empty one makes KeepPassword forget it.
    warning_.clear();
    if (!UsableId(account.id)) return tr("The account's id \"%1\" is not one NewAccountId() makes.").arg(account.id);
    // The secret first: an account kept without the password it was given would log in with none.
    if (password) {
        if (QString why = KeepPassword(account, *password); !why.isEmpty()) return why;
    }
    QFileInfo where(file_);
    if (!QDir().mkpath(where.absolutePath()))
        return tr("The settings could not be kept: the folder %1 could not be "
                  "made.")
            .arg(where.absolutePath());
    QSettings settings(file_, QSettings::IniFormat);
    Write(settings, account);
    QStringList order = settings.value(kOrder).toStringList();
    // An account saved again keeps its place; a new one goes to the end.
    if (!order.contains(account.id)) order.push_back(account.id);
    settings.setValue(kOrder, order);
    // Writes now, so that status() can tell of a failure. Left to the destructor, the write would
    // come after the answer had been given.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return tr("The settings could not be written to %1: check that the folder "
                  "is yours and the disk not full.")
            .arg(file_);
    return {};
}

QString AccountStore::KeepPassword(const Account& account, const QString& password) {
    // May be empty, which matters only if the keyring refuses the password; so it is tested
    // further down and not here.
    const std::filesystem::path file = PasswordFileOf(account.id);
    if (password.isEmpty()) {
        ForgetPassword(account.id);
        return {};
    }
    const std::string secret = password.toStdString();
    const std::string problem = keyring::StorePassword(account.id.toStdString(), account.address.toStdString(), secret);
    if (problem.empty()) {
        // A file from a time without a keyring would win over the keyring's newer copy.
        if (!file.empty()) std::remove(file.c_str());
        return {};
    }
    if (file.empty())
        return tr("The password could not be kept: no Secret Service keyring took "
                  "it (%1), and neither "
                  "XDG_STATE_HOME nor HOME names a folder for the file that would "
                  "stand in for it.")
            .arg(QString::fromStdString(problem));
    if (const std::string why = files::WritePrivateFile(file, secret); !why.empty())
        return tr("The password could not be kept: no Secret Service keyring took "
                  "it (%1), and %2 could not be "
                  "written (%3).")
            .arg(QString::fromStdString(problem), QString::fromStdString(file.string()), QString::fromStdString(why));
    // A warning and not a failure: the password is kept, and Save goes on to write the settings.
    warning_ = tr("No Secret Service keyring took the password (%1): it is kept "
                  "unencrypted in %2, readable by you "
                  "alone.")
                   .arg(QString::fromStdString(problem), QString::fromStdString(file.string()));
    return {};
}

// Clears both places whichever one holds the password, as Password would otherwise find the copy
// left behind. A file that is not there is no error.
void AccountStore::ForgetPassword(const QString& id) {
    keyring::ClearPassword(id.toStdString());
    if (const std::filesystem::path file = PasswordFileOf(id); !file.empty()) std::remove(file.c_str());
}

QString AccountStore::Remove(const QString& id) {
    QSettings settings(file_, QSettings::IniFormat);
    const bool known = settings.childGroups().contains(GroupOf(id));
    if (known) {
        // Must be read before the group is removed below: the issuer, client id and address that
        // find the stored token are in it.
        const Account account = Read(settings, id);
        // The sign-in goes with the account; another account of the same address and issuer would
        // share it, and is asked to sign in again.
        if (!account.oauth.issuer.isEmpty()) {
            try {
                oauth2::TokenStore::ForUser().Remove({account.oauth.issuer.toStdString(),
                                                      account.oauth.clientId.toStdString(),
                                                      account.address.toStdString()});
            } catch (const std::exception&) {
                // A locked keyring keeps the token; the account goes all the same.
            }
        }
    }
    // Done for an unknown id too, so that removing an account again, or one with only traces left,
    // still clears its password and its place in the order.
    ForgetPassword(id);
    settings.remove(GroupOf(id));
    QStringList order = settings.value(kOrder).toStringList();
    order.removeAll(id);
    settings.setValue(kOrder, order);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return tr("The account could not be removed from %1: check that the file "
                  "is yours and the disk not full.")
            .arg(file_);
    return {};
}

QString AccountStore::Password(const Account& account) const {
    // A file is written only where the keyring refused, and removed whenever the keyring takes the
    // password: where both hold one, the file's is the newer.
    if (const std::filesystem::path file = PasswordFileOf(account.id); !file.empty())
        if (auto kept = ReadPasswordFile(file)) return QString::fromStdString(*kept);
    // Reached when there is no readable file. The empty text at the end means that no password is
    // kept; KeepPassword never stores an empty one.
    if (auto kept = keyring::LookupPassword(account.id.toStdString())) return QString::fromStdString(*kept);
    return {};
}

}  // namespace tessaline::desktop
