// Registration in the per-user registry file: $XDG_DATA_HOME/tessaline/registry, one line per
// class: the class id in braces, a tab, the ProgID, a tab, the module's absolute path. Lines are
// bytes: one that is not ours is kept as it stands, whatever its encoding. The file
// is rewritten whole through a temporary file and a rename, under a lock, so a reader sees the
// old file or the new one and two registering processes do not lose each other's lines.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/src/boundary.hpp"
#include "automation/src/module.hpp"

namespace tessaline::automation {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> RegistryFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return fs::path(data) / "tessaline";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "tessaline";
    return std::nullopt;
}

std::string ClassIdText() {
    const identity::Guid& g = identity::kClassId;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// The module's own file, whatever name it was opened by.
std::optional<std::string> ModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ClassIdText), &info) || !info.dli_fname) return std::nullopt;
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return std::nullopt;
    std::string path = resolved;
    if (path.find_first_of("\t\n") != std::string::npos) return std::nullopt;  // would break the line format
    return path;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a line of the registry is ours: this class's, or one that gives our ProgID to another
// class id (left by an older build, say), which would otherwise stand beside ours.
bool IsOurs(const std::string& line, const std::string& classId) {
    const std::size_t tab = line.find('\t');
    if (identity::SameNameIgnoringCase(line.substr(0, tab), classId)) return true;
    if (tab == std::string::npos) return false;
    const std::size_t next = line.find('\t', tab + 1);
    return next != std::string::npos && line.compare(tab + 1, next - tab - 1, identity::kProgId) == 0;
}

// Rewrites the registry without our lines, with newLine added when it is not empty.
HRESULT Rewrite(const std::string& newLine) {
    const std::optional<fs::path> folder = RegistryFolder();
    if (!folder) return SELFREG_E_CLASS;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return SELFREG_E_CLASS;
    const fs::path file = *folder / "registry";
    if (newLine.empty() && !fs::exists(file, ec) && !ec) return S_OK;  // nothing to remove

    FileDescriptor lock(open((*folder / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return SELFREG_E_CLASS;
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return SELFREG_E_CLASS;

    std::string kept;
    std::ifstream in(file);
    if (!in && fs::exists(file, ec)) return SELFREG_E_CLASS;
    const std::string id = ClassIdText();
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || IsOurs(line, id)) continue;
        kept += line + "\n";
    }
    if (in.bad()) return SELFREG_E_CLASS;
    kept += newLine;

    std::string temporary = (*folder / "registry.XXXXXX").string();
    FileDescriptor out(mkstemp(temporary.data()));
    if (out.get() < 0) return SELFREG_E_CLASS;
    const bool written = fchmod(out.get(), 0644) == 0 && WriteAll(out.get(), kept) && fsync(out.get()) == 0;
    if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

}  // namespace
}  // namespace tessaline::automation

using namespace tessaline::automation;

TESSALINE_AUTOMATION_EXPORT HRESULT DllRegisterServer(void) {
    return Guard([] {
        const std::optional<std::string> path = ModulePath();
        if (!path) return SELFREG_E_CLASS;
        return Rewrite(ClassIdText() + "\t" + std::string(tessaline::identity::kProgId) + "\t" + *path + "\n");
    });
}

TESSALINE_AUTOMATION_EXPORT HRESULT DllUnregisterServer(void) {
    return Guard([] { return Rewrite(""); });
}
