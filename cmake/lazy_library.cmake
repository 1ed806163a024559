# tessaline_lazy_library(<target> <table> <pkg-config prefix> <symbols file>)
#
# Makes <target>, an interface library whose users compile against the library found by
# pkg_check_modules(<prefix> ...) without linking it: they include "lazy/<table in lower case>.hpp" after the
# library's own headers, and every function named in <symbols file> is then called through a
# table filled by dlopen and dlsym the first time one is wanted (common/lazy_library.hpp).
# A line "include <header>" names a header of the library that declares them (the made header
# includes it), "variable <name>" a variable rather than a function; "#" starts a comment.
set(TESSALINE_LAZY_DIR "${PROJECT_BINARY_DIR}/generated")

function(tessaline_lazy_library target table prefix symbols_file)
  # The soname of the library the build would have linked: the first of its link libraries.
  list(GET ${prefix}_LINK_LIBRARIES 0 linked)
  file(REAL_PATH "${linked}" linked_file)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${linked_file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
  if(failed OR NOT found)
    message(FATAL_ERROR "cannot read the soname of ${linked_file} with '${CMAKE_OBJDUMP} -p'")
  endif()
  set(soname "${CMAKE_MATCH_1}")

  set(source "${PROJECT_SOURCE_DIR}/${symbols_file}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(STRINGS "${source}" lines)
  set(includes "")
  set(members "")
  set(finds "")
  set(redirects "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^include +(<[^>]+>)$")
      string(APPEND includes "#include ${CMAKE_MATCH_1}\n")
      continue()
    endif()
    if(line MATCHES "^variable +([A-Za-z_][A-Za-z0-9_]*)$")
      set(name "${CMAKE_MATCH_1}")
      set(redirect "(*::tessaline::lazy::${table}().${name})")
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      set(name "${line}")
      set(redirect "(::tessaline::lazy::${table}().${name})")
    else()
      message(FATAL_ERROR "${symbols_file}: not a symbol: '${line}'")
    endif()
    string(APPEND members "    decltype(&::${name}) ${name} = nullptr;\n")
    string(APPEND finds "        library.Find(found.${name}, \"${name}\");\n")
    # A library's header may make a name a macro of its own (curl's type checks of
    # curl_easy_setopt): the call through the table replaces it.
    string(APPEND redirects "#undef ${name}\n#define ${name} ${redirect}\n")
  endforeach()

  string(TOLOWER "${table}" header_name)
  set(header "${TESSALINE_LAZY_DIR}/lazy/${header_name}.hpp")
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
#pragma once
// Made by cmake/lazy_library.cmake from @symbols_file@: do not edit.
// Include it after every other header: from here on the functions of @soname@ are called through
// a table filled when first wanted, which throws lazy::LoadError where the library or one of the
// functions is missing.

@includes@
#include "common/lazy_library.hpp"

namespace tessaline::lazy {

inline constexpr char k@table@Soname[] = "@soname@";

struct @table@Symbols {
@members@};

inline const @table@Symbols& @table@() {
    static const @table@Symbols symbols = [] {
        static const Library library(k@table@Soname);
        @table@Symbols found;
@finds@        return found;
    }();
    return symbols;
}

}  // namespace tessaline::lazy

@redirects@]])

  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE "${TESSALINE_LAZY_DIR}")
  target_include_directories(${target} SYSTEM INTERFACE $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${target} INTERFACE ${CMAKE_DL_LIBS})
  if(TESSALINE_LAZY_LINKED_AT_START)
    # The library is linked as well, so the process has it from the start and the table finds it
    # loaded already (see where TESSALINE_LAZY_LINKED_AT_START is set).
    target_link_options(${target} INTERFACE "LINKER:--no-as-needed")
    target_link_libraries(${target} INTERFACE PkgConfig::${prefix})
    target_compile_definitions(${target} INTERFACE TESSALINE_LAZY_LINKED_AT_START)
  endif()
endfunction()
