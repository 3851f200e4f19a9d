// Stand-ins for services whose owners have not landed yet; each is deleted when its owner merges.
#include "checks/checks.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "startup/smm_services.h"

// Owner: writes (SetVariable pipeline). Not initialised yet.
EFI_STATUS SetVariableEntry(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
// Owner: writes (QueryVariableInfo).
EFI_STATUS QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_NOT_READY; }
// Owner: startup (SMRAM pool).
VOID* AllocateSmramPool(UINTN) { return nullptr; }
void FreeBuffer(VOID*) {}
// Owner: checks (check layer, variable policy). Not initialised yet.
EFI_STATUS SetVariableProperty(const CHAR16*, const EFI_GUID*, const VariableProperty*) { return EFI_NOT_READY; }
EFI_STATUS GetVariableProperty(const CHAR16*, const EFI_GUID*, VariableProperty*) { return EFI_NOT_READY; }
EFI_STATUS LockVariable(const CHAR16*, const EFI_GUID*) { return EFI_NOT_READY; }
