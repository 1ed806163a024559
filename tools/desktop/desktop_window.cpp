#include "desktop_window.hpp"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

#include <tessaline/error.hpp>
#include <tessaline/qt/qorvane_object.hpp>

#include "look.hpp"
#include <tessaline/delivery.hpp>
#include "settings_dialog.hpp"

namespace tessaline::desktop {
namespace {

using tessaline::qt::QorvaneObject;

template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPlainTextEdit* Viewer(const char* name) {
    auto* viewer = Named(new QPlainTextEdit, name);
    viewer->setReadOnly(true);
    return viewer;
}

// The message being written asks for a few lines only, so that the list and the message read
// get the room; it grows with its pane when the splitter gives it more.
class ComposeText final : public QPlainTextEdit {
public:
    QSize sizeHint() const override {
        const int lines = 4;
        return {QPlainTextEdit::sizeHint().width(), fontMetrics().lineSpacing() * lines + 2 * frameWidth() + 8};
    }
    QSize minimumSizeHint() const override { return {QPlainTextEdit::minimumSizeHint().width(), sizeHint().height()}; }
};

QLabel* MarkLabel(const QStyle& style, const char* name) {
    auto* mark = Named(new QLabel, name);
    mark->setPixmap(WarningMark(style));
    return mark;
}

// The date in the reader's own time; a Date that is no date as it was written.
QString DateShown(const tessaline::MessageView& view) {
    if (!view.date) return QString::fromStdString(view.dateText);
    const QDateTime local = QDateTime::fromSecsSinceEpoch(view.date->time.time_since_epoch().count());
    return QLocale().toString(local, QLocale::ShortFormat);
}

QString FromShown(const tessaline::MessageView& view) {
    const QString address = QString::fromStdString(view.from.address);
    if (view.from.name.empty()) return address;
    return QStringLiteral("%1 <%2>").arg(QString::fromStdString(view.from.name), address);
}

// The name an attachment is offered under: its own without any folder in it, since it comes
// from the sender.
QString SuggestedName(const tessaline::Attachment& attachment) {
    QString name = QString::fromStdString(attachment.fileName);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = QFileInfo(name).fileName();
    if (name.isEmpty() || name == QLatin1String("..")) return QObject::tr("attachment");
    return name;
}

}  // namespace

DesktopWindow::DesktopWindow(tessaline::Options options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      ctl_(new QorvaneObject(options_, this)),
      address_(Named(new QLineEdit, "address")),
      password_(Named(new QLineEdit, "password")),
      recipient_(Named(new QLineEdit, "recipient")),
      subject_(Named(new QLineEdit, "subject")),
      text_(Named(new ComposeText, "text")),
      send_(Named(new QPushButton(tr("&Send")), "send")),
      get_(Named(new QPushButton(tr("&Get mail")), "get")),
      delete_(Named(new QCheckBox(tr("&Delete on the server")), "delete")),
      settings_(Named(new QPushButton(tr("Setti&ngs...")), "settings")),
      staleNotice_(Named(new QWidget, "staleNotice")),
      staleText_(Named(new QLabel, "staleText")),
      messages_(Named(new QTreeWidget, "messages")),
      body_(Viewer("body")),
      complete_(Viewer("complete")),
      viewer_(Named(new QTabWidget, "viewer")),
      attachments_(Named(new QTreeWidget, "attachments")),
      saveAttachment_(Named(new QPushButton(tr("Sa&ve attachment...")), "saveAttachment")),
      statusIcon_(MarkLabel(*style(), "statusIcon")),
      status_(Named(new QLabel, "status")),
      progress_(Named(new QProgressBar, "progress")) {
    setWindowTitle(tr("Tessaline"));
    // Bullets as typed: how much was typed shows, the password itself never does.
    password_->setEchoMode(QLineEdit::Password);
    text_->setTabChangesFocus(true);

    attachments_->setColumnCount(3);
    attachments_->setHeaderLabels({tr("Name"), tr("Type"), tr("Size")});
    attachments_->setRootIsDecorated(false);
    saveAttachment_->setEnabled(false);
    auto* files = new QWidget;
    auto* filesLayout = new QVBoxLayout(files);
    filesLayout->addWidget(attachments_, 1);
    filesLayout->addWidget(saveAttachment_, 0, Qt::AlignLeft);
    auto* viewer = viewer_;
    viewer->addTab(body_, tr("Message"));
    viewer->addTab(files, tr("Attachments"));
    viewer->addTab(complete_, tr("Complete text"));
    auto* split = Named(new QSplitter(Qt::Vertical), "split");
    split->addWidget(ComposePane());
    split->addWidget(MailPane());
    split->addWidget(viewer);
    split->setChildrenCollapsible(false);
    // A larger window grows the list and the message read, not the form.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 3);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(split);
    setCentralWidget(page);

    statusBar()->addWidget(StatusLine(), 1);
    statusBar()->addPermanentWidget(progress_);
    SetIdle();
    SetStatus(tr("Ready"), Tone::info);

    connect(send_, &QPushButton::clicked, this, &DesktopWindow::Send);
    connect(get_, &QPushButton::clicked, this, &DesktopWindow::Get);
    connect(settings_, &QPushButton::clicked, this, &DesktopWindow::OpenSettings);
    connect(saveAttachment_, &QPushButton::clicked, this, &DesktopWindow::SaveAttachment);
    connect(attachments_, &QTreeWidget::itemActivated, this, &DesktopWindow::SaveAttachment);
    connect(attachments_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { saveAttachment_->setEnabled(item != nullptr); });
    connect(messages_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) ShowMessage(messages_->indexOfTopLevelItem(item));
    });
    ConnectControl();
}

QWidget* DesktopWindow::ComposePane() {
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(send_);
    buttons->addWidget(get_);
    buttons->addWidget(delete_);
    buttons->addStretch();
    buttons->addWidget(settings_);
    auto* pane = new QWidget;
    auto* form = new QFormLayout(pane);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(tr("&Your address:"), address_);
    form->addRow(tr("&Password:"), password_);
    form->addRow(tr("&Recipient:"), recipient_);
    form->addRow(tr("S&ubject:"), subject_);
    form->addRow(tr("&Text:"), text_);
    form->addRow(buttons);
    return pane;
}

// The list, and above it, after a failed retrieval, the notice that it shows the mailbox as it
// was at the last one that worked.
QWidget* DesktopWindow::MailPane() {
    auto* notice = new QHBoxLayout(staleNotice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->addWidget(MarkLabel(*style(), "staleIcon"));
    notice->addWidget(staleText_, 1);
    staleNotice_->hide();

    messages_->setColumnCount(4);
    messages_->setHeaderLabels({tr("#"), tr("Date"), tr("From"), tr("Subject")});
    messages_->setRootIsDecorated(false);
    messages_->header()->setStretchLastSection(true);
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(staleNotice_);
    layout->addWidget(messages_, 1);
    return pane;
}

QWidget* DesktopWindow::StatusLine() {
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(statusIcon_);
    layout->addWidget(status_, 1);
    return line;
}

void DesktopWindow::ConnectControl() {
    connect(ctl_, &QorvaneObject::sendFinished, this, &DesktopWindow::SendEnded);
    connect(ctl_, &QorvaneObject::failed, this,
            [this](int, const QString& message) { SetStatus(message, Tone::error); });
    connect(ctl_, &QorvaneObject::progress, this,
            [this](int message, int messages, qulonglong) { ShowProgress(message, messages); });
}

void DesktopWindow::Prefill(const QString& address, const QString& recipient) {
    address_->setText(address);
    recipient_->setText(recipient);
}

void DesktopWindow::CopyFieldsToControl() {
    ctl_->setLocalEmailAddress(address_->text());
    ctl_->setLocalPassword(password_->text());
    ctl_->setRemoteEmailAddress(recipient_->text());
    ctl_->setSendSubject(subject_->text());
    ctl_->setSendMessage(text_->toPlainText());
    ctl_->setFlgDelete(delete_->isChecked());
}

// Names the addresses a send cannot go without, or nothing when both are there.
QString DesktopWindow::MissingForSend() const {
    const bool noSender = address_->text().trimmed().isEmpty();
    const bool noRecipient = recipient_->text().trimmed().isEmpty();
    if (noSender && noRecipient) return tr("your address and the recipient are missing");
    if (noSender) return tr("your address is missing");
    if (noRecipient) return tr("the recipient is missing");
    return {};
}

void DesktopWindow::Send() {
    const QString missing = MissingForSend();
    if (!missing.isEmpty()) {
        SetStatus(tr("Not sent: %1.").arg(missing), Tone::error);
        (address_->text().trimmed().isEmpty() ? address_ : recipient_)->setFocus();
        return;
    }
    sending_ = true;
    UpdateButtons();
    WithToken([this] { StartSend(); },
              [this] {
                  sending_ = false;
                  UpdateButtons();
              },
              tr("Not sent"));
}

void DesktopWindow::StartSend() {
    CopyFieldsToControl();
    SetStatus(tr("Sending to %1").arg(recipient_->text().trimmed()), Tone::info);
    // A send refused at once has already ended (SendEnded) or failed (the status shows why).
    if (!ctl_->SendMail()) {
        sending_ = false;
        UpdateButtons();
    }
}

// With OAuth 2.0 the token is refreshed on a thread of its own first, while the window goes on;
// `start` runs once it is there. Where none comes, the send or retrieval does not start:
// `abandon` puts the window back as it was, and the status says why under `notDone`. Without OAuth 2.0, `start` runs at once.
void DesktopWindow::WithToken(const std::function<void()>& start, const std::function<void()>& abandon,
                              const QString& notDone) {
    if (!oauth_.use) {
        start();
        return;
    }
    const QString address = address_->text().trimmed();
    SetStatus(tr("Refreshing the OAuth 2.0 sign-in of %1").arg(address), Tone::info);
    // Each request to the issuer waits as long as the control waits for a server, 30 s at most.
    const auto wait = std::min<std::chrono::milliseconds>(options_.timeout, std::chrono::seconds(30));
    tokens_.Fetch(SignInFor(oauth_, address.toStdString(), options_.caFile), wait, this,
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
                  });
}

void DesktopWindow::SendEnded(const tessaline::qt::SendResult& outcome) {
    sending_ = false;
    UpdateButtons();
    SetStatus(outcome.message, outcome.sent ? Tone::info : Tone::error);
}

// GetMail returns when the retrieval is over, and the window goes on painting meanwhile; what
// would call the control again waits until then. The list reads only what the window kept, so
// it stays usable.
void DesktopWindow::Get() {
    if (address_->text().trimmed().isEmpty()) {
        SetStatus(tr("Nothing fetched: your address is missing."), Tone::error);
        address_->setFocus();
        return;
    }
    if (!PrepareRetrieval()) return;
    getting_ = true;
    UpdateButtons();
    progress_->setRange(0, 0);  // moving, until the first message's progress
    progress_->show();
    WithToken([this] { StartGet(); },
              [this] {
                  getting_ = false;
                  UpdateButtons();
                  SetIdle();
              },
              tr("Nothing fetched"));
}

void DesktopWindow::StartGet() {
    CopyFieldsToControl();
    SetStatus(tr("Getting mail for %1").arg(address_->text().trimmed()), Tone::info);
    QPointer<DesktopWindow> alive(this);
    const bool ok = ctl_->GetMail();
    if (!alive) return;
    getting_ = false;
    UpdateButtons();
    SetIdle();
    if (!ok) {  // the status line shows the failure
        FinishRetrieval();
        MarkListStale(!listed_.empty());
        return;
    }
    const QString note = FinishRetrieval();
    if (!ListMessages()) return;
    const int count = static_cast<int>(listed_.size());
    const bool onlyNew = options_.knownUids.has_value();
    QString status = count == 0   ? (onlyNew ? tr("No new messages") : tr("No messages"))
                     : count == 1 ? (onlyNew ? tr("1 new message") : tr("1 message"))
                                  : (onlyNew ? tr("%1 new messages") : tr("%1 messages")).arg(count);
    if (!note.isEmpty()) status += QStringLiteral("; ") + note;
    SetStatus(status, note.isEmpty() ? Tone::info : Tone::error);
}

// The control takes what it needs of the account's state when it is made: the ids to leave
// alone (only new messages), and, with Delete on the server, the Maildir each message is kept in
// before its deletion and the ids stored earlier that may now go. The state stays locked until
// the retrieval has ended, so that the command-line tool and another window never fetch or
// forget what this one does. False, with the status saying why, where it cannot.
bool DesktopWindow::PrepareRetrieval() {
    state_.reset();
    storeFolder_.clear();
    store_ = nullptr;
    storedAt_.clear();
    tessaline::Options asked = options_;
    asked.deliver = nullptr;
    asked.expiredUids.clear();
    const bool onlyNew = options_.knownUids.has_value();
    const bool deletes = delete_->isChecked();
    // The plain retrieval goes on the control there is; the others need one made for them,
    // which would end a send under way on the old one.
    if (!onlyNew && !deletes && !controlKeeps_) return true;
    if (sending_) {
        SetStatus(tr("Nothing fetched: a message is still being sent; get mail once it has gone"), Tone::error);
        return false;
    }
    if (onlyNew || deletes) {
        const std::string address = address_->text().trimmed().toStdString();
        const std::string user = hosts::Pop3User(options_, address);
        const std::string server = hosts::Pop3Host(options_, address);
        const std::filesystem::path folder = hosts::StateFolder();
        const std::filesystem::path maildir = hosts::AccountMaildir(user, server);
        if (folder.empty() || (deletes && maildir.empty())) {
            SetStatus(tr("Nothing fetched: neither XDG_STATE_HOME nor HOME says where to keep the mail and its ids"),
                      Tone::error);
            return false;
        }
        try {
            state_.emplace(hosts::AccountState::Open(folder, user, server, std::chrono::seconds(2),
                                                     hosts::LegacySeenIds(options_, address)));
        } catch (const std::exception& e) {
            SetStatus(tr("Nothing fetched: %1").arg(QString::fromUtf8(e.what())), Tone::error);
            return false;
        }
        asked.knownUids = onlyNew ? state_->KnownIds() : std::set<std::string>();
        if (deletes) {
            storeFolder_ = maildir.string();
            asked.expiredUids = state_->Expired(true, std::nullopt);
            store_ = tessaline::MaildirDelivery(storeFolder_);
            asked.deliver = tessaline::DeliveryTarget(
                [this](const tessaline::IncomingMessage& m) {
                    tessaline::DeliveryResult kept = store_(m);
                    if (kept.delivered && state_ && !m.uid.empty()) {
                        if (const std::string failure = state_->RecordStored(std::string(m.uid)); !failure.empty())
                            kept = {false, "kept in " + kept.detail + ", but " + failure};
                    }
                    if (kept.delivered) storedAt_[m.number] = kept.detail;
                    return kept;
                },
                [this] { return SyncStore(); });
        }
    }
    if (const QString refused = MakeControl(asked); !refused.isEmpty()) {
        state_.reset();
        SetStatus(tr("Nothing fetched: %1").arg(refused), Tone::error);
        return false;
    }
    // The settings stay the user's: the store and the ids are made anew for every retrieval.
    options_.deliver = nullptr;
    options_.expiredUids.clear();
    if (!onlyNew) options_.knownUids.reset();
    controlKeeps_ = onlyNew || deletes;
    return true;
}

// The Maildir's new entries, then the records of them, made durable.
std::string DesktopWindow::SyncStore() {
    if (store_)
        if (std::string failure = store_.Sync(); !failure.empty()) return failure;
    return state_ ? state_->SyncJournal() : std::string();
}

// After a retrieval, whether or not it went well: the ids seen and stored are written to the
// account's state, and its lock goes. A note where something did not go as asked; empty
// otherwise.
QString DesktopWindow::FinishRetrieval() {
    if (!state_) return {};
    const tessaline::RetrievalOutcome& outcome = ctl_->control().LastRetrievalOutcome();
    QStringList notes;
    if (!outcome.uidsUnavailable.empty())
        notes << tr("every message was fetched, the server gave no ids: %1").arg(QString::fromStdString(outcome.uidsUnavailable));
    for (const auto& delivery : outcome.deliveries)
        if (!delivery.delivered)
            notes << tr("message %1 was not kept and stays on the server: %2")
                         .arg(delivery.message)
                         .arg(QString::fromStdString(delivery.detail));
    // A message TOP may have cut is not seen: its whole comes with a later retrieval.
    std::set<std::string> seen;
    for (std::size_t row = 0; row < outcome.uids.size(); ++row)
        if (row >= outcome.mayBeCut.size() || !outcome.mayBeCut[row]) seen.insert(outcome.uids[row]);
    std::string failure = SyncStore();
    if (failure.empty()) failure = state_->Finish(outcome, seen);
    if (!failure.empty())
        notes << tr("the ids seen could not be kept in %1: %2")
                     .arg(QString::fromStdString(state_->File().string()), QString::fromStdString(failure));
    state_.reset();
    return notes.join(QStringLiteral("; "));
}

// The list shows each message's Date, From and Subject and keeps its texts; the first message
// is selected and shown.
bool DesktopWindow::ListMessages() {
    QSignalBlocker quiet(messages_);
    messages_->clear();
    listed_.clear();
    body_->clear();
    complete_->clear();
    attachments_->clear();
    listedAt_ = QTime::currentTime();
    MarkListStale(false);
    const int count = ctl_->recNumMess();
    const std::vector<int>& numbers = ctl_->control().LastRetrievalOutcome().numbers;
    for (int n = 1; n <= count; ++n) {
        if (!ctl_->SetMessNum(n)) return false;  // the status line shows why
        tessaline::MessageView view;
        QString complete = ctl_->recCompleteMessage().toString();
        try {
            // A message kept in the Maildir is read from there: the table holds its header alone.
            const auto stored = static_cast<std::size_t>(n) <= numbers.size()
                                    ? storedAt_.find(numbers[static_cast<std::size_t>(n) - 1])
                                    : storedAt_.end();
            QFile file(stored != storedAt_.end() ? QString::fromStdString(stored->second) : QString());
            if (stored != storedAt_.end() && file.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = file.readAll();
                view = tessaline::MessageView::Parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
                complete = QString::fromUtf8(bytes);
            } else {
                view = ctl_->control().ViewMessage(static_cast<tessaline::Integer>(n));
            }
        } catch (const std::exception& e) {
            SetStatus(QString::fromUtf8(e.what()), Tone::error);
            return false;
        }
        messages_->addTopLevelItem(new QTreeWidgetItem(
            {QString::number(n), DateShown(view), FromShown(view), QString::fromStdString(view.subject)}));
        listed_.push_back({std::move(view), complete});
    }
    for (int column = 0; column < 3; ++column) messages_->resizeColumnToContents(column);
    if (!listed_.empty()) {
        messages_->setCurrentItem(messages_->topLevelItem(0));
        ShowMessage(0);
    }
    return true;
}

void DesktopWindow::ShowMessage(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= listed_.size()) return;
    const Listed& shown = listed_[static_cast<std::size_t>(row)];
    body_->setPlainText(QString::fromStdString(shown.view.text));
    complete_->setPlainText(shown.complete);
    attachments_->clear();
    for (const tessaline::Attachment& attachment : shown.view.attachments) {
        auto* item = new QTreeWidgetItem({QString::fromStdString(attachment.fileName),
                                          QString::fromStdString(attachment.contentType),
                                          QLocale().formattedDataSize(static_cast<qint64>(attachment.Size()))});
        item->setData(2, Qt::ToolTipRole, tr("%n bytes", nullptr, static_cast<int>(attachment.Size())));
        attachments_->addTopLevelItem(item);
    }
    const int files = static_cast<int>(shown.view.attachments.size());
    viewer_->setTabText(1, files == 0 ? tr("Attachments") : tr("Attachments (%1)").arg(files));
    saveAttachment_->setEnabled(false);
    if (files > 0) attachments_->setCurrentItem(attachments_->topLevelItem(0));
}

// Saves the selected attachment where the user says. The file dialog asks before it replaces a
// file; the file is written whole or not at all.
void DesktopWindow::SaveAttachment() {
    const int row = messages_->indexOfTopLevelItem(messages_->currentItem());
    const int file = attachments_->indexOfTopLevelItem(attachments_->currentItem());
    if (row < 0 || static_cast<std::size_t>(row) >= listed_.size() || file < 0) return;
    const std::vector<tessaline::Attachment>& files = listed_[static_cast<std::size_t>(row)].view.attachments;
    if (static_cast<std::size_t>(file) >= files.size()) return;
    const tessaline::Attachment& attachment = files[static_cast<std::size_t>(file)];
    const QString path = QFileDialog::getSaveFileName(this, tr("Save attachment"), SuggestedName(attachment));
    if (path.isEmpty()) return;
    QSaveFile out(path);
    const bool saved = out.open(QIODevice::WriteOnly) &&
                       out.write(attachment.bytes.data(), static_cast<qint64>(attachment.bytes.size())) ==
                           static_cast<qint64>(attachment.bytes.size()) &&
                       out.commit();
    if (saved) {
        SetStatus(tr("Saved %1").arg(QDir::toNativeSeparators(path)), Tone::info);
    } else {
        SetStatus(tr("Not saved: %1").arg(out.errorString()), Tone::error);
    }
}

// A stale list says so above it and turns grey, its selected row too, so that it does not pass
// for what the mailbox holds now; it still answers clicks.
void DesktopWindow::MarkListStale(bool stale) {
    staleText_->setText(tr("List from the last successful retrieval (%1); getting mail failed since.")
                            .arg(QLocale().toString(listedAt_, QLocale::ShortFormat)));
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
    send_->setEnabled(!sending_);
    get_->setEnabled(!getting_);
    delete_->setEnabled(!getting_);
    settings_->setEnabled(!sending_ && !getting_);
}

void DesktopWindow::SetStatus(const QString& text, Tone tone) {
    status_->setText(text);
    statusIcon_->setVisible(tone == Tone::error);
    SetErrorTone(status_, tone == Tone::error);
}

// The dialog is the window's child: a window destroyed while it is open (the program quitting)
// takes it along, and with it any sign-in it runs. Nothing of the window is touched after exec
// then.
void DesktopWindow::OpenSettings() {
    QPointer<SettingsDialog> dialog = new SettingsDialog(options_, this);
    dialog->SetOAuth(oauth_, [this] { return address_->text().trimmed(); });
    SettingsDialog* shown = dialog;
    dialog->SetAcceptor(
        [this, shown](const tessaline::Options& chosen) { return ApplySettings(chosen, shown->ChosenOAuth()); });
    dialog->exec();
    delete dialog;
}

// The control takes its options once, when it is made: new settings make a new control. The
// fields are the window's and go to the control at each call, so nothing typed is lost.
QString DesktopWindow::ApplySettings(const tessaline::Options& options) { return ApplySettings(options, oauth_); }

QString DesktopWindow::ApplySettings(const tessaline::Options& options, const OAuthSettings& oauth) {
    if (sending_ || getting_) return tr("a send or a retrieval is under way");
    const OAuthSettings before = std::exchange(oauth_, oauth);
    const QString refused = MakeControl(options);
    if (refused.isEmpty()) {
        SetStatus(tr("Settings applied"), Tone::info);
    } else {
        oauth_ = before;
    }
    return refused;
}

// The control gets its options as chosen, and with OAuth 2.0 on, both log-ins by token: the
// token refreshed for the address typed before SendMail or GetMail was called (WithToken).
QString DesktopWindow::MakeControl(const tessaline::Options& options) {
    tessaline::Options wired = options;
    if (oauth_.use) {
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
    options_ = options;
    ConnectControl();
    return {};
}

}  // namespace tessaline::desktop
