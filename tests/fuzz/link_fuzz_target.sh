#!/usr/bin/env bash
# Link step of a fuzz target (the build's RULE_LAUNCH_LINK): takes the linker command line that
# CMake wrote for g++ and links with clang's libFuzzer instead.
#   link_fuzz_target.sh CLANG CLANG++ OBJCOPY SHIM.c G++ ARGS...
# The objects and archives of the build tree are copied with their calls to
# __sanitizer_cov_trace_pc renamed to lumivar_cov_trace_pc, which SHIM.c turns into libFuzzer's
# counters; system libraries are passed on unchanged, and OpenMP is gcc's runtime, as g++ would
# have linked it.
set -euo pipefail
clang=$1 clangxx=$2 objcopy=$3 shim=$4
shift 5
out=
args=()
prev=
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
  [[ $arg == -fopenmp ]] && arg=-lgomp
  args+=("$arg")
done
[[ -n $out ]] || { echo "link_fuzz_target.sh: no -o in the link command" >&2; exit 1; }
work="$out.link"
rm -rf "$work"
mkdir -p "$work"
for i in "${!args[@]}"; do
  arg=${args[$i]}
  if [[ ($arg == *.o || $arg == *.a) && $arg != /usr/* && -f $arg ]]; then
    renamed="$work/$i-$(basename "$arg")"
    "$objcopy" --redefine-sym __sanitizer_cov_trace_pc=lumivar_cov_trace_pc "$arg" "$renamed"
    args[i]=$renamed
  fi
done
"$clang" -c -O1 "$shim" -o "$work/coverage_shim.o"
"$clangxx" -fsanitize=fuzzer "${args[@]}" "$work/coverage_shim.o"
rm -rf "$work"
