#pragma once
// Desktop notifications (the freedesktop notification service on the session bus): "3 new
// messages" while the window is not in front. Where no such service runs, nothing is shown and
// nothing fails.

#include <QString>

namespace tessaline::desktop {

// Asks the notification service to show `summary` and `body`; false where none answered.
bool Notify(const QString& summary, const QString& body);

}  // namespace tessaline::desktop
