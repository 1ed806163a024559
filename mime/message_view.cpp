// The decoded view of a message, read with GMime: its parser finds the header fields at the
// start of header lines only, unfolds and decodes them (encoded words, RFC 2231 parameters),
// parses the date and the addresses, and splits the MIME tree; this file picks from that tree
// what a mail program shows and says what was wrong.

#include <tessaline/message_view.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "mime/charset.hpp"
#include "mime/gmime.hpp"
#include "mime/html_text.hpp"
#include "mime/problems.hpp"
#include "mime/retrieved.hpp"

#include "lazy/gmime.hpp"

namespace tessaline {
namespace {

using mime::Problems;
using mime::Quoted;

using mime::InitialiseGMime;
using mime::Owned;

struct OptionsFree {
    void operator()(GMimeParserOptions* options) const noexcept { g_mime_parser_options_free(options); }
};

struct DateTimeUnref {
    void operator()(GDateTime* when) const noexcept { g_date_time_unref(when); }
};

struct CharsFree {
    void operator()(char* chars) const noexcept { g_free(chars); }
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A header value as GMime gives it, unfolded: GMime leaves the line breaks of a folded display
// name in it. Any other CR or LF goes too, so that a value is always one line. Valid UTF-8 for
// any input; GMime decodes into UTF-8 already.
std::string Utf8(const char* value) {
    if (value == nullptr) return {};
    std::string unfolded;
    for (const char* at = value; *at != '\0'; ++at)
        if (*at != '\r' && *at != '\n') unfolded += *at;
    return mime::ValidUtf8(unfolded);
}

// ---- Encoded words --------------------------------------------------------------------------

// The length of the encoded word ("=?charset?B?text?=", RFC 2047) at `at`, 0 when none stands there.
std::size_t EncodedWordAt(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) != "=?") return 0;
    const std::size_t charsetEnd = text.find('?', at + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?') return 0;
    const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(text[charsetEnd + 1])));
    if (encoding != 'B' && encoding != 'Q') return 0;
    const std::size_t end = text.find("?=", charsetEnd + 3);
    if (end == std::string_view::npos) return 0;
    for (std::size_t i = at; i < end; ++i)
        if (static_cast<unsigned char>(text[i]) <= ' ') return 0;
    return end + 2 - at;
}

// GMime 3.2 decodes a run of encoded words of one charset as one, and loses every word after a
// base64 word that ends in padding ("=?UTF-8?B?...==?= =?UTF-8?B?...?=", as long subjects and
// names are written by most mail programs). Each run of two or more adjacent words is decoded
// here word by word and written again as one UTF-8 word, which GMime reads whole. A field
// without such a run comes back as it is; nothing when there is none.
std::optional<std::string> WithWordRunsJoined(std::string_view raw, GMimeParserOptions* options) {
    std::string out;
    bool joined = false;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t length = EncodedWordAt(raw, at);
        if (length == 0) {
            out += raw[at++];
            continue;
        }
        std::vector<std::string_view> run{raw.substr(at, length)};
        std::size_t next = at + length;
        for (;;) {
            std::size_t gap = next;
            while (gap < raw.size() && (raw[gap] == ' ' || raw[gap] == '\t' || raw[gap] == '\r' || raw[gap] == '\n')) ++gap;
            const std::size_t following = gap > next ? EncodedWordAt(raw, gap) : 0;
            if (following == 0) break;
            run.push_back(raw.substr(gap, following));
            next = gap + following;
        }
        if (run.size() == 1) {
            out.append(run.front());
        } else {
            std::string decoded;
            for (std::string_view word : run) {
                std::unique_ptr<char, CharsFree> text(g_mime_utils_header_decode_text(options, std::string(word).c_str()));
                if (text) decoded += text.get();
            }
            out += "=?UTF-8?B?" + text::Base64(mime::ValidUtf8(decoded)) + "?=";
            joined = true;
        }
        at = next;
    }
    if (!joined) return std::nullopt;
    return out;
}

// A field's value as it stands in the message, folded and undecoded; the first of its name.
const char* RawField(GMimeObject* object, const char* name) {
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

// ---- What the parser reports ----------------------------------------------------------------

struct ParserWarning {
    GMimeParserWarning code;
    std::string item;
};

void CollectWarning(gint64, GMimeParserWarning code, const gchar* item, gpointer sink) noexcept {
    try {
        static_cast<std::vector<ParserWarning>*>(sink)->push_back({code, item ? item : ""});
    } catch (...) {
        // Out of memory: the warning is lost, the parse goes on.
    }
}

bool EndsHeader(std::string_view raw) {
    return raw.find("\n\n") != std::string_view::npos || raw.find("\n\r\n") != std::string_view::npos;
}

// The problem a parser warning stands for; empty when it is none.
std::string WarningSentence(const ParserWarning& warning, std::string_view raw) {
    std::string item = Quoted(warning.item);
    switch (warning.code) {
    case GMIME_WARN_DUPLICATED_HEADER: return "the field " + item + " appears more than once";
    case GMIME_WARN_DUPLICATED_PARAMETER: return "a parameter appears more than once: " + item;
    case GMIME_WARN_UNENCODED_8BIT_HEADER: return "a field holds 8-bit text that is not encoded: " + item;
    case GMIME_WARN_INVALID_CONTENT_TYPE: return "the content type " + item + " is invalid; read as application/octet-stream";
    case GMIME_WARN_INVALID_RFC2047_HEADER_VALUE: return "a field holds a malformed encoded word: " + item;
    case GMIME_WARN_INVALID_PARAMETER: return "a parameter is invalid: " + item;
    case GMIME_WARN_MALFORMED_MULTIPART: return "a multipart holds no parts";
    case GMIME_WARN_TRUNCATED_MESSAGE:
        // A message may be all header: without a body the empty line after it is not needed.
        return EndsHeader(raw) ? "a multipart's closing boundary is missing; the message may have been cut off" : "";
    case GMIME_WARN_MALFORMED_MESSAGE: return "the message is malformed";
    case GMIME_WARN_INVALID_ADDRESS_LIST: return "an address list is invalid: " + item;
    case GMIME_CRIT_INVALID_HEADER_NAME: return "a header line has no valid field name: " + item;
    case GMIME_CRIT_CONFLICTING_HEADER: return "the field " + item + " appears more than once with different values";
    case GMIME_CRIT_CONFLICTING_PARAMETER: return "a parameter appears more than once with different values: " + item;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
        return "a multipart (" + item + ") has no boundary; its body is read as plain text";
    case GMIME_CRIT_NESTING_OVERFLOW: return "the parts are nested too deeply; the deepest are not read";
    case GMIME_WARN_PART_WITHOUT_CONTENT: return "a part ends within its header";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT: return "a part has neither header nor content";
    }
    return "the parser reports problem " + std::to_string(static_cast<int>(warning.code));
}

// ---- Header fields ----------------------------------------------------------------------------

void AddMailboxes(InternetAddressList* list, std::vector<Mailbox>& out) {
    if (list == nullptr) return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back({Utf8(internet_address_get_name(address)),
                           Utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // Groups do not nest, so their members are mailboxes.
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            for (int j = 0; j < internet_address_list_length(members); ++j) {
                InternetAddress* member = internet_address_list_get_address(members, j);
                if (INTERNET_ADDRESS_IS_MAILBOX(member))
                    out.push_back({Utf8(internet_address_get_name(member)),
                                   Utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(member)))});
            }
        }
    }
}

void ReadDate(GMimeMessage* message, MessageView& view, Problems& problems) {
    const char* text = g_mime_object_get_header(GMIME_OBJECT(message), "Date");
    if (text == nullptr) {
        problems.Add("there is no Date field");
        return;
    }
    view.dateText = Utf8(text);
    // The date parsed from the field whose text it shows, the first Date field.
    std::unique_ptr<GDateTime, DateTimeUnref> when(g_mime_utils_header_decode_date(view.dateText.c_str()));
    if (!when) {
        problems.Add("the Date field " + Quoted(view.dateText) + " is no date");
        return;
    }
    view.date = MessageDate{std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(when.get()))),
                            std::chrono::minutes(g_date_time_get_utc_offset(when.get()) / G_TIME_SPAN_MINUTE)};
}

struct AddressListUnref {
    void operator()(InternetAddressList* list) const noexcept { g_object_unref(list); }
};

// The addresses of a field, read again where GMime would lose words of their names (see
// WithWordRunsJoined); GMime's own reading otherwise.
void AddMailboxesOf(GMimeMessage* message, const char* field, InternetAddressList* parsed, GMimeParserOptions* options,
                    std::vector<Mailbox>& out) {
    const char* raw = RawField(GMIME_OBJECT(message), field);
    const std::optional<std::string> joined = raw ? WithWordRunsJoined(raw, options) : std::nullopt;
    if (!joined) return AddMailboxes(parsed, out);
    std::unique_ptr<InternetAddressList, AddressListUnref> reread(internet_address_list_parse(options, joined->c_str()));
    AddMailboxes(reread ? reread.get() : parsed, out);
}

void ReadHeaderFields(GMimeMessage* message, GMimeParserOptions* options, MessageView& view, Problems& problems) {
    std::vector<Mailbox> from;
    AddMailboxesOf(message, "From", g_mime_message_get_from(message), options, from);
    if (!from.empty()) {
        view.from = std::move(from.front());
    } else if (g_mime_object_get_header(GMIME_OBJECT(message), "From") == nullptr) {
        problems.Add("there is no From field");
    } else {
        problems.Add("the From field holds no address");
    }
    AddMailboxesOf(message, "To", g_mime_message_get_to(message), options, view.to);
    AddMailboxesOf(message, "Cc", g_mime_message_get_cc(message), options, view.cc);
    // A field that appears more than once counts with its first value, as for Date; GMime's own
    // subject and message id of a message are the last ones.
    GMimeObject* header = GMIME_OBJECT(message);
    const char* rawSubject = RawField(header, "Subject");
    if (const std::optional<std::string> joined = rawSubject ? WithWordRunsJoined(rawSubject, options) : std::nullopt) {
        std::unique_ptr<char, CharsFree> decoded(g_mime_utils_header_decode_text(options, joined->c_str()));
        view.subject = Utf8(decoded.get());
        while (!view.subject.empty() && view.subject.front() == ' ') view.subject.erase(0, 1);
    } else {
        view.subject = Utf8(g_mime_object_get_header(header, "Subject"));
    }
    ReadDate(message, view, problems);
    if (const char* id = g_mime_object_get_header(header, "Message-ID")) {
        std::unique_ptr<char, CharsFree> decoded(g_mime_utils_decode_message_id(id));
        view.messageId = Utf8(decoded.get());
    }
}

// ---- The parts ----------------------------------------------------------------------------------

bool MarkedAttachment(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

bool IsText(GMimeObject* object, const char* subtype) {
    return GMIME_IS_PART(object) && g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", subtype);
}

std::string ContentTypeOf(GMimeObject* object) {
    std::unique_ptr<char, CharsFree> type(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    return type ? Lower(Utf8(type.get())) : std::string("application/octet-stream");
}

std::string FileNameOf(GMimeObject* object) {
    if (GMIME_IS_PART(object)) return Utf8(g_mime_part_get_filename(GMIME_PART(object)));
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    return Utf8(name ? name : g_mime_object_get_content_type_parameter(object, "name"));
}

// The part a multipart/related shows: the one its start parameter names, else the first.
GMimeObject* RootOfRelated(GMimeMultipart* related) {
    if (const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(related), "start")) {
        std::string id(start);
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
        if (GMimeObject* named = g_mime_multipart_get_subpart_from_content_id(related, id.c_str())) return named;
    }
    return g_mime_multipart_get_count(related) > 0 ? g_mime_multipart_get_part(related, 0) : nullptr;
}

// The first text/<subtype> part in reading order that is not an attachment. GMime bounds how
// deeply parts nest; a multipart/related whose start names itself (or a part around it) would
// not end, so the depth is bounded here too.
constexpr int kDeepestPart = 64;
GMimeObject* FirstText(GMimeObject* object, const char* subtype, int depth = 0) {
    if (object == nullptr || MarkedAttachment(object) || depth > kDeepestPart) return nullptr;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        if (g_mime_content_type_is_type(g_mime_object_get_content_type(object), "multipart", "related")) {
            GMimeObject* root = RootOfRelated(multipart);
            return root == object ? nullptr : FirstText(root, subtype, depth + 1);
        }
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (GMimeObject* found = FirstText(g_mime_multipart_get_part(multipart, i), subtype, depth + 1)) return found;
        return nullptr;
    }
    return IsText(object, subtype) ? object : nullptr;
}

// The contents of a leaf part, held by the memory stream they were written to.
class Contents {
public:
    explicit Contents(GMimeObject* leaf) : stream_(NewStream(leaf)) {
        if (GMIME_IS_PART(leaf)) {
            if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf)))
                g_mime_data_wrapper_write_to_stream(content, stream_.get());
        } else if (GMIME_IS_MESSAGE_PART(leaf)) {
            if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf)))
                g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream_.get());
        }
    }
    std::string_view Bytes() const {
        const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream_.get()));
        return {reinterpret_cast<const char*>(bytes->data), bytes->len};
    }

private:
    // Room for the part as it lies in the message, which undoing base64 or quoted-printable only
    // shortens: the contents are written without the array growing (and copying) on the way.
    static GMimeStream* NewStream(GMimeObject* leaf) {
        gint64 encoded = 0;
        if (GMIME_IS_PART(leaf)) {
            if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf)))
                if (GMimeStream* source = g_mime_data_wrapper_get_stream(content)) encoded = g_mime_stream_length(source);
        }
        constexpr gint64 kLargestReserved = gint64{1} << 30;
        const guint reserved = static_cast<guint>(std::clamp<gint64>(encoded, 0, kLargestReserved));
        return g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(reserved));
    }

    Owned<GMimeStream> stream_;
};

// The contents of a leaf part with its transfer encoding undone; an attached message as its text.
std::string ContentsOf(GMimeObject* leaf) { return std::string(Contents(leaf).Bytes()); }

// CR LF becomes LF; a CR alone stays. The text between line ends moves in blocks.
std::string WithLfLineEnds(std::string text) {
    char* const begin = text.data();
    const char* const end = begin + text.size();
    char* kept = begin;
    const char* from = begin;
    while (const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)))) {
        const bool crlf = cr + 1 < end && cr[1] == '\n';
        const char* blockEnd = crlf ? cr : cr + 1;
        std::memmove(kept, from, static_cast<std::size_t>(blockEnd - from));
        kept += blockEnd - from;
        from = cr + 1;
    }
    std::memmove(kept, from, static_cast<std::size_t>(end - from));
    kept += end - from;
    text.resize(static_cast<std::size_t>(kept - begin));
    return text;
}

std::string TextOf(GMimeObject* body, Problems& problems) {
    const char* charset = g_mime_object_get_content_type_parameter(body, "charset");
    std::string text = WithLfLineEnds(mime::TextToUtf8(Contents(body).Bytes(), charset ? charset : "", problems));
    if (!IsText(body, "html")) return text;
    try {
        return mime::HtmlToText(text, problems);
    } catch (const lazy::LoadError& e) {
        // The markup as it came is more use to the reader than no text at all.
        problems.Add(std::string("the HTML text is shown as it came: ") + e.what());
        return text;
    }
}

bool IsAttachment(GMimeObject* leaf) {
    return MarkedAttachment(leaf) || !FileNameOf(leaf).empty() || !(IsText(leaf, "plain") || IsText(leaf, "html"));
}

// Every leaf part in reading order, but for the body, that is a file. Bounded like FirstText.
void CollectAttachments(GMimeObject* object, GMimeObject* body, std::vector<Attachment>& out) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            CollectAttachments(g_mime_multipart_get_part(multipart, i), body, out);
        return;
    }
    if (object == body || !IsAttachment(object)) return;
    out.push_back({FileNameOf(object), ContentTypeOf(object), ContentsOf(object)});
}

void ReadParts(GMimeObject* top, MessageView& view, Problems& problems) {
    if (top == nullptr) return;
    GMimeObject* body = FirstText(top, "plain");
    if (body == nullptr) body = FirstText(top, "html");
    if (body != nullptr) {
        view.text = TextOf(body, problems);
    } else if (GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) == 0) {
        // A multipart the parser could not split (no boundary, or none found) keeps all of its
        // body as the prologue: that is the text there is.
        const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top));
        view.text = WithLfLineEnds(mime::TextToUtf8(prologue ? prologue : "", "", problems));
    }
    CollectAttachments(top, body, view.attachments);
}

// The parser keeps every part and every header field it reads, each a few hundred bytes, so a
// message of many tiny parts (100,000 in 1 MB) or of a header without end would take far more
// memory than its size. What is read stops at the line where either limit is passed; the
// problems say so. No real message comes near them.
constexpr std::size_t kMostBoundaryLines = 2000;  // lines beginning with "--": a part each, about
constexpr std::size_t kMostHeaderLines = 10000;   // lines of the message's own header

struct ReadLimit {
    std::size_t length;  // how much of the message is read
    std::string problem;  // why not all of it; empty when all is read
};

ReadLimit WhatToRead(std::string_view raw) {
    std::size_t boundaries = 0, headerLines = 0;
    bool inHeader = true;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\n', at);
        end = end == std::string_view::npos ? raw.size() : end + 1;
        const std::string_view line = raw.substr(at, end - at);
        if (inHeader && (line == "\n" || line == "\r\n")) inHeader = false;
        if (inHeader && ++headerLines > kMostHeaderLines)
            return {at, "the header has more than " + std::to_string(kMostHeaderLines) + " lines; the rest of the message is not read"};
        if (line.starts_with("--") && ++boundaries > kMostBoundaryLines)
            return {at, "the message has more than " + std::to_string(kMostBoundaryLines) +
                            " part boundaries; the parts after them are not read"};
        at = end;
    }
    return {raw.size(), ""};
}

// Reads view.raw into view; adds to problems what the parser found, then what is wrong with the
// fields and the text, which often follows from it.
void Read(MessageView& view, Problems& problems) {
    if (view.raw.find_first_not_of(" \t\r\n") == std::string::npos) {
        problems.Add("the message is empty");
        return;
    }
    try {
        InitialiseGMime();
    } catch (const lazy::LoadError& e) {
        problems.Add(std::string("the message could not be read: ") + e.what());
        return;
    }
    std::vector<ParserWarning> warnings;
    std::unique_ptr<GMimeParserOptions, OptionsFree> options(g_mime_parser_options_new());
    // Undeclared 8-bit text in a header: UTF-8 where it is, else the commonest 8-bit charset.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    g_mime_parser_options_set_warning_callback(options.get(), CollectWarning, &warnings);

    // GMime reads the message where it lies, in view.raw, rather than a copy of it: the stream is
    // over an array that it does not own, and reading neither grows nor frees it. The array
    // outlives the stream, the parser and the message, which go first.
    const ReadLimit limit = WhatToRead(view.raw);
    if (!limit.problem.empty()) problems.Add(limit.problem);
    GByteArray held{reinterpret_cast<guint8*>(view.raw.data()), static_cast<guint>(limit.length)};
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(&held));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    Problems found;
    if (message) {
        ReadHeaderFields(message.get(), options.get(), view, found);
        ReadParts(g_mime_message_get_mime_part(message.get()), view, found);
    }
    for (const auto& warning : warnings)
        if (std::string sentence = WarningSentence(warning, view.raw); !sentence.empty()) problems.Add(std::move(sentence));
    if (!message) {
        // Not even a header: what there is, is text.
        problems.Add("the text has no header; all of it is read as the message's text");
        view.text = WithLfLineEnds(mime::TextToUtf8(view.raw, "", found));
    }
    for (auto& problem : std::move(found).Take()) problems.Add(std::move(problem));
}

}  // namespace

MessageView MessageView::Parse(std::string_view message) {
    MessageView view;
    view.raw = std::string(message);
    Problems problems;
    Read(view, problems);
    view.problems = std::move(problems).Take();
    return view;
}

MessageView MessageView::FromRetrieved(std::string_view text) {
    Problems problems;
    MessageView view;
    view.raw = mime::MessageOfReply(text, problems);
    Read(view, problems);
    view.problems = std::move(problems).Take();
    return view;
}

}  // namespace tessaline
