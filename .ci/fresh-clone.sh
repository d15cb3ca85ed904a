#!/usr/bin/env bash
# The commands of the README and the manual on a fresh clone of the committed
# HEAD, in a temporary folder: the Quick start's first command without
# GoogleTest (it must start Tamblet, and the test command must fail naming
# libgtest-dev), then with it, then every shell block of README.md,
# bench/README.md and doc/*.md in order (doc/check_examples.py lists them;
# a block that is not run says why in a comment before it), with HOME
# pointed at a temporary folder, so that "$HOME/.local" is one too.
# Afterwards `git status --porcelain` must be empty: every documented
# command writes into a build folder, a temporary one or the prefix given.
#
#   bash .ci/fresh-clone.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# `-j` alone means as many jobs as make likes; keep it to the machine's cores.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

step() { printf '\n=== fresh clone: %s\n' "$*"; }
fail() {
    echo "fresh clone: $*" >&2
    exit 1
}

clone="$work/quorlin"
git init --quiet "$clone"
git -C "$clone" fetch --quiet "$PWD" HEAD
git -C "$clone" checkout --quiet FETCH_HEAD
cd "$clone"

# The Quick start's two commands, as the README gives them; .ci/run must run
# the second word for word.
quick=$(awk '/^## Quick start/ { section = 1 } section && /^```sh/ { getline; print; getline; print; exit }' README.md)
start_command=$(sed -n 1p <<<"$quick")
test_command=$(sed -n 2p <<<"$quick")
case $start_command in *build/Tamblet) ;; *) fail "no Quick start command that starts Tamblet: $start_command" ;; esac
case $test_command in *ctest*) ;; *) fail "no Quick start test command: $test_command" ;; esac
grep -qxF "$test_command" .ci/run || fail ".ci/run does not run the README's test command: $test_command"

step "without GoogleTest: Tamblet builds and runs, the test command fails"
cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
    fail "configure without GoogleTest failed: $(cat "$work/configure.log")"
grep -q 'libgtest-dev' "$work/configure.log" || fail "configure does not name libgtest-dev"
# The build's messages come first on standard output, Tamblet's dialogue last.
expected=tests/console/worked_example.out
eval "$start_command" <tests/console/worked_example.in >"$work/start.out"
tail -c "$(wc -c <"$expected")" "$work/start.out" | cmp - "$expected" ||
    fail "Tamblet's dialogue differs from $expected"
if eval "$test_command" >"$work/ctest.log" 2>&1; then
    fail "the test command passed without GoogleTest"
fi
# The failing test's message on one line (configure's warning wraps it).
grep -q 'install it (Debian: apt-get install libgtest-dev)' "$work/ctest.log" ||
    fail "the failing test command does not name libgtest-dev: $(cat "$work/ctest.log")"
echo "without GoogleTest: Tamblet runs; the tests fail naming libgtest-dev"

step "with GoogleTest: the Quick start"
cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF >/dev/null
eval "$start_command" <<<'q' >/dev/null
build/examples/tabulate --help >/dev/null
cmake --install build --prefix "$work/prefix" >/dev/null
[ -f "$work/prefix/share/doc/quorlin/LICENSE" ] || fail "the install holds no LICENSE"

step "the shell blocks of the README and the manual"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
export HOME="$work/home"
mkdir -p "$HOME"
"$python" doc/check_examples.py --shell-blocks "$work/blocks" README.md bench/README.md doc/*.md ||
    fail "the shell blocks could not be listed"
for block in "$work"/blocks/*.sh; do
    [ -e "$block" ] || continue
    where=$(head -n 1 "$block")
    echo "${where#\# }"
    bash -euo pipefail "$block" >"$work/block.log" 2>&1 ||
        fail "the block at ${where#\# } failed: $(cat "$work/block.log")"
done

step "the tree is clean"
status=$(git status --porcelain)
[ -z "$status" ] || fail "the commands left files in the tree:
$status"
echo "git status --porcelain: empty"
