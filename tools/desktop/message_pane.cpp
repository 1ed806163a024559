/*
 * Builds a widget that shows one mail message in three tabs and lets its attachments be saved or
 * opened. Show moves a decoded message into view_ and fills the tabs; Clear empties both, and
 * ShowNote starts from that empty state to put up a text with no message behind it. A row of the
 * attachment list has the same number as its entry in view_.attachments, and SelectedAttachment
 * turns one into the other for the buttons. The outcome of saving, and a failure to open, are told
 * through report_ where one is set.
 */
#include "message_pane.hpp"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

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

// The name an attachment is offered under: its own without any folder in it, since it comes
// from the sender.
QString SuggestedName(const tessaline::Attachment& attachment) {
    // QFileInfo takes a backslash as a separator only on Windows, so it is turned round first:
    // "C:\docs\a.pdf" becomes "C:/docs/a.pdf" and then "a.pdf".
    QString name = QString::fromStdString(attachment.fileName);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = QFileInfo(name).fileName();
    // Without a fallback, "docs/" would leave no name at all and ".profile" would make a hidden
    // file; both are offered as "attachment".
    if (name.isEmpty() || name == QLatin1String("..") || name.startsWith(QLatin1Char('.')))
        return QObject::tr("attachment");
    return name;
}

// What the system would run rather than show: such a file is saved, never opened from here.
bool RunsWhenOpened(const tessaline::Attachment& attachment) {
    static const QStringList kinds = {QStringLiteral("application/x-executable"), QStringLiteral("application/x-sh"),
                                      QStringLiteral("application/x-shellscript"),
                                      QStringLiteral("application/x-desktop"), QStringLiteral("application/x-msdownload"),
                                      QStringLiteral("application/java-archive")};
    static const QStringList suffixes = {QStringLiteral("desktop"), QStringLiteral("sh"), QStringLiteral("exe"),
                                         QStringLiteral("jar"), QStringLiteral("run"), QStringLiteral("bin"),
                                         QStringLiteral("appimage"), QStringLiteral("py"), QStringLiteral("pl")};
    // Judged on the name the copy would be written under, and only on what follows its last dot:
    // "report.pdf.EXE" gives "exe" and is held to run, whatever its content type says.
    const QString suffix = QFileInfo(SuggestedName(attachment)).suffix().toLower();
    return kinds.contains(QString::fromStdString(attachment.contentType)) || suffixes.contains(suffix);
}

QString Escaped(const QString& text) { return text.toHtmlEscaped(); }

QString MailboxesShown(const std::vector<tessaline::Mailbox>& mailboxes) {
    QStringList shown;
    for (const tessaline::Mailbox& mailbox : mailboxes) shown << MailboxShown(mailbox);
    return shown.join(QStringLiteral(", "));
}

// The block above the text: one row per field the message has, as plain text in a table.
QString HeaderBlock(const tessaline::MessageView& view) {
    QString rows;
    auto row = [&rows](const QString& name, const QString& value) {
        // A field with no text gets no row, so a message without Cc shows no empty Cc line.
        if (value.isEmpty()) return;
        rows += QStringLiteral("<tr><td align=\"right\"><b>%1</b>&nbsp;</td><td>%2</td></tr>").arg(Escaped(name), Escaped(value));
    };
    row(QObject::tr("From:"), MailboxShown(view.from));
    row(QObject::tr("To:"), MailboxesShown(view.to));
    row(QObject::tr("Cc:"), MailboxesShown(view.cc));
    row(QObject::tr("Date:"), DateShown(view));
    row(QObject::tr("Subject:"), QString::fromStdString(view.subject));
    return QStringLiteral("<table cellspacing=\"0\" cellpadding=\"1\">%1</table>").arg(rows);
}

}  // namespace

QString MailboxShown(const tessaline::Mailbox& mailbox) {
    const QString address = QString::fromStdString(mailbox.address);
    if (mailbox.name.empty()) return address;
    if (address.isEmpty()) return QString::fromStdString(mailbox.name);
    // One arg call fills both markers at once, so a "%2" inside the sender's name stays text; with
    // two calls the address would be put there as well.
    return QStringLiteral("%1 <%2>").arg(QString::fromStdString(mailbox.name), address);
}

QString DateShown(const tessaline::MessageView& view) {
    if (!view.date) return QString::fromStdString(view.dateText);
    const QDateTime local = QDateTime::fromSecsSinceEpoch(view.date->time.time_since_epoch().count());
    return QLocale().toString(local, QLocale::ShortFormat);
}

MessagePane::MessagePane(QWidget* parent)
    : QWidget(parent),
      header_(Named(new QLabel, "headerBlock")),
      body_(Viewer("body")),
      complete_(Viewer("complete")),
      viewer_(Named(new QTabWidget, "viewer")),
      attachments_(Named(new QTreeWidget, "attachments")),
      openAttachment_(Named(new QPushButton(tr("&Open")), "openAttachment")),
      saveAttachment_(Named(new QPushButton(tr("Sa&ve attachment...")), "saveAttachment")) {
    // What a message says of itself is shown as text, never as markup or links.
    header_->setTextFormat(Qt::RichText);
    header_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header_->setWordWrap(true);
    header_->setOpenExternalLinks(false);

    attachments_->setColumnCount(3);
    attachments_->setHeaderLabels({tr("Name"), tr("Type"), tr("Size")});
    attachments_->setRootIsDecorated(false);
    openAttachment_->setEnabled(false);
    saveAttachment_->setEnabled(false);
    auto* files = new QWidget;
    auto* filesLayout = new QVBoxLayout(files);
    filesLayout->addWidget(attachments_, 1);
    auto* fileButtons = new QHBoxLayout;
    fileButtons->addWidget(openAttachment_);
    fileButtons->addWidget(saveAttachment_);
    fileButtons->addStretch();
    filesLayout->addLayout(fileButtons);

    auto* message = new QWidget;
    auto* messageLayout = new QVBoxLayout(message);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    messageLayout->addWidget(header_);
    messageLayout->addWidget(body_, 1);
    // The order of the tabs matters: Show and Clear set the title of tab 1, which must stay the
    // attachments.
    viewer_->addTab(message, tr("Message"));
    viewer_->addTab(files, tr("Attachments"));
    viewer_->addTab(complete_, tr("Complete text"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(viewer_);

    connect(saveAttachment_, &QPushButton::clicked, this, &MessagePane::SaveAttachment);
    connect(openAttachment_, &QPushButton::clicked, this, &MessagePane::OpenAttachment);
    // Activating a row saves the file; opening it takes the button, which is off for what would
    // run.
    connect(attachments_, &QTreeWidget::itemActivated, this, &MessagePane::SaveAttachment);
    // The buttons are turned on only here. With no current row both go off; a file such as
    // "setup.sh" leaves Save on and Open off.
    connect(attachments_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        const tessaline::Attachment* chosen = item ? SelectedAttachment() : nullptr;
        saveAttachment_->setEnabled(chosen != nullptr);
        openAttachment_->setEnabled(chosen != nullptr && !RunsWhenOpened(*chosen));
    });
    Clear();
}

// Takes the message over and keeps it, since the save and open handlers later read the attachment
// bytes from view_. The tab the user is on is left as it is.
void MessagePane::Show(tessaline::MessageView view, const QString& complete) {
    view_ = std::move(view);
    hasMessage_ = true;
    header_->setText(HeaderBlock(view_));
    header_->show();
    body_->setPlainText(QString::fromStdString(view_.text));
    complete_->setPlainText(complete);
    attachments_->clear();
    // Rows are added in the order of view_.attachments and the list is not sorted;
    // SelectedAttachment depends on both.
    for (const tessaline::Attachment& attachment : view_.attachments) {
        auto* item = new QTreeWidgetItem({QString::fromStdString(attachment.fileName),
                                          QString::fromStdString(attachment.contentType),
                                          QLocale().formattedDataSize(static_cast<qint64>(attachment.Size()))});
        item->setData(2, Qt::ToolTipRole, tr("%n bytes", nullptr, static_cast<int>(attachment.Size())));
        attachments_->addTopLevelItem(item);
    }
    const int files = static_cast<int>(view_.attachments.size());
    viewer_->setTabText(1, files == 0 ? tr("Attachments") : tr("Attachments (%1)").arg(files));
    // Selecting the first row sets off currentItemChanged, which enables the buttons that fit the
    // file.
    if (files > 0) attachments_->setCurrentItem(attachments_->topLevelItem(0));
}

// Clear comes first so that HasMessage is false and no attachment of the message shown before can
// still be saved. An empty header hides the label instead of leaving a blank line.
void MessagePane::ShowNote(const QString& header, const QString& text) {
    Clear();
    header_->setText(QStringLiteral("<b>%1</b>").arg(Escaped(header)));
    header_->setVisible(!header.isEmpty());
    body_->setPlainText(text);
}

void MessagePane::Clear() {
    view_ = {};
    hasMessage_ = false;
    header_->clear();
    header_->hide();
    body_->clear();
    complete_->clear();
    attachments_->clear();
    viewer_->setTabText(1, tr("Attachments"));
    openAttachment_->setEnabled(false);
    saveAttachment_->setEnabled(false);
}

// The pointer goes into view_, so it holds only until Show, ShowNote or Clear replaces the
// message. With no current row the index is -1 and the result is null.
const tessaline::Attachment* MessagePane::SelectedAttachment() const {
    const int file = attachments_->indexOfTopLevelItem(attachments_->currentItem());
    if (file < 0 || static_cast<std::size_t>(file) >= view_.attachments.size()) return nullptr;
    return &view_.attachments[static_cast<std::size_t>(file)];
}

// Saves the selected attachment where the user says. The file dialog asks before it replaces a
// file; the file is written whole or not at all.
void MessagePane::SaveAttachment() {
    const tessaline::Attachment* attachment = SelectedAttachment();
    if (!attachment) return;
    const QString path = QFileDialog::getSaveFileName(this, tr("Save attachment"), SuggestedName(*attachment));
    if (path.isEmpty()) return;
    QSaveFile out(path);
    const auto size = static_cast<qint64>(attachment->bytes.size());
    // Commit is reached only when the file opened and took the full size. If an earlier step
    // fails, QSaveFile drops its temporary file and a file already at that path stays as it was.
    const bool saved = out.open(QIODevice::WriteOnly) && out.write(attachment->bytes.data(), size) == size && out.commit();
    if (!report_) return;
    if (saved) {
        report_(tr("Saved %1").arg(QDir::toNativeSeparators(path)), false);
    } else {
        report_(tr("Not saved: %1").arg(out.errorString()), true);
    }
}

// Opens the attachment with the program the desktop has for its type, from a copy only the user
// can read, in a folder of its own that goes when the program ends. A file the system would run
// is never opened from here: it can only be saved.
void MessagePane::OpenAttachment() {
    const tessaline::Attachment* attachment = SelectedAttachment();
    if (!attachment || RunsWhenOpened(*attachment)) return;
    // One folder serves the whole run, made at the first opening and removed with its contents
    // when statics are destroyed. It must outlive this call, because the other program may read
    // the copy long after openUrl returns.
    static std::unique_ptr<QTemporaryDir> folder;
    if (!folder || !folder->isValid())
        folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tessaline-open-XXXXXX"));
    QSaveFile out(folder->filePath(SuggestedName(*attachment)));
    const auto size = static_cast<qint64>(attachment->bytes.size());
    const bool written = folder->isValid() && out.open(QIODevice::WriteOnly) &&
                         out.write(attachment->bytes.data(), size) == size && out.commit();
    if (!written) {
        if (report_) report_(tr("Not opened: %1").arg(out.errorString()), true);
        return;
    }
    QFile::setPermissions(out.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(out.fileName())) && report_)
        report_(tr("Not opened: the desktop has no program for %1").arg(QString::fromStdString(attachment->contentType)), true);
}

}  // namespace tessaline::desktop
