// HTML to plain text over the tree that libxml2's HTML parser builds. The tree is walked along
// its parent, child and sibling links, so a deeply nested document needs no stack.

#include "mime/html_text.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <unordered_map>

#include "common/libxml.hpp"

#include "lazy/libxml2.hpp"

namespace tessaline::mime {
namespace {

enum class Role { text, hidden, lineBreak, block, paragraph, preformatted, cell };

Role RoleOf(const xmlNode* element) {
    static const std::unordered_map<std::string_view, Role> kRoles = {
        {"head", Role::hidden},        {"script", Role::hidden},     {"style", Role::hidden},
        {"title", Role::hidden},       {"template", Role::hidden},   {"br", Role::lineBreak},
        {"div", Role::block},          {"li", Role::block},          {"tr", Role::block},
        {"dt", Role::block},           {"dd", Role::block},          {"address", Role::block},
        {"article", Role::block},      {"aside", Role::block},       {"center", Role::block},
        {"figure", Role::block},       {"figcaption", Role::block},  {"footer", Role::block},
        {"header", Role::block},       {"main", Role::block},        {"nav", Role::block},
        {"section", Role::block},      {"form", Role::block},        {"fieldset", Role::block},
        {"caption", Role::block},      {"p", Role::paragraph},       {"h1", Role::paragraph},
        {"h2", Role::paragraph},       {"h3", Role::paragraph},      {"h4", Role::paragraph},
        {"h5", Role::paragraph},       {"h6", Role::paragraph},      {"ul", Role::paragraph},
        {"ol", Role::paragraph},       {"dl", Role::paragraph},      {"table", Role::paragraph},
        {"blockquote", Role::paragraph}, {"hr", Role::paragraph},    {"pre", Role::preformatted},
        {"td", Role::cell},            {"th", Role::cell},
    };
    auto found = kRoles.find(reinterpret_cast<const char*>(element->name));
    return found == kRoles.end() ? Role::text : found->second;
}

bool IsCell(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && RoleOf(node) == Role::cell;
}

// Whether an element sibling before this cell is a cell of the same row.
bool FollowsCell(const xmlNode* cell) {
    for (const xmlNode* before = cell->prev; before != nullptr; before = before->prev)
        if (before->type == XML_ELEMENT_NODE) return IsCell(before);
    return false;
}

// The text being written: white space and line breaks wait until a visible character follows,
// so that none lead or trail and collapsed runs stay single.
class PlainText {
public:
    void Words(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                space_ = true;
            } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
                Visible(' ');  // a no-break space stays a space of its own
                ++i;
            } else {
                Visible(c);
            }
        }
    }
    void Preformatted(std::string_view text) {
        for (char c : text) {
            if (c == '\n') ++lines_;
            else if (c != '\r') Visible(c);
        }
    }
    void LineBreak() { ++lines_; }
    void Break(int lines) {
        lines_ = std::max(lines_, lines);
        space_ = false;
    }
    void CellSeparator() { tab_ = true; }
    std::string Take() && { return std::move(out_); }

private:
    void Visible(char c) {
        if (out_.empty()) {
            // Nothing before the first visible character.
        } else if (lines_ > 0) {
            while (!out_.empty() && out_.back() == ' ') out_.pop_back();
            out_.append(static_cast<std::size_t>(lines_), '\n');
        } else if (tab_) {
            out_ += '\t';
        } else if (space_) {
            out_ += ' ';
        }
        lines_ = 0;
        space_ = tab_ = false;
        out_ += c;
    }

    std::string out_;
    int lines_ = 0;
    bool space_ = false;
    bool tab_ = false;
};

class Writer {
public:
    explicit Writer(PlainText& out) : out_(out) {}

    // Writes what comes before the node's children; false when they are not shown.
    bool Enter(const xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            std::string_view content = node->content ? reinterpret_cast<const char*>(node->content) : "";
            if (preformatted_ > 0) out_.Preformatted(content);
            else out_.Words(content);
            return false;
        }
        if (node->type != XML_ELEMENT_NODE) return false;
        switch (RoleOf(node)) {
        case Role::hidden: return false;
        case Role::lineBreak: out_.LineBreak(); return false;
        case Role::block: out_.Break(1); break;
        case Role::paragraph: out_.Break(2); break;
        case Role::preformatted: out_.Break(2); ++preformatted_; break;
        case Role::cell:
            if (FollowsCell(node)) out_.CellSeparator();
            break;
        case Role::text: break;
        }
        return true;
    }

    void Leave(const xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE) return;
        switch (RoleOf(node)) {
        case Role::block: out_.Break(1); break;
        case Role::paragraph: out_.Break(2); break;
        case Role::preformatted: out_.Break(2); --preformatted_; break;
        default: break;
        }
    }

private:
    PlainText& out_;
    int preformatted_ = 0;
};

void Walk(const xmlNode* root, Writer& writer) {
    const xmlNode* node = root;
    while (node != nullptr) {
        if (writer.Enter(node) && node->children != nullptr) {
            node = node->children;
            continue;
        }
        // Leave the node, and every ancestor whose last child it was, up to the next sibling.
        while (node != nullptr) {
            writer.Leave(node);
            if (node == root) {
                node = nullptr;
            } else if (node->next != nullptr) {
                node = node->next;
                break;
            } else {
                node = node->parent;
            }
        }
    }
}

struct DocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};

// libxml2's errors, which it would otherwise print on standard error whatever the parse options
// say. A browser mends broken markup without a word, and so does the parser: only what costs the
// reader text is a problem of the message.
struct HtmlErrors {
    bool cut = false;
    bool encoding = false;
};

void CollectError(void* sink, xmlErrorPtr error) noexcept {
    auto* errors = static_cast<HtmlErrors*>(sink);
    if (error == nullptr) return;
    if (error->domain == XML_FROM_I18N || error->code == XML_ERR_INVALID_CHAR || error->code == XML_ERR_INVALID_ENCODING)
        errors->encoding = true;
    else if (error->level == XML_ERR_FATAL)
        errors->cut = true;
}

// The text of a document, read by libxml2 with its errors going where the caller sent them.
std::string ReadHtml(std::string_view html) {
    int size = static_cast<int>(std::min<std::size_t>(html.size(), INT_MAX));
    // The text is UTF-8 already, converted from the part's charset: naming the encoding keeps a
    // <meta> charset inside from decoding it a second time.
    std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
        html.data(), size, nullptr, "UTF-8",
        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
    if (!doc) return "";
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return "";
    PlainText text;
    Writer writer(text);
    Walk(root, writer);
    return std::move(text).Take();
}

// The text of a document the parser cannot read: every tag and comment left out, white space
// collapsed, the commonest entities resolved.
std::string WithoutMarkup(std::string_view html) {
    static const std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}};
    PlainText text;
    for (std::size_t at = 0; at < html.size();) {
        if (html[at] == '<') {
            const std::size_t close = html.find('>', at);
            if (close == std::string_view::npos) break;
            at = close + 1;
            text.Words(" ");
            continue;
        }
        const std::size_t next = std::min(html.find('<', at), html.size());
        std::string_view run = html.substr(at, next - at);
        for (std::size_t amp = run.find('&'); !run.empty(); amp = run.find('&')) {
            text.Words(run.substr(0, amp));
            if (amp == std::string_view::npos) break;
            run.remove_prefix(amp);
            std::string_view replaced = "&";
            std::size_t length = 1;
            for (const auto& [entity, character] : kEntities)
                if (run.starts_with(entity)) {
                    replaced = character;
                    length = entity.size();
                }
            text.Words(replaced);
            run.remove_prefix(length);
        }
        at = next;
    }
    return std::move(text).Take();
}

// This thread's error handler while a document is parsed; libxml2's own again afterwards.
class ErrorsTo {
public:
    explicit ErrorsTo(HtmlErrors& errors) { xmlSetStructuredErrorFunc(&errors, CollectError); }
    ~ErrorsTo() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    ErrorsTo(const ErrorsTo&) = delete;
    ErrorsTo& operator=(const ErrorsTo&) = delete;
};

}  // namespace

std::string HtmlToText(std::string_view html, Problems& problems) {
    text::InitialiseLibxml2();
    HtmlErrors errors;
    std::string plain = [&] {
        const ErrorsTo routed(errors);
        return ReadHtml(html);
    }();
    if (errors.cut) {
        // The parser gave up part way (a document nested deeper than it goes): rather than lose
        // the rest, the whole text is shown without its markup.
        problems.Add("the HTML text could not be laid out (nested too deeply, or broken beyond repair); it is shown "
                     "without its markup");
        plain = WithoutMarkup(html);
    }
    if (errors.encoding) problems.Add("the HTML text holds bytes that are not UTF-8");
    return plain;
}

}  // namespace tessaline::mime
