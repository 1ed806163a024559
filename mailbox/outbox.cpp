// The outbox on disk: KEY.json for each draft, its attachments in the folder KEY/ beside it.
// A draft appears only whole: its attachments are copied into a hidden folder first and renamed
// to KEY/, and the JSON, written last, is what makes it a draft. It goes in the other order: the
// JSON first, so that a crash never leaves a draft without its files; folders left without a
// draft by a crash are cleared once they are old.

#include "mailbox/outbox.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace tessaline::hosts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFormat = "tessaline draft 1";
// Far above any draft's text: a file larger than this is no draft of ours, and is not read.
constexpr std::uintmax_t kLargestDraft = 64 * 1024 * 1024;
// What a crash leaves (a temporary file, attachments without their draft) is cleared after
// this long, as Maildir readers clear tmp/: long after any writer still at work has ended.
constexpr std::int64_t kLeftoverAge = 36 * 3600;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::runtime_error Cannot(std::string_view what, const fs::path& path, int error = errno) {
    return std::runtime_error("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// A draft's key: letters, digits, ".", "-" and "_", not beginning with "." (so never ".." nor a
// hidden leftover), and never a path.
bool IsKey(std::string_view key) {
    return !key.empty() && key.size() <= 100 && key.front() != '.' &&
           std::all_of(key.begin(), key.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::string Printable(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out;
}

std::runtime_error NoDraft(std::string_view key) {
    return std::runtime_error("no draft \"" + Printable(key) + "\" in the outbox");
}

std::string RandomHex(std::size_t bytes) {
    std::array<unsigned char, 32> random{};
    bytes = std::min(bytes, random.size());
    if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("the random number generator gave no bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < bytes; ++i) {
        hex += kHex[random[i] >> 4];
        hex += kHex[random[i] & 0x0F];
    }
    return hex;
}

// "SECONDS.MICROSECONDS-RANDOM": drafts queued in the same second keep their order.
std::string NewKey() {
    timeval now{};
    gettimeofday(&now, nullptr);
    char time[48];
    std::snprintf(time, sizeof time, "%lld.%06ld-", static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_usec));
    return time + RandomHex(4);
}

// The domain of a Message-ID: letters, digits, hyphens and dots, no empty label.
bool IsIdDomain(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return false;
    return std::all_of(domain.begin(), domain.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// A new Message-ID: 128 random bits at the domain given (an address gives the part after its
// "@"); a domain that cannot stand there gives "localhost.invalid".
std::string NewMessageId(std::string_view domain) {
    if (const std::size_t at = domain.rfind('@'); at != std::string_view::npos) domain.remove_prefix(at + 1);
    return RandomHex(16) + "@" + (IsIdDomain(domain) ? text::Lower(domain) : std::string("localhost.invalid"));
}

std::string WithoutAngles(std::string id) {
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

// The name of a copied attachment in its draft's folder: its place and a tame form of its
// name, so that the folder can be looked through by hand but no name is a path.
std::string CopyName(std::size_t index, std::string_view name) {
    std::string tame;
    for (const unsigned char c : name) {
        if (tame.size() >= 80) break;
        tame += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    return std::to_string(index + 1) + "-" + (tame.empty() ? "attachment" : tame);
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// The outbox's lock, held while a draft is read and written again or deleted: a failed attempt
// recorded by one program (or thread) cannot bring back a draft another has just sent.
class Locked {
public:
    explicit Locked(const fs::path& folder)
        : file_(open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (file_.fd < 0) throw Cannot("open the lock", folder / ".lock");
        while (flock(file_.fd, LOCK_EX) != 0)
            if (errno != EINTR) throw Cannot("lock", folder / ".lock");
    }

private:
    Descriptor file_;  // the lock goes with its descriptor
};

// Every attachment open for reading, and a file: what cannot be read refuses the draft here,
// before anything is written.
std::vector<Descriptor> OpenAttachments(const std::vector<DraftAttachment>& attachments) {
    std::vector<Descriptor> opened;
    for (const DraftAttachment& attachment : attachments) {
        Descriptor file(open(attachment.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.fd < 0) throw Cannot("read the attachment", attachment.file);
        struct stat status {};
        if (fstat(file.fd, &status) != 0) throw Cannot("read the attachment", attachment.file);
        if (!S_ISREG(status.st_mode))
            throw Cannot("read the attachment", attachment.file, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
        opened.push_back(std::move(file));
    }
    return opened;
}

// Copies all of `from` into a new file `to`, synced.
void CopyInto(int from, const fs::path& source, const fs::path& to) {
    Descriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) throw Cannot("create", to);
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t n = read(from, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Cannot("read the attachment", source);
        if (n == 0) break;
        if (!files::WriteAll(out.fd, std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            throw Cannot("write", to);
    }
    if (fsync(out.fd) != 0) throw Cannot("sync", to);
}

// Writes `text` into `file` whole: a temporary file beside it, synced, renamed over it, the
// folder synced. Where any step fails the old file is as it was.
void WriteWhole(const fs::path& file, const std::string& text) {
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw Cannot("create a file beside", file);
    int error = 0;
    if (fchmod(fd, 0600) != 0 || !files::WriteAll(fd, text) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        std::remove(temporary.c_str());
        throw Cannot("write", file, error);
    }
    if (!files::SyncFolder(file.parent_path().string())) throw Cannot("sync the folder", file.parent_path());
}

// A JSON text of our own: bytes that are not UTF-8 (a name from a file system of another
// charset) become U+FFFD rather than losing the draft.
std::string JsonText(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

json ToJson(const QueuedDraft& queued, const fs::path& folder) {
    const Draft& draft = queued.draft;
    json attachments = json::array();
    for (const DraftAttachment& attachment : draft.attachments)
        attachments.push_back({{"name", attachment.name},
                               {"contentType", attachment.contentType},
                               // Relative to the outbox, so that the folder may move.
                               {"file", attachment.file.lexically_relative(folder).string()}});
    return {{"format", kFormat},
            {"queuedAt", queued.queuedAt},
            {"lastAttempt", queued.lastAttempt},
            {"lastError", queued.lastError},
            {"draft",
             {{"to", draft.to},
              {"alsoTo", draft.alsoTo},
              {"cc", draft.cc},
              {"bcc", draft.bcc},
              {"subject", draft.subject},
              {"text", draft.text},
              {"attachments", attachments},
              {"inReplyTo", draft.inReplyTo},
              {"references", draft.references},
              {"messageId", draft.messageId}}}};
}

template <typename T>
T Field(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return T{};
    return found->get<T>();  // the wrong type throws: no draft of ours
}

// The draft of key `key` from its JSON; nothing where the text is no draft of ours, or one of its
// attachments lies outside its folder.
std::optional<QueuedDraft> FromJson(const std::string& text, const std::string& key, const fs::path& folder) {
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    try {
        if (Field<std::string>(value, "format") != kFormat) return std::nullopt;
        QueuedDraft queued;
        queued.key = key;
        queued.queuedAt = Field<std::int64_t>(value, "queuedAt");
        queued.lastAttempt = Field<std::int64_t>(value, "lastAttempt");
        queued.lastError = Field<std::string>(value, "lastError");
        const json& fields = value.at("draft");
        Draft& draft = queued.draft;
        draft.to = Field<std::string>(fields, "to");
        draft.alsoTo = Field<std::vector<std::string>>(fields, "alsoTo");
        draft.cc = Field<std::vector<std::string>>(fields, "cc");
        draft.bcc = Field<std::vector<std::string>>(fields, "bcc");
        draft.subject = Field<std::string>(fields, "subject");
        draft.text = Field<std::string>(fields, "text");
        draft.inReplyTo = Field<std::string>(fields, "inReplyTo");
        draft.references = Field<std::vector<std::string>>(fields, "references");
        draft.messageId = Field<std::string>(fields, "messageId");
        for (const json& attachment : Field<json>(fields, "attachments")) {
            const fs::path file = fs::path(Field<std::string>(attachment, "file")).lexically_normal();
            // Only ever KEY/NAME: a draft edited by hand cannot send or delete files elsewhere.
            if (file.parent_path() != key || !file.has_filename() || file.filename() == "..") return std::nullopt;
            draft.attachments.push_back({Field<std::string>(attachment, "name"),
                                         Field<std::string>(attachment, "contentType"), folder / file});
        }
        return queued;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The text of a draft's file; nothing where it is missing, unreadable or too large.
std::optional<std::string> ReadDraftFile(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Descriptor in(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > kLargestDraft)
        return std::nullopt;
    std::string text;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if (text.size() > kLargestDraft) return std::nullopt;
    }
    return text;
}

}  // namespace

Outbox::Outbox(fs::path folder) : folder_(std::move(folder)) {
    folder_ = folder_.lexically_normal();
    if (!folder_.has_filename()) folder_ = folder_.parent_path();
    std::error_code ec;
    fs::create_directories(folder_.parent_path(), ec);
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) throw Cannot("make the outbox folder", folder_);
    struct stat status {};
    if (stat(folder_.c_str(), &status) != 0) throw Cannot("read the outbox folder", folder_);
    if (!S_ISDIR(status.st_mode)) throw Cannot("make the outbox folder", folder_, ENOTDIR);
    ClearLeftovers();
}

fs::path Outbox::DraftFile(const std::string& key) const { return folder_ / (key + ".json"); }

void Outbox::ClearLeftovers() const {
    const std::int64_t now = Now();
    std::error_code ec;
    for (fs::directory_iterator entry(folder_, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        struct stat status {};
        if (lstat(entry->path().c_str(), &status) != 0 || now - status.st_mtime < kLeftoverAge) continue;
        // A temporary file or folder, or the attachments of a draft that is gone.
        const bool temporary =
            name.starts_with(".") && (name.ends_with(".partial") || name.find(".json.") != std::string::npos);
        const bool orphan = S_ISDIR(status.st_mode) && IsKey(name) && !fs::exists(DraftFile(name));
        std::error_code ignored;
        if (temporary || orphan) fs::remove_all(entry->path(), ignored);
    }
}

std::string Outbox::Queue(Draft draft, const std::string& messageIdDomain) {
    std::vector<Descriptor> sources = OpenAttachments(draft.attachments);
    QueuedDraft queued;
    queued.key = NewKey();
    queued.queuedAt = Now();
    draft.messageId = WithoutAngles(std::move(draft.messageId));
    if (draft.messageId.empty()) draft.messageId = NewMessageId(messageIdDomain);

    const fs::path attachments = folder_ / queued.key;
    if (!draft.attachments.empty()) {
        // Copied into a hidden folder first: the draft's folder appears only with every file.
        const fs::path partial = folder_ / ("." + queued.key + ".partial");
        try {
            if (mkdir(partial.c_str(), 0700) != 0) throw Cannot("make the folder", partial);
            for (std::size_t i = 0; i < draft.attachments.size(); ++i) {
                DraftAttachment& attachment = draft.attachments[i];
                const std::string name = CopyName(i, attachment.name);
                CopyInto(sources[i].fd, attachment.file, partial / name);
                attachment.file = attachments / name;
            }
            if (!files::SyncFolder(partial.string())) throw Cannot("sync the folder", partial);
            if (std::rename(partial.c_str(), attachments.c_str()) != 0) throw Cannot("make the folder", attachments);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(partial, ignored);
            throw;
        }
    }
    queued.draft = std::move(draft);
    try {
        const Locked locked(folder_);
        WriteWhole(DraftFile(queued.key), JsonText(ToJson(queued, folder_)));
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(attachments, ignored);
        throw;
    }
    return queued.key;
}

std::vector<QueuedDraft> Outbox::List() const {
    std::vector<QueuedDraft> drafts;
    std::error_code ec;
    for (fs::directory_iterator entry(folder_, ec), end; !ec && entry != end; entry.increment(ec)) {
        const fs::path& path = entry->path();
        if (path.extension() != ".json") continue;
        const std::string key = path.stem().string();
        if (!IsKey(key)) continue;
        if (const auto text = ReadDraftFile(path))
            if (auto queued = FromJson(*text, key, folder_)) drafts.push_back(std::move(*queued));
    }
    std::sort(drafts.begin(), drafts.end(), [](const QueuedDraft& a, const QueuedDraft& b) {
        return a.queuedAt != b.queuedAt ? a.queuedAt < b.queuedAt : a.key < b.key;
    });
    return drafts;
}

std::optional<QueuedDraft> Outbox::Find(const std::string& key) const {
    if (!IsKey(key)) return std::nullopt;
    const auto text = ReadDraftFile(DraftFile(key));
    if (!text) return std::nullopt;
    return FromJson(*text, key, folder_);
}

void Outbox::Failed(const std::string& key, const std::string& reason) {
    const Locked locked(folder_);
    std::optional<QueuedDraft> queued = Find(key);
    if (!queued) throw NoDraft(key);
    queued->lastAttempt = Now();
    queued->lastError = reason;
    WriteWhole(DraftFile(key), JsonText(ToJson(*queued, folder_)));
}

void Outbox::Drop(const std::string& key) {
    if (!IsKey(key)) throw NoDraft(key);
    const fs::path file = DraftFile(key);
    const Locked locked(folder_);
    if (unlink(file.c_str()) != 0) {
        if (errno == ENOENT) throw NoDraft(key);
        throw Cannot("delete", file);
    }
    // The draft is gone once its file is: its attachments go after, and a folder a failure
    // leaves here is cleared later.
    files::SyncFolder(folder_.string());
    std::error_code ignored;
    fs::remove_all(folder_ / key, ignored);
}

void Outbox::Sent(const std::string& key) { Drop(key); }

void Outbox::Remove(const std::string& key) { Drop(key); }

}  // namespace tessaline::hosts
