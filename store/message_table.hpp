#pragma once
// Splitting a downloaded message text (the TOP reply: status line, header, empty line, body,
// terminator) into the fields the control shows.

#include <array>
#include <string>
#include <string_view>

namespace tessaline::store {

enum Field { kDate = 0, kFrom = 1, kSubject = 2, kBody = 3, kComplete = 4 };

// The placeholder for a header or a body that is not there.
inline constexpr std::string_view kNotFound = "foo";

// The value of the first occurrence of keyword anywhere in text: the characters from `offset`
// past the keyword's start to the end of that line. The offset steps over the keyword and one
// blank; a keyword followed at once by its line end gives "". "foo" when the keyword is absent.
std::string HeaderValue(std::string_view text, std::string_view keyword, std::size_t offset);

// The first 100,000 characters after the first empty line; "foo" when there is none.
std::string Body(std::string_view text);

// Date, From, Subject and body of text; the complete text (field 4) is left to the caller.
std::array<std::string, 5> SplitMessage(std::string_view text);

// The text without its last three characters ("" when it is shorter).
std::string WithoutLastThree(const std::string& s);

}  // namespace tessaline::store
