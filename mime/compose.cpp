// Composing with GMime. GMime would pick the "best" charset for every text by itself (a UTF-8
// "Grüße" goes out as ISO-8859-1) and a transfer encoding from the content alone, not from what
// the server takes; here each text keeps the charset it was written in and the text part's
// encoding follows the server's 8BITMIME. Folding the header lines, encoded words, RFC 2231
// file names, quoted-printable and base64 are GMime's.

#include "mime/compose.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "mime/gmime.hpp"
#include "common/text.hpp"

#include "lazy/gmime.hpp"

namespace tessaline::mime {
namespace {

using text::Lower;

struct FormatFree {
    void operator()(GMimeFormatOptions* options) const noexcept { g_mime_format_options_free(options); }
};

// GLib's check refuses any NUL; a NUL is an ASCII character all the same.
bool IsUtf8(std::string_view bytes) {
    std::string checked(bytes);
    std::replace(checked.begin(), checked.end(), '\0', '\x01');
    return g_utf8_validate_len(checked.data(), checked.size(), nullptr);
}

bool IsAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c < 0x80; });
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A text for a header: GMime takes UTF-8 and encodes it in the charset named, which is the one
// the text was written in: UTF-8 where the bytes are UTF-8, ISO-8859-1 (every byte a
// character) otherwise.
struct HeaderText {
    std::string utf8;
    const char* charset;
};

// A field is one line of text: line breaks and the other control characters (but the tab) go,
// which no reader shows and which GMime's encoder does not always get right.
HeaderText ForHeader(std::string_view bytes) {
    std::string oneLine;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F) || c == '\t') oneLine += c;
    }
    if (IsUtf8(oneLine)) return {oneLine, "utf-8"};
    return {Latin1ToUtf8(oneLine), "iso-8859-1"};
}

// LF lines, whatever ends them in the host's text (CR LF, a lone CR), and a last line ended
// too; GMime writes each LF as CR LF.
std::string LfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') continue;  // no mail text holds one: readers cut or replace it
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::size_t LongestLine(std::string_view lfText) {
    std::size_t longest = 0;
    for (std::size_t start = 0; start < lfText.size();) {
        std::size_t end = lfText.find('\n', start);
        if (end == std::string_view::npos) end = lfText.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// RFC 5322 allows 998 octets a line, CR LF not counted; a NUL is allowed in no body but binary.
constexpr std::size_t kLongestLine = 998;

GMimeContentEncoding TextEncoding(std::string_view lfText, bool eightBitAllowed) {
    const bool fitsLines = LongestLine(lfText) <= kLongestLine && lfText.find('\0') == std::string_view::npos;
    if (fitsLines && IsAscii(lfText)) return GMIME_CONTENT_ENCODING_7BIT;
    if (fitsLines && eightBitAllowed) return GMIME_CONTENT_ENCODING_8BIT;
    return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
}

// The content of a part: the bytes as they are, their encoding for the wire set on the part.
void SetContent(GMimePart* part, std::string_view bytes, GMimeContentEncoding encoding) {
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Owned<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, encoding);
}

Owned<GMimeTextPart> TextPart(std::string_view text, bool eightBitAllowed, bool& eightBit) {
    const std::string lfText = LfLines(text);
    const GMimeContentEncoding encoding = TextEncoding(lfText, eightBitAllowed);
    eightBit = encoding == GMIME_CONTENT_ENCODING_8BIT;
    Owned<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    SetContent(GMIME_PART(part.get()), lfText, encoding);
    g_mime_text_part_set_charset(part.get(), IsUtf8(lfText) ? "utf-8" : "iso-8859-1");
    return part;
}

// A parameter GMime writes in RFC 2231 form where it is not ASCII, in UTF-8 rather than a
// charset of its own choice.
void SetParameterCharset(GMimeParamList* list, const char* name) {
    if (list == nullptr) return;
    if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) g_mime_param_set_charset(param, "utf-8");
}

Owned<GMimePart> FilePart(const Attachment& file) {
    const std::string type = file.contentType.empty() ? ContentTypeOf(file.fileName) : file.contentType;
    Owned<GMimeContentType> contentType(g_mime_content_type_parse(nullptr, type.c_str()));
    Owned<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
    if (contentType && g_mime_content_type_get_media_type(contentType.get()) != nullptr)
        g_mime_object_set_content_type(GMIME_OBJECT(part.get()), contentType.get());
    SetContent(part.get(), file.bytes, GMIME_CONTENT_ENCODING_BASE64);
    const std::string name = ForHeader(file.fileName).utf8;
    if (!name.empty()) {
        g_mime_part_set_filename(part.get(), name.c_str());
        SetParameterCharset(g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part.get()))),
                            "name");
        if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(GMIME_OBJECT(part.get())))
            SetParameterCharset(g_mime_content_disposition_get_parameters(disposition), "filename");
    } else {
        g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    }
    return part;
}

void AddMailbox(GMimeMessage* message, GMimeAddressType type, std::string_view name, std::string_view address) {
    const HeaderText shown = ForHeader(name);
    const HeaderText addr = ForHeader(address);
    Owned<InternetAddress> mailbox(
        internet_address_mailbox_new(shown.utf8.empty() ? nullptr : shown.utf8.c_str(), addr.utf8.c_str()));
    internet_address_set_charset(mailbox.get(), shown.charset);
    internet_address_list_add(g_mime_message_get_addresses(message, type), mailbox.get());
}

void SetDate(GMimeMessage* message, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    GDateTime* local = g_date_time_new_from_unix_local(seconds);
    if (local == nullptr) return;
    g_mime_message_set_date(message, local);
    g_date_time_unref(local);
}

std::string ToText(GMimeObject* object) {
    std::unique_ptr<GMimeFormatOptions, FormatFree> format(g_mime_format_options_clone(nullptr));
    g_mime_format_options_set_newline_format(format.get(), GMIME_NEWLINE_FORMAT_DOS);
    char* written = g_mime_object_to_string(object, format.get());
    std::string text = written ? written : "";
    g_free(written);
    return text;
}

// The domain of a Message-ID: letters, digits, hyphens and dots, no empty label.
bool IsIdDomain(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return false;
    return std::all_of(domain.begin(), domain.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// In-Reply-To and References, each id in angle brackets; a References field of many ids is
// folded by GMime between them.
void SetThread(GMimeObject* message, const std::string& inReplyTo, const std::vector<std::string>& references) {
    const std::string answered = ForHeader(inReplyTo).utf8;
    if (!answered.empty()) g_mime_object_set_header(message, "In-Reply-To", ("<" + answered + ">").c_str(), nullptr);
    std::string thread;
    for (const std::string& id : references) {
        const std::string clean = ForHeader(id).utf8;
        if (clean.empty()) continue;
        if (!thread.empty()) thread += ' ';
        thread += "<" + clean + ">";
    }
    if (!thread.empty()) g_mime_object_set_header(message, "References", thread.c_str(), nullptr);
}

// A display name as a phrase: as it is where it is atoms and blanks, otherwise quoted.
std::string Phrase(std::string_view name) {
    const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
        return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(name);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Mailbox(std::string_view name, std::string_view address) {
    const std::string utf8Name = ForHeader(name).utf8;
    const std::string utf8Address = ForHeader(address).utf8;
    if (utf8Name.empty()) return utf8Address;
    return Phrase(utf8Name) + " <" + utf8Address + ">";
}

// A field's value folded before a blank wherever the line would pass 78 characters, with the
// leading blank and the line end GMime's raw values have.
std::string FoldedValue(std::string_view name, std::string_view value) {
    constexpr std::size_t kFoldAt = 78;
    if (value.empty()) return " \n";
    std::string out;
    std::size_t lineLength = name.size() + 1;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t next = value.find(' ', start + 1);
        if (next == std::string_view::npos) next = value.size();
        const std::string_view word = value.substr(start, next - start);  // with its blank, but the first
        const bool first = start == 0;
        if (!first && lineLength + word.size() > kFoldAt) {
            out += '\n';
            lineLength = 0;
        }
        if (first) out += ' ';
        out += word;
        lineLength += word.size() + (first ? 1 : 0);
        start = next;
    }
    return out + "\n";
}

void SetRawField(GMimeObject* message, const char* name, const std::string& value) {
    if (GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(message), name))
        g_mime_header_set_raw_value(header, FoldedValue(name, value).c_str());
}

// The address fields and the subject as UTF-8 in place of what GMime wrote (encoded words, and
// domains in A-labels).
void WriteUtf8Fields(GMimeObject* message, const Draft& draft) {
    SetRawField(message, "From", Mailbox(draft.fromName, draft.fromAddress));
    std::string to = Mailbox({}, draft.toAddress);
    for (const std::string& address : draft.moreTo) to += ", " + Mailbox({}, address);
    SetRawField(message, "To", to);
    std::string cc;
    for (const std::string& address : draft.cc) cc += (cc.empty() ? "" : ", ") + Mailbox({}, address);
    if (!cc.empty()) SetRawField(message, "Cc", cc);
    SetRawField(message, "Subject", ForHeader(draft.subject).utf8);
}

}  // namespace

std::string NewMessageId(std::string_view senderAddress) {
    // The bits come from the kernel itself, not from OpenSSL's generator: that one, the first time
    // a process uses it, loads OpenSSL's configuration (openssl.cnf and what it includes, some
    // twenty system calls), which a send from the command line paid in the middle of its SMTP
    // conversation, between HELO and MAIL FROM. Unpredictable bytes are all an id needs.
    // getrandom gives up to 256 bytes whole once the kernel's pool is ready; only a signal can
    // cut a call short, so a few calls are plenty.
    std::array<unsigned char, 16> random{};
    std::size_t filled = 0;
    for (int call = 0; call < 8 && filled < random.size(); ++call) {
        const ssize_t got = getrandom(random.data() + filled, random.size() - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (errno != EINTR)
            break;
    }
    if (filled < random.size())
        throw std::runtime_error("the random number generator gave no bytes for the Message-ID");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : random) {
        id += kHex[byte >> 4];
        id += kHex[byte & 0x0F];
    }
    const std::size_t at = senderAddress.rfind('@');
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : senderAddress.substr(at + 1);
    return id + "@" + (IsIdDomain(domain) ? Lower(domain) : std::string("localhost.invalid"));
}

std::string ContentTypeOf(std::string_view fileName) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTypes{{
        {"txt", "text/plain"},        {"text", "text/plain"},       {"log", "text/plain"},
        {"csv", "text/csv"},          {"htm", "text/html"},         {"html", "text/html"},
        {"ics", "text/calendar"},     {"xml", "application/xml"},   {"json", "application/json"},
        {"pdf", "application/pdf"},   {"zip", "application/zip"},   {"gz", "application/gzip"},
        {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},       {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},         {"mp4", "video/mp4"},
        {"ogg", "audio/ogg"},
    }};
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "application/octet-stream";
    const std::string extension = Lower(fileName.substr(dot + 1));
    for (const auto& [known, type] : kTypes)
        if (extension == known) return std::string(type);
    return "application/octet-stream";
}

ComposedMessage Compose(const Draft& draft, bool eightBitAllowed) {
    InitialiseGMime();
    ComposedMessage composed;
    composed.messageId = draft.messageId.empty() ? NewMessageId(draft.fromAddress) : draft.messageId;

    Owned<GMimeMessage> message(g_mime_message_new(FALSE));
    SetDate(message.get(), draft.date.value_or(std::chrono::system_clock::now()));
    AddMailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, draft.fromName, draft.fromAddress);
    AddMailbox(message.get(), GMIME_ADDRESS_TYPE_TO, {}, draft.toAddress);
    for (const std::string& address : draft.moreTo) AddMailbox(message.get(), GMIME_ADDRESS_TYPE_TO, {}, address);
    for (const std::string& address : draft.cc) AddMailbox(message.get(), GMIME_ADDRESS_TYPE_CC, {}, address);
    const HeaderText subject = ForHeader(draft.subject);
    g_mime_message_set_subject(message.get(), subject.utf8.c_str(), subject.charset);
    g_mime_message_set_message_id(message.get(), composed.messageId.c_str());
    SetThread(GMIME_OBJECT(message.get()), draft.inReplyTo, draft.references);
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);
    if (draft.utf8Header) WriteUtf8Fields(GMIME_OBJECT(message.get()), draft);

    Owned<GMimeTextPart> text = TextPart(draft.text, eightBitAllowed, composed.eightBit);
    if (draft.attachments.empty()) {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text.get()));
    } else {
        Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        for (const Attachment& file : draft.attachments) g_mime_multipart_add(mixed.get(), GMIME_OBJECT(FilePart(file).get()));
        // A multipart is labelled with the widest encoding of its parts.
        if (composed.eightBit) g_mime_object_set_header(GMIME_OBJECT(mixed.get()), "Content-Transfer-Encoding", "8bit", nullptr);
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }
    composed.text = ToText(GMIME_OBJECT(message.get()));
    return composed;
}

}  // namespace tessaline::mime
