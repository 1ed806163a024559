/*
 * Sends the drafts queued in an account's outbox and files the result. A DraftSend finds its
 * draft, claims it, gets the password or token and hands the message to a QorvaneObject; when that
 * reports the end, the draft either stays with the reason or leaves the outbox, with a copy put in
 * Sent. Success and failure both end in Finish, which reports once. An OutboxSender lists the
 * outbox and runs one DraftSend after another, going on from the event loop. The set of claimed
 * drafts is shared by the whole program under one mutex and keeps two sends off the same draft.
 */
#include "outbox_sender.hpp"

#include <QTimer>

#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <tessaline/qt/qorvane_object.hpp>

namespace tessaline::desktop {
namespace {

using tessaline::qt::QorvaneObject;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The drafts held by a send, by their file's path: every send of the program sees them.
std::mutex& InFlightMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& InFlight() {
    static std::set<std::string> held;
    return held;
}
// The folder is part of the name, so equal keys in two accounts' outboxes do not collide. Paths
// are compared as text, so a folder must be spelled the same way throughout.
std::string InFlightName(const std::filesystem::path& outbox, const std::string& key) {
    return (outbox / key).string();
}

// Looks and takes in one step under the lock: insert reports false when the draft is held already,
// so of two sends only one goes on. Whoever gets true owes a Release.
bool Claim(const std::filesystem::path& outbox, const std::string& key) {
    const std::lock_guard lock(InFlightMutex());
    return InFlight().insert(InFlightName(outbox, key)).second;
}

void Release(const std::filesystem::path& outbox, const std::string& key) {
    const std::lock_guard lock(InFlightMutex());
    InFlight().erase(InFlightName(outbox, key));
}

std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return bytes;
}

// The draft's own fields on top of the account's options: its recipients after the first, its
// thread, the Message-ID it keeps, and its files.
tessaline::Options DraftOptions(const Account& account, const hosts::Draft& draft) {
    // The account's options are copied, so nothing of one draft reaches the next. Files are read
    // now, at the send; one that cannot be opened throws, and Go ends the send before the control
    // is made.
    tessaline::Options options = account.options;
    options.internetMessage = true;
    options.fromName = account.name.toStdString();
    options.alsoTo = draft.alsoTo;
    options.cc = draft.cc;
    options.bcc = draft.bcc;
    options.inReplyTo = draft.inReplyTo;
    options.references = draft.references;
    options.messageId = draft.messageId;
    options.attachments.clear();
    for (const hosts::DraftAttachment& file : draft.attachments)
        options.attachments.push_back({file.name, file.contentType, ReadBytes(file.file)});
    return options;
}

QString Recipients(const hosts::Draft& draft) {
    QString all = FromUtf8(draft.to);
    const auto add = [&all](const std::vector<std::string>& more) {
        for (const std::string& address : more) all += QStringLiteral(", ") + FromUtf8(address);
    };
    add(draft.alsoTo);
    add(draft.cc);
    add(draft.bcc);
    return all;
}

}  // namespace

std::filesystem::path OutboxFolder(const Account& account) { return account.MailRoot() / "outbox"; }

bool DraftInFlight(const std::filesystem::path& outbox, const std::string& key) {
    const std::lock_guard lock(InFlightMutex());
    return InFlight().count(InFlightName(outbox, key)) != 0;
}

std::string MessageIdDomain(const Account& account) {
    const std::string address = account.address.trimmed().toStdString();
    const std::size_t at = address.rfind('@');
    return at == std::string::npos || at + 1 == address.size() ? std::string("localhost") : address.substr(at + 1);
}

// outbox_ is worked out from the member account_, as the parameter has been moved from by then;
// account_ must therefore stay declared before outbox_.
DraftSend::DraftSend(Account account, SendCredentials credentials, std::string key, QObject* parent)
    : QObject(parent),
      account_(std::move(account)),
      credentials_(std::move(credentials)),
      key_(std::move(key)),
      outbox_(OutboxFolder(account_)) {}

// Finish clears claimed_, so a send that has ended does not release a claim which a later send of
// the same draft may hold by now.
DraftSend::~DraftSend() {
    // A send dropped before its end leaves the draft queued, as it was, for the next one.
    if (claimed_) Release(outbox_, key_);
}

void DraftSend::SetOriginal(hosts::Folder folder, std::string key) { original_.emplace(folder, std::move(key)); }

void DraftSend::Start() {
    try {
        queued_ = hosts::Outbox(outbox_).Find(key_);
    } catch (const std::exception& e) {
        Fail(tr("Not sent: the outbox cannot be read."), FromUtf8(e.what()));
        return;
    }
    if (!queued_) {
        Fail(tr("Not sent: the message is no longer in the outbox."), {});
        return;
    }
    // claimed_ is still false here, so Fail writes no reason into the draft and Finish leaves the
    // other send's claim alone.
    if (!Claim(outbox_, key_)) {
        Fail(tr("Not sent again: the message is being sent already."), {});
        return;
    }
    claimed_ = true;
    // The password or token would cross the network readable, and the user did not choose that.
    if (const QString refusal = PlainTextRefusal(account_, Protocol::smtp); !refusal.isEmpty()) {
        Fail(tr("Not sent: %1").arg(refusal), {});
        return;
    }
    if (!account_.oauth.use) {
        Go(credentials_.password ? credentials_.password() : QString(), {});
        return;
    }
    if (!credentials_.token) {
        Fail(tr("Not sent: the account signs in with OAuth 2.0, and no sign-in is at hand."), {});
        return;
    }
    credentials_.token(this, [this](const std::string& token, const QString& failure) {
        if (token.empty()) {
            Fail(tr("Not sent: %1").arg(failure.isEmpty() ? tr("the issuer gave no access token.") : failure), {});
            return;
        }
        Go({}, token);
    });
}

void DraftSend::Go(const QString& password, const std::string& token) {
    const hosts::Draft& draft = queued_->draft;
    tessaline::Options options;
    try {
        options = DraftOptions(account_, draft);
    } catch (const std::exception& e) {
        Fail(tr("Not sent: an attachment cannot be read."), FromUtf8(e.what()));
        return;
    }
    // A send in the background has no one to answer a warning box: the warning goes into the
    // result instead.
    options.warning = [this](const std::string& text) { warnings_ += FromUtf8(text) + QLatin1Char('\n'); };
    if (account_.oauth.use) {
        options.pop3Login = tessaline::Pop3Login::oauth2;
        options.smtpLogin = tessaline::SmtpLogin::oauth2;
        options.oauth2Token = [token] { return token; };
    }
    try {
        ctl_ = new QorvaneObject(std::move(options), this);
    } catch (const std::exception& e) {
        Fail(tr("Not sent: the account's settings are refused."), FromUtf8(e.what()));
        return;
    }
    connect(ctl_, &QorvaneObject::sendFinished, this, &DraftSend::Ended);
    // SendMail itself returns only true or false; the reason comes with this signal and waits in
    // refusal_ for the failure message.
    connect(ctl_, &QorvaneObject::failed, this, [this](int, const QString& message) { refusal_ = message; });
    ctl_->setLocalEmailAddress(account_.address.trimmed());
    ctl_->setLocalPassword(password);
    ctl_->setRemoteEmailAddress(FromUtf8(draft.to));
    ctl_->setSendSubject(FromUtf8(draft.subject));
    ctl_->setSendMessage(FromUtf8(draft.text));
    // The send may end inside SendMail, and a slot may then delete this object. alive is therefore
    // tested before done_, which would otherwise be read from freed memory; if the end was
    // reported already, there is nothing left to say.
    const QPointer<DraftSend> alive(this);
    const bool started = ctl_->SendMail();
    if (!alive || done_) return;
    if (!started)
        Fail(tr("Not sent: %1").arg(refusal_.isEmpty() ? tr("the send did not start.") : refusal_), warnings_);
}

void DraftSend::Ended(const tessaline::qt::SendResult& result) {
    if (done_ || !ctl_) return;
    const tessaline::SendOutcome outcome = ctl_->control().LastSendOutcome();
    const hosts::Draft& draft = queued_->draft;
    QString details = result.message;
    if (!result.serverReply.isEmpty())
        details += QStringLiteral("\n") + tr("The server answered: %1").arg(result.serverReply);
    if (!warnings_.isEmpty()) details += QStringLiteral("\n") + warnings_.trimmed();
    if (!result.sent) {
        QString reason = result.message;
        if (!result.serverReply.isEmpty()) reason += QStringLiteral(" (") + result.serverReply + QStringLiteral(")");
        try {
            hosts::Outbox(outbox_).Failed(key_, reason.toStdString());
        } catch (const std::exception& e) {
            details +=
                QStringLiteral("\n") + tr("The reason could not be kept with the message: %1").arg(FromUtf8(e.what()));
        }
        // Set even if keeping it threw, so that Fail does not try a second time with its own
        // wording.
        reasonKept_ = true;
        // The sentence below adds its own full stop: "Timed out." becomes "Not sent: Timed out. It
        // stays in the outbox", where two stops would show otherwise.
        QString why = result.message;
        while (why.endsWith(QLatin1Char('.'))) why.chop(1);
        Fail(tr("Not sent: %1. It stays in the outbox and goes with the next send.").arg(why), details);
        return;
    }
    DraftResult done;
    done.sent = true;
    done.message = tr("Sent to %1").arg(Recipients(draft));
    // The server has it: whatever else fails now, the draft must leave the outbox, or the next
    // send would deliver it a second time.
    try {
        hosts::Outbox(outbox_).Sent(key_);
    } catch (const std::exception& e) {
        details += QStringLiteral("\n") + tr("The message could not leave the outbox: %1").arg(FromUtf8(e.what()));
    }
    try {
        // Thrown to land in the catch below: the mail has gone, so a missing copy is only a line
        // in the details and sentKey stays empty.
        if (outcome.sentMessage.empty()) throw std::runtime_error("the control gave no text of the message sent");
        done.sentKey = hosts::LocalMailbox(account_.MailRoot()).Add(hosts::Folder::sent, outcome.sentMessage, "S");
    } catch (const std::exception& e) {
        details += QStringLiteral("\n") + tr("The message sent could not be kept in Sent: %1").arg(FromUtf8(e.what()));
    }
    FlagOriginal(draft, details);
    done.details = details;
    Finish(std::move(done));
}

// The message answered is marked replied, as mail programs show it.
void DraftSend::FlagOriginal(const hosts::Draft& draft, QString& details) const {
    // A draft that answers nothing needs no mark. Otherwise the original given to SetOriginal is
    // taken, or else the first inbox message whose Message-ID equals inReplyTo; if there is none,
    // nothing is marked and nothing is noted.
    if (!original_ && draft.inReplyTo.empty()) return;
    try {
        hosts::LocalMailbox mailbox(account_.MailRoot());
        if (original_) {
            mailbox.SetReplied(original_->first, original_->second, true);
            return;
        }
        for (const hosts::StoredMessage& message : mailbox.List(hosts::Folder::inbox)) {
            if (message.messageId != draft.inReplyTo) continue;
            mailbox.SetReplied(hosts::Folder::inbox, message.key, true);
            return;
        }
    } catch (const std::exception& e) {
        details +=
            QStringLiteral("\n") + tr("The message answered could not be marked replied: %1").arg(FromUtf8(e.what()));
    }
}

// Once the draft is held, a send that fails for any reason says so with the draft, for the
// outbox to show and for the next attempt.
void DraftSend::Fail(const QString& message, const QString& details) {
    DraftResult result;
    result.message = message;
    result.details = details.isEmpty() ? message : details;
    // Skipped when the draft was not claimed, as another send may hold it, and when Ended has
    // dealt with the reason already.
    if (claimed_ && !reasonKept_) {
        try {
            hosts::Outbox(outbox_).Failed(
                key_, (details.isEmpty() ? message : message + QLatin1Char(' ') + details).toStdString());
        } catch (const std::exception& e) {
            result.details +=
                QStringLiteral("\n") + tr("The reason could not be kept with the message: %1").arg(FromUtf8(e.what()));
        }
    }
    Finish(std::move(result));
}

void DraftSend::Finish(DraftResult result) {
    // Checked and set first, so that a later signal of the control or a second Fail cannot report
    // another end.
    if (done_) return;
    done_ = true;
    result.key = FromUtf8(key_);
    if (queued_) result.subject = FromUtf8(queued_->draft.subject);
    // Let go before the signal, so that a slot can start a new send of the same draft at once.
    // Clearing claimed_ keeps the destructor from releasing it again.
    if (claimed_) {
        Release(outbox_, key_);
        claimed_ = false;
    }
    // The control is inside its own signal here: it goes once that has returned.
    if (ctl_) ctl_->deleteLater();
    // Comes last, because a slot may destroy this object.
    emit finished(result);
}

OutboxSender::OutboxSender(Account account, SendCredentials credentials, QObject* parent)
    : QObject(parent), account_(std::move(account)), credentials_(std::move(credentials)) {}

// A call during a run starts no second one; again_ makes the run list the outbox once more at its
// end. The counts and tried_ are reset only here, so they cover the extra passes too.
void OutboxSender::SendAll() {
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    tried_.clear();
    sent_ = 0;
    failed_ = 0;
    Pass();
}

void OutboxSender::Pass() {
    pending_.clear();
    try {
        for (const hosts::QueuedDraft& queued : hosts::Outbox(OutboxFolder(account_)).List())
            pending_.push_back(queued.key);
    } catch (const std::exception& e) {
        running_ = false;
        again_ = false;
        emit finished(sent_, failed_, FromUtf8(e.what()));
        return;
    }
    Next();
}

bool OutboxSender::StillQueued(const std::string& key) const {
    try {
        return hosts::Outbox(OutboxFolder(account_)).Find(key).has_value();
    } catch (const std::exception&) {
        return true;  // the send says why it cannot read it
    }
}

void OutboxSender::Next() {
    // A draft another send holds is its; one tried in this run waits for the next; one that has
    // left the outbox since the list was made (sent from its window, removed) is no failure.
    while (!pending_.empty() && (DraftInFlight(OutboxFolder(account_), pending_.front()) ||
                                 tried_.count(pending_.front()) || !StillQueued(pending_.front())))
        pending_.pop_front();
    if (pending_.empty()) {
        // again_ is cleared before the new pass, or the run would not end. Example: a is sent, b
        // fails, c is queued meanwhile with another SendAll; the second pass lists b and c, skips
        // b through tried_, and sends c.
        if (std::exchange(again_, false)) {
            Pass();
            return;
        }
        // Cleared before the signal: a slot that calls SendAll then starts a new run instead of
        // only setting again_.
        running_ = false;
        emit finished(sent_, failed_, {});
        return;
    }
    auto* send = new DraftSend(account_, credentials_, pending_.front(), this);
    tried_.insert(pending_.front());
    pending_.pop_front();
    // Connected, and the draft entered in tried_, before Start, which can fail and emit finished
    // before it returns.
    connect(send, &DraftSend::finished, this, [this, send](const DraftResult& result) {
        ++(result.sent ? sent_ : failed_);
        send->deleteLater();
        emit draftFinished(result);
        // The next one from the loop, not from inside this send's end.
        QTimer::singleShot(0, this, &OutboxSender::Next);
    });
    send->Start();
}

}  // namespace tessaline::desktop
