// The fuzz target's entry, built into the replay.
#define VARSMM_FUZZ_REPLAY
#include "fuzz/variable_comm_fuzz.cpp"
