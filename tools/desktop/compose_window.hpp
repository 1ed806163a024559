#pragma once
// The window a message is written in: From (the account), To, Cc and Bcc (addresses separated
// by commas), the subject, the text and the files attached (Attach…, or files dropped onto the
// window). Send first queues the message in the account's outbox and then sends it from there,
// so a message that cannot go now is kept with the reason and goes with a later send; Save to
// outbox only queues it. The addresses are checked before anything is queued: a malformed one
// is named, and nothing is kept or sent.
//
// The window does not delete itself; the main window opens it with WA_DeleteOnClose.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "account.hpp"
#include "mailbox/local_mailbox.hpp"
#include "outbox_sender.hpp"
#include "reply.hpp"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMimeData;
class QPlainTextEdit;
class QPushButton;

namespace tessaline::desktop {

class ComposeWindow final : public QWidget {
    Q_OBJECT

public:
    ComposeWindow(Account account, SendCredentials credentials, QWidget* parent = nullptr);
    ~ComposeWindow() override;

    // Fills the window with a message begun elsewhere (a reply, a forward and its files).
    void Start(const Composed& composed);
    // The message this one answers: flagged replied once this one is sent.
    void AnswerTo(hosts::Folder folder, std::string key);
    // Attaches a file; false (and the window says why) where it is no readable file.
    bool Attach(const QString& path);
    QStringList AttachedFiles() const;

    // What stands in the way of sending, for people ("" : nothing), and the field to correct.
    QString Check(QWidget** field = nullptr) const;
    // Send: checks, queues, then sends; `sent` or `sendFailed` follow. False where it did not
    // start (the window says why).
    bool Send();
    // Checks and queues without sending; the window closes. False where nothing was queued.
    bool SaveToOutbox();
    // The draft's key in the outbox once queued ("" before).
    const std::string& QueuedKey() const { return queuedKey_; }

signals:
    // The server took the message (the window closes after this).
    void sent(const tessaline::desktop::DraftResult& result);
    // It did not go: it stays in the outbox with the reason, and the window says so.
    void sendFailed(const tessaline::desktop::DraftResult& result);
    // Saved to the outbox without sending.
    void queued(const QString& key);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool Queue();
    hosts::Draft MakeDraft() const;
    void SendEnded(const DraftResult& result);
    void ShowProblem(const QString& text, const QString& details = {});
    void SetBusy(bool busy);
    void AddListed(const QString& path, const QString& name, const QString& contentType);
    void RemoveSelected();
    void PickFiles();
    bool AcceptsDrop(const QMimeData* dropped) const;
    bool Drop(const QMimeData* dropped);

    Account account_;
    SendCredentials credentials_;
    std::optional<std::pair<hosts::Folder, std::string>> original_;
    std::string inReplyTo_;
    std::vector<std::string> references_;
    // Once queued: the draft's key, and the Message-ID it keeps when it is queued again after
    // a change (a failed send, then Send or Save again).
    std::string queuedKey_;
    std::string messageId_;
    // The files of a forwarded message, written out so that they can be attached as files are.
    std::unique_ptr<QTemporaryDir> forwarded_;
    int forwardedCount_ = 0;
    DraftSend* running_ = nullptr;  // the send under way

    QLabel* from_;
    QLineEdit* to_;
    QLineEdit* cc_;
    QLineEdit* bcc_;
    QLineEdit* subject_;
    QPlainTextEdit* text_;
    QListWidget* attachments_;
    QPushButton* attach_;
    QPushButton* remove_;
    QPushButton* sendButton_;
    QPushButton* save_;
    QPushButton* close_;
    QLabel* problem_;
    QPushButton* showDetails_;
    QPlainTextEdit* details_;
};

}  // namespace tessaline::desktop
