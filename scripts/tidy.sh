#!/usr/bin/env bash
# Runs clang-tidy-16 (.clang-tidy, the naming rules included) over every
# C++ source file of the tree that a build compiles: src/, tests/,
# testkit/, tools/, bench/ and fuzz/. It reads the compile commands of the
# clang preset (build-clang/, which builds all of them with clang-16), so
# every file is also compiled with -Wthread-safety -Werror: a finding of
# either fails. Only configures that build (clang-tidy needs no objects);
# `cmake --build --preset clang` builds it.
#
# Optional environment:
#   TIDY_BUILD_DIR  a clang build folder (default build-clang/, from the
#                   clang preset)
#   TIDY_JOBS       files checked at once (default: the processors)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIDY_BUILD_DIR:-build-clang}
if [ "$build" = build-clang ]; then
  cmake --preset clang >/dev/null
elif [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build has no compile_commands.json" >&2
  exit 1
fi
# The files of the tree that this build compiles (a file it leaves out,
# such as a benchmark without Google Benchmark, has no command to check).
mapfile -t files < <(git ls-files '*.cpp' | grep -Fxf <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root): print(path[len(root):])
' "$build/compile_commands.json" | sort -u))
started=$(date +%s)
run-clang-tidy-16 -quiet -clang-tidy-binary "$PWD/scripts/tidy-file.sh" -extra-arg=-Wno-macro-redefined -p "$build" \
  -j "${TIDY_JOBS:-$(nproc)}" "${files[@]}" >"$build/tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u | head -50
  echo "tidy: findings above (whole output in $build/tidy.log)"
  exit 1
}
# A file checked without the optional-access check (scripts/tidy-file.sh)
# is named, so that it does not pass unseen.
grep '^tidy-file: .*without' "$build/tidy.log" || true
echo "tidy: clean over ${#files[@]} files in $(($(date +%s) - started)) s"
