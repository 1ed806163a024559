#pragma once
// The problems found while reading a message: one sentence each, in the order found, each said
// once however often the message repeats the fault.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaline::mime {

class Problems {
public:
    void Add(std::string sentence) {
        if (seen_.insert(sentence).second) list_.push_back(std::move(sentence));
    }
    std::vector<std::string> Take() && { return std::move(list_); }

private:
    std::vector<std::string> list_;
    std::unordered_set<std::string> seen_;
};

// A piece of the message quoted in a problem: valid UTF-8, no control characters, and short, so
// that a hostile message cannot make the sentence long or break it over lines.
std::string Quoted(std::string_view piece);

}  // namespace tessaline::mime
