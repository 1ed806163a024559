#pragma once
// Text in any charset turned into UTF-8.

#include <string>
#include <string_view>

#include "mime/problems.hpp"

namespace tessaline::mime {

// bytes as valid UTF-8: a sequence that is not UTF-8 becomes U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// The text of a part whose Content-Type names charset (empty when it names none), in UTF-8.
// Bytes that are no character of the charset become U+FFFD. A text without charset, in US-ASCII
// or in a charset that is unknown here, is read as UTF-8 where it is valid UTF-8, otherwise as
// Windows-1252, the charset such texts are most often written in. Each of these cases adds a
// problem.
std::string TextToUtf8(std::string_view bytes, std::string_view charset, Problems& problems);

}  // namespace tessaline::mime
