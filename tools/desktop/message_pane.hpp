#pragma once
// The message read: a block with who wrote it to whom and when (From, To, Cc, Date, Subject),
// the text (HTML as text, as the decoded view gives it), the attachments with Open and Save, and
// the complete text as it came on a tab of its own. Only the message shown is held.

#include <QString>
#include <QWidget>

#include <functional>

#include <tessaline/message_view.hpp>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace tessaline::desktop {

class MessagePane final : public QWidget {
    Q_OBJECT

public:
    explicit MessagePane(QWidget* parent = nullptr);

    // Shows the message; `complete` is its text as it came.
    void Show(tessaline::MessageView view, const QString& complete);
    // Shows a text without a message behind it (a queued draft, a message that could not be read).
    void ShowNote(const QString& header, const QString& text);
    void Clear();
    const tessaline::MessageView& Shown() const { return view_; }
    bool HasMessage() const { return hasMessage_; }

    // Where status messages go ("Saved ...", "Not saved: ...").
    using Report = std::function<void(const QString& text, bool error)>;
    void SetReport(Report report) { report_ = std::move(report); }

private:
    void SaveAttachment();
    void OpenAttachment();
    const tessaline::Attachment* SelectedAttachment() const;

    tessaline::MessageView view_;
    bool hasMessage_ = false;
    Report report_;
    QLabel* header_;
    QPlainTextEdit* body_;
    QPlainTextEdit* complete_;
    QTabWidget* viewer_;
    QTreeWidget* attachments_;
    QPushButton* openAttachment_;
    QPushButton* saveAttachment_;
};

// "Alice Müller <alice@example.test>", or the address alone.
QString MailboxShown(const tessaline::Mailbox& mailbox);
// The date in the reader's own time; a Date that is no date as it was written.
QString DateShown(const tessaline::MessageView& view);

}  // namespace tessaline::desktop
