/*
 * Maps a C++ error code to an HRESULT, and packs a caught failure into the EXCEPINFO an automation
 * caller reads.
 */
#include "automation/src/boundary.hpp"

#include <cstring>

#include "automation/src/module.hpp"
#include "automation/src/values.hpp"

namespace tessaline::automation {

HRESULT ScodeOf(const std::error_code& code) {
    if (code == Errc::wrong_thread) return RPC_E_WRONG_THREAD;
    // The number must fit the low 16 bits: 5 gives 0x800A0005, while 0x10000 would spill into the
    // facility bits.
    if (code.category() != ErrorCategory() || code.value() <= 0 || code.value() > 0xFFFF) return E_FAIL;
    return static_cast<HRESULT>(0x800A0000u | static_cast<std::uint32_t>(code.value()));
}

bool FillExceptionInfo(const Failure& failure, EXCEPINFO& info) noexcept {
    std::memset(&info, 0, sizeof info);
    info.scode = failure.scode;
    try {
        info.bstrSource = NewString(identity::kProgId);
        info.bstrDescription = NewString(failure.description);
        return true;
    } catch (...) {
        SysFreeString(info.bstrSource);
        info.bstrSource = nullptr;
        return false;
    }
}

}  // namespace tessaline::automation
