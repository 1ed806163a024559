#pragma once
// The Secret Service side of the token store, through libsecret, which the first call loads.
// Every call fails softly (an empty answer and a reason) where no keyring is reachable, or
// libsecret cannot be loaded or was not built in.

#include <optional>
#include <string>
#include <vector>

#include "oauth2/token_store.hpp"

namespace tessaline::oauth2::keyring {

// "" when stored, else why not.
std::string Store(const SignIn& signIn, const std::string& refreshToken);

struct Looked {
    std::optional<std::string> token;
    // The keyring holds an item for the account but gave no secret: it is locked, and unlocking
    // it needs a prompt that no one answered. Apart from that, "no token" means none is there.
    bool withheld = false;
};
Looked Lookup(const Account& account);
std::vector<SignIn> Search(const std::string& address);
bool Clear(const Account& account);

}  // namespace tessaline::oauth2::keyring
