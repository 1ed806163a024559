#pragma once
// The parts of the envelope that the options add: the name to greet with, addresses in Unicode
// (as they are, for a server that takes SMTPUTF8, or with their domains in A-labels), and the
// parameters that ask for delivery status notifications.

#include <optional>
#include <string>
#include <string_view>

#include <tessaline/options.hpp>

namespace tessaline::smtp {

bool IsAscii(std::string_view text);

// Valid UTF-8 without a control character (C0, DEL or C1): what an address in Unicode may hold.
bool IsCleanUtf8(std::string_view text);

// A name to greet with: a host name, or an address literal ("[192.0.2.1]", "[IPv6:...]").
bool IsHeloName(std::string_view name);

// An address as a server without SMTPUTF8 takes it: an ASCII address as it is, a domain in
// Unicode in its A-labels. Empty `address` and the reason where it cannot go (a local part that
// is not ASCII, a domain IDNA refuses).
struct AsciiAddress {
    std::string address;
    std::string problem;
};
AsciiAddress ToAsciiAddress(std::string_view address);

// The domain in its A-labels where it is not ASCII; nothing where IDNA refuses it.
std::optional<std::string> ToALabels(std::string_view domain);

// Whether the options' DSN request holds together; the reason where it does not.
std::string DsnProblem(const Options::Dsn& dsn);

// The parameters of MAIL FROM (" RET=HDRS ENVID=...") and of one RCPT TO (" NOTIFY=...
// ORCPT=..."), each with its leading blank; empty where the request has none. utf8: SMTPUTF8 is
// in use, so an address that is not ASCII goes into ORCPT as utf-8 rather than rfc822.
std::string DsnMailParameters(const Options::Dsn& dsn);
std::string DsnRecipientParameters(const Options::Dsn& dsn, std::string_view recipient, bool utf8);

// xtext: "+" and "=" and every byte outside "!" to "~" as "+" and two hex digits.
std::string Xtext(std::string_view text);

}  // namespace tessaline::smtp
