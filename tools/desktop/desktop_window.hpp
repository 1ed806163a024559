#pragma once
// The desktop program's window: a mail program on the account's local mail. On the left the
// folders (Inbox, Sent, Outbox, Trash), in the middle the messages of the one chosen (newest
// first, sortable, searchable by sender and subject), on the right the message read. Getting
// mail stores each new message in the Inbox before anything is deleted on the server; writing
// opens a window of its own, whose message waits in the Outbox until a server has taken it.

#include <QMainWindow>
#include <QString>
#include <QTime>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessaline/options.hpp>

#include "account.hpp"
#include "mailbox/local_mailbox.hpp"
#include "mailbox/outbox.hpp"
#include "sign_in.hpp"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace tessaline::qt {
class QorvaneObject;
}

namespace tessaline::desktop {

class ComposeWindow;
struct Composed;
class MailFetch;
class MessagePane;
class OutboxSender;
struct SendCredentials;

// What the command line sets for every account, for one run: connections routed elsewhere (the
// tests' way), the time-out.
struct RunSettings {
    std::vector<tessaline::Route> routes;
    std::optional<std::chrono::milliseconds> timeout;
};

class DesktopWindow final : public QMainWindow {
    Q_OBJECT

public:
    // A window on one account made of `options`, whose address comes later (Prefill,
    // UseAccount). Throws tessaline::Error where the control refuses `options`.
    explicit DesktopWindow(tessaline::Options options, QWidget* parent = nullptr);
    // A window on the accounts kept in `store` (which outlives the window), the first of them
    // shown, each with `run` applied. Without accounts StartChecking offers to add one.
    DesktopWindow(AccountStore* store, RunSettings run, QWidget* parent = nullptr);
    ~DesktopWindow() override;

    // The address of the account shown, where it has none yet, and the first recipient of the
    // next message written.
    void Prefill(const QString& address, const QString& recipient);
    // Shows `account`; the password (empty: asked for, or the keyring's) stays in memory only.
    void UseAccount(const Account& account, const QString& password = {});
    const Account& CurrentAccount() const { return account_; }
    // Shows the kept account of `address` (any case); false where there is none.
    bool ShowAccountOf(const QString& address);
    // The set-up of a new account; it is kept and shown once the user is done.
    void AddAccount();

    // The options the control is made with, the account's settings.
    const tessaline::Options& Settings() const { return account_.options; }
    // The account's new settings; an empty answer, or why the control refused them (the old
    // ones then stay).
    QString ApplySettings(const tessaline::Options& options);
    QString ApplySettings(const tessaline::Options& options, const OAuthSettings& oauth);
    const OAuthSettings& OAuth() const { return account_.oauth; }

    // Opens a compose window that begins with `draft` (a mailto: link the desktop handed over).
    void WriteFrom(const Composed& draft);

    // What the program does once it is shown: gets mail and sends what waits in the Outbox,
    // then again every few minutes as the account says.
    void StartChecking();

private:
    enum class Tone { info, error };
    enum class Shown { inbox, sent, outbox, trash };

    QWidget* FolderPane();
    QWidget* ListPane();
    QWidget* StatusLine();
    void BuildToolBar();
    void ConnectControl();
    QString MakeControl(const tessaline::Options& options);
    bool OpenMailbox();
    std::optional<QString> PasswordForCall();
    void Get();
    void StartGet(const QString& password);
    void GetEnded(bool ok, const std::string& notes, int stored);
    void WithToken(const std::function<void()>& start, const std::function<void()>& abandon, const QString& notDone);
    void OpenSettings();
    void ChooseAccount(int index);
    void Write();
    void Reply(int kind);
    void SendQueued();
    void DeleteSelected();
    void DropQueued(int row);
    void RefreshFolders();
    void RefreshList();
    void Filter();
    void ShowSelected();
    void MarkListStale(bool stale);
    void ShowProgress(int message, int messages);
    void SetStatus(const QString& text, Tone tone);
    void ShowDetails();
    void SetIdle();
    void UpdateButtons();
    void ScheduleChecks();
    Shown CurrentFolder() const;
    static hosts::Folder FolderOf(Shown shown);
    SendCredentials Credentials();
    ComposeWindow* OpenComposer();

    Account ForThisRun(Account account) const;

    AccountStore* store_ = nullptr;
    RunSettings run_;
    QVector<Account> accounts_;
    Account account_;
    QString password_;  // typed or from the keyring, for this run only
    QString recipient_;  // the first recipient of the next message written
    std::optional<hosts::LocalMailbox> mailbox_;
    std::vector<hosts::StoredMessage> listed_;  // the folder shown, as listed
    std::vector<hosts::QueuedDraft> queued_;    // the Outbox, when it is shown
    // The access token for the GetMail being started, handed to the control when it asks; empty
    // at any other time.
    std::string readyToken_;
    tessaline::qt::QorvaneObject* ctl_ = nullptr;  // a child of the window
    std::unique_ptr<MailFetch> fetch_;
    OutboxSender* sender_ = nullptr;  // the last Send queued, a child of the window
    QTime listedAt_;
    bool getting_ = false;
    bool checking_ = false;  // StartChecking was called: the program looks for mail by itself
    QString statusText_;
    QString lastFailure_;              // what the control said of the last call that failed
    bool tokenRefused_ = false;        // the next token comes fresh from the issuer
    bool retriedAfterRefusal_ = false; // this retrieval is the one try after a refused token

    QComboBox* accountChoice_;
    QListWidget* folders_;
    QLineEdit* search_;
    QWidget* staleNotice_;
    QLabel* staleText_;
    QTreeWidget* messages_;
    MessagePane* pane_;
    QSplitter* split_;
    QPushButton* get_;
    QPushButton* write_;
    QPushButton* reply_;
    QPushButton* replyAll_;
    QPushButton* forward_;
    QPushButton* delete_;
    QPushButton* sendQueued_;
    QPushButton* settings_;
    QLabel* statusIcon_;
    QLabel* status_;
    QToolButton* details_;
    QProgressBar* progress_;
    QTimer* checkTimer_;
    // Last: destroyed first, so that no refresh outlives the window it reports to.
    DesktopTokens tokens_;
};

}  // namespace tessaline::desktop
