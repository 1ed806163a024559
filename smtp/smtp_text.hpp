#pragma once
// Preparing message text for DATA and BDAT.

#include <string>
#include <string_view>

namespace tessaline::smtp {

// Whether a line that begins with "." gets one more in front: DATA ends the text at a line of
// "." alone, so it needs them; BDAT says the length up front and takes the text as it is.
enum class DotStuffing { on, off };

// Text ready for DATA (or, without dot-stuffing, for BDAT): every line ending (CR LF, a lone
// LF, a lone CR) becomes CR LF, and every line that begins with "." gets one more "." in front.
std::string PrepareData(std::string_view text, DotStuffing stuffing = DotStuffing::on);

}  // namespace tessaline::smtp
