// Boots the driver over an arbitrary flash image: a main and a spare area of 16 KiB each, and
// optionally an arbitrary defaults file. After the boot every variable is enumerated through
// the SMM variable protocol and read, one variable is written, and the platform rebooted and
// enumerated again. Input:
//   Flags (1 byte): bit 0 defaults file, bit 1 manufacturing mode, bit 2 defaults first,
//                   bit 3 memory-only store, bit 4 no spare area
//   main area (16 KiB), spare area (16 KiB), the defaults file (the rest)
// Short inputs are padded with erased bytes. Beyond the sanitizers it traps when an enumeration
// does not end or lists a variable twice, a listed variable cannot be read, a write that succeeded is not there after the
// reboot, or the flash is used outside its rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "state.h"

namespace {

constexpr uint64_t kAreaSize = 0x4000;
const EFI_GUID kFuzzGuid = {0x6F7A7A66, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
CHAR16 kFuzzName[] = {'F', 'u', 'z', 'z', 0};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_SMM_VARIABLE_PROTOCOL* SmmVariable(HostPlatform& P) {
  return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
}

// Lists every variable and reads each with a buffer of exactly its size. Returns the count.
size_t EnumerateAndRead(EFI_SMM_VARIABLE_PROTOCOL* V) {
  std::vector<CHAR16> Name(1, 0);
  EFI_GUID Guid = {};
  size_t Count = 0;
  std::set<std::pair<std::u16string, std::string>> Seen;
  // No store of this geometry holds more than a few thousand records.
  for (unsigned Steps = 0; Steps < 8192; Steps++) {
    UINTN NameSize = Name.size() * sizeof(CHAR16);
    std::vector<CHAR16> Room(Name);
    EFI_STATUS S = V->SmmGetNextVariableName(&NameSize, Room.data(), &Guid);
    if (S == EFI_BUFFER_TOO_SMALL) {
      FUZZ_CHECK(NameSize > Name.size() * sizeof(CHAR16) && NameSize % 2 == 0 && NameSize < 0x10000);
      Room.assign(NameSize / 2, 0);
      std::copy(Name.begin(), Name.end(), Room.begin());
      S = V->SmmGetNextVariableName(&NameSize, Room.data(), &Guid);
    }
    if (S == EFI_NOT_FOUND) return Count;
    if (S != EFI_SUCCESS) return Count;  // a refusal ends the walk; only a crash or a loop is wrong
    FUZZ_CHECK(NameSize >= 2 && NameSize <= Room.size() * sizeof(CHAR16));
    Name.assign(Room.begin(), Room.begin() + NameSize / 2);
    FUZZ_CHECK(Name.back() == 0);
    Count++;
    // A damaged store may hold two live records of one variable, in one name form or both: the
    // first is the variable, and it is listed once.
    FUZZ_CHECK(Seen.insert({std::u16string(Name.begin(), Name.end() - 1),
                            std::string(reinterpret_cast<const char*>(&Guid), sizeof Guid)})
                   .second);

    UINT32 Attributes = 0;
    UINTN DataSize = 0;
    S = V->SmmGetVariable(Name.data(), &Guid, &Attributes, &DataSize, nullptr);
    // What the enumeration lists, the lookup finds.
    FUZZ_CHECK(S == EFI_BUFFER_TOO_SMALL || S == EFI_SUCCESS || S == EFI_ACCESS_DENIED ||
               S == EFI_SECURITY_VIOLATION || S == EFI_DEVICE_ERROR || S == EFI_ABORTED);
    if (S != EFI_BUFFER_TOO_SMALL) continue;
    std::vector<uint8_t> Data(DataSize);
    UINTN Given = DataSize;
    S = V->SmmGetVariable(Name.data(), &Guid, &Attributes, &Given, Data.data());
    FUZZ_CHECK(S == EFI_SUCCESS && Given == DataSize);
  }
  FUZZ_CHECK(!"the enumeration does not end");
  return Count;
}

// The driver reached the flash only inside the device, inside write-enable windows, and never
// asked a programmed bit back to 1 (it erases before it writes over anything but erased bytes).
void CheckFlashUse(HostPlatform& P) {
  const HostFlash::Counters& C = P.Flash().Count;
  FUZZ_CHECK(C.OutOfRange == 0);
  FUZZ_CHECK(C.WithoutEnable == 0);
  FUZZ_CHECK(C.NorViolations == 0);
  FUZZ_CHECK(P.BadFrees == 0);
}

}  // namespace

int FuzzBootImage(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Flags = Data[0];
  Data++;
  Size--;
  HostOptions Options;
  Options.StoreSize = kAreaSize;
  Options.SpareArea = !(Flags & 0x10);
  Options.SmramSize = 512ull << 10;
  if (Flags & 0x02) Options.HobFlags |= SET_MFG_MODE;
  if (Flags & 0x04) Options.HobFlags |= SET_DEFAULTS_FIRST;
  Options.MemoryOnly = (Flags & 0x08) != 0;
  const size_t FlashSize = (Options.SpareArea ? 2 : 1) * kAreaSize;
  if ((Flags & 0x01) && Size > FlashSize) Options.DefaultsFile.assign(Data + FlashSize, Data + Size);

  HostPlatform P(Options);
  std::vector<uint8_t>& Flash = P.Flash().Bytes();
  std::fill(Flash.begin(), Flash.end(), 0xFF);
  std::memcpy(Flash.data(), Data, Size < FlashSize ? Size : FlashSize);
  const EFI_STATUS Booted = P.Boot();
  CheckFlashUse(P);
  if (Booted != EFI_SUCCESS) return 0;
  EFI_SMM_VARIABLE_PROTOCOL* V = SmmVariable(P);
  if (V == nullptr) return 0;
  EnumerateAndRead(V);

  uint8_t Value[16];
  for (int I = 0; I < 16; I++) Value[I] = (uint8_t)(0x40 + I);
  const EFI_STATUS Written = V->SmmSetVariable(kFuzzName, const_cast<EFI_GUID*>(&kFuzzGuid), kNvBsRt, sizeof Value, Value);

  CheckFlashUse(P);
  if (P.Reboot() != EFI_SUCCESS) return 0;
  CheckFlashUse(P);
  V = SmmVariable(P);
  if (V == nullptr) return 0;
  EnumerateAndRead(V);
  if (Written == EFI_SUCCESS && !Options.MemoryOnly && !(Options.HobFlags & SET_DEFAULTS_FIRST)) {
    uint8_t Back[16] = {};
    UINTN BackSize = sizeof Back;
    UINT32 Attributes = 0;
    FUZZ_CHECK(V->SmmGetVariable(kFuzzName, const_cast<EFI_GUID*>(&kFuzzGuid), &Attributes, &BackSize, Back) ==
               EFI_SUCCESS);
    FUZZ_CHECK(BackSize == sizeof Value && std::memcmp(Back, Value, sizeof Value) == 0);
  }
  return 0;
}

FUZZ_ENTRY(FuzzBootImage)
