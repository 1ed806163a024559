#pragma once
// The desktop host's window: the control on a form, with the fields it sends, the mail it got
// and the state of both.

#include <QMainWindow>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace tessaline::qt {
class QorvaneObject;
class SendResult;
}

namespace tessaline::desktop {

class DesktopWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit DesktopWindow(tessaline::qt::QorvaneObject& control, QWidget* parent = nullptr);

private:
    void Send();
    void Get();
    void SendEnded(const tessaline::qt::SendResult& outcome);
    void ShowMessage(int number);
    void ListMessages();
    void CopyFieldsToControl();

    tessaline::qt::QorvaneObject& ctl_;
    QLineEdit* address_;
    QLineEdit* password_;
    QLineEdit* recipient_;
    QLineEdit* subject_;
    QPlainTextEdit* text_;
    QPushButton* send_;
    QPushButton* get_;
    QCheckBox* delete_;
    QTreeWidget* messages_;
    QPlainTextEdit* body_;
    QPlainTextEdit* complete_;
    QProgressBar* progress_;
};

}  // namespace tessaline::desktop
