// The fuzz target's entry, built into the replay.
#define VARSMM_FUZZ_REPLAY
#include "fuzz/setup_mailbox_fuzz.cpp"
