// The desktop window offscreen, against POP3 servers on the test's own Qt loop: what a retrieval
// keeps in the account's local mail and shows (the list, the message read, the status line),
// what stays after a failure and after the window is gone, the local folders, the password
// asked for, the plain-text refusal, and the settings that make a new control.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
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
#include <QToolButton>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <tuple>

#include <tessaline/qt/qorvane_object.hpp>

#include "account.hpp"
#include "compose_window.hpp"
#include "desktop_window.hpp"
#include "mailto.hpp"
#include "settings_dialog.hpp"
#include "tests/qt/qt_test_support.hpp"

using namespace std::chrono_literals;
using tessaline::Options;
using tessaline::Pipelining;
using tessaline::Security;
using tessaline::desktop::Account;
using tessaline::desktop::ComposeWindow;
using tessaline::desktop::DesktopWindow;
using tessaline::desktop::SettingsDialog;
using tessaline::qt::QorvaneObject;
using tessaline::testing::QtLoopServer;

namespace {

// A POP3 mailbox for alice, password "secret", with ids (UIDL) and whole messages (RETR):
// `count` plain messages, the later one newer. `refuse` turns every password away.
class Mailbox {
public:
    explicit Mailbox(int count = 2) : count_(count) {}
    bool refuse = false;
    std::uint16_t Port() const { return server_.Port(); }
    const QByteArray& Received() const { return server_.Received(); }

private:
    QByteArray Answer(const QByteArray& line, bool& close) const {
        if (line.startsWith("PASS "))
            return line == "PASS secret" && !refuse ? "+OK in\r\n" : "-ERR [AUTH] Authentication failed.\r\n";
        if (line.startsWith("STAT")) return "+OK " + QByteArray::number(count_) + " 200\r\n";
        if (line.startsWith("UIDL")) {
            QByteArray ids = "+OK\r\n";
            for (int n = 1; n <= count_; ++n) ids += QByteArray::number(n) + " id-" + QByteArray::number(n) + "\r\n";
            return ids + ".\r\n";
        }
        if (line.startsWith("RETR 1")) return Message("First", "body one", 10);
        if (line.startsWith("RETR 2")) return Message("Second", "body two", 11);
        close = line.startsWith("QUIT");
        return "+OK\r\n";
    }
    static QByteArray Message(const QByteArray& subject, const QByteArray& body, int hour) {
        return "+OK\r\nDate: Mon, 1 Jan 2024 " + QByteArray::number(hour) +
               ":00:00 +0000\r\nFrom: carol@example.test\r\nMessage-ID: <" + subject +
               "@example.test>\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n";
    }

    int count_;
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
               "To: alice@example.test\r\n"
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

// Where the account's state and local mail go: folders of the test's own, for as long as it runs.
class Homes {
public:
    Homes() {
        qputenv("XDG_STATE_HOME", (dir_.path() + QStringLiteral("/state")).toUtf8());
        qputenv("XDG_DATA_HOME", (dir_.path() + QStringLiteral("/data")).toUtf8());
    }
    ~Homes() {
        qunsetenv("XDG_STATE_HOME");
        qunsetenv("XDG_DATA_HOME");
    }
    QString Path() const { return dir_.path(); }
    // The Inbox of alice at `server`.
    QString Inbox(const QString& server = QStringLiteral("mail.example.test")) const {
        return dir_.path() + QStringLiteral("/data/tessaline/mail/alice@") + server;
    }

private:
    QTemporaryDir dir_;
};

Options Routed(std::uint16_t pop3, std::uint16_t smtp = 1) {
    Options options = tessaline::desktop::DesktopDefaults();
    options.timeout = 10s;
    options.routes = {{"mail.example.test", 25, "127.0.0.1", smtp}, {"mail.example.test", 110, "127.0.0.1", pop3}};
    return options;
}

Account AccountOf(const Options& options) {
    Account account;
    account.address = QStringLiteral("alice@example.test");
    account.options = options;
    return account;
}

template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

QString StatusOf(const DesktopWindow& w) { return Find<QLabel>(w, "status")->toolTip(); }
bool ErrorMarked(const DesktopWindow& w) { return Find<QLabel>(w, "statusIcon")->isVisibleTo(&w); }
void Press(const DesktopWindow& w, const char* button) { Find<QPushButton>(w, button)->click(); }

QStringList Column(const QTreeWidget* list, int column) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (!list->topLevelItem(i)->isHidden()) texts << list->topLevelItem(i)->text(column);
    return texts;
}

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
    // Without a password kept, Get asks for it in a box that shows bullets; it reaches the
    // server as typed and appears in nothing the window shows. A cancelled box fetches nothing.
    void thePasswordIsAskedForAndNeverShown() {
        Homes homes;
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        w.UseAccount(AccountOf(Routed(box.Port())));
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        const ModalWatch typed([&](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            if (!dialog) return;
            echo = dialog->textEchoMode();
            dialog->setTextValue(QStringLiteral("secret"));
            dialog->accept();
        });
        Press(w, "get");
        QVERIFY(typed.Seen());
        QCOMPARE(echo, QLineEdit::Password);
        QVERIFY2(box.Received().contains("PASS secret\r\n"), box.Received().constData());
        QCOMPARE(StatusOf(w), QStringLiteral("2 new messages"));
        for (const QLabel* label : w.findChildren<QLabel*>()) QVERIFY(!label->text().contains(QStringLiteral("secret")));

        Mailbox other;
        DesktopWindow cancelled(Routed(other.Port()));
        cancelled.UseAccount(AccountOf(Routed(other.Port())));
        const ModalWatch no([](QWidget* modal) {
            if (auto* dialog = qobject_cast<QInputDialog*>(modal)) dialog->reject();
        });
        Press(cancelled, "get");
        QCOMPARE(StatusOf(cancelled), QStringLiteral("Nothing fetched: no password given"));
        QVERIFY(other.Received().isEmpty());
        QVERIFY(Find<QPushButton>(cancelled, "get")->isEnabled());
    }

    // A password goes in plain text only to this machine: an account whose POP3 server is
    // elsewhere and plain asks for TLS first and sends nothing, until plain text is chosen for
    // it knowingly. A window without an account fetches nothing and says why.
    void plainTextGoesOnlyToThisMachine() {
        Homes homes;
        Options elsewhere = Routed(1);
        elsewhere.pop3Server = "pop.example.test";  // not routed: a server on the network
        DesktopWindow w(elsewhere);
        w.UseAccount(AccountOf(elsewhere), QStringLiteral("secret"));
        Press(w, "get");
        QVERIFY2(StatusOf(w).startsWith(QStringLiteral("Nothing fetched: POP3 (pop.example.test) would get your "
                                                       "password in plain text")),
                 qPrintable(StatusOf(w)));
        QVERIFY(StatusOf(w).contains(QStringLiteral("TLS or STARTTLS")));
        QVERIFY(ErrorMarked(w));

        DesktopWindow none(Routed(1));
        QVERIFY(!Find<QPushButton>(none, "get")->isEnabled());
        QVERIFY(!Find<QPushButton>(none, "write")->isEnabled());
    }

    // Each new message is kept in the account's Inbox and listed newest first, the newest shown
    // with its header block. After a failed retrieval the list stays, readable, but says that
    // the mail shown is what was kept until then and turns grey; one that works makes it current
    // again, and fetches nothing it already has.
    void retrievalKeepsTheMailAndMarksAStaleList() {
        Homes homes;
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        w.UseAccount(AccountOf(Routed(box.Port())), QStringLiteral("secret"));
        w.show();
        auto* messages = Find<QTreeWidget>(w, "messages");
        auto* body = Find<QPlainTextEdit>(w, "body");
        auto* progress = Find<QProgressBar>(w, "progress");
        auto* notice = Find<QWidget>(w, "staleNotice");
        QVERIFY(!progress->isVisible());
        bool busyShown = false;
        QTimer::singleShot(0, this, [&] {
            busyShown = progress->isVisible() && !Find<QPushButton>(w, "get")->isEnabled();
        });
        Press(w, "get");
        QVERIFY(busyShown);
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("Second"), QStringLiteral("First")}));
        QCOMPARE(messages->currentItem(), messages->topLevelItem(0));
        QVERIFY2(body->toPlainText().startsWith(QStringLiteral("body two")), qPrintable(body->toPlainText()));
        const QString header = Find<QLabel>(w, "headerBlock")->text();
        QVERIFY2(header.contains(QStringLiteral("carol@example.test")) && header.contains(QStringLiteral("Second")),
                 qPrintable(header));
        QVERIFY(Find<QPlainTextEdit>(w, "complete")->toPlainText().contains(QStringLiteral("Subject: Second")));
        QCOMPARE(StatusOf(w), QStringLiteral("2 new messages"));
        QCOMPARE(QDir(homes.Inbox() + QStringLiteral("/cur")).entryList(QDir::Files).size(), 2);
        QVERIFY(!ErrorMarked(w));
        QVERIFY(!notice->isVisible());
        QTest::qWait(50);  // a progress report queued before the end changes nothing
        QVERIFY(!progress->isVisible());

        box.refuse = true;
        Press(w, "get");
        QVERIFY(ErrorMarked(w));
        QVERIFY(StatusOf(w).contains(QStringLiteral("Authentication failed")));
        QVERIFY(Find<QToolButton>(w, "statusDetails")->isVisibleTo(&w));
        QVERIFY(notice->isVisible());
        QVERIFY(Find<QLabel>(w, "staleText")->text().startsWith(QStringLiteral("Getting mail failed")));
        QCOMPARE(messages->topLevelItemCount(), 2);
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
            QCOMPARE(messages->palette().color(QPalette::Active, role), w.palette().color(QPalette::Disabled, role));
        messages->setCurrentItem(messages->topLevelItem(1));
        QVERIFY(body->toPlainText().startsWith(QStringLiteral("body one")));
        QVERIFY(!progress->isVisible());

        box.refuse = false;
        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("No new messages"));
        QVERIFY(!ErrorMarked(w));
        QVERIFY(!Find<QToolButton>(w, "statusDetails")->isVisibleTo(&w));
        QVERIFY(!notice->isVisible());
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
            QCOMPARE(messages->palette().color(QPalette::Active, role), w.palette().color(QPalette::Active, role));
        QCOMPARE(messages->topLevelItemCount(), 2);
        QCOMPARE(box.Received().count("RETR "), qsizetype(2));
    }

    // The local mail outlasts the window: a window opened later shows it, read and unread as
    // they were, before any retrieval. Deleting moves a message to Trash, and deleting it there
    // (once the user says so) removes it for good. The search keeps the rows whose sender or
    // subject hold its text.
    void theLocalMailOutlastsTheWindow() {
        Homes homes;
        Mailbox box;
        {
            DesktopWindow first(Routed(box.Port()));
            first.UseAccount(AccountOf(Routed(box.Port())), QStringLiteral("secret"));
            Press(first, "get");
            QCOMPARE(StatusOf(first), QStringLiteral("2 new messages"));
        }
        DesktopWindow later(Routed(1));
        later.UseAccount(AccountOf(Routed(1)));
        auto* messages = Find<QTreeWidget>(later, "messages");
        auto* folders = Find<QListWidget>(later, "folders");
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("Second"), QStringLiteral("First")}));
        // The newest was shown in the first window and so is read; the other is not.
        QVERIFY(!messages->topLevelItem(0)->font(3).bold());
        QVERIFY(messages->topLevelItem(1)->font(3).bold());
        QCOMPARE(folders->item(0)->text(), QStringLiteral("Inbox (1)"));

        Find<QLineEdit>(later, "search")->setText(QStringLiteral("firs"));
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("First")}));
        Find<QLineEdit>(later, "search")->clear();

        messages->setCurrentItem(messages->topLevelItem(0));
        Press(later, "deleteMessage");
        QCOMPARE(StatusOf(later), QStringLiteral("Moved to Trash"));
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("First")}));
        folders->setCurrentRow(3);
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("Second")}));
        const ModalWatch yes([](QWidget* modal) {
            if (auto* question = qobject_cast<QMessageBox*>(modal)) question->button(QMessageBox::Yes)->click();
        });
        Press(later, "deleteMessage");
        QVERIFY(yes.Seen());
        QCOMPARE(messages->topLevelItemCount(), 0);
        QCOMPARE(QDir(homes.Inbox() + QStringLiteral("/.Trash/cur")).entryList(QDir::Files).size(), 0);
        QCOMPARE(QDir(homes.Inbox() + QStringLiteral("/cur")).entryList(QDir::Files).size(), 1);
        QCOMPARE(box.Received().count("DELE"), qsizetype(0));  // nothing local reaches the server
    }

    // Reply opens a compose window for the message read, to its sender under "Re: "; saved to the
    // Outbox it is listed there and counted, Send queued sends it once, and it is then in Sent
    // and the original is flagged replied.
    void aReplyWaitsInTheOutboxUntilSent() {
        Homes homes;
        Mailbox box;
        QtLoopServer smtp("220 ready\r\n", tessaline::testing::SmtpAnswers());
        const Options options = Routed(box.Port(), smtp.Port());
        DesktopWindow w(options);
        w.UseAccount(AccountOf(options), QStringLiteral("secret"));
        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("2 new messages"));
        Press(w, "reply");
        auto* compose = w.findChild<ComposeWindow*>();
        QVERIFY(compose);
        QCOMPARE(Find<QLineEdit>(*compose, "to")->text(), QStringLiteral("carol@example.test"));
        QCOMPARE(Find<QLineEdit>(*compose, "subject")->text(), QStringLiteral("Re: Second"));
        QVERIFY(Find<QPlainTextEdit>(*compose, "text")->toPlainText().contains(QStringLiteral("> body two")));
        Find<QPushButton>(*compose, "saveToOutbox")->click();

        auto* folders = Find<QListWidget>(w, "folders");
        auto* messages = Find<QTreeWidget>(w, "messages");
        QTRY_COMPARE(folders->item(2)->text(), QStringLiteral("Outbox (1)"));
        folders->setCurrentRow(2);
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("Re: Second")}));
        QVERIFY(smtp.Received().isEmpty());

        Press(w, "sendQueued");
        QTRY_COMPARE_WITH_TIMEOUT(folders->item(2)->text(), QStringLiteral("Outbox"), 10000);
        QCOMPARE(smtp.Received().count("DATA\r\n"), qsizetype(1));
        QVERIFY2(smtp.Received().contains("Subject: Re: Second"), smtp.Received().constData());
        QVERIFY(smtp.Received().contains("In-Reply-To: <Second@example.test>\r\n"));
        folders->setCurrentRow(1);
        QCOMPARE(Column(messages, 3), QStringList({QStringLiteral("Re: Second")}));
        QStringList replied;
        for (const QString& name : QDir(homes.Inbox() + QStringLiteral("/cur")).entryList(QDir::Files))
            if (name.section(QStringLiteral(":2,"), 1).contains(QLatin1Char('R'))) replied << name;
        QCOMPARE(replied.size(), 1);
    }

    // New settings make a new control, after a choice the control refuses has been named in the
    // dialog and changed nothing; the new port is the one connected to, and the account's choice
    // for the mail on the server holds from the next retrieval.
    void settingsMakeANewControl() {
        Homes homes;
        Mailbox plain;
        Mailbox other(1);
        Options options = Routed(plain.Port());
        options.routes.push_back({"mail.example.test", 1110, "127.0.0.1", other.Port()});
        DesktopWindow w(options);
        w.UseAccount(AccountOf(options), QStringLiteral("secret"));
        Press(w, "get");
        QCOMPARE(Find<QTreeWidget>(w, "messages")->topLevelItemCount(), 2);
        const QorvaneObject* before = w.findChild<QorvaneObject*>();

        QString refusal, proxyRefusal;
        bool closedAfterFix = false;
        const ModalWatch watch([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            if (!dialog) return;
            auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            Find<QLineEdit>(*dialog, "proxy")->setText(QStringLiteral("socks5h://user:secret@proxy.example.test:1080"));
            ok->click();
            if (Find<QLabel>(*dialog, "refusal")->isVisibleTo(dialog))
                proxyRefusal = Find<QLabel>(*dialog, "refusal")->text();
            Find<QLineEdit>(*dialog, "proxy")->clear();
            Find<QLineEdit>(*dialog, "caFile")->setText(QStringLiteral("/nonexistent/ca.pem"));
            Find<QSpinBox>(*dialog, "pop3Port")->setValue(1110);
            ok->click();
            if (Find<QLabel>(*dialog, "refusal")->isVisibleTo(dialog)) refusal = Find<QLabel>(*dialog, "refusal")->text();
            Find<QLineEdit>(*dialog, "caFile")->clear();
            Find<QComboBox>(*dialog, "serverMail")->setCurrentIndex(1);  // delete once kept
            ok->click();
            closedAfterFix = !dialog->isVisible();
        });
        Press(w, "settings");
        QVERIFY(watch.Seen());
        QVERIFY2(refusal.contains(QStringLiteral("/nonexistent/ca.pem")), qPrintable(refusal));
        QVERIFY2(proxyRefusal.contains(QStringLiteral("proxy's user name and password")), qPrintable(proxyRefusal));
        QVERIFY(!proxyRefusal.contains(QStringLiteral("secret")));
        QVERIFY(closedAfterFix);
        QCOMPARE(w.Settings().pop3Port, std::uint16_t(1110));
        QVERIFY(w.CurrentAccount().deleteOnServer);
        QCOMPARE(w.findChildren<QorvaneObject*>().size(), qsizetype(1));
        QVERIFY(w.findChild<QorvaneObject*>() != before);

        Press(w, "get");
        QVERIFY2(other.Received().contains("USER alice\r\nPASS secret\r\n"), other.Received().constData());
        // Another port, the same server: the same local mail and the same ids seen; what is kept
        // here now goes on the server.
        QCOMPARE(StatusOf(w), QStringLiteral("No new messages"));
        QVERIFY2(other.Received().contains("DELE 1\r\n"), other.Received().constData());
    }

    // A retrieval shows the message decoded: the From's name and the Subject out of their encoded
    // words, the date in local time, the attachment mark, the text, and the file among the
    // attachments; the complete text stays as it came. The next retrieval leaves it alone, also
    // in a window opened afterwards, which reads the ids from the state the first one kept.
    void retrievalShowsDecodedAndGetsNothingTheSecondTime() {
        Homes homes;
        EncodedMailbox box;
        Options options = tessaline::desktop::DesktopDefaults();
        options.timeout = 10s;
        options.pop3Server = "pop.example.test";
        options.routes = {{"pop.example.test", 110, "127.0.0.1", box.Port()}};

        DesktopWindow w(options);
        w.UseAccount(AccountOf(options), QStringLiteral("secret"));
        Press(w, "get");
        QVERIFY2(box.Received().contains("UIDL\r\n"), box.Received().constData());
        QVERIFY(box.Received().contains("RETR 1\r\n"));
        QCOMPARE(StatusOf(w), QStringLiteral("1 new message"));
        auto* messages = Find<QTreeWidget>(w, "messages");
        QCOMPARE(messages->topLevelItemCount(), 1);
        const QTreeWidgetItem* row = messages->topLevelItem(0);
        const QDateTime sent = QDateTime::fromSecsSinceEpoch(1704103200);  // 2024-01-01 10:00 UTC
        QVERIFY(!row->text(0).isEmpty());  // the attachment mark
        QCOMPARE(row->text(1), QLocale().toString(sent, QLocale::ShortFormat));
        QCOMPARE(row->text(2), QStringLiteral("Jörg Müller <joerg@example.test>"));
        QCOMPARE(row->text(3), QStringLiteral("Grüße"));
        QVERIFY2(Find<QPlainTextEdit>(w, "body")->toPlainText().startsWith(QStringLiteral("Hallo, schön")),
                 qPrintable(Find<QPlainTextEdit>(w, "body")->toPlainText()));
        const QString header = Find<QLabel>(w, "headerBlock")->text();
        for (const QString& part : {QStringLiteral("Jörg Müller &lt;joerg@example.test&gt;"),
                                    QStringLiteral("alice@example.test"), QStringLiteral("Grüße"),
                                    QLocale().toString(sent, QLocale::ShortFormat)})
            QVERIFY2(header.contains(part), qPrintable(header));
        QVERIFY(Find<QPlainTextEdit>(w, "complete")->toPlainText().contains(QStringLiteral("=?UTF-8?B?R3LDvMOfZQ==?=")));
        auto* attachments = Find<QTreeWidget>(w, "attachments");
        QCOMPARE(attachments->topLevelItemCount(), 1);
        QCOMPARE(attachments->topLevelItem(0)->text(0), QStringLiteral("notes.pdf"));
        QCOMPARE(attachments->topLevelItem(0)->text(1), QStringLiteral("application/pdf"));
        QCOMPARE(attachments->topLevelItem(0)->text(2), QLocale().formattedDataSize(9));
        QVERIFY(Find<QPushButton>(w, "saveAttachment")->isEnabled());
        QVERIFY(Find<QPushButton>(w, "openAttachment")->isEnabled());

        // The account's state, shared with the command-line tool: one per user and server.
        const QString kept = homes.Path() + QStringLiteral("/state/tessaline/alice@pop.example.test.pop3-state");
        QFile file(kept);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(kept));
        const QByteArray ids = file.readAll();
        QVERIFY2(ids.contains("\nuid-one ") && ids.endsWith(" s\n"), ids.constData());  // seen and stored
        struct stat mode{};
        QCOMPARE(stat(QFile::encodeName(kept).constData(), &mode), 0);
        QCOMPARE(mode.st_mode & 0777, 0600u);

        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("No new messages"));
        QCOMPARE(messages->topLevelItemCount(), 1);
        QCOMPARE(box.Received().count("RETR "), qsizetype(1));

        DesktopWindow later(options);
        later.UseAccount(AccountOf(options), QStringLiteral("secret"));
        QCOMPARE(Find<QTreeWidget>(later, "messages")->topLevelItemCount(), 1);
        Press(later, "get");
        QCOMPARE(StatusOf(later), QStringLiteral("No new messages"));
        QCOMPARE(box.Received().count("RETR "), qsizetype(1));
    }

    // Delete on the server keeps each message in the Inbox first: the server is told DELE only
    // once the file is there. Leaving mail on the server for some days deletes it on the first
    // retrieval after them, without fetching it again; by default nothing is deleted.
    void mailOnTheServerGoesOnlyOnceItIsKept() {
        Homes homes;
        Options options = Routed(1);
        {
            Mailbox box;
            options.routes.back().toPort = box.Port();
            Account account = AccountOf(options);
            account.deleteOnServer = true;
            DesktopWindow w(options);
            w.UseAccount(account, QStringLiteral("secret"));
            Press(w, "get");
            QCOMPARE(StatusOf(w), QStringLiteral("2 new messages"));
            QVERIFY2(box.Received().contains("RETR 1\r\n") && box.Received().contains("DELE 1\r\n"),
                     box.Received().constData());
            QVERIFY(box.Received().indexOf("RETR 2") < box.Received().indexOf("DELE 1"));
            QCOMPARE(QDir(homes.Inbox() + QStringLiteral("/cur")).entryList(QDir::Files).size(), 2);
        }
        Homes fresh;
        Mailbox box;
        options.routes.back().toPort = box.Port();
        Account account = AccountOf(options);
        account.leaveDays = 0;  // due at once: the next retrieval deletes what this one keeps
        DesktopWindow w(options);
        w.UseAccount(account, QStringLiteral("secret"));
        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("2 new messages"));
        QCOMPARE(box.Received().count("DELE"), qsizetype(0));
        Press(w, "get");
        QCOMPARE(StatusOf(w), QStringLiteral("No new messages"));
        QCOMPARE(box.Received().count("RETR "), qsizetype(2));
        QVERIFY2(box.Received().contains("DELE 1\r\n") && box.Received().contains("DELE 2\r\n"), box.Received().constData());
    }

    // A long error shows its first line in the status line; the whole of it is in the tooltip
    // and in the box Details opens.
    void anErrorIsReadableWhole() {
        Homes homes;
        Mailbox box;
        box.refuse = true;
        DesktopWindow w(Routed(box.Port()));
        w.UseAccount(AccountOf(Routed(box.Port())), QStringLiteral("wrong"));
        w.resize(400, 300);
        Press(w, "get");
        const QString whole = Find<QLabel>(w, "status")->toolTip();
        QVERIFY2(whole.contains(QStringLiteral("Authentication failed.")), qPrintable(whole));
        QString shown;
        const ModalWatch details([&](QWidget* modal) {
            if (auto* message = qobject_cast<QMessageBox*>(modal)) {
                shown = message->text();
                message->close();
            }
        });
        Find<QToolButton>(w, "statusDetails")->click();
        QCOMPARE(shown, whole);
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
        start.proxy = "socks5h://proxy.example.test:1080";
        start.happyEyeballs = true;
        start.heloName = "laptop.example.test";
        start.internationalAddresses = true;
        start.dsn.emplace();
        start.dsn->failure = start.dsn->delay = true;
        start.dsn->envelopeId = "kept";
        SettingsDialog dialog(start);
        const Options shown = dialog.Chosen();
        QCOMPARE(shown.proxy, start.proxy);
        QVERIFY(shown.happyEyeballs && shown.internationalAddresses);
        QCOMPARE(shown.heloName, start.heloName);
        QCOMPARE(Find<QComboBox>(dialog, "deliveryReports")->currentIndex(), 1);
        QVERIFY(shown.dsn && shown.dsn->failure && shown.dsn->delay && !shown.dsn->success && !shown.dsn->never);
        QCOMPARE(shown.dsn->envelopeId, std::string("kept"));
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
        Find<QLineEdit>(dialog, "proxy")->setText(QStringLiteral(" http://proxy.example.test:3128 "));
        Find<QCheckBox>(dialog, "happyEyeballs")->setChecked(false);
        Find<QLineEdit>(dialog, "heloName")->clear();
        Find<QComboBox>(dialog, "deliveryReports")->setCurrentIndex(3);
        const Options chosen = dialog.Chosen();
        QCOMPARE(chosen.proxy, std::string("http://proxy.example.test:3128"));
        QVERIFY(!chosen.happyEyeballs);
        QVERIFY(chosen.heloName.empty());
        QVERIFY(chosen.dsn && chosen.dsn->never && !chosen.dsn->failure);
        Find<QComboBox>(dialog, "deliveryReports")->setCurrentIndex(0);
        QVERIFY(!dialog.Chosen().dsn);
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
    // server names, first lines only and the name land in their options, and what the account
    // does with its mail (on the server, how often to look, plain text) in its own choices.
    void dialogMapsServersRetrievalMailAndName() {
        const Options defaults = tessaline::desktop::DesktopDefaults();
        QCOMPARE(defaults.retrieval, tessaline::MessageRetrieval::retr);
        QVERIFY(defaults.internetMessage);
        QCOMPARE(defaults.chunking, tessaline::Chunking::automatic);

        SettingsDialog dialog(defaults);
        auto* topOnly = Find<QCheckBox>(dialog, "topOnly");
        auto* fromName = Find<QLineEdit>(dialog, "fromName");
        QVERIFY(!topOnly->isChecked());
        QVERIFY(Find<QCheckBox>(dialog, "internetMessage")->isChecked());
        QVERIFY(fromName->isEnabled());
        const Options unchanged = dialog.Chosen();
        QVERIFY(unchanged.smtpServer.empty() && unchanged.pop3Server.empty());
        QCOMPARE(unchanged.retrieval, tessaline::MessageRetrieval::retr);
        QCOMPARE(unchanged.chunking, tessaline::Chunking::automatic);

        Find<QLineEdit>(dialog, "smtpServer")->setText(QStringLiteral(" smtp.example.test "));
        Find<QLineEdit>(dialog, "pop3Server")->setText(QStringLiteral("pop.example.test"));
        topOnly->setChecked(true);
        fromName->setText(QStringLiteral("Jörg Müller"));
        const Options chosen = dialog.Chosen();
        QCOMPARE(chosen.smtpServer, std::string("smtp.example.test"));
        QCOMPARE(chosen.pop3Server, std::string("pop.example.test"));
        QCOMPARE(chosen.retrieval, tessaline::MessageRetrieval::top);
        QCOMPARE(chosen.fromName, std::string("J\xC3\xB6rg M\xC3\xBCller"));
        QVERIFY(chosen.internetMessage);

        // The bare message has no From to carry a name.
        Find<QCheckBox>(dialog, "internetMessage")->setChecked(false);
        QVERIFY(!fromName->isEnabled());
        QVERIFY(!dialog.Chosen().internetMessage);

        // The mail on the server: each choice and back.
        using tessaline::desktop::MailChoices;
        struct Case {
            MailChoices shown;
            int serverMail;
        };
        for (const Case& c : {Case{{false, std::nullopt, 10, false}, 0}, Case{{true, std::nullopt, 0, false}, 1},
                              Case{{false, 30, 5, true}, 2}}) {
            SettingsDialog mail(defaults);
            mail.SetMailChoices(c.shown);
            QCOMPARE(Find<QComboBox>(mail, "serverMail")->currentIndex(), c.serverMail);
            QCOMPARE(Find<QSpinBox>(mail, "leaveDays")->isEnabled(), c.serverMail == 2);
            QVERIFY(Find<QCheckBox>(mail, "allowPlainText")->text().contains(QStringLiteral("insecure")));
            const MailChoices back = mail.ChosenMailChoices();
            QCOMPARE(back.deleteOnServer, c.shown.deleteOnServer);
            QCOMPARE(back.leaveDays, c.shown.leaveDays);
            QCOMPARE(back.checkEveryMinutes, c.shown.checkEveryMinutes);
            QCOMPARE(back.allowPlainText, c.shown.allowPlainText);
        }

        // What the dialog was opened with shows again.
        SettingsDialog again(chosen);
        QCOMPARE(Find<QLineEdit>(again, "pop3Server")->text(), QStringLiteral("pop.example.test"));
        QVERIFY(Find<QCheckBox>(again, "topOnly")->isChecked());
        QCOMPARE(Find<QLineEdit>(again, "fromName")->text(), QStringLiteral("Jörg Müller"));
    }

    // With OAuth 2.0 on, both log-ins take a token from the kept sign-in of the address typed:
    // without one, nothing goes to the server and the status says where to sign in. The
    // settings come back in the dialog, whose Sign in names what it is missing.
    void oauthWithoutASignInSaysWhereToSignIn() {
        Homes homes;
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // no keyring either
        Mailbox box;
        DesktopWindow w(Routed(box.Port()));
        w.UseAccount(AccountOf(Routed(box.Port())));
        Options options = w.Settings();
        options.insecureAllowAuthWithoutTls = true;
        const tessaline::desktop::OAuthSettings oauth{true, QStringLiteral("https://id.example"), QStringLiteral("app"),
                                                      QStringLiteral("mail")};
        QCOMPARE(w.ApplySettings(options, oauth), QString());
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

    // A mailto: link begins a message with its recipients, subject and text; what a link may not
    // choose (files, blind copies, other headers) is passed by, and a link to no address is none.
    void aMailtoLinkBeginsAMessage() {
        using tessaline::desktop::MailtoDraft;
        const auto draft = MailtoDraft(QStringLiteral(
            "mailto:bob@example.org,carol@example.org?cc=dave%40example.net&subject=Gr%C3%BC%C3%9Fe%20aus%20Z%C3%BCrich"
            "&body=line%20one%0D%0Aline%20two&bcc=eve@example.net&attach=/etc/passwd&X-Header=x"));
        QVERIFY(draft);
        QCOMPARE(draft->to.size(), std::size_t(2));
        QCOMPARE(draft->to[1].address, std::string("carol@example.org"));
        QCOMPARE(draft->cc.size(), std::size_t(1));
        QCOMPARE(draft->cc[0].address, std::string("dave@example.net"));
        QCOMPARE(draft->subject, std::string("Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich"));
        QCOMPARE(draft->text, std::string("line one\nline two"));
        QVERIFY(draft->attachments.empty());
        for (const char* notOne : {"https://example.org/", "mailto:not an address", "mailto:bob@example.org?cc=@@"})
            QVERIFY2(!MailtoDraft(QString::fromLatin1(notOne)), notOne);
        QVERIFY(MailtoDraft(QStringLiteral("MAILTO:bob@example.org")));

        Homes homes;
        DesktopWindow w(Routed(1));
        w.UseAccount(AccountOf(Routed(1)));
        w.WriteFrom(*draft);
        auto* compose = w.findChild<ComposeWindow*>();
        QVERIFY(compose);
        QCOMPARE(Find<QLineEdit>(*compose, "subject")->text(), QStringLiteral("Grüße aus Zürich"));
        QVERIFY(Find<QLineEdit>(*compose, "bcc")->text().isEmpty());
    }

    // The list and the message read take what a larger window adds, not the folders.
    void listAndMessageGetTheRoom() {
        DesktopWindow w(Routed(1));
        w.resize(1000, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* split = Find<QSplitter>(w, "split");
        const QList<int> before = split->sizes();
        w.resize(1200, 600);
        QTRY_COMPARE(w.width(), 1200);
        QTest::qWait(50);
        const QList<int> after = split->sizes();
        QCOMPARE(after[0], before[0]);
        QCOMPARE(after[1], before[1] + 200);
    }
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_window_test.moc"
