/*
 * Starts libxml2's parser under a once_flag; a throw leaves it unset for retry.
 */
#include "common/libxml.hpp"

#include <mutex>

#include "lazy/libxml2.hpp"

namespace tessaline::text {

void InitialiseLibxml2() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
}

}  // namespace tessaline::text
