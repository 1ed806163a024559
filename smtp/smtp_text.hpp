#pragma once
// Preparing message text for DATA.

#include <string>
#include <string_view>

namespace tessaline::smtp {

// Text ready for DATA: every line ending (CR LF, a lone LF, a lone CR) becomes CR LF, and every
// line that begins with "." gets one more "." in front.
std::string PrepareData(std::string_view text);

}  // namespace tessaline::smtp
