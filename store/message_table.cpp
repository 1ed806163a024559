// The message table: each downloaded text split into Date, From, Subject, body and complete
// text, and the choice of the current message.

#include "store/message_table.hpp"

#include <tessaline/qorvane.hpp>

namespace tessaline {
namespace store {
namespace {

constexpr std::size_t kBodyLimit = 100000;

}  // namespace

std::string HeaderValue(std::string_view text, std::string_view keyword, std::size_t offset) {
    std::size_t keywordAt = text.find(keyword);
    if (keywordAt == std::string_view::npos) return std::string(kNotFound);
    std::size_t valueAt = keywordAt + offset;
    std::size_t lineEnd = text.find("\r\n", keywordAt);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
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

}  // namespace store

void Qorvane::BuildMessageTable() {
    std::vector<MessageRow> table(static_cast<std::size_t>(msgCount));
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!colMessage || i >= colMessage->size()) continue;
        // The texts move into the table: nothing reads the list after this step.
        std::string& text = (*colMessage)[i];
        store::Fields fields = store::SplitMessage(text);
        table[i] = MessageRow{std::move(fields.date), std::move(fields.from), std::move(fields.subject),
                              std::move(text), fields.bodyAt};
    }
    msgTable = std::move(table);
    if (!msgTable->empty()) SelectMessage(msgTable->front(), true);
}

// The two ways of making a row current differ in which field loses its last three characters:
// after a retrieval the complete text loses them, after SetMessNum the body does. For a body
// under 100,000 characters those are the terminator's "." CR LF.
void Qorvane::SelectMessage(const MessageRow& row, bool tableForm) {
    recDate = row.date;
    recFrom = row.from;
    recSubject = row.subject;
    std::string_view body = store::Body(row.complete, row.bodyAt);
    if (tableForm) {
        recMessage = std::string(body);
        recCompleteMessage = store::WithoutLastThree(row.complete);
    } else {
        recMessage = store::WithoutLastThree(body);
        recCompleteMessage = row.complete;
    }
}

void Qorvane::SetMessNum(Integer& MessageNum) {
    if (MessageNum < 1)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": messages count from 1");
    if (MessageNum > msgCount) return;
    std::size_t rows = msgTable ? msgTable->size() : 0;
    if (static_cast<std::size_t>(MessageNum) > rows)
        throw Error(Errc::out_of_range, "there is no message " + std::to_string(MessageNum) + ": the table holds " +
                                            std::to_string(rows));
    SelectMessage((*msgTable)[static_cast<std::size_t>(MessageNum) - 1], false);
}

}  // namespace tessaline
