#pragma once
// Text from a message, made safe to show on a terminal: a sender must not be able to set the
// window's title, hide or recolour text, move the cursor or write the clipboard with escape
// sequences, nor make a name read backwards with bidirectional overrides. Every C0 control
// (but the line ends and tabs a text may hold) is shown in caret notation (ESC as ^[, DEL as
// ^?), every C1 control and, in a header field or a file name, every bidirectional override or
// isolate as <U+XXXX>, as mutt and less show them. --raw and --json print messages exactly.

#include <string>
#include <string_view>

namespace tessaline::hosts {

enum class Shown {
    field,  // one line: a header field, a file name (a line end or a tab is shown too)
    text,   // a message's text: line ends (LF) and tabs stay
};

std::string ForTerminal(std::string_view utf8, Shown shown);

// Whether a bidirectional override or isolate begins at `at` (3 bytes of UTF-8).
bool IsBidiControlAt(std::string_view utf8, std::size_t at);

}  // namespace tessaline::hosts
