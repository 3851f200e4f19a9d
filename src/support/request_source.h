// Who is asking: the phase flags decide whether a request counts as from outside SMM.
#pragma once

#include "platform/uefi_base.h"

// A request is untrusted when ready-to-lock has passed and it did not come from another SMM
// driver through the SMM variable protocol.
enum RequestSource : UINT8 {
  REQUEST_TRUSTED = 0,
  REQUEST_UNTRUSTED = 1,
};
RequestSource CurrentRequestSource();
