# Debian packages from CPack, one for each install component:
#   library    libtessaline0             the shared library
#   dev        libtessaline-dev          headers, the CMake package, the pkg-config file, the
#                                        link name (or the static library, where that was built)
#   qt, qt_dev libtessaline-qt0, libtessaline-qt-dev   the same for tessaline-qt
#   cli        tessaline                 the CLI, its manual page, its shell completions
#   desktop    tessaline-desktop         the Qt program, its manual page (and menu entry, icon)
#   automation python3-tessaline         the automation module, its C header and IDL, and the
#                                        Python package over it
# scripts/package.sh configures a Release shared build for the prefix /usr and runs cpack. The
# packages' dependencies on system libraries come from dpkg-shlibdeps, theirs on each other from
# the component dependencies below, at the exact version.
set(TESSALINE_PACKAGE_MAINTAINER "Tessaline developers <tessaline-devel@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(TESSALINE_PACKAGE_RELEASE "1" CACHE STRING "The Debian revision of the packages (the part after the version)")
# The copyright file and the changelog that every Debian package carries in /usr/share/doc/NAME,
# installed only for the packages (a plain install into /usr/local goes without them).
option(TESSALINE_PACKAGE_DOCS "Install the Debian packages' copyright and changelog files" OFF)

set(tessaline_package_components library dev)
if(TARGET tessaline_qt)
  list(APPEND tessaline_package_components qt qt_dev)
endif()
if(TARGET tessaline_cli)
  list(APPEND tessaline_package_components cli)
endif()
if(TARGET tessaline_desktop)
  list(APPEND tessaline_package_components desktop)
endif()
if(TARGET tessaline_automation)
  list(APPEND tessaline_package_components automation)
endif()

# name|section|summary|what the package holds, one paragraph
set(tessaline_package_library "libtessaline0|libs|small mail component: send by SMTP, download by POP3|\
The shared library of Tessaline, a C++ mail component for desktop programs: a host writes \
the addresses, the password, the subject and the text into the control's properties and \
sends the message over SMTP, or downloads a POP3 mailbox into a table of messages. TLS, \
SASL and OAuth 2.0 log-ins, delivery into a Maildir or an mbox.")
set(tessaline_package_dev "libtessaline-dev|libdevel|small mail component (development files)|\
The headers of Tessaline, its CMake package (find_package(tessaline CONFIG), target \
tessaline::tessaline) and its pkg-config file, for building programs against the library.")
set(tessaline_package_qt "libtessaline-qt0|libs|small mail component for Qt programs|\
tessaline-qt serves the Tessaline control from Qt's event loop and wraps it as a QObject, \
with a property and a change signal for each of the control's properties.")
set(tessaline_package_qt_dev "libtessaline-qt-dev|libdevel|small mail component for Qt programs (development files)|\
The headers of tessaline-qt, its part of the CMake package (find_package(tessaline CONFIG \
COMPONENTS qt)) and its pkg-config file.")
set(tessaline_package_cli "tessaline|mail|send one message by SMTP or download a POP3 mailbox|\
The command-line host of the Tessaline mail component: tessaline send sends one message \
(with attachments) and tessaline get downloads a POP3 mailbox, lists or shows the messages, \
or keeps them in a Maildir, an mbox or through a delivery agent. TLS, SASL and OAuth 2.0 \
log-ins; the servers found by DNS and autoconfig. With its manual page and completions for \
bash, zsh and fish.")
set(tessaline_package_desktop "tessaline-desktop|mail|send and get mail in a window|\
The Qt desktop host of the Tessaline mail component: a form to write and send a message \
and a list of the messages of a POP3 mailbox, shown decoded, with their attachments.")
set(tessaline_package_automation "python3-tessaline|python|small mail component for Python and C hosts|\
The automation module of Tessaline (libtessaline-automation.so), the control as an \
in-process component that any language with a C foreign-function interface opens, with \
its C header and IDL, and the Python package tessaline_automation over it.")

# TEXT wrapped into lines of at most 72 characters, for a package's extended description.
function(tessaline_wrap text out)
  string(REGEX REPLACE " +" ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line AND length GREATER 72)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    elseif(line)
      string(APPEND line " ${word}")
    else()
      set(line "${word}")
    endif()
  endforeach()
  set(${out} "${lines}${line}" PARENT_SCOPE)
endfunction()

set(CPACK_GENERATOR DEB)
# Each package has a summary of its own (below). CPack would put the project's description
# before each of them unless the summary is CPack's own default, so it is set to that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# Stripped, as Debian ships programs and libraries.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VENDOR "Tessaline developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TESSALINE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TESSALINE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSALINE_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${tessaline_package_components})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the libraries built here (libtessaline.so.0 for the CLI, say) in the
# build tree; the packages that hold them are named by the component dependencies instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/qt)
# A shlibs file for the shared libraries, so that packages built against them depend on them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Files owned by root, whoever builds the packages.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

foreach(component IN LISTS tessaline_package_components)
  string(TOUPPER ${component} upper)
  string(REPLACE "|" ";" fields "${tessaline_package_${component}}")
  list(GET fields 0 name)
  list(GET fields 1 section)
  list(GET fields 2 summary)
  list(GET fields 3 paragraph)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  tessaline_wrap("${paragraph}" paragraph)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${summary}\n${paragraph}")
  if(TESSALINE_PACKAGE_DOCS)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
            COMPONENT ${component})
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
            COMPONENT ${component})
  endif()
endforeach()
if(TESSALINE_PACKAGE_DOCS)
  # The changelog, compressed as Debian ships it (gzip -n: the same bytes from the same text).
  file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in changelog)
  string(REPLACE "@VERSION@" "${PROJECT_VERSION}-${TESSALINE_PACKAGE_RELEASE}" changelog "${changelog}")
  string(REPLACE "@MAINTAINER@" "${TESSALINE_PACKAGE_MAINTAINER}" changelog "${changelog}")
  # The time of the build, or SOURCE_DATE_EPOCH where set (reproducible builds set it).
  string(TIMESTAMP built "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(REPLACE "@DATE@" "${built}" changelog "${changelog}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog.Debian "${changelog}")
  find_program(TESSALINE_GZIP gzip REQUIRED)
  execute_process(COMMAND ${TESSALINE_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/debian/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
endif()

# The packages with a shared library in the linker's path have ldconfig run by a trigger once
# dpkg is done (CPack's postinst and postrm call it as well, which lintian notes as redundant).
foreach(component IN ITEMS library qt automation)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
endforeach()

# What each package needs of the others, at the exact version.
set(CPACK_COMPONENT_DEV_DEPENDS library)
set(CPACK_COMPONENT_QT_DEPENDS library)
set(CPACK_COMPONENT_QT_DEV_DEPENDS qt dev)
set(CPACK_COMPONENT_CLI_DEPENDS library)
set(CPACK_COMPONENT_DESKTOP_DEPENDS qt)
# The automation module holds the library's code itself (it links no libtessaline).
# GMime, libxml2 and libcurl are opened when a message is read or composed, or a server
# discovered, not linked: dpkg-shlibdeps does not see them, so they are named here.
set(tessaline_lazy_packages "libgmime-3.0-0, libxml2, libcurl4")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS ${tessaline_lazy_packages})
# libsecret the same, opened by the hosts' keyrings (the OAuth 2.0 sign-ins, the desktop's passwords).
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${tessaline_lazy_packages}, libsecret-1-0")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "${tessaline_lazy_packages}, libsecret-1-0")
set(CPACK_DEBIAN_AUTOMATION_PACKAGE_DEPENDS "python3, ${tessaline_lazy_packages}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_QT_DEV_PACKAGE_DEPENDS "qt6-base-dev")

include(CPack)
