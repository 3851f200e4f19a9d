// Fuzzes the variable SMI handler through the host platform, the way the non-SMM side reaches
// it: the first input byte picks the buffer's distance past an 8-byte boundary, the rest is the
// request. Beyond the sanitizers, it traps when the handler writes before the aligned start,
// keeps a pool copy of a read-only request, leaves anything in its staging area, or changes a
// store on anything but a write.
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/variable_comm.h"
#include "host/client.h"
#include "host/platform.h"
#include "fuzz_check.h"
#include "state.h"

namespace {
HostPlatform* Platform = nullptr;
VariableClient* Client = nullptr;

std::vector<uint8_t> StoreBytes() {
  std::vector<uint8_t> Out;
  const StoreSet& Set = gState.Store.Set;
  for (uint32_t I = 0; I < Set.StoreCount && I < STORE_SET_CAPACITY; I++) {
    Out.insert(Out.end(), Set.Stores[I].Base, Set.Stores[I].Base + Set.Stores[I].Size);
  }
  return Out;
}

void BootOnce() {
  ResetDriverState();
  Platform = new HostPlatform();
  Platform->Prepare();
  const EFI_GUID Guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};  // the GUID of the seeds
  Platform->Peer().AddVolatileVariable(u"Alpha", Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                       {1, 2, 3});
  FUZZ_CHECK(Platform->Boot() == EFI_SUCCESS);
  Client = new VariableClient(*Platform);
}
}  // namespace

int FuzzVariableComm(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Platform == nullptr) BootOnce();
  Client->SetMisalignment(Data[0] % 8);
  std::vector<uint8_t> Request(Data + 1, Data + Size);
  uint64_t Code = 0;
  if (Request.size() >= 8) std::memcpy(&Code, Request.data(), 8);
  const bool Writes = Code == VAR_COMM_SET_VARIABLE;
  const bool MayGrowPool = Writes || Code == VAR_COMM_LOCK_VARIABLE || Code == VAR_COMM_SET_PROPERTY;
  const size_t Pool = Platform->SmramPool().size();
  std::vector<uint8_t> Before;
  if (!Writes) Before = StoreBytes();
  VariableClient::Exchange Ex = Client->Raw(Request);
  for (size_t I = 0; I < Ex.RequestOffset; I++) {
    FUZZ_CHECK(Ex.Buffer[I] == 0xA5);
  }
  FUZZ_CHECK(!(!MayGrowPool && Platform->SmramPool().size() != Pool));
  FUZZ_CHECK(Writes || StoreBytes() == Before);
  FUZZ_CHECK(gState.Comm.StagingUsed == 0);
  for (uint8_t B : gState.Comm.Staging) FUZZ_CHECK(B == 0);
#ifdef VARSMM_FUZZ_REPLAY
  // The replay boots afresh for every input, and leaves no platform behind for the next test.
  delete Client;
  delete Platform;
  Client = nullptr;
  Platform = nullptr;
#endif
  return 0;
}

FUZZ_ENTRY(FuzzVariableComm)
