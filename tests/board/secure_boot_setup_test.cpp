// The board's key-access answers as the Secure Boot guard asks them, and the factory alias of
// "SecureBootSetup": renamed in a private copy, the real name judged by the rules and the setup
// guard, the caller's buffer never touched.
#include "board/board_fixture.h"
#include "checks/checks.h"

namespace boardtest {
namespace {

const std::vector<uint8_t> Settings = {1, 1, 0, 1, 4, 4, 4};

class SecureBootSetup : public BoardDriver {};

TEST_F(SecureBootSetup, WritesNeedAnEntitledUser) {
  const StoreSnapshot Before = Snapshot();
  EXPECT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));

  ASSERT_EQ(SmmSet(u"SystemAccess", SystemAccessGuid, BS, {0}), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SystemAccess", SystemAccessGuid, BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings), EFI_WRITE_PROTECTED);

  ASSERT_EQ(SmmSet(u"OruSecureBootAccess", OruSecureBootAccessGuid, BS, {0}), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings), EFI_SUCCESS);
  gState.Flags.PreBootPhase = false;
  EXPECT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings), EFI_WRITE_PROTECTED);
}

class FactoryAlias : public BoardDriver {
 protected:
  // Writes the alias from a name buffer of the caller's own, and checks that it is untouched.
  EFI_STATUS WriteAlias(uint32_t Attributes, const std::vector<uint8_t>& Data) {
    CHAR16 Name[40] = {};
    const std::u16string Alias = u"KeloFtmSecureBootSetup";
    std::copy(Alias.begin(), Alias.end(), Name);
    for (size_t I = Alias.size() + 1; I < 40; I++) Name[I] = 0xBEEF;
    CHAR16 Copy[40];
    std::memcpy(Copy, Name, sizeof(Name));
    EFI_GUID Guid = BoardSecureBootSetupGuid;
    std::vector<uint8_t> D = Data;
    EFI_STATUS S = Smm->SmmSetVariable(Name, &Guid, Attributes, D.size(), D.data());
    EXPECT_EQ(std::memcmp(Name, Copy, sizeof(Name)), 0) << "the caller's name buffer was changed";
    EXPECT_EQ(D, Data);
    return S;
  }
};

TEST_F(FactoryAlias, IsWrittenAsSecureBootSetup) {
  // No entitled user: the alias skips the setup pages' own checks on purpose.
  EXPECT_EQ(WriteAlias(NV_BS_RT, Settings), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"SecureBootSetup", BoardSecureBootSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Settings);
  EXPECT_EQ(Stored(u"KeloFtmSecureBootSetup", BoardSecureBootSetupGuid, &Data), EFI_NOT_FOUND);
  // Through the SMI handler as well.
  const std::vector<uint8_t> Other = {1, 0, 0, 0, 4, 4, 4};
  EXPECT_EQ(C->SetVariable(u"KeloFtmSecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Other), EFI_SUCCESS);
  ASSERT_EQ(Stored(u"SecureBootSetup", BoardSecureBootSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Other);
  // A first byte other than 1 is refused.
  const StoreSnapshot Before = Snapshot();
  EXPECT_EQ(WriteAlias(NV_BS_RT, {0, 1, 0, 0, 0, 0, 0}), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
}

// The setup guard judges the real name: "SecureBootSetup" is kept by the emergency rebuild, so
// the lock refuses it, while the alias name alone would pass.
TEST_F(FactoryAlias, LockJudgesTheRealName) {
  LockAndArm();
  const StoreSnapshot Before = Snapshot();
  EXPECT_EQ(WriteAlias(NV_BS_RT, Settings), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(C->SetVariable(u"KeloFtmSecureBootSetup", BoardSecureBootSetupGuid, NV_BS_RT, Settings),
            EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  std::u16string Alias = u"KeloFtmSecureBootSetup";
  EFI_GUID G = BoardSecureBootSetupGuid;
  std::vector<uint8_t> D = Settings;
  EXPECT_EQ(LockedWriteFilter(reinterpret_cast<CHAR16*>(Alias.data()), &G, NV_BS_RT, D.size(), D.data()), EFI_SUCCESS);
  // With the password entered the alias goes through again.
  ASSERT_EQ(EnterPassword(std::vector<uint8_t>(6, 0)), PasswordAcceptedStatus);
  EXPECT_EQ(WriteAlias(NV_BS_RT, Settings), EFI_SUCCESS);
}

// The rules judge the real name: a size property of "SecureBootSetup" refuses an alias write of
// another size.
TEST_F(FactoryAlias, RulesJudgeTheRealName) {
  VariableProperty Property = {VAR_PROPERTY_REVISION, 0, 0, 7, 7};
  ASSERT_EQ(SetVariableProperty(u"SecureBootSetup", &BoardSecureBootSetupGuid, &Property), EFI_SUCCESS);
  ReadyToLock();
  ASSERT_TRUE(gState.Flags.CheckLockFlag);
  const StoreSnapshot Before = Snapshot();
  std::vector<uint8_t> Eight = Settings;
  Eight.push_back(0);
  EXPECT_EQ(WriteAlias(NV_BS_RT, Eight), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  EXPECT_EQ(WriteAlias(NV_BS_RT, Settings), EFI_SUCCESS);
}

}  // namespace
}  // namespace boardtest
