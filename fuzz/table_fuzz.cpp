// The message table on arbitrary texts: every row shows values taken from its own text (a
// header value never crosses its line end, a body starts after the first empty line and keeps
// at most 100,000 characters), rows without a text stay empty, and both ways of making a row
// current agree with the row.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "store/message_table.hpp"

namespace tessaline::fuzzing {
namespace {

// The keyword is searched for anywhere in the text, case-sensitively, so only its complete absence
// forces the not-found value. An empty value passes both later checks, because finding an empty
// string succeeds at position 0.
void CheckValue(const std::string& text, const std::string& value, std::string_view keyword) {
    if (text.find(keyword) == std::string::npos) return Require(value == store::kNotFound, "an absent header is foo");
    Require(value.find("\r\n") == std::string::npos, "a header value stays on its line");
    Require(text.find(value) != std::string::npos, "a header value comes from its text");
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Both bounds are inclusive. With up to 6 rows against up to 8 texts, inputs reach tables with
    // spare rows as well as tables with more texts than rows.
    const std::size_t rows = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    std::vector<std::string> texts;
    while (input.remaining_bytes() > 0 && texts.size() < 8) texts.push_back(input.ConsumeRandomLengthString());
    // The copy has to be made before the move below, since texts can no longer serve as the
    // reference afterwards.
    const std::vector<std::string> original = texts;

    store::MessageTable table(std::move(texts), rows);
    Require(table.Rows() == rows, "the table has the rows it was asked for");
    // Rows count from 1 and the vector from 0, so row 1 is compared with original[0].
    for (std::size_t n = 1; n <= rows; ++n) {
        const store::MessageRow& row = table.Row(n);
        if (n > original.size()) {
            Require(row.complete.empty() && row.date.empty() && row.bodyAt == std::string::npos,
                    "a row without a text stays empty");
            continue;
        }
        const std::string& text = original[n - 1];
        Require(row.complete == text, "a row keeps its whole text");
        CheckValue(text, row.date, "Date:");
        CheckValue(text, row.from, "From:");
        CheckValue(text, row.subject, "Subject:");
        const std::size_t empty = text.find("\r\n\r\n");
        const std::string_view body = row.body();
        if (empty == std::string::npos) {
            Require(body == store::kNotFound, "a text without an empty line has no body");
        } else {
            // Adding 4 skips both line ends: in "A\r\n\r\nhi" the match is at 1 and the body
            // starts at 5. When nothing follows, substr starts exactly at the end and yields an
            // empty view instead of throwing.
            Require(body == std::string_view(text).substr(empty + 4, 100000), "the body follows the first empty line");
        }
        const store::CurrentMessage after = table.Show(n, store::Form::afterRetrieval);
        const store::CurrentMessage chosen = table.Show(n, store::Form::setMessNum);
        Require(after.recMessage == body && chosen.recCompleteMessage == text, "each form keeps one field whole");
        // The size test keeps the unsigned subtraction from wrapping: "abcde" leaves "ab", while
        // three characters or fewer leave nothing.
        Require(after.recCompleteMessage == text.substr(0, text.size() > 3 ? text.size() - 3 : 0) &&
                    chosen.recMessage == body.substr(0, body.size() > 3 ? body.size() - 3 : 0),
                "each form drops the last three characters of the other");
        Require(after.recDate == row.date && chosen.recSubject == row.subject, "both forms show the row's headers");
    }
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    // libFuzzer expects 0 for an ordinary run, so a broken rule is reported through Require, not
    // through this result.
    return 0;
}
