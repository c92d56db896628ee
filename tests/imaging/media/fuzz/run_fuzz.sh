#!/usr/bin/env bash
# Builds the media fuzz target and runs it for a bounded time over the camera samples.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR CAMERA_SAMPLES_DIR SECONDS
# The code under test uses std::expected, which this clang cannot compile against libstdc++, so
# g++ compiles it with AddressSanitizer and trace-pc/trace-cmp coverage, and clang links it with
# libFuzzer; coverage_shim.c turns the (renamed) trace-pc calls into libFuzzer's 8-bit counters.
set -euo pipefail
src=$1 out=$2 samples=$3 seconds=$4
cxx=${CXX:-g++}
mkdir -p "$out/obj" "$out/corpus"

media_sources=(byte_source tiff_ifd exif_reader embedded_preview bmff exif_metadata)
support_sources=(imaging/error cache/manifest/error imaging/culling/scoring_profile/error
  imaging/edit_bridge/error lib/logging error_redaction/error_redaction time_fmt/time_fmt json/strict_json
  number_text/number_text)
common=(-std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address -DSPDLOG_FMT_EXTERNAL -I"$src/src")
coverage=(-fsanitize-coverage=trace-pc,trace-cmp)

objects=()
compile() {  # source, object, extra flags...
  local source=$1 object=$2
  shift 2
  if [[ ! -f "$object" || "$source" -nt "$object" || -n "$(find "$src/src/imaging/media" -name '*.h' -newer "$object" -print -quit)" ]]; then
    "$cxx" "${common[@]}" "$@" -c "$source" -o "$object.tmp"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=lumivar_cov_trace_pc "$object.tmp" "$object"
    rm -f "$object.tmp"
  fi
  objects+=("$object")
}
for s in "${media_sources[@]}"; do compile "$src/src/imaging/media/$s.cpp" "$out/obj/media_$s.o" "${coverage[@]}"; done
for s in "${support_sources[@]}"; do compile "$src/src/$s.cpp" "$out/obj/${s//\//_}.o"; done
compile "$src/tests/imaging/media/fuzz/media_fuzz.cpp" "$out/obj/media_fuzz.o" "${coverage[@]}"
clang -O1 -c "$src/tests/imaging/media/fuzz/coverage_shim.c" -o "$out/obj/coverage_shim.o"
clang++ -fsanitize=fuzzer,address "${objects[@]}" "$out/obj/coverage_shim.o" -lspdlog -lfmt -o "$out/media_fuzz"

cp -f "$samples"/* "$out/corpus/" 2>/dev/null || true
chmod -R u+w "$out/corpus"
cd "$out"
ASAN_OPTIONS=detect_leaks=1 ./media_fuzz -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=128 \
  -max_len=65536 -timeout=10 -print_final_stats=1 corpus
