#include "state.h"

DriverState gState;

void ResetDriverState() { gState = DriverState{}; }
