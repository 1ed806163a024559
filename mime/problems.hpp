#pragma once
// The problems found while reading a message: one sentence each, in the order found, each said
// once however often the message repeats the fault, and no more than kMost of them: a message
// of a million faulty lines gets a list a reader can take in, not a million sentences.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaline::mime {

class Problems {
public:
    static constexpr std::size_t kMost = 100;

    void Add(std::string sentence) {
        if (list_.size() >= kMost) {
            more_ = more_ || !seen_.contains(sentence);
            return;
        }
        if (seen_.insert(sentence).second) list_.push_back(std::move(sentence));
    }
    std::vector<std::string> Take() && {
        if (more_) list_.push_back("there are more problems than the " + std::to_string(kMost) + " listed");
        return std::move(list_);
    }

private:
    std::vector<std::string> list_;
    std::unordered_set<std::string> seen_;
    bool more_ = false;  // a problem beyond kMost was left out
};

// A piece of the message quoted in a problem: valid UTF-8, no control characters, and short, so
// that a hostile message cannot make the sentence long or break it over lines.
std::string Quoted(std::string_view piece);

}  // namespace tessaline::mime
