/* Coverage feedback for code compiled by g++ with -fsanitize-coverage=trace-pc. The g++ objects'
 * calls to __sanitizer_cov_trace_pc are renamed to lumivar_cov_trace_pc (libFuzzer refuses the
 * old hook); each call bumps an 8-bit counter chosen by the caller's address, and the counters are
 * registered with libFuzzer the way clang's own instrumentation registers them. g++'s trace-cmp
 * also reports floating-point comparisons, which libFuzzer has no hooks for: those are ignored. */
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

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
