// What the command-line host shows of a message on a terminal: a sender's escape sequences and
// bidirectional overrides are shown, never obeyed.

#include <gtest/gtest.h>

#include "tools/terminal_text.hpp"

namespace tessaline::hosts {
namespace {

// Runs ForTerminal over a table of inputs and compares each result with the expected text. Each
// row also picks Shown::field or Shown::text, because line ends and bidirectional overrides come
// out differently in the two.
struct Case {
    const char* name;
    std::string in;
    Shown shown;
    std::string out;
};

TEST(ForTerminal, ControlsAreShownNotObeyed) {
    // Some literals are split, as in "\x9b" "31m", because a hex escape takes every hex digit
    // after it and would swallow the 31. Caret forms flip bit 0x40: 0x1b becomes ^[ (0x5b) and
    // 0x7f becomes ^? (0x3f). The NUL row needs its explicit length 5, or the string would end at
    // the NUL.
    const Case cases[] = {
        {"a window title (OSC ... BEL)", "\x1b]0;pwned\x07Hi", Shown::field, "^[]0;pwned^GHi"},
        {"hidden text (CSI 8 m)", "a\x1b[8mhidden", Shown::text, "a^[[8mhidden"},
        {"C1 CSI in UTF-8", "x\xc2\x9b" "31m", Shown::field, "x<U+009B>31m"},
        {"DEL and NUL", std::string("a\x7f" "b\0c", 5), Shown::field, "a^?b^@c"},
        {"a right-to-left override in a name", "invoice\xe2\x80\xaetxt.exe", Shown::field, "invoice<U+202E>txt.exe"},
        {"an isolate in a name", "a\xe2\x81\xa6" "b", Shown::field, "a<U+2066>b"},
        {"line ends and tabs of a text stay", "one\n\ttwo\n", Shown::text, "one\n\ttwo\n"},
        {"a line end in a field shows", "Subject\nBcc: x", Shown::field, "Subject^JBcc: x"},
        {"a CR in a text shows", "over\rwrite", Shown::text, "over^Mwrite"},
        {"letters of every script stay", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", Shown::field,
         "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"an override in a text stays (it can hide no line)", "a\xe2\x80\xae" "b", Shown::text, "a\xe2\x80\xae" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(ForTerminal(c.in, c.shown), c.out) << c.name;
}

}  // namespace
}  // namespace tessaline::hosts
