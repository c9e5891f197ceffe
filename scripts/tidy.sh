#!/usr/bin/env bash
# Runs clang-tidy-16 (.clang-tidy) over every source file of src/, with the
# compile commands of the clang-16 build (the fuzz build: the one build
# that compiles the library with clang). Builds that build's library first
# when it is missing. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIDY_BUILD_DIR:-build-fuzz}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCOLLECTOR_FUZZ=ON >/dev/null
fi
mapfile -t files < <(git ls-files 'src/*.cpp')
run-clang-tidy-16 -quiet -extra-arg=-Wno-macro-redefined -p "$build" -j "${TIDY_JOBS:-2}" "${files[@]}" >"$build/tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u | head -50
  echo "tidy: findings above (whole output in $build/tidy.log)"
  exit 1
}
echo "tidy: clean over ${#files[@]} files"
