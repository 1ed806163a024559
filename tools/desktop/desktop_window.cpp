#include "desktop_window.hpp"

#include <QCheckBox>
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
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <utility>

#include <tessaline/qt/qorvane_object.hpp>

#include "look.hpp"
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
      statusIcon_(MarkLabel(*style(), "statusIcon")),
      status_(Named(new QLabel, "status")),
      progress_(Named(new QProgressBar, "progress")) {
    setWindowTitle(tr("Tessaline"));
    // Bullets as typed: how much was typed shows, the password itself never does.
    password_->setEchoMode(QLineEdit::Password);
    text_->setTabChangesFocus(true);

    auto* viewer = new QTabWidget;
    viewer->addTab(body_, tr("Body"));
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
    CopyFieldsToControl();
    sending_ = true;
    UpdateButtons();
    SetStatus(tr("Sending to %1").arg(recipient_->text().trimmed()), Tone::info);
    // A send refused at once has already ended (SendEnded) or failed (the status shows why).
    if (!ctl_->SendMail()) {
        sending_ = false;
        UpdateButtons();
    }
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
    CopyFieldsToControl();
    getting_ = true;
    UpdateButtons();
    progress_->setRange(0, 0);  // moving, until the first message's progress
    progress_->show();
    SetStatus(tr("Getting mail for %1").arg(address_->text().trimmed()), Tone::info);
    QPointer<DesktopWindow> alive(this);
    const bool ok = ctl_->GetMail();
    if (!alive) return;
    getting_ = false;
    UpdateButtons();
    SetIdle();
    if (!ok) {  // the status line shows the failure
        MarkListStale(!listed_.empty());
        return;
    }
    if (!ListMessages()) return;
    const int count = static_cast<int>(listed_.size());
    SetStatus(count == 0 ? tr("No messages") : count == 1 ? tr("1 message") : tr("%1 messages").arg(count), Tone::info);
}

// The list shows each message's Date, From and Subject and keeps its texts; the first message
// is selected and shown.
bool DesktopWindow::ListMessages() {
    QSignalBlocker quiet(messages_);
    messages_->clear();
    listed_.clear();
    body_->clear();
    complete_->clear();
    listedAt_ = QTime::currentTime();
    MarkListStale(false);
    const int count = ctl_->recNumMess();
    for (int n = 1; n <= count; ++n) {
        if (!ctl_->SetMessNum(n)) return false;  // the status line shows why
        messages_->addTopLevelItem(
            new QTreeWidgetItem({QString::number(n), ctl_->recDate(), ctl_->recFrom(), ctl_->recSubject()}));
        listed_.push_back({ctl_->recMessage(), ctl_->recCompleteMessage().toString()});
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
    body_->setPlainText(listed_[static_cast<std::size_t>(row)].body);
    complete_->setPlainText(listed_[static_cast<std::size_t>(row)].complete);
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

void DesktopWindow::OpenSettings() {
    SettingsDialog dialog(options_, this);
    dialog.SetAcceptor([this](const tessaline::Options& chosen) { return ApplySettings(chosen); });
    dialog.exec();
}

// The control takes its options once, when it is made: new settings make a new control. The
// fields are the window's and go to the control at each call, so nothing typed is lost.
QString DesktopWindow::ApplySettings(const tessaline::Options& options) {
    if (sending_ || getting_) return tr("a send or a retrieval is under way");
    QorvaneObject* fresh = nullptr;
    try {
        fresh = new QorvaneObject(options, this);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    delete std::exchange(ctl_, fresh);
    options_ = options;
    ConnectControl();
    SetStatus(tr("Settings applied"), Tone::info);
    return {};
}

}  // namespace tessaline::desktop
