#pragma once
// Runs one of the tests' Python scripts on a message and reads the JSON it prints: what Python's
// email package makes of the same bytes, to set beside what our own code makes of them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tessaline::testing {

// script: a Python file taking the message file's path as its last argument, and `option`
// before it where one is given.
inline nlohmann::json ReadWithPythonScript(const std::string& script, const std::string& message,
                                           const std::string& option = {}) {
    std::string path = (std::filesystem::temp_directory_path() / "python_reader_XXXXXX").string();
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    close(fd);
    const std::string command = "python3 '" + script + "' " + (option.empty() ? "" : "'" + option + "' ") + "'" + path + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
        EXPECT_EQ(pclose(pipe), 0) << out;
    }
    std::filesystem::remove(path);
    return nlohmann::json::parse(out);
}

}  // namespace tessaline::testing
