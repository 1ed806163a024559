#pragma once
// GMime for the module: starting it once per process, and ownership of its objects.

#include <memory>

namespace tessaline::mime {

// GMime loaded and g_mime_init called exactly once, whichever thread parses or composes first:
// GMime does not guard its own start-up against two threads at once. Throws lazy::LoadError
// where GMime cannot be loaded.
void InitialiseGMime();
// The same, ahead of a use that is sure to come (a send that composes its message loads GMime
// before it connects, not between two commands of the conversation): false where GMime cannot
// be loaded, which the use itself then reports as it always has.
bool PreloadGMime() noexcept;

struct ObjectUnref {
    void operator()(void* object) const noexcept;
};
// A GObject this code holds one reference to.
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

}  // namespace tessaline::mime
