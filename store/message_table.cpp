// The message table: each downloaded text split into Date, From, Subject, body and complete
// text, and the values of the current message.

#include "store/message_table.hpp"

namespace tessaline::store {
namespace {

// Cuts downloaded texts with plain string searches and hands the pieces on. SplitMessage copies
// three header values and finds the body's offset, the constructor stores them with the moved text
// as a row, and Show copies a row out in one of two forms. Only the offset of the body is kept, so
// it stays valid when the text moves. The header search takes the first match anywhere, body
// included.
constexpr std::size_t kBodyLimit = 100000;

}  // namespace

std::string HeaderValue(std::string_view text, std::string_view keyword, std::size_t offset) {
    std::size_t keywordAt = text.find(keyword);
    if (keywordAt == std::string_view::npos) return std::string(kNotFound);
    std::size_t valueAt = keywordAt + offset;
    std::size_t lineEnd = text.find("\r\n", keywordAt);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    // Without this test substr could throw: for a text of just "Date:", valueAt is 6 but lineEnd
    // is 5.
    if (lineEnd <= valueAt) return "";
    return std::string(text.substr(valueAt, lineEnd - valueAt));
}

std::size_t BodyStart(std::string_view text) {
    std::size_t emptyLine = text.find("\r\n\r\n");
    return emptyLine == std::string_view::npos ? emptyLine : emptyLine + 4;
}

std::string_view Body(std::string_view text, std::size_t bodyAt) {
    if (bodyAt == std::string_view::npos) return kNotFound;
    return text.substr(bodyAt, kBodyLimit);
}

Fields SplitMessage(std::string_view text) {
    return Fields{HeaderValue(text, "Date:", 6), HeaderValue(text, "From:", 6), HeaderValue(text, "Subject:", 9),
                  BodyStart(text)};
}

std::string WithoutLastThree(std::string_view s) { return std::string(s.substr(0, s.size() > 3 ? s.size() - 3 : 0)); }

MessageTable::MessageTable(std::vector<std::string> texts, std::size_t rows) : rows_(rows) {
    for (std::size_t i = 0; i < rows_.size() && i < texts.size(); ++i) {
        Fields fields = SplitMessage(texts[i]);
        // SplitMessage has already copied the header values out, so the text can be moved now
        // without harming them.
        rows_[i] = MessageRow{std::move(fields.date), std::move(fields.from), std::move(fields.subject),
                              std::move(texts[i]), fields.bodyAt};
    }
}

CurrentMessage MessageTable::Show(std::size_t n, Form form) const {
    const MessageRow& row = Row(n);
    CurrentMessage shown{row.date, row.from, row.subject, {}, {}};
    if (form == Form::afterRetrieval) {
        shown.recMessage = std::string(row.body());
        shown.recCompleteMessage = WithoutLastThree(row.complete);
    } else {
        shown.recMessage = WithoutLastThree(row.body());
        shown.recCompleteMessage = row.complete;
    }
    return shown;
}

}  // namespace tessaline::store
