#include "common/libxml.hpp"

#include <libxml/parser.h>

#include <mutex>

namespace tessaline::text {

void InitialiseLibxml2() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
}

}  // namespace tessaline::text
