#pragma once
// Strings and variants at the module's boundary: BSTRs to and from the control's 8-bit text,
// and the automation coercions of a VARIANT into the types of the properties.

#include <tessaline/automation.h>
#include <tessaline/types.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::automation {

// A new BSTR holding the text, one unit per byte; throws std::bad_alloc.
BSTR NewString(std::string_view text);

// The control's text from a BSTR (null reads as ""): false, and out untouched, when a unit is
// above 255 and so stands for no 8-bit character.
bool ReadString(BSTR s, std::string& out);

// Each gives S_OK, or DISP_E_TYPEMISMATCH when the value has no form of the wanted type, or
// DISP_E_OVERFLOW when it is a number beyond the 16-bit range. A VT_BYREF variant is read
// through its pointer. out is changed only on success.
HRESULT ToText(const VARIANT& v, std::string& out);
HRESULT ToInteger(const VARIANT& v, std::int16_t& out);
HRESULT ToBoolean(const VARIANT& v, std::int16_t& raw);   // a VT_BOOL is kept as given, even 1
HRESULT ToVariant(const VARIANT& v, tessaline::Variant& out);  // empty or a string only

// Writes a result into an empty (or uninitialised) VARIANT; the strings become the caller's.
void PutText(const std::string& text, VARIANT& out);
void PutInteger(std::int16_t value, VARIANT& out);
void PutBoolean(std::int16_t raw, VARIANT& out);
void PutVariant(const tessaline::Variant& value, VARIANT& out);

}  // namespace tessaline::automation
