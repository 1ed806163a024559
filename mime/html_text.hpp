#pragma once
// The text that a reader of an HTML document sees, as plain text.

#include <string>
#include <string_view>

#include "mime/problems.hpp"

namespace tessaline::mime {

// html (UTF-8) read with libxml2's HTML parser, which mends what is broken the way browsers do:
// the text of the body without tags, scripts, styles or the head, entities resolved, white space
// collapsed as a browser collapses it (kept inside <pre>), a line break for <br> and around
// blocks (list items, table rows, divisions), an empty line around paragraphs, headings, lists,
// tables and quotations, and a tab between the cells of a row. Lines end with LF.
// What the parser could not read goes to problems: a document nested too deeply (its text after
// the deepest part is cut), bytes that are not UTF-8. Throws lazy::LoadError where libxml2
// cannot be loaded.
std::string HtmlToText(std::string_view html, Problems& problems);

}  // namespace tessaline::mime
