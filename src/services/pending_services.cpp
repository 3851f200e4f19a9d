// Stand-ins for services whose owners have not landed yet. Each is weak, so the owner's definition
// wins as soon as it is linked; delete this file at merge.
#include "services/query_variable_info.h"
#include "services/set_variable.h"

#define PENDING __attribute__((weak))

// Owner: writes (SetVariable pipeline). Not initialised yet.
PENDING EFI_STATUS SetVariableEntry(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
// Owner: writes (QueryVariableInfo).
PENDING EFI_STATUS QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_NOT_READY; }
