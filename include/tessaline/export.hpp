#pragma once
// What the library exports. A shared build hides everything else (hidden visibility and a
// version script), so hosts link only to the public API.

#if defined(__GNUC__)
#define TESSALINE_API __attribute__((visibility("default")))
#define TESSALINE_HIDDEN __attribute__((visibility("hidden")))
#else
#define TESSALINE_API
#define TESSALINE_HIDDEN
#endif
