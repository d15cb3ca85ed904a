#!/usr/bin/env bash
# Builds the playground: the library compiled to WebAssembly with Emscripten
# (emcc), and the page that uses it, into OUTDIR (default build-web), ready to
# be served by any static file server:
#
#   bash web/build.sh [OUTDIR]
#   python3 -m http.server -d build-web --bind 127.0.0.1 8000
#
# Everything is written into a fresh directory beside OUTDIR first and moved
# into place at the end, so a failed build leaves no partial page.
set -euo pipefail

web=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$web/.." && pwd)
out=${1:-build-web}

if ! command -v emcc >/dev/null 2>&1; then
    echo "web/build.sh: emcc not found (Debian: apt-get install emscripten)" >&2
    exit 1
fi
# Debian's Emscripten runs its JavaScript tools with the node on PATH and
# needs Debian's node modules (acorn) from there.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# OUTDIR is replaced as a whole, so it must be new, empty or an earlier build.
replaceable() {
    [ ! -e "$1" ] && return 0
    [ -d "$1" ] || return 1
    [ -z "$(ls -A "$1")" ] || { [ -f "$1/quorlin.wasm" ] && [ -f "$1/index.html" ]; }
}
if ! replaceable "$out"; then
    echo "web/build.sh: $out is not an earlier build of the playground; not replacing it" >&2
    exit 1
fi
mkdir -p "$(dirname "$out")"
stage=$(mktemp -d "$(dirname "$out")/.build-web.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The library's sources as a build without machine code, SLEEF and oneTBB
# takes them (Jit.cpp and VectorMath.cpp give their stubs there), listed in
# web/library-sources.txt for this script and the tests alike, with the
# interpreter's switch dispatch (no computed goto in WebAssembly). Each
# operator stays one IEEE operation (-ffp-contract=off, as in the native
# build).
#
# The parser throws internally, so exceptions are on at compile and link time,
# as WebAssembly's own exception handling (-fwasm-exceptions): Emscripten's
# other form (-fexceptions) routes every call that may unwind through a
# JavaScript function, and the parser's recursion, one level per parenthesis
# or call, then overflows the browser's native stack before the nesting limit
# of 1000 is reached. The recursion's frames in linear memory take the
# larger TOTAL_STACK.
sources=()
while read -r source; do
    sources+=("$root/$source")
done <"$web/library-sources.txt"
sources+=("$web/src/bindings.cpp")
flags=(-std=c++17 -O2 -fwasm-exceptions -ffp-contract=off -DQUORLIN_PORTABLE_DISPATCH
       -Wall -Wextra -Wpedantic -Werror -I"$root/Quorlin")
exports=_malloc,_free,_quorlin_parse,_quorlin_message,_quorlin_position,_quorlin_listing
exports+=,_quorlin_value,_quorlin_value_text,_quorlin_format,_quorlin_grid,_quorlin_functions
exports+=,_quorlin_parse_standard,_quorlin_standard_accepts,_quorlin_standard_functions
exports+=,_quorlin_parse_standard_further,_quorlin_further,_quorlin_set_further
emcc "${flags[@]}" "${sources[@]}" -o "$stage/quorlin.js" \
    -sMODULARIZE=1 -sEXPORT_NAME=createQuorlin -sENVIRONMENT=web,worker \
    -sALLOW_MEMORY_GROWTH=1 -sTOTAL_STACK=16777216 -sINITIAL_MEMORY=33554432 \
    -sEXPORTED_FUNCTIONS="$exports" \
    -sEXPORTED_RUNTIME_METHODS=cwrap,lengthBytesUTF8,stringToUTF8

cp "$web"/src/index.html "$web"/src/style.css "$web"/src/playground.js \
   "$web"/src/quorlin-api.js "$web"/src/scale.js "$web"/src/worker.js "$stage/"

rm -rf "$out"
mv "$stage" "$out"
trap - EXIT
chmod 755 "$out"
echo "web/build.sh: the playground is in $out"
