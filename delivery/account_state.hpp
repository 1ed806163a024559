#pragma once
// What the hosts remember of one POP3 account between runs: the id of every message seen on the
// server, when it was first seen, and whether it was stored (delivered into the user's store, or
// written out in full) so that it may be deleted on the server. One state per user and server
// name (the name without regard to case; the same for every port and security), in
// $XDG_STATE_HOME/tessaline/ (else ~/.local/state/tessaline/), shared by the command-line tool
// and the desktop program.
//
// A run holds the state's lock from Open until the object goes, so that two runs never fetch
// one message twice or undo each other's record. Each stored message is recorded durably (an
// append to a journal, synced) before its DELE may go out; Finish writes the state anew in one
// step (a temporary file, synced, renamed over the old, the folder synced) and ends the journal.
// A run killed at any moment leaves the journal, which the next run reads: a message stored and
// recorded is then known, and deleted without being fetched again where the user deletes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <tessaline/qorvane.hpp>

namespace tessaline::hosts {

struct KnownMessage {
    std::int64_t firstSeen = 0;  // seconds since 1970, the wall clock's
    bool stored = false;         // delivered or written out whole: may be deleted on the server
};

class AccountState {
public:
    // The state of `user` at `server` (its name, any case) in `folder`, locked: waits up to
    // `wait` for a run that holds it. Legacy: a list of ids kept by an earlier version for the
    // same account, read once where the state is new. Throws std::runtime_error naming the file
    // where the state cannot be read or locked.
    static AccountState Open(const std::filesystem::path& folder, const std::string& user, const std::string& server,
                             std::chrono::milliseconds wait, const std::filesystem::path& legacy = {});
    AccountState(AccountState&&) noexcept;
    AccountState& operator=(AccountState&&) = delete;
    ~AccountState();

    const std::filesystem::path& File() const { return file_; }
    const std::map<std::string, KnownMessage>& Known() const { return known_; }
    // Every id seen before: the messages a retrieval of new messages leaves alone.
    std::set<std::string> KnownIds() const;
    // The stored messages to delete now: all of them (`deleteStored`, the user deletes what is
    // kept), or those first seen at least `keepFor` ago.
    std::set<std::string> Expired(bool deleteStored, std::optional<std::chrono::seconds> keepFor) const;

    // Records that the message with this id is stored: "" when done, otherwise why not (and then
    // its DELE must not go out). The record survives the program's end at once, and a power cut
    // once SyncJournal has run: before the first DELE goes out.
    std::string RecordStored(const std::string& uid);
    std::string SyncJournal();
    // After a retrieval: the ids in `seen` (and every stored one) are known from now on, those
    // deleted and those no longer on the server are forgotten, and the state is written anew.
    // A retrieval that failed forgets nothing. "" when done, otherwise why not.
    std::string Finish(const RetrievalOutcome& outcome, const std::set<std::string>& seen);

private:
    AccountState() = default;
    std::string Write();

    std::filesystem::path file_;
    std::filesystem::path journal_;
    int lockFd_ = -1;
    int journalFd_ = -1;  // open once the first record is written
    std::map<std::string, KnownMessage> known_;
};

// The folder the hosts keep their state in; empty where neither XDG_STATE_HOME nor HOME says.
std::filesystem::path StateFolder();

// The Maildir the desktop keeps an account's mail in: $XDG_DATA_HOME/tessaline/mail/USER@SERVER
// (else ~/.local/share/...); empty where neither says where.
std::filesystem::path AccountMaildir(const std::string& user, const std::string& server);

// The POP3 user and server name `options` log in as and dial for `address`: the account's key.
std::string Pop3User(const Options& options, const std::string& address);
std::string Pop3Host(const Options& options, const std::string& address);

// Where an earlier version kept the ids seen for `address` at the server and port `options`
// dial: ADDRESS#HOST:PORT.uids in the state folder, read once where an account's state is new.
std::filesystem::path LegacySeenIds(const Options& options, const std::string& address);

}  // namespace tessaline::hosts
