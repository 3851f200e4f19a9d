// A driver booted on the host platform with the board's stand-ins, reached through the SMM
// variable protocol (trusted SMM callers) and the variable SMI handler (the non-SMM world).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board_filters.h"
#include "common/booted_driver.h"
#include "common/nvar_builder.h"
#include "host/board_services.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "setup/setup_guard.h"
#include "state.h"

namespace boardtest {

constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

inline const EFI_GUID Other = nvt::MakeGuid(77);

inline std::vector<uint8_t> Le32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
inline std::vector<uint8_t> Utf16(const std::u16string& S, bool WithNull = false) {
  std::vector<uint8_t> B;
  for (char16_t C : S) {
    B.push_back(uint8_t(C));
    B.push_back(uint8_t(C >> 8));
  }
  if (WithNull) B.insert(B.end(), {0, 0});
  return B;
}
// A mailbox command: signature, value, flag.
inline std::vector<uint8_t> Command(uint32_t Signature, uint8_t Value, uint8_t Flag) {
  std::vector<uint8_t> B = Le32(Signature);
  B.push_back(Value);
  B.push_back(Flag);
  return B;
}

// Every byte of every store image and descriptor, the flash and the pre-SMM stage's images.
using testkit::StoreSnapshot;
using testkit::Unchanged;

class BoardDriver : public testkit::BootedDriverTest {
 protected:
  EFI_SMM_VARIABLE_PROTOCOL* Smm = nullptr;

  void SetUp() override {
    testkit::BootedDriverTest::SetUp();
    Smm = testkit::BootedDriver::Smm();
    ASSERT_NE(Smm, nullptr);
  }

  // The stored value, past every read hook.
  EFI_STATUS Stored(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                    uint32_t* Attributes = nullptr) {
    std::u16string N = Name;
    EFI_GUID G = Guid;
    UINTN Size = 0;
    UINT32 A = 0;
    EFI_STATUS S = GetVariableEngine(reinterpret_cast<CHAR16*>(N.data()), &G, &A, &Size, nullptr);
    Data->assign(Size, 0);
    if (S == EFI_BUFFER_TOO_SMALL) S = GetVariableEngine(reinterpret_cast<CHAR16*>(N.data()), &G, &A, &Size, Data->data());
    if (Attributes) *Attributes = A;
    return S;
  }

  StoreSnapshot Snapshot() const { return testkit::BootedDriver::Snapshot(testkit::WithDescriptors); }

  // A fresh platform and driver (the fixture's own SetUp again).
  void Restart() {
    TearDown();
    SetUp();
  }
  // A "Setup" value of Size bytes filled with Fill, with the guard byte (the guard setting is
  // read from the stored "Setup" at the next write).
  static std::vector<uint8_t> SetupValue(uint8_t Fill, uint8_t GuardByte = 1, size_t Size = SETUP_READ_SIZE) {
    std::vector<uint8_t> Setup(Size, Fill);
    if (Size > SETUP_GUARD_OFFSET) Setup[SETUP_GUARD_OFFSET] = GuardByte;
    return Setup;
  }
  void WriteSetup(uint8_t GuardByte, size_t Size = SETUP_READ_SIZE) {
    ASSERT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(0x5A, GuardByte, Size)), EFI_SUCCESS);
  }
  void InstallPasswords(const std::u16string& First, const std::u16string& Second) {
    ASSERT_EQ(SmmSet(u"ORUVEXSetup", OruvexSetupGuid, NV_BS_RT, hostboard::OruvexSetupWithPasswords(First, Second)),
              EFI_SUCCESS);
  }
  // Sets the lock through the mailbox and arms the guard through the SMI handler.
  void LockAndArm() {
    ASSERT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, 1, 0)), EFI_SUCCESS);
    ASSERT_EQ(C->ArmSetupGuard(), EFI_SUCCESS);
    ASSERT_TRUE(SetupLockInForce());
  }
  EFI_STATUS EnterPassword(const std::vector<uint8_t>& Entry, const std::u16string& Name = u"$SETUPPASSWD") {
    return C->SetVariable(Name, SetupPasswordGuid, BS, Entry);
  }
};

}  // namespace boardtest
