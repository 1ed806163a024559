/*
 * Stores refresh tokens by account, in the keyring or in a JSON file, and supplies the lock that
 * keeps processes from working on one account together. A digest of the account names both its
 * token file and its lock file, so either is found from the account alone. Saving tries the
 * keyring before the file, and lookups go the other way round. None of the reading, saving or
 * removing takes the lock itself: a caller that reads a token, exchanges it and saves the new one
 * must hold the lock across all three. A file that does not parse counts as no sign-in, while a
 * failed write throws.
 */
#include "oauth2/token_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "oauth2/cancel.hpp"
#include "oauth2/failure.hpp"
#include "oauth2/keyring.hpp"

namespace tessaline::oauth2 {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
// In bytes; ReadRecord treats a larger file as holding no record, so a stray big file is never
// loaded into memory.
constexpr std::uintmax_t kLargestFile = 64 * 1024;
// Bounds the directory entries Find walks, counting those it skips.
constexpr int kMostFiles = 1000;

// Two lowercase digits a byte, high half first: 0x3A gives "3a".
std::string Hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

// A name for the account's file that holds no part of it (an issuer may be longer than a file
// name can be) and differs for every account: the first 128 bits of SHA-256 over the three.
std::string AccountDigest(const Account& account) {
    // The line breaks keep the fields apart, so that "ab" + "c" and "a" + "bc" hash differently.
    // Changing the order or the separator renames every token file and lock file, and sign-ins
    // already kept in files would no longer be found by account.
    const std::string key = account.issuer + '\n' + account.clientId + '\n' + account.address;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length check guarantees that the 16 bytes read below were really written.
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
        throw Failure(Failure::Kind::failed, "SHA-256 failed in OpenSSL");
    return Hex(digest, 16);
}

struct FileRecord {
    SignIn signIn;
    std::string refreshToken;
};

// Gives nullopt for a file that is missing, too large, not a JSON object or without a refresh
// token, so one bad file does not stop Find from listing the others.
std::optional<FileRecord> ReadRecord(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kLargestFile) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, malformed or empty text yields a discarded value, which the
    // is_object check then rejects.
    const Json record = Json::parse(text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    // A field that is absent or not a string reads as "", where a plain get would throw on the
    // wrong type.
    auto field = [&record](const char* name) {
        const auto found = record.find(name);
        return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // Filled by position, following the member order of Account and SignIn. All are strings, so
    // reordering those members would misplace values without a compile error.
    FileRecord read{{{field("issuer"), field("client_id"), field("address")}, field("scope"), field("ca_file"),
                     field("client_secret")},
                    field("refresh_token")};
    if (read.refreshToken.empty()) return std::nullopt;
    return read;
}

}  // namespace

TokenStore::TokenStore(fs::path folder, bool keyring) : folder_(std::move(folder)), keyring_(keyring) {}

TokenStore TokenStore::ForUser() {
#ifdef TESSALINE_OAUTH2_KEYRING
    return TokenStore(UserStateFolder(), true);
#else
    return TokenStore(UserStateFolder(), false);
#endif
}

fs::path TokenStore::FileFor(const Account& account) const {
    if (folder_.empty()) return {};
    return folder_ / ("oauth2-" + AccountDigest(account) + ".json");
}

SignInLock& SignInLock::operator=(SignInLock&& other) noexcept {
    // Without this check, moving a lock onto itself would close its descriptor and drop the lock.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SignInLock::~SignInLock() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the flock
}

SignInLock TokenStore::Lock(const Account& account, std::chrono::milliseconds wait, const std::atomic<bool>* stop) const {
    if (folder_.empty()) return {};
    // Never removed: a process that opened the file just before another unlinked it would lock
    // a file no other process sees.
    const fs::path file = folder_ / ("lock-oauth2-" + AccountDigest(account));
    std::error_code ec;
    // Errors here are left to the mkdir below, which fails and reports if the parent is missing.
    // The last folder is made by mkdir so that it has mode 0700 from the start.
    fs::create_directories(folder_.parent_path(), ec);
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure(Failure::Kind::failed, "cannot make " + folder_.string() + ": " + std::strerror(errno));
    // O_CLOEXEC matters because a flock belongs to the open file: a program started meanwhile
    // would inherit the descriptor and could keep the lock held after this process lets go.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure(Failure::Kind::failed, "cannot open " + file.string() + ": " + std::strerror(errno));
    // Owns the descriptor from here on, so each throw below closes it.
    SignInLock lock(fd);
    // A refresh takes a second or two; the pause between tries stays short against that.
    constexpr auto kRetry = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + wait;
    // Non-blocking, since a blocking flock could not watch the deadline or `stop`. The deadline is
    // checked after a failed try, so a wait of 0 still makes one attempt.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw Failure(Failure::Kind::failed, "cannot lock " + file.string() + ": " + std::strerror(errno));
        if (stop && stop->load()) throw Cancelled();
        if (std::chrono::steady_clock::now() >= until)
            throw Failure(Failure::Kind::failed, "another process has been refreshing the OAuth 2.0 sign-in for " +
                                                     account.address + " for " +
                                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                                     " s (it holds " + file.string() + "); try again once it has ended");
        std::this_thread::sleep_for(kRetry);
    }
    return lock;
}

Kept TokenStore::Save(const SignIn& signIn, const std::string& refreshToken) {
    const fs::path file = FileFor(signIn.account);
    if (keyring_) {
        keyringProblem_ = keyring::Store(signIn, refreshToken);
        // An empty string from the keyring means it took the token; the file goes only after that,
        // so a refusal leaves the earlier copy in place.
        if (keyringProblem_.empty()) {
            // An older copy in a file would outlive the sign-in it belonged to.
            if (!file.empty()) std::remove(file.c_str());
            return Kept::keyring;
        }
    } else {
        keyringProblem_ = "the keyring is not used";
    }
    if (file.empty())
        throw Failure(Failure::Kind::usage, "no keyring (" + keyringProblem_ +
                                                ") and no folder for the sign-in: set XDG_STATE_HOME or HOME");
    const Json record = {{"issuer", signIn.account.issuer}, {"client_id", signIn.account.clientId},
                         {"address", signIn.account.address}, {"scope", signIn.scope},
                         {"ca_file", signIn.caFile},          {"client_secret", signIn.clientSecret},
                         {"refresh_token", refreshToken}};
    const std::string failure = WritePrivateFile(file, record.dump() + "\n");
    if (!failure.empty()) throw Failure(Failure::Kind::failed, "cannot keep the sign-in in " + file.string() + ": " + failure);
    return Kept::file;
}

namespace {

// The account inside the record must match too: a file copied or renamed to this name yields
// nothing.
std::optional<std::string> FileToken(const fs::path& file, const Account& account) {
    if (file.empty()) return std::nullopt;
    const auto record = ReadRecord(file);
    if (!record || !(record->signIn.account == account)) return std::nullopt;
    return record->refreshToken;
}

std::optional<std::string> KeyringToken(const Account& account) {
    keyring::Looked looked = keyring::Lookup(account);
    if (looked.withheld)
        throw Failure(Failure::Kind::failed, "the keyring holds the OAuth 2.0 sign-in for " + account.address +
                                                 " but is locked: unlock it (log in to the desktop session, say) and try "
                                                 "again");
    return std::move(looked.token);
}

}  // namespace

// A token found in the file ends the search, so a locked keyring does not matter then.
std::optional<std::string> TokenStore::RefreshToken(const Account& account) {
    if (auto token = FileToken(FileFor(account), account)) return token;
    if (!keyring_) return std::nullopt;
    return KeyringToken(account);
}

// Asks the keyring even when the file has a token. File "A" with keyring "B" gives A, B; "A" in
// both gives a single A.
std::vector<std::string> TokenStore::RefreshTokens(const Account& account) {
    std::vector<std::string> kept;
    if (auto token = FileToken(FileFor(account), account)) kept.push_back(std::move(*token));
    if (!keyring_) return kept;
    auto token = KeyringToken(account);
    if (token && (kept.empty() || kept.front() != *token)) kept.push_back(std::move(*token));
    return kept;
}

std::vector<SignIn> TokenStore::Find(const std::string& address) {
    std::vector<SignIn> found = keyring_ ? keyring::Search(address) : std::vector<SignIn>();
    std::error_code ec;
    if (folder_.empty() || !fs::is_directory(folder_, ec)) return found;
    int seen = 0;
    // The error_code overloads end the walk on a read error and keep what was found so far,
    // instead of throwing.
    for (fs::directory_iterator entry(folder_, ec), end; !ec && entry != end && seen < kMostFiles; entry.increment(ec), ++seen) {
        const std::string name = entry->path().filename().string();
        // Lock files start with "lock-", so the prefix test passes over them.
        if (!name.starts_with("oauth2-") || !name.ends_with(".json")) continue;
        const auto record = ReadRecord(entry->path());
        if (!record || record->signIn.account.address != address) continue;
        bool known = false;
        // Where an account is in both places, the keyring's entry stays, with its scope and other
        // settings.
        for (const SignIn& signIn : found) known = known || signIn.account == record->signIn.account;
        if (!known) found.push_back(record->signIn);
    }
    return found;
}

bool TokenStore::Remove(const Account& account) {
    // Computed apart from the file's removal: joined in one || expression, a success here would
    // skip the file and leave its token behind.
    const bool inKeyring = keyring_ && keyring::Clear(account);
    const fs::path file = FileFor(account);
    const bool inFile = !file.empty() && std::remove(file.c_str()) == 0;
    return inKeyring || inFile;
}

}  // namespace tessaline::oauth2
