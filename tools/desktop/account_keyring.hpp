#pragma once
// An account's password in the Secret Service, through libsecret, apart from Qt (whose `signals`
// macro the GLib headers do not survive), loaded by the first call. Every call fails softly where
// no keyring is reachable, or libsecret cannot be loaded or was not built in.

#include <optional>
#include <string>

namespace tessaline::desktop::keyring {

// "" when the keyring took it, else why not. `address` only labels the item.
std::string StorePassword(const std::string& id, const std::string& address, const std::string& password);
// The password kept for the account's id; nothing where none is or the keyring is locked.
std::optional<std::string> LookupPassword(const std::string& id);
void ClearPassword(const std::string& id);

}  // namespace tessaline::desktop::keyring
