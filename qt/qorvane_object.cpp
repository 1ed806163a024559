/*
 * Presents one control to Qt as an object with change signals. Setters and slots write to or call
 * ctl_ directly, and Sync then compares the control with the seen… copies and emits a signal for
 * each difference. Changes made by the control's own network handlers take the same way:
 * LoopBridge emits dispatched after running them, and a queued connection brings that to Sync.
 * Slots run by Sync may delete the object, so code that goes on after a signal or a control method
 * has to test a QPointer guard before touching members.
 */
#include <tessaline/qt/qorvane_object.hpp>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringDecoder>
#include <QWidget>

#include <tessaline/qt/loop_bridge.hpp>

namespace tessaline::qt {
namespace {

using TextField = std::string tessaline::Qorvane::*;
using Signal = void (QorvaneObject::*)();

// Ties a text member of the control to the signal that announces its change, so that Sync can
// treat the text properties in one loop.
struct TextProperty {
    TextField field;
    Signal changed;
};

// A row's position is also its index in seenText_ and in Sync's textChanged, both sized 9. A row
// added or removed here needs both sizes changed with it.
constexpr TextProperty kTextFields[] = {
    {&Qorvane::LocalEmailAddress, &QorvaneObject::LocalEmailAddressChanged},
    {&Qorvane::RemoteEmailAddress, &QorvaneObject::RemoteEmailAddressChanged},
    {&Qorvane::LocalPassword, &QorvaneObject::LocalPasswordChanged},
    {&Qorvane::recDate, &QorvaneObject::recDateChanged},
    {&Qorvane::recFrom, &QorvaneObject::recFromChanged},
    {&Qorvane::recSubject, &QorvaneObject::recSubjectChanged},
    {&Qorvane::recMessage, &QorvaneObject::recMessageChanged},
    {&Qorvane::sendSubject, &QorvaneObject::sendSubjectChanged},
    {&Qorvane::sendMessage, &QorvaneObject::sendMessageChanged},
};

// Stateless makes a sequence cut off at the end count as an error too, instead of being held back
// for a next call. The bytes C3 A9 decode to é; a lone E9 is not valid UTF-8, so the whole text is
// read again as Latin-1, which also gives é.
QString FromBytes(const std::string& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError()) return text;
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Not the inverse of FromBytes for Latin-1 text: a byte E9 read as é is written back as C3 A9.
std::string ToBytes(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

QorvaneObject::QorvaneObject(QObject* parent) : QorvaneObject(tessaline::Options{}, parent) {}

// WithQt runs before ctl_ exists, so it may store the pointer to this object in callbacks but must
// not use the control through it. Construction throws std::logic_error when the thread has no Qt
// event dispatcher, as LoopBridge needs one.
QorvaneObject::QorvaneObject(tessaline::Options options, QObject* parent)
    : QObject(parent), ctl_(WithQt(std::move(options), this)) {
    // Signals go out from Qt's loop, never from inside the control's handlers, so a slot may
    // call the control again, open a dialog or delete this object.
    connect(&LoopBridge::ForThisThread(), &LoopBridge::dispatched, this, &QorvaneObject::Sync, Qt::QueuedConnection);
    // Takes the control's starting texts as already seen; otherwise the first Sync would announce
    // any that are not empty as changes.
    for (std::size_t i = 0; i < seenText_.size(); ++i) seenText_[i] = ctl_.*kTextFields[i].field;
}

QorvaneObject::~QorvaneObject() = default;

tessaline::Options QorvaneObject::WithQt(tessaline::Options options, QorvaneObject* self) {
    if (!options.hostWait) options.hostWait = LoopBridge::HostWait();
    if (!options.warning) options.warning = [self](const std::string& text) { self->ShowWarning(text); };
    // The host's callback is moved into the new one before options.progress is replaced, so both
    // are served. The signal is queued with self as its context, and Qt drops the pending call if
    // the object is destroyed first.
    options.progress = [self, hostProgress = std::move(options.progress)](const Progress& p) {
        QMetaObject::invokeMethod(
            self, [self, p] { emit self->progress(p.message, p.messages, static_cast<qulonglong>(p.bytes)); },
            Qt::QueuedConnection);
        // Runs at once, inside the control's handler, and so before the queued signal for the same
        // step.
        if (hostProgress) hostProgress(p);
    };
    return options;
}

// Modal, with the warning icon, one OK button and the text; the title is left to the platform.
// The box lives on the heap: its window may be deleted while it is open (by a timer or a network
// event during exec), and Qt then deletes the box with it; the guard sees that.
void QorvaneObject::ShowWarning(const std::string& text) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        emit warningRaised(FromBytes(text));
        return;
    }
    // Climbs the parent chain to the nearest widget, as the direct parent may be a plain QObject.
    // The box is modal to that widget's window, or has no parent when no widget is found.
    QWidget* owner = nullptr;
    for (QObject* o = parent(); o && !owner; o = o->parent()) owner = qobject_cast<QWidget*>(o);
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, QString(), FromBytes(text), QMessageBox::Ok, owner ? owner->window() : nullptr);
    box->exec();
    delete box.data();  // null when its window took it along
}

QString QorvaneObject::LocalEmailAddress() const { return FromBytes(ctl_.LocalEmailAddress); }
QString QorvaneObject::RemoteEmailAddress() const { return FromBytes(ctl_.RemoteEmailAddress); }
QString QorvaneObject::LocalPassword() const { return FromBytes(ctl_.LocalPassword); }
int QorvaneObject::recNumMess() const { return ctl_.recNumMess; }
QString QorvaneObject::recDate() const { return FromBytes(ctl_.recDate); }
QString QorvaneObject::recFrom() const { return FromBytes(ctl_.recFrom); }
QString QorvaneObject::recSubject() const { return FromBytes(ctl_.recSubject); }
QString QorvaneObject::recMessage() const { return FromBytes(ctl_.recMessage); }
// An invalid QVariant stands for the control's empty variant, which keeps it apart from a text;
// setRecCompleteMessage maps it back.
QVariant QorvaneObject::recCompleteMessage() const {
    return ctl_.recCompleteMessage.IsEmpty() ? QVariant() : QVariant(FromBytes(ctl_.recCompleteMessage.String()));
}
QString QorvaneObject::sendSubject() const { return FromBytes(ctl_.sendSubject); }
QString QorvaneObject::sendMessage() const { return FromBytes(ctl_.sendMessage); }
bool QorvaneObject::FlgBusy() const { return ctl_.FlgBusy.IsTrue(); }
bool QorvaneObject::FlgDelete() const { return ctl_.FlgDelete.IsTrue(); }

// Sync emits only on a difference, so storing the same text again is silent, which also ends a
// two-way binding's round trip. It comes last because a slot may delete this object.
void QorvaneObject::StoreText(TextField field, const QString& value) {
    ctl_.*field = ToBytes(value);
    Sync();
}

void QorvaneObject::setLocalEmailAddress(const QString& value) { StoreText(&Qorvane::LocalEmailAddress, value); }
void QorvaneObject::setRemoteEmailAddress(const QString& value) { StoreText(&Qorvane::RemoteEmailAddress, value); }
void QorvaneObject::setLocalPassword(const QString& value) { StoreText(&Qorvane::LocalPassword, value); }
void QorvaneObject::setRecDate(const QString& value) { StoreText(&Qorvane::recDate, value); }
void QorvaneObject::setRecFrom(const QString& value) { StoreText(&Qorvane::recFrom, value); }
void QorvaneObject::setRecSubject(const QString& value) { StoreText(&Qorvane::recSubject, value); }
void QorvaneObject::setRecMessage(const QString& value) { StoreText(&Qorvane::recMessage, value); }
void QorvaneObject::setSendSubject(const QString& value) { StoreText(&Qorvane::sendSubject, value); }
void QorvaneObject::setSendMessage(const QString& value) { StoreText(&Qorvane::sendMessage, value); }

// The 16-bit property keeps the low 16 bits, as an automation Integer would.
void QorvaneObject::setRecNumMess(int value) {
    // 70000 is stored as 4464 (70000 - 65536), whereas SetMessNum refuses such a number.
    ctl_.recNumMess = static_cast<Integer>(value);
    Sync();
}

// Only an invalid QVariant clears the variant. A valid value that has no text form is stored as an
// empty text.
void QorvaneObject::setRecCompleteMessage(const QVariant& value) {
    if (value.isValid())
        ctl_.recCompleteMessage = ToBytes(value.toString());
    else
        ctl_.recCompleteMessage.Clear();
    Sync();
}

void QorvaneObject::setFlgBusy(bool value) {
    ctl_.FlgBusy = value;
    Sync();
}

void QorvaneObject::setFlgDelete(bool value) {
    ctl_.FlgDelete = value;
    Sync();
}

// The object may go while the method runs (a slot inside GetMail's wait deletes it): nothing is
// touched then.
template <typename Method>
bool QorvaneObject::Call(Method method) {
    // The guard is a local because this object's members cannot be read once it is gone. Only
    // tessaline::Error becomes a false result; other exceptions pass through to the caller.
    QPointer<QorvaneObject> alive(this);
    try {
        method();
    } catch (const tessaline::Error& e) {
        if (!alive) return false;
        Sync();
        emit failed(e.code().value(), FromBytes(e.what()));
        return false;
    }
    if (!alive) return false;  // deleted meanwhile: nothing to report to, and nothing done for it
    Sync();
    return true;
}

bool QorvaneObject::SendMail() {
    QPointer<QorvaneObject> alive(this);
    // Set before the call, so that the Sync inside Call already reports a send that is over by the
    // time the control's method returns.
    sendWatched_ = true;
    const bool started = Call([this] { ctl_.SendMail(); });
    // A send that never started must not be announced by a later Sync. The member is written only
    // if the object survived the call.
    if (!started && alive) sendWatched_ = false;
    return started;
}

// With Qt's loop as the wait, queued dispatched signals are delivered during the call, so Sync
// announces property changes before it returns.
bool QorvaneObject::GetMail() {
    return Call([this] { ctl_.GetMail(); });
}

bool QorvaneObject::SetMessNum(int messageNum) {
    return Call([this, messageNum] {
        // Checked inside the callable so that the error goes through Call and comes out as failed.
        // Without the check, 40000 would be narrowed to -25536 and passed on as another number.
        if (messageNum < INT16_MIN || messageNum > INT16_MAX)
            throw tessaline::Error(tessaline::Errc::overflow,
                                   "message number " + std::to_string(messageNum) + " is beyond the 16-bit range");
        Integer n = static_cast<Integer>(messageNum);
        ctl_.SetMessNum(n);
    });
}

// The seen copies are updated before the first signal, so a slot that sets a property and thereby
// re-enters Sync does not announce the same changes twice.
void QorvaneObject::Sync() {
    QPointer<QorvaneObject> alive(this);
    // Every value is looked at before any signal goes out, as a slot may change them again.
    std::array<bool, 9> textChanged{};
    for (std::size_t i = 0; i < seenText_.size(); ++i) {
        const std::string& now = ctl_.*kTextFields[i].field;
        textChanged[i] = now != seenText_[i];
        if (textChanged[i]) seenText_[i] = now;
    }
    // exchange stores the new value and returns the old one: going from 0 to 3 compares 0 with 3
    // and signals, and the next look compares 3 with 3.
    const bool countChanged = std::exchange(seenCount_, ctl_.recNumMess) != ctl_.recNumMess;
    const bool completeChanged = !(seenComplete_ == ctl_.recCompleteMessage);
    if (completeChanged) seenComplete_ = ctl_.recCompleteMessage;
    // The raw values are compared, not the bool that the property reads.
    const bool busyChanged = std::exchange(seenBusy_, ctl_.FlgBusy.Raw()) != ctl_.FlgBusy.Raw();
    const bool deleteChanged = std::exchange(seenDelete_, ctl_.FlgDelete.Raw()) != ctl_.FlgDelete.Raw();
    const SendOutcome& outcome = ctl_.LastSendOutcome();
    const bool sendEnded = sendWatched_ && outcome.state != SendOutcome::State::in_progress;
    SendResult result;
    if (sendEnded) {
        // Ends the watch, so one SendMail gives at most one sendFinished. The outcome is copied
        // into result here because a slot run below may start another send.
        sendWatched_ = false;
        result.sent = outcome.Sent();
        result.message = FromBytes(outcome.message);
        result.code = outcome.code.value();
        result.serverReply = FromBytes(outcome.serverReply);
    }

    // The guard is tested again for each signal, as the slot of the one before may have deleted
    // the object.
    auto send = [&](bool changed, Signal signal) {
        if (changed && alive) emit(this->*signal)();
    };
    for (std::size_t i = 0; i < seenText_.size(); ++i) send(textChanged[i], kTextFields[i].changed);
    send(countChanged, &QorvaneObject::recNumMessChanged);
    send(completeChanged, &QorvaneObject::recCompleteMessageChanged);
    send(busyChanged, &QorvaneObject::FlgBusyChanged);
    send(deleteChanged, &QorvaneObject::FlgDeleteChanged);
    if (sendEnded && alive) emit sendFinished(result);
}

}  // namespace tessaline::qt
