#pragma once
// The automation value types that the control's properties use.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tessaline {

// A 16-bit signed integer, the width of every counter and message number.
using Integer = std::int16_t;

// A Boolean with automation rules: it stores a 16-bit value, true is -1 (all bits set) and false
// is 0. Writing a C++ bool stores -1 or 0; FromRaw stores any value unchanged. Only -1 counts as
// true when the value is tested, so a stored 1 reads back as 1 and tests false.
class Boolean {
public:
    constexpr Boolean() noexcept = default;
    constexpr Boolean(bool flag) noexcept : value_(flag ? -1 : 0) {}  // NOLINT: implicit by design

    static constexpr Boolean FromRaw(std::int16_t raw) noexcept {
        Boolean b;
        b.value_ = raw;
        return b;
    }

    constexpr std::int16_t Raw() const noexcept { return value_; }
    constexpr bool IsTrue() const noexcept { return value_ == -1; }
    constexpr explicit operator bool() const noexcept { return IsTrue(); }

    friend constexpr bool operator==(Boolean a, Boolean b) noexcept { return a.value_ == b.value_; }

private:
    std::int16_t value_ = 0;
};

inline constexpr Boolean True = Boolean::FromRaw(-1);
inline constexpr Boolean False = Boolean::FromRaw(0);

// The automation variant, as far as the control uses it: either empty or holding a string.
class Variant {
public:
    Variant() = default;
    Variant(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
    Variant(const char* text) : text_(std::string(text)) {}  // NOLINT: implicit by design

    bool IsEmpty() const noexcept { return !text_.has_value(); }
    // The string held; "" when the variant is empty.
    const std::string& String() const noexcept {
        static const std::string nothing;
        return text_ ? *text_ : nothing;
    }
    void Clear() noexcept { text_.reset(); }

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    std::optional<std::string> text_;
};

}  // namespace tessaline
