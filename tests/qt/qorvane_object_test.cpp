// The control as a QObject on Qt's loop (offscreen): its properties and signals, its warning
// box, a round trip through Dovecot and aiosmtpd, and Qt's loop alive and idle around it.

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include <tessaline/qt/loop_bridge.hpp>
#include <tessaline/qt/qorvane_object.hpp>

#include "tests/qt/qt_test_support.hpp"
#include "tests/support/servers.hpp"

using namespace std::chrono_literals;
using tessaline::qt::QorvaneObject;
using tessaline::qt::SendResult;
using tessaline::testing::QtLoopServer;

namespace {

tessaline::Options Routed(const std::string& host, std::uint16_t smtp, std::uint16_t pop3) {
    tessaline::Options options;
    options.timeout = 10s;
    options.routes = {{"mail.example.test", 25, host, smtp}, {"mail.example.test", 110, host, pop3}};
    return options;
}

SendResult FinishedWith(QSignalSpy& spy) { return spy.takeFirst().at(0).value<SendResult>(); }

}  // namespace

class QorvaneObjectTest : public QObject {
    Q_OBJECT

private slots:
    // What QML and the property system see: 13 readable, writable properties with a change
    // signal each, and the three methods invokable.
    void metaObjectShowsTheControl() {
        QorvaneObject ctl;
        const QMetaObject* meta = ctl.metaObject();
        QCOMPARE(meta->propertyCount() - meta->propertyOffset(), 13);
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            QVERIFY2(p.isReadable() && p.isWritable() && p.hasNotifySignal(), p.name());
        }
        for (const char* method : {"SendMail()", "GetMail()", "SetMessNum(int)"})
            QVERIFY2(meta->indexOfMethod(method) >= 0, method);
    }

    // Each write through the property system stores the value, reads back, and signals once;
    // writing the same value again signals nothing.
    void propertiesStoreAndSignalChanges() {
        QorvaneObject ctl;
        const QList<std::pair<const char*, QVariant>> values = {
            {"LocalEmailAddress", QStringLiteral("alice@example.test")},
            {"RemoteEmailAddress", QStringLiteral("bob@example.test")},
            {"LocalPassword", QStringLiteral("secret")},
            {"recNumMess", 7},
            {"recDate", QStringLiteral("Mon, 1 Jan 2024")},
            {"recFrom", QStringLiteral("Carol")},
            {"recSubject", QStringLiteral("Gr\u00fc\u00dfe")},
            {"recMessage", QStringLiteral("body")},
            {"recCompleteMessage", QStringLiteral("complete")},
            {"sendSubject", QStringLiteral("Hello")},
            {"sendMessage", QStringLiteral("Hi")},
            {"FlgBusy", true},
            {"FlgDelete", true},
        };
        QVERIFY(!ctl.recCompleteMessage().isValid());
        for (const auto& [name, value] : values) {
            const QMetaProperty p = ctl.metaObject()->property(ctl.metaObject()->indexOfProperty(name));
            QSignalSpy changed(&ctl, p.notifySignal());
            QVERIFY2(ctl.setProperty(name, value), name);
            QCOMPARE(ctl.property(name), value);
            QCOMPARE(changed.count(), 1);
            ctl.setProperty(name, value);
            QCOMPARE(changed.count(), 1);
        }
        // The UTF-8 bytes reach the control; the Boolean is the automation one.
        QCOMPARE(ctl.control().recSubject, std::string("Gr\xc3\xbc\xc3\x9f" "e"));
        QCOMPARE(ctl.control().FlgBusy.Raw(), -1);
        ctl.control().recFrom = "caf\xe9";  // not UTF-8: read one character a byte
        QCOMPARE(ctl.recFrom(), QStringLiteral("caf\u00e9"));
    }

    // A missing address: a modal box with the warning icon, one OK button, the text and no title
    // of ours; the send ends once the box is closed.
    void warningIsAModalBox() {
        QorvaneObject ctl;
        QSignalSpy finished(&ctl, &QorvaneObject::sendFinished);
        QString seen;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            seen = box->text();
            QCOMPARE(box->icon(), QMessageBox::Warning);
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box->windowTitle(), QString());
            QVERIFY(box->isModal());
            box->button(QMessageBox::Ok)->click();
        });
        // Should the box never come up, nothing else closes it: close it here and fail below.
        QTimer::singleShot(5000, this, [] {
            if (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
        ctl.setRemoteEmailAddress(QStringLiteral("bob@example.test"));
        QVERIFY(ctl.SendMail());
        QCOMPARE(seen, QStringLiteral("Local EMail Address Not Set"));
        QCOMPARE(finished.count(), 1);
        const SendResult outcome = FinishedWith(finished);
        QVERIFY(!outcome.sent);
        QVERIFY2(outcome.message.contains(QStringLiteral("Local EMail Address Not Set")), qPrintable(outcome.message));
    }

    // Host code deletes the object, or the window it lives in, while a method runs: during the
    // warning box of SendMail and during the wait of GetMail. The method returns false and
    // touches nothing of what went.
    void deletedDuringACall() {
        for (const bool wholeWindow : {false, true}) {
            auto* window = new QWidget;
            QPointer<QorvaneObject> ctl = new QorvaneObject(window);
            QTimer::singleShot(0, this, [&] {
                wholeWindow ? delete window : delete ctl.data();
                if (QWidget* box = QApplication::activeModalWidget()) box->close();
            });
            QTimer::singleShot(5000, this, [] {
                if (QWidget* w = QApplication::activeModalWidget()) w->close();
            });
            ctl->setRemoteEmailAddress(QStringLiteral("bob@example.test"));  // the sender is missing: a warning
            QVERIFY2(!ctl->SendMail(), wholeWindow ? "window" : "object");
            QVERIFY(ctl.isNull());
            if (!wholeWindow) delete window;
        }
        for (const bool wholeWindow : {false, true}) {
            QtLoopServer server("+OK slow\r\n", tessaline::testing::Pop3Answers(), 150ms);
            auto* window = new QWidget;
            QPointer<QorvaneObject> ctl = new QorvaneObject(Routed("127.0.0.1", 1, server.Port()), window);
            QTimer::singleShot(200, this, [&] { wholeWindow ? delete window : delete ctl.data(); });
            ctl->setLocalEmailAddress(QStringLiteral("alice@example.test"));
            ctl->setLocalPassword(QStringLiteral("secret"));
            QVERIFY2(!ctl->GetMail(), wholeWindow ? "window" : "object");
            QVERIFY(ctl.isNull());
            if (!wholeWindow) delete window;
        }
    }

    void failuresComeAsASignal() {
        QorvaneObject ctl;
        QSignalSpy failed(&ctl, &QorvaneObject::failed);
        QVERIFY(!ctl.SetMessNum(0));
        QVERIFY(!ctl.SetMessNum(70000));
        ctl.setLocalEmailAddress(QStringLiteral("no-at-sign"));
        QVERIFY(!ctl.GetMail());
        QCOMPARE(failed.count(), 3);
        QCOMPARE(failed.at(0).at(0).toInt(), 9);
        QCOMPARE(failed.at(1).at(0).toInt(), 6);
        QCOMPARE(failed.at(2).at(0).toInt(), 5);
    }

    // Through Dovecot and aiosmtpd: the send ends with sendFinished, the retrieval shows the
    // message, reports its progress and signals the properties it changed.
    void roundTripThroughRealServers() {
        tessaline::testing::MailServers servers;
        if (!servers.Problem().empty()) {
            if (std::getenv("CI")) QFAIL(servers.Problem().c_str());
            QSKIP(servers.Problem().c_str());
        }
        QorvaneObject ctl(Routed("127.0.0.1", servers.SmtpPort(), servers.Pop3Port()));
        QSignalSpy finished(&ctl, &QorvaneObject::sendFinished);
        QSignalSpy busy(&ctl, &QorvaneObject::FlgBusyChanged);
        ctl.setLocalEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setRemoteEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setLocalPassword(QString::fromLatin1(tessaline::testing::MailServers::kPassword));
        ctl.setSendSubject(QStringLiteral("Gr\u00fc\u00dfe from Qt"));
        ctl.setSendMessage(QStringLiteral("line one\n.line two"));
        QVERIFY(ctl.SendMail());
        QVERIFY(finished.wait(20000));
        const SendResult outcome = FinishedWith(finished);
        QVERIFY2(outcome.sent, qPrintable(outcome.message));
        // The outcome is known at the server's 250; FlgBusy follows once the server has closed.
        QTRY_VERIFY_WITH_TIMEOUT(!ctl.FlgBusy(), 5000);
        QCOMPARE(busy.count(), 2);

        QSignalSpy progress(&ctl, &QorvaneObject::progress);
        QSignalSpy subject(&ctl, &QorvaneObject::recSubjectChanged);
        QSignalSpy count(&ctl, &QorvaneObject::recNumMessChanged);
        ctl.setFlgDelete(true);
        QVERIFY(ctl.GetMail());
        QCOMPARE(ctl.recNumMess(), 1);
        QCOMPARE(ctl.recSubject(), QStringLiteral("Gr\u00fc\u00dfe from Qt"));
        QVERIFY2(ctl.recCompleteMessage().toString().contains(QStringLiteral(".line two")),
                 qPrintable(ctl.recCompleteMessage().toString()));
        QCOMPARE(count.count(), 1);
        QCOMPARE(subject.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(progress.count() >= 1, 5000);
        QCOMPARE(progress.last().at(1).toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(servers.StoredMessages().size(), std::size_t(0), 5000);
    }

    // The server answers only from this thread's Qt loop, 150 ms after each line: GetMail ends
    // only if its wait runs that loop, and a 50 ms timer keeps ticking meanwhile.
    void qtLoopRunsDuringGetMail() {
        QtLoopServer server("+OK slow\r\n", tessaline::testing::Pop3Answers(), 150ms);
        QorvaneObject ctl(Routed("127.0.0.1", 1, server.Port()));
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(50);
        ctl.setLocalEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setLocalPassword(QStringLiteral("secret"));
        QVERIFY(ctl.GetMail());
        QCOMPARE(ctl.recSubject(), QStringLiteral("Slowly"));
        // Six replies, 150 ms apart: about eighteen ticks.
        QVERIFY2(ticks >= 8, qPrintable(QString::number(ticks)));
    }

    // A name resolves on another thread; its completion has to wake Qt's loop, where nothing
    // else would.
    void resolutionWakesQt() {
        QtLoopServer server("220 here\r\n", tessaline::testing::SmtpAnswers());
        QorvaneObject ctl(Routed("localhost", server.Port(), 1));
        QSignalSpy finished(&ctl, &QorvaneObject::sendFinished);
        ctl.setLocalEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setRemoteEmailAddress(QStringLiteral("bob@example.test"));
        ctl.setSendSubject(QStringLiteral("Resolved"));
        QVERIFY(ctl.SendMail());
        QVERIFY(finished.wait(10000));
        QVERIFY(FinishedWith(finished).sent);
        QVERIFY(server.Received().contains("Subject: Resolved\r\n"));
    }

    // Nothing listens: the connection fails at once or a moment later, and either way the end
    // reaches Qt's loop.
    void refusedConnectionEndsTheSend() {
        QorvaneObject ctl(Routed("127.0.0.1", tessaline::testing::FreePort(), 1));
        QSignalSpy finished(&ctl, &QorvaneObject::sendFinished);
        ctl.setLocalEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setRemoteEmailAddress(QStringLiteral("bob@example.test"));
        QVERIFY(ctl.SendMail());
        QVERIFY(finished.wait(10000));
        const SendResult outcome = FinishedWith(finished);
        QVERIFY(!outcome.sent);
        QCOMPARE(outcome.code, static_cast<int>(tessaline::Errc::connect_failed));
    }

    // A connection waits for a greeting that never comes: Qt's loop sleeps.
    void idleLoopUsesNoCpu() {
        QtLoopServer server("", tessaline::testing::SmtpAnswers());
        QorvaneObject ctl(Routed("127.0.0.1", server.Port(), 1));
        ctl.setLocalEmailAddress(QStringLiteral("alice@example.test"));
        ctl.setRemoteEmailAddress(QStringLiteral("bob@example.test"));
        QVERIFY(ctl.SendMail());
        QTest::qWait(200);  // connected and accepted
        const auto before = tessaline::testing::ThreadCpu();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        const auto used = tessaline::testing::ThreadCpu() - before;
        QVERIFY2(used < 50ms, qPrintable(QString::number(used.count()) + " us"));
        QVERIFY(ctl.FlgBusy());
    }
};

int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    QorvaneObjectTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "qorvane_object_test.moc"
