#pragma once

// FUZZ_CHECK(cond): the fuzz targets' invariant check. A false condition prints the file, line
// and condition and aborts, which libFuzzer reports as a crash with the input that caused it.
// Checked in every build type.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)
