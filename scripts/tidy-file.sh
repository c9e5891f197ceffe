#!/usr/bin/env bash
# clang-tidy-16 on one file, for scripts/tidy.sh (run-clang-tidy's
# -clang-tidy-binary), within a budget of CPU time.
#
# clang-16's bugprone-unchecked-optional-access puts no bound on its
# solver: now and then, depending on the run's address layout, it spends
# many minutes on a file it checks in seconds otherwise (src/app/check_db.cpp
# about one run in six). Such a run is cut off once it has spent its CPU
# budget and made again; after a second one, the file is checked without
# that check, and a "tidy-file:" line says so. CPU time, not wall time, so
# that a tidy niced beside other work is never cut off for waiting.
#
# Optional environment:
#   TIDY_FILE_CPU_SECONDS  the budget of each run (default 90)
set -u
budget=${TIDY_FILE_CPU_SECONDS:-90}
file=${*: -1}
for attempt in 1 2; do
  (
    ulimit -c 0
    ulimit -t "$budget"
    exec clang-tidy-16 "$@"
  )
  status=$?
  # 152: SIGXCPU at the soft limit; 137: SIGKILL at the hard one.
  if [ "$status" -ne 152 ] && [ "$status" -ne 137 ]; then exit "$status"; fi
  echo "tidy-file: $file: clang-tidy spent its $budget s of CPU (run $attempt)" >&2
done
echo "tidy-file: $file: checked without bugprone-unchecked-optional-access" >&2
exec clang-tidy-16 -checks=-bugprone-unchecked-optional-access "$@"
