#pragma once
// What the parts of the automation module share: the export marker, the counts that decide
// whether the module may be unloaded, the interface faces of the module's objects, GUID
// comparison and the boundary that turns C++ failures into HRESULTs.

#include <tessaline/automation.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "control/identity.hpp"

#define TESSALINE_AUTOMATION_EXPORT extern "C" __attribute__((visibility("default")))

namespace tessaline::automation {

// Live objects, references to the class factory and LockServer locks: the module may be
// unloaded only when all three are zero.
struct ModuleCounts {
    std::atomic<std::int64_t> objects{0};
    std::atomic<std::int64_t> factoryReferences{0};
    std::atomic<std::int64_t> locks{0};
};
ModuleCounts& Counts();

// One interface of an object: the table of functions that C callers see first, then the object
// that answers it. An interface pointer handed out is the address of one of these.
template <typename Table, typename Object>
struct Face {
    const Table* table;
    Object* object;
};

template <typename Object, typename Table, typename Interface>
Object& ObjectOf(Interface* self) {
    return *reinterpret_cast<Face<Table, Object>*>(self)->object;
}

inline bool SameGuid(const GUID* a, const GUID* b) { return std::memcmp(a, b, sizeof(GUID)) == 0; }

inline bool SameGuid(const GUID* a, const identity::Guid& b) {
    static_assert(sizeof(GUID) == sizeof(identity::Guid));
    return std::memcmp(a, &b, sizeof(GUID)) == 0;
}

}  // namespace tessaline::automation
