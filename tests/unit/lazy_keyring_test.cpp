// libsecret is opened when a keyring is first asked, not when the program starts (apart from
// lazy_library_test.cpp: two made headers cannot share a file, both redirecting GLib's names).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "oauth2/keyring.hpp"
#include "lazy/libsecret.hpp"

namespace tessaline {
namespace {

[[maybe_unused]] bool Loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

[[maybe_unused]] oauth2::SignIn SignInOf(const oauth2::Account& account) {
    oauth2::SignIn signIn;
    signIn.account = account;
    signIn.scope = "mail";
    return signIn;
}

// libsecret (and GLib with it) comes with the first question to a keyring, not with the start;
// with no session bus to reach, every question has the soft answer of "no keyring" and the
// token store falls back to its files.
TEST(LazyLibrary, LibsecretLoadsWhenAKeyringIsFirstAsked) {
#if defined(TESSALINE_LAZY_LINKED_AT_START)
    GTEST_SKIP() << "this build links the libraries at start (the sanitizers' leak check needs it)";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaline-bus", 1);
            std::fprintf(stderr, "start %s\n", Loaded(lazy::kLibsecretSoname) ? "loaded" : "absent");
            oauth2::Account account;
            account.issuer = "https://issuer.test";
            account.clientId = "client";
            account.address = "alice@example.test";
            const oauth2::keyring::Looked looked = oauth2::keyring::Lookup(account);
            std::fprintf(stderr, "asked %s %s %s\n", Loaded(lazy::kLibsecretSoname) ? "loaded" : "absent",
                         looked.token ? "token" : "none", looked.withheld ? "withheld" : "-");
            const std::string refused = oauth2::keyring::Store(SignInOf(account), "refresh-token");
            std::fprintf(stderr, "store %s, search %zu, clear %d\n", refused.empty() ? "taken" : "refused",
                         oauth2::keyring::Search(account.address).size(), oauth2::keyring::Clear(account) ? 1 : 0);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "start absent\nasked loaded none -\nstore refused, search 0, clear 0\n");
#endif
}

}  // namespace
}  // namespace tessaline
