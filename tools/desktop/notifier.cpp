/*
 * Asks the notification service on the session bus to show one message and waits for its answer.
 * No bus, no service, an error or a late reply give false.
 */
#include "notifier.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace tessaline::desktop {

bool Notify(const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusInterface service(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                           QStringLiteral("org.freedesktop.Notifications"), bus);
    if (!service.isValid()) return false;
    // A short wait: a notification that cannot be shown at once is not worth holding the window.
    service.setTimeout(2000);
    // The 0 replaces no earlier notification and the -1 leaves the display time to the service;
    // the casts give D-Bus the argument types it expects.
    const QDBusReply<uint> reply =
        service.call(QStringLiteral("Notify"), QStringLiteral("Tessaline"), uint(0), QStringLiteral("tessaline-desktop"),
                     summary, body, QStringList(), QVariantMap{{QStringLiteral("category"), QStringLiteral("email.arrived")}},
                     int(-1));
    return reply.isValid();
}

}  // namespace tessaline::desktop
