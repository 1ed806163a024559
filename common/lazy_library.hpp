#pragma once
// A shared library opened when one of its functions is first wanted instead of when the program
// starts. GMime (with GLib), libxml2 and libcurl bring some forty shared objects between them;
// mapping and linking those at start-up cost a host's every launch several milliseconds, also
// when it never reads a message, composes one or discovers a server. The tables of functions are
// made at build time from the *.symbols lists (cmake/lazy_library.cmake); a call site keeps the
// library's own names, which the made header turns into a call through its table.
//
// Header-only, so that the library and the hosts each take it without a link between them.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace tessaline::lazy {

// The library or one of its functions could not be found: what names it, and dlerror's reason.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Library {
public:
    // soname: the name the build linked against, so the same ABI as a link at start-up.
    explicit Library(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw LoadError(std::string(soname_) + " could not be loaded: " + Reason());
    }

    // Never closed: what it returned may still be in use, and GLib cannot be unloaded.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The function (or variable) of that name, searched in the library and in those it needs.
    template <typename Pointer>
    void Find(Pointer& pointer, const char* name) const {
        void* found = dlsym(handle_, name);
        if (found == nullptr) throw LoadError(std::string(soname_) + " has no " + name + ": " + Reason());
        pointer = reinterpret_cast<Pointer>(found);
    }

private:
    static std::string Reason() {
        const char* reason = dlerror();
        return reason != nullptr ? reason : "no reason given";
    }

    const char* soname_;
    void* handle_;
};

}  // namespace tessaline::lazy
