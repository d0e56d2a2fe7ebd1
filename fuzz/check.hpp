// What every harness uses to report a fault: a broken property prints what was expected and
// aborts, which the fuzzing engine records as a crash and the replay test as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QEL_FUZZ_CHECK(condition)                                                             \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
