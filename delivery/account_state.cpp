#include "delivery/account_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/private_file.hpp"
#include "delivery/files.hpp"

namespace tessaline::hosts {
namespace {

constexpr std::string_view kHeader = "# tessaline POP3 state 1";
// Far above any mailbox's ids (32,767 messages of ids of at most 70 characters): a file larger
// than this is no state of ours, and is not read into memory.
constexpr std::uintmax_t kLargestState = 16 * 1024 * 1024;
constexpr auto kLockRetry = std::chrono::milliseconds(100);

// Every byte but letters, digits and `kept` as %XX.
std::string Escaped(std::string_view text, const char* kept = ".@_+-") {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || (c != '\0' && std::strchr(kept, c))) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A first-seen time as a file may hold it, within what a clock can have said (1970 to a day from
// now): one edited by hand or cut by a crash can neither overflow the age nor keep a message for
// ever.
std::int64_t Plausible(std::int64_t seen) { return std::clamp<std::int64_t>(seen, 0, Now() + 86400); }

// A uid as the server may list it: 1 to 70 characters from "!" to "~".
bool IsUid(std::string_view uid) {
    return !uid.empty() && uid.size() <= 70 &&
           std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::runtime_error Failed(const std::string& what, const std::filesystem::path& file) {
    return std::runtime_error("cannot " + what + " " + file.string() + ": " + std::strerror(errno));
}

// The whole of a file of ours, bounded; "" where it does not exist.
std::string ReadBounded(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return "";
        errno = ec.value();
        throw Failed("read", file);
    }
    if (size > kLargestState)
        throw std::runtime_error("the state file " + file.string() + " is larger than " +
                                 std::to_string(kLargestState / (1024 * 1024)) + " MB: it is no state of ours");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failed("read", file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines "UID SECONDS s|k" (stored, known); anything else is left out.
void ReadState(const std::string& text, std::map<std::string, KnownMessage>& known) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Any line but an entry is left out: the header line among them ("#" is an id like any).
        std::istringstream words(line);
        std::string uid, flag, more;
        std::int64_t seen = 0;
        if (!(words >> uid >> seen >> flag) || (words >> more) || !IsUid(uid) || (flag != "s" && flag != "k")) continue;
        known[uid] = {Plausible(seen), flag == "s"};
    }
}

// Lines "stored UID SECONDS", appended one by one as a run stores messages.
void ReadJournal(const std::string& text, std::map<std::string, KnownMessage>& known) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, uid;
        std::int64_t seen = 0;
        if (!(words >> word >> uid >> seen) || word != "stored" || !IsUid(uid)) continue;  // a line cut by a crash
        seen = Plausible(seen);
        auto [entry, added] = known.try_emplace(uid, KnownMessage{seen, true});
        entry->second.stored = true;
        if (!added) entry->second.firstSeen = std::min(entry->second.firstSeen, seen);
    }
}

// An earlier version's list: one id a line.
void ReadLegacy(const std::filesystem::path& file, std::map<std::string, KnownMessage>& known) {
    std::error_code ec;
    if (file.empty() || !std::filesystem::exists(file, ec)) return;
    std::istringstream lines(ReadBounded(file));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (IsUid(line)) known.try_emplace(line, KnownMessage{Now(), false});
    }
}

int Lock(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Failed("open the lock", file);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
            const bool held = errno == EWOULDBLOCK;
            close(fd);
            if (held)
                throw std::runtime_error("another retrieval for this account still runs (it holds " + file.string() +
                                         "); try again once it has ended");
            throw Failed("lock", file);
        }
        std::this_thread::sleep_for(kLockRetry);
    }
    return fd;
}

// The uids of the server's messages that a retrieval saw: its rows, the known ones it left
// alone and the expired ones; and the uid of each server number.
std::map<int, std::string> UidsByNumber(const RetrievalOutcome& outcome) {
    std::map<int, std::string> uids;
    for (std::size_t row = 0; row < outcome.uids.size() && row < outcome.numbers.size(); ++row)
        uids[outcome.numbers[row]] = outcome.uids[row];
    for (const auto& skipped : outcome.skipped) uids[skipped.message] = skipped.uid;
    for (const auto& expired : outcome.expired) uids[expired.message] = expired.uid;
    return uids;
}

}  // namespace

// The name of an account's files: USER@SERVER, the server in small letters.
std::filesystem::path StateFolder() { return files::UserStateFolder(); }

static std::string AccountName(const std::string& user, const std::string& server) {
    return Escaped(user) + "@" + Escaped(Lower(server));
}

std::filesystem::path AccountMaildir(const std::string& user, const std::string& server) {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') data = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) data = std::filesystem::path(home) / ".local" / "share";
    else return {};
    return data / "tessaline" / "mail" / AccountName(user, server);
}

std::string Pop3User(const Options& options, const std::string& address) {
    return options.pop3User ? *options.pop3User : address.substr(0, address.find('@'));
}

std::string Pop3Host(const Options& options, const std::string& address) {
    return options.pop3Server.empty() ? "mail." + address.substr(address.find('@') + 1) : options.pop3Server;
}

std::filesystem::path LegacySeenIds(const Options& options, const std::string& address) {
    const std::filesystem::path folder = StateFolder();
    if (folder.empty()) return {};
    const int port = options.pop3Port != 0                                       ? options.pop3Port
                     : options.pop3Security == tessaline::Security::implicit_tls ? 995
                                                                                 : 110;
    const std::string dialled = Pop3Host(options, address) + ":" + std::to_string(port);
    return folder / (Escaped(address, ".@_+:-") + "#" + Escaped(dialled, ".@_+:-") + ".uids");
}

AccountState AccountState::Open(const std::filesystem::path& folder, const std::string& user, const std::string& server,
                                std::chrono::milliseconds wait, const std::filesystem::path& legacy) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Failed("make the folder", folder);
    AccountState state;
    const std::string name = AccountName(user, server);
    state.file_ = folder / (name + ".pop3-state");
    state.journal_ = folder / (name + ".pop3-journal");
    state.lockFd_ = Lock(folder / (name + ".pop3-lock"), wait);
    const std::string text = ReadBounded(state.file_);
    if (text.empty()) ReadLegacy(legacy, state.known_);
    ReadState(text, state.known_);
    ReadJournal(ReadBounded(state.journal_), state.known_);
    return state;
}

AccountState::AccountState(AccountState&& other) noexcept
    : file_(std::move(other.file_)),
      journal_(std::move(other.journal_)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      journalFd_(std::exchange(other.journalFd_, -1)),
      known_(std::move(other.known_)) {}

AccountState::~AccountState() {
    if (journalFd_ >= 0) close(journalFd_);
    if (lockFd_ >= 0) close(lockFd_);  // the lock goes with its descriptor
}

std::set<std::string> AccountState::KnownIds() const {
    std::set<std::string> ids;
    for (const auto& [uid, message] : known_) ids.insert(uid);
    return ids;
}

std::set<std::string> AccountState::Expired(bool deleteStored, std::optional<std::chrono::seconds> keepFor) const {
    std::set<std::string> ids;
    const std::int64_t now = Now();
    for (const auto& [uid, message] : known_) {
        if (!message.stored) continue;
        if (deleteStored || (keepFor && now - message.firstSeen >= keepFor->count())) ids.insert(uid);
    }
    return ids;
}

std::string AccountState::RecordStored(const std::string& uid) {
    if (!IsUid(uid)) return "the server gave it no id to remember it by";
    if (journalFd_ < 0) journalFd_ = open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (journalFd_ < 0) return "cannot record it in " + journal_.string() + ": " + std::strerror(errno);
    const std::int64_t now = Now();
    const std::string line = "stored " + uid + " " + std::to_string(now) + "\n";
    if (!delivery::WriteAll(journalFd_, line)) return "cannot record it in " + journal_.string() + ": " + std::strerror(errno);
    auto [entry, added] = known_.try_emplace(uid, KnownMessage{now, true});
    entry->second.stored = true;
    return "";
}

std::string AccountState::SyncJournal() {
    if (journalFd_ < 0 || fsync(journalFd_) == 0) return "";
    return "cannot sync " + journal_.string() + ": " + std::strerror(errno);
}

std::string AccountState::Finish(const RetrievalOutcome& outcome, const std::set<std::string>& seen) {
    if (outcome.state == RetrievalOutcome::State::done) {
        const std::map<int, std::string> uids = UidsByNumber(outcome);
        for (const std::string& uid : seen)
            if (IsUid(uid)) known_.try_emplace(uid, KnownMessage{Now(), false});
        for (int number : outcome.deleted)
            if (auto uid = uids.find(number); uid != uids.end()) known_.erase(uid->second);
        // Ids the server no longer lists are gone for good; where it listed none, nothing is known.
        if (outcome.uidsUnavailable.empty() && !uids.empty()) {
            std::set<std::string> onServer;
            for (const auto& [number, uid] : uids) onServer.insert(uid);
            std::erase_if(known_, [&](const auto& entry) { return !onServer.contains(entry.first); });
        } else if (outcome.uidsUnavailable.empty() && outcome.downloaded == 0 && outcome.skipped.empty()) {
            known_.clear();  // an empty mailbox holds none of them
        }
    }
    return Write();
}

std::string AccountState::Write() {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& [uid, message] : known_)
        text += uid + " " + std::to_string(message.firstSeen) + (message.stored ? " s\n" : " k\n");
    if (std::string failure = files::WritePrivateFile(file_, text); !failure.empty()) return failure;
    if (!delivery::SyncFolder(file_.parent_path().string())) return std::strerror(errno);
    // The journal's records are in the state now.
    if (journalFd_ >= 0) close(std::exchange(journalFd_, -1));
    if (unlink(journal_.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
    return "";
}

}  // namespace tessaline::hosts
