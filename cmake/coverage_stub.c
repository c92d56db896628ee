/* With LUMIVAR_FUZZ_COVERAGE every object reports each edge it runs (-fsanitize-coverage=
 * trace-pc) and each comparison (trace-cmp) to hooks. A fuzz target links clang's libFuzzer,
 * which takes them; every other program of the build links these empty hooks instead. They are
 * weak, so a fuzz target's own definitions win, and are left uninstrumented, so they do not call
 * themselves. The integer comparison hooks come from the AddressSanitizer runtime. */
#define LUMIVAR_COVERAGE_HOOK __attribute__((weak, no_sanitize_coverage))

LUMIVAR_COVERAGE_HOOK void __sanitizer_cov_trace_pc(void) {}

LUMIVAR_COVERAGE_HOOK void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}

LUMIVAR_COVERAGE_HOOK void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
