// The decoded view of a message, read with GMime: its parser finds the header fields at the
// start of header lines only, unfolds and decodes them (encoded words, RFC 2231 parameters),
// parses the date and the addresses, and splits the MIME tree; this file picks from that tree
// what a mail program shows and says what was wrong.

#include <tessaline/message_view.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/base64.hpp"
#include "mime/charset.hpp"
#include "mime/delivery_status.hpp"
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

// How deeply GMime's parser nests parts: a multipart is a level, an attached message two (its
// part and the message); the parts below are not read.
constexpr int kDeepestParserLevel = 1024;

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
    case GMIME_CRIT_NESTING_OVERFLOW:
        return "the parts are nested more than " + std::to_string(kDeepestParserLevel) +
               " levels deep (an attached message counts two); the deepest are not read";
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

// ---- Contents ------------------------------------------------------------------------------

constexpr std::size_t kLargestPiece = 64 * 1024;

struct FilterUnref {
    void operator()(GMimeFilter* filter) const noexcept { g_object_unref(filter); }
};

using PieceSink = std::function<void(std::string_view piece)>;

// The contents of a leaf part with its transfer encoding undone, handed to each a piece of at
// most kLargestPiece at a time, as they are decoded from the message: a large file is never held
// whole here. An attached message is its text. Their size; each may be empty, for the size alone.
// The reading stops once `most` bytes have been given (an attached message is given whole).
std::size_t ForEachPiece(GMimeObject* leaf, const PieceSink& each, std::size_t most = SIZE_MAX) {
    std::size_t size = 0;
    if (GMIME_IS_MESSAGE_PART(leaf)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf));
        if (inner == nullptr) return 0;
        if (!each) {
            Owned<GMimeStream> counter(g_mime_stream_null_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, counter.get());
            return GMIME_STREAM_NULL(counter.get())->written;
        }
        // An attached message is written out anew: its text is held once, as long as the message.
        Owned<GMimeStream> text(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, text.get());
        const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(text.get()));
        const std::string_view whole(reinterpret_cast<const char*>(bytes->data), bytes->len);
        for (std::size_t at = 0; at < whole.size(); at += kLargestPiece) each(whole.substr(at, kLargestPiece));
        return whole.size();
    }
    if (!GMIME_IS_PART(leaf)) return 0;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf));
    GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (source == nullptr || g_mime_stream_reset(source) == -1) return 0;
    // The part as it lies in the message, read through a decoder where it is encoded.
    Owned<GMimeStream> decoded(g_mime_stream_filter_new(source));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        std::unique_ptr<GMimeFilter, FilterUnref> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
    }
    std::unique_ptr<char[]> piece(new char[kLargestPiece]);
    while (size < most) {
        const ssize_t read = g_mime_stream_read(decoded.get(), piece.get(), kLargestPiece);
        if (read <= 0) break;
        if (each) each(std::string_view(piece.get(), static_cast<std::size_t>(read)));
        size += static_cast<std::size_t>(read);
    }
    g_mime_stream_reset(source);
    return size;
}

// The contents of a leaf part whole. Room for the part as it lies in the message, which undoing
// base64 or quoted-printable only shortens: the string does not grow (and copy) on the way.
// The reading stops a piece past `most` bytes.
std::string ContentsOf(GMimeObject* leaf, std::size_t most = SIZE_MAX) {
    std::string contents;
    if (GMIME_IS_PART(leaf))
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf)))
            if (GMimeStream* source = g_mime_data_wrapper_get_stream(content))
                contents.reserve(std::min(most + kLargestPiece, static_cast<std::size_t>(std::clamp<gint64>(
                                                                    g_mime_stream_length(source), 0, gint64{1} << 30))));
    ForEachPiece(leaf, [&contents](std::string_view piece) { contents.append(piece); }, most);
    return contents;
}

// The text, or as much of it as `most` bytes allow (0: all), cut after a line where one ends
// near the limit; the problems say where it was cut.
std::string_view UpToLimit(std::string_view text, std::size_t most, Problems& problems) {
    if (most == 0 || text.size() <= most) return text;
    problems.Add("the text is longer than " + std::to_string(most) + " bytes; only its beginning is shown");
    constexpr std::size_t kLongestLine = 4096;  // how far back a line end is looked for
    const std::size_t lineEnd = text.rfind('\n', most - 1);
    if (lineEnd != std::string_view::npos && most - lineEnd <= kLongestLine) return text.substr(0, lineEnd + 1);
    return text.substr(0, most);
}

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

std::string TextOf(GMimeObject* body, std::size_t most, Problems& problems) {
    const char* charset = g_mime_object_get_content_type_parameter(body, "charset");
    const std::string contents = ContentsOf(body, most == 0 ? SIZE_MAX : most + 1);
    std::string text = WithLfLineEnds(mime::TextToUtf8(UpToLimit(contents, most, problems), charset ? charset : "", problems));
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

// The part shown as the message's text; null when there is none.
GMimeObject* BodyOf(GMimeObject* top) {
    GMimeObject* body = FirstText(top, "plain");
    return body != nullptr ? body : FirstText(top, "html");
}

// Calls visit with every leaf part in reading order, but for the body, that is a file. The
// parser bounds how deeply parts nest.
template <typename Visit>
void ForEachAttachment(GMimeObject* object, GMimeObject* body, Visit&& visit) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            ForEachAttachment(g_mime_multipart_get_part(multipart, i), body, visit);
        return;
    }
    if (object == body || !IsAttachment(object)) return;
    visit(object);
}

void ReadParts(GMimeObject* top, const ViewOptions& how, MessageView& view, Problems& problems) {
    if (top == nullptr) return;
    GMimeObject* body = BodyOf(top);
    if (body != nullptr) {
        view.text = TextOf(body, how.mostTextBytes, problems);
    } else if (GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) == 0) {
        // A multipart the parser could not split (no boundary, or none found) keeps all of its
        // body as the prologue: that is the text there is.
        const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top));
        view.text = WithLfLineEnds(mime::TextToUtf8(UpToLimit(prologue ? prologue : "", how.mostTextBytes, problems), "", problems));
    }
    ForEachAttachment(top, body, [&](GMimeObject* leaf) {
        Attachment file{FileNameOf(leaf), ContentTypeOf(leaf), "", 0};
        if (how.attachmentBytes) {
            file.bytes = ContentsOf(leaf);
            file.size = file.bytes.size();
        } else {
            file.size = ForEachPiece(leaf, nullptr);
        }
        view.attachments.push_back(std::move(file));
    });
}

// A delivery status report: its recipients, from the message/delivery-status part (or the
// UTF-8 message/global-delivery-status) among the report's own parts. A report's fields are a
// few hundred bytes a recipient: more than 1 MB of them is read no further.
void ReadDeliveryReport(GMimeObject* top, MessageView& view) {
    constexpr std::size_t kMostReportBytes = 1 << 20;
    if (top == nullptr || !GMIME_IS_MULTIPART(top) ||
        !g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "report"))
        return;
    GMimeMultipart* report = GMIME_MULTIPART(top);
    for (int i = 0; i < g_mime_multipart_get_count(report); ++i) {
        GMimeObject* part = g_mime_multipart_get_part(report, i);
        GMimeContentType* type = g_mime_object_get_content_type(part);
        if (GMIME_IS_PART(part) && (g_mime_content_type_is_type(type, "message", "delivery-status") ||
                                    g_mime_content_type_is_type(type, "message", "global-delivery-status"))) {
            view.deliveryStatus = mime::ReadDeliveryStatus(ContentsOf(part, kMostReportBytes));
            return;
        }
    }
}

// ---- How much is read ----------------------------------------------------------------------

// The parser keeps every part and every header field it reads, each a few hundred bytes, and a
// field's value several times over while it decodes it, so a message of many tiny parts
// (100,000 in 1 MB), of a header without end or of one field of many megabytes would take far
// more memory than its size. What is read stops at the line where a limit is passed; the
// problems say so. No real message comes near them.
constexpr std::size_t kMostBoundaryLines = 2000;     // lines beginning with "--": a part each, about
constexpr std::size_t kMostHeaderLines = 10000;      // lines of the message's own header
constexpr std::size_t kMostPartHeaderLines = 20000;  // lines of the parts' headers together
constexpr std::size_t kMostHeaderBytes = 4 << 20;    // bytes of every header together

struct ReadLimit {
    std::size_t length;   // how much of the message is read
    std::string problem;  // why not all of it; empty when all is read
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Where lower-case `piece` stands in s, in any case; npos where it does not.
std::size_t FindNoCase(std::string_view s, std::string_view piece) {
    for (std::size_t at = 0; at + piece.size() <= s.size(); ++at)
        if (StartsWithNoCase(s.substr(at), piece)) return at;
    return std::string_view::npos;
}

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

// Follows the message line by line as the parser reads it, as far as it needs to count its
// headers: the message's own, then after each boundary that a Content-Type declared a part's,
// and after a part of type message/... the header of the message it holds.
class HeaderCounter {
public:
    // The problem that stops the reading at this line; empty when it goes on.
    std::string Line(std::string_view line) {
        const bool blank = line == "\n" || line == "\r\n";
        if (where_ != Where::body) {
            if (blank) {
                where_ = holdsMessage_ ? Where::partHeader : Where::body;
                holdsMessage_ = inContentType_ = false;
            } else if (std::string problem = HeaderLine(line); !problem.empty()) {
                return problem;
            }
        }
        if (line.starts_with("--")) {
            if (++boundaryLines_ > kMostBoundaryLines)
                return "the message has more than " + std::to_string(kMostBoundaryLines) +
                       " part boundaries; the parts after them are not read";
            const std::string_view marker = WithoutLineEnd(line.substr(2));
            if (boundaries_.contains(std::string(marker))) {
                where_ = Where::partHeader;
                holdsMessage_ = inContentType_ = false;
            } else if (marker.ends_with("--") && boundaries_.contains(std::string(marker.substr(0, marker.size() - 2)))) {
                where_ = Where::body;
            }
        }
        return "";
    }

private:
    enum class Where { messageHeader, partHeader, body };

    std::string HeaderLine(std::string_view line) {
        headerBytes_ += line.size();
        if (headerBytes_ > kMostHeaderBytes)
            return "the header fields take more than " + std::to_string(kMostHeaderBytes >> 20) +
                   " MB; the rest of the message is not read";
        if (where_ == Where::messageHeader && ++headerLines_ > kMostHeaderLines)
            return "the header has more than " + std::to_string(kMostHeaderLines) + " lines; the rest of the message is not read";
        if (where_ == Where::partHeader && ++partHeaderLines_ > kMostPartHeaderLines)
            return "the parts' headers have more than " + std::to_string(kMostPartHeaderLines) +
                   " lines; the rest of the message is not read";
        if (line.front() != ' ' && line.front() != '\t') inContentType_ = StartsWithNoCase(line, "content-type:");
        if (inContentType_) {
            holdsMessage_ = holdsMessage_ || FindNoCase(line, "message/") != std::string_view::npos;
            Declare(line);
        }
        return "";
    }

    // Keeps the boundary a line of a Content-Type field declares ("boundary=b", "boundary="b"").
    void Declare(std::string_view line) {
        std::size_t at = FindNoCase(line, "boundary=");
        if (at == std::string_view::npos || boundaries_.size() >= kMostBoundaryLines) return;
        std::string_view value = line.substr(at + 9);
        if (value.starts_with('"')) {
            value.remove_prefix(1);
            value = value.substr(0, value.find('"'));
        } else {
            value = value.substr(0, value.find_first_of("; \t\r\n"));
        }
        if (!value.empty()) boundaries_.insert(std::string(value));
    }

    Where where_ = Where::messageHeader;
    bool inContentType_ = false;  // the line belongs to a Content-Type field
    bool holdsMessage_ = false;   // this header's part is a message, whose header follows
    std::size_t boundaryLines_ = 0, headerLines_ = 0, partHeaderLines_ = 0, headerBytes_ = 0;
    std::unordered_set<std::string> boundaries_;
};

ReadLimit WhatToRead(std::string_view raw) {
    HeaderCounter counter;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\n', at);
        end = end == std::string_view::npos ? raw.size() : end + 1;
        if (std::string problem = counter.Line(raw.substr(at, end - at)); !problem.empty()) return {at, std::move(problem)};
        at = end;
    }
    return {raw.size(), ""};
}

// ---- Reading --------------------------------------------------------------------------------

// GMime's reading of a message, as far as WhatToRead allows. GMime reads the message where it
// lies rather than a copy of it: the stream is over an array that it does not own, and reading
// neither grows nor frees it. The message outlives this, and with it the stream, the parser and
// the tree, which keep pieces of the stream rather than copies of the parts.
class Reading {
public:
    explicit Reading(std::string_view raw) : limit_(WhatToRead(raw)) {
        InitialiseGMime();
        options_.reset(g_mime_parser_options_new());
        // Undeclared 8-bit text in a header: UTF-8 where it is, else the commonest 8-bit charset.
        static const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(options_.get(), fallback);
        g_mime_parser_options_set_warning_callback(options_.get(), CollectWarning, &warnings_);
        held_ = GByteArray{reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), static_cast<guint>(limit_.length)};
        stream_.reset(g_mime_stream_mem_new_with_byte_array(&held_));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
        parser_.reset(g_mime_parser_new_with_stream(stream_.get()));
        g_mime_parser_set_format(parser_.get(), GMIME_FORMAT_MESSAGE);
        message_.reset(g_mime_parser_construct_message(parser_.get(), options_.get()));
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    GMimeMessage* Message() const { return message_.get(); }
    GMimeParserOptions* Options() const { return options_.get(); }
    const ReadLimit& Limit() const { return limit_; }
    const std::vector<ParserWarning>& Warnings() const { return warnings_; }

private:
    ReadLimit limit_;
    std::vector<ParserWarning> warnings_;
    std::unique_ptr<GMimeParserOptions, OptionsFree> options_;
    GByteArray held_{};
    // Destroyed in this order: the tree, the parser, the stream.
    Owned<GMimeStream> stream_;
    Owned<GMimeParser> parser_;
    Owned<GMimeMessage> message_;
};

// Reads raw into view; adds to problems what the parser found, then what is wrong with the
// fields and the text, which often follows from it.
void Read(std::string_view raw, const ViewOptions& how, MessageView& view, Problems& problems) {
    if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        problems.Add("the message is empty");
        return;
    }
    std::optional<Reading> reading;
    try {
        reading.emplace(raw);
    } catch (const lazy::LoadError& e) {
        problems.Add(std::string("the message could not be read: ") + e.what());
        return;
    }
    const ReadLimit& limit = reading->Limit();
    if (!limit.problem.empty()) problems.Add(limit.problem);
    Problems found;
    if (GMimeMessage* message = reading->Message()) {
        ReadHeaderFields(message, reading->Options(), view, found);
        ReadParts(g_mime_message_get_mime_part(message), how, view, found);
        ReadDeliveryReport(g_mime_message_get_mime_part(message), view);
    }
    // A message cut at a limit lacks its end: that is said already.
    const bool cut = limit.length < raw.size();
    for (const auto& warning : reading->Warnings()) {
        if (cut && warning.code == GMIME_WARN_TRUNCATED_MESSAGE) continue;
        if (std::string sentence = WarningSentence(warning, raw); !sentence.empty()) problems.Add(std::move(sentence));
    }
    if (!reading->Message()) {
        // Not even a header: what there is, is text.
        problems.Add("the text has no header; all of it is read as the message's text");
        view.text = WithLfLineEnds(mime::TextToUtf8(UpToLimit(raw, how.mostTextBytes, found), "", found));
    }
    for (auto& problem : std::move(found).Take()) problems.Add(std::move(problem));
}

}  // namespace

MessageView MessageView::Parse(std::string_view message) { return Parse(message, ViewOptions{}); }

MessageView MessageView::Parse(std::string_view message, const ViewOptions& options) {
    MessageView view;
    if (options.keepRaw) view.raw = std::string(message);
    Problems problems;
    Read(message, options, view, problems);
    view.problems = std::move(problems).Take();
    return view;
}

MessageView MessageView::FromRetrieved(std::string_view text) {
    Problems problems;
    MessageView view;
    view.raw = mime::MessageOfReply(text, problems);
    Read(view.raw, ViewOptions{}, view, problems);
    view.problems = std::move(problems).Take();
    return view;
}

void MessageView::ReadAttachments(std::string_view message, const AttachmentSink& sink) {
    if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    std::optional<Reading> reading;
    try {
        reading.emplace(message);
    } catch (const lazy::LoadError&) {
        return;  // Parse finds no attachments either
    }
    GMimeObject* top = reading->Message() ? g_mime_message_get_mime_part(reading->Message()) : nullptr;
    if (top == nullptr) return;
    std::size_t index = 0;
    ForEachAttachment(top, BodyOf(top), [&](GMimeObject* leaf) {
        if (sink.begin) sink.begin(index, Attachment{FileNameOf(leaf), ContentTypeOf(leaf), "", 0});
        const std::size_t size = ForEachPiece(leaf, sink.piece);
        if (sink.end) sink.end(index, size);
        ++index;
    });
}

std::optional<std::string> MessageView::AttachmentBytes(std::string_view message, std::size_t index) {
    if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    std::optional<Reading> reading;
    try {
        reading.emplace(message);
    } catch (const lazy::LoadError&) {
        return std::nullopt;
    }
    GMimeObject* top = reading->Message() ? g_mime_message_get_mime_part(reading->Message()) : nullptr;
    if (top == nullptr) return std::nullopt;
    std::optional<std::string> bytes;
    std::size_t at = 0;
    ForEachAttachment(top, BodyOf(top), [&](GMimeObject* leaf) {
        if (at++ == index) bytes = ContentsOf(leaf);
    });
    return bytes;
}

}  // namespace tessaline
