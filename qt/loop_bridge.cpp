#include <tessaline/qt/loop_bridge.hpp>

#include <exception>
#include <stdexcept>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <tessaline/events.hpp>

namespace tessaline::qt {

LoopBridge& LoopBridge::ForThisThread() {
    thread_local QPointer<LoopBridge> bridge;
    if (bridge) return *bridge;
    QThread* thread = QThread::currentThread();
    if (!QAbstractEventDispatcher::instance(thread))
        throw std::logic_error("tessaline::qt::LoopBridge: the calling thread has no Qt event loop "
                               "(create the QApplication first)");
    QCoreApplication* app = QCoreApplication::instance();
    const bool appThread = app && app->thread() == thread;
    bridge = new LoopBridge(appThread ? app : nullptr);
    if (!appThread) {
        QObject::connect(thread, &QThread::finished, bridge.data(), [b = bridge.data()] { delete b; },
                         Qt::DirectConnection);
    }
    return *bridge;
}

std::function<void()> LoopBridge::HostWait() {
    ForThisThread();
    return [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); };
}

LoopBridge::LoopBridge(QObject* parent) : QObject(parent) {
    const int fd = tessaline::EventDescriptor();
    if (fd < 0) throw std::runtime_error("tessaline::qt::LoopBridge: the control's loop has no descriptor to watch");
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Dispatch(false); });
    connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
            [this] { Dispatch(true); });
}

void LoopBridge::Dispatch(bool beforeSleep) {
    std::size_t ran = 0;
    try {
        ran = tessaline::ProcessPendingEvents();
    } catch (const std::exception& e) {
        // Qt's loop cannot carry an exception: what host code threw from a callback ends here.
        qWarning("tessaline: a callback threw: %s", e.what());
        ran = 1;
    }
    if (ran == 0) return;
    // Handlers that ran just before Qt sleeps may have ended a wait (GetMail's) that sleeps in
    // Qt's loop: let that loop return instead of sleeping over it.
    if (beforeSleep) QAbstractEventDispatcher::instance(thread())->wakeUp();
    emit dispatched();
}

}  // namespace tessaline::qt
