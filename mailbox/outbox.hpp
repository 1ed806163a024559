#pragma once
// Messages written but not yet sent, kept on disk until a server has taken them: a message
// whose send fails stays, with the reason, and goes again with the next send; one the server
// took moves to Sent. A draft keeps its Message-ID from the first attempt, so that a resend is
// the same message to every receiver and a message is never sent as two.
//
// Each queued draft is a JSON file in the outbox folder (for an account, "outbox" inside the
// root of its LocalMailbox: no Maildir, so Maildir readers pass it by), KEY.json, with its
// attachments copied into the folder KEY beside it: the draft no longer depends on the files
// the user picked. Files are written whole (temporary file, synced, renamed, the folder synced):
// a failure at any step leaves the outbox as it was, and a crash leaves each draft whole or not
// there. Failed, Sent and Remove hold a lock (".lock" in the folder), so that an attempt
// recorded as failed by one program never brings back a draft that another has just sent.
// What a crash leaves over (temporary files, attachments of a draft that went) is cleared by
// an Outbox opened a day and a half later.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::hosts {

struct DraftAttachment {
    std::string name;          // as the receiver sees it
    std::string contentType;   // "" : from the name
    std::filesystem::path file;  // where its bytes are (inside the outbox once queued)
};

struct Draft {
    std::string to;                    // the first recipient (the control's sendTo)
    std::vector<std::string> alsoTo;   // more To recipients
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string text;
    std::vector<DraftAttachment> attachments;
    std::string inReplyTo;             // the Message-ID answered, without angle brackets
    std::vector<std::string> references;
    std::string messageId;             // without angle brackets; given when first queued
};

struct QueuedDraft {
    std::string key;           // the draft's name in the outbox
    Draft draft;
    std::int64_t queuedAt = 0;     // seconds since 1970
    std::int64_t lastAttempt = 0;  // 0: never tried
    std::string lastError;         // why the last attempt failed ("" : not tried or none)
};

class Outbox {
public:
    // The outbox at `folder`, made where missing. Throws std::runtime_error naming it.
    explicit Outbox(std::filesystem::path folder);

    // Keeps the draft (and copies of its attachments); gives it a Message-ID where it has none
    // (`messageIdDomain` after the "@"). Returns the key. Throws std::runtime_error naming what
    // could not be written or read (an attachment that cannot be read is refused here, before
    // anything is queued).
    std::string Queue(Draft draft, const std::string& messageIdDomain);
    // Every queued draft, oldest first. A file that cannot be read is left out.
    std::vector<QueuedDraft> List() const;
    // The draft of that key; nothing where there is none (or the key is none of ours).
    std::optional<QueuedDraft> Find(const std::string& key) const;
    // Records a failed attempt, now, and its reason. Throws std::runtime_error naming the key
    // where there is no such draft, or the file that could not be written (the draft then as
    // it was).
    void Failed(const std::string& key, const std::string& reason);
    // The server took it: the draft and its attachments go. Throws std::runtime_error naming the
    // key where there is no such draft, or the file where it cannot be deleted (and stays).
    void Sent(const std::string& key);
    // The user dropped it; as Sent.
    void Remove(const std::string& key);

    const std::filesystem::path& Path() const { return folder_; }

private:
    std::filesystem::path DraftFile(const std::string& key) const;
    void ClearLeftovers() const;
    void Drop(const std::string& key);

    std::filesystem::path folder_;
};

}  // namespace tessaline::hosts
