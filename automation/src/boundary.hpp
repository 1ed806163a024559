#pragma once
// The boundary between the module's C callers and the C++ control: every exported function and
// every interface function runs its body through Guard, so that no exception crosses it, and a
// failure of the control becomes an HRESULT in the automation run-time's facility.

#include <tessaline/automation.h>
#include <tessaline/error.hpp>

#include <exception>
#include <new>
#include <string>

namespace tessaline::automation {

// The scode of one of the control's errors: 0x800A0000 plus its number; wrong_thread is
// RPC_E_WRONG_THREAD.
HRESULT ScodeOf(const std::error_code& code);

// What went wrong in a guarded call: the scode, and the control's message where there is one.
struct Failure {
    HRESULT scode = S_OK;
    std::string description;
    bool fromControl = false;  // a tessaline::Error, which Invoke reports through EXCEPINFO
};

template <typename Body>
HRESULT Guard(Failure& failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const Error& e) {
        failure.scode = ScodeOf(e.code());
        failure.fromControl = failure.scode != RPC_E_WRONG_THREAD;
        try {
            failure.description = e.what();
        } catch (...) {
            failure.description.clear();
        }
    } catch (const std::bad_alloc&) {
        failure.scode = E_OUTOFMEMORY;
    } catch (...) {
        failure.scode = E_UNEXPECTED;
    }
    return failure.scode;
}

template <typename Body>
HRESULT Guard(Body&& body) noexcept {
    Failure ignored;
    return Guard(ignored, static_cast<Body&&>(body));
}

// Fills the caller's EXCEPINFO with a failure of the control, source "Tessaline.Qorvane";
// the strings become the caller's. False when the strings could not be made.
bool FillExceptionInfo(const Failure& failure, EXCEPINFO& info) noexcept;

}  // namespace tessaline::automation
