# Debian packages with CPack, one per install component:
#
#   libquorlin1      runtime  the shared library (named after its SONAME)
#   libquorlin-dev   dev      headers, static library, .so link, CMake package,
#                             pkg-config file, the evaluator module and its header
#   quorlin-tools    tools    Tamblet and the other programs
#   python3-quorlin  python   the Python package, where it is built
#
# From a release build with BUILD_SHARED_LIBS=ON and CMAKE_INSTALL_PREFIX=/usr
# (the multiarch library directory then comes from GNUInstallDirs):
#   cpack -G DEB --config <build>/CPackConfig.cmake
set(QUORLIN_PACKAGE_CONTACT "Quorlin developers <quorlin@example.org>"
    CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")

# The packages need the shared library, and the paths that Debian uses.
if(NOT BUILD_SHARED_LIBS OR NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Debian packages: not configured (they need -DBUILD_SHARED_LIBS=ON "
                   "-DCMAKE_INSTALL_PREFIX=/usr)")
    return()
endif()
if(TARGET _quorlin)
    message(STATUS "Debian packages: cpack -G DEB makes libquorlin1, libquorlin-dev, quorlin-tools, "
                   "python3-quorlin")
else()
    message(STATUS "Debian packages: cpack -G DEB makes libquorlin1, libquorlin-dev, quorlin-tools")
endif()

set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VENDOR "Quorlin developers")
set(CPACK_PACKAGE_CONTACT "${QUORLIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The MIT licence; the Debian packages carry it in their copyright files.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Each package's description below starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quorlin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(quorlin_deb_version "${PROJECT_VERSION}")
set(long_description [=[
Quorlin takes one line of text holding an arithmetic expression in x and y,
checks it against a fixed grammar, translates it once into a postfix program
and evaluates that program in IEEE double precision for any number of points,
with the same result, bit for bit, on every evaluation path.]=])

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(QUORLIN_DEBIAN_PACKAGES runtime=libquorlin1 dev=libquorlin-dev tools=quorlin-tools)
if(TARGET _quorlin)
    list(APPEND CPACK_COMPONENTS_ALL python)
    list(APPEND QUORLIN_DEBIAN_PACKAGES python=python3-quorlin)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorlin1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger that Debian wants of a shared library package. CPack
# also writes postinst and postrm scripts that run ldconfig themselves, which
# does no harm beside the trigger (lintian warns of it; see doc/packaging.md).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libquorlin1/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "reproducible arithmetic expressions in x and y - shared library
${long_description}
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorlin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquorlin1 (= ${quorlin_deb_version})")
# The static library links oneTBB, and the CMake package looks for it.
if(QUORLIN_USES_TBB)
    string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libtbb-dev")
endif()
# The static library links SLEEF too.
if(QUORLIN_USES_SLEEF)
    string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libsleef-dev")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "reproducible arithmetic expressions in x and y - development files
${long_description}
.
This package holds the headers, the static library, the CMake package and
the pkg-config file, and the evaluator module: an object file with the
tokens, the scanner and the postfix evaluator but no parser.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorlin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION math)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquorlin1 (= ${quorlin_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "reproducible arithmetic expressions in x and y - programs
${long_description}
.
This package holds Tamblet, which lists the postfix program of each line
it reads and prints its value at x = 2, y = 0.")
if(TARGET quorlin-plot)
    string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "
.
quorlin-plot draws an expression as a heat map with contour lines, or as a
line along one axis, in PNG, SVG or PDF.")
endif()

# The Python package, for the Python version that it was built for, and
# NumPy's ABI, whose function table the module reads at import.
if(TARGET _quorlin)
    string(REGEX REPLACE "^3\\." "" python_minor "${QUORLIN_PYTHON_VERSION}")
    math(EXPR python_next "${python_minor} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorlin)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libquorlin1 (= ${quorlin_deb_version}), \
python3 (>= ${QUORLIN_PYTHON_VERSION}~), python3 (<< 3.${python_next}), python3-numpy, python3-numpy-abi9")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "exact arithmetic expressions in x and y - Python 3 package
${long_description}
.
This package holds the Python 3 package quorlin: compiled expressions
evaluated over NumPy arrays with NumPy's broadcasting, with the same values
as the C++ library, usable from many threads and from Dask.")
endif()

# Files that only the packages hold: each package's copyright file and
# changelog, and man pages compressed as Debian wants them.
# The changelog is made from NEWS.md, dated by SOURCE_DATE_EPOCH where it is
# set (the packages script sets the last commit's time).
string(TIMESTAMP QUORLIN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
include(${PROJECT_SOURCE_DIR}/cmake/QuorlinChangelog.cmake)
quorlin_changelog(${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_BINARY_DIR}/packaging/changelog
    ${PROJECT_VERSION} "${CPACK_PACKAGE_CONTACT}" "${QUORLIN_PACKAGE_DATE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md)
configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorlinPackageFiles.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/QuorlinPackageFiles.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/QuorlinPackageFiles.cmake)

include(CPack)
