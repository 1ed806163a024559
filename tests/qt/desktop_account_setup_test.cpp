// The account set-up dialog offscreen: Continue looks the servers up on a thread of its own (a
// look-up function of the test's, standing in for DNS and the autoconfig file) while the window
// goes on, and shows what it found and where; Stop calls it off; the security is TLS unless the
// user marks plain text knowingly, and a server outside the address's domain waits for the
// user's word; Check and save runs the check (the test's, or the control's against servers on
// the test's own loop) and keeps nothing that failed.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "account_setup_dialog.hpp"
#include "tests/qt/qt_test_support.hpp"

using namespace std::chrono_literals;
using tessaline::CheckOutcome;
using tessaline::DiscoveredServer;
using tessaline::Discovery;
using tessaline::DiscoverySource;
using tessaline::Security;
using tessaline::desktop::AccountSetupDialog;
using tessaline::desktop::ServerCheckRun;
using tessaline::testing::QtLoopServer;

namespace {

// Searches the whole tree of children by object name and by type, so a name given to another kind
// of widget counts as missing too. qFatal ends the run there, which is why the callers use the
// pointer without testing it. The widget stays the dialog's.
template <typename Widget>
Widget* Find(const QWidget& parent, const char* name) {
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

// Reads the Security value kept as the entry's data rather than its text, so the wording and order
// of the choices can change without touching the tests. With no entry selected the data is invalid
// and toInt() gives 0.
Security SecurityShown(const QWidget& dialog, const char* name) {
    return static_cast<Security>(Find<QComboBox>(dialog, name)->currentData().toInt());
}

// Selects by the stored value and, like a user's choice, makes the box emit currentIndexChanged,
// which lets the dialog react before this returns. A value that has no entry gives index -1 and
// clears the selection.
void Choose(const QWidget& dialog, const char* name, Security security) {
    auto* choice = Find<QComboBox>(dialog, name);
    choice->setCurrentIndex(choice->findData(static_cast<int>(security)));
}

// Leaves `user` and `outsideDomain` at their defaults; a test that needs them sets them on the
// result, as Found() does with the POP3 user name.
DiscoveredServer Server(std::string host, std::uint16_t port, Security security, DiscoverySource source,
                        std::string origin) {
    DiscoveredServer server;
    server.host = std::move(host);
    server.port = port;
    server.security = security;
    server.source = source;
    server.origin = std::move(origin);
    return server;
}

// What a look-up answers when nothing was found: for example.test the host mail.example.test, with
// port 0 and Security::none. The security is deliberately weaker than what the dialog should show,
// so securityIsTlsUnlessChosen can tell that the dialog raised it to TLS.
DiscoveredServer Guess(const std::string& domain) {
    return Server("mail." + domain, 0, Security::none, DiscoverySource::fallback, "default");
}

// SMTP by a service record with TLS, POP3 by the autoconfig file with STARTTLS.
Discovery Found() {
    Discovery found;
    found.smtp = Server("smtp.example.test", 465, Security::implicit_tls, DiscoverySource::srv,
                        "_submissions._tcp.example.test");
    found.pop3 = Server("pop.example.test", 110, Security::starttls, DiscoverySource::autoconfig,
                        "https://autoconfig.example.test/mail/config-v1.1.xml");
    // Only POP3 gets a user name. SMTP has none, so the dialog has to fall back to the whole
    // address there, and continueShowsWhatWasFoundAndWhere compares both cases.
    found.pop3.user = "alice";
    // The order counts: the test reads the second entry's outcome, "no such record", from row 1 of
    // the list.
    found.tried = {{"SRV _submissions._tcp.example.test", "smtp.example.test:465 (implicit TLS)"},
                   {"SRV _pop3s._tcp.example.test", "no such record"},
                   {"https://autoconfig.example.test/mail/config-v1.1.xml", "pop.example.test:110 (STARTTLS)"}};
    return found;
}

// A look-up that waits until released (or 10 s), as a slow DNS does.
struct HeldLookUp {
    // Guards `released`, which the test sets on the window's thread and the look-up waits for on
    // its own. `ended` is atomic instead, because AwaitEnd() polls it without taking the lock.
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> ended{false};

    // Sets the flag under the lock, so a look-up between testing the flag and going to sleep
    // cannot miss the wake-up. The flag stays set, so a look-up that begins to wait only
    // afterwards passes straight through.
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }
    // Runs the event loop between polls instead of blocking, so whatever the look-up's thread
    // posts to the window is delivered meanwhile. False means the look-up had not ended after 10
    // s. True means it is about to return its answer, not that the answer has already been
    // handled.
    bool AwaitEnd() {
        const QDeadlineTimer deadline(10s);
        while (!ended && !deadline.hasExpired()) QTest::qWait(10);
        return ended;
    }
};

// A check that records what it was given and answers at once with `outcome`.
struct FakeCheck {
    // Counted inside the call itself, so a count of 0 after Check and save shows that the dialog
    // refused before it asked for a check.
    int calls = 0;
    // The options, address and password are those of the latest call; a second check overwrites
    // them.
    tessaline::Options options;
    std::string address;
    std::string password;
    // Read when a check is started, so a test can change it between two saves of the same dialog,
    // as saveChecksBothServersFirst does.
    CheckOutcome outcome;

    // The function returned keeps a pointer to this object, so the FakeCheck has to outlive the
    // dialog. The tests declare it before the dialog, which makes it the later of the two to be
    // destroyed.
    AccountSetupDialog::ServerCheck Function() {
        return [this](const tessaline::Options& given, const std::string& mail, const std::string& secret,
                      std::function<void(const CheckOutcome&)> done) -> std::unique_ptr<ServerCheckRun> {
            ++calls;
            options = given;
            address = mail;
            password = secret;
            // Answers from the event loop, after this function has returned, so the dialog already
            // holds the run when `done` is called. The outcome is copied into the timer's
            // function, so a later change to the member does not alter an answer under way.
            QTimer::singleShot(0, [done, answer = outcome] { done(answer); });
            // The handle knows nothing of the timer above, so letting go of it does not hold the
            // answer back.
            return std::make_unique<ServerCheckRun>();
        };
    }
};

// Both servers checked and both accepted. A test that wants a failure starts from this and clears
// one side's `ok`, so that the other side stays good.
CheckOutcome Passed() {
    CheckOutcome outcome;
    outcome.state = CheckOutcome::State::done;
    outcome.smtp.checked = outcome.pop3.checked = true;
    outcome.smtp.ok = outcome.pop3.ok = true;
    return outcome;
}

// The umlaut takes the name through the conversion from QString to the UTF-8 std::string in the
// account's options. The default address has the domain that Found() uses, and the password is the
// one the POP3 server in controlCheckAgainstLocalServers accepts.
void Fill(AccountSetupDialog& dialog, const QString& address = QStringLiteral("alice@example.test")) {
    dialog.Prefill(QStringLiteral("Alice Müller"), address);
    Find<QLineEdit>(dialog, "password")->setText(QStringLiteral("s3cret"));
}

// Continue, then the loop until the look-up has been shown.
bool ContinueAndWait(AccountSetupDialog& dialog) {
    Find<QPushButton>(dialog, "continue")->click();
    // Stop is shown exactly while work is under way, so it serves as the sign that the look-up has
    // ended. isHidden() is asked rather than !isVisible(), because some tests never show the
    // dialog: its children are then all invisible, while isHidden() still tells whether Stop
    // itself was hidden.
    auto* stop = Find<QPushButton>(dialog, "stop");
    const QDeadlineTimer deadline(15s);
    // Gives the loop one turn before the first look at Stop.
    QTest::qWait(0);
    while (!stop->isHidden() && !deadline.hasExpired()) QTest::qWait(10);
    return stop->isHidden();
}

// A dialog's result is Rejected from the start, so the result alone cannot tell "still open" from
// "closed without accepting"; visibility decides that. The dialog must have been shown first, or
// the wait ends at once and gives false. Only an accepted dialog gives true; a rejected one and a
// timeout both give false.
bool AwaitClosed(const AccountSetupDialog& dialog) {
    const QDeadlineTimer deadline(15s);
    while (dialog.result() == QDialog::Rejected && dialog.isVisible() && !deadline.hasExpired()) QTest::qWait(10);
    return dialog.result() == QDialog::Accepted;
}

}  // namespace

// QTest runs each private slot as a test of its own and takes the rows for a slot from the one
// with the same name and `_data` added. Each test builds its own dialog, so no state passes from
// one to the next.
class DesktopAccountSetupTest : public QObject {
    Q_OBJECT

private slots:
    // What was found fills the servers, each with where it came from, and the steps tried are
    // listed; the window's loop runs throughout the look-up.
    void continueShowsWhatWasFoundAndWhere() {
        AccountSetupDialog dialog;
        // Written on the look-up's thread and read on the window's, hence atomic.
        std::atomic<bool> onOtherThread{false};
        const auto windowThread = std::this_thread::get_id();
        dialog.SetDiscover([&](const std::string& address, std::chrono::milliseconds timeout) {
            // Three conditions share one flag: another thread than the window's, the address as
            // typed, and a time limit above zero. Checking them with QVERIFY in here would only
            // return from the look-up function, which has an answer to give, so the test checks
            // the flag after the wait.
            onOtherThread =
                std::this_thread::get_id() != windowThread && address == "alice@example.test" && timeout > 0ms;
            // Long enough for about 15 ticks of the 20 ms timer. The test asks for only 5, which
            // leaves room for a busy machine, while a loop blocked by the look-up would give
            // hardly any.
            std::this_thread::sleep_for(300ms);
            return Found();
        });
        Fill(dialog);
        dialog.show();
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        QVERIFY(ContinueAndWait(dialog));
        QVERIFY(onOtherThread);
        QVERIFY2(ticks >= 5, "the window's loop stood still during the look-up");

        QCOMPARE(Find<QLineEdit>(dialog, "smtpServer")->text(), QStringLiteral("smtp.example.test"));
        QCOMPARE(Find<QSpinBox>(dialog, "smtpPort")->value(), 465);
        QCOMPARE(SecurityShown(dialog, "smtpSecurity"), Security::implicit_tls);
        QVERIFY(Find<QLabel>(dialog, "smtpSource")->text().contains(QStringLiteral("_submissions._tcp.example.test")));
        QCOMPARE(Find<QLineEdit>(dialog, "pop3Server")->text(), QStringLiteral("pop.example.test"));
        QCOMPARE(Find<QSpinBox>(dialog, "pop3Port")->value(), 110);
        QCOMPARE(SecurityShown(dialog, "pop3Security"), Security::starttls);
        QVERIFY(
            Find<QLabel>(dialog, "pop3Source")->text().contains(QStringLiteral("https://autoconfig.example.test/")));
        QCOMPARE(Find<QLineEdit>(dialog, "pop3User")->text(), QStringLiteral("alice"));
        // Nothing was found for the SMTP user name, so the whole address stands in the field,
        // unlike the "alice" that came with the POP3 server.
        QCOMPARE(Find<QLineEdit>(dialog, "smtpUser")->text(), QStringLiteral("alice@example.test"));
        auto* tried = Find<QTreeWidget>(dialog, "tried");
        QCOMPARE(tried->topLevelItemCount(), 3);
        QCOMPARE(tried->topLevelItem(1)->text(1), QStringLiteral("no such record"));
    }

    // Stop makes the dialog usable at once; the look-up's late answer changes nothing.
    void stopCallsTheLookUpOff() {
        // Shared by the test and the look-up function, which holds its own copy of the pointer.
        // The state therefore lives until the last of them is done, even when the thread outlasts
        // the dialog.
        auto held = std::make_shared<HeldLookUp>();
        {
            AccountSetupDialog dialog;
            dialog.SetDiscover([held](const std::string&, std::chrono::milliseconds) {
                std::unique_lock lock(held->mutex);
                held->wake.wait_for(lock, 10s, [&] { return held->released; });
                // Set as the last step before the answer, so the test can wait for the thread
                // without the dialog's help.
                held->ended = true;
                return Found();
            });
            Fill(dialog);
            dialog.show();
            Find<QPushButton>(dialog, "continue")->click();
            auto* stop = Find<QPushButton>(dialog, "stop");
            // Read right after the click, with no turn of the loop between, so the switch to the
            // busy state has to happen within the click itself.
            QVERIFY(!stop->isHidden());
            QVERIFY(!Find<QPushButton>(dialog, "continue")->isEnabled());
            // The look-up is still held at this point, so the dialog can only become usable by
            // letting go of it, not by waiting for it to end.
            stop->click();
            QVERIFY(stop->isHidden());
            QVERIFY(Find<QPushButton>(dialog, "continue")->isEnabled());
            QVERIFY(Find<QLineEdit>(dialog, "smtpServer")->isEnabled());
            held->Release();
            QVERIFY(held->AwaitEnd());
            // AwaitEnd() returns just before the look-up hands over its answer; these 50 ms let
            // the answer reach the window. Had the dialog accepted it, the field below would read
            // smtp.example.test.
            QTest::qWait(50);
            QCOMPARE(Find<QLineEdit>(dialog, "smtpServer")->text(), QString());
        }
        // A dialog gone while its look-up runs leaves the thread nothing to touch.
        held = std::make_shared<HeldLookUp>();
        {
            AccountSetupDialog dialog;
            dialog.SetDiscover([held](const std::string&, std::chrono::milliseconds) {
                std::unique_lock lock(held->mutex);
                held->wake.wait_for(lock, 10s, [&] { return held->released; });
                held->ended = true;
                return Found();
            });
            Fill(dialog);
            // The dialog is destroyed at the end of this block with its look-up still held. A
            // destructor that waited for the thread would stand still until the 10 s above ran
            // out, since Release() comes only afterwards.
            Find<QPushButton>(dialog, "continue")->click();
        }
        held->Release();
        QVERIFY(held->AwaitEnd());
    }

    // A new account is secure by default: TLS where nothing was found, STARTTLS where the
    // provider names no TLS; a failed look-up leaves the servers to the user.
    void securityIsTlsUnlessChosen_data() {
        // The names have to match the QFETCH lines of the test. `server` and `security` are what
        // the dialog should show for SMTP; POP3 is expected with TLS in every row.
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("plainFound");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("security");
        QTest::newRow("nothing found") << false << false << QStringLiteral("mail.example.test")
                                       << int(Security::implicit_tls);
        // The provider's own file names plain text on port 25, so the server is real but its
        // security is not taken over: the dialog should show STARTTLS instead of Security::none.
        QTest::newRow("plain found") << false << true << QStringLiteral("smtp.example.test") << int(Security::starttls);
        // A failure gives no server at all, not even the guessed mail.example.test, yet the
        // security already stands at TLS for what the user types in.
        QTest::newRow("look-up failed") << true << false << QString() << int(Security::implicit_tls);
    }
    void securityIsTlsUnlessChosen() {
        QFETCH(bool, fails);
        QFETCH(bool, plainFound);
        QFETCH(QString, server);
        QFETCH(int, security);
        AccountSetupDialog dialog;
        // Captures by value, because the function runs on the look-up's thread.
        dialog.SetDiscover([=](const std::string&, std::chrono::milliseconds) -> Discovery {
            // The exception has to be caught on the look-up's thread and its text carried to the
            // window: the test looks for "no domain" from this message in the problem line.
            if (fails) throw std::runtime_error("the address has no domain to look up");
            Discovery found;
            found.smtp = plainFound ? Server("smtp.example.test", 25, Security::none, DiscoverySource::autoconfig,
                                             "https://autoconfig.example.test/mail/config-v1.1.xml")
                                    : Guess("example.test");
            found.pop3 = Guess("example.test");
            return found;
        });
        Fill(dialog);
        // This dialog is never shown, which works because ContinueAndWait() asks whether Stop is
        // hidden rather than whether it can be seen.
        QVERIFY(ContinueAndWait(dialog));
        QCOMPARE(Find<QLineEdit>(dialog, "smtpServer")->text(), server);
        QCOMPARE(int(SecurityShown(dialog, "smtpSecurity")), security);
        QCOMPARE(SecurityShown(dialog, "pop3Security"), Security::implicit_tls);
        if (fails) QVERIFY(Find<QLabel>(dialog, "problem")->text().contains(QStringLiteral("no domain")));
    }

    // Plain text to a server off this machine is refused, the check not even run, until the
    // marked choice allows it; then the account says so. To a loopback server it needs no choice.
    void plainTextNeedsTheMarkedChoice() {
        FakeCheck check;
        check.outcome = Passed();
        AccountSetupDialog dialog;
        dialog.SetDiscover([](const std::string&, std::chrono::milliseconds) { return Found(); });
        dialog.SetServerCheck(check.Function());
        Fill(dialog);
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        auto* allow = Find<QCheckBox>(dialog, "allowPlainText");
        // Both servers found are encrypted, so there is nothing to allow and the choice stays out
        // of sight.
        QVERIFY(allow->isHidden());
        // The choice and the message naming the server come with the change itself, before any
        // save. The box must appear unticked, so that plain text takes an act of the user.
        Choose(dialog, "pop3Security", Security::none);
        QVERIFY(!allow->isHidden());
        QVERIFY(!allow->isChecked());
        auto* problem = Find<QLabel>(dialog, "problem");
        QVERIFY2(problem->text().contains(QStringLiteral("pop.example.test")), qPrintable(problem->text()));
        Find<QPushButton>(dialog, "save")->click();
        // Time for a check or a closing dialog to show itself, so that the count of 0 and the open
        // window below mean something.
        QTest::qWait(20);
        QCOMPARE(check.calls, 0);
        QVERIFY(dialog.isVisible());

        // The loopback server needs no choice; the other still does.
        Find<QLineEdit>(dialog, "pop3Server")->setText(QStringLiteral("127.0.0.1"));
        Choose(dialog, "smtpSecurity", Security::none);
        Find<QPushButton>(dialog, "save")->click();
        QTest::qWait(20);
        QCOMPARE(check.calls, 0);
        QVERIFY(problem->text().contains(QStringLiteral("smtp.example.test")));
        QVERIFY(!problem->text().contains(QStringLiteral("127.0.0.1")));

        allow->setChecked(true);
        Find<QPushButton>(dialog, "save")->click();
        QVERIFY(AwaitClosed(dialog));
        QCOMPARE(check.calls, 1);
        // Two separate results: allowPlainText records the user's choice in the account, while
        // insecureAllowAuthWithoutTls is what lets the check send the log-in without TLS.
        QVERIFY(dialog.Result().allowPlainText);
        QCOMPARE(dialog.Result().options.smtpSecurity, Security::none);
        QVERIFY(check.options.insecureAllowAuthWithoutTls);

        // POP3 in plain text on this machine, SMTP over TLS: no choice, and the log-in allowed.
        FakeCheck local;
        local.outcome = Passed();
        AccountSetupDialog second;
        second.SetDiscover([](const std::string&, std::chrono::milliseconds) { return Found(); });
        second.SetServerCheck(local.Function());
        Fill(second);
        second.show();
        QVERIFY(ContinueAndWait(second));
        Find<QLineEdit>(second, "pop3Server")->setText(QStringLiteral("localhost"));
        Choose(second, "pop3Security", Security::none);
        Find<QPushButton>(second, "save")->click();
        QVERIFY(AwaitClosed(second));
        // Here the two part: no choice was made, so the account records none, but the log-in
        // without TLS is still allowed because the server is on this machine.
        QVERIFY(!second.Result().allowPlainText);
        QVERIFY(local.options.insecureAllowAuthWithoutTls);
    }

    // A check that passes closes the dialog with the account as shown, a new id and the
    // password; one that fails keeps it open, names what failed and what to do, with the
    // details below.
    void saveChecksBothServersFirst() {
        FakeCheck check;
        check.outcome = Passed();
        // SMTP stays good, so the message must single out POP3.
        check.outcome.pop3.ok = false;
        check.outcome.pop3.host = "pop.example.test:110";
        // The advice about "user name and password" that the test looks for is in none of these
        // fields; the dialog has to add it. The server's reply and the capabilities are looked for
        // only under the details.
        check.outcome.pop3.message = "the server refused the log-in";
        check.outcome.pop3.code = tessaline::Errc::server_refused;
        check.outcome.pop3.serverReply = "-ERR [AUTH] Authentication failed.";
        check.outcome.pop3.offered = {"USER", "STLS"};
        AccountSetupDialog dialog;
        dialog.SetDiscover([](const std::string&, std::chrono::milliseconds) { return Found(); });
        dialog.SetServerCheck(check.Function());
        Fill(dialog);
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        Find<QPushButton>(dialog, "save")->click();
        const QDeadlineTimer deadline(5s);
        // Both conditions are needed. Stop is also hidden before a check starts, so Stop alone
        // could end the wait too early, and the count alone would end it before the answer is
        // shown.
        while (check.calls == 0 || !Find<QPushButton>(dialog, "stop")->isHidden()) {
            if (deadline.hasExpired()) QFAIL("the check never ended");
            QTest::qWait(10);
        }
        // A little longer, so that a dialog which closed itself after the failure would be caught
        // by the next line.
        QTest::qWait(20);
        QVERIFY(dialog.isVisible());
        const QString problem = Find<QLabel>(dialog, "problem")->text();
        QVERIFY2(problem.contains(QStringLiteral("POP3 at pop.example.test:110")) &&
                     problem.contains(QStringLiteral("user name and password")),
                 qPrintable(problem));
        auto* details = Find<QToolButton>(dialog, "showDetails");
        QVERIFY(!details->isHidden());
        details->click();
        const QString shown = Find<QPlainTextEdit>(dialog, "details")->toPlainText();
        QVERIFY(shown.contains(QStringLiteral("-ERR [AUTH] Authentication failed.")) &&
                shown.contains(QStringLiteral("STLS")));
        QCOMPARE(check.password, std::string("s3cret"));
        QCOMPARE(check.address, std::string("alice@example.test"));

        // The same dialog goes on after the failure. The check function reads `outcome` anew at
        // each call, so the second save passes.
        check.outcome = Passed();
        // The port and security differ from the 110 and STARTTLS that were found, so the
        // comparisons below show that the account takes what stands in the fields, not what the
        // look-up said.
        Find<QSpinBox>(dialog, "pop3Port")->setValue(995);
        Choose(dialog, "pop3Security", Security::implicit_tls);
        Find<QPushButton>(dialog, "save")->click();
        QVERIFY(AwaitClosed(dialog));
        const auto account = dialog.Result();
        QVERIFY(!account.id.isEmpty());
        QCOMPARE(account.name, QStringLiteral("Alice Müller"));
        QCOMPARE(account.options.fromName, std::string("Alice Müller"));
        QCOMPARE(account.options.pop3Port, 995);
        QCOMPARE(account.options.pop3Security, Security::implicit_tls);
        QCOMPARE(account.options.smtpServer, std::string("smtp.example.test"));
        // Optional in the options; the value is the user name that came with the autoconfig
        // answer.
        QCOMPARE(account.options.pop3User, std::optional<std::string>("alice"));
        QVERIFY(!account.allowPlainText);
        QCOMPARE(dialog.Password(), std::optional<QString>(QStringLiteral("s3cret")));
    }

    // A provider the table knows gets its issuer and mail scope filled in (what the sign-in adds
    // itself left out) and says how it takes a log-in; an OAuth 2.0 account is checked only once
    // signed in, and has no password.
    void oauthFromTheProviderTable() {
        FakeCheck check;
        check.outcome = Passed();
        AccountSetupDialog dialog;
        dialog.SetDiscover([](const std::string&, std::chrono::milliseconds) {
            Discovery found;
            found.smtp =
                Server("smtp.gmail.com", 465, Security::implicit_tls, DiscoverySource::provider_table, "Google");
            found.pop3 =
                Server("pop.gmail.com", 995, Security::implicit_tls, DiscoverySource::provider_table, "Google");
            return found;
        });
        dialog.SetServerCheck(check.Function());
        Fill(dialog, QStringLiteral("alice@gmail.com"));
        // Ticked before Continue and after Fill() has typed a password, so the field is switched
        // off with text still in it.
        Find<QCheckBox>(dialog, "useOAuth")->setChecked(true);
        QVERIFY(!Find<QLineEdit>(dialog, "password")->isEnabled());
        QVERIFY(ContinueAndWait(dialog));
        QVERIFY(!Find<QWidget>(dialog, "oauth")->isHidden());
        QCOMPARE(Find<QLineEdit>(dialog, "issuer")->text(), QStringLiteral("https://accounts.google.com"));
        QCOMPARE(Find<QLineEdit>(dialog, "scope")->text(), QStringLiteral("https://mail.google.com/"));
        QVERIFY(Find<QLabel>(dialog, "smtpSource")->text().contains(QStringLiteral("Google")));
        // The start of the note and the mention of an app password are checked apart, which leaves
        // the wording between them free.
        const QString note = Find<QLabel>(dialog, "providerNote")->text();
        QVERIFY2(note.startsWith(QStringLiteral("Google does not take your own password")) &&
                     note.contains(QStringLiteral("app password")),
                 qPrintable(note));
        // With the client ID given, and the issuer and scope filled in, the missing sign-in is
        // what is left for the dialog to refuse.
        Find<QLineEdit>(dialog, "clientId")->setText(QStringLiteral("client-1"));
        Find<QPushButton>(dialog, "save")->click();
        QTest::qWait(20);
        QCOMPARE(check.calls, 0);
        QVERIFY(Find<QLabel>(dialog, "problem")->text().contains(QStringLiteral("Sign in first")));
        // No password, although "s3cret" was typed in before: the account's kind decides, not the
        // field's text.
        QCOMPARE(dialog.Password(), std::nullopt);
    }

    // A service record's target outside the address's domain is used only once confirmed.
    void serverOutsideTheDomainWaitsForTheUser() {
        Discovery found = Found();
        found.smtp.host = "smtp.provider.test";
        // The flag comes with the look-up's answer, so it is set here along with the host. POP3
        // keeps its place inside the domain and needs no word from the user.
        found.smtp.outsideDomain = true;
        FakeCheck check;
        check.outcome = Passed();
        AccountSetupDialog dialog;
        // Copies the answer into the function, which runs on the look-up's thread.
        dialog.SetDiscover([found](const std::string&, std::chrono::milliseconds) { return found; });
        dialog.SetServerCheck(check.Function());
        Fill(dialog);
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        auto* confirm = Find<QCheckBox>(dialog, "confirmOutside");
        QVERIFY(!confirm->isHidden());
        QVERIFY(confirm->text().contains(QStringLiteral("smtp.provider.test")));
        // Not confirmed yet: the save is refused with the server's name in the message, and no
        // check is started.
        Find<QPushButton>(dialog, "save")->click();
        QTest::qWait(20);
        QCOMPARE(check.calls, 0);
        QVERIFY(Find<QLabel>(dialog, "problem")->text().contains(QStringLiteral("smtp.provider.test")));
        confirm->setChecked(true);
        Find<QPushButton>(dialog, "save")->click();
        QVERIFY(AwaitClosed(dialog));
        QCOMPARE(check.options.smtpServer, std::string("smtp.provider.test"));
    }

    // The real look-up, where tests/integration/discover.sh runs this test in its network
    // namespace (dnsmasq, HTTPS autoconfig servers with a throwaway authority, TLS mail servers):
    // service records, an autoconfig file at the well-known address, and the check of what
    // service records found.
    void discoveryByDnsAndAutoconfig_data() {
        QTest::addColumn<QString>("address");
        // The third word is the number of the Security value, so renumbering that enum means
        // changing these rows. The last word is only the beginning of the source, because the rows
        // are compared with startsWith().
        QTest::addColumn<QStringList>("expected");  // server port security source, SMTP then POP3
        QTest::newRow("service records") << QStringLiteral("jo@srv.test")
                                         << QStringList{
                                                QStringLiteral("smtps.srv.test 465 1 _submissions._tcp.srv.test"),
                                                QStringLiteral("pops.srv.test 995 1 _pop3s._tcp.srv.test")};
        QTest::newRow("well-known autoconfig")
            << QStringLiteral("jo@wellknown.test")
            << QStringList{QStringLiteral("smtp.wellknown.test 587 2 https://wellknown.test/.well-known/"),
                           QStringLiteral("pop.wellknown.test 110 2 https://wellknown.test/.well-known/")};
    }
    void discoveryByDnsAndAutoconfig() {
        const QString ca = qEnvironmentVariable("TESSALINE_DISCOVERY_CA");
        if (ca.isEmpty()) QSKIP("runs inside tests/integration/discover.sh's namespace");
        QFETCH(QString, address);
        QFETCH(QStringList, expected);
        // No SetDiscover() here, so the dialog uses its own look-up; the CA file lets it accept
        // the certificates of the namespace's servers.
        AccountSetupDialog dialog;
        dialog.SetCaFile(ca);
        Fill(dialog, address);
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        QStringList shown;
        for (const char* protocol : {"smtp", "pop3"}) {
            // The widget names are put together from the protocol, "smtp" and "Server" giving
            // smtpServer. Each joined name is a temporary that lives until the end of its full
            // expression, long enough for Find() to read it.
            const QByteArray prefix(protocol);
            shown << QStringLiteral("%1 %2 %3 %4")
                         .arg(Find<QLineEdit>(dialog, (prefix + "Server").constData())->text())
                         .arg(Find<QSpinBox>(dialog, (prefix + "Port").constData())->value())
                         .arg(int(SecurityShown(dialog, (prefix + "Security").constData())))
                         .arg(Find<QLabel>(dialog, (prefix + "Source").constData())
                                  ->text()
                                  .section(QLatin1String(": "), 1));
        }
        // Compared first, so that expected[i] below stays within the list.
        QCOMPARE(shown.size(), expected.size());
        for (qsizetype i = 0; i < shown.size(); ++i)
            QVERIFY2(shown[i].startsWith(expected[i]), qPrintable(shown.join(QLatin1String(" | "))));
        QVERIFY(Find<QTreeWidget>(dialog, "tried")->topLevelItemCount() > 0);
    }

    // In the same namespace: servers found by service records pass the control's check over TLS,
    // their certificates checked against the throwaway authority, and the account is set up.
    void foundServersPassTheCheck() {
        const QString ca = qEnvironmentVariable("TESSALINE_DISCOVERY_CA");
        if (ca.isEmpty()) QSKIP("runs inside tests/integration/discover.sh's namespace");
        AccountSetupDialog dialog;
        dialog.SetCaFile(ca);
        Fill(dialog, QStringLiteral("rec@ctl.test"));
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        QCOMPARE(Find<QLineEdit>(dialog, "pop3Server")->text(), QStringLiteral("pop.ctl.test"));
        QCOMPARE(SecurityShown(dialog, "pop3Security"), Security::implicit_tls);
        // Replaces the user name shown, so that the log-in uses "rec" and not the whole address;
        // the log is searched for just that.
        Find<QLineEdit>(dialog, "pop3User")->setText(QStringLiteral("rec"));
        Find<QPushButton>(dialog, "save")->click();
        const bool accepted = AwaitClosed(dialog);
        // Read after the wait, so that a failed check is reported with the dialog's own words.
        const QString problem = Find<QLabel>(dialog, "problem")->text();
        QVERIFY2(accepted, qPrintable(problem));
        QCOMPARE(dialog.Result().options.smtpServer, std::string("smtp.ctl.test"));
        const QString log = qEnvironmentVariable("TESSALINE_DISCOVERY_MAIL_LOG");
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray seen = file.readAll();
        QVERIFY2(seen.contains("sni=pop.ctl.test POP3 USER rec\n") && seen.contains("sni=smtp.ctl.test SMTP EHLO"),
                 seen.constData());
    }

    // The control's own check against servers on the test's loop: a mailbox that takes the
    // password and one that refuses it.
    void controlCheckAgainstLocalServers() {
        // SMTP that takes AUTH PLAIN (for anyone: the POP3 side checks the password).
        QtLoopServer smtp("220 ready\r\n", [](const QByteArray& line, bool& close) -> QByteArray {
            // Offers AUTH PLAIN and no STARTTLS, so the log-in has to go through in plain text,
            // which the loopback address permits.
            if (line.startsWith("EHLO")) return "250-hello\r\n250 AUTH PLAIN\r\n";
            if (line.startsWith("AUTH")) return "235 in\r\n";
            // Only QUIT closes the connection; any other command is simply accepted with 250.
            close = line.startsWith("QUIT");
            return close ? "221 bye\r\n" : "250 ok\r\n";
        });
        // Held by reference in the POP3 server's function, so the test can turn the same mailbox
        // from refusing to accepting between two saves. Declared before the server, it also
        // outlives it.
        bool refuse = false;
        QtLoopServer pop3("+OK ready\r\n", [&refuse](const QByteArray& line, bool& close) -> QByteArray {
            if (line.startsWith("CAPA")) return "+OK\r\nUSER\r\n.\r\n";
            // Accepts only this exact line, and only while `refuse` is off: with `refuse` on, even
            // "PASS s3cret" gets -ERR. USER falls through to the plain +OK below, so a refusal
            // shows up at the password.
            if (line.startsWith("PASS")) return line == "PASS s3cret" && !refuse ? "+OK in\r\n" : "-ERR [AUTH] no\r\n";
            close = line.startsWith("QUIT");
            return "+OK\r\n";
        });
        // No SetServerCheck(), so Check and save runs the control's own check over real sockets.
        AccountSetupDialog dialog;
        dialog.SetDiscover([](const std::string&, std::chrono::milliseconds) {
            Discovery found;
            found.smtp = Guess("example.test");
            found.pop3 = Guess("example.test");
            return found;
        });
        Fill(dialog);
        dialog.show();
        QVERIFY(ContinueAndWait(dialog));
        Find<QLineEdit>(dialog, "smtpServer")->setText(QStringLiteral("127.0.0.1"));
        Find<QSpinBox>(dialog, "smtpPort")->setValue(smtp.Port());
        Choose(dialog, "smtpSecurity", Security::none);
        Find<QLineEdit>(dialog, "pop3Server")->setText(QStringLiteral("127.0.0.1"));
        Find<QSpinBox>(dialog, "pop3Port")->setValue(pop3.Port());
        Choose(dialog, "pop3Security", Security::none);
        Find<QLineEdit>(dialog, "pop3User")->setText(QStringLiteral("alice"));
        refuse = true;
        Find<QPushButton>(dialog, "save")->click();
        const QDeadlineTimer deadline(60s);
        auto* stop = Find<QPushButton>(dialog, "stop");
        // Both mail servers run on this thread's event loop, so the wait has to keep it turning; a
        // blocking wait would leave the check without an answer.
        QTest::qWait(0);
        while (!stop->isHidden() && !deadline.hasExpired()) QTest::qWait(10);
        QVERIFY(stop->isHidden());
        const QString problem = Find<QLabel>(dialog, "problem")->text();
        // SMTP passed, so the message may name only the side that failed.
        QVERIFY2(problem.contains(QStringLiteral("POP3")) && !problem.contains(QStringLiteral("SMTP at")),
                 qPrintable(problem));
        // Shows that the refusal came from a real log-in with the user name from the field.
        QVERIFY(pop3.Received().contains("USER alice"));
        refuse = false;
        Find<QPushButton>(dialog, "save")->click();
        QVERIFY(AwaitClosed(dialog));
    }
};

// The environment is prepared before QApplication is built, because the application chooses its
// platform plugin while it is constructed.
int main(int argc, char** argv) {
    tessaline::testing::PrepareQtTestEnvironment();
    QApplication app(argc, argv);
    DesktopAccountSetupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_account_setup_test.moc"
