#pragma once
// SMTP AUTH's exchange is the SASL session every protocol shares (sasl/session.hpp): the
// mechanism chosen from EHLO's AUTH line, the lines of the exchange (334's challenges), and the
// mask that keeps the credential out of everything the conversation shows.

#include "sasl/session.hpp"

namespace tessaline::smtp {

using SmtpAuth = sasl::Session;

}  // namespace tessaline::smtp
