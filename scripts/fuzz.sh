#!/usr/bin/env bash
# Fuzzing campaigns over the fuzz targets (tests/fuzz/targets/NAME.cpp, built by the sanitizer
# preset as build-sanitize/tests/fuzz_NAME).
#
#   scripts/fuzz.sh [--seconds N] [TARGET...]
#       builds the targets (all when none is named) and runs each for N seconds (default 3600),
#       one after another on one processor. The corpus of each target grows in
#       build-sanitize/fuzz/NAME/corpus across campaigns; it starts from the target's seeds.
#       Findings (crash-*, leak-*, timeout-*, oom-*) land in build-sanitize/fuzz/NAME/findings;
#       replay one with `build-sanitize/tests/fuzz_NAME FILE`.
#   scripts/fuzz.sh --run PROGRAM WORKDIR SECONDS
#       one run of a built target (the test suite's short runs use this).
#
# A target's seeds: the files in tests/fuzz/seeds/NAME/ and in the folders named on a line
# "// Fuzz seeds: FOLDER..." of its source (relative to the repository). A line
# "// Fuzz options: -flag=value..." adds libFuzzer options, and tests/fuzz/seeds/NAME.dict, when
# present, is the target's dictionary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

run_target() {  # program, workdir, seconds
  local program=$1 work=$2 seconds=$3
  local name=${program##*/fuzz_}
  local source="$root/tests/fuzz/targets/$name.cpp"
  [[ -f $source ]] || { echo "fuzz.sh: no source $source for $program" >&2; return 2; }
  mkdir -p "$work/corpus" "$work/findings"
  local corpora=("$work/corpus")
  [[ -d "$root/tests/fuzz/seeds/$name" ]] && corpora+=("$root/tests/fuzz/seeds/$name")
  local line folder
  line=$(sed -n 's|^// Fuzz seeds:||p' "$source" | head -n 1)
  for folder in $line; do corpora+=("$root/$folder"); done
  local options=()
  line=$(sed -n 's|^// Fuzz options:||p' "$source" | head -n 1)
  for folder in $line; do options+=("$folder"); done
  [[ -f "$root/tests/fuzz/seeds/$name.dict" ]] && options+=("-dict=$root/tests/fuzz/seeds/$name.dict")
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "${options[@]}" "${corpora[@]}"
}

if [[ "${1:-}" == "--run" ]]; then
  [[ $# -eq 4 ]] || { echo "usage: fuzz.sh --run PROGRAM WORKDIR SECONDS" >&2; exit 2; }
  run_target "$2" "$3" "$4"
  exit
fi

seconds=3600
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    -*) echo "usage: fuzz.sh [--seconds N] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for source in "$root"/tests/fuzz/targets/*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("$name")
  done
fi

cd "$root"
bash scripts/install-deps.sh
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "${LUMIVAR_FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
status=0
for name in "${targets[@]}"; do
  echo "fuzz.sh: $name for $seconds s"
  run_target "build-sanitize/tests/fuzz_$name" "build-sanitize/fuzz/$name" "$seconds" || status=1
done
exit $status
