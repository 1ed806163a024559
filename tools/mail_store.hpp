#pragma once
// get's local store (--maildir, --mbox, --mda) and the account's state, from the command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <tessaline/delivery.hpp>
#include <tessaline/options.hpp>

namespace tessaline::hosts {

// Where --maildir, --mbox or --mda put the mail, and what to say of it.
struct MailStore {
    DeliveryTarget target;
    std::string description;  // "the Maildir DIR", ...
};

// The store the words ask for (at most one of them; `limit` bounds a delivery agent and the wait
// for an mbox's lock). Nothing
// when none is asked for. Throws std::invalid_argument with a message for the user.
std::optional<MailStore> StoreOf(const std::string& maildir, const std::string& mbox, const std::string& mda,
                                 std::chrono::milliseconds limit);

// "N", "NK" or "NM": bytes, kibibytes or mebibytes, from 1 byte. Throws std::invalid_argument.
std::uint64_t MaxSize(const std::string& text);

// "N" days, a whole number from 0 to 36500. Throws std::invalid_argument.
std::chrono::seconds KeepDays(const std::string& text);

}  // namespace tessaline::hosts
