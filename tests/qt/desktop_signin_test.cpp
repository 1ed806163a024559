// The desktop's Sign in end to end, offscreen: the settings dialog filled in, Sign in pressed,
// the scripted browser (tests/integration/oauth_browser.py standing in for xdg-open through
// PATH) signing in by PKCE at a real authorization server (oidc-provider, started by
// scripts/oauth-provider.sh), the result shown beside the button; then mail sent and fetched
// with OAuth 2.0 tokens at aiosmtpd and Dovecot, which ask that server about every token. The
// sign-in is kept in GNOME Keyring on a private session bus (tests/integration/keyring.sh).
// Also: a refresh against an issuer that never answers, a sign-in whose browser never comes back
// called off with Cancel sign-in, and a window destroyed while its sign-in waits.

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "compose_window.hpp"
#include "desktop_window.hpp"
#include "oauth2/token_store.hpp"
#include "settings_dialog.hpp"
#include "tests/qt/qt_test_support.hpp"

using namespace std::chrono_literals;
using tessaline::desktop::ComposeWindow;
using tessaline::desktop::DesktopWindow;
using tessaline::desktop::SettingsDialog;
using tessaline::testing::QtLoopServer;

namespace {

const QString kSource = QStringLiteral(TESSALINE_SOURCE_DIR);

template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

QString ReadText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

int Shell(const QString& command) { return std::system(command.toLocal8Bit().constData()); }

// What standard output `command` wrote.
QString Output(const QString& command) {
    QByteArray out;
    if (FILE* pipe = popen(command.toLocal8Bit().constData(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, qsizetype(got));
        pclose(pipe);
    }
    return QString::fromUtf8(out);
}

// A label whose own text colour differs from its parent's is marked as an error.
bool InErrorTone(const QLabel& label) {
    return label.palette().color(QPalette::WindowText) != label.parentWidget()->palette().color(QPalette::WindowText);
}

bool Final(const QString& result) {
    return result.startsWith(QStringLiteral("Signed in")) || result.startsWith(QStringLiteral("Not signed in"));
}

// What the dialog showed while its sign-in ran and when it ended.
struct SignInSeen {
    QString result;
    bool errorTone = false;
    int ticks = 0;               // of a 50 ms timer on the GUI thread while it waited
    bool progressShown = false;  // the browser's "sign in in the window that opened" reached the label
    bool heldBack = false;       // the button was disabled meanwhile
    bool enabledAfter = false;
};

SignInSeen PressSignIn(SettingsDialog& dialog) {
    auto* result = Find<QLabel>(dialog, "signInResult");
    auto* button = Find<QPushButton>(dialog, "signIn");
    SignInSeen seen;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++seen.ticks;
        seen.progressShown = seen.progressShown || result->text().startsWith(QStringLiteral("Sign in in the browser window"));
        seen.heldBack = seen.heldBack || !button->isEnabled();
    });
    ticker.start();
    button->click();
    const QDeadlineTimer deadline(60s);
    while (!Final(result->text()) && !deadline.hasExpired()) QTest::qWait(20);
    ticker.stop();
    seen.result = result->text();
    seen.errorTone = InErrorTone(*result);
    seen.enabledAfter = button->isEnabled();
    return seen;
}

// Runs `drive` on the settings dialog that Settings... opens; one still open after two minutes
// is closed, so that no test hangs on it.
bool WithSettings(DesktopWindow& w, const std::function<void(SettingsDialog&)>& drive) {
    bool seen = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        seen = dialog != nullptr;
        if (dialog) drive(*dialog);
    });
    QTimer::singleShot(120s, &context, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    Find<QPushButton>(w, "settings")->click();
    return seen;
}

// The loopback listener's port, from the address the sign-in told the user to open.
std::uint16_t ListenerPort(const QString& shown) {
    const QUrl request(shown.section(QLatin1Char('\n'), -1).trimmed());
    const QUrl redirect(QUrlQuery(request).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    return static_cast<std::uint16_t>(redirect.port(0));
}

bool Listening(std::uint16_t port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

// Takes connections and never says a word, as an issuer that hangs.
class SilentServer {
public:
    SilentServer() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (server_.hasPendingConnections()) {
                server_.nextPendingConnection();  // a child of the server: held open until it goes
                ++connections_;
            }
        });
    }
    std::uint16_t Port() const { return server_.serverPort(); }
    int Connections() const { return connections_; }

private:
    QTcpServer server_;
    int connections_ = 0;
};

bool Listed(const QTreeWidget& list, const QString& subject) {
    for (int row = 0; row < list.topLevelItemCount(); ++row)
        for (int column = 0; column < list.columnCount(); ++column)
            if (list.topLevelItem(row)->text(column) == subject) return true;
    return false;
}

}  // namespace

class DesktopSignInTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        // Dovecot's auth process, another user, reads the provider's CA certificate in here.
        QFile::setPermissions(root_.path(), QFile::permissions(root_.path()) | QFile::ReadOther | QFile::ExeOther);
        const QString log = Dir("start.log");
        const bool started =
            Shell(QStringLiteral("'%1/scripts/oauth-provider.sh' start '%2' >'%3' 2>&1").arg(kSource, Dir("provider"), log)) == 0 &&
            Shell(QStringLiteral("'%1/scripts/mail-servers.sh' start-oauth '%2' '%3' >>'%4' 2>&1")
                      .arg(kSource, Dir("mail"), Dir("provider"), log)) == 0 &&
            Shell(QStringLiteral("'%1/tests/integration/keyring.sh' start '%2' >>'%3' 2>&1").arg(kSource, Dir("keyring"), log)) == 0;
        if (!started) {
            const QByteArray why = "the authorization server, the mail servers or the keyring did not start: " +
                                   ReadText(log).toUtf8();
            if (qEnvironmentVariableIsSet("CI")) QFAIL(why.constData());
            QSKIP(why.constData());
        }
        issuer_ = QStringLiteral("https://127.0.0.1:") + ReadText(Dir("provider/provider-port"));
        const QString ports = ReadText(Dir("mail/ports"));
        for (const QString& line : ports.split(QLatin1Char('\n'))) {
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() == 2 && words[0] == QLatin1String("smtp")) smtpPort_ = words[1].toUShort();
            if (words.size() == 2 && words[0] == QLatin1String("pop3")) pop3Port_ = words[1].toUShort();
        }
        QVERIFY2(smtpPort_ && pop3Port_, qPrintable(ports));
        // xdg-open is the scripted browser, which takes a second before it signs in.
        QVERIFY(QDir(root_.path()).mkpath(QStringLiteral("bin")));
        QFile opener(Dir("bin/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // With DESKTOP_BROWSER_AWAY set it opens nothing: a browser that never comes back.
        opener.write(QStringLiteral("#!/bin/sh\n[ -n \"$DESKTOP_BROWSER_AWAY\" ] && exit 0\n"
                                    "exec /usr/bin/python3 '%1/tests/integration/oauth_browser.py' \"$1\"\n")
                         .arg(kSource)
                         .toLocal8Bit());
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (Dir("bin") + QStringLiteral(":/usr/bin:/bin")).toLocal8Bit());
        qputenv("OAUTH_BROWSER_CA", CaFile().toLocal8Bit());
        qputenv("OAUTH_BROWSER_PAUSE", "1");
        qputenv("XDG_STATE_HOME", Dir("state").toLocal8Bit());
        qputenv("XDG_DATA_HOME", Dir("data").toLocal8Bit());  // the local mail and the outbox
        qputenv("DBUS_SESSION_BUS_ADDRESS", ReadText(Dir("keyring/address")).toLocal8Bit());
    }

    void cleanupTestCase() {
        Shell(QStringLiteral("'%1/tests/integration/keyring.sh' stop '%2'").arg(kSource, Dir("keyring")));
        Shell(QStringLiteral("'%1/scripts/mail-servers.sh' stop '%2'").arg(kSource, Dir("mail")));
        Shell(QStringLiteral("'%1/scripts/oauth-provider.sh' stop '%2'").arg(kSource, Dir("provider")));
    }

    void cleanup() {
        qunsetenv("OAUTH_BROWSER_STATE");
        qunsetenv("OAUTH_BROWSER_LOG");
        qunsetenv("DESKTOP_BROWSER_AWAY");
    }

    // Sign in in the settings while the window's loop goes on, the result beside the button and
    // the sign-in in the keyring; then a message sent to oneself and fetched back, each log-in
    // by a token refreshed from it.
    void signInThenSendAndGetWithTokens() {
        DesktopWindow w(Options());
        w.Prefill(QStringLiteral("alice@example.test"), QStringLiteral("alice@example.test"));
        SignInSeen seen;
        QVERIFY(WithSettings(w, [&](SettingsDialog& dialog) {
            Fill(dialog);
            seen = PressSignIn(dialog);
            dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }));
        QCOMPARE(seen.result, QStringLiteral("Signed in; the sign-in is kept in the keyring."));
        QVERIFY(!seen.errorTone);
        QVERIFY(seen.progressShown);
        QVERIFY(seen.heldBack);
        QVERIFY(seen.enabledAfter);
        QVERIFY2(seen.ticks >= 10, qPrintable(QString::number(seen.ticks)));
        QVERIFY(w.OAuth().use);
        QVERIFY2(!KeyringToken(QStringLiteral("alice@example.test")).isEmpty(), "the keyring holds no sign-in");

        const QString subject = QStringLiteral("Signed in on the desktop %1").arg(QCoreApplication::applicationPid());
        Find<QPushButton>(w, "write")->click();
        QPointer<ComposeWindow> compose = w.findChild<ComposeWindow*>();
        QVERIFY(compose);
        Find<QLineEdit>(*compose, "subject")->setText(subject);
        Find<QPlainTextEdit>(*compose, "text")->setPlainText(QStringLiteral("Sent with a token"));
        Find<QPushButton>(*compose, "send")->click();
        // The compose window closes once the server has taken the message.
        QTRY_VERIFY2_WITH_TIMEOUT(!compose, qPrintable(Status(w)), 30000);
        QVERIFY2(!Find<QLabel>(w, "statusIcon")->isVisibleTo(&w), qPrintable(Status(w)));

        Find<QPushButton>(w, "get")->click();
        auto* list = Find<QTreeWidget>(w, "messages");
        QTRY_VERIFY2_WITH_TIMEOUT(Listed(*list, subject), qPrintable(Status(w)), 30000);
        QVERIFY2(!Find<QLabel>(w, "statusIcon")->isVisibleTo(&w), qPrintable(Status(w)));
    }

    // A sign-in the user turns down at the server: an error beside the button, the loop turning
    // all the while, the button back, nothing kept, and the dialog still answers. (An answer that
    // does not belong to the request no longer ends a sign-in: the listener turns it away and
    // goes on waiting for the real one, as its own tests show.)
    void failedSignInIsShownWithoutBlocking_data() {
        QTest::addColumn<QByteArray>("browser");
        QTest::addColumn<QString>("shown");
        QTest::newRow("denied") << QByteArray("deny") << QStringLiteral("access_denied");
    }
    void failedSignInIsShownWithoutBlocking() {
        QFETCH(QByteArray, browser);
        QFETCH(QString, shown);
        qputenv("OAUTH_BROWSER_STATE", browser);
        DesktopWindow w(Options());
        w.Prefill(QStringLiteral("bob@example.test"), QString());
        SignInSeen seen;
        bool closed = false;
        QVERIFY(WithSettings(w, [&](SettingsDialog& dialog) {
            Fill(dialog);
            seen = PressSignIn(dialog);
            dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
            closed = !dialog.isVisible();
        }));
        QVERIFY2(seen.result.startsWith(QStringLiteral("Not signed in: ")), qPrintable(seen.result));
        QVERIFY2(seen.result.contains(shown), qPrintable(seen.result));
        QVERIFY(seen.errorTone);
        QVERIFY(seen.enabledAfter);
        QVERIFY2(seen.ticks >= 10, qPrintable(QString::number(seen.ticks)));
        QVERIFY(closed);
        QVERIFY(!w.OAuth().use);  // cancelled: the settings stay as they were
        QCOMPARE(KeyringToken(QStringLiteral("bob@example.test")), QString());
    }

    // A refresh whose issuer takes the connection and never answers, before a send or a
    // retrieval: the window's timer goes on ticking, nothing reaches the mail server, and the
    // status ends with why, the button back.
    void refreshFromASilentIssuerKeepsTheWindowGoing_data() {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("notDone");
        QTest::newRow("get") << QByteArray("get") << QStringLiteral("Nothing fetched: ");
        QTest::newRow("send") << QByteArray("send") << QStringLiteral("Not sent: ");
    }
    void refreshFromASilentIssuerKeepsTheWindowGoing() {
        QFETCH(QByteArray, button);
        QFETCH(QString, notDone);
        SilentServer issuer;
        QtLoopServer smtp("220 ready\r\n", tessaline::testing::SmtpAnswers());
        QtLoopServer pop3("+OK ready\r\n", tessaline::testing::Pop3Answers());
        tessaline::Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 2s;  // each request to the issuer waits as long
        options.caFile = CaFile().toStdString();
        options.insecureAllowAuthWithoutTls = true;
        options.routes = {{"mail.example.test", 25, "127.0.0.1", smtp.Port()},
                          {"mail.example.test", 110, "127.0.0.1", pop3.Port()}};
        const tessaline::desktop::OAuthSettings oauth{
            true, QStringLiteral("https://127.0.0.1:%1").arg(issuer.Port()), QStringLiteral("tessaline-test"),
            QStringLiteral("mail")};
        const std::string address = "carol@example.test";
        const std::string refreshToken = "kept-refresh-token-of-carol";
        tessaline::oauth2::TokenStore store = tessaline::oauth2::TokenStore::ForUser();
        const auto signIn = tessaline::desktop::SignInFor(oauth, address, options.caFile);
        store.Save(signIn, refreshToken);
        const auto forget = qScopeGuard([&] { store.Remove(signIn.account); });

        DesktopWindow w(options);
        QCOMPARE(w.ApplySettings(options, oauth), QString());
        w.Prefill(QString::fromStdString(address), QStringLiteral("dave@example.test"));
        QWidget* holder = &w;
        if (button == "send") {  // a message written, then sent from its own window
            Find<QPushButton>(w, "write")->click();
            holder = w.findChild<ComposeWindow*>();
            QVERIFY(holder);
            Find<QLineEdit>(*holder, "subject")->setText(QStringLiteral("Waits for a token"));
        }
        auto* pressed = Find<QPushButton>(*holder, button.constData());
        int ticks = 0;
        bool refreshingShown = false;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            refreshingShown = refreshingShown || Status(w).startsWith(QStringLiteral("Refreshing the OAuth 2.0 sign-in"));
        });
        ticker.start(50);
        pressed->click();
        QVERIFY(!pressed->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(pressed->isEnabled(), 30000);
        ticker.stop();
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));  // the refresh took 2 s at least
        if (button == "get") QVERIFY(refreshingShown);  // a compose window shows its send as busy instead
        QVERIFY(issuer.Connections() >= 1);
        // The compose window says why on its own; the message waits in the Outbox.
        const QString shown = button == "send" ? Find<QLabel>(*holder, "problem")->text() + QLatin1Char('\n') +
                                                     Find<QPlainTextEdit>(*holder, "details")->toPlainText()
                                               : Status(w);
        QVERIFY2(shown.startsWith(notDone) && shown.contains(QStringLiteral("the OAuth 2.0 sign-in could not be refreshed")),
                 qPrintable(shown));
        if (button == "get") QVERIFY(Find<QLabel>(w, "statusIcon")->isVisibleTo(&w));
        QVERIFY(!shown.contains(QString::fromStdString(refreshToken)));
        QVERIFY2(smtp.Received().isEmpty() && pop3.Received().isEmpty(), "the mail servers were spoken to");
    }

    // The window closed while a refresh waits on an issuer that never answers (the program
    // quitting): the request under way is given up, so the window goes at once instead of after
    // the request's whole time limit.
    void closingTheWindowGivesUpARefreshUnderWay() {
        SilentServer issuer;
        tessaline::Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 30s;  // each request to the issuer may wait as long
        options.caFile = CaFile().toStdString();
        options.insecureAllowAuthWithoutTls = true;
        options.routes = {{"mail.example.test", 110, "127.0.0.1", smtpPort_}};  // never reached
        const tessaline::desktop::OAuthSettings oauth{
            true, QStringLiteral("https://127.0.0.1:%1").arg(issuer.Port()), QStringLiteral("tessaline-test"),
            QStringLiteral("mail")};
        const std::string address = "grace@example.test";
        tessaline::oauth2::TokenStore store = tessaline::oauth2::TokenStore::ForUser();
        const auto signIn = tessaline::desktop::SignInFor(oauth, address, options.caFile);
        store.Save(signIn, "kept-refresh-token-of-grace");
        const auto forget = qScopeGuard([&] { store.Remove(signIn.account); });

        auto* w = new DesktopWindow(options);
        QCOMPARE(w->ApplySettings(options, oauth), QString());
        w->Prefill(QString::fromStdString(address), QStringLiteral("dave@example.test"));
        Find<QPushButton>(*w, "get")->click();
        QTRY_VERIFY_WITH_TIMEOUT(issuer.Connections() >= 1, 10000);
        QElapsedTimer closing;
        closing.start();
        delete w;
        QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));  // not the 30 s
    }

    // A browser that never comes back, or one that comes back with another state (turned away
    // with an error page, while the sign-in waits on for the real answer): Cancel sign-in ends
    // the wait at once, the listener is closed, nothing is kept, and the dialog shows it and
    // offers Sign in again.
    void cancelEndsASignInWhoseBrowserNeverReturns_data() {
        QTest::addColumn<bool>("wrongState");
        QTest::newRow("away") << false;
        QTest::newRow("wrong state") << true;
    }
    void cancelEndsASignInWhoseBrowserNeverReturns() {
        QFETCH(bool, wrongState);
        const QString browserLog = Dir(wrongState ? "browser-wrong.log" : "browser-away.log");
        if (wrongState) {
            qputenv("OAUTH_BROWSER_STATE", "wrong");
            qputenv("OAUTH_BROWSER_LOG", browserLog.toLocal8Bit());
        } else {
            qputenv("DESKTOP_BROWSER_AWAY", "1");
        }
        DesktopWindow w(Options());
        w.Prefill(QStringLiteral("erin@example.test"), QString());
        std::uint16_t port = 0;
        bool listeningBefore = false, listeningAfter = true, enabledAfter = false, cancelHidden = false;
        bool errorTone = true, turnedAway = !wrongState, waitingOn = !wrongState;
        QString shown;
        QVERIFY(WithSettings(w, [&](SettingsDialog& dialog) {
            Fill(dialog);
            auto* result = Find<QLabel>(dialog, "signInResult");
            Find<QPushButton>(dialog, "signIn")->click();
            port = WaitForListener(*result);
            if (wrongState) {
                const QDeadlineTimer answered(30s);
                while (!ReadText(browserLog).contains(QStringLiteral("listener answered 400")) && !answered.hasExpired())
                    QTest::qWait(50);
                turnedAway = ReadText(browserLog).contains(QStringLiteral("listener answered 400"));
                waitingOn = !Final(result->text());
            }
            listeningBefore = port != 0 && Listening(port);
            Find<QPushButton>(dialog, "cancelSignIn")->click();
            const QDeadlineTimer deadline(10s);  // far below the browser's five minutes
            while (!result->text().startsWith(QStringLiteral("Sign-in cancelled")) && !deadline.hasExpired())
                QTest::qWait(20);
            shown = result->text();
            errorTone = InErrorTone(*result);
            listeningAfter = port != 0 && Listening(port);
            enabledAfter = Find<QPushButton>(dialog, "signIn")->isEnabled();
            cancelHidden = !Find<QPushButton>(dialog, "cancelSignIn")->isVisible();
            dialog.reject();
        }));
        QVERIFY2(turnedAway, qPrintable(ReadText(browserLog)));
        QVERIFY(waitingOn);
        QVERIFY(listeningBefore);
        QCOMPARE(shown, QStringLiteral("Sign-in cancelled; nothing was kept."));
        QVERIFY(!errorTone);
        QVERIFY(!listeningAfter);
        QVERIFY(enabledAfter);
        QVERIFY(cancelHidden);
        QCOMPARE(KeyringToken(QStringLiteral("erin@example.test")), QString());
    }

    // The window destroyed, its settings dialog with it, while a sign-in waits for a browser
    // that never comes back (the program quitting): the sign-in has stopped and its listener is
    // closed by the time the window is gone.
    void destroyingTheWindowDuringASignInStopsIt() {
        qputenv("DESKTOP_BROWSER_AWAY", "1");
        auto* w = new DesktopWindow(Options());
        w->Prefill(QStringLiteral("frank@example.test"), QString());
        QPointer<DesktopWindow> window(w);
        std::uint16_t port = 0;
        bool listeningBefore = false;
        WithSettings(*w, [&](SettingsDialog& dialog) {
            Fill(dialog);
            Find<QPushButton>(dialog, "signIn")->click();
            port = WaitForListener(*Find<QLabel>(dialog, "signInResult"));
            listeningBefore = port != 0 && Listening(port);
            delete w;
        });
        QVERIFY(!window);
        QVERIFY(listeningBefore);
        QVERIFY(!Listening(port));
        QCOMPARE(KeyringToken(QStringLiteral("frank@example.test")), QString());
    }

private:
    QString Dir(const char* name) const { return root_.filePath(QString::fromLatin1(name)); }
    QString CaFile() const { return Dir("provider/pki/ca.pem"); }

    tessaline::Options Options() const {
        tessaline::Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 15s;
        options.insecureAllowAuthWithoutTls = true;  // the test's mail servers speak plain text
        options.routes = {{"mail.example.test", 25, "127.0.0.1", smtpPort_},
                          {"mail.example.test", 110, "127.0.0.1", pop3Port_}};
        return options;
    }

    // The OAuth 2.0 settings as a user types them, the provider's CA file with them.
    void Fill(SettingsDialog& dialog) const {
        Find<QCheckBox>(dialog, "useOAuth")->setChecked(true);
        Find<QLineEdit>(dialog, "issuer")->setText(issuer_);
        Find<QLineEdit>(dialog, "clientId")->setText(QStringLiteral("tessaline-test"));
        Find<QLineEdit>(dialog, "scope")->setText(QStringLiteral("mail"));
        Find<QLineEdit>(dialog, "caFile")->setText(CaFile());
    }

    QString KeyringToken(const QString& address) const {
        return Output(QStringLiteral("secret-tool lookup xdg:schema org.tessaline.OAuth2RefreshToken issuer '%1' "
                                     "client_id tessaline-test address '%2' 2>/dev/null")
                          .arg(issuer_, address));
    }

    static QString Status(const DesktopWindow& w) { return Find<QLabel>(w, "status")->toolTip(); }

    // The port of the sign-in's listener once the dialog shows where to sign in; 0 where it
    // never did.
    static std::uint16_t WaitForListener(const QLabel& result) {
        const QDeadlineTimer deadline(30s);
        while (!result.text().contains(QStringLiteral("redirect_uri")) && !deadline.hasExpired()) QTest::qWait(20);
        return ListenerPort(result.text());
    }

    QTemporaryDir root_{QStringLiteral("/tmp/tessaline-desktop-signin-XXXXXX")};
    QString issuer_;
    std::uint16_t smtpPort_ = 0;
    std::uint16_t pop3Port_ = 0;
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopSignInTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_signin_test.moc"
