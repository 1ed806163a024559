/*
 * Converts VARIANTs and BSTRs to the plain types of the properties and back, and defines the
 * string and variant functions that the module exports. A conversion inwards first passes through
 * Plain, which resolves a reference into a local variant, then picks a case by type, with
 * WholeNumber or Number for the numeric ones. The caller's result is assigned once the conversion
 * has succeeded, so a failure leaves it as it was. Strings come from Allocate as one malloc block
 * with a length prefix, and the pointer handed out lies past that prefix, so they must be released
 * through SysFreeString and not by free.
 */
#include "automation/src/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "automation/src/module.hpp"

namespace tessaline::automation {
namespace {

// A BSTR is preceded by its length in bytes; the block starts there.
std::uint32_t* Header(BSTR s) { return reinterpret_cast<std::uint32_t*>(s) - 1; }

// Returns null when the size is refused or malloc fails. The units are left unset apart from the
// terminator, so the caller must fill them. With 2-byte units, a string of 3 takes 4 + 8 = 12
// bytes and stores the length 6, which leaves the terminator out.
BSTR Allocate(std::uint32_t units) {
    // Keeps the byte count within the 32-bit prefix: the largest accepted length is 2147483644
    // units, which is 4294967288 bytes.
    if (units > (std::numeric_limits<std::uint32_t>::max() - 6) / 2) return nullptr;
    void* block = std::malloc(sizeof(std::uint32_t) + (static_cast<std::size_t>(units) + 1) * sizeof(OLECHAR));
    if (!block) return nullptr;
    auto* length = static_cast<std::uint32_t*>(block);
    *length = units * static_cast<std::uint32_t>(sizeof(OLECHAR));
    BSTR s = reinterpret_cast<BSTR>(length + 1);
    s[units] = 0;
    return s;
}

// The value a VT_BYREF variant points at, as a plain variant of the same base type; the
// variant itself otherwise. DISP_E_TYPEMISMATCH for a null reference. A VT_BYREF|VT_VARIANT may
// point at a variant that is a reference itself, but not at another VT_BYREF|VT_VARIANT: one
// level, as automation allows, so that a variant pointing at itself (or two pointing at each
// other) is refused rather than followed for ever.
HRESULT Plain(const VARIANT& v, VARIANT& out) {
    if (!(v.vt & VT_BYREF)) {
        // This copy is shallow: a string or interface still belongs to the given variant, so the
        // result must not be cleared.
        out = v;
        return S_OK;
    }
    if (!v.u.byref) return DISP_E_TYPEMISMATCH;
    // Zeroed first because the cases below fill just the bytes of the referenced type and leave
    // the rest of the union alone.
    out = VARIANT{};
    out.vt = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
    switch (out.vt) {
        case VT_VARIANT: {
            const VARIANT& inner = *v.u.pvarVal;
            if (inner.vt == (VT_VARIANT | VT_BYREF)) return DISP_E_BADVARTYPE;
            // The check above limits this to one further call: an inner VT_BSTR|VT_BYREF is
            // resolved through its own pointer, and a plain inner variant is copied.
            return Plain(inner, out);
        }
        case VT_I1: case VT_UI1: std::memcpy(&out.u, v.u.byref, 1); break;
        case VT_I2: case VT_UI2: case VT_BOOL: std::memcpy(&out.u, v.u.byref, 2); break;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: std::memcpy(&out.u, v.u.byref, 4); break;
        case VT_I8: case VT_UI8: case VT_R8: std::memcpy(&out.u, v.u.byref, 8); break;
        case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: std::memcpy(&out.u, v.u.byref, sizeof(void*)); break;
        default: return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// A whole number of an integral kind (VT_BOOL included), as a 64-bit value.
std::optional<std::int64_t> WholeNumber(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY: return 0;
        case VT_I1: return v.u.cVal;
        case VT_UI1: return v.u.bVal;
        case VT_I2: return v.u.iVal;
        case VT_BOOL: return v.u.boolVal;
        case VT_UI2: return v.u.uiVal;
        case VT_I4: return v.u.lVal;
        case VT_INT: return v.u.intVal;
        case VT_UI4: return v.u.ulVal;
        case VT_UINT: return v.u.uintVal;
        case VT_I8: return v.u.llVal;
        case VT_UI8:
            // A value too large for the signed type is clamped to its maximum, which ToInteger
            // still rejects as out of range and ToBoolean still reads as nonzero.
            if (v.u.ullVal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::numeric_limits<std::int64_t>::max();
            return static_cast<std::int64_t>(v.u.ullVal);
        default: return std::nullopt;
    }
}

// A number of any kind rounded to a whole one (halves to even, as automation rounds), or the
// digits of a string with an optional sign and surrounding blanks. DISP_E_OVERFLOW beyond 64
// bits, DISP_E_TYPEMISMATCH for anything else.
HRESULT Number(const VARIANT& v, std::int64_t& out) {
    if (auto whole = WholeNumber(v)) {
        out = *whole;
        return S_OK;
    }
    if (v.vt == VT_R4 || v.vt == VT_R8) {
        double d = v.vt == VT_R4 ? v.u.fltVal : v.u.dblVal;
        if (std::isnan(d)) return DISP_E_TYPEMISMATCH;
        // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
        d = std::nearbyint(d);
        // The bounds lie just inside the 64-bit limits of about 9.22e18, so the cast below is
        // defined; infinities are turned away here too.
        if (!(d >= -9.2e18 && d <= 9.2e18)) return DISP_E_OVERFLOW;
        out = static_cast<std::int64_t>(d);
        return S_OK;
    }
    if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    std::string text;
    if (!ReadString(v.u.bstrVal, text)) return DISP_E_TYPEMISMATCH;
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // from_chars accepts a leading minus but no plus, so the plus is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return DISP_E_TYPEMISMATCH;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Tested before the range error, since from_chars moves end past all the digits even when they
    // overflow: twenty nines give DISP_E_OVERFLOW, but twenty nines and a letter give
    // DISP_E_TYPEMISMATCH.
    if (end != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
    if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    return ec == std::errc() ? S_OK : DISP_E_TYPEMISMATCH;
}

}  // namespace

BSTR NewString(std::string_view text) {
    // Refuses a length that the cast to 32 bits below could cut short.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() / 4) throw std::bad_alloc();
    BSTR s = Allocate(static_cast<std::uint32_t>(text.size()));
    if (!s) throw std::bad_alloc();
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is signed; sign
    // extension would make it 0xFFE9, which ReadString rejects.
    for (std::size_t i = 0; i < text.size(); ++i) s[i] = static_cast<unsigned char>(text[i]);
    return s;
}

bool ReadString(BSTR s, std::string& out) {
    // The stored length decides, not a terminator, so zeros inside the string are kept.
    const std::uint32_t units = SysStringLen(s);
    std::string text(units, '\0');
    for (std::uint32_t i = 0; i < units; ++i) {
        if (s[i] > 255) return false;
        text[i] = static_cast<char>(static_cast<unsigned char>(s[i]));
    }
    out = std::move(text);
    return true;
}

HRESULT ToText(const VARIANT& given, std::string& out) {
    VARIANT plain{};
    if (HRESULT hr = Plain(given, plain); hr != S_OK) return hr;
    const VARIANT* v = &plain;
    if (v->vt == VT_BSTR) return ReadString(v->u.bstrVal, out) ? S_OK : DISP_E_TYPEMISMATCH;
    if (v->vt == VT_BOOL) {
        out = v->u.boolVal ? "True" : "False";
        return S_OK;
    }
    if (v->vt == VT_EMPTY) {
        out.clear();
        return S_OK;
    }
    std::int64_t n = 0;
    // WholeNumber acts as the gate here: Number alone would also take a VT_R8 and round it,
    // whereas text from a floating value is refused.
    if (!WholeNumber(*v) || Number(*v, n) != S_OK) return DISP_E_TYPEMISMATCH;
    out = std::to_string(n);
    return S_OK;
}

HRESULT ToInteger(const VARIANT& given, std::int16_t& out) {
    VARIANT plain{};
    if (HRESULT hr = Plain(given, plain); hr != S_OK) return hr;
    const VARIANT* v = &plain;
    std::int64_t n = 0;
    if (HRESULT hr = Number(*v, n); hr != S_OK) return hr;
    // The narrowing needs this check: 40000 is reported as overflow instead of wrapping to -25536.
    if (n < std::numeric_limits<std::int16_t>::min() || n > std::numeric_limits<std::int16_t>::max())
        return DISP_E_OVERFLOW;
    out = static_cast<std::int16_t>(n);
    return S_OK;
}

HRESULT ToBoolean(const VARIANT& given, std::int16_t& raw) {
    VARIANT plain{};
    if (HRESULT hr = Plain(given, plain); hr != S_OK) return hr;
    const VARIANT* v = &plain;
    if (v->vt == VT_BOOL) {
        raw = v->u.boolVal;
        return S_OK;
    }
    if (v->vt == VT_BSTR) {
        std::string text;
        if (!ReadString(v->u.bstrVal, text)) return DISP_E_TYPEMISMATCH;
        // Other strings drop through to Number, so "7" gives -1, "0" gives 0 and "maybe" is a type
        // mismatch.
        for (auto [name, value] : {std::pair{"true", -1}, std::pair{"false", 0}}) {
            if (identity::SameNameIgnoringCase(text, name)) {
                raw = static_cast<std::int16_t>(value);
                return S_OK;
            }
        }
    }
    std::int64_t n = 0;
    if (HRESULT hr = Number(*v, n); hr != S_OK) return hr;
    // The test follows the rounding in Number, so a VT_R8 of 0.4 counts as false.
    raw = n != 0 ? -1 : 0;
    return S_OK;
}

HRESULT ToVariant(const VARIANT& given, tessaline::Variant& out) {
    VARIANT plain{};
    if (HRESULT hr = Plain(given, plain); hr != S_OK) return hr;
    const VARIANT* v = &plain;
    if (v->vt == VT_EMPTY) {
        out.Clear();
        return S_OK;
    }
    std::string text;
    // Numbers and booleans are not turned into text here, unlike in ToText.
    if (v->vt != VT_BSTR || !ReadString(v->u.bstrVal, text)) return DISP_E_TYPEMISMATCH;
    out = tessaline::Variant(std::move(text));
    return S_OK;
}

void PutText(const std::string& text, VARIANT& out) {
    // Allocated before out is touched, because NewString may throw. VariantInit then overwrites
    // out without releasing what it held, so a caller must clear an old value first.
    BSTR s = NewString(text);
    VariantInit(&out);
    out.vt = VT_BSTR;
    out.u.bstrVal = s;
}

void PutInteger(std::int16_t value, VARIANT& out) {
    VariantInit(&out);
    out.vt = VT_I2;
    out.u.iVal = value;
}

void PutBoolean(std::int16_t raw, VARIANT& out) {
    VariantInit(&out);
    out.vt = VT_BOOL;
    out.u.boolVal = raw;
}

void PutVariant(const tessaline::Variant& value, VARIANT& out) {
    if (value.IsEmpty()) {
        // Zeroing the variant makes it VT_EMPTY, so an empty value does not come out as an empty
        // string.
        VariantInit(&out);
        return;
    }
    PutText(value.String(), out);
}

}  // namespace tessaline::automation

using namespace tessaline::automation;

TESSALINE_AUTOMATION_EXPORT BSTR SysAllocStringLen(const OLECHAR* s, uint32_t len) {
    BSTR out = Allocate(len);
    if (!out) return nullptr;
    // A null source asks for a blank buffer of len units; it is zeroed because Allocate leaves the
    // units unset.
    if (s)
        std::memcpy(out, s, static_cast<std::size_t>(len) * sizeof(OLECHAR));
    else
        std::memset(out, 0, static_cast<std::size_t>(len) * sizeof(OLECHAR));
    return out;
}

TESSALINE_AUTOMATION_EXPORT void SysFreeString(BSTR s) {
    if (s) std::free(Header(s));
}

TESSALINE_AUTOMATION_EXPORT uint32_t SysStringLen(BSTR s) {
    // The prefix counts bytes, so it is divided by the unit size: 6 bytes are 3 units.
    return s ? *Header(s) / static_cast<std::uint32_t>(sizeof(OLECHAR)) : 0;
}

TESSALINE_AUTOMATION_EXPORT void VariantInit(VARIANT* v) {
    if (v) std::memset(v, 0, sizeof *v);
}

TESSALINE_AUTOMATION_EXPORT HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_POINTER;
    // A VT_BYREF type matches neither case, so what it points at is left to its owner.
    switch (v->vt) {
        case VT_BSTR: SysFreeString(v->u.bstrVal); break;
        case VT_UNKNOWN: case VT_DISPATCH:
            if (v->u.punkVal) v->u.punkVal->lpVtbl->Release(v->u.punkVal);
            break;
        default: break;
    }
    // Resetting to VT_EMPTY means that a second clear finds nothing to release.
    VariantInit(v);
    return S_OK;
}
