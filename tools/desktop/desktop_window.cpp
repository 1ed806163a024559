#include "desktop_window.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <tessaline/qt/qorvane_object.hpp>

namespace tessaline::desktop {
namespace {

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

}  // namespace

DesktopWindow::DesktopWindow(tessaline::qt::QorvaneObject& control, QWidget* parent)
    : QMainWindow(parent),
      ctl_(control),
      address_(Named(new QLineEdit(control.LocalEmailAddress()), "address")),
      password_(Named(new QLineEdit, "password")),
      recipient_(Named(new QLineEdit(control.RemoteEmailAddress()), "recipient")),
      subject_(Named(new QLineEdit, "subject")),
      text_(Named(new QPlainTextEdit, "text")),
      send_(Named(new QPushButton(tr("&Send")), "send")),
      get_(Named(new QPushButton(tr("&Get mail")), "get")),
      delete_(Named(new QCheckBox(tr("&Delete on the server")), "delete")),
      messages_(Named(new QTreeWidget, "messages")),
      body_(Viewer("body")),
      complete_(Viewer("complete")),
      progress_(Named(new QProgressBar, "progress")) {
    setWindowTitle(tr("Tessaline"));
    password_->setEchoMode(QLineEdit::NoEcho);  // not even the length shows
    text_->setTabChangesFocus(true);

    auto* form = new QFormLayout;
    form->addRow(tr("&Your address:"), address_);
    form->addRow(tr("&Password:"), password_);
    form->addRow(tr("&Recipient:"), recipient_);
    form->addRow(tr("S&ubject:"), subject_);
    form->addRow(tr("&Text:"), text_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(send_);
    buttons->addWidget(get_);
    buttons->addWidget(delete_);
    buttons->addStretch();
    buttons->addWidget(progress_);
    form->addRow(buttons);

    messages_->setColumnCount(4);
    messages_->setHeaderLabels({tr("#"), tr("Date"), tr("From"), tr("Subject")});
    messages_->setRootIsDecorated(false);
    messages_->header()->setStretchLastSection(true);
    auto* viewer = new QTabWidget;
    viewer->addTab(body_, tr("Body"));
    viewer->addTab(complete_, tr("Complete text"));
    auto* mail = new QSplitter(Qt::Vertical);
    mail->addWidget(messages_);
    mail->addWidget(viewer);

    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(form);
    layout->addWidget(mail, 1);
    setCentralWidget(page);
    progress_->setRange(0, 1);
    progress_->setValue(0);
    statusBar()->showMessage(tr("Ready"));

    connect(send_, &QPushButton::clicked, this, &DesktopWindow::Send);
    connect(get_, &QPushButton::clicked, this, &DesktopWindow::Get);
    connect(&ctl_, &tessaline::qt::QorvaneObject::sendFinished, this, &DesktopWindow::SendEnded);
    connect(&ctl_, &tessaline::qt::QorvaneObject::failed, this,
            [this](int, const QString& message) { statusBar()->showMessage(message); });
    connect(&ctl_, &tessaline::qt::QorvaneObject::progress, this, [this](int message, int messages, qulonglong) {
        progress_->setRange(0, messages);
        progress_->setValue(message);
    });
    connect(&ctl_, &tessaline::qt::QorvaneObject::recMessageChanged, this,
            [this] { body_->setPlainText(ctl_.recMessage()); });
    connect(&ctl_, &tessaline::qt::QorvaneObject::recCompleteMessageChanged, this,
            [this] { complete_->setPlainText(ctl_.recCompleteMessage().toString()); });
    connect(messages_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) ShowMessage(item->data(0, Qt::DisplayRole).toInt());
    });
}

void DesktopWindow::CopyFieldsToControl() {
    ctl_.setLocalEmailAddress(address_->text());
    ctl_.setLocalPassword(password_->text());
    ctl_.setRemoteEmailAddress(recipient_->text());
    ctl_.setSendSubject(subject_->text());
    ctl_.setSendMessage(text_->toPlainText());
    ctl_.setFlgDelete(delete_->isChecked());
}

void DesktopWindow::Send() {
    CopyFieldsToControl();
    send_->setEnabled(false);
    statusBar()->showMessage(tr("Sending to %1").arg(recipient_->text()));
    if (!ctl_.SendMail()) send_->setEnabled(true);
}

void DesktopWindow::SendEnded(const tessaline::qt::SendResult& outcome) {
    send_->setEnabled(true);
    statusBar()->showMessage(outcome.message);
}

// GetMail returns when the retrieval is over, and the window goes on painting meanwhile; what
// would call the control again waits until then.
void DesktopWindow::Get() {
    CopyFieldsToControl();
    for (QWidget* w : {static_cast<QWidget*>(get_), static_cast<QWidget*>(delete_), static_cast<QWidget*>(messages_)})
        w->setEnabled(false);
    progress_->setRange(0, 0);
    statusBar()->showMessage(tr("Getting mail for %1").arg(address_->text()));
    const bool ok = ctl_.GetMail();
    for (QWidget* w : {static_cast<QWidget*>(get_), static_cast<QWidget*>(delete_), static_cast<QWidget*>(messages_)})
        w->setEnabled(true);
    progress_->setRange(0, 1);
    progress_->setValue(ok ? 1 : 0);
    if (!ok) return;  // the status line shows the failure
    ListMessages();
    statusBar()->showMessage(ctl_.recNumMess() == 1 ? tr("1 message")
                                                   : tr("%1 messages").arg(ctl_.recNumMess()));
}

// The list shows each message's Date, From and Subject; the viewer then shows message 1.
void DesktopWindow::ListMessages() {
    QSignalBlocker quiet(messages_);
    messages_->clear();
    const int count = ctl_.recNumMess();
    for (int n = 1; n <= count; ++n) {
        if (!ctl_.SetMessNum(n)) return;
        messages_->addTopLevelItem(
            new QTreeWidgetItem({QString::number(n), ctl_.recDate(), ctl_.recFrom(), ctl_.recSubject()}));
    }
    if (count > 0) ShowMessage(1);
    for (int column = 0; column < 3; ++column) messages_->resizeColumnToContents(column);
}

void DesktopWindow::ShowMessage(int number) {
    if (!ctl_.SetMessNum(number)) return;
    body_->setPlainText(ctl_.recMessage());
    complete_->setPlainText(ctl_.recCompleteMessage().toString());
}

}  // namespace tessaline::desktop
