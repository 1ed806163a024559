// A host program that knows only the public header. The test runs it against the library it was
// built with and against a library rebuilt after an internal change (another layout behind the
// public face, the same SONAME): it must work unchanged with both. It prints which library it
// ran on.

#include <dlfcn.h>

#include <chrono>
#include <iostream>
#include <string>

#include <tessaline/qorvane.hpp>

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what) {
    if (ok) return;
    std::cerr << "abi_host: " << what << "\n";
    ++failures;
}

template <typename Call>
int ErrorCodeOf(Call call) {
    try {
        call();
    } catch (const tessaline::Error& e) {  // thrown inside the library, caught here
        return e.code().value();
    }
    return 0;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    std::string warning;
    tessaline::Options options;
    options.timeout = 5s;
    options.warning = [&warning](const std::string& text) { warning = text; };
    options.routes = {*tessaline::Route::Parse("mail.example.test:25=127.0.0.1:1")};
    tessaline::Qorvane ctl(options);

    Expect(ctl.LocalEmailAddress.empty() && !ctl.FlgBusy.IsTrue() && ctl.recCompleteMessage.IsEmpty(),
           "start-up values");
    ctl.SendMail();
    Expect(warning == "Local EMail Address Not Set", "warning: " + warning);

    Expect(ErrorCodeOf([&] { ctl.GetMail(); }) == 5, "GetMail without an address");
    tessaline::Integer zero = 0;
    Expect(ErrorCodeOf([&] { ctl.SetMessNum(zero); }) == 9, "SetMessNum(0)");

    // A send to a port nobody listens on ends with a named failure.
    ctl.LocalEmailAddress = "alice@example.test";
    ctl.RemoteEmailAddress = "bob@example.test";
    ctl.SendMail();
    for (int i = 0; i < 100 && ctl.LastSendOutcome().state == tessaline::SendOutcome::State::in_progress; ++i)
        tessaline::ProcessPendingEvents(100ms);
    Expect(ctl.LastSendOutcome().state == tessaline::SendOutcome::State::failed &&
               ctl.LastSendOutcome().code == tessaline::Errc::connect_failed,
           "send outcome: " + ctl.LastSendOutcome().message);
    Expect(!ctl.FlgBusy.IsTrue(), "FlgBusy after the send");

    Dl_info info{};
    void* inLibrary = reinterpret_cast<void*>(&tessaline::ErrorCategory);
    if (dladdr(inLibrary, &info) && info.dli_fname) std::cout << "library: " << info.dli_fname << "\n";
    return failures == 0 ? 0 : 1;
}
