// Stand-ins until the start-up helpers land; delete this file at merge.
#include "startup/smm_services.h"

// Owner: startup (SMRAM pool allocation through the SMM system table).
VOID* AllocateSmramPool(UINTN) { return nullptr; }

// Owner: startup.
void FreeBuffer(VOID*) {}
