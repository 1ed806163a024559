#pragma once
// Whether a log-in may cross the network in plain text: only to this machine (a loopback address,
// also where a route sends the name there), or where the user chose plain text for the account
// knowingly. A password or token read on the way is the account.

#include <QString>

#include "account.hpp"

namespace tessaline::desktop {

enum class Protocol { smtp, pop3 };

// Why the account may not log in to the protocol's server as it is set up; empty where it may.
QString PlainTextRefusal(const Account& account, Protocol protocol);

}  // namespace tessaline::desktop
