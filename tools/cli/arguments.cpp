// The CLI's argument reader (arguments.hpp).

#include "tools/cli/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace tessaline::cli {

namespace {

// The edit distance of two words (insertions, deletions, substitutions), for "did you mean".
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// " (did you mean --maildir?)" for the option nearest to a mistyped one, where one is near.
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    std::string best;
    std::size_t bestDistance = std::max<std::size_t>(2, typed.size() / 4) + 1;
    for (const std::vector<std::string>* names : {&flags, &valued}) {
        for (const std::string& known : *names) {
            const std::size_t distance = EditDistance(typed, known);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = known;
            }
        }
    }
    return best.empty() ? "" : " (did you mean " + best + "?)";
}

// Options whose second value would silently replace the first where the user meant both: a
// second --show is no second message. Other options keep the last value given, so a script may
// override its defaults.
void RefuseRepeated(const Arguments& args, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::vector<std::string> values = args.All(name);
        if (std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v != values.front(); }))
            throw UsageError{name + " is given more than once (\"" + values.front() + "\", \"" + values.back() +
                             "\"): it takes one"};
    }
}

// --timeout SECONDS, from 1 to 86400; `fallback` where it is not given.
std::chrono::seconds TimeoutArgument(const Arguments& args, std::chrono::seconds fallback) {
    if (!args.Has("--timeout")) return fallback;
    const std::string text = args.Value("--timeout");
    int seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400)
        throw UsageError{"--timeout wants a whole number of seconds from 1 to 86400, not \"" + text + "\""};
    return std::chrono::seconds(seconds);
}

// Addresses for the conversations: the part after the "@" names the server.
std::string AddressArgument(const Arguments& args, const std::string& name) {
    std::string address = args.Required(name);
    if (address.find('@') == std::string::npos)
        throw UsageError{name + " wants an address with an \"@\", not \"" + address + "\""};
    return address;
}

}  // namespace tessaline::cli
