// Shared by the fuzz targets and their replay in tests/fuzz_regressions: a broken invariant is a
// crash under libFuzzer (so it keeps the input) and a test failure in the replay.
#pragma once

#include <cstddef>
#include <cstdint>

void FuzzCheckFailed(const char* Expression, const char* File, int Line);

#define FUZZ_CHECK(Condition)                                         \
  do {                                                                \
    if (!(Condition)) FuzzCheckFailed(#Condition, __FILE__, __LINE__); \
  } while (0)

// The entry of each target: one input, as LLVMFuzzerTestOneInput gets it.
int FuzzX509(const uint8_t* Data, size_t Size);
int FuzzSignatureList(const uint8_t* Data, size_t Size);
int FuzzVariableComm(const uint8_t* Data, size_t Size);
int FuzzPolicyComm(const uint8_t* Data, size_t Size);
int FuzzBootImage(const uint8_t* Data, size_t Size);
int FuzzAuthDescriptor(const uint8_t* Data, size_t Size);
int FuzzSetupMailbox(const uint8_t* Data, size_t Size);
int FuzzStoreWalk(const uint8_t* Data, size_t Size);
int FuzzToolDump(const uint8_t* Data, size_t Size);

// Each target source ends with FUZZ_ENTRY(Function); the replay build defines
// VARSMM_FUZZ_REPLAY and calls the functions itself.
#ifdef VARSMM_FUZZ_REPLAY
#define FUZZ_ENTRY(Function)
#else
#define FUZZ_ENTRY(Function) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return Function(Data, Size); }
#endif
