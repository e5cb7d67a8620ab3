#pragma once

// MOXELL_PRECONDITION(cond, message): a limit the caller must respect.
//
// A violated precondition is a programming error of the caller, never a runtime condition: it
// prints the message with its source location to standard error and calls std::abort(), in every
// build type (it is not compiled out by NDEBUG). Data that comes from a headset or from storage is
// never checked with it; such data is reported through result values.

#include <cstdio>
#include <cstdlib>

#define MOXELL_PRECONDITION(cond, message)                                                    \
  do {                                                                                        \
    if (!(cond)) [[unlikely]] {                                                               \
      std::fprintf(stderr, "%s:%d: precondition failed: %s\n", __FILE__, __LINE__, (message)); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
