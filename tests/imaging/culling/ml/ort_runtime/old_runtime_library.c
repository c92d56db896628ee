/* A stand-in runtime library that reports version 1.22.0 and offers no API, for the test that
 * older runtimes are refused. */
#include <stddef.h>
#include <stdint.h>

struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
};

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* get_version_string(void) { return "1.22.0"; }

static const struct OrtApiBase api_base = {get_api, get_version_string};

const struct OrtApiBase* OrtGetApiBase(void) { return &api_base; }
