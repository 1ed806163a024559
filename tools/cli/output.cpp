// How get prints messages (output.hpp).

#include "tools/cli/output.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tools/terminal_text.hpp"

namespace tessaline::cli {

namespace {

// The moment in the reader's own zone, as mail programs write dates.
std::string LocalDate(std::chrono::sys_seconds when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    char text[64];
    return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local) ? text : "";
}

// RFC 3339 in the sender's zone: 2024-05-01T09:30:00+02:00.
std::string Rfc3339(const tessaline::MessageDate& date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date.time + date.zoneOffset);
    std::tm wall{};
    if (gmtime_r(&seconds, &wall) == nullptr) return "";
    char text[64];
    if (!std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &wall)) return "";
    // Zone offsets lie within a day either way.
    const int minutes = static_cast<int>(std::clamp<long long>(date.zoneOffset.count(), -1439, 1439));
    const int absolute = minutes < 0 ? -minutes : minutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return std::string(text) + zone;
}

std::string Shown(const tessaline::Mailbox& mailbox) {
    if (mailbox.name.empty()) return mailbox.address;
    return mailbox.name + " <" + mailbox.address + ">";
}

// Everything here comes from the sender: shown with its control characters made visible.
void PrintView(const tessaline::MessageView& view, tessaline::Integer n) {
    using tessaline::hosts::ForTerminal;
    using tessaline::hosts::Shown::field;
    std::string to;
    for (const auto& mailbox : view.to) to += (to.empty() ? "" : ", ") + Shown(mailbox);
    const std::string date = view.date ? LocalDate(view.date->time) : view.dateText;
    const std::string text = ForTerminal(view.text, tessaline::hosts::Shown::text);
    std::cout << "Message " << n << "\nDate: " << ForTerminal(date, field) << "\nFrom: " << ForTerminal(Shown(view.from), field)
              << "\nTo: " << ForTerminal(to, field) << "\nSubject: " << ForTerminal(view.subject, field) << "\n\n" << text;
    if (!text.empty() && text.back() != '\n') std::cout << "\n";
    for (const auto& file : view.attachments)
        std::cout << "Attachment: " << (file.fileName.empty() ? "(no name)" : ForTerminal(file.fileName, field)) << " ("
                  << ForTerminal(file.contentType, field) << ", " << file.Size() << " bytes)\n";
}

std::string Hex(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The SHA-256 of each attachment of message, in the order of the view's attachments: their
// bytes are read from the message a piece at a time, and only the digest is kept.
std::vector<std::string> AttachmentSha256s(std::string_view message) {
    std::vector<std::string> digests;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    bool hashing = false;
    tessaline::AttachmentSink sink;
    sink.begin = [&](std::size_t, const tessaline::Attachment&) {
        hashing = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    };
    sink.piece = [&](std::string_view piece) { hashing = hashing && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1; };
    sink.end = [&](std::size_t, std::size_t) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        hashing = hashing && EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
        digests.push_back(hashing ? Hex(digest, length) : "");
    };
    tessaline::MessageView::ReadAttachments(message, sink);
    return digests;
}

nlohmann::json MailboxJson(const tessaline::Mailbox& mailbox) {
    return {{"name", mailbox.name}, {"address", mailbox.address}};
}

// One line of JSON; the view's strings are UTF-8, and anything else would be replaced.
// uid: the server's unique id where the retrieval asked for ids (--new), null otherwise.
// sha256: the digest of each attachment (AttachmentSha256s).
std::string ViewJson(const tessaline::MessageView& view, tessaline::Integer n, const std::string* uid,
                     const std::vector<std::string>& sha256) {
    nlohmann::json to = nlohmann::json::array(), files = nlohmann::json::array();
    for (const auto& mailbox : view.to) to.push_back(MailboxJson(mailbox));
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
        const tessaline::Attachment& file = view.attachments[i];
        files.push_back({{"filename", file.fileName}, {"contentType", file.contentType}, {"size", file.Size()},
                         {"sha256", i < sha256.size() ? sha256[i] : ""}});
    }
    const nlohmann::json object = {
        {"number", n},
        {"uid", uid ? nlohmann::json(*uid) : nlohmann::json(nullptr)},
        {"date", view.date ? nlohmann::json(Rfc3339(*view.date)) : nlohmann::json(nullptr)},
        {"from", MailboxJson(view.from)},
        {"to", to},
        {"subject", view.subject},
        {"text", view.text},
        {"attachments", files},
    };
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The view of a message as the CLI shows it: the attachments' names, types and sizes without
// their bytes, and no copy of the message, which the caller holds. The bytes are read from the
// message again, one attachment at a time, where they are wanted (--json, --save-attachments).
// A text is shown up to 16 MB (more than any person reads in a terminal), so that a message of
// one huge text takes no more memory than one of a huge file.
constexpr std::size_t kMostTextShown = 16 << 20;

tessaline::MessageView ViewToShow(std::string_view message) {
    tessaline::ViewOptions light;
    light.attachmentBytes = false;
    light.keepRaw = false;
    light.mostTextBytes = kMostTextShown;
    return tessaline::MessageView::Parse(message, light);
}

// Says on standard error that message n's text was cut to kMostTextShown: the view's problem
// that says so begins with these words.
void NoteCutText(const tessaline::MessageView& view, tessaline::Integer n) {
    for (const std::string& problem : view.problems)
        if (problem.starts_with("the text is longer than ")) std::cerr << "tessaline: message " << n << ": " << problem << "\n";
}

}  // namespace

// A line of the list: the table's raw fields, made safe to show.
void PrintListLine(int n, const tessaline::Qorvane& ctl) {
    using tessaline::hosts::ForTerminal;
    using tessaline::hosts::Shown::field;
    std::cout << n << "\t" << ForTerminal(ctl.recDate, field) << "\t" << ForTerminal(ctl.recFrom, field) << "\t"
              << ForTerminal(ctl.recSubject, field) << "\n";
}

// Message n as the command line asks: as the server holds it, as JSON, or as a mail program
// shows it.
void PrintMessage(std::string_view message, tessaline::Integer n, const std::string* uid, const Printing& p) {
    if (p.raw) {
        if (p.show == 0) std::cout << "==> message " << n << " <==\n";
        std::cout << message;
        return;
    }
    const tessaline::MessageView view = ViewToShow(message);
    if (p.json) {
        const std::vector<std::string> sha256 = view.attachments.empty() ? std::vector<std::string>{} : AttachmentSha256s(message);
        std::cout << ViewJson(view, n, uid, sha256) << "\n";
    } else {
        PrintView(view, n);
    }
    NoteCutText(view, n);
}

}  // namespace tessaline::cli
