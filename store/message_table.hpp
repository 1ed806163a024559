#pragma once
// The message table: downloaded texts in (each the TOP reply: status line, header, empty line,
// body, terminator), rows of Date, From, Subject, body and complete text out, and the values a
// current message shows. Plain text work: no sockets, no control.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::store {

// The placeholder for a header or a body that is not there.
inline constexpr std::string_view kNotFound = "foo";

// The value of the first occurrence of keyword anywhere in text: the characters from `offset`
// past the keyword's start to the end of that line. The offset steps over the keyword and one
// blank; a keyword followed at once by its line end gives "". "foo" when the keyword is absent.
std::string HeaderValue(std::string_view text, std::string_view keyword, std::size_t offset);

// Where the body starts: just after the first empty line; npos when there is none.
std::size_t BodyStart(std::string_view text);

// The body that starts at bodyAt: its first 100,000 characters, or "foo" when there is none.
std::string_view Body(std::string_view text, std::size_t bodyAt);

struct Fields {
    std::string date, from, subject;
    std::size_t bodyAt;  // see BodyStart
};

// The Date, From and Subject values of text, and where its body starts.
Fields SplitMessage(std::string_view text);

// The text without its last three characters ("" when it is shorter).
std::string WithoutLastThree(std::string_view s);

// One row: the Date, From and Subject values, and the complete text, whose body is kept as the
// place where it starts rather than as a copy.
struct MessageRow {
    std::string date;
    std::string from;
    std::string subject;
    std::string complete;
    std::size_t bodyAt = std::string::npos;  // npos: the text has no empty line

    std::string_view body() const { return Body(complete, bodyAt); }
};

// What the rec properties show of the current message.
struct CurrentMessage {
    std::string recDate, recFrom, recSubject, recMessage, recCompleteMessage;
};

// The two ways a row becomes current differ in which field loses its last three characters:
// right after a retrieval the complete text loses them, after SetMessNum the body does. For a
// body under 100,000 characters those are the terminator's "." CR LF.
enum class Form { afterRetrieval, setMessNum };

class MessageTable {
public:
    // Rows 1 to `rows`, filled from the texts in order; a row without a text stays empty. The
    // texts move into the rows.
    MessageTable(std::vector<std::string> texts, std::size_t rows);

    std::size_t Rows() const noexcept { return rows_.size(); }
    // Row n, counted from 1; n must lie in 1 to Rows().
    const MessageRow& Row(std::size_t n) const { return rows_.at(n - 1); }
    // What row n shows when it becomes current.
    CurrentMessage Show(std::size_t n, Form form) const;

private:
    std::vector<MessageRow> rows_;
};

}  // namespace tessaline::store
