/*
 * Builds the starting content of an answer or a forward from a parsed message, and turns typed
 * address fields into mailboxes and back into text. ReplyTo and ReplyToAll share AnswerTo for
 * subject, quoted text and thread, then add recipients through AddNew with a set of lower-cased
 * addresses; Forward fills its own draft. Typed text runs from Entries through ParseEntry to
 * IsAddress, and FormatMailbox writes the quoting that Unquoted undoes. The functions hold no
 * state between calls. Many helpers pass string views into the caller's text, so that text must
 * outlive them.
 */
#include "reply.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

namespace tessaline::desktop {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view Trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The first field called `name` in the message's header, its lines unfolded; "" without one.
// The view decodes only the fields it names, so Reply-To, References and In-Reply-To are read
// here.
std::string HeaderField(std::string_view raw, std::string_view name) {
    // The colon is part of what is compared, so a search for "To" cannot match a field whose name
    // merely begins with those letters.
    const std::string wanted = Lower(name) + ":";
    std::string found;
    bool inField = false;
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Stopping here keeps a body line such as "References: ..." from being taken for a field.
        if (line.empty()) break;  // the end of the header
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation) {
            // Folded lines are joined by one space, whatever indentation they had. Those that
            // continue some other field are passed over.
            if (inField) found.append(" ").append(Trimmed(line));
            continue;
        }
        // A line that is no continuation ends the field, so a second field of the same name is
        // never merged into the first.
        if (inField) break;
        if (line.size() >= wanted.size() && Lower(line.substr(0, wanted.size())) == wanted) {
            inField = true;
            found = std::string(Trimmed(line.substr(wanted.size())));
        }
    }
    return found;
}

// The mailboxes of an address field's value, decoded as the view decodes To.
std::vector<Mailbox> MailboxesOf(const std::string& value) {
    if (Trimmed(value).empty()) return {};
    // The value comes from HeaderField, which splits at each line feed, so it cannot end this
    // made-up header early or add a field to it.
    return MessageView::Parse("To: " + value + "\r\n\r\n").to;
}

// The Message-IDs in a References or In-Reply-To value, without their angle brackets.
std::vector<std::string> MessageIds(std::string_view value) {
    std::vector<std::string> ids;
    for (std::size_t open = value.find('<'); open != std::string_view::npos; open = value.find('<', open + 1)) {
        const std::size_t close = value.find('>', open);
        if (close == std::string_view::npos) break;
        const std::string_view id = Trimmed(value.substr(open + 1, close - open - 1));
        if (!id.empty() && id.find_first_of(" \t<") == std::string_view::npos) ids.emplace_back(id);
        open = close;
    }
    return ids;
}

bool SameAddress(std::string_view a, std::string_view b) { return Lower(Trimmed(a)) == Lower(Trimmed(b)); }

// Adds the mailboxes not yet in `seen` (nor the user's own address) to `into`.
void AddNew(std::vector<Mailbox>& into, const std::vector<Mailbox>& mailboxes, std::set<std::string>& seen) {
    for (const Mailbox& mailbox : mailboxes) {
        if (mailbox.address.empty()) continue;
        if (seen.insert(Lower(Trimmed(mailbox.address))).second) into.push_back(mailbox);
    }
}

// Whether the subject begins with one of `prefixes` (lower case, without the colon), as mail
// programs write them: "Re:", "RE :", "Re[2]:", "Re2:".
bool HasPrefix(std::string_view subject, std::initializer_list<std::string_view> prefixes) {
    subject = Trimmed(subject);
    std::size_t letters = 0;
    while (letters < subject.size() && std::isalpha(static_cast<unsigned char>(subject[letters]))) ++letters;
    // The whole run of letters is compared, not a leading part, so "Regarding: x" gives
    // "regarding" and does not count as "re".
    const std::string word = Lower(subject.substr(0, letters));
    if (std::find(prefixes.begin(), prefixes.end(), word) == prefixes.end()) return false;
    std::string_view rest = subject.substr(letters);
    // For "Re[2]: x" the bracket part goes here and leaves ": x"; for "Re2: x" the digits go just
    // below. Either way the colon must then come next, so "Re x" has no prefix.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        rest.remove_prefix(close + 1);
    }
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return !rest.empty() && rest.front() == ':';
}

// Whom a reply goes to: Reply-To, else From; the original's recipients where that is the user.
std::vector<Mailbox> ReplyAddresses(const MessageView& original, std::string_view ownAddress) {
    std::vector<Mailbox> replyTo = MailboxesOf(HeaderField(original.raw, "Reply-To"));
    if (replyTo.empty() && !original.from.address.empty()) replyTo.push_back(original.from);
    const bool toSelf = std::all_of(replyTo.begin(), replyTo.end(),
                                    [&](const Mailbox& m) { return SameAddress(m.address, ownAddress); });
    // With neither a Reply-To nor a sender address the list is empty, and all_of over an empty
    // list is true, so such a message is answered to its recipients too. If it has none, the empty
    // list is returned.
    if (toSelf && !original.to.empty()) return original.to;
    return replyTo;
}

// The two leading line breaks leave room above the quotation for the answer itself.
std::string Answer(const MessageView& original) { return "\n\n" + Attribution(original) + "\n" + Quote(original.text); }

// The parts both kinds of reply share. The recipients stay empty for ReplyTo and ReplyToAll to
// fill in.
Composed AnswerTo(const MessageView& original) {
    Composed answer;
    answer.subject = ReplySubject(original.subject);
    answer.text = Answer(original);
    answer.inReplyTo = original.messageId;
    answer.references = ReplyReferences(original);
    return answer;
}

// A comma, a semicolon or an angle bracket left bare would make Entries or ParseEntry cut the name
// in the wrong place; quotes and backslashes have to be escaped as well.
bool NeedsQuotes(std::string_view name) { return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos; }

// Bytes from 0x80 up count as atom characters, so a local part in UTF-8 passes.
bool AtomCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool IsDotAtom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            // Reading one past `i` stays in range, because a dot at the end was refused above.
            if (text[i + 1] == '.') return false;
        } else if (!AtomCharacter(text[i])) {
            return false;
        }
    }
    return true;
}

bool IsQuotedLocalPart(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // Skips the escaped character. If that is the closing quote, as in "a\" with its outer
            // quotes, the string never ends and is refused.
            if (++i + 1 >= text.size()) return false;
        } else if (c == '"' || c == '\r' || c == '\n') {
            return false;
        }
    }
    return true;
}

bool IsDomain(std::string_view domain) {
    // In an address literal the first bracket, space or backslash after the opening one has to be
    // the final ']', so nothing can be nested inside.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
        return domain.find_first_of(" []\\", 1) == domain.size() - 1;
    if (domain.empty() || domain.size() > 253) return false;
    // The bound is <= so that a trailing dot is seen: "example.test." leaves an empty last label,
    // which is refused. Without one, `start` ends at size + 1 and the loop stops.
    for (std::size_t start = 0; start <= domain.size();) {
        std::size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        const std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && static_cast<unsigned char>(c) < 0x80)
                return false;
        start = end + 1;
    }
    return true;
}

// The entries of an address field: split at the commas outside quotes and angle brackets.
std::vector<std::string_view> Entries(std::string_view text) {
    std::vector<std::string_view> entries;
    bool quoted = false;
    bool angle = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            // A semicolon separates entries just as a comma does.
            angle = false;
        } else if ((c == ',' || c == ';') && !angle) {
            entries.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    entries.push_back(text.substr(start));
    return entries;
}

std::string Unquoted(std::string_view name) {
    name = Trimmed(name);
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    std::string plain;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // A backslash right before the closing quote has nothing to escape and is kept as it is.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        plain += name[i];
    }
    return plain;
}

// One entry as typed: "address", or "name <address>"; nothing where it is neither.
std::optional<Mailbox> ParseEntry(std::string_view entry) {
    entry = Trimmed(entry);
    // The last '<' opens the address. An earlier one stays in the name, where the check below
    // refuses the entry.
    const std::size_t open = entry.rfind('<');
    if (open == std::string_view::npos) {
        if (!IsAddress(entry)) return std::nullopt;
        return Mailbox{{}, std::string(entry)};
    }
    if (entry.back() != '>') return std::nullopt;
    // A '<' at `open` and a '>' at the end mean at least open + 2 characters, so the length cannot
    // wrap below zero.
    const std::string_view address = Trimmed(entry.substr(open + 1, entry.size() - open - 2));
    const std::string name = Unquoted(entry.substr(0, open));
    if (!IsAddress(address) || name.find_first_of("<>") != std::string::npos) return std::nullopt;
    return Mailbox{name, std::string(address)};
}

}  // namespace

std::string ReplySubject(std::string_view subject) {
    // The subject is kept in its own spelling and language, so "AW: Plan" stays "AW: Plan" rather
    // than becoming "Re: AW: Plan".
    if (HasPrefix(subject, {"re", "aw", "sv", "antw", "vs", "odp", "ynt"})) return std::string(Trimmed(subject));
    return "Re: " + std::string(Trimmed(subject));
}

std::string ForwardSubject(std::string_view subject) {
    // Reply prefixes are not in this list: "Re: Plan" is forwarded as "Fwd: Re: Plan".
    if (HasPrefix(subject, {"fwd", "fw", "wg", "tr", "rv"})) return std::string(Trimmed(subject));
    return "Fwd: " + std::string(Trimmed(subject));
}

std::string Quote(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string quoted;
    // Because of <=, empty text still gives one line, ">". "a\n\nb" becomes "> a", ">" and "> b",
    // each ending in a line break.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        quoted += line.empty() || line.front() == '>' ? ">" : "> ";
        quoted.append(line).append("\n");
        start = end + 1;
    }
    return quoted;
}

std::string Attribution(const MessageView& original) {
    const std::string name = original.from.name.empty() ? original.from.address : original.from.name;
    // Falls back from display name to address to a fixed word, so the line always names somebody.
    const std::string who = name.empty() ? std::string("Someone") : name;
    if (!original.date) return who + " wrote:";
    using namespace std::chrono;
    // The sender's wall-clock time: what they saw when they wrote.
    const sys_seconds local = original.date->time + original.date->zoneOffset;
    // floor rounds down also before 1970, which keeps the time of day from going negative. The
    // offset can change the date: 23:30 UTC on 1 January at +01:00 is written as 2 January, 00:30.
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{local - day};
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The names come from the fixed tables, so the user's locale does not change them. c_encoding
    // counts from Sunday as 0, while months count from 1, hence the - 1.
    std::snprintf(text, sizeof text, "%s, %u %s %d at %02d:%02d", kDays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()));
    return "On " + std::string(text) + ", " + who + " wrote:";
}

std::vector<std::string> ReplyReferences(const MessageView& original, std::size_t limit) {
    std::vector<std::string> thread = MessageIds(HeaderField(original.raw, "References"));
    if (thread.empty()) {
        // Without References, a single In-Reply-To names the message before it.
        const std::vector<std::string> parent = MessageIds(HeaderField(original.raw, "In-Reply-To"));
        if (parent.size() == 1) thread = parent;
    }
    // An original that already lists its own ID is not added twice.
    if (!original.messageId.empty() && std::find(thread.begin(), thread.end(), original.messageId) == thread.end())
        thread.push_back(original.messageId);
    // Two is the least that can keep both ends of the thread; it also keeps limit - 1 from
    // wrapping at 0.
    if (limit < 2) limit = 2;
    // With 14 IDs and a limit of 12, the second and third go: the first stays, and so do the last
    // 11.
    if (thread.size() > limit) thread.erase(thread.begin() + 1, thread.end() - static_cast<std::ptrdiff_t>(limit - 1));
    return thread;
}

Composed ReplyTo(const MessageView& original, std::string_view ownAddress) {
    Composed answer = AnswerTo(original);
    // `seen` starts empty, so the user's own address is not filtered out: a message sent to
    // oneself can still be answered.
    std::set<std::string> seen;
    AddNew(answer.to, ReplyAddresses(original, ownAddress), seen);
    return answer;
}

Composed ReplyToAll(const MessageView& original, std::string_view ownAddress) {
    Composed answer = AnswerTo(original);
    std::set<std::string> seen{Lower(Trimmed(ownAddress))};
    // The order decides where a repeated address lands: one found in both To and Cc of the
    // original stays in To.
    AddNew(answer.to, ReplyAddresses(original, ownAddress), seen);
    AddNew(answer.to, original.to, seen);
    AddNew(answer.cc, original.cc, seen);
    // For example, a message the user sent to themselves with Ann and Bob in Cc leaves To empty;
    // Ann moves to To and Bob stays in Cc. If nobody else was on it, both lists stay empty.
    if (answer.to.empty() && !answer.cc.empty()) {
        // Someone has to be the addressee: the first one left.
        answer.to.push_back(answer.cc.front());
        answer.cc.erase(answer.cc.begin());
    }
    return answer;
}

// The In-Reply-To and References stay empty, so a forward is not tied to the original's thread.
Composed Forward(const MessageView& original) {
    Composed forward;
    forward.subject = ForwardSubject(original.subject);
    std::string block = "\n\n---------- Forwarded message ----------\n";
    block += "From: " + FormatMailbox(original.from) + "\n";
    if (!original.dateText.empty()) block += "Date: " + original.dateText + "\n";
    block += "Subject: " + original.subject + "\n";
    if (!original.to.empty()) block += "To: " + FormatMailboxes(original.to) + "\n";
    if (!original.cc.empty()) block += "Cc: " + FormatMailboxes(original.cc) + "\n";
    forward.text = block + "\n" + original.text;
    if (!forward.text.empty() && forward.text.back() != '\n') forward.text += '\n';
    forward.attachments = original.attachments;
    return forward;
}

bool IsAddress(std::string_view address) {
    if (address.size() > 254) return false;
    // The last '@' divides the address, since a quoted local part may hold one itself, as in
    // "a@b"@x.test. The size limits count bytes, so a non-ASCII letter in UTF-8 uses up more than
    // one.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = address.substr(0, at);
    if (local.size() > 64) return false;
    return (IsDotAtom(local) || IsQuotedLocalPart(local)) && IsDomain(address.substr(at + 1));
}

AddressList ParseAddresses(std::string_view text) {
    AddressList list;
    for (const std::string_view entry : Entries(text)) {
        if (Trimmed(entry).empty()) continue;
        const std::optional<Mailbox> mailbox = ParseEntry(entry);
        if (!mailbox) {
            // Reading stops at the first bad entry, but the mailboxes before it stay in the list,
            // so a caller has to look at `malformed` before using them.
            list.malformed = std::string(Trimmed(entry));
            break;
        }
        list.mailboxes.push_back(*mailbox);
    }
    return list;
}

std::string FormatMailbox(const Mailbox& mailbox) {
    if (mailbox.name.empty()) return mailbox.address;
    if (!NeedsQuotes(mailbox.name)) return mailbox.name + " <" + mailbox.address + ">";
    std::string quoted = "\"";
    for (const char c : mailbox.name) {
        // Escapes the two characters that Unquoted reads specially, so a name holding quotes comes
        // back unchanged from it.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\" <" + mailbox.address + ">";
}

std::string FormatMailboxes(const std::vector<Mailbox>& mailboxes) {
    std::string text;
    for (const Mailbox& mailbox : mailboxes) {
        if (!text.empty()) text += ", ";
        text += FormatMailbox(mailbox);
    }
    return text;
}

}  // namespace tessaline::desktop
