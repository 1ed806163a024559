#pragma once
// Where a sign-in's refresh token is kept, per account (issuer + client id + address): in the
// Secret Service keyring (GNOME Keyring, KWallet) through libsecret where one is reachable,
// otherwise in a file of its own under $XDG_STATE_HOME/tessaline/ (else ~/.local/state/):
// mode 0600 from the moment it exists, in a folder of mode 0700, replaced in one step. The file
// is not encrypted; Save says where the token went so that the host can warn about that.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/private_file.hpp"

namespace tessaline::oauth2 {

struct Account {
    std::string issuer;
    std::string clientId;
    std::string address;
    bool operator==(const Account&) const = default;
};

// What a refresh needs besides the token: the scope asked for, the authorities that the
// issuer's certificate is checked against (empty: the system's), and the client secret where
// the provider gave the app one (Google's desktop apps: configuration, not a secret of the
// user's, but never shown).
struct SignIn {
    Account account;
    std::string scope;
    std::string caFile;
    std::string clientSecret;
};

enum class Kept { keyring, file };

// A lock on one account's sign-in, held by one process of the user at a time (flock on a file
// beside the token files), so that two processes never refresh with the same refresh token: a
// server that rotates it takes the second use as theft and ends the sign-in. Released when
// destroyed; holds nothing where the store has no folder.
class SignInLock {
public:
    SignInLock() = default;
    explicit SignInLock(int fd) : fd_(fd) {}
    SignInLock(SignInLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SignInLock& operator=(SignInLock&& other) noexcept;
    SignInLock(const SignInLock&) = delete;
    SignInLock& operator=(const SignInLock&) = delete;
    ~SignInLock();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The private files and the state folder the hosts share.
using files::UserStateFolder;
using files::WritePrivateFile;

class TokenStore {
public:
    // Files go into `folder`; `keyring`: try the Secret Service first.
    TokenStore(std::filesystem::path folder, bool keyring);
    // The user's store: UserStateFolder() and the keyring where libsecret was built in.
    static TokenStore ForUser();

    // Keeps the refresh token for the sign-in, in place of any before it. Throws Failure where
    // neither the keyring nor the file takes it.
    Kept Save(const SignIn& signIn, const std::string& refreshToken);
    // The refresh token kept for the account, if any. A file wins over the keyring: a file is
    // written only where the keyring refused (and removed whenever the keyring takes a token),
    // so where both hold one, the file's is the newer. Throws Failure where the keyring holds
    // the only one but is locked: that is no missing sign-in, and signing in again would not
    // mend it.
    std::optional<std::string> RefreshToken(const Account& account);
    // Every copy kept for the account (the file's, then the keyring's where it differs), for a
    // sign-out that revokes them all; throws where the keyring holds one but is locked.
    std::vector<std::string> RefreshTokens(const Account& account);
    // The sign-ins kept for the address (from the keyring and the files).
    std::vector<SignIn> Find(const std::string& address);
    // Forgets the account's token everywhere; false where there was none.
    bool Remove(const Account& account);

    // The file that holds the account's token where no keyring takes it.
    std::filesystem::path FileFor(const Account& account) const;
    // Takes the account's lock, waiting for another process that holds it for `wait` at most
    // (and never past `stop` turning true: Cancelled); Failure where it stays held or cannot be
    // made.
    SignInLock Lock(const Account& account, std::chrono::milliseconds wait, const std::atomic<bool>* stop = nullptr) const;
    // Why the keyring was not used by the last Save that went to the file.
    const std::string& KeyringProblem() const { return keyringProblem_; }

private:
    std::filesystem::path folder_;
    bool keyring_;
    std::string keyringProblem_;
};

}  // namespace tessaline::oauth2
