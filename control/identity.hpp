#pragma once
// The control's identity as a component host sees it: the type library, the control class, its
// default interface and its default source interface, each with a fixed identifier, and the
// dispatch table of the default interface. The identifiers never change: hosts and registry
// entries keep them. The automation module dispatches by this table, and a test holds the IDL
// text and the C header for hosts to it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline::identity {

// A globally unique identifier, laid out as component hosts pass it (16 bytes, by pointer).
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16 && alignof(Guid) == 4);

// The type library Tessaline, which holds the three types below.
inline constexpr std::string_view kLibraryName = "Tessaline";
inline constexpr Guid kLibraryId{0xCC5F985E, 0x4FF4, 0x4EFD, {0x90, 0x46, 0x58, 0x80, 0x92, 0x51, 0x2E, 0x46}};

// The control class Qorvane, flagged as a control, created by the ProgID Tessaline.Qorvane.
inline constexpr std::string_view kClassName = "Qorvane";
inline constexpr std::string_view kProgId = "Tessaline.Qorvane";
inline constexpr Guid kClassId{0x9AA07067, 0x8E46, 0x48E9, {0x9D, 0x0E, 0x83, 0x38, 0xD7, 0x19, 0x02, 0x1F}};

// The default interface: dual, hidden, not extensible, automation types only.
inline constexpr std::string_view kInterfaceName = "_Qorvane";
inline constexpr Guid kInterfaceId{0xBFAD42DF, 0xCCFC, 0x4E6C, {0xBA, 0xEF, 0x5B, 0x40, 0x55, 0x15, 0x5F, 0x1E}};

// The default source interface: dispatch only, hidden, without members. The control raises no
// events; hosts that wire up a control's events find it and connect to it all the same.
inline constexpr std::string_view kEventsName = "__Qorvane";
inline constexpr Guid kEventsId{0x5C149B09, 0x6FD2, 0x405B, {0x93, 0x99, 0xE1, 0x0E, 0xE2, 0xCB, 0x7F, 0xA8}};

// The module's own interface for what a C++ host gives in Options (time-out and routes), which
// the automation interface has no members for.
inline constexpr std::string_view kOptionsName = "ITessalineOptions";
inline constexpr Guid kOptionsId{0xA9707491, 0x5EE9, 0x45E0, {0xAE, 0x26, 0x77, 0xFE, 0x58, 0x53, 0xE6, 0xAB}};

enum class Kind { property, method };
enum class Type { none, string, integer, boolean, variant };

// Which accessors a property has.
enum Accessor : unsigned { get = 1u, let = 2u, set = 4u };

struct Member {
    std::int32_t dispid;
    std::string_view name;
    Kind kind;
    Type type;            // a property's type; Type::none for a method
    unsigned accessors;   // a property's accessors; 0 for a method
    std::string_view parameter;  // the one parameter of a method that has one (16-bit, by reference)
};

// In the order of the interface: the properties, then the methods.
inline constexpr std::array<Member, 16> kMembers{{
    {0x40030000, "LocalEmailAddress", Kind::property, Type::string, get | let, {}},
    {0x40030001, "RemoteEmailAddress", Kind::property, Type::string, get | let, {}},
    {0x40030002, "LocalPassword", Kind::property, Type::string, get | let, {}},
    {0x40030003, "recNumMess", Kind::property, Type::integer, get | let, {}},
    {0x40030004, "recDate", Kind::property, Type::string, get | let, {}},
    {0x40030005, "recFrom", Kind::property, Type::string, get | let, {}},
    {0x40030006, "recSubject", Kind::property, Type::string, get | let, {}},
    {0x40030007, "recMessage", Kind::property, Type::string, get | let, {}},
    {0x40030008, "recCompleteMessage", Kind::property, Type::variant, get | let | set, {}},
    {0x40030009, "sendSubject", Kind::property, Type::string, get | let, {}},
    {0x4003000A, "sendMessage", Kind::property, Type::string, get | let, {}},
    {0x4003000B, "FlgBusy", Kind::property, Type::boolean, get | let, {}},
    {0x4003000D, "FlgDelete", Kind::property, Type::boolean, get | let, {}},
    {0x60030001, "SendMail", Kind::method, Type::none, 0, {}},
    {0x60030008, "GetMail", Kind::method, Type::none, 0, {}},
    {0x6003000B, "SetMessNum", Kind::method, Type::none, 0, "MessageNum"},
}};

// Between FlgBusy and FlgDelete; assigned to nothing.
inline constexpr std::int32_t kUnassignedDispid = 0x4003000C;

constexpr bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr const Member* FindMember(std::int32_t dispid) {
    for (const Member& m : kMembers)
        if (m.dispid == dispid) return &m;
    return nullptr;
}

// Names are found without regard to case, as automation clients expect.
constexpr const Member* FindMember(std::string_view name) {
    for (const Member& m : kMembers)
        if (SameNameIgnoringCase(m.name, name)) return &m;
    return nullptr;
}

// Where an accessor or a method stands in the dual interface's table of functions: IUnknown's
// three and IDispatch's four come first, then each property's accessors (get, let, set) in the
// order of the interface, then the methods. Nothing when the member has no such accessor.
inline constexpr std::size_t kFirstMemberSlot = 7;

constexpr std::optional<std::size_t> Slot(std::int32_t dispid, Accessor accessor = Accessor::get) {
    std::size_t slot = kFirstMemberSlot;
    for (const Member& m : kMembers) {
        if (m.kind == Kind::method) {
            if (m.dispid == dispid) return slot;
            ++slot;
            continue;
        }
        for (Accessor a : {Accessor::get, Accessor::let, Accessor::set}) {
            if (!(m.accessors & a)) continue;
            if (m.dispid == dispid && a == accessor) return slot;
            ++slot;
        }
    }
    return std::nullopt;
}

static_assert(Slot(0x40030000) == 7 && Slot(0x40030000, Accessor::let) == 8);
static_assert(Slot(0x40030008, Accessor::set) == 25 && Slot(0x60030001) == 34 && Slot(0x6003000B) == 36);
static_assert(!FindMember(kUnassignedDispid) && !Slot(0x40030000, Accessor::set));

}  // namespace tessaline::identity
