// The fuzz target's entry, built into the replay.
#define VARSMM_FUZZ_REPLAY
#include "fuzz/boot_image_fuzz.cpp"
