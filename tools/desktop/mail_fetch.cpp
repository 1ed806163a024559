/*
 * Ties one mail retrieval to the account's Maildir and to its record of message ids. Open puts the
 * known and expired ids into the control's options, along with callbacks to the new object. During
 * the retrieval Keep stores and records each message and Sync makes both durable. Finish then
 * settles the record from the outcome and returns notes for the user.
 */
#include "mail_fetch.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace tessaline::desktop {

// Changes `options` in place. Its delivery callbacks hold a bare pointer to the returned object,
// which must therefore outlive their use.
std::unique_ptr<MailFetch> MailFetch::Open(const std::string& address, tessaline::Options& options,
                                           const FetchPolicy& policy) {
    const std::string user = hosts::Pop3User(options, address);
    const std::string server = hosts::Pop3Host(options, address);
    const std::filesystem::path folder = hosts::StateFolder();
    const std::filesystem::path inbox = hosts::AccountMaildir(user, server);
    if (folder.empty() || inbox.empty())
        throw std::runtime_error("neither XDG_STATE_HOME nor HOME says where to keep the mail and its ids");
    std::unique_ptr<MailFetch> fetch(new MailFetch);
    fetch->state_.emplace(hosts::AccountState::Open(folder, user, server, std::chrono::seconds(2),
                                                    hosts::LegacySeenIds(options, address)));
    fetch->inbox_ = inbox;
    fetch->store_ = tessaline::MaildirDelivery(inbox.string());
    std::optional<std::chrono::seconds> keepFor;
    // A leaveDays of 14 becomes 336 hours; without one keepFor stays empty.
    if (policy.leaveDays) keepFor = std::chrono::hours(24) * *policy.leaveDays;
    options.knownUids = fetch->state_->KnownIds();
    options.expiredUids = fetch->state_->Expired(policy.deleteOnServer, keepFor);
    MailFetch* self = fetch.get();  // the object stays where it is: the control calls back into it
    options.deliver = tessaline::DeliveryTarget([self](const tessaline::IncomingMessage& m) { return self->Keep(m); },
                                                [self] { return self->Sync(); });
    return fetch;
}

// Into the Maildir, then recorded as stored: only a message both kept and recorded may be deleted.
tessaline::DeliveryResult MailFetch::Keep(const tessaline::IncomingMessage& message) {
    tessaline::DeliveryResult kept = store_(message);
    if (kept.delivered && !message.uid.empty()) {
        // A failed record turns the result into not delivered although the file is already in the
        // Maildir. A message without an id skips this step and counts as delivered once stored.
        if (const std::string failure = state_->RecordStored(std::string(message.uid)); !failure.empty())
            kept = {false, "kept in " + kept.detail + ", but " + failure};
    }
    if (kept.delivered) storedAt_[message.number] = kept.detail;
    return kept;
}

// The Maildir's new entries, then the records of them, made durable.
std::string MailFetch::Sync() {
    // Mail goes first: an id made durable before its message could, after a crash, mark as stored
    // a mail that was lost.
    if (std::string failure = store_.Sync(); !failure.empty()) return failure;
    return state_->SyncJournal();
}

// A second call returns no notes and never reaches state_, which the first one released. Keep and
// Sync use state_ too, so they must come before.
std::string MailFetch::Finish(const tessaline::RetrievalOutcome& outcome) {
    if (finished_) return {};
    finished_ = true;
    std::string notes;
    auto note = [&notes](const std::string& text) { notes += (notes.empty() ? "" : "; ") + text; };
    if (!outcome.uidsUnavailable.empty())
        note("the server gave no message ids (" + outcome.uidsUnavailable +
             "): mail left on the server comes again with every retrieval");
    for (const auto& delivery : outcome.deliveries)
        if (!delivery.delivered)
            note("message " + std::to_string(delivery.message) + " was not kept and stays on the server: " +
                 delivery.detail);
    // A message TOP may have cut is not seen: its whole comes with a later retrieval.
    std::set<std::string> seen;
    // Rows beyond the end of mayBeCut count as whole: with five ids and three flags, rows 3 and 4
    // are seen.
    for (std::size_t row = 0; row < outcome.uids.size(); ++row)
        if (row >= outcome.mayBeCut.size() || !outcome.mayBeCut[row]) seen.insert(outcome.uids[row]);
    std::string failure = Sync();
    if (failure.empty()) failure = state_->Finish(outcome, seen);
    if (!failure.empty()) note("the ids seen could not be kept in " + state_->File().string() + ": " + failure);
    state_.reset();
    return notes;
}

}  // namespace tessaline::desktop
