#pragma once
// Splitting a downloaded message text (the TOP reply: status line, header, empty line, body,
// terminator) into the fields the control shows.

#include <string>
#include <string_view>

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

}  // namespace tessaline::store
