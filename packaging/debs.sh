#!/usr/bin/env bash
# Builds the Debian packages: a release build of the shared library installed
# under /usr, compiled and linked with Debian's build flags (dpkg-buildflags,
# every hardening feature on), then the .deb files from CPack in the build
# directory (four where the Python package is built). .ci/packages.sh builds
# with this script and checks the result.
#
#   bash packaging/debs.sh [build directory, default build-deb] [cmake options...]
#
# Needs cmake, g++, dpkg-dev, file and binutils.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-deb}")
if [ $# -gt 0 ]; then
    shift
fi

# The changelog's date is that of the last commit, so that the same commit
# gives the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

# Debian's flags for a package build, with every hardening feature. CMake has
# no place for the preprocessor's flags (_FORTIFY_SOURCE), so they go with the
# compiler's.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "$@"
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
