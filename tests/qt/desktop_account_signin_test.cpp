// An account set up to sign in with OAuth 2.0, end to end offscreen: the set-up dialog's Sign in
// at a real authorization server (oidc-provider, scripts/oauth-provider.sh) through the scripted
// browser (tests/integration/oauth_browser.py as xdg-open), the sign-in kept in GNOME Keyring on
// a private bus (tests/integration/keyring.sh); then Check and save logs in to Dovecot and
// aiosmtpd with a token refreshed from it, and the account is set up without a password.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

#include "account_setup_dialog.hpp"
#include "tests/qt/qt_test_support.hpp"

using namespace std::chrono_literals;
using tessaline::Security;
using tessaline::desktop::AccountSetupDialog;

namespace {

// TESSALINE_SOURCE_DIR comes from the build as a string literal; the scripts are run from there,
// so the source tree has to be present when the test runs.
const QString kSource = QStringLiteral(TESSALINE_SOURCE_DIR);

// Ends the run when no child has both this name and this type, so the callers need no test for
// null.
template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

// A file that cannot be opened reads as empty text, the same as an empty file. The ends are
// trimmed, so a line break after the port number does not get into the issuer's URL.
QString ReadText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Blocks until the command has ended. The callers only ask whether the status is 0, which means
// that the shell ran and the command succeeded.
int Shell(const QString& command) { return std::system(command.toLocal8Bit().constData()); }

// Fills one protocol's three fields for a server on this machine in plain text. Call it after the
// look-up, whose answer fills the same fields.
void Server(const QWidget& dialog, const char* protocol, std::uint16_t port) {
    const QByteArray prefix(protocol);
    Find<QLineEdit>(dialog, (prefix + "Server").constData())->setText(QStringLiteral("127.0.0.1"));
    Find<QSpinBox>(dialog, (prefix + "Port").constData())->setValue(port);
    auto* security = Find<QComboBox>(dialog, (prefix + "Security").constData());
    security->setCurrentIndex(security->findData(static_cast<int>(Security::none)));
}

}  // namespace

class DesktopAccountSignInTest : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this once before the tests, and a failure or skip in here keeps them from
    // running.
    void initTestCase() {
        QVERIFY(root_.isValid());
        // Dovecot's auth process, another user, reads the provider's CA certificate in here.
        QFile::setPermissions(root_.path(), QFile::permissions(root_.path()) | QFile::ReadOther | QFile::ExeOther);
        const QString log = Dir("start.log");
        // The order matters: the mail servers are given the provider's directory, so the provider
        // starts first, and the first failure stops the chain. The first command begins the log
        // anew and the others append, so one file tells what went wrong.
        const bool started = Shell(QStringLiteral("'%1/scripts/oauth-provider.sh' start '%2' >'%3' 2>&1")
                                       .arg(kSource, Dir("provider"), log)) == 0 &&
                             Shell(QStringLiteral("'%1/scripts/mail-servers.sh' start-oauth '%2' '%3' >>'%4' 2>&1")
                                       .arg(kSource, Dir("mail"), Dir("provider"), log)) == 0 &&
                             Shell(QStringLiteral("'%1/tests/integration/keyring.sh' start '%2' >>'%3' 2>&1")
                                       .arg(kSource, Dir("keyring"), log)) == 0;
        if (!started) {
            const QByteArray why =
                "the authorization server, the mail servers or the keyring did not start: " + ReadText(log).toUtf8();
            // On CI a missing server is a failure; on a developer's machine, which may lack these
            // programs, the test is skipped with the log as the reason.
            if (qEnvironmentVariableIsSet("CI")) QFAIL(why.constData());
            QSKIP(why.constData());
        }
        issuer_ = QStringLiteral("https://127.0.0.1:") + ReadText(Dir("provider/provider-port"));
        // Each line is a protocol and a port with one space between, so "pop3 1110" sets pop3Port_
        // to 1110. Other lines are passed over. A port that is no number becomes 0, which the
        // check after the loop catches.
        for (const QString& line : ReadText(Dir("mail/ports")).split(QLatin1Char('\n'))) {
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() == 2 && words[0] == QLatin1String("smtp")) smtpPort_ = words[1].toUShort();
            if (words.size() == 2 && words[0] == QLatin1String("pop3")) pop3Port_ = words[1].toUShort();
        }
        QVERIFY(smtpPort_ && pop3Port_);
        QVERIFY(QDir(root_.path()).mkpath(QStringLiteral("bin")));
        QFile opener(Dir("bin/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/python3 '%1/tests/integration/oauth_browser.py' \"$1\"\n")
                         .arg(kSource)
                         .toLocal8Bit());
        // Closed before anything can run it, so that the whole script is on disk; the permission
        // to execute is then what lets the search through PATH find it.
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The directory with the scripted browser comes first, so it is found ahead of an
        // installed xdg-open. These variables reach the programs this process starts from now on.
        qputenv("PATH", (Dir("bin") + QStringLiteral(":/usr/bin:/bin")).toLocal8Bit());
        qputenv("OAUTH_BROWSER_CA", CaFile().toLocal8Bit());
        qputenv("XDG_STATE_HOME", Dir("state").toLocal8Bit());
        // Points at the private bus, so that the sign-in goes to the test's keyring and not to the
        // one of the user's session.
        qputenv("DBUS_SESSION_BUS_ADDRESS", ReadText(Dir("keyring/address")).toLocal8Bit());
    }

    // Stops in the reverse order of the start, so the provider outlasts the mail servers that were
    // set up with it. The directories are still there, since root_ is removed only when the test
    // object is destroyed.
    void cleanupTestCase() {
        Shell(QStringLiteral("'%1/tests/integration/keyring.sh' stop '%2'").arg(kSource, Dir("keyring")));
        Shell(QStringLiteral("'%1/scripts/mail-servers.sh' stop '%2'").arg(kSource, Dir("mail")));
        Shell(QStringLiteral("'%1/scripts/oauth-provider.sh' stop '%2'").arg(kSource, Dir("provider")));
    }

    // Sign in, then Check and save: both servers take the token and the account is set up.
    void signInThenCheckWithTheToken() {
        AccountSetupDialog dialog;
        dialog.SetCaFile(CaFile());
        // An empty answer, so no network look-up takes place and the servers are entered by hand
        // below.
        dialog.SetDiscover([](const std::string&, std::chrono::milliseconds) { return tessaline::Discovery{}; });
        Find<QLineEdit>(dialog, "name")->setText(QStringLiteral("Alice"));
        Find<QLineEdit>(dialog, "address")->setText(QStringLiteral("alice@example.test"));
        Find<QCheckBox>(dialog, "useOAuth")->setChecked(true);
        dialog.show();
        Find<QPushButton>(dialog, "continue")->click();
        QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(dialog, "stop")->isHidden(), 15000);
        Server(dialog, "smtp", smtpPort_);
        Server(dialog, "pop3", pop3Port_);
        Find<QLineEdit>(dialog, "issuer")->setText(issuer_);
        Find<QLineEdit>(dialog, "clientId")->setText(QStringLiteral("tessaline-test"));
        Find<QLineEdit>(dialog, "scope")->setText(QStringLiteral("mail"));

        // Checking before the sign-in is refused; the sign-in then runs while the loop goes on.
        Find<QPushButton>(dialog, "save")->click();
        // Needs no wait: the refusal is there when the click returns.
        QVERIFY(Find<QLabel>(dialog, "problem")->text().contains(QStringLiteral("Sign in first")));
        auto* result = Find<QLabel>(dialog, "signInResult");
        Find<QPushButton>(dialog, "signIn")->click();
        // Waits for either ending, so a refused sign-in stops the wait at once and the next line
        // reports its text instead of a timeout.
        QTRY_VERIFY2_WITH_TIMEOUT(result->text().startsWith(QStringLiteral("Signed in")) ||
                                      result->text().startsWith(QStringLiteral("Not signed in")),
                                  qPrintable(result->text()), 60000);
        QVERIFY2(result->text().startsWith(QStringLiteral("Signed in")), qPrintable(result->text()));

        Find<QPushButton>(dialog, "save")->click();
        auto* problem = Find<QLabel>(dialog, "problem");
        // The token first, then the check of both servers; Stop is shown until both have ended.
        QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(dialog, "stop")->isHidden(), 60000);
        // Stop is hidden after a failure as well, so the result decides, and the problem line says
        // why when the dialog did not accept.
        QVERIFY2(dialog.result() == QDialog::Accepted, qPrintable(problem->text()));
        const tessaline::desktop::Account account = dialog.Result();
        QVERIFY(account.oauth.use);
        QCOMPARE(account.oauth.issuer, issuer_);
        QCOMPARE(account.options.pop3Login, tessaline::Pop3Login::oauth2);
        // The log-in rests on the token, so there is no password to keep.
        QCOMPARE(dialog.Password(), std::nullopt);
    }

private:
    // Only puts the path together; nothing is created.
    QString Dir(const char* name) const { return root_.filePath(QString::fromLatin1(name)); }
    // The same certificate serves the dialog and the scripted browser.
    QString CaFile() const { return Dir("provider/pki/ca.pem"); }

    // The X's are replaced to give a name of its own to each run, and the directory goes with the
    // object.
    QTemporaryDir root_{QStringLiteral("/tmp/tessaline-desktop-account-signin-XXXXXX")};
    QString issuer_;
    // 0 means that no port was read, which initTestCase() refuses.
    std::uint16_t smtpPort_ = 0;
    std::uint16_t pop3Port_ = 0;
};

// The environment is prepared before QApplication, which reads it while it is constructed; what
// depends on the started servers is set later, in initTestCase().
int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopAccountSignInTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_account_signin_test.moc"
