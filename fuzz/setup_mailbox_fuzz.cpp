// Fuzzes the setup guard from outside SMM: the "NvLockMailbox" commands, password entries and
// probes, writes of the setup variables, the guard's arming and the phases, through the
// variable SMI handler. The guard is on ("Setup" carries a non-zero guard byte).
//
// Input: byte 0 configures the boot (bit 0: a first password is installed, bit 1: a second
// one too, bit 2: boot-time code sets the lock through the mailbox, bit 3: and arms the guard).
// Then steps, each Op (1), Attributes (1), Length (1), Length content bytes; Op & 7 picks:
//   0 a raw mailbox write, 1 a mailbox command (content byte 0 picks the signature: ANV$, ANS$
//   or the next four bytes, then value and flag), 2 a password entry ("$SETUPPASSWD", or
//   "$SETUPPASSWDANY" when Op bit 3), 3 a probe ("$SETADMINPASSWD"/"$SETUSERPASSWD"), 4 a write
//   of a protected setup variable (Op >> 3 picks it), 5 a write of an ordinary variable or of
//   "MonotonicCounter", 6 arm the guard, 7 ready-to-lock (Op bit 3: exit boot services).
// The attribute byte picks an attribute set (0 and the runtime bit included).
// Beyond the sanitizers it traps when a refused write changes a store or the flash; when the
// mailbox or a password name is stored as a variable; when a mailbox command succeeds after
// exit-boot-services or a lock or bypass flag changes then other than by a password entry;
// when the failure count falls or the lock is lifted without the right password; when a
// protected setup variable changes while the lock is in force.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auth/auth_write.h"
#include "fuzz_check.h"
#include "host/board_services.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "setup/setup_guard.h"
#include "state.h"
#include "tests/common/store_snapshot.h"

namespace {

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                   RT = EFI_VARIABLE_RUNTIME_ACCESS;
const uint32_t kAttributes[8] = {BS, 0, NV | BS, NV | BS | RT, BS | RT, RT, NV, EFI_VARIABLE_APPEND_WRITE | BS};
const EFI_GUID Vendor = {0x5A1E0C3B, 0x2D44, 0x4F1E, {0x8C, 0x90, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};

const std::u16string kFirst = u"Secret12", kSecond = u"Other999";

struct Protected {
  const char16_t* Name;
  EFI_GUID Guid;
};
const Protected kProtected[4] = {
    {u"Setup", SetupVariableGuid},
    {u"ORUVEXSetup", OruvexSetupGuid},
    {u"SaSetup", {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}}},
    {u"StdDefaults", {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}}},
};

bool Stored(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Out = nullptr) {
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  std::u16string N = Name;
  if (FindVariableData(N.data(), &Guid, nullptr, &Data, &Size) != EFI_SUCCESS) return false;
  if (Out) Out->assign(Data, Data + Size);
  return true;
}

// Flash, every SMRAM store image and both pre-SMM images: a refusal leaves them as they were.
void ExpectUnchanged(HostPlatform& P, const testkit::StoreSnapshot& Before) {
  const testkit::StoreSnapshot After = testkit::TakeStoreSnapshot(P);
  if (!(After == Before)) std::fprintf(stderr, "changed: %s\n", testkit::FirstDifference(Before, After).c_str());
  FUZZ_CHECK(After == Before);
}

std::vector<uint8_t> Utf16(const std::u16string& S) {
  std::vector<uint8_t> B;
  for (char16_t C : S) {
    B.push_back((uint8_t)C);
    B.push_back((uint8_t)(C >> 8));
  }
  return B;
}

// Whether an entry is one of the installed passwords: one terminating null unit dropped, 6 to 40
// bytes, equal to the password once both are padded with zeros to the field's 40 bytes.
bool RightPassword(std::vector<uint8_t> Entry, bool First, bool Second) {
  if (Entry.size() >= 2 && Entry[Entry.size() - 1] == 0 && Entry[Entry.size() - 2] == 0) Entry.resize(Entry.size() - 2);
  if (Entry.size() < 6 || Entry.size() > 40) return false;
  Entry.resize(40, 0);
  for (int F = 0; F < 2; F++) {
    if (!(F == 0 ? First : Second)) continue;
    std::vector<uint8_t> P = Utf16(F == 0 ? kFirst : kSecond);
    P.resize(40, 0);
    if (P == Entry) return true;
  }
  return false;
}

std::vector<uint8_t> Le32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }

}  // namespace

int FuzzSetupMailbox(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const bool First = Data[0] & 1, Second = (Data[0] & 3) == 3;
  ResetDriverState();
  HostOptions O;
  O.StoreSize = 0x4000;
  O.SmramSize = 2ull << 20;
  HostPlatform P(O);
  FUZZ_CHECK(P.Boot() == EFI_SUCCESS);
  VariableClient C(P);
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  auto SmmSet = [&](const std::u16string& Name, EFI_GUID Guid, uint32_t Attributes, std::vector<uint8_t> Value) {
    std::u16string N = Name;
    return Smm->SmmSetVariable(N.data(), &Guid, Attributes, Value.size(), Value.data());
  };
  // The platform's setup data: the guard on, the passwords as the setup browser stores them.
  std::vector<uint8_t> Setup(SETUP_READ_SIZE, 0x5A);
  Setup[SETUP_GUARD_OFFSET] = 1;
  FUZZ_CHECK(SmmSet(u"Setup", SetupVariableGuid, NV | BS | RT, Setup) == EFI_SUCCESS);
  FUZZ_CHECK(SmmSet(u"ORUVEXSetup", OruvexSetupGuid, NV | BS | RT,
                    hostboard::OruvexSetupWithPasswords(First ? kFirst : u"", Second ? kSecond : u"", 0)) ==
             EFI_SUCCESS);
  FUZZ_CHECK(SmmSet(u"SaSetup", kProtected[2].Guid, NV | BS | RT, {1, 2, 3, 4}) == EFI_SUCCESS);
  FUZZ_CHECK(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV | BS | RT, Le32(7)) == EFI_SUCCESS);
  if (Data[0] & 4) {
    std::vector<uint8_t> Lock = Le32(NV_LOCK_SET_LOCK);
    Lock.insert(Lock.end(), {1, 0});
    FUZZ_CHECK(C.SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Lock) == EFI_SUCCESS);
  }
  if (Data[0] & 8) FUZZ_CHECK(C.ArmSetupGuard() == EFI_SUCCESS);

  bool ReadyToLock = false, ExitBootServices = false;
  size_t At = 1;
  while (Size - At >= 3) {
    const uint8_t Op = Data[At], AttributeByte = Data[At + 1];
    size_t Length = Data[At + 2];
    At += 3;
    if (Length > Size - At) Length = Size - At;
    const std::vector<uint8_t> Content(Data + At, Data + At + Length);
    At += Length;
    const uint32_t Attributes = kAttributes[AttributeByte % 8];

    const SetupState Before = gState.Setup;
    const bool LockedBefore = SetupLockInForce();
    std::vector<std::vector<uint8_t>> ProtectedBefore(4);
    for (int I = 0; I < 4; I++) Stored(kProtected[I].Name, kProtected[I].Guid, &ProtectedBefore[I]);
    const testkit::StoreSnapshot ImagesBefore = testkit::TakeStoreSnapshot(P);

    bool Mailbox = false, Entry = false, Right = false, Write = true;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Op & 7) {
      case 0:
        Mailbox = true;
        Status = C.SetVariable(u"NvLockMailbox", NvLockMailboxGuid, Attributes, Content);
        break;
      case 1: {
        Mailbox = true;
        size_t I = 0;
        uint8_t Pick = I < Content.size() ? Content[I++] : 0;
        std::vector<uint8_t> Command;
        if (Pick % 3 == 0) {
          Command = Le32(NV_LOCK_SET_LOCK);
        } else if (Pick % 3 == 1) {
          Command = Le32(NV_LOCK_SET_BYPASS);
        } else {
          for (int K = 0; K < 4; K++) Command.push_back(I < Content.size() ? Content[I++] : 0);
        }
        for (int K = 0; K < 2; K++) Command.push_back(I < Content.size() ? Content[I++] : 0);
        Status = C.SetVariable(u"NvLockMailbox", NvLockMailboxGuid, Attributes, Command);
        break;
      }
      case 2:
        Entry = true;
        Right = RightPassword(Content, First, Second);
        Status = C.SetVariable((Op & 8) ? u"$SETUPPASSWDANY" : u"$SETUPPASSWD", SetupPasswordGuid, Attributes, Content);
        break;
      case 3:
        Status = C.SetVariable((Op & 8) ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD", SetupPasswordGuid, Attributes,
                               Content);
        break;
      case 4: {
        const Protected& T = kProtected[(Op >> 3) % 4];
        Status = C.SetVariable(T.Name, T.Guid, Attributes, Content);
        break;
      }
      case 5:
        if (Op & 8) {
          Status = C.SetVariable(u"MonotonicCounter", MonotonicCounterGuid, Attributes, Content);
        } else {
          Status = C.SetVariable(u"Ordinary", Vendor, Attributes, Content);
        }
        break;
      case 6:
        Write = false;
        C.ArmSetupGuard();
        break;
      case 7:
        Write = false;
        if (!ReadyToLock) FUZZ_CHECK(P.SignalSmmProtocol(EfiSmmReadyToLockGuid) == EFI_SUCCESS);
        ReadyToLock = true;
        if ((Op & 8) && !ExitBootServices) {
          C.ExitBootServices();
          ExitBootServices = true;
        }
        break;
    }
    if (Write && EFI_ERROR(Status)) ExpectUnchanged(P, ImagesBefore);
    // Commands, never variables.
    FUZZ_CHECK(!Stored(u"NvLockMailbox", NvLockMailboxGuid));
    for (const char16_t* Name : {u"$SETUPPASSWD", u"$SETUPPASSWDANY", u"$SETADMINPASSWD", u"$SETUSERPASSWD"}) {
      FUZZ_CHECK(!Stored(Name, SetupPasswordGuid));
    }
    const SetupState& After = gState.Setup;
    const bool NoPassword = !First && !Second;
    if (ExitBootServices) {
      if (Mailbox) FUZZ_CHECK(EFI_ERROR(Status));
      FUZZ_CHECK(After.SetupBypassFlag == Before.SetupBypassFlag);
      if (!Entry) FUZZ_CHECK(After.SetupLockFlag == Before.SetupLockFlag);
    }
    // Only the right password (or, with none installed, the empty entry) counts down or unlocks.
    if (!(Entry && (Right || NoPassword))) {
      FUZZ_CHECK(After.PasswordFailureCount >= Before.PasswordFailureCount);
      if (Entry) FUZZ_CHECK(!(Before.SetupLockFlag != 0 && After.SetupLockFlag == 0));
    }
    FUZZ_CHECK(After.PasswordFailureCount <= PASSWORD_FAILURE_LIMIT);
    if (LockedBefore && !(Entry && Right)) {
      for (int I = 0; I < 4; I++) {
        std::vector<uint8_t> Now;
        Stored(kProtected[I].Name, kProtected[I].Guid, &Now);
        FUZZ_CHECK(Now == ProtectedBefore[I]);
      }
    }
  }
  ResetDriverState();
  return 0;
}

FUZZ_ENTRY(FuzzSetupMailbox)
