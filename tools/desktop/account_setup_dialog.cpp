/*
 * Sets up a mail account in one dialog: it looks up the servers for an address, lets the user
 * correct them, and tries them before the dialog is accepted. The look-up runs on its own thread
 * and hands its result back through a shared DiscoveryRun and an eventfd; the check runs on the
 * window's thread through Qt's loop. Chosen reads the widgets into a fresh Account, and Refusal
 * judges it, both during editing and as a check starts. With OAuth 2.0 a sign-in must come first.
 * discovery_ and checking_ say what is in progress, SetBusy locks the fields meanwhile, and done
 * calls off what still runs.
 */
#include "account_setup_dialog.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <tessaline/qt/loop_bridge.hpp>

#include "discovery/provider_table.hpp"
#include "look.hpp"

#ifndef TESSALINE_DESKTOP_CLIENT_ID
// The build may define this to prefill the Client id field; the user can still change it there.
#define TESSALINE_DESKTOP_CLIENT_ID ""
#endif

namespace tessaline::desktop {

using tessaline::CheckOutcome;
using tessaline::DiscoveredServer;
using tessaline::Discovery;
using tessaline::DiscoverySource;
using tessaline::Security;

// One look-up on a thread of its own. The thread holds it as long as it runs, so that a dialog
// that called the look-up off, or went, leaves the thread nothing to touch but this: it writes
// the result here and wakes the eventfd, which the dialog watches while it still cares.
struct AccountSetupDialog::DiscoveryRun {
    // Non-blocking, so that neither side can hang on the descriptor, and close-on-exec, so that a
    // program started from here does not inherit it. On failure wake is -1, which Continue tests
    // before it starts a thread.
    DiscoveryRun() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DiscoveryRun() {
        // Runs when the last holder lets go, the dialog or the thread. The descriptor therefore
        // stays open until the thread has written to it, even if the dialog went long before.
        if (wake >= 0) ::close(wake);
    }
    // A copy would close the same descriptor twice.
    DiscoveryRun(const DiscoveryRun&) = delete;
    DiscoveryRun& operator=(const DiscoveryRun&) = delete;

    // Set once before the thread starts and const from then on, so both threads read it without
    // the mutex.
    const int wake;
    std::mutex mutex;
    std::optional<Discovery> found;  // under mutex
    std::string failure;             // under mutex: why nothing was looked up
};

namespace {

// Sets the object name and returns the same pointer with its own type, so that a widget can be
// made and named within the constructor's initialiser list.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Each item carries its Security value as an int; SecurityOf and ShowSecurity go by that data, so
// the items can be reordered or translated freely. The first item added becomes the current one,
// so a fresh box stands on TLS from the first byte.
QComboBox* SecurityChoice(const char* name) {
    auto* choice = Named(new QComboBox, name);
    choice->addItem(AccountSetupDialog::tr("TLS from the first byte"),
                    QVariant::fromValue(static_cast<int>(Security::implicit_tls)));
    choice->addItem(AccountSetupDialog::tr("STARTTLS"), QVariant::fromValue(static_cast<int>(Security::starttls)));
    choice->addItem(AccountSetupDialog::tr("None (plain text)"), QVariant::fromValue(static_cast<int>(Security::none)));
    return choice;
}

Security SecurityOf(const QComboBox* choice) { return static_cast<Security>(choice->currentData().toInt()); }

void ShowSecurity(QComboBox* choice, Security security) {
    choice->setCurrentIndex(choice->findData(static_cast<int>(security)));
}

// The range is that of a 16-bit port, which makes the cast in Chosen lossless. Zero, the minimum,
// is shown as the word "Default" and goes into the options as port 0.
QSpinBox* PortChoice(const char* name) {
    auto* port = Named(new QSpinBox, name);
    port->setRange(0, 65535);
    port->setSpecialValueText(AccountSetupDialog::tr("Default"));
    return port;
}

// Tells the user how far to trust a row: the first three sources name their origin, while a
// fallback leaves the switch and gets the text about a guess.
QString SourceText(const DiscoveredServer& server) {
    const QString origin = QString::fromStdString(server.origin);
    switch (server.source) {
        case DiscoverySource::srv:
            return AccountSetupDialog::tr("Found in the domain's DNS: %1").arg(origin);
        case DiscoverySource::autoconfig:
            return AccountSetupDialog::tr("Found in the provider's settings file: %1").arg(origin);
        case DiscoverySource::provider_table:
            return AccountSetupDialog::tr("Known to this program: %1").arg(origin);
        case DiscoverySource::fallback:
            break;
    }
    return AccountSetupDialog::tr("Nothing found: a guess (\"mail.\" and the domain); check it with your provider");
}

// A service record's target outside the address's domain that the user has not confirmed yet.
bool OutsideDomain(const DiscoveredServer& server) {
    return tessaline::CautionFor(server) == tessaline::ServerCaution::outside_domain;
}

QString Domain(const QString& address) { return address.section(QLatin1Char('@'), -1); }

// A rough test, enough to have a domain to look up: something on both sides of the last @, and no
// space. For "a@b" the @ is at 1 and the size is 3, so it passes; "a@" fails as 1 is not below 1,
// "@b" as 0 is not above 0, and text without an @ as the index is -1.
bool LooksLikeAddress(const QString& address) {
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    return at > 0 && at < address.size() - 1 && !address.contains(QLatin1Char(' '));
}

// What to do about a failure, by what failed.
QString Advice(const std::error_code& code, bool loggingIn) {
    using tessaline::Errc;
    // The tests go from a specific cause to the general sentence at the end, which also serves
    // codes not named here. CheckEnded passes as loggingIn whether the server sent a reply, so a
    // refusal with no reply falls through to that general sentence.
    if (code == Errc::resolve_failed) return AccountSetupDialog::tr("Check the server's name.");
    if (code == Errc::connect_failed || code == Errc::timed_out || code == Errc::too_slow ||
        code == Errc::deadline_passed)
        return AccountSetupDialog::tr("Check the server's name and port, and that this computer is online.");
    if (code == Errc::tls_failed)
        return AccountSetupDialog::tr(
            "Check the security choice and port; a certificate from an authority of your "
            "own needs its file (CA file).");
    if (code == Errc::tls_unavailable)
        return AccountSetupDialog::tr(
            "The server does not offer STARTTLS: choose TLS from the first byte and its port.");
    if (code == Errc::auth_unavailable)
        return AccountSetupDialog::tr(
            "The server offers no log-in this program can use here: check the security choice.");
    if (code == Errc::server_refused && loggingIn)
        return AccountSetupDialog::tr("Check the user name and password (some providers want an app password).");
    if (code == Errc::server_busy) return AccountSetupDialog::tr("Try again in a while.");
    return AccountSetupDialog::tr("Check the server's settings with your provider.");
}

// Builds one server's block for the Details pane, adding a line only for what the check reported.
// A good server gives "SMTP mail.example.com: answered", then perhaps its TLS and "logged in"; an
// empty host leaves just "SMTP: failed".
QString ServerDetails(const char* protocol, const CheckOutcome::Server& server) {
    const QString name = QString::fromLatin1(protocol);
    if (!server.checked) return AccountSetupDialog::tr("%1: not checked").arg(name);
    QStringList lines;
    // The three values go into one arg call, so a percent sign within a host name is not taken for
    // a place marker.
    lines << QStringLiteral("%1%2: %3")
                 .arg(name, server.host.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(server.host),
                      server.ok ? AccountSetupDialog::tr("answered") : AccountSetupDialog::tr("failed"));
    if (!server.message.empty()) lines << QStringLiteral("  ") + QString::fromStdString(server.message);
    if (!server.serverReply.empty())
        lines << AccountSetupDialog::tr("  the server said: %1").arg(QString::fromStdString(server.serverReply));
    if (!server.tls.empty()) lines << AccountSetupDialog::tr("  TLS: %1").arg(QString::fromStdString(server.tls));
    if (server.loggedIn) lines << AccountSetupDialog::tr("  logged in");
    if (!server.offered.empty()) {
        lines << AccountSetupDialog::tr("  offered:");
        for (const std::string& line : server.offered) lines << QStringLiteral("    ") + QString::fromStdString(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// The look-ups' threads. A dialog does not wait for its own (Stop and Cancel answer at once); the
// program waits for those still running as it quits, each within its time-out, so that none is
// inside the network code while the program takes that down.
class LookUps {
public:
    // Built at the first look-up and shared by all dialogs of the program, so a thread can outlive
    // the dialog that started it.
    static LookUps& Get() {
        static LookUps lookUps;
        return lookUps;
    }
    // Runs work on a new thread and keeps the thread for joining. An exception that left work
    // would end the program, so the function Continue passes catches what the look-up throws.
    void Start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        // Threads that have finished are cleared out here, so the list does not grow with each
        // look-up. Each must be joined before it is erased, since destroying a joinable
        // std::thread terminates the program; with its flag set it has only to return, so the join
        // does not hold up the window.
        std::erase_if(threads_, [](Thread& thread) {
            if (!*thread.ended) return false;
            thread.thread.join();
            return true;
        });
        // The flag lives on the heap, shared by the thread and its entry, because entries move
        // within the vector while the thread may still be about to set it.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([work = std::move(work), ended] {
                                work();
                                *ended = true;
                            }),
                            ended});
        // Connected once, by the first Start that finds an application object. Joining at
        // aboutToQuit comes while the application still exists; the destructor then joins whatever
        // was started later.
        if (!quitHooked_ && QCoreApplication::instance()) {
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { Get().JoinAll(); });
            quitHooked_ = true;
        }
    }
    void JoinAll() {
        // The threads are taken out under the lock and joined outside it, so a slow look-up does
        // not keep the mutex. A second call finds the list empty and returns at once.
        std::vector<Thread> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(threads_);
        }
        for (Thread& thread : running) thread.thread.join();
    }
    ~LookUps() { JoinAll(); }

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mutex_;
    std::vector<Thread> threads_;
    bool quitHooked_ = false;
};

void StartLookUp(std::function<void()> work) { LookUps::Get().Start(std::move(work)); }

// The control's CheckServers on the window's thread, its sockets served by Qt's loop.
class ControlCheckRun final : public ServerCheckRun {
public:
    // Starts the check at once. The run owns the control, and destroying the run drops both; the
    // caller must keep it for as long as it wants the answer.
    ControlCheckRun(tessaline::Options options, const std::string& address, const std::string& password,
                    std::function<void(const CheckOutcome&)> done)
        : done_(std::move(done)) {
        // A check answers in seconds or not at all: it never holds the dialog for the hour a
        // retrieval may take.
        options.timeout = std::min(options.timeout, std::chrono::milliseconds(std::chrono::seconds(20)));
        // The deadline is replaced outright, whereas the time-out is only lowered: 60 s becomes 20
        // s, but 5 s stays 5 s.
        options.deadline = std::chrono::seconds(45);
        control_ = std::make_unique<tessaline::Qorvane>(std::move(options));
        control_->LocalEmailAddress = address;
        control_->LocalPassword = password;
        // Connected before CheckServers, so that no dispatch the check causes is missed. The
        // signal belongs to the thread's bridge and not to this control, so Poll has to ask
        // whether this check is the one that has ended.
        QObject::connect(&tessaline::qt::LoopBridge::ForThisThread(), &tessaline::qt::LoopBridge::dispatched, &context_,
                         [this] { Poll(); });
        // The result is fetched by Poll rather than returned here. The zero timer below fires from
        // the event loop, after the constructor has returned and the dialog has been able to store
        // the run.
        control_->CheckServers();
        // A check that ended within the call itself gets no dispatch to report it.
        QTimer::singleShot(0, &context_, [this] { Poll(); });
    }

private:
    // Called for each dispatch and once by the timer; it reports the outcome a single time. An
    // empty done_ means that it was already reported.
    void Poll() {
        if (!done_ || control_->LastCheckOutcome().state != CheckOutcome::State::done) return;
        // A copy, because the callback may destroy control_, and the outcome with it, while it is
        // still reading.
        const CheckOutcome outcome = control_->LastCheckOutcome();
        // Moved to a local so that the function being called survives the destruction of this run.
        // done_ is then cleared explicitly, as a moved-from std::function need not be empty.
        auto done = std::move(done_);
        done_ = nullptr;
        done(outcome);  // may destroy this run: nothing of it is touched after
    }

    std::function<void(const CheckOutcome&)> done_;
    std::unique_ptr<tessaline::Qorvane> control_;
    QObject context_;  // declared last: gone first, so that no call reaches a half-destroyed run
};

}  // namespace

// The widgets are made in the initialiser list, so they exist before the page builders lay them
// out and connect them. servers_ and oauth_ stay null until their builders return;
// UpdatePlainTextState returns early on a null servers_, which covers signals sent while the group
// is being built.
AccountSetupDialog::AccountSetupDialog(QWidget* parent)
    : QDialog(parent),
      discover_(SystemDiscover({})),
      check_(ControlCheck()),
      providers_(&AccountSetupDialog::KnownProvider),
      name_(Named(new QLineEdit, "name")),
      address_(Named(new QLineEdit, "address")),
      password_(Named(new QLineEdit, "password")),
      useOAuth_(Named(new QCheckBox(tr("Sign in with OAuth 2.0 instead of a password")), "useOAuth")),
      continue_(Named(new QPushButton(tr("Continue")), "continue")),
      cancelLookup_(Named(new QPushButton(tr("Stop")), "stop")),
      lookupStatus_(Named(new QLabel, "lookupStatus")),
      providerNote_(Named(new QLabel, "providerNote")),
      servers_(nullptr),
      smtpServer_(Named(new QLineEdit, "smtpServer")),
      smtpPort_(PortChoice("smtpPort")),
      smtpSecurity_(SecurityChoice("smtpSecurity")),
      smtpSource_(Named(new QLabel, "smtpSource")),
      smtpUser_(Named(new QLineEdit, "smtpUser")),
      pop3Server_(Named(new QLineEdit, "pop3Server")),
      pop3Port_(PortChoice("pop3Port")),
      pop3Security_(SecurityChoice("pop3Security")),
      pop3Source_(Named(new QLabel, "pop3Source")),
      pop3User_(Named(new QLineEdit, "pop3User")),
      tried_(Named(new QTreeWidget, "tried")),
      confirmOutside_(Named(new QCheckBox, "confirmOutside")),
      outsideNote_(Named(new QLabel, "outsideNote")),
      allowPlainText_(Named(new QCheckBox(tr("Allow plain text to these servers (insecure)")), "allowPlainText")),
      oauth_(nullptr),
      issuer_(Named(new QLineEdit, "issuer")),
      clientId_(Named(new QLineEdit, "clientId")),
      scope_(Named(new QLineEdit, "scope")),
      signIn_(Named(new QPushButton(tr("Sign in")), "signIn")),
      signInResult_(Named(new QLabel, "signInResult")),
      problem_(Named(new QLabel, "problem")),
      showDetails_(Named(new QToolButton, "showDetails")),
      details_(Named(new QPlainTextEdit, "details")),
      save_(Named(new QPushButton(tr("Check and save")), "save")) {
    setWindowTitle(tr("Set up a mail account"));
    setMinimumWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(IdentityPage());
    servers_ = ServersGroup();
    layout->addWidget(servers_);
    oauth_ = OAuthGroup();
    layout->addWidget(oauth_);

    problem_->setWordWrap(true);
    problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showDetails_->setText(tr("Details"));
    showDetails_->setCheckable(true);
    showDetails_->setArrowType(Qt::RightArrow);
    showDetails_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    details_->setReadOnly(true);
    details_->setVisible(false);
    connect(showDetails_, &QToolButton::toggled, this, [this](bool shown) {
        details_->setVisible(shown);
        showDetails_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    });
    layout->addWidget(problem_);
    layout->addWidget(showDetails_);
    layout->addWidget(details_);
    ShowProblem({}, {});

    // The button has ActionRole, not AcceptRole, so a click does not make the button box accept
    // the dialog. It leads to StartCheck, and a good outcome in CheckEnded is what closes the
    // dialog.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    buttons->addButton(save_, QDialogButtonBox::ActionRole);
    connect(save_, &QPushButton::clicked, this, &AccountSetupDialog::StartCheck);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The first view is the identity page alone. The server rows appear when a look-up ends, is
    // stopped or cannot start, and saving becomes possible with them.
    servers_->setVisible(false);
    save_->setEnabled(false);
    UpdatePlainTextState();
}

AccountSetupDialog::~AccountSetupDialog() = default;

QWidget* AccountSetupDialog::IdentityPage() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setContentsMargins(0, 0, 0, 0);
    name_->setPlaceholderText(tr("As receivers see it: Alice Müller"));
    address_->setPlaceholderText(tr("alice@example.com"));
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Your name"), name_);
    form->addRow(tr("Address"), address_);
    form->addRow(tr("Password"), password_);
    form->addRow(QString(), useOAuth_);
    // The password and OAuth 2.0 exclude each other, so one's fields are closed as the other's
    // open. The OAuth group also waits for the servers group: ticking the box before a look-up
    // leaves it hidden, and DiscoveryEnded or CancelDiscovery shows it later.
    connect(useOAuth_, &QCheckBox::toggled, this, [this](bool use) {
        password_->setEnabled(!use);
        // isHidden tells whether the group itself was hidden; isVisible would also be false
        // whenever the dialog is not on screen.
        oauth_->setHidden(!use || servers_->isHidden());
        UpdatePlainTextState();
    });
    auto* row = new QHBoxLayout;
    row->addWidget(continue_);
    row->addWidget(cancelLookup_);
    row->addWidget(lookupStatus_, 1);
    lookupStatus_->setWordWrap(true);
    cancelLookup_->setVisible(false);
    form->addRow(row);
    providerNote_->setWordWrap(true);
    providerNote_->setHidden(true);
    form->addRow(providerNote_);
    continue_->setDefault(true);
    connect(continue_, &QPushButton::clicked, this, &AccountSetupDialog::Continue);
    // Stop serves the look-up and the check alike. SetBusy locks Continue and Check and save while
    // either is in progress, so one of the two branches applies.
    connect(cancelLookup_, &QPushButton::clicked, this, [this] {
        if (discovery_) CancelDiscovery();
        // checking_ covers both the token fetch and the check itself, so both objects are dropped.
        // No result_ needs undoing for the caller, as the dialog has not been accepted.
        if (checking_) {
            checking_ = false;
            checkRun_.reset();
            tokens_.reset();
            SetBusy(false);
            ShowProblem(tr("The check was called off; nothing was saved."), {});
        }
    });
    return page;
}

// Lays out both servers through one lambda, so the rows cannot drift apart. Host and security
// changes lead to UpdatePlainTextState because the refusals depend on them.
QGroupBox* AccountSetupDialog::ServersGroup() {
    auto* group = Named(new QGroupBox(tr("Servers")), "servers");
    auto* form = new QFormLayout(group);
    auto serverRow = [&](const QString& label, QLineEdit* host, QSpinBox* port, QComboBox* security, QLabel* source,
                         QLineEdit* user) {
        auto* row = new QHBoxLayout;
        row->addWidget(host, 1);
        row->addWidget(port);
        row->addWidget(security);
        form->addRow(label, row);
        source->setWordWrap(true);
        source->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QString(), source);
        form->addRow(tr("User name"), user);
        connect(security, &QComboBox::currentIndexChanged, this, &AccountSetupDialog::UpdatePlainTextState);
        connect(host, &QLineEdit::textChanged, this, &AccountSetupDialog::UpdatePlainTextState);
    };
    serverRow(tr("Sending (SMTP)"), smtpServer_, smtpPort_, smtpSecurity_, smtpSource_, smtpUser_);
    serverRow(tr("Receiving (POP3)"), pop3Server_, pop3Port_, pop3Security_, pop3Source_, pop3User_);

    tried_->setHeaderLabels({tr("Looked up"), tr("Outcome")});
    tried_->setRootIsDecorated(false);
    tried_->setWordWrap(true);
    tried_->header()->setStretchLastSection(true);
    tried_->setColumnWidth(0, 300);
    tried_->setMinimumHeight(110);
    form->addRow(tr("What was looked up"), tried_);

    // Hidden until ShowOutsideDomain has a host to ask about. Ticking it runs the refusal test
    // again, which takes the message away at once.
    confirmOutside_->setHidden(true);
    confirmOutside_->setIcon(WarningIcon(*style()));
    connect(confirmOutside_, &QCheckBox::toggled, this, &AccountSetupDialog::UpdatePlainTextState);
    form->addRow(confirmOutside_);
    outsideNote_->setHidden(true);
    outsideNote_->setWordWrap(true);
    form->addRow(outsideNote_);

    allowPlainText_->setIcon(WarningIcon(*style()));
    allowPlainText_->setToolTip(tr("Your password crosses the network readable by anyone on the way."));
    connect(allowPlainText_, &QCheckBox::toggled, this, &AccountSetupDialog::UpdatePlainTextState);
    form->addRow(allowPlainText_);
    return group;
}

// Built hidden; it is shown when the OAuth box is ticked and the servers are on view.
QGroupBox* AccountSetupDialog::OAuthGroup() {
    auto* group = Named(new QGroupBox(tr("OAuth 2.0 sign-in")), "oauth");
    auto* form = new QFormLayout(group);
    issuer_->setPlaceholderText(tr("https://accounts.example.com"));
    clientId_->setText(QString::fromUtf8(TESSALINE_DESKTOP_CLIENT_ID));
    clientId_->setPlaceholderText(tr("The id this program is registered under at the provider"));
    scope_->setPlaceholderText(tr("The provider's mail scope"));
    form->addRow(tr("Issuer"), issuer_);
    form->addRow(tr("Client id"), clientId_);
    form->addRow(tr("Scope"), scope_);
    auto* row = new QHBoxLayout;
    row->addWidget(signIn_);
    row->addWidget(signInResult_, 1);
    signInResult_->setWordWrap(true);
    signInResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(row);
    // A sign-in holds for the values it was made with: once the user edits the issuer, client id
    // or scope, signedIn_ falls and StartCheck asks for a new sign-in.
    connect(signIn_, &QPushButton::clicked, this, &AccountSetupDialog::SignIn);
    for (QLineEdit* field : {issuer_, clientId_, scope_})
        connect(field, &QLineEdit::textEdited, this, [this] { signedIn_ = false; });
    group->setVisible(false);
    return group;
}

// Call this before Continue, which copies discover_ into its thread. It replaces the look-up
// function with one that uses the file; Chosen and the sign-in take caFile_ itself.
void AccountSetupDialog::SetCaFile(const QString& caFile) {
    caFile_ = caFile;
    discover_ = SystemDiscover(caFile.toStdString());
}

void AccountSetupDialog::Prefill(const QString& name, const QString& address) {
    name_->setText(name);
    address_->setText(address);
    // The password is what is left to type.
    if (!address.isEmpty()) password_->setFocus();
}

// Fits the second argument of AccountStore::Save: under OAuth 2.0 nothing is passed, which leaves
// a kept password as it is, whereas an empty string would forget it.
std::optional<QString> AccountSetupDialog::Password() const {
    if (useOAuth_->isChecked()) return std::nullopt;
    return password_->text();
}

// The function holds its own copy of the path, as it runs on the look-up's thread, possibly after
// the dialog is gone.
AccountSetupDialog::DiscoverFunction AccountSetupDialog::SystemDiscover(const std::string& caFile) {
    return [caFile](const std::string& address, std::chrono::milliseconds timeout) {
        tessaline::DiscoveryOptions options;
        options.caFile = caFile;
        return tessaline::Discover(address, timeout, options);
    };
}

// Wraps ControlCheckRun behind a function, so that check_ can hold another implementation.
// Whatever stands there must return the run it started and report through done on the window's
// thread.
AccountSetupDialog::ServerCheck AccountSetupDialog::ControlCheck() {
    return [](const tessaline::Options& options, const std::string& address, const std::string& password,
              std::function<void(const CheckOutcome&)> done) -> std::unique_ptr<ServerCheckRun> {
        return std::make_unique<ControlCheckRun>(options, address, password, std::move(done));
    };
}

// Turns the built-in table's entry for the address into texts for the dialog; std::nullopt where
// the table has none.
std::optional<ProviderSignIn> AccountSetupDialog::KnownProvider(const QString& address) {
    const discovery::ProviderProfile* profile = discovery::FindProvider(address.toStdString());
    if (!profile) return std::nullopt;
    // A string_view need not end in a zero byte, so its length is passed along.
    auto text = [](std::string_view view) { return QString::fromUtf8(view.data(), qsizetype(view.size())); };
    // The sign-in adds "openid offline_access" itself (oauth2::ScopeFor): the table's mail scope
    // without them.
    QStringList scope = text(profile->oauth2.scope).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // For example, "openid offline_access mail.read" is shown as "mail.read".
    scope.removeAll(QStringLiteral("openid"));
    scope.removeAll(QStringLiteral("offline_access"));
    const QString name = text(profile->name);
    const discovery::ProviderLogins& logins = profile->logins;
    // The advice speaks up where the provider does not take the user's own password, and names the
    // ways that remain: OAuth 2.0, an app password or both. Where the password works, the table's
    // note is all that can appear.
    QStringList advice;
    if (!logins.password && logins.oauth2 && logins.appPassword)
        advice << tr("%1 does not take your own password here: sign in with OAuth 2.0, or type an app password made "
                     "in the account's settings.")
                      .arg(name);
    else if (!logins.password && logins.oauth2)
        advice << tr("%1 takes no password from mail programs: sign in with OAuth 2.0.").arg(name);
    else if (!logins.password && logins.appPassword)
        advice << tr("%1 does not take your own password here: type an app password instead.").arg(name);
    if (!profile->note.empty()) advice << tr("%1: %2.").arg(name, text(profile->note));
    return ProviderSignIn{name, text(profile->oauth2.issuer), scope.join(QLatin1Char(' ')),
                          advice.join(QLatin1Char(' '))};
}

// Locks or frees the whole form around a look-up or a check; disabling a group disables the fields
// in it. Stop is on view exactly while busy.
void AccountSetupDialog::SetBusy(bool busy) {
    for (QWidget* field :
         std::initializer_list<QWidget*>{name_, address_, useOAuth_, continue_, save_, servers_, oauth_})
        field->setEnabled(!busy);
    // Set apart from the list, since a freed form must keep the password closed while OAuth 2.0 is
    // ticked.
    password_->setEnabled(!busy && !useOAuth_->isChecked());
    cancelLookup_->setVisible(busy);
    // Corrects the loop above, which has just enabled save_: it stays off as long as no servers
    // are shown. CancelDiscovery and DiscoveryEnded show the group after calling this, so they
    // enable save_ themselves.
    if (!busy) save_->setEnabled(!servers_->isHidden());
}

// Starts a look-up and returns at once. The result arrives in DiscoveryEnded through the eventfd,
// unless Stop or closing the dialog comes first.
void AccountSetupDialog::Continue() {
    const QString address = address_->text().trimmed();
    if (!LooksLikeAddress(address)) {
        ShowProblem(tr("Type your whole address, such as alice@example.com: its domain says where to look."), {});
        address_->setFocus();
        return;
    }
    ShowProblem({}, {});
    auto run = std::make_shared<DiscoveryRun>();
    // Without an eventfd the thread could not report back, so none is started and the user gets
    // the empty server rows to fill in.
    if (run->wake < 0) {
        ShowProblem(tr("The servers could not be looked up (no eventfd): fill them in yourself."), {});
        servers_->setVisible(true);
        save_->setEnabled(true);
        return;
    }
    // From here the dialog and the thread each hold the run. A non-null discovery_ also marks the
    // look-up as in progress, which accept tests.
    discovery_ = run;
    discoveryDone_ = new QSocketNotifier(run->wake, QSocketNotifier::Read, this);
    connect(discoveryDone_, &QSocketNotifier::activated, this, &AccountSetupDialog::DiscoveryEnded);
    // The cast cuts off fractions, so one second is added to keep "at most" true: 8500 ms becomes
    // 8 and is shown as 9.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(discoveryTimeout_).count();
    lookupStatus_->setText(tr("Looking up the servers of %1 (at most %2 s)…").arg(Domain(address)).arg(seconds + 1));
    SetBusy(true);
    // The thread holds the run and its own copy of the look-up; it never touches the dialog.
    StartLookUp([run, discover = discover_, mail = address.toStdString(), timeout = discoveryTimeout_] {
        std::optional<Discovery> found;
        std::string failure;
        // An exception must not leave the thread's function, so its text becomes the failure the
        // dialog shows.
        try {
            found = discover(mail, timeout);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        {
            // The result is stored before the eventfd is written, so a woken dialog finds it
            // complete. Where there is neither a result nor a text, a general one is put in, so
            // that the user does not see an empty reason.
            std::lock_guard lock(run->mutex);
            run->found = std::move(found);
            run->failure = failure.empty() && !run->found ? "the look-up failed" : failure;
        }
        const std::uint64_t one = 1;
        // Adding 1 to a fresh counter makes the descriptor readable, which fires the notifier. If
        // the dialog has let go, the descriptor is still open through this thread's hold, and the
        // write goes unnoticed.
        [[maybe_unused]] const ssize_t written = write(run->wake, &one, sizeof one);
    });
}

// The notifier may be the one whose signal is being handled: it goes once that has returned.
void AccountSetupDialog::StopWatchingDiscovery() {
    // Makes a second call harmless; done calls this whether or not a look-up was running.
    if (!discoveryDone_) return;
    // Switched off at once and deleted later. Nobody reads the eventfd, so it stays readable and
    // an enabled notifier would fire again and again.
    discoveryDone_->setEnabled(false);
    discoveryDone_->deleteLater();
    discoveryDone_ = nullptr;
}

void AccountSetupDialog::CancelDiscovery() {
    // The notifier goes first: dropping the run may close the descriptor it watches.
    StopWatchingDiscovery();
    discovery_.reset();  // the thread ends on its own, within its time, and finds no one waiting
    SetBusy(false);
    lookupStatus_->setText(tr("Look-up called off: fill in the servers yourself, or Continue to look again."));
    servers_->setVisible(true);
    oauth_->setHidden(!useOAuth_->isChecked());
    save_->setEnabled(true);
}

// Runs on the window's thread once the look-up has written its result, and puts that result or the
// failure on view.
void AccountSetupDialog::DiscoveryEnded() {
    // Moving the pointer out ends the in-progress state and keeps the run alive to the end of this
    // function. A null run means the look-up was called off in the meantime, and there is nothing
    // to show.
    const std::shared_ptr<DiscoveryRun> run = std::move(discovery_);
    StopWatchingDiscovery();
    if (!run) return;
    std::optional<Discovery> found;
    std::string failure;
    {
        std::lock_guard lock(run->mutex);
        found = std::move(run->found);
        failure = run->failure;
    }
    SetBusy(false);
    servers_->setVisible(true);
    oauth_->setHidden(!useOAuth_->isChecked());
    // A failed look-up does not block the set-up: the rows are opened and saving is enabled, so
    // the user can type the servers.
    if (!found) {
        lookupStatus_->setText(tr("The servers could not be looked up: fill them in yourself."));
        ShowProblem(tr("The look-up failed: %1").arg(QString::fromStdString(failure)), {});
        save_->setEnabled(true);
        return;
    }
    lookupStatus_->setText(tr("Found: check the servers below, then Check and save."));
    ShowDiscovery(*found);
}

// Fills the form from a result, replacing what the fields held. Setting them fires
// UpdatePlainTextState midway, when outsideHosts_ may still be that of an earlier look-up, so the
// closing call judges the finished form.
void AccountSetupDialog::ShowDiscovery(const Discovery& found) {
    const QString address = address_->text().trimmed();
    ShowServer(found.smtp, smtpServer_, smtpPort_, smtpSecurity_, smtpSource_, smtpUser_);
    ShowServer(found.pop3, pop3Server_, pop3Port_, pop3Security_, pop3Source_, pop3User_);
    tried_->clear();
    for (const tessaline::DiscoveryStep& step : found.tried)
        tried_->addTopLevelItem(
            new QTreeWidgetItem({QString::fromStdString(step.what), QString::fromStdString(step.outcome)}));
    ShowOutsideDomain(found);
    // providers_ may be an empty function; then, as for an unknown provider, the OAuth fields stay
    // as they are and the note is hidden.
    const std::optional<ProviderSignIn> provider = providers_ ? providers_(address) : std::nullopt;
    if (provider && !provider->issuer.isEmpty()) {
        issuer_->setText(provider->issuer);
        scope_->setText(provider->scope);
        signInResult_->setText(tr("%1 signs in with OAuth 2.0.").arg(provider->name));
    }
    providerNote_->setText(provider ? provider->advice : QString());
    providerNote_->setHidden(providerNote_->text().isEmpty());
    save_->setEnabled(true);
    UpdatePlainTextState();
}

void AccountSetupDialog::ShowServer(const DiscoveredServer& server, QLineEdit* host, QSpinBox* port,
                                    QComboBox* security, QLabel* source, QLineEdit* user) {
    const bool found = server.source != DiscoverySource::fallback && !server.host.empty();
    const QString domain = Domain(address_->text().trimmed());
    host->setText(found ? QString::fromStdString(server.host) : QStringLiteral("mail.") + domain);
    port->setValue(found ? server.port : 0);
    QString note = SourceText(server);
    if (!found || server.security == Security::implicit_tls) {
        ShowSecurity(security, Security::implicit_tls);
    } else if (server.security == Security::starttls) {
        ShowSecurity(security, Security::starttls);
    } else {
        // A provider that names no TLS is asked for STARTTLS all the same; plain text stays the
        // user's own choice.
        ShowSecurity(security, Security::starttls);
        note += tr("; it names no TLS: STARTTLS is asked for");
    }
    source->setText(note);
    // Where the look-up names no user, the whole address is taken as the log-in name.
    user->setText(server.user.empty() ? address_->text().trimmed() : QString::fromStdString(server.user));
}

// Rebuilds the list of hosts that need the user's word before they may get a password; Refusal
// holds the account back until it is given.
void AccountSetupDialog::ShowOutsideDomain(const Discovery& found) {
    outsideHosts_.clear();
    // Kept in lower case, as Refusal lowers the typed names before comparing. One host serving
    // both protocols is listed once.
    for (const DiscoveredServer* server : {&found.smtp, &found.pop3})
        if (OutsideDomain(*server)) outsideHosts_.append(QString::fromStdString(server->host).toLower());
    outsideHosts_.removeDuplicates();
    // A tick given for an earlier look-up's hosts must not carry over to these.
    confirmOutside_->setChecked(false);
    confirmOutside_->setHidden(outsideHosts_.isEmpty());
    outsideNote_->setHidden(outsideHosts_.isEmpty());
    if (outsideHosts_.isEmpty()) return;
    const QString address = address_->text().trimmed();
    confirmOutside_->setText(tr("Use %1 for %2").arg(outsideHosts_.join(tr(" and ")), address));
    outsideNote_->setText(tr("The domain's DNS names this server outside %1. An unsigned DNS answer can be forged: "
                             "confirm only a server you know to be your provider's.")
                              .arg(Domain(address)));
}

// Judges the form anew when a server, a security choice or one of the two consent boxes changes,
// and shows or clears the refusal.
void AccountSetupDialog::UpdatePlainTextState() {
    if (!servers_) return;
    const Account account = Chosen();
    const bool plain = account.options.smtpSecurity == Security::none || account.options.pop3Security == Security::none;
    allowPlainText_->setHidden(!plain);
    // An unneeded consent is withdrawn, so that choosing plain text again later asks again.
    // Unticking sends toggled and enters this function once more; the box is then clear, so it
    // goes no deeper. The account read above stays right, since Chosen ignores the box when no
    // server is plain.
    if (!plain && allowPlainText_->isChecked()) allowPlainText_->setChecked(false);
    // refusalShown_ remembers whether the message on view came from here. Only then is it cleared,
    // so the report of a failed check stays while the user corrects the fields.
    const QString refusal = Refusal(account);
    if (!refusal.isEmpty())
        ShowProblem(refusal, {});
    else if (refusalShown_)
        ShowProblem({}, {});
    refusalShown_ = !refusal.isEmpty();
}

// Reads the form into a new Account on each call and changes nothing. The id is left empty until
// CheckEnded gives one, and the password is not part of the account.
Account AccountSetupDialog::Chosen() const {
    Account account;
    account.name = name_->text().trimmed();
    account.address = address_->text().trimmed();
    tessaline::Options& o = account.options;
    o = AccountDefaults();
    o.smtpServer = smtpServer_->text().trimmed().toStdString();
    o.smtpPort = static_cast<std::uint16_t>(smtpPort_->value());
    o.smtpSecurity = SecurityOf(smtpSecurity_);
    // An empty user name leaves the value from AccountDefaults in place rather than overwriting it
    // with an empty string.
    if (!smtpUser_->text().trimmed().isEmpty()) o.smtpUser = smtpUser_->text().trimmed().toStdString();
    o.pop3Server = pop3Server_->text().trimmed().toStdString();
    o.pop3Port = static_cast<std::uint16_t>(pop3Port_->value());
    o.pop3Security = SecurityOf(pop3Security_);
    if (!pop3User_->text().trimmed().isEmpty()) o.pop3User = pop3User_->text().trimmed().toStdString();
    o.fromName = account.name.toStdString();
    o.caFile = caFile_.toStdString();
    // The choice counts only while plain text is chosen for a server; it is hidden otherwise.
    account.allowPlainText =
        (o.smtpSecurity == Security::none || o.pop3Security == Security::none) && allowPlainText_->isChecked();
    // Filled in before the plain-text rule at the end, which passes the whole account to
    // PlainTextRefusal.
    if (useOAuth_->isChecked()) {
        account.oauth = {true, issuer_->text().trimmed(), clientId_->text().trimmed(), scope_->text().trimmed()};
        o.pop3Login = tessaline::Pop3Login::oauth2;
        o.smtpLogin = tessaline::SmtpLogin::oauth2;
    }
    // The control logs in over plain text (SMTP AUTH, the POP3 SASL log-ins) only where every
    // plain server stays on this machine or the user allowed plain text.
    o.insecureAllowAuthWithoutTls =
        (o.smtpSecurity == Security::none || o.pop3Security == Security::none) && PlainTextRefusal(account).isEmpty();
    return account;
}

// Gives the first reason not to send the log-in to these servers, or an empty string. Plain text
// comes before an unconfirmed host, so the user sees one problem at a time.
QString AccountSetupDialog::Refusal(const Account& account) const {
    if (QString plain = PlainTextRefusal(account); !plain.isEmpty()) return plain;
    const QStringList chosen = {QString::fromStdString(account.options.smtpServer).toLower(),
                                QString::fromStdString(account.options.pop3Server).toLower()};
    // A listed host matters only while a row still names it. With "mx.example.net" listed, typing
    // "MX.example.net" still needs the tick, while replacing it in both rows with
    // "mail.example.com" does not.
    for (const QString& host : outsideHosts_)
        if (chosen.contains(host) && !confirmOutside_->isChecked())
            return tr("%1 lies outside %2: confirm it above before it gets your password, or type your provider's "
                      "server.")
                .arg(host, Domain(account.address));
    return {};
}

// Overrides QDialog::accept so that Enter cannot close the dialog with an unchecked account;
// CheckEnded calls the base version by name when it means to close.
void AccountSetupDialog::accept() {
    // Enter in a field: the same as Check and save, once there are servers to check.
    if (save_->isEnabled() && !discovery_ && !checking_) StartCheck();
}

// Tests the form in order (address, refusals, OAuth fields, sign-in) and stops at the first
// problem; no connection is made before all of them pass.
void AccountSetupDialog::StartCheck() {
    // One snapshot serves the tests, the check and the result, so the account that is kept is the
    // one that was tried.
    const Account account = Chosen();
    if (!LooksLikeAddress(account.address)) {
        ShowProblem(tr("Type your whole address, such as alice@example.com."), {});
        return;
    }
    if (const QString refusal = Refusal(account); !refusal.isEmpty()) {
        ShowProblem(refusal, {});
        return;
    }
    if (account.oauth.use && (account.oauth.issuer.isEmpty() || account.oauth.clientId.isEmpty())) {
        ShowProblem(tr("OAuth 2.0 needs the provider's issuer and this program's client id: fill them in, then "
                       "Sign in."),
                    {});
        return;
    }
    if (account.oauth.use && !signedIn_) {
        ShowProblem(tr("Sign in first: the check logs in with the sign-in's token."), {});
        return;
    }
    // Shown without the error tone, as it reports progress. refusalShown_ is cleared because this
    // text is not a refusal, and UpdatePlainTextState must not take it away.
    ShowProblem(tr("Checking both servers…"), {}, false);
    refusalShown_ = false;
    checking_ = true;
    SetBusy(true);
    const std::string address = account.address.toStdString();
    // Captures copies, because with OAuth 2.0 it runs after this function has returned, from the
    // token callback. The options come as a parameter so that the token can be added first.
    auto start = [this, account, address](tessaline::Options options, const std::string& password) {
        try {
            // Replaces the run of an earlier check. An exception while the new one is being made
            // leaves checkRun_ as it was, and the form is freed again.
            checkRun_ = check_(options, address, password, [this, account](const CheckOutcome& outcome) {
                result_ = account;
                CheckEnded(outcome);
            });
        } catch (const std::exception& e) {
            checking_ = false;
            SetBusy(false);
            ShowProblem(tr("The settings cannot be used: %1").arg(QString::fromUtf8(e.what())), {});
        }
    };
    if (!account.oauth.use) {
        start(account.options, password_->text().toStdString());
        return;
    }
    // The control asks for its token on this thread and must not wait for the issuer: one is
    // fetched first, on the tokens' own worker.
    tokens_ = std::make_unique<DesktopTokens>();
    tokens_->Fetch(SignInFor(account.oauth, address, caFile_.toStdString()), std::chrono::seconds(30), this,
                   [this, account, start](const std::string& token, const QString& failure) {
                       // No token means no check: the form is freed and the reason shown.
                       if (token.empty()) {
                           checking_ = false;
                           SetBusy(false);
                           ShowProblem(tr("No token for the check: %1").arg(failure), {});
                           return;
                       }
                       tessaline::Options options = account.options;
                       // The control gets a function that hands back the token already fetched, so
                       // it has an answer at once and the window does not freeze. The password
                       // stays empty.
                       options.oauth2Token = [token] { return token; };
                       start(options, {});
                   });
}

void AccountSetupDialog::CheckEnded(const CheckOutcome& outcome) {
    // The run stays until the next check or the dialog's end: this is its own callback.
    checking_ = false;
    SetBusy(false);
    // The id is made only now, so a failed attempt uses none up. QDialog::accept leads to done,
    // which destroys the run whose callback this is; Poll allows for that by working on locals.
    if (outcome.Ok()) {
        result_.id = NewAccountId();
        QDialog::accept();
        return;
    }
    QStringList failed;
    QString advice;
    // SMTP comes first, so when both servers fail the advice is for SMTP: a name that did not
    // resolve there gives "Check the server's name." whatever POP3 reported. Both failures are
    // still listed.
    for (const auto& [protocol, server] : {std::pair{"SMTP", &outcome.smtp}, std::pair{"POP3", &outcome.pop3}}) {
        if (!server->checked) {
            failed << tr("%1 was not checked.").arg(QString::fromLatin1(protocol));
            continue;
        }
        if (server->ok) continue;
        QString message = QString::fromStdString(server->message);
        // The messages are joined into running text, so each has to end as a sentence.
        if (!message.endsWith(QLatin1Char('.'))) message += QLatin1Char('.');
        failed << tr("%1 at %2: %3").arg(QString::fromLatin1(protocol), QString::fromStdString(server->host), message);
        if (advice.isEmpty()) advice = Advice(server->code, !server->serverReply.empty());
    }
    // Reached without advice when, for example, no server was checked at all.
    if (advice.isEmpty()) advice = tr("Check the servers' settings.");
    const QString details =
        ServerDetails("SMTP", outcome.smtp) + QStringLiteral("\n\n") + ServerDetails("POP3", outcome.pop3);
    ShowProblem(tr("Nothing was saved. %1 %2").arg(failed.join(QLatin1Char(' ')), advice), details);
}

// The one place that sets the message row. An empty summary hides it and drops the error tone;
// empty details hide the Details button.
void AccountSetupDialog::ShowProblem(const QString& summary, const QString& details, bool error) {
    problem_->setText(summary);
    problem_->setHidden(summary.isEmpty());
    SetErrorTone(problem_, error && !summary.isEmpty());
    details_->setPlainText(details);
    showDetails_->setHidden(details.isEmpty());
    // Unticking fires the toggled handler, which folds the pane away; otherwise it would stay open
    // and empty with no button to close it.
    if (details.isEmpty()) showDetails_->setChecked(false);
}

// Starts a sign-in with the fields as they stand. The button stays off until SignInEnded, so a
// second click cannot start another meanwhile.
void AccountSetupDialog::SignIn() {
    const Account account = Chosen();
    if (account.oauth.issuer.isEmpty() || account.oauth.clientId.isEmpty()) {
        signInResult_->setText(tr("Fill in the issuer and the client id first."));
        SetErrorTone(signInResult_, true);
        return;
    }
    signIn_->setEnabled(false);
    SetErrorTone(signInResult_, false);
    signInResult_->setText(tr("Starting the sign-in…"));
    // Dropped before the new run is made: assignment alone would build the new one while the old
    // still existed.
    signInRun_.reset();
    signInRun_ = std::make_unique<SignInRun>(
        SignInFor(account.oauth, account.address.toStdString(), caFile_.toStdString()), this,
        [this](const QString& progress) { signInResult_->setText(progress); },
        [this](SignInEnd end, const QString& message) { SignInEnded(end, message); });
}

// An end that is neither signedIn nor failed clears signedIn_ too, but its message is shown
// without the error tone.
void AccountSetupDialog::SignInEnded(SignInEnd end, const QString& message) {
    signedIn_ = end == SignInEnd::signedIn;
    signIn_->setEnabled(true);
    signInResult_->setText(message);
    SetErrorTone(signInResult_, end == SignInEnd::failed);
}

// Accepting and rejecting both pass through here, so the clean-up needs no second place.
void AccountSetupDialog::done(int result) {
    // Closing calls everything off: the look-up's thread finds no one waiting, the check's
    // connections end, the sign-in keeps nothing.
    StopWatchingDiscovery();
    // Comes after the notifier is switched off, as this may be the last hold on the descriptor it
    // watched.
    discovery_.reset();
    checkRun_.reset();
    signInRun_.reset();
    tokens_.reset();
    QDialog::done(result);
}

}  // namespace tessaline::desktop
