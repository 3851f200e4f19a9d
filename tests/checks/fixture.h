// A small world for the checks: variables in a map, read and written through the reader and
// the internal write that the checks take from their state.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "checks/checks.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "platform/uefi_tables.h"
#include "state.h"

// Gives the checks an in-memory variable store, a fixture that wires it into the driver state, and
// helpers that build policy entries and compare statuses. The checks reach the store through two
// plain functions kept in gState.Checks; these carry no object, so both go through the global
// gWorld, which SetUp points at the current test's World. FakeGetVariable reads the store, while
// FakeInternalWrite logs a request and then stores it. SetUp must therefore run before either is
// called, and a later Reset renews the driver state but keeps the variables. Entries made by
// PolicyBuilder reach the engine through Register.
inline std::string GuidKey(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), 16); }

struct FakeVariable {
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

struct FakeWorld {
  std::map<std::pair<std::string, std::u16string>, FakeVariable> Vars;
  // A status that the reader answers for one name instead of looking.
  std::map<std::u16string, EFI_STATUS> ReadFailures;
  EFI_STATUS WriteResult = EFI_SUCCESS;
  std::vector<std::u16string> WriteLog;
  UINTN Reads = 0;

  void Put(const EFI_GUID& G, const std::u16string& Name, UINT32 Attributes, std::vector<UINT8> Data) {
    Vars[{GuidKey(G), Name}] = {Attributes, std::move(Data)};
  }
  // The pointer leads into the map: a later Put of the same name changes the value behind it, and
  // clearing Vars ends its life.
  const FakeVariable* Find(const EFI_GUID& G, const std::u16string& Name) const {
    auto it = Vars.find({GuidKey(G), Name});
    return it == Vars.end() ? nullptr : &it->second;
  }
};

inline FakeWorld* gWorld = nullptr;

inline EFI_STATUS EFIAPI FakeGetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  gWorld->Reads++;
  std::u16string name(Name);
  // The failure is looked up by name alone, without the GUID, and before the store, so it wins
  // even when the variable exists.
  auto fail = gWorld->ReadFailures.find(name);
  if (fail != gWorld->ReadFailures.end()) return fail->second;
  const FakeVariable* v = gWorld->Find(*Guid, name);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = v->Attributes;
  // A size query with DataSize 0 and no buffer ends here for a variable that holds bytes; one of
  // no bytes goes on and succeeds with size 0. A check for existence has to accept both answers.
  if (*DataSize < v->Data.size()) {
    *DataSize = v->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = v->Data.size();
  // A variable of no bytes may be read with a null Data, which memcpy must not be given.
  if (!v->Data.empty()) std::memcpy(Data, v->Data.data(), v->Data.size());
  return EFI_SUCCESS;
}

// The write the memory-overwrite lock performs itself; records what it was asked to store.
inline EFI_STATUS FakeInternalWrite(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                    const UINT8* Data) {
  // Logged before the result is chosen, so WriteLog also holds the writes that WriteResult makes
  // fail.
  gWorld->WriteLog.push_back(Name);
  if (EFI_ERROR(gWorld->WriteResult)) return gWorld->WriteResult;
  const UINT8* d = static_cast<const UINT8*>(Data);
  // A write of zero bytes stores an empty variable here; it does not delete one.
  gWorld->Put(*Guid, Name, Attributes, std::vector<UINT8>(d, d + DataSize));
  return EFI_SUCCESS;
}

class ChecksTest : public ::testing::Test {
 protected:
  FakeWorld World;
  // SMRAM and its pool, without a driver booted on it.
  HostPlatform Platform;
  // Reset hands the address of this member to gState, so it has to live as long as the driver
  // state uses it.
  EFI_SMRAM_DESCRIPTOR Smram = {};

  void SetUp() override {
    Platform.Prepare();
    UINT64 base = (UINT64)(uintptr_t)Platform.SmramBase();
    Smram = {base, base, Platform.SmramSize(), 0};
    gWorld = &World;
    Reset();
  }
  // A reboot of the driver state; the fake variables stay.
  void Reset() {
    // This comes first because the lines below fill in fields of the fresh state. The policy
    // engine is not started again here: a test that needs it after a Reset calls StartPolicyEngine
    // itself.
    ResetDriverState();
    gState.Startup.Smst = Platform.Smst();
    gState.Startup.SmramRanges = &Smram;
    gState.Startup.SmramRangeCount = 1;
    gState.Checks.ReadVariable = FakeGetVariable;
    gState.Checks.InternalWrite = FakeInternalWrite;
  }
  void TearDown() override { gWorld = nullptr; }

  // Initialises the policy engine the way start-up does.
  void StartPolicyEngine() { ASSERT_EQ(InitVariablePolicy(FakeGetVariable), EFI_SUCCESS); }
  // Ready-to-lock with an untrusted (outside SMM) caller from then on.
  void ReadyToLock() { ASSERT_EQ(ReadyToLockNotification(&EfiSmmReadyToLockGuid, nullptr, nullptr), EFI_SUCCESS); }
};

inline std::vector<UINT8> Bytes(std::initializer_list<int> L) {
  std::vector<UINT8> v;
  for (int b : L) v.push_back((UINT8)b);
  return v;
}

inline std::vector<UINT8> Ascii(const char* S) {
  std::vector<UINT8> v(S, S + std::strlen(S));
  v.push_back(0);
  return v;
}

// Builds a policy entry byte for byte.
struct PolicyBuilder {
  EFI_GUID Namespace = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT32 MinSize = 0;
  UINT32 MaxSize = 0xFFFFFFFF;
  UINT32 Required = 0;
  UINT32 Forbidden = 0;
  UINT8 LockType = POLICY_LOCK_NONE;
  bool HasName = true;
  std::u16string Name;
  EFI_GUID StateNamespace = {};
  UINT8 StateValue = 0;
  std::u16string StateName;

  std::vector<UINT8> Build() const {
    // Bytes 41 to 43 have no field in this builder and stay zero from this fill.
    std::vector<UINT8> e(POLICY_ENTRY_HEADER_SIZE, 0);
    auto put32 = [&](size_t at, UINT32 v) { std::memcpy(&e[at], &v, 4); };
    put32(0, VARIABLE_POLICY_ENTRY_REVISION);
    std::memcpy(&e[8], &Namespace, 16);
    put32(24, MinSize);
    put32(28, MaxSize);
    put32(32, Required);
    put32(36, Forbidden);
    e[40] = LockType;
    // Only this lock type carries the extra block: state GUID at 44, value at 60, and from 62 the
    // state name with its null. With the state name "Ctl" the block ends at 62 + 8 = 70, and the
    // entry's own name starts there.
    if (LockType == POLICY_LOCK_ON_VAR_STATE) {
      e.resize(POLICY_STATE_NAME_OFFSET);
      std::memcpy(&e[44], &StateNamespace, 16);
      e[60] = StateValue;
      for (char16_t c : StateName) {
        e.push_back((UINT8)c);
        e.push_back((UINT8)(c >> 8));
      }
      e.push_back(0);
      e.push_back(0);
    }
    // Taken before the name is added. Without a name it equals the final size, and that equality
    // is what marks an entry as nameless; an empty name still adds its two null bytes.
    UINT16 nameOffset = (UINT16)e.size();
    if (HasName) {
      for (char16_t c : Name) {
        e.push_back((UINT8)c);
        e.push_back((UINT8)(c >> 8));
      }
      e.push_back(0);
      e.push_back(0);
    }
    UINT16 size = (UINT16)e.size();
    // Size and name offset are known only now, so they are filled in last. For "Var" without a
    // state block that is size 44 + 8 = 52 and offset 44. Both fields have 16 bits, so an entry
    // must stay below 65536 bytes.
    std::memcpy(&e[4], &size, 2);
    std::memcpy(&e[6], &nameOffset, 2);
    return e;
  }
};

// Callers pass temporaries that die with the statement, so these tests count on the engine keeping
// its own copy of the bytes.
inline EFI_STATUS Register(const std::vector<UINT8>& Entry) {
  return RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry.data()));
}

// Used for failure messages only. A status without a case, such as EFI_DEVICE_ERROR, prints as
// "other"; the numeric comparison is not affected.
inline const char* StatusName(EFI_STATUS S) {
  switch (S) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_WRITE_PROTECTED: return "EFI_WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    case EFI_SECURITY_VIOLATION: return "EFI_SECURITY_VIOLATION";
    default: return "other";
  }
}
// The actual expression is evaluated once, into status_, because it is often a write that changes
// the lock or the store. The expected value is named twice and should have no side effects.
#define EXPECT_STATUS(expected, actual)                                                    \
  do {                                                                                     \
    EFI_STATUS status_ = (actual);                                                         \
    EXPECT_EQ((EFI_STATUS)(expected), status_) << "expected " << StatusName(expected)     \
                                               << ", got " << StatusName(status_);        \
  } while (0)
