#pragma once
// The fields of a delivery status report's message/delivery-status part: a group of fields about
// the message, then a group for each recipient, the groups parted by empty lines.

#include <string_view>
#include <vector>

#include <tessaline/message_view.hpp>

namespace tessaline::mime {

// One entry for each recipient group with a recipient; the rest is left out. Any line ends,
// folded fields, field names in any case.
std::vector<DeliveryStatus> ReadDeliveryStatus(std::string_view fields);

}  // namespace tessaline::mime
