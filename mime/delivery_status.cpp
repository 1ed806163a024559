/*
 * Turns the text of a delivery report into one record for each recipient. Groups cuts it at blank
 * lines into lists of name and value, Field looks up a value by its lower-case name, and
 * WithoutType drops the type before a semicolon. ReadDeliveryStatus walks the groups in order and
 * carries the envelope id from a group without a recipient into the recipient groups after it.
 */
#include "mime/delivery_status.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"

namespace tessaline::mime {
namespace {

using Group = std::vector<std::pair<std::string, std::string>>;  // name in small letters, value

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The groups of fields, each field unfolded: a line that begins with a blank goes on the one
// before it.
std::vector<Group> Groups(std::string_view fields) {
    std::vector<Group> groups(1);
    while (!fields.empty()) {
        const std::size_t end = fields.find('\n');
        std::string_view line = fields.substr(0, end);
        // Where the last line has no line end, npos + 1 would wrap to 0, nothing would be removed
        // and the loop would not finish.
        fields.remove_prefix(end == std::string_view::npos ? fields.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (Trimmed(line).empty()) {
            // Blank lines at the start or in a row open no further group, so only the last group
            // can be empty.
            if (!groups.back().empty()) groups.emplace_back();
            continue;
        }
        if ((line.front() == ' ' || line.front() == '\t')) {
            // A folded line with no field before it in its group is dropped.
            if (!groups.back().empty()) groups.back().back().second += " " + std::string(Trimmed(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Only the first colon parts the two: "X: a:b" gives "x" and "a:b".
        groups.back().emplace_back(text::Lower(Trimmed(line.substr(0, colon))), std::string(Trimmed(line.substr(colon + 1))));
    }
    if (groups.back().empty()) groups.pop_back();
    return groups;
}

// The first field of that name wins; a missing field and an empty one both give an empty string.
std::string Field(const Group& group, std::string_view name) {
    for (const auto& [field, value] : group)
        if (field == name) return value;
    return {};
}

// "rfc822; bob@example.org" as "bob@example.org": the value after its type.
std::string WithoutType(std::string value) {
    const std::size_t semicolon = value.find(';');
    if (semicolon == std::string::npos) return value;
    return std::string(Trimmed(std::string_view(value).substr(semicolon + 1)));
}

}  // namespace

std::vector<DeliveryStatus> ReadDeliveryStatus(std::string_view fields) {
    const std::vector<Group> groups = Groups(fields);
    std::vector<DeliveryStatus> statuses;
    std::string envelopeId;
    for (const Group& group : groups) {
        const std::string finalRecipient = WithoutType(Field(group, "final-recipient"));
        const std::string originalRecipient = WithoutType(Field(group, "original-recipient"));
        if (finalRecipient.empty() && originalRecipient.empty()) {
            // The group about the message (the first), or one this reader does not know.
            if (const std::string id = Field(group, "original-envelope-id"); !id.empty()) envelopeId = id;
            continue;
        }
        DeliveryStatus status;
        // The original recipient stands in where the group names no final one.
        status.recipient = finalRecipient.empty() ? originalRecipient : finalRecipient;
        status.originalRecipient = originalRecipient;
        status.action = text::Lower(Field(group, "action"));
        status.status = Field(group, "status");
        // A status may carry a comment after it: "5.0.0 (permanent failure)".
        status.status = status.status.substr(0, status.status.find_first_of(" \t("));
        // "smtp; 550 no such user" becomes "550 no such user".
        status.diagnostic = WithoutType(Field(group, "diagnostic-code"));
        status.remoteMta = WithoutType(Field(group, "remote-mta"));
        status.envelopeId = envelopeId;
        statuses.push_back(std::move(status));
    }
    return statuses;
}

}  // namespace tessaline::mime
