#include "state.h"

#include "support/request_source.h"

DriverState gState;

// Built in place: a temporary of the whole aggregate would not fit an SMM stack.
void ResetDriverState() { new (&gState) DriverState(); }

RequestSource CurrentRequestSource() {
  return gState.Flags.ReadyToLockFlag && gState.Flags.ExternalRequestFlag ? REQUEST_UNTRUSTED : REQUEST_TRUSTED;
}
