#pragma once
// The control as a QObject, for Qt Widgets and QML: a property for each of the control's 13
// properties with a change signal, its three methods as invokable slots, the end of a send and
// the progress of a retrieval as signals, and the warning as a modal QMessageBox. The control's
// events are served by Qt's loop (LoopBridge); GetMail waits in it, so the window keeps painting.
//
// Text goes to the control as UTF-8; text from the control is read as UTF-8 where it is valid
// and as Latin-1 (one character a byte) where it is not.

#include <QObject>
#include <QString>
#include <QVariant>

#include <array>
#include <string>

#include <tessaline/qorvane.hpp>

namespace tessaline::qt {

// How a send ended, for sendFinished.
class SendResult {
    Q_GADGET
    Q_PROPERTY(bool sent MEMBER sent)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(int code MEMBER code)
    Q_PROPERTY(QString serverReply MEMBER serverReply)

public:
    bool sent = false;
    QString message;      // what happened, for people
    int code = 0;         // the failure's tessaline::Errc value; 0 when sent
    QString serverReply;  // the reply that refused the message, where a server refused it
};

class QorvaneObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString LocalEmailAddress READ LocalEmailAddress WRITE setLocalEmailAddress NOTIFY LocalEmailAddressChanged)
    Q_PROPERTY(QString RemoteEmailAddress READ RemoteEmailAddress WRITE setRemoteEmailAddress NOTIFY RemoteEmailAddressChanged)
    Q_PROPERTY(QString LocalPassword READ LocalPassword WRITE setLocalPassword NOTIFY LocalPasswordChanged)
    Q_PROPERTY(int recNumMess READ recNumMess WRITE setRecNumMess NOTIFY recNumMessChanged)
    Q_PROPERTY(QString recDate READ recDate WRITE setRecDate NOTIFY recDateChanged)
    Q_PROPERTY(QString recFrom READ recFrom WRITE setRecFrom NOTIFY recFromChanged)
    Q_PROPERTY(QString recSubject READ recSubject WRITE setRecSubject NOTIFY recSubjectChanged)
    Q_PROPERTY(QString recMessage READ recMessage WRITE setRecMessage NOTIFY recMessageChanged)
    Q_PROPERTY(QVariant recCompleteMessage READ recCompleteMessage WRITE setRecCompleteMessage NOTIFY recCompleteMessageChanged)
    Q_PROPERTY(QString sendSubject READ sendSubject WRITE setSendSubject NOTIFY sendSubjectChanged)
    Q_PROPERTY(QString sendMessage READ sendMessage WRITE setSendMessage NOTIFY sendMessageChanged)
    Q_PROPERTY(bool FlgBusy READ FlgBusy WRITE setFlgBusy NOTIFY FlgBusyChanged)
    Q_PROPERTY(bool FlgDelete READ FlgDelete WRITE setFlgDelete NOTIFY FlgDeleteChanged)

public:
    explicit QorvaneObject(QObject* parent = nullptr);
    // options.warning, options.hostWait: where empty, the message box and Qt's loop. A progress
    // callback of the host's is called as well as the signal.
    explicit QorvaneObject(tessaline::Options options, QObject* parent = nullptr);
    ~QorvaneObject() override;

    QString LocalEmailAddress() const;
    QString RemoteEmailAddress() const;
    QString LocalPassword() const;
    int recNumMess() const;
    QString recDate() const;
    QString recFrom() const;
    QString recSubject() const;
    QString recMessage() const;
    QVariant recCompleteMessage() const;  // invalid while the control's variant is empty
    QString sendSubject() const;
    QString sendMessage() const;
    bool FlgBusy() const;
    bool FlgDelete() const;

    void setLocalEmailAddress(const QString& value);
    void setRemoteEmailAddress(const QString& value);
    void setLocalPassword(const QString& value);
    void setRecNumMess(int value);
    void setRecDate(const QString& value);
    void setRecFrom(const QString& value);
    void setRecSubject(const QString& value);
    void setRecMessage(const QString& value);
    void setRecCompleteMessage(const QVariant& value);
    void setSendSubject(const QString& value);
    void setSendMessage(const QString& value);
    void setFlgBusy(bool value);
    void setFlgDelete(bool value);

    // The control itself, for what the properties do not carry (LastSendOutcome, say).
    tessaline::Qorvane& control() noexcept { return ctl_; }

public slots:
    // Each returns false, and emits failed, where the control's method failed; each returns
    // false, with no signal, where the object was deleted while the method ran.
    bool SendMail();
    bool GetMail();  // returns when the retrieval is over; Qt's loop runs meanwhile
    bool SetMessNum(int messageNum);

signals:
    void LocalEmailAddressChanged();
    void RemoteEmailAddressChanged();
    void LocalPasswordChanged();
    void recNumMessChanged();
    void recDateChanged();
    void recFromChanged();
    void recSubjectChanged();
    void recMessageChanged();
    void recCompleteMessageChanged();
    void sendSubjectChanged();
    void sendMessageChanged();
    void FlgBusyChanged();
    void FlgDeleteChanged();

    // A send started by SendMail has ended: taken by the server, refused, failed or warned about.
    void sendFinished(const tessaline::qt::SendResult& outcome);
    // A retrieval's progress, as it downloads message `message` of `messages`.
    void progress(int message, int messages, qulonglong bytes);
    // A method failed: the tessaline::Errc value and the message, which never holds the password.
    void failed(int code, const QString& message);
    // Without a QApplication (QML on a QGuiApplication) there is no message box: the warning
    // comes as this signal instead.
    void warningRaised(const QString& text);

private:
    static tessaline::Options WithQt(tessaline::Options options, QorvaneObject* self);
    void ShowWarning(const std::string& text);
    void StoreText(std::string tessaline::Qorvane::*field, const QString& value);
    template <typename Method>
    bool Call(Method method);
    // Emits a change signal for each property that changed since the last look, and the end of
    // a send once it has come.
    void Sync();

    tessaline::Qorvane ctl_;
    std::array<std::string, 9> seenText_;  // in the order of kTextFields
    Integer seenCount_ = 0;
    tessaline::Variant seenComplete_;
    std::int16_t seenBusy_ = 0;
    std::int16_t seenDelete_ = 0;
    bool sendWatched_ = false;
};

}  // namespace tessaline::qt
