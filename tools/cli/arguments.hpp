#pragma once
// The CLI's argument reader: options of the form --name VALUE, --name=VALUE or --flag, and the
// checks that several commands make of them.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/status.hpp"

namespace tessaline::cli {

// " (did you mean --maildir?)" for the option nearest to a mistyped one, where one is near.
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& flags, const std::vector<std::string>& valued);

// Options of the form --name VALUE or --flag, after the subcommand.
class Arguments {
public:
    Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued,
              int first = 2) {
        for (int i = first; i < argc; ++i) {
            std::string name = argv[i];
            std::optional<std::string> attached;  // --name=VALUE
            if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
                attached = name.substr(equals + 1);
                name.resize(equals);
            }
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                if (attached) throw UsageError{name + " takes no value"};
                values_[name].push_back("");
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (attached) {
                    values_[name].push_back(*attached);
                    continue;
                }
                if (i + 1 >= argc) throw UsageError{name + " needs a value"};
                values_[name].push_back(argv[++i]);
            } else {
                throw UsageError{"unknown option " + name + DidYouMean(name, flags, valued)};
            }
        }
    }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Value(const std::string& name) const { return Has(name) ? values_.at(name).back() : ""; }
    std::vector<std::string> All(const std::string& name) const {
        return Has(name) ? values_.at(name) : std::vector<std::string>{};
    }
    std::string Required(const std::string& name) const {
        if (!Has(name) || Value(name).empty()) throw UsageError{name + " is required"};
        return Value(name);
    }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

// Refuses a second, different value of each of `names`.
void RefuseRepeated(const Arguments& args, const std::vector<std::string>& names);

// --timeout SECONDS, from 1 to 86400; `fallback` where it is not given.
std::chrono::seconds TimeoutArgument(const Arguments& args, std::chrono::seconds fallback);

// The address option `name`, required, with an "@".
std::string AddressArgument(const Arguments& args, const std::string& name);

}  // namespace tessaline::cli
