#pragma once
// One retrieval of an account's mail into its local Inbox: the account's state opened and locked
// (the ids seen, what was stored), the control told which messages to leave alone (those seen
// before), which to delete (by the account's choice: once stored, after some days, never), and
// where to put each new one (the Inbox's Maildir, each message recorded as stored before its
// DELE may go). The command-line tool shares the state: neither ever fetches or forgets what
// the other does.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <tessaline/delivery.hpp>
#include <tessaline/options.hpp>
#include <tessaline/qorvane.hpp>

#include "delivery/account_state.hpp"

namespace tessaline::desktop {

struct FetchPolicy {
    bool deleteOnServer = false;       // delete each message once it is stored
    std::optional<int> leaveDays;      // else delete what was stored that many days ago
};

class MailFetch {
public:
    // Opens the state of the account `address` has under `options` (waiting up to two seconds
    // for another program that holds it) and writes into `options` what the control needs.
    // Throws std::runtime_error with what went wrong, for people.
    static std::unique_ptr<MailFetch> Open(const std::string& address, tessaline::Options& options,
                                           const FetchPolicy& policy);
    MailFetch(const MailFetch&) = delete;
    MailFetch& operator=(const MailFetch&) = delete;

    const std::filesystem::path& Inbox() const { return inbox_; }
    // After the retrieval, whether or not it went well: the ids seen and stored kept, the lock
    // let go. A note where something did not go as asked (a message not kept, the server
    // without ids); empty otherwise.
    std::string Finish(const tessaline::RetrievalOutcome& outcome);
    // How many messages went into the Inbox.
    int Stored() const { return static_cast<int>(storedAt_.size()); }

private:
    MailFetch() = default;
    tessaline::DeliveryResult Keep(const tessaline::IncomingMessage& message);
    std::string Sync();

    std::optional<hosts::AccountState> state_;
    std::filesystem::path inbox_;
    tessaline::DeliveryTarget store_;
    std::map<int, std::string> storedAt_;  // by server number: the file each message went to
    bool finished_ = false;
};

}  // namespace tessaline::desktop
