/*
 * Starts GMime once per process and gives back references to its objects.
 */
#include "mime/gmime.hpp"

#include <mutex>

#include "lazy/gmime.hpp"

namespace tessaline::mime {

void InitialiseGMime() {
    static std::once_flag initialised;
    // If the call throws, the flag stays unset and the next caller tries again.
    std::call_once(initialised, [] { g_mime_init(); });
}

bool PreloadGMime() noexcept {
    try {
        InitialiseGMime();
        return true;
    } catch (...) {
        return false;
    }
}

void ObjectUnref::operator()(void* object) const noexcept { g_object_unref(object); }

}  // namespace tessaline::mime
