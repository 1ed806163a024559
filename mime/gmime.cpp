#include "mime/gmime.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace tessaline::mime {

void InitialiseGMime() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { g_mime_init(); });
}

void ObjectUnref::operator()(void* object) const noexcept { g_object_unref(object); }

}  // namespace tessaline::mime
