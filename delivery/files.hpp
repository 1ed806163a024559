#pragma once
// What the delivery targets say of a file operation that failed.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace tessaline::delivery {

using files::SyncFolder;
using files::WriteAll;

// "cannot WHAT PATH: REASON" with errno's reason.
inline std::string CannotDo(std::string_view what, const std::string& path) {
    return "cannot " + std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace tessaline::delivery
