/* Coverage feedback for a fuzz target whose code g++ compiled with -fsanitize-coverage=trace-pc.
 * The link step renames the objects' calls to __sanitizer_cov_trace_pc to lumivar_cov_trace_pc
 * (libFuzzer refuses the old hook); each call bumps an 8-bit counter chosen by the caller's
 * address, and the counters are registered with libFuzzer the way clang's own instrumentation
 * registers them. libFuzzer takes the trace-cmp hooks itself, except the floating-point ones,
 * which the build's empty hooks (cmake/coverage_stub.c) take. */
#include <stddef.h>
#include <stdint.h>

enum { kCounters = 1 << 16 };
static uint8_t counters[kCounters];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((constructor)) static void register_counters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

void lumivar_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  counters[(pc ^ (pc >> 15)) & (kCounters - 1)]++;
}
