#pragma once
// --save-attachments: each attachment written into a folder under a safe name, never over a
// file that is there.

#include <ostream>
#include <string>
#include <string_view>

namespace tessaline::cli {

// The folder of --save-attachments, checked before any mail is fetched.
void CheckSaveFolder(const std::string& dir);

// The attachments of message saved in dir; throws LocalFailure where one cannot be saved.
void SaveAttachments(std::string_view message, const std::string& dir, std::ostream& notes);

}  // namespace tessaline::cli
