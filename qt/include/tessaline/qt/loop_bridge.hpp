#pragma once
// Serves the calling thread's Tessaline loop from Qt's event loop on the same thread: a
// QSocketNotifier on the loop's descriptor dispatches its socket events, time-outs and completions
// from other threads, and the event dispatcher's aboutToBlock dispatches what host code queued
// just before Qt sleeps. No timer, no second thread.

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace tessaline::qt {

class LoopBridge final : public QObject {
    Q_OBJECT

public:
    // The calling thread's bridge, made on first use; it goes with the thread's QCoreApplication
    // (or, on another thread, when that QThread finishes). The thread needs a Qt event loop.
    static LoopBridge& ForThisThread();

    // For Options::hostWait: a blocking method (GetMail) waits in Qt's loop, so that the window
    // paints, timers fire and input arrives while it runs. Nested: disable whatever would
    // re-enter the method.
    static std::function<void()> HostWait();

signals:
    // The loop ran handlers: a control's properties may have changed.
    void dispatched();

private:
    explicit LoopBridge(QObject* parent);
    void Dispatch(bool beforeSleep);

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tessaline::qt
