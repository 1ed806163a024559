/*
 * Builds the window in which a mail is written and sends it by way of the account's outbox. The
 * fields and the attachment list hold the message until MakeDraft reads them, and files come into
 * that list from a forwarded message, the file dialog or a drop. Sending and saving share one
 * path: Check refuses bad input, Queue stores the draft and remembers its key, and only then does
 * a send start from the stored copy. While running_ is set the input is locked and the window
 * refuses to close; SendEnded clears it and either closes the window or shows the failure for
 * another try.
 */
#include "compose_window.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tessaline::desktop {
namespace {

// Hands the widget back with its own type, so that the constructor's initialiser list can create
// and name it in one expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The length is passed along, so text with a zero byte inside is not cut off there.
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Each attachment row carries its path and content type under these roles; MakeDraft reads both
// back, since the visible label also holds the size and is of no use as a name.
constexpr int kPathRole = Qt::UserRole;
constexpr int kTypeRole = Qt::UserRole + 1;

std::vector<std::string> Addresses(const std::vector<Mailbox>& mailboxes) {
    std::vector<std::string> addresses;
    for (const Mailbox& mailbox : mailboxes) addresses.push_back(mailbox.address);
    return addresses;
}

// A file name of a forwarded attachment that stays inside its folder.
QString SafeFileName(const std::string& name, int number) {
    // Keeps what follows the last slash: "../../notes.txt" becomes "notes.txt", while "notes/"
    // leaves nothing and falls through to the numbered name.
    QString safe = QFileInfo(FromUtf8(name)).fileName();
    // Goes before the comparison below, so that a dot followed by a zero byte is also recognised
    // as "." and replaced.
    safe.remove(QLatin1Char('\0'));
    if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral(".."))
        safe = QStringLiteral("attachment-%1").arg(number);
    return safe;
}

}  // namespace

// The widgets are created without a parent; adding them to layouts that end up under this window's
// own layout gives them one, and with it their owner. The body must read account_, as the
// parameter has been moved from.
ComposeWindow::ComposeWindow(Account account, SendCredentials credentials, QWidget* parent)
    : QWidget(parent, Qt::Window),
      account_(std::move(account)),
      credentials_(std::move(credentials)),
      from_(Named(new QLabel, "from")),
      to_(Named(new QLineEdit, "to")),
      cc_(Named(new QLineEdit, "cc")),
      bcc_(Named(new QLineEdit, "bcc")),
      subject_(Named(new QLineEdit, "subject")),
      text_(Named(new QPlainTextEdit, "text")),
      attachments_(Named(new QListWidget, "attachments")),
      attach_(Named(new QPushButton(tr("&Attach…")), "attach")),
      remove_(Named(new QPushButton(tr("&Remove")), "removeAttachment")),
      sendButton_(Named(new QPushButton(tr("&Send")), "send")),
      save_(Named(new QPushButton(tr("Save to &outbox")), "saveToOutbox")),
      close_(Named(new QPushButton(tr("&Close")), "close")),
      problem_(Named(new QLabel, "problem")),
      showDetails_(Named(new QPushButton(tr("&Details")), "showDetails")),
      details_(Named(new QPlainTextEdit, "details")) {
    setWindowTitle(tr("New message"));
    setAcceptDrops(true);
    from_->setText(FromUtf8(FormatMailbox({account_.name.toStdString(), account_.address.trimmed().toStdString()})));
    from_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QString several = tr("Addresses separated by commas");
    for (QLineEdit* field : {to_, cc_, bcc_}) field->setPlaceholderText(several);
    // Files dropped onto the text are attached rather than written into it as their names.
    text_->viewport()->installEventFilter(this);
    attachments_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    attachments_->setMaximumHeight(attachments_->fontMetrics().lineSpacing() * 5);
    // The list and its Remove button stay out of sight until AddListed puts in the first row.
    attachments_->hide();
    remove_->hide();
    problem_->setWordWrap(true);
    problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problem_->hide();
    showDetails_->hide();
    details_->setReadOnly(true);
    details_->setMaximumHeight(details_->fontMetrics().lineSpacing() * 6);
    details_->hide();

    auto* form = new QFormLayout;
    form->addRow(tr("From:"), from_);
    form->addRow(tr("&To:"), to_);
    form->addRow(tr("&Cc:"), cc_);
    form->addRow(tr("&Bcc:"), bcc_);
    form->addRow(tr("S&ubject:"), subject_);

    auto* files = new QHBoxLayout;
    files->addWidget(attachments_, 1);
    files->addWidget(remove_, 0, Qt::AlignTop);

    auto* problemLine = new QHBoxLayout;
    problemLine->addWidget(problem_, 1);
    problemLine->addWidget(showDetails_, 0, Qt::AlignTop);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(attach_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    buttons->addWidget(save_);
    buttons->addWidget(sendButton_);
    sendButton_->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(text_, 1);
    layout->addLayout(files);
    layout->addLayout(problemLine);
    layout->addWidget(details_);
    layout->addLayout(buttons);
    resize(640, 520);

    connect(attach_, &QPushButton::clicked, this, &ComposeWindow::PickFiles);
    connect(remove_, &QPushButton::clicked, this, &ComposeWindow::RemoveSelected);
    connect(sendButton_, &QPushButton::clicked, this, &ComposeWindow::Send);
    connect(save_, &QPushButton::clicked, this, &ComposeWindow::SaveToOutbox);
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    connect(showDetails_, &QPushButton::clicked, this, [this] { details_->setVisible(!details_->isVisible()); });
}

ComposeWindow::~ComposeWindow() = default;

// Fills the window from a prepared message. Bcc is left as it is, and attachments are added to
// those already listed.
void ComposeWindow::Start(const Composed& composed) {
    to_->setText(FromUtf8(FormatMailboxes(composed.to)));
    cc_->setText(FromUtf8(FormatMailboxes(composed.cc)));
    subject_->setText(FromUtf8(composed.subject));
    text_->setPlainText(FromUtf8(composed.text));
    text_->moveCursor(QTextCursor::Start);
    // An answer has its recipients: the user writes at once, above the quote.
    (composed.to.empty() ? static_cast<QWidget*>(to_) : text_)->setFocus();
    inReplyTo_ = composed.inReplyTo;
    references_ = composed.references;
    if (!composed.subject.empty()) setWindowTitle(FromUtf8(composed.subject));
    if (composed.attachments.empty()) return;
    // The forwarded files exist on disk only as long as this directory object, which removes them
    // when it is destroyed with the window.
    if (!forwarded_) forwarded_ = std::make_unique<QTemporaryDir>();
    for (const tessaline::Attachment& file : composed.attachments) {
        // Counted up even when a file then fails, and not reset by another Start, so no folder
        // number is used twice.
        ++forwardedCount_;
        // A folder each, so that two files of one name stay two.
        const QString folder = forwarded_->filePath(QString::number(forwardedCount_));
        const QString name = SafeFileName(file.fileName, forwardedCount_);
        QFile out(folder + QLatin1Char('/') + name);
        // The order matters: the folder must exist before the file can be opened in it. A write
        // that takes fewer bytes than asked counts as a failure too.
        if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) ||
            out.write(file.bytes.data(), static_cast<qint64>(file.bytes.size())) !=
                static_cast<qint64>(file.bytes.size())) {
            ShowProblem(tr("The forwarded file %1 could not be kept: %2").arg(name, out.errorString()));
            // One file that fails does not stop the others; if several fail, the last message is
            // the one left showing.
            continue;
        }
        // Closed first so that buffered bytes reach the disk: AddListed asks the file system for
        // the size it shows.
        out.close();
        AddListed(out.fileName(), name, FromUtf8(file.contentType));
    }
}

// Remembers the message being answered, which Send passes on to the DraftSend.
void ComposeWindow::AnswerTo(hosts::Folder folder, std::string key) { original_.emplace(folder, std::move(key)); }

bool ComposeWindow::Attach(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        ShowProblem(tr("%1 is no file that can be read, and was not attached.").arg(path));
        return false;
    }
    // The absolute path keeps the row valid if the working directory changes. The content type
    // stays empty for a file picked or dropped, and the same file attached twice gets two rows.
    AddListed(info.absoluteFilePath(), info.fileName(), {});
    return true;
}

void ComposeWindow::AddListed(const QString& path, const QString& name, const QString& contentType) {
    // Constructing the item with the list as its parent already appends it, and the list owns it
    // from then on.
    auto* item = new QListWidgetItem(
        QStringLiteral("%1 (%2)").arg(name, QLocale().formattedDataSize(QFileInfo(path).size())), attachments_);
    item->setData(kPathRole, path);
    item->setData(kTypeRole, contentType);
    item->setToolTip(path);
    attachments_->show();
    remove_->show();
}

QStringList ComposeWindow::AttachedFiles() const {
    QStringList files;
    for (int row = 0; row < attachments_->count(); ++row) files << attachments_->item(row)->data(kPathRole).toString();
    return files;
}

void ComposeWindow::RemoveSelected() {
    // Deleting an item also takes it out of its list, so the counts below are already the new
    // ones.
    qDeleteAll(attachments_->selectedItems());
    attachments_->setVisible(attachments_->count() > 0);
    remove_->setVisible(attachments_->count() > 0);
}

void ComposeWindow::PickFiles() {
    // A cancelled dialog returns an empty list, and nothing happens.
    for (const QString& path : QFileDialog::getOpenFileNames(this, tr("Attach files"))) Attach(path);
}

bool ComposeWindow::AcceptsDrop(const QMimeData* dropped) const {
    if (!dropped || !dropped->hasUrls() || running_) return false;
    const QList<QUrl> urls = dropped->urls();
    // All or nothing: two files and a web link dropped together are refused as a whole.
    return std::all_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

bool ComposeWindow::Drop(const QMimeData* dropped) {
    if (!AcceptsDrop(dropped)) return false;
    // The result says that the drop was taken, not that each file was attached: a folder is a
    // local URL, but Attach turns it down with a message.
    for (const QUrl& url : dropped->urls()) Attach(url.toLocalFile());
    return true;
}

void ComposeWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (AcceptsDrop(event->mimeData())) event->acceptProposedAction();
}

void ComposeWindow::dropEvent(QDropEvent* event) {
    if (Drop(event->mimeData())) event->acceptProposedAction();
}

// Sees the events of the text's viewport before the text does. Returning true keeps a file drop
// from it; other drags, such as selected text, go on to the usual handling.
bool ComposeWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text_->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            // QDragEnterEvent derives from QDragMoveEvent, so the one cast fits both event types.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (AcceptsDrop(drag->mimeData())) {
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            if (Drop(drop->mimeData())) {
                drop->acceptProposedAction();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Returns an empty string if the message can be queued, else the first problem found, with the
// widget to focus in *field. The caller may pass null for field.
QString ComposeWindow::Check(QWidget** field) const {
    const auto at = [field](QWidget* where, QString text) {
        if (field) *field = where;
        return text;
    };
    // The sender is shown in a label that can't be edited, so the focus goes to the To field
    // instead.
    if (!IsAddress(account_.address.trimmed().toStdString()))
        return at(to_, tr("The account's address %1 is not an address: correct it in the account's settings.")
                           .arg(account_.address));
    const struct {
        QLineEdit* edit;
        QString label;
    } fields[] = {{to_, tr("To")}, {cc_, tr("Cc")}, {bcc_, tr("Bcc")}};
    for (const auto& [edit, label] : fields) {
        const AddressList list = ParseAddresses(edit->text().toStdString());
        if (!list.malformed.empty())
            return at(edit, tr("“%1” in %2 is not an address.").arg(FromUtf8(list.malformed), label));
    }
    // Cc and Bcc may be empty, but To needs at least one mailbox: MakeDraft takes the first
    // without looking.
    if (ParseAddresses(to_->text().toStdString()).mailboxes.empty()) return at(to_, tr("The recipient is missing."));
    return {};
}

// Call only after Check has passed, as front() on an empty list is undefined. Recipients A, B and
// C in To become to = A and alsoTo = B, C.
hosts::Draft ComposeWindow::MakeDraft() const {
    hosts::Draft draft;
    std::vector<std::string> to = Addresses(ParseAddresses(to_->text().toStdString()).mailboxes);
    draft.to = to.front();
    draft.alsoTo.assign(to.begin() + 1, to.end());
    draft.cc = Addresses(ParseAddresses(cc_->text().toStdString()).mailboxes);
    draft.bcc = Addresses(ParseAddresses(bcc_->text().toStdString()).mailboxes);
    draft.subject = subject_->text().toStdString();
    draft.text = text_->toPlainText().toStdString();
    for (int row = 0; row < attachments_->count(); ++row) {
        const QListWidgetItem* item = attachments_->item(row);
        const QString path = item->data(kPathRole).toString();
        // The name comes from the path, so a forwarded file goes out under the name Start gave it
        // in its numbered folder.
        draft.attachments.push_back({QFileInfo(path).fileName().toStdString(),
                                     item->data(kTypeRole).toString().toStdString(), path.toStdString()});
    }
    draft.inReplyTo = inReplyTo_;
    draft.references = references_;
    draft.messageId = messageId_;  // "" the first time: the outbox gives it one
    return draft;
}

// Checks, then keeps the draft in the outbox. Queued once before (a send that failed), it is
// queued again as it now reads, with the Message-ID it had, and the earlier copy goes.
bool ComposeWindow::Queue() {
    QWidget* field = nullptr;
    const QString problem = Check(&field);
    if (!problem.isEmpty()) {
        ShowProblem(tr("Not sent: %1").arg(problem));
        if (field) field->setFocus();
        return false;
    }
    try {
        hosts::Outbox outbox(OutboxFolder(account_));
        // Copied now because queuedKey_ is overwritten below, while the old key is still needed to
        // remove the old copy.
        const std::string earlier = queuedKey_;
        // Sent from the outbox meanwhile ("Send queued"): queued again, it would go twice.
        if (!earlier.empty() && !outbox.Find(earlier)) {
            ShowProblem(tr("This message has left the outbox already: it was sent, or removed there."));
            return false;
        }
        // The new copy is stored before the earlier one is removed. If this throws, queuedKey_ is
        // unchanged and the earlier copy is still there.
        queuedKey_ = outbox.Queue(MakeDraft(), MessageIdDomain(account_));
        // Reads back the Message-ID the outbox holds, so that a later try goes out under the same
        // one.
        if (const auto kept = outbox.Find(queuedKey_)) messageId_ = kept->draft.messageId;
        // An equal key would mean that the entry just stored is the earlier one, and removing it
        // would lose the message.
        if (!earlier.empty() && earlier != queuedKey_) outbox.Remove(earlier);
    } catch (const std::exception& e) {
        ShowProblem(tr("Not sent: the message could not be kept in the outbox."), FromUtf8(e.what()));
        return false;
    }
    return true;
}

bool ComposeWindow::Send() {
    if (running_) return false;
    // Must come before Queue, which would replace and remove the very copy that is being sent. An
    // empty key means that nothing was queued from this window yet.
    if (!queuedKey_.empty() && DraftInFlight(OutboxFolder(account_), queuedKey_)) {
        ShowProblem(tr("The message is being sent from the outbox right now."));
        return false;
    }
    if (!Queue()) return false;
    SetBusy(true);
    problem_->setText(tr("Sending…"));
    problem_->show();
    running_ = new DraftSend(account_, credentials_, queuedKey_, this);
    // The original and the finished connection are both set before Start, so that even an
    // immediate end finds them in place.
    if (original_) running_->SetOriginal(original_->first, original_->second);
    connect(running_, &DraftSend::finished, this, &ComposeWindow::SendEnded);
    running_->Start();
    return true;
}

bool ComposeWindow::SaveToOutbox() {
    if (running_) return false;
    if (!queuedKey_.empty() && DraftInFlight(OutboxFolder(account_), queuedKey_)) {
        ShowProblem(tr("The message is being sent from the outbox right now."));
        return false;
    }
    // Queue has already shown the reason on failure, and the window stays open with the text.
    if (!Queue()) return false;
    emit queued(FromUtf8(queuedKey_));
    close();
    return true;
}

// A send under way would end with the window: the window waits for the server's answer.
void ComposeWindow::closeEvent(QCloseEvent* event) {
    if (!running_) {
        QWidget::closeEvent(event);
        return;
    }
    // Ignoring the event keeps the window open, whether the close came from the Close button or
    // the window frame.
    event->ignore();
    problem_->setText(tr("Sending… the window can close once the server has answered."));
    problem_->show();
}

void ComposeWindow::SendEnded(const DraftResult& result) {
    // Deleted later, not here, because this slot runs from the object's own signal.
    running_->deleteLater();
    // Has to be null before close() below, or closeEvent would still take the send as running and
    // refuse.
    running_ = nullptr;
    SetBusy(false);
    if (result.sent) {
        if (original_) original_.reset();
        emit sent(result);
        close();
        return;
    }
    // The whole of it at once: the reason, the server's reply and what else went wrong.
    ShowProblem(result.message, result.details);
    // ShowProblem has just decided whether there are details worth a button, and this opens them
    // to match. isHidden() gives that decision even when the window itself isn't on screen, where
    // isVisible() would be false.
    details_->setVisible(!showDetails_->isHidden());
    emit sendFailed(result);
}

void ComposeWindow::ShowProblem(const QString& text, const QString& details) {
    problem_->setText(text);
    problem_->show();
    details_->setPlainText(details);
    // Details that are empty or merely repeat the text get no button.
    showDetails_->setVisible(!details.isEmpty() && details != text);
    if (details.isEmpty()) details_->hide();
}

void ComposeWindow::SetBusy(bool busy) {
    // The list type is spelled out because the pointers are of different widget classes. Close is
    // left enabled, as closeEvent answers it during a send.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{to_, cc_, bcc_, subject_, attach_, remove_, sendButton_, save_})
        widget->setEnabled(!busy);
    // Read-only rather than disabled, so the text can still be scrolled and selected while the
    // message is on its way.
    text_->setReadOnly(busy);
}

}  // namespace tessaline::desktop
