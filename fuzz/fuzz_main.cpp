// The libFuzzer side of FUZZ_CHECK: report and abort, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"

void FuzzCheckFailed(const char* Expression, const char* File, int Line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", File, Line, Expression);
  std::abort();
}
