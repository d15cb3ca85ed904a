#!/usr/bin/env bash
# The shared library and the Debian packages: a release build with
# BUILD_SHARED_LIBS=ON and Debian's build flags and the three .deb files from
# CPack (packaging/debs.sh, the manual's package command), the whole test suite
# against the shared library (the list of exported symbols included), and then
# the packages themselves, unpacked into a
# temporary root: their file lists and control fields, SONAME and no RPATH or
# RUNPATH, a client built against the root by find_package and by pkg-config,
# Tamblet and the Python package run from the root, and lintian.
#
#   bash .ci/packages.sh [build directory, default build-packages]
#
# Needs cmake, g++, dpkg-dev, file, binutils, lintian and pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-packages}")
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }
fail() {
    echo "packages: $*" >&2
    exit 1
}

step "shared library (Release, Debian build flags) and packages: packaging/debs.sh"
bash packaging/debs.sh "$build" -DQUORLIN_PYTHON=ON

step "test suite against the shared library"
readelf -d "$build/tests/parser_test" | grep 'NEEDED.*\[libQuorlin\.so\.1\]' >/dev/null ||
    fail "the tests are not linked with libQuorlin.so.1"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

step "Debian packages"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libquorlin1 libquorlin-dev quorlin-tools python3-quorlin)
for package in "${packages[@]}"; do
    [ -f "$build/${package}_${version}_${arch}.deb" ] || fail "no ${package}_${version}_${arch}.deb"
done
[ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#packages[@]} ] ||
    fail "CPack made other packages too: $(ls "$build"/*.deb)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

step "file lists and control fields"
# One line per file or symbolic link ("link -> target") under a directory.
listing() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort |
        while read -r file; do
            if [ -L "$file" ]; then
                echo "$file -> $(readlink "$file")"
            else
                echo "$file"
            fi
        done)
}
for package in "${packages[@]}"; do
    deb="$build/${package}_${version}_${arch}.deb"
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -x "$deb" "$root/.$package"
    expected=$(sed -e "s/@MULTIARCH@/$multiarch/g" -e "s/@VERSION@/$version/g" \
        "packaging/files/$package")
    actual=$(listing "$root/.$package")
    missing=$(comm -23 <(grep -v '^? ' <<<"$expected" | LC_ALL=C sort) <(echo "$actual"))
    extra=$(comm -13 <(sed 's/^? //' <<<"$expected" | LC_ALL=C sort) <(echo "$actual"))
    if [ -n "$missing" ] || [ -n "$extra" ]; then
        fail "$package: files differ from packaging/files/$package:
missing: ${missing:-none}
extra: ${extra:-none}"
    fi
    rm -rf "${root:?}/.$package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version is not $version"
    echo "$package: $(echo "$actual" | wc -l) files as listed"
done
depends() { dpkg-deb -f "$build/${1}_${version}_${arch}.deb" Depends; }
grep -q 'libc6 (>= ' <<<"$(depends libquorlin1)" || fail "libquorlin1: no libc6 from shlibdeps"
grep -qF "libquorlin1 (= $version)" <<<"$(depends libquorlin-dev)" ||
    fail "libquorlin-dev does not depend on libquorlin1 (= $version)"
grep -qF "libquorlin1 (= $version)" <<<"$(depends quorlin-tools)" ||
    fail "quorlin-tools does not depend on libquorlin1 (= $version)"
grep -q 'libstdc++6 (>= ' <<<"$(depends quorlin-tools)" || fail "quorlin-tools: no libstdc++6 from shlibdeps"
grep -qF "libquorlin1 (= $version)" <<<"$(depends python3-quorlin)" ||
    fail "python3-quorlin does not depend on libquorlin1 (= $version)"
for need in 'python3 (>= 3.' 'python3 (<< 3.' python3-numpy-abi9 'libstdc++6 (>= '; do
    grep -qF "$need" <<<"$(depends python3-quorlin)" || fail "python3-quorlin: no $need in Depends"
done
if dpkg-deb -f "$build/libquorlin1_${version}_${arch}.deb" Depends | grep libtbb >/dev/null; then
    grep -q 'libtbb-dev' <<<"$(depends libquorlin-dev)" ||
        fail "the static library links oneTBB, but libquorlin-dev does not depend on libtbb-dev"
fi
dpkg-deb --ctrl-tarfile "$build/libquorlin1_${version}_${arch}.deb" | tar -xO ./shlibs |
    grep -qx "libQuorlin 1 libquorlin1 (= $version)" || fail "libquorlin1: shlibs file missing or wrong"

step "SONAME, RPATH and RUNPATH"
libdir="$root/usr/lib/$multiarch"
readelf -d "$libdir/libQuorlin.so.$version" | grep 'SONAME.*\[libQuorlin\.so\.1\]' >/dev/null ||
    fail "libQuorlin.so.$version has no SONAME libQuorlin.so.1"
while read -r file; do
    if readelf -h "$file" >/dev/null 2>&1 && readelf -d "$file" 2>/dev/null | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "${file#"$root"/} has an RPATH or RUNPATH"
    fi
done < <(find "$root" -type f)
echo "SONAME libQuorlin.so.1; no RPATH or RUNPATH"

step "clients built against the unpacked packages"
modes=(cmake cmake-static pkgconfig)
for mode in "${modes[@]}"; do
    cmake -DPREFIX="$root/usr" -DLIBDIR="lib/$multiarch" -DSOURCE_DIR="$PWD" \
        -DWORK_DIR="$build/unpacked-client-$mode" -DMODE="$mode" -DCXX="$(command -v g++)" \
        -DPKG_CONFIG="$(command -v pkg-config)" -DREADELF="$(command -v readelf)" \
        -P tests/package_test.cmake
    echo "client by $mode: built and run"
done

# The shared library's pkg-config flags hold nothing of what it links itself:
# its dependencies are in Requires.private and Libs.private, which --static
# adds for the static library. (A build with the static library alone makes
# them public; its package test, package.pkgconfig in the README's suite,
# links clients with the plain flags.)
pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@" quorlin | xargs; }
shared_libs=$(pc --libs)
static_libs=$(pc --static --libs)
[ -z "$(pc --print-requires)" ] ||
    fail "quorlin.pc of the shared library has public dependencies: $(pc --print-requires)"
[ "$shared_libs" = "-L$libdir/pkgconfig/../../../lib/$multiarch -lQuorlin" ] ||
    fail "pkg-config --libs quorlin gives more than the library: $shared_libs"
grep -qw -- '-lm' <<<"$static_libs" || fail "pkg-config --static --libs quorlin lacks -lm: $static_libs"
if readelf -d "$libdir/libQuorlin.so.$version" | grep 'NEEDED.*libtbb' >/dev/null; then
    grep -qw -- '-ltbb' <<<"$static_libs" ||
        fail "pkg-config --static --libs quorlin lacks oneTBB: $static_libs"
fi
if readelf -d "$libdir/libQuorlin.so.$version" | grep 'NEEDED.*libsleef' >/dev/null; then
    grep -qw -- '-lsleef' <<<"$static_libs" ||
        fail "pkg-config --static --libs quorlin lacks SLEEF: $static_libs"
fi
echo "pkg-config: $shared_libs; static: $static_libs"

step "Tamblet from the unpacked packages"
tamblet="$root/usr/bin/Tamblet"
LD_LIBRARY_PATH="$libdir" ldd "$tamblet" | grep -F "$libdir/libQuorlin.so.1" >/dev/null ||
    fail "Tamblet does not load libQuorlin.so.1 from the unpacked root"
LD_LIBRARY_PATH="$libdir" "$tamblet" <tests/console/worked_example.in >"$build/unpacked-tamblet.out"
cmp "$build/unpacked-tamblet.out" tests/console/worked_example.out ||
    fail "Tamblet's transcript differs from tests/console/worked_example.out"
echo "Tamblet: transcript as expected"

step "Python package from the unpacked packages"
site="$root/usr/lib/python3/dist-packages"
(cd / && LD_LIBRARY_PATH="$libdir" PYTHONPATH="$site" /usr/bin/python3 -c '
import quorlin, sys
assert quorlin.__file__.startswith(sys.argv[1]), quorlin.__file__
assert quorlin.Expression("2*x+1")(2, 0) == 5.0
print("quorlin", quorlin.__version__, "from", quorlin.__file__)' "$site")

step "lintian"
# Accepted warnings, with the reasons in the manual's section on packages
# (doc/packaging.md).
accepted=maintscript-calls-ldconfig
debs=()
for package in "${packages[@]}"; do
    debs+=("$build/${package}_${version}_${arch}.deb")
done
# With the notes shown too: none may be about hardening or the copyright file.
report=$(lintian --fail-on error,warning --display-info --suppress-tags "$accepted" "${debs[@]}") ||
    fail "lintian reported errors or warnings:
$report"
[ -z "$report" ] || echo "$report"
if grep -E 'hardening-|copyright' <<<"$report"; then
    fail "lintian notes missing hardening or a copyright problem"
fi
echo "lintian: no errors, no warnings beyond: $accepted; no notes on hardening or copyright"

step "packages checked"
