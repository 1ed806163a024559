// The mail libraries are opened when first needed, not when the program starts.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tessaline/message_view.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/https_transfer.hpp"
#include "lazy/gmime.hpp"
#include "lazy/libxml2.hpp"

namespace tessaline {
namespace {

using lazy::Library;
using lazy::LoadError;

std::string ErrorOf(auto&& attempt) {
    try {
        attempt();
    } catch (const LoadError& e) {
        return e.what();
    }
    return "no error";
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamed) {
    const std::string missingLibrary = ErrorOf([] { Library library("libtessaline-absent.so.0"); });
    EXPECT_NE(missingLibrary.find("libtessaline-absent.so.0 could not be loaded: "), std::string::npos) << missingLibrary;

    const std::string missingFunction = ErrorOf([] {
        Library library(lazy::kGMimeSoname);
        void (*function)() = nullptr;
        library.Find(function, "g_mime_no_such_function");
    });
    EXPECT_NE(missingFunction.find(std::string(lazy::kGMimeSoname) + " has no g_mime_no_such_function: "),
              std::string::npos)
        << missingFunction;
}

// The sonames of the three libraries that are in the process now, each followed by a space.
std::string LoadedNow() {
    std::string loaded;
    for (const char* soname : {lazy::kGMimeSoname, lazy::kLibxml2Soname, lazy::kCurlSoname}) {
        if (void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD)) {
            loaded += std::string(soname) + " ";
            dlclose(handle);
        }
    }
    return loaded;
}

std::string Escaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view(".[]()*+?\\^$|{}").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// In a process of its own (started afresh, so that no earlier test has loaded anything): nothing
// at the start; reading an HTML message brings GMime and libxml2; an HTTPS request brings
// libcurl (refused at once: nobody listens on port 1).
TEST(LazyLibrary, EachLibraryLoadsWhenItsFirstUseComes) {
#if defined(TESSALINE_LAZY_LINKED_AT_START)
    GTEST_SKIP() << "this build links the libraries at start (the sanitizers' leak check needs it)";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fprintf(stderr, "start [%s]\n", LoadedNow().c_str());
            const MessageView view = MessageView::Parse("Content-Type: text/html\r\n\r\n<p>one</p>\r\n");
            std::fprintf(stderr, "read [%s] %s\n", LoadedNow().c_str(), view.text.c_str());
            https::Request request;
            request.url = "https://127.0.0.1:1/";
            const https::Answer answer = https::Transfer(request);
            std::fprintf(stderr, "fetched [%s] %s\n", LoadedNow().c_str(), answer.answered ? "answered" : "refused");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "start \\[\\]\nread \\[" + Escaped(std::string(lazy::kGMimeSoname) + " " + lazy::kLibxml2Soname + " ") +
            "\\] one\nfetched \\[" +
            Escaped(std::string(lazy::kGMimeSoname) + " " + lazy::kLibxml2Soname + " " + lazy::kCurlSoname + " ") +
            "\\] refused\n");
}

}  // namespace
}  // namespace tessaline
