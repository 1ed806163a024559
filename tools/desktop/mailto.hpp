#pragma once
// A mailto: link (RFC 6068), as the desktop hands one to the program that handles mail: the
// message it begins (recipients, subject, text). Only those fields are taken: a link from a web
// page must not attach files or add headers of its choosing, and nothing is sent until the user
// presses Send.

#include <QString>

#include <optional>

#include "reply.hpp"

namespace tessaline::desktop {

// The message the link begins; nothing where it is no mailto: link or names an address that is
// no address.
std::optional<Composed> MailtoDraft(const QString& link);

}  // namespace tessaline::desktop
