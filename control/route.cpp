#include <charconv>

#include <tessaline/options.hpp>

namespace tessaline {
namespace {

// HOST:PORT, an IPv6 address in brackets ("[::1]:995"), which the host is given without.
bool ParseHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const bool bracketed = text.front() == '[';
    if (bracketed && (colon < 3 || text[colon - 1] != ']')) return false;  // "[" HOST "]" ":"
    std::string_view digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    host = bracketed ? std::string(text.substr(1, colon - 2)) : std::string(text.substr(0, colon));
    return true;
}

}  // namespace

std::optional<Route> Route::Parse(std::string_view text) {
    auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    Route route;
    if (!ParseHostPort(text.substr(0, equals), route.fromHost, route.fromPort)) return std::nullopt;
    if (!ParseHostPort(text.substr(equals + 1), route.toHost, route.toPort)) return std::nullopt;
    return route;
}

}  // namespace tessaline
