#pragma once
// The file operations every delivery target needs: writing all of a buffer, syncing a folder's
// entries, and the reason of a failed call for a message that names the file.

#include <string>
#include <string_view>

namespace tessaline::delivery {

// Writes all of `bytes` to `fd`, resuming after a signal; false with errno set otherwise.
bool WriteAll(int fd, std::string_view bytes);

// Syncs the entries of `folder` (a rename or a link into it survives a power cut only so).
bool SyncFolder(const std::string& folder);

// "cannot WHAT PATH: REASON" with errno's reason.
std::string CannotDo(std::string_view what, const std::string& path);

}  // namespace tessaline::delivery
