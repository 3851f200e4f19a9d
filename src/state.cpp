#include "state.h"

DriverState gState;

// Built in place: a temporary of the whole aggregate would not fit an SMM stack.
void ResetDriverState() { new (&gState) DriverState(); }
