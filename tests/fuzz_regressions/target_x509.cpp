// The fuzz target's entry, built into the replay.
#define VARSMM_FUZZ_REPLAY
#include "fuzz/x509_fuzz.cpp"
