// The desktop's accounts as they are kept between runs: every field back as it was saved, in the
// order added; the password in the Secret Service (GNOME Keyring on a private session bus,
// tests/integration/keyring.sh) and never in the settings file; where no keyring answers, in a
// private file, with the warning that says so.

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account.hpp"
#include "oauth2/token_store.hpp"
#include "tests/qt/qt_test_support.hpp"

using tessaline::desktop::Account;
using tessaline::desktop::AccountStore;
using tessaline::desktop::NewAccountId;

namespace {

// Runs the desktop's account store against a real settings file, a password file, a keyring and
// the rules for plain text and mail folders. Qt Test calls the private slots in the order they are
// declared, and the tests lean on that: the environment first points at a bus that does not
// answer, the file fallback is checked, then the keyring is started and the bus address is
// switched to it. The slots that need a keyring look at a shared flag and skip themselves when it
// did not start. Accounts are built by small helpers and compared as lists of text lines, so a
// failed comparison shows the differing field.
const QString kSource = QStringLiteral(TESSALINE_SOURCE_DIR);

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when the file is missing.
QString ReadText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Hands back the raw status of std::system, which callers only compare with 0. The command goes
// through a shell, so callers put paths in single quotes.
int Shell(const QString& command) { return std::system(command.toLocal8Bit().constData()); }

// Collects what the command writes to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string, so a failing command shows up only as text that does not
// match.
QString Output(const QString& command) {
    QByteArray out;
    if (FILE* pipe = popen(command.toLocal8Bit().constData(), "r")) {
        char chunk[4096];
        // With an element size of 1, fread returns a count of bytes. A short last chunk is
        // therefore appended at its exact length, and a count of 0 ends the loop.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, qsizetype(got));
        pclose(pipe);
    }
    return QString::fromUtf8(out);
}

// The quotes keep an empty value apart from a missing one: an empty user name becomes '' and an
// absent one becomes unset.
QString Text(const std::optional<std::string>& value) {
    return value ? QStringLiteral("'%1'").arg(QString::fromStdString(*value)) : QStringLiteral("unset");
}

// Every field the store keeps, one line each, so that a comparison names the one that differs.
QStringList Fields(const Account& a) {
    const tessaline::Options& o = a.options;
    // Enums are compared by their integer value and flags as 0 or 1. Of knownUids only its
    // presence is compared, not its contents. A field added to the account is checked only once it
    // has a line here and a value in Everything().
    return {QStringLiteral("id ") + a.id,
            QStringLiteral("name ") + a.name,
            QStringLiteral("address ") + a.address,
            QStringLiteral("smtpServer ") + QString::fromStdString(o.smtpServer),
            QStringLiteral("smtpPort %1").arg(o.smtpPort),
            QStringLiteral("smtpSecurity %1").arg(int(o.smtpSecurity)),
            QStringLiteral("smtpUser ") + Text(o.smtpUser),
            QStringLiteral("authWithoutTls %1").arg(o.insecureAllowAuthWithoutTls),
            QStringLiteral("internetMessage %1").arg(o.internetMessage),
            QStringLiteral("chunking %1").arg(int(o.chunking)),
            QStringLiteral("pop3Server ") + QString::fromStdString(o.pop3Server),
            QStringLiteral("pop3Port %1").arg(o.pop3Port),
            QStringLiteral("pop3Security %1").arg(int(o.pop3Security)),
            QStringLiteral("pop3User ") + Text(o.pop3User),
            QStringLiteral("pipelining %1").arg(int(o.pipelining)),
            QStringLiteral("retrieval %1").arg(int(o.retrieval)),
            QStringLiteral("onlyNew %1").arg(o.knownUids.has_value()),
            QStringLiteral("fromName ") + QString::fromStdString(o.fromName),
            QStringLiteral("caFile ") + QString::fromStdString(o.caFile),
            QStringLiteral("skipVerification %1").arg(o.insecureSkipCertificateVerification),
            QStringLiteral("pop3Login %1").arg(int(o.pop3Login)),
            QStringLiteral("smtpLogin %1").arg(int(o.smtpLogin)),
            QStringLiteral("oauth %1 %2 %3 %4").arg(a.oauth.use).arg(a.oauth.issuer, a.oauth.clientId, a.oauth.scope),
            QStringLiteral("allowPlainText %1").arg(a.allowPlainText),
            QStringLiteral("deleteOnServer %1").arg(a.deleteOnServer),
            QStringLiteral("leaveDays %1").arg(a.leaveDays ? QString::number(*a.leaveDays) : QStringLiteral("unset")),
            QStringLiteral("checkEveryMinutes %1").arg(a.checkEveryMinutes),
            QStringLiteral("proxy ") + QString::fromStdString(o.proxy),
            QStringLiteral("happyEyeballs %1").arg(o.happyEyeballs),
            QStringLiteral("heloName ") + QString::fromStdString(o.heloName),
            QStringLiteral("internationalAddresses %1").arg(o.internationalAddresses),
            QStringLiteral("deliveryReports %1").arg(tessaline::desktop::DeliveryReportsIndex(o.dsn))};
}

// An account whose every field differs from what a new one holds, so that a field the store drops
// shows.
Account Everything() {
    Account a;
    a.id = NewAccountId();
    // The ü, like the one in fromName below, shows whether text outside ASCII survives the
    // settings file.
    a.name = QStringLiteral("Alice Müller");
    a.address = QStringLiteral("alice@example.test");
    tessaline::Options& o = a.options;
    o.smtpServer = "smtp.example.test";
    o.smtpPort = 2465;
    o.smtpSecurity = tessaline::Security::starttls;
    o.smtpUser = "alice-smtp";
    o.insecureAllowAuthWithoutTls = true;
    o.internetMessage = false;
    o.chunking = tessaline::Chunking::off;
    o.pop3Server = "pop.example.test";
    o.pop3Port = 1995;
    o.pop3Security = tessaline::Security::none;
    o.pop3User = "";  // kept apart from unset: an empty user name is a choice
    o.pipelining = tessaline::Pipelining::on;
    o.retrieval = tessaline::MessageRetrieval::top;
    // Present but empty: that is enough for the "onlyNew" line, which looks at has_value() alone.
    o.knownUids.emplace();
    // Quotes inside the value have to be escaped by the settings file and come back unchanged.
    o.fromName = "Alice \"Al\" Müller";
    o.caFile = "/etc/ssl/alice ca.pem";
    o.insecureSkipCertificateVerification = true;
    o.pop3Login = tessaline::Pop3Login::oauth2;
    o.smtpLogin = tessaline::SmtpLogin::oauth2;
    a.oauth = {true, QStringLiteral("https://id.example.test"), QStringLiteral("client-1"),
               QStringLiteral("mail.read")};
    a.allowPlainText = true;
    a.deleteOnServer = true;
    a.leaveDays = 7;
    // Zero is a value to be kept and must not be read back as if the setting were missing.
    a.checkEveryMinutes = 0;
    o.proxy = "socks5h://proxy.example.test:1080";
    o.happyEyeballs = true;
    o.heloName = "laptop.example.test";
    o.internationalAddresses = true;
    o.dsn = tessaline::desktop::DsnOf(2, std::nullopt);
    return a;
}

// All but the id and the address stays as a new Account has it, so a test sets only what it is
// about.
Account Plain(const QString& address) {
    Account a;
    a.id = NewAccountId();
    a.address = address;
    return a;
}

}  // namespace

// A test that needs the keyring has to be declared after startKeyring() and check keyringStarted_
// first. Each test that opens a store gives it a settings file name of its own, so accounts of one
// test do not turn up in another's Load().
class DesktopAccountTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // When this fails, Qt Test runs none of the tests, which would otherwise work with paths
        // in no valid folder.
        QVERIFY(root_.isValid());
        // State and data are moved into the temporary folder before any store is opened. The
        // password file and mail folder paths expected below are built on these two values, and
        // the user's own files stay out of reach.
        qputenv("XDG_STATE_HOME", Dir("state").toLocal8Bit());
        qputenv("XDG_DATA_HOME", Dir("data").toLocal8Bit());
        // No bus answers at first: the file fallback (keepsThePasswordInAFileWithoutAKeyring).
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + Dir("no-bus")).toLocal8Bit());
    }

    // Runs after the last test, also when some failed. The temporary folder still exists then,
    // because root_ goes only with the test object, so the script finds the keyring's folder to
    // stop it.
    void cleanupTestCase() {
        if (keyringStarted_)
            Shell(QStringLiteral("'%1/tests/integration/keyring.sh' stop '%2'").arg(kSource, Dir("keyring")));
    }

    // Runs first, while no keyring is reachable.
    void keepsThePasswordInAFileWithoutAKeyring() {
        AccountStore store(Dir("fallback.ini"));
        const Account account = Plain(QStringLiteral("bob@example.test"));
        // Save() and Remove() answer with an error text, so an empty string means success here and
        // in the tests below.
        QCOMPARE(store.Save(account, QStringLiteral("bob's pass")), QString());
        const QString file = Dir("state/tessaline/desktop-") + account.id + QStringLiteral(".password");
        QVERIFY2(store.Warning().contains(file) && store.Warning().contains(QStringLiteral("unencrypted")),
                 qPrintable(store.Warning()));
        struct stat info {};
        QCOMPARE(stat(file.toLocal8Bit().constData(), &info), 0);
        // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable
        // and writable by its owner alone.
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(store.Password(account), QStringLiteral("bob's pass"));
        QVERIFY(!ReadText(store.File()).contains(QStringLiteral("bob's pass")));
        QCOMPARE(store.Remove(account.id), QString());
        QVERIFY(!QFile::exists(file));
        QVERIFY(store.Load().isEmpty());
    }

    void startKeyring() {
        const QString log = Dir("keyring.log");
        // The script's output goes to a log, so that the reason can be shown if the start fails.
        if (Shell(QStringLiteral("'%1/tests/integration/keyring.sh' start '%2' >'%3' 2>&1")
                      .arg(kSource, Dir("keyring"), log)) != 0) {
            const QByteArray why = "the keyring did not start: " + ReadText(log).toUtf8();
            // In CI a keyring that does not start is a failure, elsewhere a skip. QSKIP ends only
            // this slot, which is why the later ones check the flag themselves.
            if (qEnvironmentVariableIsSet("CI")) QFAIL(why.constData());
            QSKIP(why.constData());
        }
        keyringStarted_ = true;
        // The script leaves the bus address in a file. It is trimmed because a line end would
        // become part of the address. Stores opened from here on, and commands run by Output(),
        // get the new address through the environment.
        qputenv("DBUS_SESSION_BUS_ADDRESS", ReadText(Dir("keyring/address")).trimmed().toLocal8Bit());
    }

    // Every field back as saved; the password in the keyring alone, not in the settings file and
    // not in a file of its own.
    void keepsEveryFieldAndThePasswordInTheKeyring() {
        if (!keyringStarted_) QSKIP("no keyring");
        const Account saved = Everything();
        const QString password = QStringLiteral("p4ss-wörd-9137");
        {
            // This store is gone before the next one opens the same file, so what Load() returns
            // has come from the disk and not from the first store's memory.
            AccountStore store(Dir("accounts.ini"));
            QCOMPARE(store.Save(saved, password), QString());
            // No warning means that the password went to the keyring and not to the fallback file.
            QCOMPARE(store.Warning(), QString());
        }
        AccountStore store(Dir("accounts.ini"));
        const QVector<Account> loaded = store.Load();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(Fields(loaded.front()), Fields(saved));
        QCOMPARE(store.Password(loaded.front()), password);
        const QString settings = ReadText(store.File());
        // Shows that the settings file was really read. Without it the next check would also pass
        // on a missing file.
        QVERIFY(settings.contains(QStringLiteral("smtp.example.test")));
        // Only the ASCII start of the password is searched for, so a match does not depend on how
        // the file would write the ö.
        QVERIFY(!settings.contains(QStringLiteral("p4ss")));
        // Asks the keyring through a separate program, independent of the store's own reading. The
        // output is compared untrimmed, so it has to be the password and nothing more.
        QCOMPARE(Output(QStringLiteral("secret-tool lookup xdg:schema "
                                       "org.tessaline.DesktopPassword account '%1'")
                            .arg(saved.id)),
                 password);
        QVERIFY(!QFile::exists(Dir("state/tessaline/desktop-") + saved.id + QStringLiteral(".password")));
    }

    // Accounts come back in the order added, a changed one in its place; a save without a password
    // keeps the one there is, an empty one forgets it; removing an account forgets its password.
    void keepsTheOrderAndForgetsWhatIsRemoved() {
        if (!keyringStarted_) QSKIP("no keyring");
        AccountStore store(Dir("order.ini"));
        Account first = Plain(QStringLiteral("one@example.test"));
        const Account second = Plain(QStringLiteral("two@example.test"));
        const Account third = Plain(QStringLiteral("three@example.test"));
        QCOMPARE(store.Save(first, QStringLiteral("first secret")), QString());
        QCOMPARE(store.Save(second, QStringLiteral("second secret")), QString());
        QCOMPARE(store.Save(third, std::nullopt), QString());
        first.name = QStringLiteral("The first");
        // The id is unchanged, so this replaces the first account instead of adding a fourth, and
        // std::nullopt leaves its password alone.
        QCOMPARE(store.Save(first, std::nullopt), QString());
        QVector<Account> loaded = store.Load();
        QCOMPARE(loaded.size(), 3);
        QCOMPARE(loaded[0].name, QStringLiteral("The first"));
        QCOMPARE(loaded[1].address, second.address);
        QCOMPARE(loaded[2].address, third.address);
        QCOMPARE(store.Password(first), QStringLiteral("first secret"));
        QCOMPARE(store.Password(third), QString());

        // An empty QString is still a value, unlike std::nullopt, and so it clears the password.
        QCOMPARE(store.Save(first, QString()), QString());
        QCOMPARE(store.Password(first), QString());
        QCOMPARE(store.Remove(second.id), QString());
        loaded = store.Load();
        QCOMPARE(loaded.size(), 2);
        // With the second account gone, the third moves from index 2 to index 1.
        QCOMPARE(loaded[1].address, third.address);
        QCOMPARE(store.Password(second), QString());
        // The id must be gone from the whole file: from the list of the order as well as from the
        // account's own group.
        QVERIFY(!ReadText(store.File()).contains(second.id));
    }

    // An id edited into the settings file that could name another file is neither loaded nor
    // saved, and no password file is made for it.
    void anIdNamesNoOtherFile() {
        AccountStore store(Dir("ids.ini"));
        Account account = Plain(QStringLiteral("fay@example.test"));
        // One id climbs out of the folder, one names a subfolder and one is empty. Save() has to
        // answer each with an error text.
        for (const QString& id : {QStringLiteral("../../escape"), QStringLiteral("a/b"), QString()}) {
            account.id = id;
            QVERIFY(!store.Save(account, QStringLiteral("fay's pass")).isEmpty());
        }
        QVERIFY(store.Load().isEmpty());
        {
            // The inner scope matters: QSettings writes its changes out when it is destroyed,
            // before Load() reads the file again.
            QSettings edited(store.File(), QSettings::IniFormat);
            // Writes the keys directly, past the check in Save(), so that Load() has to turn the
            // id down by itself.
            edited.setValue(QStringLiteral("accounts/order"), QStringList{QStringLiteral("../escape")});
            edited.setValue(QStringLiteral("account-../escape/address"), QStringLiteral("fay@example.test"));
        }
        QVERIFY(store.Load().isEmpty());
        QVERIFY(!QFile::exists(Dir("state/escape.password")));
        QVERIFY(!QFile::exists(Dir("escape.password")));
    }

    // An account removed takes its OAuth 2.0 sign-in with it.
    void removingAnAccountForgetsItsSignIn() {
        if (!keyringStarted_) QSKIP("no keyring");
        AccountStore store(Dir("oauth.ini"));
        Account account = Plain(QStringLiteral("dora@example.test"));
        account.oauth = {true, QStringLiteral("https://id.example.test"), QStringLiteral("client-9"),
                         QStringLiteral("mail")};
        QCOMPARE(store.Save(account, std::nullopt), QString());
        tessaline::oauth2::TokenStore tokens = tessaline::oauth2::TokenStore::ForUser();
        // Issuer, client id and address are the same as in the account above. Remove() is given
        // only the account's id, so the sign-in has to be found from what the store kept.
        const tessaline::oauth2::Account signIn{"https://id.example.test", "client-9", "dora@example.test"};
        tokens.Save({signIn, "openid offline_access mail", ""}, "refresh-token-dora");
        // Proves that the token was there, so that its absence below is the work of Remove().
        QCOMPARE(tokens.RefreshToken(signIn), std::optional<std::string>("refresh-token-dora"));
        QCOMPARE(store.Remove(account.id), QString());
        QCOMPARE(tokens.RefreshToken(signIn), std::nullopt);
    }

    // What counts as staying on this machine, and the plain text that is refused without the
    // user's choice: a name or address off the machine, or the "mail." guess an empty name stands for.
    void plainTextIsRefusedOffThisMachine_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("localhost") << QStringLiteral("LocalHost") << true;
        QTest::newRow("under .localhost") << QStringLiteral("mail.localhost") << true;
        QTest::newRow("127/8") << QStringLiteral("127.1.2.3") << true;
        QTest::newRow("::1") << QStringLiteral("::1") << true;
        QTest::newRow("mapped 127/8") << QStringLiteral("::ffff:127.0.0.1") << true;
        QTest::newRow("a private address") << QStringLiteral("10.0.0.1") << false;
        QTest::newRow("a name ending in localhost") << QStringLiteral("notlocalhost") << false;
        QTest::newRow("localhost as a label") << QStringLiteral("localhost.example.test") << false;
        QTest::newRow("mapped other") << QStringLiteral("::ffff:10.0.0.1") << false;
        QTest::newRow("the guess") << QString() << false;
    }
    void plainTextIsRefusedOffThisMachine() {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        // An empty host is expected not to be loopback, whatever its row says.
        QCOMPARE(tessaline::desktop::IsLoopbackHost(host.toStdString()), loopback && !host.isEmpty());
        Account account = Plain(QStringLiteral("erin@example.test"));
        account.options = tessaline::desktop::AccountDefaults();
        // The defaults are not refused, so a refusal further down comes from the POP3 server and
        // security set next.
        QCOMPARE(tessaline::desktop::PlainTextRefusal(account), QString());
        account.options.pop3Server = host.toStdString();
        account.options.pop3Security = tessaline::Security::none;
        const QString refusal = tessaline::desktop::PlainTextRefusal(account);
        // A refusal is a text to show and an empty one means allowed, so emptiness has to match
        // the loopback column.
        QCOMPARE(refusal.isEmpty(), loopback);
        if (!loopback)
            QVERIFY2(refusal.contains(host.isEmpty() ? QStringLiteral("mail.example.test") : host),
                     qPrintable(refusal));
        // The user's choice lifts the refusal for every row, the hosts off this machine included.
        account.allowPlainText = true;
        QCOMPARE(tessaline::desktop::PlainTextRefusal(account), QString());
    }

    // The mail of an account lies where the desktop has stored it: under the POP3 user and server,
    // by default the address's local part at "mail." and its domain.
    void mailRootIsTheAccountMaildir() {
        Account account = Plain(QStringLiteral("carol@example.test"));
        QCOMPARE(QString::fromStdString(account.MailRoot().string()),
                 Dir("data/tessaline/mail/carol@mail.example.test"));
        // The user name is used whole, its own @ included, so the folder name ends up with two of
        // them.
        account.options.pop3User = "carol@example.test";
        account.options.pop3Server = "pop.example.test";
        QCOMPARE(QString::fromStdString(account.MailRoot().string()),
                 Dir("data/tessaline/mail/carol@example.test@pop.example.test"));
    }

private:
    // Only builds the path and creates nothing, so it also serves for files that must not exist.
    QString Dir(const char* name) const { return root_.filePath(QString::fromLatin1(name)); }

    // The X's are replaced to make a unique name, and the folder is deleted with its contents when
    // the test object is destroyed.
    QTemporaryDir root_{QStringLiteral("/tmp/tessaline-desktop-account-XXXXXX")};
    bool keyringStarted_ = false;
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopAccountTest test;
    // qExec returns the number of failed tests, so the program exits with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_account_test.moc"
