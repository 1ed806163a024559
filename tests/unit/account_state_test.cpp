// The hosts' account state on its own: what a run that ended early leaves for the next, what a
// retrieval that went well forgets, when a stored message expires, and the lock between runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "delivery/account_state.hpp"

namespace tessaline::hosts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh root_, and folder_ below it does not exist yet: a test that writes a
// state file before its first Open must create it. Open passes the host in mixed case, while the
// tests look for files named with mail.example.test in lower case.
class AccountStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-state-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        folder_ = root_ / "tessaline";
    }
    void TearDown() override { fs::remove_all(root_); }
    AccountState Open(const fs::path& legacy = {}) { return AccountState::Open(folder_, "alice", "Mail.Example.TEST", 300ms, legacy); }

    fs::path root_;
    fs::path folder_;
};

// A retrieval that went well: 1 was left alone, 2 came and was stored, 3 came and was shown,
// 4 was deleted, and an id the server no longer lists.
RetrievalOutcome Done() {
    RetrievalOutcome outcome;
    outcome.state = RetrievalOutcome::State::done;
    outcome.skipped = {{1, "one"}};
    outcome.numbers = {2, 3, 4};
    // The ids match numbers by position, so the deleted number 4 is "four".
    outcome.uids = {"two", "three", "four"};
    outcome.deleted = {4};
    return outcome;
}

TEST_F(AccountStateTest, WhatARunStoredSurvivesItsEndAndGoneIdsAreForgotten) {
    {
        AccountState state = Open();
        // The block ends the first run without Finish, and the object must be gone before the next
        // Open for the same account.
        for (const char* uid : {"one", "two", "four", "gone"}) ASSERT_EQ(state.RecordStored(uid), "");
        // Killed here: no Finish, the journal holds the records.
    }
    {
        AccountState state = Open();
        EXPECT_EQ(state.KnownIds(), (std::set<std::string>{"four", "gone", "one", "two"}));
        EXPECT_EQ(state.Expired(true, std::nullopt), state.KnownIds()) << "every stored one may go with --delete";
        EXPECT_EQ(state.Expired(false, std::nullopt), std::set<std::string>{});
        // Of the four recorded ids, "four" goes because it was deleted and "gone" because the
        // outcome does not list it. "one" stays as skipped and "two" as retrieved, while "three"
        // is added as seen but not stored.
        ASSERT_EQ(state.Finish(Done(), {"three"}), "");
    }
    AccountState state = Open();
    EXPECT_EQ(state.KnownIds(), (std::set<std::string>{"one", "three", "two"}));
    EXPECT_TRUE(state.Known().at("two").stored);
    EXPECT_FALSE(state.Known().at("three").stored);
    EXPECT_FALSE(fs::exists(folder_ / "alice@mail.example.test.pop3-journal"));
    // The mask keeps just the permission bits, which must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(fs::status(state.File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AccountStateTest, AFailedRetrievalForgetsNothing) {
    {
        AccountState state = Open();
        ASSERT_EQ(state.RecordStored("two"), "");
        RetrievalOutcome failed;
        failed.state = RetrievalOutcome::State::failed;
        // Finish succeeds on a failed outcome too, yet it neither drops "two" nor takes over the
        // id passed as shown.
        ASSERT_EQ(state.Finish(failed, {"never-shown"}), "");
    }
    EXPECT_EQ(Open().KnownIds(), std::set<std::string>{"two"});
}

TEST_F(AccountStateTest, AStoredMessageExpiresOnceItsDaysHavePassed) {
    fs::create_directories(folder_);
    const std::int64_t now = std::time(nullptr);
    // Against a limit of three days, "old" at four days expires and "new" at one hour does not;
    // "seen" is nine days old but marked k, not s. The line whose id has blanks must be ignored.
    // The time of "ancient" is near the lowest 64-bit value, where a plain subtraction from now
    // would overflow.
    std::ofstream(folder_ / "alice@mail.example.test.pop3-state")
        << "# tessaline POP3 state 1\nold " << now - 4 * 86400 << " s\nnew " << now - 3600 << " s\nseen " << now - 9 * 86400
        << " k\nbad uid with blanks 1 s\n#hash " << now << " k\nancient -9223372036854775807 s\n";
    AccountState state = Open();
    EXPECT_EQ(state.KnownIds(), (std::set<std::string>{"#hash", "ancient", "new", "old", "seen"}))
        << "an id may begin with \"#\"; only the header line is no entry";
    EXPECT_EQ(state.Expired(false, std::chrono::hours(24 * 3)), (std::set<std::string>{"ancient", "old"}))
        << "seen is not stored; a time beyond any clock counts as 1970";
}

TEST_F(AccountStateTest, TheLockKeepsASecondRunOutAndAnEarlierListIsReadOnce) {
    const fs::path legacy = root_ / "legacy.uids";
    std::ofstream(legacy) << "a1\na2\n";
    // This object must stay alive through the second Open, since it holds the lock that the second
    // one has to run into.
    AccountState first = Open(legacy);
    EXPECT_EQ(first.KnownIds(), (std::set<std::string>{"a1", "a2"}));
    try {
        Open();
        ADD_FAILURE() << "a second run got the lock";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another retrieval for this account still runs"), std::string::npos) << e.what();
    }
}

TEST_F(AccountStateTest, AFileTooLargeToBeAStateIsNotRead) {
    fs::create_directories(folder_);
    {
        std::ofstream big(folder_ / "alice@mail.example.test.pop3-state");
        const std::string line(1023, 'x');
        // Each line is 1023 characters and a line end, so 17 * 1024 of them make 17 MiB.
        for (int i = 0; i < 17 * 1024; ++i) big << line << "\n";
    }
    EXPECT_THROW(Open(), std::runtime_error);
}

}  // namespace
}  // namespace tessaline::hosts
