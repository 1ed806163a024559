#pragma once
// The pieces of URLs and forms that the OAuth 2.0 exchanges are made of.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::oauth2 {

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(std::string_view text);

// %XX decoded, and "+" as a blank (form encoding); a malformed escape stays as it is.
std::string FormDecode(std::string_view text);

// name=value&name=value, encoded for application/x-www-form-urlencoded and query strings.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The fields of a query string or form body; a name given twice keeps its first value.
std::map<std::string, std::string> ParseForm(std::string_view text);

// True for https://HOST[:PORT][/...] with a host; the only addresses we talk to.
bool IsHttpsUrl(std::string_view url);

}  // namespace tessaline::oauth2
