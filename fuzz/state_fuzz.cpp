// The hosts' account state read from arbitrary files: the input is split at its 0xFF bytes into
// the state file, the journal and an earlier version's list of ids, each written (where the input
// has it) into a folder of its own for the run, which is removed afterwards:
//
//   input := flags state [0xFF journal [0xFF legacy]]
//   flags := bit 0 delete every stored message, bits 1-2 how long messages are kept (not at all,
//            0 s, a day, ten years), bit 3 write the state back and read it again
//
// Whatever the files hold, Open reads them: every id known is an id a server can list (1 to 70
// characters from "!" to "~") that the files hold; a well-formed state line ("UID SECONDS s" or
// "... k") and journal line ("stored UID SECONDS") are always read; the expired ids are stored ones
// and all of them when the user deletes; and a state written back (after a failed retrieval,
// which forgets nothing) reads as the same state.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/account_state.hpp"
#include "fuzz/check.hpp"

namespace tessaline::fuzzing {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "alice", kServer = "pop.example.test";

bool IsUid(std::string_view uid) {
    if (uid.empty() || uid.size() > 70) return false;
    for (const char c : uid)
        if (c < '!' || c > '~') return false;
    return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Seconds as a state file writes them: an optional minus and 1 to 18 digits.
bool IsSeconds(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    if (text.empty() || text.size() > 18) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The folder of one run: in memory where the system has such a folder, so that the syncs of a
// written state cost little. Each process keeps its runs in a folder named by its pid, emptied
// before every run, so that a run stopped by a broken invariant leaves one folder at most; the
// folders of processes that have ended are removed at the first run.
fs::path NewFolder() {
    static const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    static const std::string prefix = "tessaline-fuzz-state-";
    static const fs::path mine = [] {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
        }
        return base / (prefix + std::to_string(getpid()));
    }();
    std::error_code ec;
    fs::remove_all(mine, ec);
    Require(fs::create_directory(mine, ec), "a folder for the run");
    return mine;
}

void Write(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t flags = data[0];
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int i = 0; i < 2; ++i) {
        const std::size_t cut = rest.find('\xFF');
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts.push_back(rest);
    const std::string_view state = parts[0];
    const std::optional<std::string_view> journal = parts.size() > 1 ? std::optional(parts[1]) : std::nullopt;
    const std::optional<std::string_view> legacy = parts.size() > 2 ? std::optional(parts[2]) : std::nullopt;

    const fs::path folder = NewFolder();
    const fs::path account = folder / "state";
    fs::create_directory(account);
    const std::string name = kUser + "@" + kServer;
    Write(account / (name + ".pop3-state"), state);
    if (journal) Write(account / (name + ".pop3-journal"), *journal);
    if (legacy) Write(folder / "old.uids", *legacy);

    std::map<std::string, hosts::KnownMessage> known;
    {
        std::optional<hosts::AccountState> opened;
        try {
            opened.emplace(hosts::AccountState::Open(account, kUser, kServer, std::chrono::milliseconds(0),
                                                     legacy ? folder / "old.uids" : fs::path()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            Require(false, "a state of files of ours, small and readable, opens");
        }
        known = opened->Known();
        const std::set<std::string> ids = opened->KnownIds();
        Require(ids.size() == known.size(), "one id for each message known");
        std::set<std::string> stored;
        for (const std::string& uid : ids) {
            Require(IsUid(uid), "every id known is one a server can list");
            Require(known.contains(uid), "the ids are those of the messages known");
            const bool inFiles = state.find(uid) != std::string_view::npos ||
                                 (journal && journal->find(uid) != std::string_view::npos) ||
                                 (legacy && legacy->find(uid) != std::string_view::npos);
            Require(inFiles, "every id known comes from the files");
            if (known.at(uid).stored) {
                stored.insert(uid);
                Require(state.find(uid) != std::string_view::npos || (journal && journal->find(uid) != std::string_view::npos),
                        "only the state and the journal record a message stored");
            }
        }

        // Well-formed lines are never lost.
        for (const std::string_view line : Lines(state)) {
            const auto words = Words(line);
            if (words.size() == 3 && IsUid(words[0]) && IsSeconds(words[1]) && (words[2] == "s" || words[2] == "k")) {
                const std::string uid(words[0]);
                Require(known.contains(uid), "a well-formed line of the state is read");
                // Where the id is written only once (no other line could speak of it), its flag counts.
                if (words[2] == "s" && state.find(uid) == state.rfind(uid))
                    Require(stored.contains(uid), "a message the state holds as stored stays stored");
            }
        }
        if (journal) {
            for (const std::string_view line : Lines(*journal)) {
                const auto words = Words(line);
                if (words.size() == 3 && words[0] == "stored" && IsUid(words[1]) && IsSeconds(words[2]))
                    Require(stored.contains(std::string(words[1])), "a message the journal recorded is known as stored");
            }
        }

        const std::optional<std::chrono::seconds> keeps[] = {std::nullopt, std::chrono::seconds(0), std::chrono::hours(24),
                                                             std::chrono::hours(24 * 365 * 10)};
        const bool deleteStored = (flags & 1) != 0;
        const std::optional<std::chrono::seconds> keepFor = keeps[(flags >> 1) & 3];
        const std::set<std::string> expired = opened->Expired(deleteStored, keepFor);
        for (const std::string& uid : expired) Require(stored.contains(uid), "only stored messages expire");
        if (deleteStored) Require(expired == stored, "where the user deletes, every stored message expires");
        if (!deleteStored && !keepFor) Require(expired.empty(), "messages kept for good never expire");

        if (flags & 8) {
            // A failed retrieval forgets nothing: the state written is the state read.
            RetrievalOutcome failed;
            failed.state = RetrievalOutcome::State::failed;
            Require(opened->Finish(failed, {}).empty(), "the state is written");
        }
    }
    if (flags & 8) {
        const hosts::AccountState again = hosts::AccountState::Open(account, kUser, kServer, std::chrono::milliseconds(0));
        Require(again.Known().size() == known.size(), "a state written back reads as the same ids");
        for (const auto& [uid, message] : again.Known()) {
            const auto before = known.find(uid);
            Require(before != known.end(), "a state written back reads as the same ids");
            Require(before->second.stored == message.stored && before->second.firstSeen == message.firstSeen,
                    "a state written back reads as the same messages");
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    Require(!ec, "the run's folder is removed");
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
