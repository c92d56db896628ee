// The process-wide start-up of the image library (libvips). libvips keeps its settings for the
// whole process, and they must be in place before the first pipeline is built, so every module
// that uses libvips (the ingest renderer, the culling decoder and burst hash, calibration copies)
// and every test and tool that builds images calls start() before its first libvips call.
#pragma once

namespace lumivar::imaging::image_library {

// Starts libvips once per process and fixes the settings every user relies on:
// - no run-time vector code: liborc frees compiled programs without any lock, so pipelines
//   freed on several threads at once corrupt its code memory and crash; libvips then runs its
//   plain C loops instead;
// - one libvips worker thread per operation: our worker pools supply the parallelism;
// - no operation cache: every file is decoded once, and a cache would only hold memory and file
//   handles;
// - libvips' warnings go to the log rather than to stderr.
// Thread-safe: callers arriving while the first call runs wait for it; cheap after the first call.
// A start-up failure is not reported here: the first operation that needs libvips fails with the
// library's own text.
void start();

}  // namespace lumivar::imaging::image_library
