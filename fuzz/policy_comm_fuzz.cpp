// Fuzzes the 'VCPC' policy SMI handler through the host platform after a real boot. One input is
// a sequence of steps, so a dump can be started, paged, interrupted and restarted, and policies
// registered, locked or disabled in between. Each step is
//   Op (1 byte), Size (2 bytes, little-endian), Length (1 byte), Length content bytes
// (at most 256 steps)
// and Op & 7 picks what the step does:
//   0  a raw request: the content from offset 0 of a buffer of Size % 0x4040 bytes
//   1  a request with a valid header, command Op >> 4, the content as its parameters
//   2  a dump request: page Size & 0xF, buffer of 16360 + (Size >> 4) % 48 - 8 bytes
//   3  a register request: the content as the entry, its Version and Size fields made right
//   4  SetVariable through the SMM variable protocol (the policies judge it)
//   5  GetVariable through the SMM variable protocol
//   6  signal ready-to-lock
//   7  exit boot services
// Every buffer has exactly its size (ASan sees any access past it). Beyond the sanitizers it
// traps when a refused request changes the buffer, a request changes the header's first 12
// bytes, a dump page is out of shape, or a policy request changes a store.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "checks/checks.h"
#include "comm/policy_comm.h"
#include "fuzz_check.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "state.h"

namespace {

const EFI_GUID kGuids[4] = {
    {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},  // global variable
    {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
};

std::vector<uint8_t> StoreBytes() {
  std::vector<uint8_t> Out;
  const StoreSet& Set = gState.Store.Set;
  for (uint32_t I = 0; I < Set.StoreCount && I < STORE_SET_CAPACITY; I++) {
    if (Set.Stores[I].Base == nullptr) continue;
    Out.insert(Out.end(), Set.Stores[I].Base, Set.Stores[I].Base + Set.Stores[I].Size);
  }
  return Out;
}

void Put32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }
uint32_t Get32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

// Splits content into a name (up to the first 0, at most 32 characters) and data.
void NameAndData(const uint8_t* C, size_t N, std::u16string* Name, std::vector<uint8_t>* Data) {
  size_t I = 0;
  while (I < N && I < 32 && C[I] != 0) Name->push_back((char16_t)C[I++]);
  if (I < N) I++;
  Data->assign(C + I, C + N);
}

// A dump read page by page from its start: the pages joined must be TotalSize bytes of whole
// policy entries.
struct DumpTrack {
  bool Active = false;
  uint32_t Total = 0, NextPage = 0;
  std::vector<uint8_t> Joined;
};

void CheckJoinedDump(const std::vector<uint8_t>& D) {
  size_t At = 0;
  while (At < D.size()) {
    FUZZ_CHECK(D.size() - At >= POLICY_ENTRY_HEADER_SIZE);
    if (D.size() - At < POLICY_ENTRY_HEADER_SIZE) return;
    FUZZ_CHECK(Get32(&D[At]) == VARIABLE_POLICY_ENTRY_REVISION);
    const uint16_t EntrySize = (uint16_t)(D[At + 4] | D[At + 5] << 8);
    FUZZ_CHECK(EntrySize >= POLICY_ENTRY_HEADER_SIZE && EntrySize <= D.size() - At);
    if (EntrySize < POLICY_ENTRY_HEADER_SIZE) return;
    At += EntrySize;
  }
}

void PolicyRequest(HostPlatform& P, std::vector<uint8_t>& Buffer, DumpTrack& Dump) {
  const size_t Size = Buffer.size();
  // The heap copy has exactly Size bytes; a vector of capacity Size would do too, but this
  // also gives size 0 a real (one-byte) allocation the handler must not touch.
  std::unique_ptr<uint8_t[]> Exact(new uint8_t[Size ? Size : 1]);
  if (Size) std::memcpy(Exact.get(), Buffer.data(), Size);
  const std::vector<uint8_t> Stores = StoreBytes();
  UINTN Handed = Size;
  FUZZ_CHECK(P.RaiseSmi(VariablePolicyHandlerGuid, Exact.get(), &Handed) == EFI_SUCCESS);
  FUZZ_CHECK(Handed == Size);
  FUZZ_CHECK(StoreBytes() == Stores);
  const uint8_t* Out = Exact.get();
  if (Size < POLICY_COMM_HEADER_SIZE || Size > POLICY_COMM_MAX_SIZE) {
    FUZZ_CHECK(Size == 0 || std::memcmp(Out, Buffer.data(), Size) == 0);
    return;
  }
  FUZZ_CHECK(std::memcmp(Out, Buffer.data(), POLICY_COMM_RESULT_OFFSET) == 0);
  uint64_t Result;
  std::memcpy(&Result, Out + POLICY_COMM_RESULT_OFFSET, 8);
  const bool Header = Get32(Buffer.data()) == POLICY_COMM_SIGNATURE && Get32(Buffer.data() + 4) == POLICY_COMM_REVISION;
  if (!Header) FUZZ_CHECK(Result == EFI_INVALID_PARAMETER);
  const uint32_t Command = Get32(Buffer.data() + 8);
  if (!Header || Command != POLICY_COMM_DUMP) Dump.Active = false;  // any other request ends a dump
  if (Header && Command == POLICY_COMM_DUMP && Size >= POLICY_COMM_MIN_DUMP_SIZE && Result == EFI_SUCCESS) {
    const uint32_t Total = Get32(Out + POLICY_DUMP_TOTAL_SIZE_OFFSET);
    const uint32_t PageSize = Get32(Out + POLICY_DUMP_PAGE_SIZE_OFFSET);
    const uint8_t More = Out[POLICY_DUMP_MORE_PAGES_OFFSET];
    const uint32_t Page = Get32(Buffer.data() + POLICY_DUMP_PAGE_NUMBER_OFFSET);
    FUZZ_CHECK(PageSize <= POLICY_DUMP_PAGE_SIZE && PageSize <= Total);
    FUZZ_CHECK(More <= 1);
    if (Page == 0) {
      FUZZ_CHECK(PageSize == 0);
      Dump.Active = More == 1;
      Dump.Total = Total;
      Dump.NextPage = 1;
      Dump.Joined.clear();
    } else if (Dump.Active && Page == Dump.NextPage) {
      FUZZ_CHECK(Total == Dump.Total);
      Dump.Joined.insert(Dump.Joined.end(), Out + POLICY_DUMP_DATA_OFFSET, Out + POLICY_DUMP_DATA_OFFSET + PageSize);
      Dump.NextPage++;
      if (More == 0) {
        FUZZ_CHECK(Dump.Joined.size() == Dump.Total);
        CheckJoinedDump(Dump.Joined);
        Dump.Active = false;
      } else {
        FUZZ_CHECK(PageSize == POLICY_DUMP_PAGE_SIZE);
      }
    } else {
      Dump.Active = false;
    }
  } else if (Header && Command == POLICY_COMM_DUMP) {
    Dump.Active = false;
  }
  // Whatever the command, nothing past the parameters it owns is written.
  size_t Owned = POLICY_COMM_PARAMS_OFFSET;
  if (Header && Command == POLICY_COMM_IS_ENABLED) Owned += 1;
  if (Header && Command == POLICY_COMM_DUMP) Owned = Size;
  if (Owned < Size) FUZZ_CHECK(std::memcmp(Out + Owned, Buffer.data() + Owned, Size - Owned) == 0);
}

}  // namespace

int FuzzPolicyComm(const uint8_t* Data, size_t Size) {
  HostOptions Options;
  Options.StoreSize = 0x8000;
  Options.SmramSize = 512ull << 10;
  HostPlatform P(Options);
  if (P.Boot() != EFI_SUCCESS) FUZZ_CHECK(false);
  VariableClient Client(P);
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  FUZZ_CHECK(Smm != nullptr);

  bool Locked = false, Exited = false;
  DumpTrack Dump;
  size_t At = 0;
  for (unsigned Steps = 0; At + 4 <= Size && Steps < 256; Steps++) {
    const uint8_t Op = Data[At];
    const uint16_t Field = (uint16_t)(Data[At + 1] | Data[At + 2] << 8);
    size_t Length = Data[At + 3];
    At += 4;
    if (Length > Size - At) Length = Size - At;
    const uint8_t* Content = Data + At;
    At += Length;

    std::vector<uint8_t> Buffer;
    switch (Op & 7) {
      case 0:
        Buffer.assign(Field % (POLICY_COMM_MAX_SIZE + 0x40), 0);
        if (!Buffer.empty() && Length) std::memcpy(Buffer.data(), Content, Length < Buffer.size() ? Length : Buffer.size());
        PolicyRequest(P, Buffer, Dump);
        break;
      case 1:
      case 2:
      case 3: {
        size_t N = POLICY_COMM_PARAMS_OFFSET + Length;
        uint32_t Command = Op >> 4;
        if ((Op & 7) == 2) {
          Command = POLICY_COMM_DUMP;
          N = POLICY_COMM_MIN_DUMP_SIZE - 8 + (Field >> 4) % 48;
        } else if ((Op & 7) == 3) {
          Command = POLICY_COMM_REGISTER;
        }
        Buffer.assign(N, 0);
        Put32(&Buffer[0], POLICY_COMM_SIGNATURE);
        Put32(&Buffer[4], POLICY_COMM_REVISION);
        Put32(&Buffer[8], Command);
        const size_t Room = N - POLICY_COMM_PARAMS_OFFSET;
        if (Room && Length) std::memcpy(&Buffer[POLICY_COMM_PARAMS_OFFSET], Content, Length < Room ? Length : Room);
        if ((Op & 7) == 2) Put32(&Buffer[POLICY_DUMP_PAGE_NUMBER_OFFSET], Field & 0xF);
        if ((Op & 7) == 3 && Length >= 8) {
          Put32(&Buffer[POLICY_COMM_PARAMS_OFFSET], VARIABLE_POLICY_ENTRY_REVISION);
          const uint16_t EntrySize = (uint16_t)Length;
          std::memcpy(&Buffer[POLICY_COMM_PARAMS_OFFSET + 4], &EntrySize, 2);
        }
        PolicyRequest(P, Buffer, Dump);
        break;
      }
      case 4: {
        std::u16string Name;
        std::vector<uint8_t> Value;
        NameAndData(Content, Length, &Name, &Value);
        Name.push_back(0);
        Smm->SmmSetVariable(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(Name.c_str())),
                            const_cast<EFI_GUID*>(&kGuids[(Op >> 3) & 3]), Field & 0x7F, Value.size(),
                            Value.empty() ? nullptr : Value.data());
        break;
      }
      case 5: {
        std::u16string Name;
        std::vector<uint8_t> Unused;
        NameAndData(Content, Length, &Name, &Unused);
        Name.push_back(0);
        std::vector<uint8_t> Value(Field % 512);
        UINTN ValueSize = Value.size();
        UINT32 Attributes = 0;
        Smm->SmmGetVariable(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(Name.c_str())),
                            const_cast<EFI_GUID*>(&kGuids[(Op >> 3) & 3]), &Attributes, &ValueSize,
                            Value.empty() ? nullptr : Value.data());
        break;
      }
      case 6:  // each happens once per boot
        if (!Locked) P.SignalSmmProtocol(EfiSmmReadyToLockGuid);
        Locked = true;
        break;
      case 7:
        if (!Exited) Client.ExitBootServices();
        Exited = true;
        break;
    }
  }
  FUZZ_CHECK(P.BadFrees == 0);  // every pool buffer the handler freed was one it had allocated
  return 0;
}

FUZZ_ENTRY(FuzzPolicyComm)
