// The head of the one HTTP request the sign-in's loopback listener reads (at most 16 KB of
// arbitrary bytes, as the listener reads them). A request is the callback only where its
// request line is "GET /callback[?query] HTTP/1.x"; anything else brings nothing. The fields come
// from that line's query alone, percent-decoded: a line break in a field is one the request
// wrote as %0D or %0A, never one of its own bytes, so no header line, nor anything the line does
// not hold, reaches a field. The first value of a name given twice counts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "oauth2/loopback.hpp"

namespace tessaline::fuzzing {
namespace {

constexpr std::size_t kLongestHead = 16 * 1024;

// How often the query writes this byte as an escape (%0a or %0A for LF).
std::size_t Escapes(std::string_view query, char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(byte);
    std::size_t count = 0;
    for (std::size_t at = 0; at + 2 < query.size(); ++at) {
        if (query[at] != '%' || query[at + 1] != kHex[c >> 4]) continue;
        const char low = query[at + 2];
        if (low == kHex[c & 0x0F] || low == static_cast<char>(std::tolower(static_cast<unsigned char>(kHex[c & 0x0F]))))
            ++count;
    }
    return count;
}

void CheckField(const std::string& value, std::string_view query, std::string_view line) {
    const auto count = [&](char c) { return static_cast<std::size_t>(std::count(value.begin(), value.end(), c)); };
    Require(count('\r') <= Escapes(query, '\r') && count('\n') <= Escapes(query, '\n'),
            "a line break in a field is one the request wrote as an escape");
    // Without escapes a value is a piece of the request line as it stands.
    if (query.find_first_of("%+") == std::string_view::npos && !value.empty())
        Require(line.find(value) != std::string_view::npos, "a field comes from the request line");
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), std::min(size, kLongestHead));
    const oauth2::CallbackRequest request = oauth2::ParseCallbackRequest(head);

    Require(request.complete == (head.find("\r\n\r\n") != std::string_view::npos),
            "a head is complete exactly when its empty line came");
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (!request.callback) {
        Require(request.code.empty() && request.state.empty() && request.issuer.empty() && request.error.empty() &&
                    request.errorDescription.empty(),
                "a request that is no callback brings nothing");
        return;
    }
    // Request line: method, a blank, the target (which holds no blank), a blank, the version.
    constexpr std::string_view kMethod = "GET ";
    Require(line.starts_with(kMethod), "a callback is a GET");
    const std::size_t targetEnd = line.find(' ', kMethod.size());
    Require(targetEnd != std::string_view::npos && line.substr(targetEnd + 1).starts_with("HTTP/1."),
            "a callback has an HTTP/1 request line");
    const std::string_view target = line.substr(kMethod.size(), targetEnd - kMethod.size());
    Require(target == "/callback" || target.starts_with("/callback?"), "a callback is a request of /callback");
    std::string_view query = target.size() > 10 ? target.substr(10) : std::string_view();
    query = query.substr(0, query.find('#'));
    for (const std::string* field :
         {&request.code, &request.state, &request.issuer, &request.error, &request.errorDescription})
        CheckField(*field, query, line);

    // A plain "code=" as the query's first pair: its value is the code, as written.
    if (query.starts_with("code=")) {
        const std::string_view value = query.substr(5, query.find('&', 5) - 5);
        if (value.find_first_of("%+") == std::string_view::npos)
            Require(request.code == value, "the first code of the query is the code");
    }
}

}  // namespace
}  // namespace tessaline::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::fuzzing::RunOne(data, size);
    return 0;
}
