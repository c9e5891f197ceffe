# Sourced by scripts/bench.sh and scripts/bench-idle.sh: installs what is
# missing, and configures and checks the build folder the benchmarks run
# from. Sets build_dir. The caller builds its own targets.

build_dir=${BENCH_BUILD_DIR:-build}
scripts/install-deps.sh test
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  if [ "$build_dir" = build ]; then
    cmake --preset plain >/dev/null
  else
    # Another folder: the plain preset's settings, in that folder.
    cmake --preset plain -B "$build_dir" >/dev/null
  fi
fi
if grep -Eq '^COLLECTOR_SANITIZE:STRING=.+' "$build_dir/CMakeCache.txt"; then
  echo "$(basename "$0" .sh): $build_dir is a sanitizer build; point BENCH_BUILD_DIR at a plain one" >&2
  exit 2
fi
