// The desktop window offscreen, against POP3 and SMTP servers on the test's own Qt loop: what
// the fields show, what a send and a retrieval leave in the list and the status line, and the
// settings that make a new control.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <tuple>

#include <tessaline/qt/qorvane_object.hpp>

#include "desktop_window.hpp"
#include "settings_dialog.hpp"
#include "tests/qt/qt_test_support.hpp"

using namespace std::chrono_literals;
using tessaline::Options;
using tessaline::Pipelining;
using tessaline::Security;
using tessaline::desktop::DesktopWindow;
using tessaline::desktop::SettingsDialog;
using tessaline::qt::QorvaneObject;
using tessaline::testing::QtLoopServer;

namespace {

// A POP3 mailbox of two messages for alice, password "secret"; `refuse` turns every password away.
class Mailbox {
public:
    bool refuse = false;
    std::uint16_t Port() const { return server_.Port(); }
    const QByteArray& Received() const { return server_.Received(); }

private:
    QByteArray Answer(const QByteArray& line, bool& close) const {
        if (line.startsWith("PASS "))
            return line == "PASS secret" && !refuse ? "+OK in\r\n" : "-ERR [AUTH] Authentication failed.\r\n";
        if (line.startsWith("STAT")) return "+OK 2 200\r\n";
        if (line.startsWith("TOP 1 ")) return Message("First", "body one");
        if (line.startsWith("TOP 2 ")) return Message("Second", "body two");
        close = line.startsWith("QUIT");
        return "+OK\r\n";
    }
    static QByteArray Message(const QByteArray& subject, const QByteArray& body) {
        return "+OK\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nFrom: carol@example.test\r\nSubject: " + subject +
               "\r\n\r\n" + body + "\r\n.\r\n";
    }

    QtLoopServer server_{"+OK ready\r\n", [this](const QByteArray& line, bool& close) { return Answer(line, close); }};
};

// A POP3 mailbox of one message with ids (UIDL), fetched whole (RETR): a From and a Subject in
// encoded words, a Date two hours east of UTC, a text part and a file.
class EncodedMailbox {
public:
    std::uint16_t Port() const { return server_.Port(); }
    const QByteArray& Received() const { return server_.Received(); }

private:
    static QByteArray Answer(const QByteArray& line, bool& close) {
        if (line.startsWith("STAT")) return "+OK 1 600\r\n";
        if (line.startsWith("UIDL")) return "+OK\r\n1 uid-one\r\n.\r\n";
        if (line.startsWith("RETR 1")) return "+OK\r\n" + Message() + ".\r\n";
        close = line.startsWith("QUIT");
        return "+OK\r\n";
    }
    static QByteArray Message() {
        return "Date: Mon, 1 Jan 2024 12:00:00 +0200\r\n"
               "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.test>\r\n"
               "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
               "--b1\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
               "Hallo, sch\xC3\xB6n\r\n"
               "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"notes.pdf\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
               "--b1--\r\n";
    }

    QtLoopServer server_{"+OK ready\r\n", Answer};
};

// A loopback port that nothing listens on: a connection there is refused at once.
std::uint16_t ClosedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const std::uint16_t port = probe.serverPort();
    probe.close();
    return port;
}

Options Routed(std::uint16_t pop3, std::uint16_t smtp = 1) {
    Options options;
    options.timeout = 10s;
    options.routes = {{"mail.example.test", 25, "127.0.0.1", smtp}, {"mail.example.test", 110, "127.0.0.1", pop3}};
    return options;
}

template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

QString StatusOf(const DesktopWindow& w) { return Find<QLabel>(w, "status")->text(); }
bool ErrorMarked(const DesktopWindow& w) { return Find<QLabel>(w, "statusIcon")->isVisibleTo(&w); }

void Type(const DesktopWindow& w, const char* field, const QString& text) {
    auto* edit = Find<QLineEdit>(w, field);
    edit->clear();
    QTest::keyClicks(edit, text);
}

void TypeAccount(const DesktopWindow& w) {
    Type(w, "address", QStringLiteral("alice@example.test"));
    Type(w, "password", QStringLiteral("secret"));
}

void Press(const DesktopWindow& w, const char* button) { Find<QPushButton>(w, button)->click(); }

// Runs `drive` on the modal widget that the next call opens (a dialog, the control's warning
// box), and closes whatever is still open after five seconds, so that a test cannot hang on it.
class ModalWatch {
public:
    explicit ModalWatch(std::function<void(QWidget*)> drive = {}) {
        QTimer::singleShot(0, &context_, [this, drive = std::move(drive)] {
            QWidget* modal = QApplication::activeModalWidget();
            seen_ = modal != nullptr;
            if (modal && drive) drive(modal);
        });
        QTimer::singleShot(5000, [] {
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
    }
    bool Seen() const { return seen_; }

private:
    QObject context_;  // the first timer goes with the watch
    bool seen_ = false;
};

}  // namespace

class DesktopWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The password shows as one bullet a character, never as typed, and reaches the server
    // as typed.
    void passwordShowsBulletsAndReachesTheServer() {
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        TypeAccount(w);
        auto* password = Find<QLineEdit>(w, "password");
        const QChar bullet(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password));
        QCOMPARE(password->displayText(), QString(6, bullet));
        Press(w, "get");
        QVERIFY2(box.Received().contains("PASS secret\r\n"), box.Received().constData());
        QVERIFY(!StatusOf(w).contains(QStringLiteral("secret")));
    }

    // A send or a retrieval without the addresses it needs says which is missing, marks it as
    // an error, and calls nothing (the control would answer with its modal warning).
    void missingAddressesAreNamed_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QByteArray>("focus");
        const auto row = [](const char* name, const char* address, const char* recipient, const char* button,
                            const char* status, const char* focus) {
            QTest::newRow(name) << QString::fromLatin1(address) << QString::fromLatin1(recipient) << QByteArray(button)
                                << QString::fromLatin1(status) << QByteArray(focus);
        };
        row("no sender", "", "bob@example.test", "send", "Not sent: your address is missing.", "address");
        row("no recipient", "alice@example.test", "", "send", "Not sent: the recipient is missing.", "recipient");
        row("blank recipient", "alice@example.test", "   ", "send", "Not sent: the recipient is missing.", "recipient");
        row("neither", "", "", "send", "Not sent: your address and the recipient are missing.", "address");
        row("get without sender", " ", "bob@example.test", "get", "Nothing fetched: your address is missing.", "address");
    }
    void missingAddressesAreNamed() {
        QFETCH(QString, address);
        QFETCH(QString, recipient);
        QFETCH(QByteArray, button);
        QFETCH(QString, status);
        QFETCH(QByteArray, focus);
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        w.Prefill(address, recipient);
        QSignalSpy finished(w.findChild<QorvaneObject*>(), &QorvaneObject::sendFinished);
        const ModalWatch watch;
        Press(w, button.constData());
        QTest::qWait(50);
        QCOMPARE(StatusOf(w), status);
        QVERIFY(ErrorMarked(w));
        QVERIFY(!watch.Seen());
        QCOMPARE(finished.count(), 0);
        QVERIFY(box.Received().isEmpty());
        QCOMPARE(w.focusWidget(), Find<QWidget>(w, focus.constData()));
    }

    // A send names its recipient while it runs and holds back another send and the settings;
    // a send that fails is marked as an error.
    void sendNamesTheRecipientAndMarksAFailure() {
        QtLoopServer silent("", tessaline::testing::SmtpAnswers());
        DesktopWindow waiting(Routed(1, silent.Port()));
        waiting.Prefill(QStringLiteral("alice@example.test"), QStringLiteral(" bob@example.test "));
        Press(waiting, "send");
        QTest::qWait(100);
        QCOMPARE(StatusOf(waiting), QStringLiteral("Sending to bob@example.test"));
        QVERIFY(!ErrorMarked(waiting));
        QVERIFY(!Find<QPushButton>(waiting, "send")->isEnabled());
        QVERIFY(!Find<QPushButton>(waiting, "settings")->isEnabled());

        DesktopWindow refused(Routed(1, ClosedPort()));
        refused.Prefill(QStringLiteral("alice@example.test"), QStringLiteral("bob@example.test"));
        QSignalSpy finished(refused.findChild<QorvaneObject*>(), &QorvaneObject::sendFinished);
        Press(refused, "send");
        QVERIFY(finished.count() == 1 || finished.wait(10000));
        QVERIFY(ErrorMarked(refused));
        QVERIFY(!StatusOf(refused).isEmpty());
        QVERIFY(Find<QPushButton>(refused, "send")->isEnabled());
        QVERIFY(Find<QPushButton>(refused, "settings")->isEnabled());
    }

    // After a retrieval the first message is selected and shown, and no progress is left on the
    // screen. After a failed one the list stays, readable, but says that it is from the last
    // retrieval that worked and turns grey; the next one that works makes it current again.
    void retrievalSelectsTheFirstAndMarksAStaleList() {
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        w.show();
        auto* messages = Find<QTreeWidget>(w, "messages");
        auto* body = Find<QPlainTextEdit>(w, "body");
        auto* progress = Find<QProgressBar>(w, "progress");
        auto* notice = Find<QWidget>(w, "staleNotice");
        QVERIFY(!progress->isVisible());
        TypeAccount(w);
        bool busyShown = false;
        QTimer::singleShot(0, this, [&] {
            busyShown = progress->isVisible() && !Find<QPushButton>(w, "get")->isEnabled();
        });
        Press(w, "get");
        QVERIFY(busyShown);
        QCOMPARE(messages->topLevelItemCount(), 2);
        QCOMPARE(messages->currentItem(), messages->topLevelItem(0));
        QVERIFY2(body->toPlainText().startsWith(QStringLiteral("body one")), qPrintable(body->toPlainText()));
        QVERIFY(Find<QPlainTextEdit>(w, "complete")->toPlainText().contains(QStringLiteral("Subject: First")));
        QCOMPARE(StatusOf(w), QStringLiteral("2 messages"));
        QVERIFY(!ErrorMarked(w));
        QVERIFY(!notice->isVisible());
        QTest::qWait(50);  // a progress report queued before the end changes nothing
        QVERIFY(!progress->isVisible());

        box.refuse = true;
        Press(w, "get");
        QVERIFY(ErrorMarked(w));
        QVERIFY(!StatusOf(w).isEmpty());
        QVERIFY(notice->isVisible());
        QVERIFY(Find<QLabel>(w, "staleText")->text().startsWith(QStringLiteral("List from the last successful retrieval")));
        QCOMPARE(messages->topLevelItemCount(), 2);
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
            QCOMPARE(messages->palette().color(QPalette::Active, role), w.palette().color(QPalette::Disabled, role));
        messages->setCurrentItem(messages->topLevelItem(1));
        QVERIFY(body->toPlainText().startsWith(QStringLiteral("body two")));
        QVERIFY(!progress->isVisible());

        box.refuse = false;
        Press(w, "get");
        QVERIFY(!ErrorMarked(w));
        QVERIFY(!notice->isVisible());
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
            QCOMPARE(messages->palette().color(QPalette::Active, role), w.palette().color(QPalette::Active, role));
        QCOMPARE(messages->currentItem(), messages->topLevelItem(0));
    }

    // New settings make a new control, after a choice the control refuses has been named in the
    // dialog and changed nothing. The typed fields go on to the new control, the list stays
    // readable, and the new port is the one connected to.
    void settingsMakeANewControl() {
        Mailbox plain;
        Mailbox other;
        Options options = Routed(plain.Port());
        options.routes.push_back({"mail.example.test", 1110, "127.0.0.1", other.Port()});
        DesktopWindow w(options);
        TypeAccount(w);
        Press(w, "get");
        QCOMPARE(Find<QTreeWidget>(w, "messages")->topLevelItemCount(), 2);
        const QorvaneObject* before = w.findChild<QorvaneObject*>();

        QString refusal;
        bool closedAfterFix = false;
        const ModalWatch watch([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog) return;
            auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            Find<QLineEdit>(*dialog, "caFile")->setText(QStringLiteral("/nonexistent/ca.pem"));
            Find<QSpinBox>(*dialog, "pop3Port")->setValue(1110);
            ok->click();
            if (Find<QLabel>(*dialog, "refusal")->isVisibleTo(dialog)) refusal = Find<QLabel>(*dialog, "refusal")->text();
            Find<QLineEdit>(*dialog, "caFile")->clear();
            ok->click();
            closedAfterFix = !dialog->isVisible();
        });
        Press(w, "settings");
        QVERIFY(watch.Seen());
        QVERIFY2(refusal.contains(QStringLiteral("/nonexistent/ca.pem")), qPrintable(refusal));
        QVERIFY(closedAfterFix);
        QCOMPARE(w.Settings().pop3Port, std::uint16_t(1110));
        QCOMPARE(w.findChildren<QorvaneObject*>().size(), qsizetype(1));
        QVERIFY(w.findChild<QorvaneObject*>() != before);

        auto* messages = Find<QTreeWidget>(w, "messages");
        messages->setCurrentItem(messages->topLevelItem(1));
        QVERIFY(Find<QPlainTextEdit>(w, "body")->toPlainText().startsWith(QStringLiteral("body two")));
        Press(w, "get");
        QVERIFY2(other.Received().contains("USER alice\r\nPASS secret\r\n"), other.Received().constData());
        QCOMPARE(StatusOf(w), QStringLiteral("2 messages"));
    }

    // Every choice of the dialog lands in its own field of the options, for each protocol on
    // its own; what the dialog does not show passes through.
    void dialogMapsEachChoice() {
        Options start;
        start.routes = {{"mail.example.test", 25, "127.0.0.1", 2525}};
        start.timeout = 7s;
        start.smtpSecurity = Security::starttls;
        start.pop3Security = Security::implicit_tls;
        start.smtpPort = 587;
        start.pop3Port = 1995;
        start.smtpUser = "bob";
        start.caFile = "/etc/ca.pem";
        start.insecureAllowAuthWithoutTls = true;
        start.pipelining = Pipelining::automatic;
        SettingsDialog dialog(start);
        const Options shown = dialog.Chosen();
        QCOMPARE(shown.smtpSecurity, Security::starttls);
        QCOMPARE(shown.pop3Security, Security::implicit_tls);
        QCOMPARE(shown.smtpPort, std::uint16_t(587));
        QCOMPARE(shown.pop3Port, std::uint16_t(1995));
        QCOMPARE(shown.smtpUser.value_or("unset"), std::string("bob"));
        QCOMPARE(shown.caFile, std::string("/etc/ca.pem"));
        QVERIFY(shown.insecureAllowAuthWithoutTls);
        QVERIFY(!shown.insecureSkipCertificateVerification);
        QCOMPARE(shown.pipelining, Pipelining::automatic);
        QCOMPARE(shown.timeout, std::chrono::milliseconds(7s));
        QCOMPARE(shown.routes.size(), std::size_t(1));

        auto pick = [&](const char* name, Security security) {
            auto* choice = Find<QComboBox>(dialog, name);
            choice->setCurrentIndex(choice->findData(static_cast<int>(security)));
        };
        pick("smtpSecurity", Security::implicit_tls);
        pick("pop3Security", Security::none);
        Find<QSpinBox>(dialog, "smtpPort")->setValue(0);
        Find<QSpinBox>(dialog, "pop3Port")->setValue(0);
        Find<QLineEdit>(dialog, "smtpUser")->setText(QStringLiteral("  "));
        Find<QLineEdit>(dialog, "caFile")->clear();
        Find<QCheckBox>(dialog, "authWithoutTls")->setChecked(false);
        Find<QCheckBox>(dialog, "skipVerification")->setChecked(true);
        auto* pipelining = Find<QComboBox>(dialog, "pipelining");
        pipelining->setCurrentIndex(pipelining->findData(static_cast<int>(Pipelining::on)));
        const Options chosen = dialog.Chosen();
        QCOMPARE(chosen.smtpSecurity, Security::implicit_tls);
        QCOMPARE(chosen.pop3Security, Security::none);
        QCOMPARE(chosen.smtpPort, std::uint16_t(0));
        QCOMPARE(chosen.pop3Port, std::uint16_t(0));
        QVERIFY(!chosen.smtpUser.has_value());
        QVERIFY(chosen.caFile.empty());
        QVERIFY(!chosen.insecureAllowAuthWithoutTls);
        QVERIFY(chosen.insecureSkipCertificateVerification);
        QCOMPARE(chosen.pipelining, Pipelining::on);
        // Port 0 names the port that the security mode picks.
        QCOMPARE(Find<QSpinBox>(dialog, "smtpPort")->text(), QStringLiteral("Default (465)"));
        QCOMPARE(Find<QSpinBox>(dialog, "pop3Port")->text(), QStringLiteral("Default (110)"));
        for (const char* insecure : {"authWithoutTls", "skipVerification"})
            QVERIFY(Find<QCheckBox>(dialog, insecure)->text().contains(QStringLiteral("insecure")));
    }

    // The desktop starts with whole messages, an internet message and BDAT where offered; the
    // server names, first lines only, only new messages and the name land in their options.
    void dialogMapsServersRetrievalOnlyNewAndName() {
        const Options defaults = tessaline::desktop::DesktopDefaults();
        QCOMPARE(defaults.retrieval, tessaline::MessageRetrieval::retr);
        QVERIFY(defaults.internetMessage);
        QCOMPARE(defaults.chunking, tessaline::Chunking::automatic);

        SettingsDialog dialog(defaults);
        auto* topOnly = Find<QCheckBox>(dialog, "topOnly");
        auto* onlyNew = Find<QCheckBox>(dialog, "onlyNew");
        auto* fromName = Find<QLineEdit>(dialog, "fromName");
        QVERIFY(!topOnly->isChecked());
        QVERIFY(!onlyNew->isChecked());
        QVERIFY(Find<QCheckBox>(dialog, "internetMessage")->isChecked());
        QVERIFY(fromName->isEnabled());
        const Options unchanged = dialog.Chosen();
        QVERIFY(unchanged.smtpServer.empty() && unchanged.pop3Server.empty());
        QCOMPARE(unchanged.retrieval, tessaline::MessageRetrieval::retr);
        QVERIFY(!unchanged.knownUids.has_value());
        QCOMPARE(unchanged.chunking, tessaline::Chunking::automatic);

        Find<QLineEdit>(dialog, "smtpServer")->setText(QStringLiteral(" smtp.example.test "));
        Find<QLineEdit>(dialog, "pop3Server")->setText(QStringLiteral("pop.example.test"));
        topOnly->setChecked(true);
        onlyNew->setChecked(true);
        fromName->setText(QStringLiteral("Jörg Müller"));
        const Options chosen = dialog.Chosen();
        QCOMPARE(chosen.smtpServer, std::string("smtp.example.test"));
        QCOMPARE(chosen.pop3Server, std::string("pop.example.test"));
        QCOMPARE(chosen.retrieval, tessaline::MessageRetrieval::top);
        QVERIFY(chosen.knownUids.has_value() && chosen.knownUids->empty());
        QCOMPARE(chosen.fromName, std::string("J\xC3\xB6rg M\xC3\xBCller"));
        QVERIFY(chosen.internetMessage);

        // The bare message has no From to carry a name.
        Find<QCheckBox>(dialog, "internetMessage")->setChecked(false);
        QVERIFY(!fromName->isEnabled());
        QVERIFY(!dialog.Chosen().internetMessage);

        // What the dialog was opened with shows again, and only new stays on.
        SettingsDialog again(chosen);
        QCOMPARE(Find<QLineEdit>(again, "pop3Server")->text(), QStringLiteral("pop.example.test"));
        QVERIFY(Find<QCheckBox>(again, "topOnly")->isChecked());
        QVERIFY(Find<QCheckBox>(again, "onlyNew")->isChecked());
        QCOMPARE(Find<QLineEdit>(again, "fromName")->text(), QStringLiteral("Jörg Müller"));
        Find<QCheckBox>(again, "onlyNew")->setChecked(false);
        QVERIFY(!again.Chosen().knownUids.has_value());
    }

    // A retrieval shows the message decoded: the From's name and the Subject out of their encoded
    // words, the date in local time, the text, and the file among the attachments; the complete
    // text stays as it came. Only new messages leaves it alone the next time, also in a window
    // opened afterwards, which reads the ids from the file the first one kept them in.
    void retrievalShowsDecodedAndOnlyNewGetsNothingTheSecondTime() {
        QTemporaryDir state;
        QVERIFY(state.isValid());
        qputenv("XDG_STATE_HOME", state.path().toUtf8());
        EncodedMailbox box;
        Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 10s;
        options.pop3Server = "pop.example.test";
        options.routes = {{"pop.example.test", 110, "127.0.0.1", box.Port()}};
        options.knownUids.emplace();

        DesktopWindow w(options);
        TypeAccount(w);
        Press(w, "get");
        QVERIFY2(box.Received().contains("UIDL\r\n"), box.Received().constData());
        QVERIFY(box.Received().contains("RETR 1\r\n"));
        QCOMPARE(StatusOf(w), QStringLiteral("1 new message"));
        auto* messages = Find<QTreeWidget>(w, "messages");
        QCOMPARE(messages->topLevelItemCount(), 1);
        const QTreeWidgetItem* row = messages->topLevelItem(0);
        const QDateTime sent = QDateTime::fromSecsSinceEpoch(1704103200);  // 2024-01-01 10:00 UTC
        QCOMPARE(row->text(1), QLocale().toString(sent, QLocale::ShortFormat));
        QCOMPARE(row->text(2), QStringLiteral("Jörg Müller <joerg@example.test>"));
        QCOMPARE(row->text(3), QStringLiteral("Grüße"));
        QVERIFY2(Find<QPlainTextEdit>(w, "body")->toPlainText().startsWith(QStringLiteral("Hallo, schön")),
                 qPrintable(Find<QPlainTextEdit>(w, "body")->toPlainText()));
        QVERIFY(Find<QPlainTextEdit>(w, "complete")->toPlainText().contains(QStringLiteral("=?UTF-8?B?R3LDvMOfZQ==?=")));
        auto* attachments = Find<QTreeWidget>(w, "attachments");
        QCOMPARE(attachments->topLevelItemCount(), 1);
        QCOMPARE(attachments->topLevelItem(0)->text(0), QStringLiteral("notes.pdf"));
        QCOMPARE(attachments->topLevelItem(0)->text(1), QStringLiteral("application/pdf"));
        QCOMPARE(attachments->topLevelItem(0)->text(2), QLocale().formattedDataSize(9));
        QVERIFY(Find<QPushButton>(w, "saveAttachment")->isEnabled());

        // The account's state, shared with the command-line tool: one per user and server.
        const QString kept = state.path() + QStringLiteral("/tessaline/alice@pop.example.test.pop3-state");
        QFile file(kept);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(kept));
        const QByteArray ids = file.readAll();
        QVERIFY2(ids.contains("\nuid-one ") && ids.endsWith(" k\n"), ids.constData());
        struct stat mode{};
        QCOMPARE(stat(QFile::encodeName(kept).constData(), &mode), 0);
        QCOMPARE(mode.st_mode & 0777, 0600u);

        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("No new messages"));
        QCOMPARE(messages->topLevelItemCount(), 0);
        QCOMPARE(attachments->topLevelItemCount(), 0);
        QCOMPARE(box.Received().count("RETR "), qsizetype(1));

        DesktopWindow later(options);
        TypeAccount(later);
        Press(later, "get");
        QCOMPARE(StatusOf(later), QStringLiteral("No new messages"));
        QCOMPARE(box.Received().count("RETR "), qsizetype(1));
        qunsetenv("XDG_STATE_HOME");
    }

    // Delete on the server keeps each message in the account's Maildir first: the server is
    // told DELE only once the file is there, and the list reads the message back from it.
    void deleteOnTheServerKeepsTheMailInTheMaildirFirst() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
        EncodedMailbox box;
        Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 10s;
        options.pop3Server = "pop.example.test";
        options.routes = {{"pop.example.test", 110, "127.0.0.1", box.Port()}};
        DesktopWindow w(options);
        TypeAccount(w);
        Find<QCheckBox>(w, "delete")->setChecked(true);
        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("1 message"));
        QVERIFY2(box.Received().contains("RETR 1\r\nDELE 1\r\n"), box.Received().constData());
        const QDir kept(home.path() + QStringLiteral("/data/tessaline/mail/alice@pop.example.test/new"));
        const QStringList files = kept.entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile stored(kept.filePath(files.front()));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll().contains("Hallo, sch\xC3\xB6n\n"));
        QVERIFY(Find<QPlainTextEdit>(w, "body")->toPlainText().startsWith(QStringLiteral("Hallo, schön")));
        QCOMPARE(Find<QTreeWidget>(w, "attachments")->topLevelItemCount(), 1);
        qunsetenv("XDG_STATE_HOME");
        qunsetenv("XDG_DATA_HOME");
    }

    // With OAuth 2.0 on, both log-ins take a token from the kept sign-in of the address typed:
    // without one, nothing goes to the server and the status says where to sign in. The
    // settings come back in the dialog, whose Sign in names what it is missing.
    void oauthWithoutASignInSaysWhereToSignIn() {
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no keyring either
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        Options options = w.Settings();
        options.insecureAllowAuthWithoutTls = true;
        const tessaline::desktop::OAuthSettings oauth{true, QStringLiteral("https://id.example"), QStringLiteral("app"),
                                                      QStringLiteral("mail")};
        QCOMPARE(w.ApplySettings(options, oauth), QString());
        Type(w, "address", QStringLiteral("alice@example.test"));
        Press(w, "get");
        // The token is asked for on a thread of its own: the answer comes through the loop.
        QTRY_VERIFY2_WITH_TIMEOUT(StatusOf(w).contains(QStringLiteral("not signed in with OAuth 2.0 as "
                                                                      "alice@example.test: open Settings "
                                                                      "and press Sign in")),
                                  qPrintable(StatusOf(w)), 10000);
        QVERIFY(Find<QPushButton>(w, "get")->isEnabled());
        QVERIFY(ErrorMarked(w));
        QVERIFY2(box.Received().isEmpty(), box.Received().constData());

        QString issuer, missing;
        const ModalWatch watch([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog) return;
            issuer = Find<QLineEdit>(*dialog, "issuer")->text();
            QVERIFY(Find<QCheckBox>(*dialog, "useOAuth")->isChecked());
            Find<QLineEdit>(*dialog, "clientId")->clear();
            Find<QPushButton>(*dialog, "signIn")->click();
            missing = Find<QLabel>(*dialog, "signInResult")->text();
            dialog->reject();
        });
        Press(w, "settings");
        QVERIFY(watch.Seen());
        QCOMPARE(issuer, QStringLiteral("https://id.example"));
        QCOMPARE(missing, QStringLiteral("Not signed in: the client id is missing."));
        QCOMPARE(w.OAuth().clientId, QStringLiteral("app"));  // cancelled: the settings stay
    }

    // The list and the message read take most of the window, and what a larger window adds
    // goes to them, not to the form.
    void listAndMessageGetTheRoom() {
        DesktopWindow w(Routed(1));
        w.resize(860, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* split = Find<QSplitter>(w, "split");
        auto heights = [&] {
            const QList<int> sizes = split->sizes();
            return std::tuple(sizes[0], sizes[1] + sizes[2]);
        };
        const auto [form, mail] = heights();
        QVERIFY2(mail > w.height() / 2, qPrintable(QStringLiteral("%1 of %2").arg(mail).arg(w.height())));
        w.resize(860, 920);
        QTRY_COMPARE(w.height(), 920);
        QTest::qWait(50);
        const auto [grownForm, grownMail] = heights();
        QCOMPARE(grownForm, form);
        QCOMPARE(grownMail, mail + 200);
    }
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_window_test.moc"
