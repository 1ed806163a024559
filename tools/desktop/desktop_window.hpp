#pragma once
// The desktop host's window: the control on a form, with the fields it sends, the mail it got
// and the state of both. The window owns the control and makes it anew when the settings
// change; the typed fields and the listed mail stay.

#include <QMainWindow>
#include <QString>
#include <QTime>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tessaline/delivery.hpp>
#include <tessaline/message_view.hpp>
#include <tessaline/options.hpp>

#include "delivery/account_state.hpp"
#include "sign_in.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace tessaline::qt {
class QorvaneObject;
class SendResult;
}

namespace tessaline::desktop {

class DesktopWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Throws tessaline::Error where the control refuses `options`.
    explicit DesktopWindow(tessaline::Options options, QWidget* parent = nullptr);

    void Prefill(const QString& address, const QString& recipient);

    // The options the control was made with, settings included.
    const tessaline::Options& Settings() const { return options_; }
    // Makes the control anew with `options`; an empty answer, or why the control refused them
    // (the old one then stays).
    QString ApplySettings(const tessaline::Options& options);
    QString ApplySettings(const tessaline::Options& options, const OAuthSettings& oauth);
    const OAuthSettings& OAuth() const { return oauth_; }

private:
    // What the list keeps of each message, so that it can be read whatever became of the control:
    // the decoded view (its text, its attachments) and the complete text as it came.
    struct Listed {
        tessaline::MessageView view;
        QString complete;
    };
    enum class Tone { info, error };

    QWidget* ComposePane();
    QWidget* MailPane();
    QWidget* StatusLine();
    void ConnectControl();
    QString MakeControl(const tessaline::Options& options);
    bool PrepareRetrieval();
    QString FinishRetrieval();
    std::string SyncStore();
    void SaveAttachment();
    void Send();
    void StartSend();
    void Get();
    void StartGet();
    void WithToken(const std::function<void()>& start, const std::function<void()>& abandon, const QString& notDone);
    void SendEnded(const tessaline::qt::SendResult& outcome);
    void OpenSettings();
    bool ListMessages();
    void ShowMessage(int row);
    void MarkListStale(bool stale);
    void ShowProgress(int message, int messages);
    void SetStatus(const QString& text, Tone tone);
    void SetIdle();
    void UpdateButtons();
    QString MissingForSend() const;
    void CopyFieldsToControl();

    tessaline::Options options_;
    OAuthSettings oauth_;
    // The access token for the SendMail or GetMail being started, handed to the control when it
    // asks; empty at any other time.
    std::string readyToken_;
    tessaline::qt::QorvaneObject* ctl_ = nullptr;  // a child of the window
    std::vector<Listed> listed_;
    // With only new messages or Delete on the server: the account's state (the ids seen, what was
    // stored), locked while the retrieval runs; with Delete on the server also the Maildir the
    // mail is kept in before it is deleted, and where each message went (by its server number).
    std::optional<hosts::AccountState> state_;
    std::string storeFolder_;
    tessaline::DeliveryTarget store_;
    std::map<int, std::string> storedAt_;
    bool controlKeeps_ = false;  // the control was made with known ids or a store
    QTime listedAt_;
    bool sending_ = false;
    bool getting_ = false;

    QLineEdit* address_;
    QLineEdit* password_;
    QLineEdit* recipient_;
    QLineEdit* subject_;
    QPlainTextEdit* text_;
    QPushButton* send_;
    QPushButton* get_;
    QCheckBox* delete_;
    QPushButton* settings_;
    QWidget* staleNotice_;
    QLabel* staleText_;
    QTreeWidget* messages_;
    QPlainTextEdit* body_;
    QPlainTextEdit* complete_;
    QTabWidget* viewer_;
    QTreeWidget* attachments_;
    QPushButton* saveAttachment_;
    QLabel* statusIcon_;
    QLabel* status_;
    QProgressBar* progress_;
    // Last: destroyed first, so that no refresh outlives the window it reports to.
    DesktopTokens tokens_;
};

}  // namespace tessaline::desktop
