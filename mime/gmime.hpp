#pragma once
// GMime for the module: starting it once per process, and ownership of its objects.

#include <memory>

namespace tessaline::mime {

// GMime loaded and g_mime_init called exactly once, whichever thread parses or composes first:
// GMime does not guard its own start-up against two threads at once. Throws lazy::LoadError
// where GMime cannot be loaded.
void InitialiseGMime();

struct ObjectUnref {
    void operator()(void* object) const noexcept;
};
// A GObject this code holds one reference to.
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

}  // namespace tessaline::mime
