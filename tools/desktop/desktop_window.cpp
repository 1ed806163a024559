#include "desktop_window.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

#include <tessaline/error.hpp>
#include <tessaline/message_view.hpp>
#include <tessaline/qt/qorvane_object.hpp>

#include "look.hpp"
#include "oauth2/session.hpp"
#include "mail_fetch.hpp"
#include "account_setup_dialog.hpp"
#include "compose_window.hpp"
#include "message_pane.hpp"
#include "mailbox/outbox.hpp"
#include "notifier.hpp"
#include "outbox_sender.hpp"
#include "reply.hpp"
#include "settings_dialog.hpp"

namespace tessaline::desktop {
namespace {

using tessaline::qt::QorvaneObject;

template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* MarkLabel(const QStyle& style, const char* name) {
    auto* mark = Named(new QLabel, name);
    mark->setPixmap(WarningMark(style));
    return mark;
}

// The columns of the message list, and what each sorts by.
enum Column { kAttachment, kDate, kFrom, kSubject, kSize, kColumns };
constexpr int kSortRole = Qt::UserRole + 1;
constexpr int kRowRole = Qt::UserRole + 2;

// A row sorts by what its cell stands for (the time, the size in bytes), not by the text shown.
class MessageRow final : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : kDate;
        const QVariant mine = data(column, kSortRole);
        const QVariant theirs = other.data(column, kSortRole);
        if (mine.isValid() && theirs.isValid()) return mine.toLongLong() < theirs.toLongLong();
        return text(column).localeAwareCompare(other.text(column)) < 0;
    }
};

QString FirstLine(const QString& text) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

}  // namespace

DesktopWindow::DesktopWindow(tessaline::Options options, QWidget* parent) : DesktopWindow(nullptr, RunSettings{}, parent) {
    Account account;
    account.options = std::move(options);
    if (const QString refused = MakeControl(account.options); !refused.isEmpty())
        throw tessaline::Error(tessaline::Errc::invalid_argument, refused.toStdString());
    account_ = std::move(account);
}

DesktopWindow::DesktopWindow(AccountStore* store, RunSettings run, QWidget* parent)
    : QMainWindow(parent),
      store_(store),
      run_(std::move(run)),
      accountChoice_(Named(new QComboBox, "accounts")),
      folders_(Named(new QListWidget, "folders")),
      search_(Named(new QLineEdit, "search")),
      staleNotice_(Named(new QWidget, "staleNotice")),
      staleText_(Named(new QLabel, "staleText")),
      messages_(Named(new QTreeWidget, "messages")),
      pane_(Named(new MessagePane, "messagePane")),
      split_(Named(new QSplitter(Qt::Horizontal), "split")),
      get_(Named(new QPushButton(tr("&Get mail")), "get")),
      write_(Named(new QPushButton(tr("&Write")), "write")),
      reply_(Named(new QPushButton(tr("&Reply")), "reply")),
      replyAll_(Named(new QPushButton(tr("Reply &all")), "replyAll")),
      forward_(Named(new QPushButton(tr("&Forward")), "forward")),
      delete_(Named(new QPushButton(tr("&Delete")), "deleteMessage")),
      sendQueued_(Named(new QPushButton(tr("Send &queued")), "sendQueued")),
      settings_(Named(new QPushButton(tr("Setti&ngs...")), "settings")),
      statusIcon_(MarkLabel(*style(), "statusIcon")),
      status_(Named(new QLabel, "status")),
      details_(Named(new QToolButton, "statusDetails")),
      progress_(Named(new QProgressBar, "progress")),
      checkTimer_(new QTimer(this)) {
    setWindowTitle(tr("Tessaline"));
    BuildToolBar();
    // The folders on the left; the list over the message read on the right, each as wide as the
    // window allows, so that a subject has room.
    auto* reading = Named(new QSplitter(Qt::Vertical), "readingSplit");
    reading->addWidget(ListPane());
    reading->addWidget(pane_);
    reading->setChildrenCollapsible(false);
    reading->setStretchFactor(0, 2);
    reading->setStretchFactor(1, 3);
    split_->addWidget(FolderPane());
    split_->addWidget(reading);
    split_->setChildrenCollapsible(false);
    // A larger window grows the list and the message read, not the folders.
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({170, 900});
    setCentralWidget(split_);
    statusBar()->addWidget(StatusLine(), 1);
    statusBar()->addPermanentWidget(progress_);
    pane_->SetReport([this](const QString& text, bool error) { SetStatus(text, error ? Tone::error : Tone::info); });
    SetIdle();
    SetStatus(tr("Ready"), Tone::info);

    connect(get_, &QPushButton::clicked, this, &DesktopWindow::Get);
    connect(write_, &QPushButton::clicked, this, &DesktopWindow::Write);
    connect(reply_, &QPushButton::clicked, this, [this] { Reply(0); });
    connect(replyAll_, &QPushButton::clicked, this, [this] { Reply(1); });
    connect(forward_, &QPushButton::clicked, this, [this] { Reply(2); });
    connect(delete_, &QPushButton::clicked, this, &DesktopWindow::DeleteSelected);
    connect(sendQueued_, &QPushButton::clicked, this, &DesktopWindow::SendQueued);
    connect(settings_, &QPushButton::clicked, this, &DesktopWindow::OpenSettings);
    connect(details_, &QToolButton::clicked, this, &DesktopWindow::ShowDetails);
    connect(folders_, &QListWidget::currentRowChanged, this, [this] { RefreshList(); });
    connect(search_, &QLineEdit::textChanged, this, &DesktopWindow::Filter);
    connect(messages_, &QTreeWidget::currentItemChanged, this, [this] { ShowSelected(); });
    connect(accountChoice_, &QComboBox::activated, this, &DesktopWindow::ChooseAccount);
    connect(checkTimer_, &QTimer::timeout, this, &DesktopWindow::Get);

    if (store_)
        for (const Account& kept : store_->Load()) accounts_.push_back(ForThisRun(kept));
    if (!accounts_.isEmpty()) UseAccount(accounts_.front());
    // A kept account the control refuses is shown with the reason; the window still needs one.
    if (!ctl_) MakeControl(tessaline::Options{});
    UpdateButtons();
}

Account DesktopWindow::ForThisRun(Account account) const {
    for (const tessaline::Route& route : run_.routes) account.options.routes.push_back(route);
    if (run_.timeout) account.options.timeout = *run_.timeout;
    return account;
}

bool DesktopWindow::ShowAccountOf(const QString& address) {
    for (const Account& account : accounts_) {
        if (account.address.compare(address.trimmed(), Qt::CaseInsensitive) != 0) continue;
        UseAccount(account);
        return true;
    }
    return false;
}

DesktopWindow::~DesktopWindow() = default;

void DesktopWindow::BuildToolBar() {
    auto* bar = new QWidget;
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 4, 4, 4);
    for (QPushButton* button : {get_, write_, reply_, replyAll_, forward_, delete_, sendQueued_}) layout->addWidget(button);
    layout->addStretch();
    layout->addWidget(settings_);
    setMenuWidget(bar);
    auto* addAccount = new QAction(tr("&Add account..."), this);
    addAccount->setObjectName(QStringLiteral("addAccount"));
    connect(addAccount, &QAction::triggered, this, &DesktopWindow::AddAccount);
    addAction(addAccount);
    accountChoice_->setToolTip(tr("The account shown; the last entry adds another"));
}

// The account shown above its folders, as a mail program's folder pane has it.
QWidget* DesktopWindow::FolderPane() {
    for (const QString& name : {tr("Inbox"), tr("Sent"), tr("Outbox"), tr("Trash")}) folders_->addItem(name);
    folders_->setCurrentRow(0);
    accountChoice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    accountChoice_->setMinimumContentsLength(12);
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(accountChoice_);
    layout->addWidget(folders_, 1);
    pane->setMinimumWidth(120);
    return pane;
}

// The list, a search above it, and after a failed retrieval the notice that the mail shown is
// what was kept until the last one that worked.
QWidget* DesktopWindow::ListPane() {
    auto* notice = new QHBoxLayout(staleNotice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->addWidget(MarkLabel(*style(), "staleIcon"));
    notice->addWidget(staleText_, 1);
    staleText_->setWordWrap(true);
    staleNotice_->hide();

    search_->setPlaceholderText(tr("Search sender and subject"));
    search_->setClearButtonEnabled(true);
    messages_->setColumnCount(kColumns);
    messages_->setHeaderLabels({QString(), tr("Date"), tr("From"), tr("Subject"), tr("Size")});
    messages_->headerItem()->setToolTip(kAttachment, tr("With attachments"));
    messages_->setRootIsDecorated(false);
    messages_->setSortingEnabled(true);
    messages_->sortByColumn(kDate, Qt::DescendingOrder);
    messages_->header()->setSectionResizeMode(kSubject, QHeaderView::Stretch);
    messages_->header()->setStretchLastSection(false);
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(search_);
    layout->addWidget(staleNotice_);
    layout->addWidget(messages_, 1);
    return pane;
}

// The status line shows a summary; an error's whole text is in its tooltip and behind Details.
QWidget* DesktopWindow::StatusLine() {
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(statusIcon_);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_, 1);
    details_->setText(tr("Details..."));
    details_->setToolTip(tr("The whole message"));
    layout->addWidget(details_);
    return line;
}

void DesktopWindow::ConnectControl() {
    connect(ctl_, &QorvaneObject::failed, this, [this](int, const QString& message) {
        lastFailure_ = message;
        SetStatus(message, Tone::error);
    });
    connect(ctl_, &QorvaneObject::progress, this,
            [this](int message, int messages, qulonglong) { ShowProgress(message, messages); });
}

void DesktopWindow::Prefill(const QString& address, const QString& recipient) {
    if (account_.address.isEmpty() && !address.isEmpty()) {
        Account account = account_;
        account.address = address.trimmed();
        UseAccount(account, password_);
    }
    recipient_ = recipient.trimmed();
}

void DesktopWindow::UseAccount(const Account& account, const QString& password) {
    if (getting_) return;
    account_ = account;
    password_ = password;
    mailbox_.reset();
    const bool known = std::any_of(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == account.id; });
    if (!known && !account.id.isEmpty()) accounts_.push_back(account);
    accountChoice_->clear();
    for (const Account& a : accounts_) accountChoice_->addItem(a.name.isEmpty() ? a.address : QStringLiteral("%1 <%2>").arg(a.name, a.address));
    if (accounts_.isEmpty() && !account.address.isEmpty()) accountChoice_->addItem(account.address);
    accountChoice_->addItem(tr("Add account..."));
    const auto at = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == account.id; });
    accountChoice_->setCurrentIndex(at == accounts_.end() ? 0 : static_cast<int>(at - accounts_.begin()));
    if (const QString refused = MakeControl(account_.options); !refused.isEmpty()) SetStatus(refused, Tone::error);
    setWindowTitle(account_.address.isEmpty() ? tr("Tessaline") : tr("%1 - Tessaline").arg(account_.address));
    OpenMailbox();
    RefreshFolders();
    RefreshList();
    UpdateButtons();
    ScheduleChecks();
}

void DesktopWindow::ChooseAccount(int index) {
    if (index < 0) return;
    if (index >= accounts_.size() && !(accounts_.isEmpty() && index == 0 && !account_.address.isEmpty())) {
        AddAccount();
        return;
    }
    if (index < accounts_.size() && accounts_[index].id != account_.id) UseAccount(accounts_[index]);
}

// The account's local mail, once its address says where it is. False where there is none yet
// or it cannot be made (the status says why).
bool DesktopWindow::OpenMailbox() {
    if (mailbox_) return true;
    if (account_.address.isEmpty()) return false;
    const std::string address = account_.address.toStdString();
    const std::filesystem::path root = hosts::AccountMaildir(hosts::Pop3User(account_.options, address),
                                                             hosts::Pop3Host(account_.options, address));
    if (root.empty()) {
        SetStatus(tr("No local mail: neither XDG_DATA_HOME nor HOME says where to keep it"), Tone::error);
        return false;
    }
    try {
        mailbox_.emplace(root);
    } catch (const std::exception& e) {
        SetStatus(tr("No local mail: %1").arg(QString::fromUtf8(e.what())), Tone::error);
        return false;
    }
    return true;
}

// The password for the call: the one typed this run, else the keyring's, else asked for. None
// where the user cancelled.
std::optional<QString> DesktopWindow::PasswordForCall() {
    if (account_.oauth.use) return QString();
    if (!password_.isEmpty()) return password_;
    if (store_ && !account_.id.isEmpty()) password_ = store_->Password(account_);
    if (!password_.isEmpty()) return password_;
    bool ok = false;
    const QString typed = QInputDialog::getText(this, tr("Password"), tr("The password of %1:").arg(account_.address),
                                                QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    password_ = typed;
    return password_;
}

// GetMail returns when the retrieval is over, and the window goes on painting meanwhile; what
// would call the control again waits until then. The list reads the local mail, so it stays
// usable.
void DesktopWindow::Get() {
    if (getting_) return;
    if (account_.address.trimmed().isEmpty()) {
        SetStatus(tr("Nothing fetched: the account has no address; add an account first"), Tone::error);
        return;
    }
    if (const QString refused = PlainTextRefusal(account_, Protocol::pop3); !refused.isEmpty()) {
        SetStatus(tr("Nothing fetched: %1").arg(refused), Tone::error);
        return;
    }
    const std::optional<QString> password = PasswordForCall();
    if (!password) {
        SetStatus(tr("Nothing fetched: no password given"), Tone::error);
        return;
    }
    getting_ = true;
    UpdateButtons();
    progress_->setRange(0, 0);  // moving, until the first message's progress
    progress_->show();
    WithToken([this, typed = *password] { StartGet(typed); },
              [this] {
                  retriedAfterRefusal_ = false;
                  getting_ = false;
                  UpdateButtons();
                  SetIdle();
              },
              tr("Nothing fetched"));
}

void DesktopWindow::StartGet(const QString& password) {
    tessaline::Options asked = account_.options;
    const FetchPolicy policy{account_.deleteOnServer, account_.leaveDays};
    try {
        fetch_ = MailFetch::Open(account_.address.toStdString(), asked, policy);
    } catch (const std::exception& e) {
        GetEnded(false, std::string(), 0);
        SetStatus(tr("Nothing fetched: %1").arg(QString::fromUtf8(e.what())), Tone::error);
        return;
    }
    if (const QString refused = MakeControl(asked); !refused.isEmpty()) {
        fetch_.reset();
        GetEnded(false, std::string(), 0);
        SetStatus(tr("Nothing fetched: %1").arg(refused), Tone::error);
        return;
    }
    ctl_->setLocalEmailAddress(account_.address.trimmed());
    ctl_->setLocalPassword(password);
    ctl_->setFlgDelete(account_.deleteOnServer);
    SetStatus(tr("Getting mail for %1").arg(account_.address.trimmed()), Tone::info);
    QPointer<DesktopWindow> alive(this);
    lastFailure_.clear();
    const bool ok = ctl_->GetMail();
    if (!alive) return;
    const std::string notes = fetch_->Finish(ctl_->control().LastRetrievalOutcome());
    const int stored = fetch_->Stored();
    fetch_.reset();
    // A token the server turned away (it expired early, the provider revoked it) is dropped and
    // the retrieval tried once more with one fresh from the issuer; a second refusal stands.
    const bool retry = !ok && account_.oauth.use && !retriedAfterRefusal_ &&
                       oauth2::RefusedAsInvalid(lastFailure_.toStdString());
    retriedAfterRefusal_ = retry;
    GetEnded(ok, notes, stored);
    if (retry) {
        tokenRefused_ = true;
        Get();
        return;
    }
    retriedAfterRefusal_ = false;
}

void DesktopWindow::GetEnded(bool ok, const std::string& notes, int stored) {
    getting_ = false;
    UpdateButtons();
    SetIdle();
    RefreshFolders();
    RefreshList();
    if (!ok) {  // the status line shows the failure
        MarkListStale(!listed_.empty());
        return;
    }
    MarkListStale(false);
    listedAt_ = QTime::currentTime();
    QString status = stored == 0 ? tr("No new messages") : stored == 1 ? tr("1 new message") : tr("%1 new messages").arg(stored);
    if (!notes.empty()) status += QStringLiteral("; ") + QString::fromStdString(notes);
    SetStatus(status, notes.empty() ? Tone::info : Tone::error);
    if (stored > 0 && !isActiveWindow()) Notify(status, account_.address);
}

// With OAuth 2.0 the token is refreshed on a thread of its own first, while the window goes on;
// `start` runs once it is there. Where none comes, the retrieval does not start: `abandon` puts
// the window back as it was, and the status says why under `notDone`. Without OAuth 2.0,
// `start` runs at once.
void DesktopWindow::WithToken(const std::function<void()>& start, const std::function<void()>& abandon,
                              const QString& notDone) {
    if (!account_.oauth.use) {
        start();
        return;
    }
    const QString address = account_.address.trimmed();
    SetStatus(tr("Refreshing the OAuth 2.0 sign-in of %1").arg(address), Tone::info);
    // Each request to the issuer waits as long as the control waits for a server, 30 s at most.
    const auto wait = std::min<std::chrono::milliseconds>(account_.options.timeout, std::chrono::seconds(30));
    const bool afterRefusal = std::exchange(tokenRefused_, false);
    tokens_.Fetch(SignInFor(account_.oauth, address.toStdString(), account_.options.caFile), wait, this,
                  [this, start, abandon, notDone](const std::string& token, const QString& failure) {
                      if (token.empty()) {
                          abandon();
                          SetStatus(QStringLiteral("%1: %2.").arg(
                                        notDone, failure.isEmpty() ? tr("the issuer gave no access token") : failure),
                                    Tone::error);
                          return;
                      }
                      // GetMail waits in a nested loop, in which the window may be destroyed.
                      const QPointer<DesktopWindow> alive(this);
                      readyToken_ = token;
                      start();
                      if (alive) readyToken_.clear();  // a call refused before it asked never will
                  },
                  afterRefusal);
}

// How a send logs in: the password typed this run or kept (asked for where neither is), or a
// token refreshed from the account's sign-in on the token thread.
SendCredentials DesktopWindow::Credentials() {
    SendCredentials credentials;
    const QPointer<DesktopWindow> window(this);
    credentials.password = [window]() -> QString {
        if (!window) return {};
        const std::optional<QString> password = window->PasswordForCall();
        return password ? *password : QString();
    };
    credentials.token = [window](QObject* receiver, const SendCredentials::TokenDone& done) {
        if (!window) {
            done({}, tr("the main window is gone"));
            return;
        }
        const Account& account = window->account_;
        const auto wait = std::min<std::chrono::milliseconds>(account.options.timeout, std::chrono::seconds(30));
        window->tokens_.Fetch(SignInFor(account.oauth, account.address.trimmed().toStdString(), account.options.caFile),
                              wait, receiver, done);
    };
    return credentials;
}

// A compose window of its own for the account shown, which lives on after a send failed (the
// user may change and send again) and goes when it is closed.
ComposeWindow* DesktopWindow::OpenComposer() {
    if (const QString refused = PlainTextRefusal(account_, Protocol::smtp); !refused.isEmpty()) {
        SetStatus(tr("Not written: %1").arg(refused), Tone::error);
        return nullptr;
    }
    auto* compose = new ComposeWindow(account_, Credentials(), this);
    compose->setAttribute(Qt::WA_DeleteOnClose);
    compose->setObjectName(QStringLiteral("compose"));
    connect(compose, &ComposeWindow::sent, this, [this](const DraftResult& result) {
        SetStatus(result.message, Tone::info);
        RefreshFolders();
        RefreshList();
        // The server takes mail again: what waited in the Outbox goes now too.
        QTimer::singleShot(0, this, &DesktopWindow::SendQueued);
    });
    connect(compose, &ComposeWindow::sendFailed, this, [this](const DraftResult& result) {
        SetStatus(result.details.isEmpty() ? result.message : result.message + QLatin1Char('\n') + result.details,
                  Tone::error);
        RefreshFolders();
        RefreshList();
    });
    connect(compose, &ComposeWindow::queued, this, [this] {
        SetStatus(tr("Kept in the Outbox"), Tone::info);
        RefreshFolders();
        RefreshList();
    });
    return compose;
}

void DesktopWindow::Write() {
    ComposeWindow* compose = OpenComposer();
    if (!compose) return;
    if (!recipient_.isEmpty()) {
        Composed start;
        start.to.push_back({std::string(), recipient_.toStdString()});
        compose->Start(start);
        recipient_.clear();
    }
    compose->show();
}

void DesktopWindow::WriteFrom(const Composed& draft) {
    ComposeWindow* compose = OpenComposer();
    if (!compose) return;
    compose->Start(draft);
    compose->show();
}

void DesktopWindow::Reply(int kind) {
    if (!pane_->HasMessage()) return;
    QTreeWidgetItem* item = messages_->currentItem();
    const tessaline::MessageView& original = pane_->Shown();
    const std::string own = account_.address.trimmed().toStdString();
    const Composed composed = kind == 0   ? ReplyTo(original, own)
                              : kind == 1 ? ReplyToAll(original, own)
                                          : Forward(original);
    ComposeWindow* compose = OpenComposer();
    if (!compose) return;
    compose->Start(composed);
    const Shown shown = CurrentFolder();
    if (kind != 2 && item && shown != Shown::outbox) {
        const int row = item->data(0, kRowRole).toInt();
        if (row >= 0 && static_cast<std::size_t>(row) < listed_.size())
            compose->AnswerTo(FolderOf(shown), listed_[static_cast<std::size_t>(row)].key);
    }
    compose->show();
}

// Sends what waits in the Outbox, one message after the other; the status says how it went.
void DesktopWindow::SendQueued() {
    if (account_.address.isEmpty() || (sender_ && sender_->Busy())) return;
    if (const QString refused = PlainTextRefusal(account_, Protocol::smtp); !refused.isEmpty()) {
        SetStatus(tr("Nothing sent: %1").arg(refused), Tone::error);
        return;
    }
    delete sender_;
    sender_ = new OutboxSender(account_, Credentials(), this);
    connect(sender_, &OutboxSender::finished, this, [this](int sent, int failed, const QString& problem) {
        RefreshFolders();
        RefreshList();
        if (!problem.isEmpty()) {
            SetStatus(tr("The outbox cannot be read: %1").arg(problem), Tone::error);
        } else if (failed > 0) {
            SetStatus(tr("%n message(s) could not be sent and wait in the Outbox with the reason", nullptr, failed),
                      Tone::error);
        } else if (sent > 0) {
            SetStatus(tr("%n message(s) sent from the Outbox", nullptr, sent), Tone::info);
        }
    });
    sender_->SendAll();
}

hosts::Folder DesktopWindow::FolderOf(Shown shown) {
    switch (shown) {
    case Shown::sent: return hosts::Folder::sent;
    case Shown::trash: return hosts::Folder::trash;
    default: return hosts::Folder::inbox;
    }
}

DesktopWindow::Shown DesktopWindow::CurrentFolder() const {
    switch (folders_->currentRow()) {
    case 1: return Shown::sent;
    case 2: return Shown::outbox;
    case 3: return Shown::trash;
    default: return Shown::inbox;
    }
}

// A deleted message goes to Trash; one deleted there is gone for good, after the user says so.
void DesktopWindow::DeleteSelected() {
    QTreeWidgetItem* item = messages_->currentItem();
    if (!item || !mailbox_) return;
    const int row = item->data(0, kRowRole).toInt();
    const Shown shown = CurrentFolder();
    if (shown == Shown::outbox) {
        DropQueued(row);
        return;
    }
    if (row < 0 || static_cast<std::size_t>(row) >= listed_.size()) return;
    const hosts::Folder folder = FolderOf(shown);
    if (folder == hosts::Folder::trash &&
        QMessageBox::question(this, tr("Delete for good"), tr("Delete this message for good? It cannot be brought back.")) !=
            QMessageBox::Yes)
        return;
    try {
        mailbox_->Delete(folder, listed_[static_cast<std::size_t>(row)].key);
    } catch (const std::exception& e) {
        SetStatus(tr("Not deleted: %1").arg(QString::fromUtf8(e.what())), Tone::error);
        return;
    }
    SetStatus(folder == hosts::Folder::trash ? tr("Deleted for good") : tr("Moved to Trash"), Tone::info);
    RefreshFolders();
    RefreshList();
}

// A message not yet sent is dropped only once the user says so: nothing else keeps it.
void DesktopWindow::DropQueued(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= queued_.size()) return;
    if (QMessageBox::question(this, tr("Drop the message"),
                              tr("Drop this message? It has not been sent, and nothing else keeps it.")) != QMessageBox::Yes)
        return;
    try {
        hosts::Outbox(OutboxFolder(account_)).Remove(queued_[static_cast<std::size_t>(row)].key);
    } catch (const std::exception& e) {
        SetStatus(tr("Not dropped: %1").arg(QString::fromUtf8(e.what())), Tone::error);
        return;
    }
    SetStatus(tr("Dropped from the Outbox"), Tone::info);
    RefreshFolders();
    RefreshList();
}

// The folder names with the count of unread messages in the Inbox.
void DesktopWindow::RefreshFolders() {
    int unread = 0;
    if (mailbox_) {
        try {
            for (const hosts::StoredMessage& m : mailbox_->List(hosts::Folder::inbox)) unread += m.seen ? 0 : 1;
        } catch (const std::exception&) {
            unread = 0;
        }
    }
    folders_->item(0)->setText(unread == 0 ? tr("Inbox") : tr("Inbox (%1)").arg(unread));
    qsizetype waiting = 0;
    if (!account_.address.isEmpty()) {
        try {
            waiting = static_cast<qsizetype>(hosts::Outbox(OutboxFolder(account_)).List().size());
        } catch (const std::exception&) {
            waiting = 0;
        }
    }
    folders_->item(2)->setText(waiting == 0 ? tr("Outbox") : tr("Outbox (%1)").arg(waiting));
    sendQueued_->setEnabled(waiting > 0);
}

// The folder chosen, newest first (or as the user sorted it), the first row shown.
void DesktopWindow::RefreshList() {
    QSignalBlocker quiet(messages_);
    const QString currentKey = messages_->currentItem() ? messages_->currentItem()->data(kFrom, kRowRole + 1).toString() : QString();
    messages_->clear();
    listed_.clear();
    pane_->Clear();
    const Shown shown = CurrentFolder();
    if (mailbox_ && shown != Shown::outbox) {
        const hosts::Folder folder = FolderOf(shown);
        try {
            listed_ = mailbox_->List(folder);
        } catch (const std::exception& e) {
            SetStatus(QString::fromUtf8(e.what()), Tone::error);
        }
    }
    queued_.clear();
    if (shown == Shown::outbox && !account_.address.isEmpty()) {
        try {
            queued_ = hosts::Outbox(OutboxFolder(account_)).List();
        } catch (const std::exception& e) {
            SetStatus(tr("The outbox cannot be read: %1").arg(QString::fromUtf8(e.what())), Tone::error);
        }
    }
    QTreeWidgetItem* again = nullptr;
    for (std::size_t i = 0; i < queued_.size(); ++i) {
        const hosts::QueuedDraft& q = queued_[i];
        QStringList to{QString::fromStdString(q.draft.to)};
        for (const std::string& more : q.draft.alsoTo) to << QString::fromStdString(more);
        auto* row = new MessageRow(QStringList{q.draft.attachments.empty() ? QString() : QStringLiteral("\U0001F4CE"),
                                               QLocale().toString(QDateTime::fromSecsSinceEpoch(q.queuedAt), QLocale::ShortFormat),
                                               to.join(QStringLiteral(", ")), QString::fromStdString(q.draft.subject),
                                               q.lastError.empty() ? tr("waiting") : tr("not sent")});
        row->setData(kDate, kSortRole, QVariant::fromValue<qlonglong>(q.queuedAt));
        row->setData(0, kRowRole, static_cast<int>(i));
        row->setData(kFrom, kRowRole + 1, QString::fromStdString(q.key));
        if (!q.lastError.empty()) row->setToolTip(kSize, QString::fromStdString(q.lastError));
        messages_->addTopLevelItem(row);
        if (QString::fromStdString(q.key) == currentKey) again = row;
    }
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        const hosts::StoredMessage& m = listed_[i];
        const QDateTime when = QDateTime::fromSecsSinceEpoch(m.time);
        auto* row = new MessageRow(QStringList{m.hasAttachments ? QStringLiteral("\U0001F4CE") : QString(),
                                               QLocale().toString(when, QLocale::ShortFormat),
                                               QString::fromStdString(shown == Shown::sent ? m.to : m.from),
                                               QString::fromStdString(m.subject),
                                               QLocale().formattedDataSize(static_cast<qint64>(m.size))});
        row->setData(kDate, kSortRole, QVariant::fromValue<qlonglong>(m.time));
        row->setData(kSize, kSortRole, QVariant::fromValue<qlonglong>(static_cast<qlonglong>(m.size)));
        row->setData(kAttachment, kSortRole, QVariant::fromValue<qlonglong>(m.hasAttachments ? 1 : 0));
        row->setData(0, kRowRole, static_cast<int>(i));
        row->setData(kFrom, kRowRole + 1, QString::fromStdString(m.key));
        if (!m.seen) {
            QFont bold = row->font(kSubject);
            bold.setBold(true);
            for (int column = 0; column < kColumns; ++column) row->setFont(column, bold);
        }
        messages_->addTopLevelItem(row);
        if (QString::fromStdString(m.key) == currentKey) again = row;
    }
    for (int column : {kAttachment, kDate, kFrom, kSize}) messages_->resizeColumnToContents(column);
    Filter();
    if (!again && messages_->topLevelItemCount() > 0) again = messages_->topLevelItem(0);
    if (again) messages_->setCurrentItem(again);
    quiet.unblock();
    ShowSelected();
}

// Rows whose sender or subject do not hold the search text (any case) are hidden.
void DesktopWindow::Filter() {
    const QString wanted = search_->text().trimmed();
    for (int i = 0; i < messages_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = messages_->topLevelItem(i);
        const bool match = wanted.isEmpty() || row->text(kFrom).contains(wanted, Qt::CaseInsensitive) ||
                           row->text(kSubject).contains(wanted, Qt::CaseInsensitive);
        row->setHidden(!match);
    }
}

// Reads the message chosen from the local mail and marks it read.
void DesktopWindow::ShowSelected() {
    QTreeWidgetItem* item = messages_->currentItem();
    if (!item || !mailbox_) {
        pane_->Clear();
        UpdateButtons();
        return;
    }
    const int row = item->data(0, kRowRole).toInt();
    const Shown shown = CurrentFolder();
    if (shown == Shown::outbox) {
        if (row < 0 || static_cast<std::size_t>(row) >= queued_.size()) return;
        const hosts::QueuedDraft& q = queued_[static_cast<std::size_t>(row)];
        pane_->ShowNote(q.lastError.empty() ? tr("Waiting to be sent")
                                            : tr("Not sent yet: %1").arg(QString::fromStdString(q.lastError)),
                        QString::fromStdString(q.draft.text));
        UpdateButtons();
        return;
    }
    if (row < 0 || static_cast<std::size_t>(row) >= listed_.size()) return;
    hosts::StoredMessage& m = listed_[static_cast<std::size_t>(row)];
    const hosts::Folder folder = FolderOf(shown);
    try {
        const std::string text = mailbox_->Read(folder, m.key);
        pane_->Show(tessaline::MessageView::Parse(text), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        if (!m.seen) {
            mailbox_->SetSeen(folder, m.key, true);
            m.seen = true;
            for (int column = 0; column < kColumns; ++column) {
                QFont plain = item->font(column);
                plain.setBold(false);
                item->setFont(column, plain);
            }
            if (folder == hosts::Folder::inbox) RefreshFolders();
        }
    } catch (const std::exception& e) {
        pane_->ShowNote(tr("This message cannot be read"), QString::fromUtf8(e.what()));
    }
    UpdateButtons();
}

// A stale list says so above it and turns grey, its selected row too, so that it does not pass
// for all there is; it still answers clicks.
void DesktopWindow::MarkListStale(bool stale) {
    staleText_->setText(tr("Getting mail failed: the list shows the mail kept until the last retrieval that worked (%1).")
                            .arg(listedAt_.isValid() ? QLocale().toString(listedAt_, QLocale::ShortFormat) : tr("none this run")));
    staleNotice_->setVisible(stale);
    QPalette look;  // no role set: the view's colours are the window's
    if (stale) {
        const QPalette& own = palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            for (const QPalette::ColorRole role : {QPalette::Text, QPalette::Highlight, QPalette::HighlightedText})
                look.setBrush(group, role, own.brush(QPalette::Disabled, role));
    }
    messages_->setPalette(look);
}

void DesktopWindow::ShowProgress(int message, int messages) {
    if (!getting_) return;  // a late report of a retrieval that has ended
    progress_->setRange(0, messages);
    progress_->setValue(message);
    progress_->setFormat(tr("Message %v of %m"));
    progress_->setTextVisible(true);
}

// At rest there is no progress to show: no bar, and no "0%".
void DesktopWindow::SetIdle() {
    progress_->hide();
    progress_->setTextVisible(false);
    progress_->setRange(0, 1);
    progress_->setValue(0);
}

void DesktopWindow::UpdateButtons() {
    const bool hasAccount = !account_.address.isEmpty();
    const bool reading = pane_->HasMessage();
    get_->setEnabled(!getting_ && hasAccount);
    write_->setEnabled(hasAccount);
    reply_->setEnabled(hasAccount && reading);
    replyAll_->setEnabled(hasAccount && reading);
    forward_->setEnabled(hasAccount && reading);
    delete_->setEnabled(messages_->currentItem() != nullptr);
    settings_->setEnabled(!getting_);
    accountChoice_->setEnabled(!getting_);
}

void DesktopWindow::SetStatus(const QString& text, Tone tone) {
    statusText_ = text;
    status_->setText(FirstLine(text));
    status_->setToolTip(text);
    statusIcon_->setVisible(tone == Tone::error);
    details_->setVisible(tone == Tone::error);
    SetErrorTone(status_, tone == Tone::error);
}

void DesktopWindow::ShowDetails() {
    QMessageBox box(QMessageBox::Warning, tr("What went wrong"), statusText_, QMessageBox::Close, this);
    box.setObjectName(QStringLiteral("statusDetailsBox"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

// The dialog is the window's child: a window destroyed while it is open (the program quitting)
// takes it along, and with it any sign-in it runs. Nothing of the window is touched after exec
// then.
void DesktopWindow::OpenSettings() {
    QPointer<SettingsDialog> dialog = new SettingsDialog(account_.options, this);
    dialog->SetOAuth(account_.oauth, [this] { return account_.address.trimmed(); });
    dialog->SetMailChoices({account_.deleteOnServer, account_.leaveDays, account_.checkEveryMinutes, account_.allowPlainText});
    SettingsDialog* shown = dialog;
    dialog->SetAcceptor([this, shown](const tessaline::Options& chosen) {
        const Account before = account_;
        const MailChoices mail = shown->ChosenMailChoices();
        account_.deleteOnServer = mail.deleteOnServer;
        account_.leaveDays = mail.leaveDays;
        account_.checkEveryMinutes = mail.checkEveryMinutes;
        account_.allowPlainText = mail.allowPlainText;
        const QString refused = ApplySettings(chosen, shown->ChosenOAuth());
        if (!refused.isEmpty()) {
            account_ = before;
            return refused;
        }
        ScheduleChecks();
        return refused;
    });
    dialog->exec();
    delete dialog;
}

// The set-up dialog is the window's child, as the settings are. An account set up is kept (its
// password in the keyring) and shown; one that cannot be kept is shown for this run and says why.
void DesktopWindow::AddAccount() {
    if (getting_) return;
    QPointer<AccountSetupDialog> dialog = new AccountSetupDialog(this);
    dialog->setObjectName(QStringLiteral("accountSetup"));
    const int answer = dialog->exec();
    if (!dialog) return;
    const Account kept = dialog->Result();  // the command line's routes and time-out are not kept
    const Account added = ForThisRun(kept);
    const std::optional<QString> password = dialog->Password();
    delete dialog;
    if (answer != QDialog::Accepted) {
        UseAccount(account_, password_);  // the account list as it was, without "Add account..." chosen
        return;
    }
    QString note;
    if (store_) note = store_->Save(kept, password);
    UseAccount(added, password.value_or(QString()));
    if (!note.isEmpty()) {
        SetStatus(tr("Account set up for this run only: %1").arg(note), Tone::error);
        return;
    }
    // A password kept in a file, where no keyring took it, is said so.
    if (store_ && !store_->Warning().isEmpty()) {
        SetStatus(tr("Account %1 set up; %2").arg(added.address, store_->Warning()), Tone::error);
    } else {
        SetStatus(tr("Account %1 set up").arg(added.address), Tone::info);
    }
    Get();
}

QString DesktopWindow::ApplySettings(const tessaline::Options& options) { return ApplySettings(options, account_.oauth); }

namespace {

// Whether a proxy URL carries a user name or password (user:pass@host): the settings file is no
// place for them.
bool HasProxyCredentials(const std::string& proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = proxy.find('/', from);
    return proxy.substr(from, end == std::string::npos ? std::string::npos : end - from).find('@') != std::string::npos;
}

}  // namespace

QString DesktopWindow::ApplySettings(const tessaline::Options& options, const OAuthSettings& oauth) {
    if (getting_) return tr("a retrieval is under way");
    if (HasProxyCredentials(options.proxy))
        return tr("the proxy's user name and password would be kept in the settings file, readable as they are; "
                  "choose a proxy that needs none");
    const OAuthSettings before = std::exchange(account_.oauth, oauth);
    const QString refused = MakeControl(options);
    if (!refused.isEmpty()) {
        account_.oauth = before;
        return refused;
    }
    const bool moved = hosts::Pop3Host(account_.options, account_.address.toStdString()) !=
                       hosts::Pop3Host(options, account_.address.toStdString());
    account_.options = options;
    if (moved) {  // another server: another local mailbox
        mailbox_.reset();
        OpenMailbox();
        RefreshList();
    }
    if (store_ && !account_.id.isEmpty()) {
        if (const QString failure = store_->Save(account_, std::nullopt); !failure.isEmpty()) {
            SetStatus(tr("Settings applied, but not kept: %1").arg(failure), Tone::error);
            return {};
        }
    }
    SetStatus(tr("Settings applied"), Tone::info);
    return {};
}

// The control gets its options as chosen, and with OAuth 2.0 on, both log-ins by token: the
// token refreshed before GetMail was called (WithToken).
QString DesktopWindow::MakeControl(const tessaline::Options& options) {
    tessaline::Options wired = options;
    if (account_.oauth.use) {
        wired.pop3Login = tessaline::Pop3Login::oauth2;
        wired.smtpLogin = tessaline::SmtpLogin::oauth2;
        wired.oauth2Token = [this] {
            if (readyToken_.empty())
                throw tessaline::Error(tessaline::Errc::invalid_argument, "no OAuth 2.0 token was refreshed for this call");
            return std::exchange(readyToken_, std::string());  // one token, one call
        };
    }
    QorvaneObject* fresh = nullptr;
    try {
        fresh = new QorvaneObject(wired, this);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    delete std::exchange(ctl_, fresh);
    ConnectControl();
    return {};
}

void DesktopWindow::StartChecking() {
    checking_ = true;
    QTimer::singleShot(0, this, [this] {
        if (account_.address.isEmpty()) {
            AddAccount();
            return;
        }
        Get();
        SendQueued();
    });
    ScheduleChecks();
}

// New mail every few minutes, as the account shown says, once the program checks at all.
void DesktopWindow::ScheduleChecks() {
    checkTimer_->stop();
    if (checking_ && account_.checkEveryMinutes > 0) checkTimer_->start(std::chrono::minutes(account_.checkEveryMinutes));
}

}  // namespace tessaline::desktop
