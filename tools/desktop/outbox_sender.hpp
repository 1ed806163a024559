#pragma once
// Sending the account's queued drafts (mailbox/outbox.hpp). A draft goes through a control made
// for that one send, with the account's options, the draft's recipients and threading fields
// and the Message-ID it was given when first queued, so a draft sent again after a failure is
// the same message to every receiver. It leaves the outbox only once the server has taken it;
// the text as sent is then kept in Sent. A draft that fails stays, with the reason.
//
// A draft is never sent by two sends at once in this program: each send holds the draft until
// it ends, and a send that finds its draft held leaves it alone.

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "account.hpp"
#include "mailbox/local_mailbox.hpp"
#include "mailbox/outbox.hpp"

namespace tessaline::qt {
class QorvaneObject;
class SendResult;
}  // namespace tessaline::qt

namespace tessaline::desktop {

// How a send logs in, as the main window gives it (it keeps the keyring and the sign-in).
struct SendCredentials {
    // For an account that logs in with a password: the password, asked as each send starts.
    std::function<QString()> password;
    // Called with an access token, or with an empty one and why there is none.
    using TokenDone = std::function<void(const std::string& token, const QString& failure)>;
    // For an OAuth 2.0 account: gets a fresh access token and calls `done` on the thread of
    // `receiver`, and only while it exists (as DesktopTokens::Fetch does).
    std::function<void(QObject* receiver, TokenDone done)> token;
};

// How the send of one draft ended.
struct DraftResult {
    QString key;  // the draft's key in the outbox
    QString subject;
    bool sent = false;
    QString message;      // one line, for people: "Sent to bob@example.test", or why it was not
    QString details;      // the whole of it: the server's reply, the reason kept, what else went wrong
    std::string sentKey;  // where the message sent was kept in Sent ("" where it was not)
};

// The outbox folder of an account: "outbox" inside its mail root.
std::filesystem::path OutboxFolder(const Account& account);
// Whether a send in this program holds the draft right now.
bool DraftInFlight(const std::filesystem::path& outbox, const std::string& key);
// The Message-IDs of an account's queued drafts end in its address's domain.
std::string MessageIdDomain(const Account& account);

// Sends one queued draft once: Start, then `finished` (also when it cannot start at all).
class DraftSend final : public QObject {
    Q_OBJECT

public:
    DraftSend(Account account, SendCredentials credentials, std::string key, QObject* parent = nullptr);
    ~DraftSend() override;

    // The message the draft answers, flagged replied once the draft is sent. Without it, an
    // answer's original is looked for in the Inbox by its Message-ID.
    void SetOriginal(hosts::Folder folder, std::string key);
    // Returns at once; `finished` may come before it returns.
    void Start();

signals:
    void finished(const tessaline::desktop::DraftResult& result);

private:
    void Go(const QString& password, const std::string& token);
    void Ended(const tessaline::qt::SendResult& outcome);
    void Fail(const QString& message, const QString& details);
    void Finish(DraftResult result);
    void FlagOriginal(const hosts::Draft& draft, QString& details) const;

    Account account_;
    SendCredentials credentials_;
    std::string key_;
    std::filesystem::path outbox_;
    std::optional<hosts::QueuedDraft> queued_;
    std::optional<std::pair<hosts::Folder, std::string>> original_;
    QPointer<tessaline::qt::QorvaneObject> ctl_;
    QString warnings_;  // what the control warned about during the send
    QString refusal_;   // why SendMail refused at once
    bool claimed_ = false;
    bool reasonKept_ = false;  // the failure is written with the draft already
    bool done_ = false;
};

// Sends every queued draft of an account, one after the other, each once a pass: a failed one
// keeps its reason and the next ones still go. SendAll while a run is under way asks for one more
// pass after it, for the drafts queued meanwhile; those tried in this run wait for the next.
class OutboxSender final : public QObject {
    Q_OBJECT

public:
    OutboxSender(Account account, SendCredentials credentials, QObject* parent = nullptr);

    void SendAll();
    bool Busy() const { return running_; }

signals:
    // Each draft tried, as its send ends.
    void draftFinished(const tessaline::desktop::DraftResult& result);
    // A pass (and any asked for during it) is over. `problem`: why the outbox could not be read.
    void finished(int sent, int failed, const QString& problem);

private:
    void Pass();
    void Next();
    bool StillQueued(const std::string& key) const;

    Account account_;
    SendCredentials credentials_;
    std::deque<std::string> pending_;
    std::set<std::string> tried_;  // in this run: each draft once
    bool running_ = false;
    bool again_ = false;
    int sent_ = 0;
    int failed_ = 0;
};

}  // namespace tessaline::desktop
