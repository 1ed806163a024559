// Writing and sending mail in the desktop program, offscreen: the compose window's checks, and
// the outbox against the real aiosmtpd (scripts/mail-servers.sh): a draft that cannot go stays
// with its reason, one that goes reaches the server once with the Message-ID it kept, is kept in
// Sent and leaves the outbox, files and all.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tessaline/message_view.hpp>

#include "compose_window.hpp"
#include "mailbox/local_mailbox.hpp"
#include "mailbox/outbox.hpp"
#include "outbox_sender.hpp"
#include "tests/qt/qt_test_support.hpp"
#include "tests/support/servers.hpp"

using namespace std::chrono_literals;
using tessaline::MessageView;
using tessaline::desktop::Account;
using tessaline::desktop::Composed;
using tessaline::desktop::ComposeWindow;
using tessaline::desktop::DraftResult;
using tessaline::desktop::OutboxSender;
using tessaline::desktop::SendCredentials;
using tessaline::hosts::Folder;
using tessaline::hosts::LocalMailbox;
using tessaline::hosts::Outbox;
using tessaline::testing::MailServers;
using tessaline::testing::QtLoopServer;

namespace {

// alice's account, its SMTP server routed to `smtpPort` on loopback.
Account Alice(std::uint16_t smtpPort) {
    Account account;
    account.id = QStringLiteral("alice-test");
    account.name = QStringLiteral("Alice Example");
    account.address = QStringLiteral("alice@example.test");
    account.options.timeout = 10s;
    account.options.routes = {{"mail.example.test", 25, "127.0.0.1", smtpPort}};
    return account;
}

SendCredentials Password() {
    SendCredentials credentials;
    credentials.password = [] { return QString::fromLatin1(MailServers::kPassword); };
    return credentials;
}

std::vector<tessaline::hosts::QueuedDraft> Queued(const Account& account) {
    return Outbox(tessaline::desktop::OutboxFolder(account)).List();
}

template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

void Fill(const ComposeWindow& w, const char* field, const QString& text) { Find<QLineEdit>(w, field)->setText(text); }

QString ProblemOf(const ComposeWindow& w) { return Find<QLabel>(w, "problem")->text(); }

// The servers of a test that needs them: skipped without them, except in CI.
#define REQUIRE_SERVERS(servers)                                       \
    do {                                                               \
        if (!(servers).Problem().empty()) {                            \
            if (std::getenv("CI")) QFAIL((servers).Problem().c_str()); \
            QSKIP((servers).Problem().c_str());                        \
        }                                                              \
    } while (false)

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace

class DesktopComposeTest : public QObject {
    Q_OBJECT

private slots:
    // Every test has mail folders of its own.
    void init() {
        data_ = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", data_->path().toLocal8Bit());
    }

    // A malformed address in any field, or no recipient, is named before anything is queued, and
    // nothing is sent.
    void malformedAddressesAreRefused_data() {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QByteArray>("focus");
        const auto row = [](const char* name, const char* to, const char* cc, const char* bcc, const char* named,
                            const char* focus) {
            QTest::newRow(name) << QString::fromUtf8(to) << QString::fromUtf8(cc) << QString::fromUtf8(bcc)
                                << QString::fromUtf8(named) << QByteArray(focus);
        };
        row("cc", "bob@example.test", "carol@example.test, carol@@example.test", "", "“carol@@example.test” in Cc",
            "cc");
        row("bcc", "bob@example.test", "", "Dave <dave@example test>", "“Dave <dave@example test>” in Bcc", "bcc");
        row("to", "bob", "", "", "“bob” in To", "to");
        row("no recipient", " , ", "carol@example.test", "", "recipient is missing", "to");
    }
    void malformedAddressesAreRefused() {
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        QFETCH(QString, named);
        QFETCH(QByteArray, focus);
        const Account account = Alice(tessaline::testing::FreePort());
        ComposeWindow w(account, Password());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Fill(w, "to", to);
        Fill(w, "cc", cc);
        Fill(w, "bcc", bcc);
        Fill(w, "subject", QStringLiteral("Checked"));
        QSignalSpy failed(&w, &ComposeWindow::sendFailed);
        Find<QPushButton>(w, "send")->click();
        QVERIFY2(ProblemOf(w).contains(named), qPrintable(ProblemOf(w)));
        QCOMPARE(w.focusWidget(), Find<QLineEdit>(w, focus.constData()));
        QVERIFY(!w.SaveToOutbox());
        QVERIFY(Queued(account).empty());
        QVERIFY(w.QueuedKey().empty());
        QVERIFY(w.isVisible());
        QCOMPARE(failed.count(), 0);
    }

    // Files dropped onto the text are attached, not written into it; Remove takes them off again.
    void droppedFilesAreAttached() {
        QTemporaryDir files;
        const QString path = files.filePath(QStringLiteral("plan.txt"));
        WriteFile(path.toStdString(), "the plan\n");
        ComposeWindow w(Alice(1), Password());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* text = Find<QPlainTextEdit>(w, "text");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(text->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(text->viewport(), &drop);
        QCOMPARE(w.AttachedFiles(), QStringList{path});
        QVERIFY(text->toPlainText().isEmpty());
        // A folder is no file: refused and said.
        QVERIFY(!w.Attach(files.path()));
        QVERIFY(ProblemOf(w).contains(files.path()));
        Find<QListWidget>(w, "attachments")->selectAll();
        Find<QPushButton>(w, "removeAttachment")->click();
        QVERIFY(w.AttachedFiles().isEmpty());
    }

    // Save to outbox keeps the message as written, without sending: the first To is the
    // envelope's first recipient, the rest follow by field, the file is copied into the outbox.
    void saveToOutboxKeepsTheFields() {
        QtLoopServer server("220 here\r\n", tessaline::testing::SmtpAnswers());
        const Account account = Alice(server.Port());
        QTemporaryDir files;
        const QString picked = files.filePath(QStringLiteral("plan.txt"));
        WriteFile(picked.toStdString(), "the plan\n");
        ComposeWindow w(account, Password());
        w.show();
        Fill(w, "to", QStringLiteral("bob@example.test, \"Smith, Carol\" <carol@example.test>"));
        Fill(w, "cc", QStringLiteral("dave@example.test"));
        Fill(w, "bcc", QStringLiteral("erin@example.test; frank@example.test"));
        Fill(w, "subject", QStringLiteral("Later"));
        QVERIFY(w.Attach(picked));
        QSignalSpy queued(&w, &ComposeWindow::queued);
        Find<QPushButton>(w, "saveToOutbox")->click();
        QCOMPARE(queued.count(), 1);
        QVERIFY(!w.isVisible());
        const auto kept = Queued(account);
        QCOMPARE(kept.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(kept[0].key), queued.at(0).at(0).toString());
        const tessaline::hosts::Draft& draft = kept[0].draft;
        QCOMPARE(draft.to, std::string("bob@example.test"));
        QCOMPARE(draft.alsoTo, std::vector<std::string>{"carol@example.test"});
        QCOMPARE(draft.cc, std::vector<std::string>{"dave@example.test"});
        QCOMPARE(draft.bcc, (std::vector<std::string>{"erin@example.test", "frank@example.test"}));
        QCOMPARE(draft.subject, std::string("Later"));
        QCOMPARE(draft.attachments.size(), std::size_t(1));
        QCOMPARE(draft.attachments[0].name, std::string("plan.txt"));
        QVERIFY(draft.attachments[0].file.string().rfind(tessaline::desktop::OutboxFolder(account).string(), 0) == 0);
        QCOMPARE(kept[0].lastAttempt, std::int64_t(0));
        QTest::qWait(100);
        QVERIFY(server.Received().isEmpty());
    }

    // The server is down: the draft stays in the outbox with the reason, and the window says so
    // and stays. Once the server is up, the sender delivers it exactly once, with the Message-ID
    // it was given when first queued, keeps it in Sent and empties the outbox; a second run
    // sends nothing.
    void outboxKeepsWhatFailedAndSendsItOnce() {
        const std::uint16_t port = tessaline::testing::FreePort();
        const Account account = Alice(port);
        ComposeWindow w(account, Password());
        w.show();
        Fill(w, "to", QStringLiteral("bob@example.test"));
        Fill(w, "subject", QStringLiteral("Queued"));
        Find<QPlainTextEdit>(w, "text")->setPlainText(QStringLiteral("Sent later."));
        QSignalSpy failed(&w, &ComposeWindow::sendFailed);
        QVERIFY(w.Send());
        QVERIFY(failed.wait(20000) || failed.count() == 1);
        QVERIFY(w.isVisible());
        QVERIFY2(ProblemOf(w).contains(QStringLiteral("stays in the outbox")), qPrintable(ProblemOf(w)));
        auto queued = Queued(account);
        QCOMPARE(queued.size(), std::size_t(1));
        const std::string messageId = queued[0].draft.messageId;
        QVERIFY(messageId.find("@example.test") != std::string::npos);
        QVERIFY2(!queued[0].lastError.empty(), "no reason kept");
        QVERIFY(queued[0].lastAttempt > 0);
        QVERIFY(!Find<QPlainTextEdit>(w, "details")->toPlainText().isEmpty());
        QVERIFY(Find<QPlainTextEdit>(w, "details")->isVisible());
        // Changed and sent again from the window, still without a server: still one draft, the
        // one Message-ID, as it now reads.
        Find<QPlainTextEdit>(w, "text")->setPlainText(QStringLiteral("Sent later, changed."));
        QVERIFY(w.Send());
        QVERIFY(failed.wait(20000) || failed.count() == 2);
        queued = Queued(account);
        QCOMPARE(queued.size(), std::size_t(1));
        QCOMPARE(queued[0].draft.messageId, messageId);
        QCOMPARE(queued[0].draft.text, std::string("Sent later, changed."));
        w.close();

        MailServers servers({port, 0});
        REQUIRE_SERVERS(servers);
        OutboxSender sender(account, Password());
        QSignalSpy done(&sender, &OutboxSender::finished);
        std::vector<DraftResult> results;
        connect(&sender, &OutboxSender::draftFinished, this, [&](const DraftResult& r) { results.push_back(r); });
        sender.SendAll();
        QVERIFY(done.count() == 1 || done.wait(20000));
        QCOMPARE(done.at(0).at(0).toInt(), 1);
        QCOMPARE(done.at(0).at(1).toInt(), 0);
        QCOMPARE(results.size(), std::size_t(1));
        QVERIFY2(results[0].sent, qPrintable(results[0].details));
        QVERIFY(Queued(account).empty());
        QTRY_COMPARE_WITH_TIMEOUT(servers.StoredMessages().size(), std::size_t(1), 5000);
        const MessageView delivered = MessageView::Parse(servers.StoredMessages()[0]);
        QCOMPARE(delivered.messageId, messageId);
        QCOMPARE(delivered.subject, std::string("Queued"));
        QCOMPARE(delivered.text, std::string("Sent later, changed.\n"));

        LocalMailbox mail(account.MailRoot());
        const auto sent = mail.List(Folder::sent);
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].messageId, messageId);
        QVERIFY(sent[0].seen);
        QCOMPARE(sent[0].key, results[0].sentKey);

        sender.SendAll();
        QVERIFY(done.count() == 2 || done.wait(20000));
        QCOMPARE(done.at(1).at(0).toInt(), 0);
        QTest::qWait(300);
        QCOMPARE(servers.StoredMessages().size(), std::size_t(1));
    }

    // A reply with Cc, Bcc, a file picked and a file forwarded: the server gets every recipient
    // (Bcc only in the envelope), the thread's fields and both files; the window closes, the
    // original is marked replied, and the outbox is empty.
    void replyWithFilesReachesTheServer() {
        MailServers servers;
        REQUIRE_SERVERS(servers);
        const Account account = Alice(servers.SmtpPort());
        LocalMailbox mail(account.MailRoot());
        const std::string original =
            "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Plans\r\n"
            "Message-ID: <plans@example.test>\r\nReferences: <start@example.test>\r\n\r\nShall we?\r\n";
        const std::string originalKey = mail.Add(Folder::inbox, original, "S");

        Composed reply = tessaline::desktop::ReplyTo(MessageView::Parse(original), "alice@example.test");
        reply.attachments.push_back({"forwarded.bin", "application/octet-stream", std::string("\x00\x01\xFF", 3)});
        QTemporaryDir files;
        const QString picked = files.filePath(QStringLiteral("notes.txt"));
        WriteFile(picked.toStdString(), "picked notes\n");

        auto* w = new ComposeWindow(account, Password());
        w->setAttribute(Qt::WA_DeleteOnClose);
        QSignalSpy destroyed(w, &QObject::destroyed);
        w->Start(reply);
        w->AnswerTo(Folder::inbox, originalKey);
        QVERIFY(w->Attach(picked));
        Fill(*w, "cc", QStringLiteral("\"Smith, Carol\" <carol@example.test>"));
        Fill(*w, "bcc", QStringLiteral("dave@example.test"));
        QCOMPARE(Find<QLineEdit>(*w, "to")->text(), QStringLiteral("Bob <bob@example.test>"));
        w->show();
        QSignalSpy sent(w, &ComposeWindow::sent);
        QSignalSpy failed(w, &ComposeWindow::sendFailed);
        QVERIFY(w->Send());
        QVERIFY(destroyed.count() == 1 || destroyed.wait(20000));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(sent.count(), 1);

        QTRY_COMPARE_WITH_TIMEOUT(servers.StoredMessages().size(), std::size_t(1), 5000);
        const std::string stored = servers.StoredMessages()[0];
        const MessageView delivered = MessageView::Parse(stored);
        QCOMPARE(delivered.subject, std::string("Re: Plans"));
        QCOMPARE(delivered.cc.size(), std::size_t(1));
        QCOMPARE(delivered.cc[0].address, std::string("carol@example.test"));
        QVERIFY2(stored.find("dave@example.test") != std::string::npos, "bcc not in the envelope");  // X-RcptTo
        QVERIFY(stored.find("Bcc:") == std::string::npos);
        QVERIFY(stored.find("In-Reply-To: <plans@example.test>") != std::string::npos);
        QVERIFY(stored.find("<start@example.test> <plans@example.test>") != std::string::npos);
        QVERIFY(delivered.text.find("> Shall we?") != std::string::npos);
        QCOMPARE(delivered.attachments.size(), std::size_t(2));
        const auto named = [&](const std::string& name) {
            return std::find_if(delivered.attachments.begin(), delivered.attachments.end(),
                                [&](const tessaline::Attachment& a) { return a.fileName == name; });
        };
        QVERIFY(named("notes.txt") != delivered.attachments.end());
        QCOMPARE(named("notes.txt")->bytes, std::string("picked notes\n"));
        QVERIFY(named("forwarded.bin") != delivered.attachments.end());
        QCOMPARE(named("forwarded.bin")->bytes, std::string("\x00\x01\xFF", 3));

        QVERIFY(Queued(account).empty());
        const auto inbox = mail.List(Folder::inbox);
        QCOMPARE(inbox.size(), std::size_t(1));
        QVERIFY(inbox[0].replied);
        QCOMPARE(mail.List(Folder::sent).size(), std::size_t(1));
    }

    // One draft of three cannot go (a Cc the control refuses): it keeps its reason, the
    // other two still go, and each has its signal.
    void aFailedDraftDoesNotStopTheOthers() {
        MailServers servers;
        REQUIRE_SERVERS(servers);
        const Account account = Alice(servers.SmtpPort());
        Outbox outbox(tessaline::desktop::OutboxFolder(account));
        for (const char* cc : {"bob@example.test", "no one@example.test", "carol@example.test"}) {
            tessaline::hosts::Draft draft;
            draft.to = "erin@example.test";
            draft.cc = {cc};
            draft.subject = std::string("For ") + cc;
            draft.text = "Hello";
            outbox.Queue(draft, "example.test");
        }
        OutboxSender sender(account, Password());
        QSignalSpy done(&sender, &OutboxSender::finished);
        std::vector<DraftResult> results;
        connect(&sender, &OutboxSender::draftFinished, this, [&](const DraftResult& r) { results.push_back(r); });
        sender.SendAll();
        sender.SendAll();  // asked again while busy: still each draft once
        QVERIFY(sender.Busy() || done.count() == 1);
        QVERIFY(done.count() == 1 || done.wait(30000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toInt(), 2);
        QCOMPARE(done.at(0).at(1).toInt(), 1);
        QCOMPARE(results.size(), std::size_t(3));
        QCOMPARE(std::count_if(results.begin(), results.end(), [](const DraftResult& r) { return r.sent; }), 2);
        const auto left = Queued(account);
        QCOMPARE(left.size(), std::size_t(1));
        QCOMPARE(left[0].draft.cc, std::vector<std::string>{"no one@example.test"});
        QVERIFY(!left[0].lastError.empty());
        QTRY_COMPARE_WITH_TIMEOUT(servers.StoredMessages().size(), std::size_t(2), 5000);
    }

    // A draft that leaves the outbox while a run is under way (sent from its window, removed by
    // the user) is passed by, neither sent nor counted as failed.
    void aDraftGoneDuringTheRunIsPassedBy() {
        const Account account = Alice(tessaline::testing::FreePort());
        Outbox outbox(tessaline::desktop::OutboxFolder(account));
        tessaline::hosts::Draft draft;
        draft.to = "bob@example.test";
        outbox.Queue(draft, "example.test");
        const std::string second = outbox.Queue(draft, "example.test");
        OutboxSender sender(account, Password());
        QSignalSpy done(&sender, &OutboxSender::finished);
        int ended = 0;
        connect(&sender, &OutboxSender::draftFinished, this, [&](const DraftResult&) {
            if (++ended == 1) outbox.Remove(second);
        });
        sender.SendAll();
        QVERIFY(done.count() == 1 || done.wait(20000));
        QCOMPARE(ended, 1);
        QCOMPARE(done.at(0).at(0).toInt(), 0);
        QCOMPARE(done.at(0).at(1).toInt(), 1);
    }

    // Plain text to a server off this machine, not chosen knowingly: nothing connects, and the
    // draft keeps the reason. The route's 0.0.0.0 is no loopback name, so the check takes it for
    // a server elsewhere, while a connection there stays on this machine: a send that went
    // anyway would reach the test's own server and nothing beyond it.
    void plainTextIsRefusedUnlessChosen() {
        QtLoopServer server("220 here\r\n", tessaline::testing::SmtpAnswers());
        Account account = Alice(server.Port());
        account.options.routes = {{"mail.example.test", 25, "0.0.0.0", server.Port()}};
        account.allowPlainText = false;
        tessaline::hosts::Draft draft;
        draft.to = "bob@example.test";
        Outbox(tessaline::desktop::OutboxFolder(account)).Queue(draft, "example.test");
        OutboxSender sender(account, Password());
        QSignalSpy done(&sender, &OutboxSender::finished);
        sender.SendAll();
        QVERIFY(done.count() == 1 || done.wait(10000));
        QCOMPARE(done.at(0).at(1).toInt(), 1);
        const auto queued = Queued(account);
        QCOMPARE(queued.size(), std::size_t(1));
        QVERIFY2(queued[0].lastError.find("plain text") != std::string::npos, queued[0].lastError.c_str());
        QTest::qWait(100);
        QVERIFY(server.Received().isEmpty());
    }

    // An OAuth 2.0 account: each send asks the main window's sign-in for a token. Without one
    // nothing connects; a token the server refuses leaves the draft with the server's reason;
    // a good one sends it.
    void oauthSendsWithTheTokenGiven() {
        tessaline::testing::TlsMailServers servers("start-oauth");
        REQUIRE_SERVERS(servers);
        Account account = Alice(servers.Port("smtp"));
        account.oauth.use = true;
        account.options.insecureAllowAuthWithoutTls = true;  // the test's servers speak plain text
        std::string token;
        int asked = 0;
        SendCredentials credentials;
        credentials.token = [&](QObject*, SendCredentials::TokenDone done) {
            ++asked;
            done(token, token.empty() ? QStringLiteral("sign in again in the account's settings") : QString());
        };
        tessaline::hosts::Draft draft;
        draft.to = "bob@example.test";
        draft.subject = "By token";
        draft.text = "Hello";
        Outbox(tessaline::desktop::OutboxFolder(account)).Queue(draft, "example.test");

        OutboxSender sender(account, credentials);
        QSignalSpy done(&sender, &OutboxSender::finished);
        const auto run = [&] {
            const int before = done.count();
            sender.SendAll();
            return done.count() > before || done.wait(20000);
        };
        QVERIFY(run());
        QCOMPARE(Queued(account)[0].lastError.find("sign in again") != std::string::npos, true);
        token = "expired-token";
        QVERIFY(run());
        QVERIFY2(Queued(account)[0].lastError.find("invalid_token") != std::string::npos,
                 Queued(account)[0].lastError.c_str());
        token = "good-token";
        QVERIFY(run());
        QCOMPARE(done.last().at(0).toInt(), 1);
        QVERIFY(Queued(account).empty());
        QCOMPARE(asked, 3);
        QTRY_COMPARE_WITH_TIMEOUT(servers.StoredMessages().size(), std::size_t(1), 5000);
        QVERIFY(servers.StoredMessages()[0].find("By token") != std::string::npos);
    }

private:
    std::unique_ptr<QTemporaryDir> data_;
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopComposeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_compose_test.moc"
