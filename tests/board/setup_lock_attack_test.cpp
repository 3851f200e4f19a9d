// The setup lock and the setup password tried as an attacker outside SMM would, through the
// variable SMI handler: the mailbox at runtime, fresh guesses bought with the mailbox, an entry
// that scrambles to an unset field; and the guard's reading of "Setup" after the things that can
// change it. Every refusal leaves flash, the SMRAM images and the pre-SMM stage's images as they
// were.
#include "board/board_fixture.h"
#include "platform/guids.h"
#include "store/walk.h"
#include "update/image_update.h"

namespace boardtest {
namespace {

class SetupLockAttack : public BoardDriver {
 protected:
  // The lock holds: the protected variable refuses a write even from SMM.
  void ExpectLocked() {
    EXPECT_TRUE(SetupLockInForce());
    EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(0x33)), EFI_SECURITY_VIOLATION);
  }
};

TEST_F(SetupLockAttack, TheMailboxIsClosedOnceTheOperatingSystemRuns) {
  InstallPasswords(u"admin1", u"");
  WriteSetup(1);
  LockAndArm();
  ReadyToLock();
  ExitBootServices();
  gState.Setup.PasswordFailureCount = PASSWORD_FAILURE_LIMIT;
  const StoreSnapshot Before = Snapshot();
  struct Case {
    const char* What;
    std::vector<uint8_t> Command;
  } Commands[] = {
      {"bypass", Command(NV_LOCK_SET_BYPASS, 1, 0)},
      {"unlock", Command(NV_LOCK_SET_LOCK, 0, 0)},
      {"release", Command(NV_LOCK_SET_LOCK, 0, 1)},
      {"lock value 2", Command(NV_LOCK_SET_LOCK, 2, 0)},
  };
  // Attributes without runtime access are refused by the runtime rules already; the rest by
  // the guard, whatever the attributes.
  const struct {
    uint32_t Attributes;
    EFI_STATUS Expected;
  } Attempts[] = {{0, EFI_ACCESS_DENIED},      {BS, EFI_INVALID_PARAMETER}, {NV_BS, EFI_INVALID_PARAMETER},
                  {BS_RT, EFI_INVALID_PARAMETER}, {NV_BS_RT, EFI_ACCESS_DENIED}};
  for (const Case& K : Commands) {
    for (const auto& A : Attempts) {
      SCOPED_TRACE(std::string(K.What) + ", attributes " + std::to_string(A.Attributes));
      EXPECT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, A.Attributes, K.Command), A.Expected);
      EXPECT_EQ(gState.Setup.SetupLockFlag, 1);
      EXPECT_EQ(gState.Setup.SetupBypassFlag, 0);
    }
  }
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  // The failure count holds: the right password is refused too.
  EXPECT_EQ(C->SetVariable(u"$SETUPPASSWD", SetupPasswordGuid, NV_BS_RT, Utf16(u"admin1")), EFI_ACCESS_DENIED);
  EXPECT_EQ(gState.Setup.PasswordFailureCount, PASSWORD_FAILURE_LIMIT);
  ExpectLocked();
}

// Clearing the lock through the mailbox between wrong guesses must not reset the count.
TEST_F(SetupLockAttack, TheMailboxBuysNoFreshGuesses) {
  InstallPasswords(u"admin1", u"");
  WriteSetup(1);
  LockAndArm();
  ReadyToLock();
  const StoreSnapshot Before = Snapshot();
  for (int Guess = 0; Guess < 10; Guess++) {
    SCOPED_TRACE(Guess);
    // Before exit-boot-services the mailbox still takes commands, from anyone.
    for (uint8_t Value : {0, 2}) {
      ASSERT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, Value, 0)),
                EFI_SUCCESS);
      EXPECT_EQ(EnterPassword(Utf16(u"guess" + std::u16string(1, u'A' + Guess) + std::u16string(1, u'0' + Value))),
                Guess * 2 + (Value != 0) < PASSWORD_FAILURE_LIMIT ? EFI_SECURITY_VIOLATION : EFI_ACCESS_DENIED);
    }
  }
  EXPECT_EQ(gState.Setup.PasswordFailureCount, PASSWORD_FAILURE_LIMIT);
  EXPECT_EQ(EnterPassword(Utf16(u"admin1")), EFI_ACCESS_DENIED);
  ASSERT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, 1, 0)), EFI_SUCCESS);
  ExpectLocked();
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
}

// Passwords kept for boot time only stay installed after exit-boot-services: the runtime view
// that hides them from the operating system must not make six zero bytes the password.
TEST_F(SetupLockAttack, ABootTimeOnlyPasswordStaysInstalledAtRuntime) {
  ASSERT_EQ(SmmSet(u"ORUVEXSetup", OruvexSetupGuid, NV_BS, hostboard::OruvexSetupWithPasswords(u"admin1", u"")),
            EFI_SUCCESS);
  WriteSetup(1);
  LockAndArm();
  ReadyToLock();
  ExitBootServices();
  const StoreSnapshot Before = Snapshot();
  for (const char16_t* Name : {u"$SETUPPASSWD", u"$SETUPPASSWDANY"}) {
    EXPECT_EQ(C->SetVariable(Name, SetupPasswordGuid, NV_BS_RT, std::vector<uint8_t>(6, 0)), EFI_SECURITY_VIOLATION);
  }
  ExpectLocked();
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  EXPECT_EQ(gState.Setup.PasswordFailureCount, 2);
  EXPECT_EQ(C->SetVariable(u"$SETUPPASSWD", SetupPasswordGuid, NV_BS_RT, Utf16(u"admin1")), PasswordAcceptedStatus);
}

// The entry whose unit i (1 to 20) is (i x M) & 0xFFFF scrambles to 40 zero bytes: an unset
// field. It matches neither field, whichever one is unset.
TEST_F(SetupLockAttack, AnEntryThatScramblesToAnUnsetFieldIsWrong) {
  std::vector<uint8_t> Zeroing;
  for (uint32_t I = 1; I <= SETUP_PASSWORD_UNITS; I++) {
    const uint16_t Unit = (uint16_t)((I * SETUP_PASSWORD_MULTIPLIER) & 0xFFFF);
    Zeroing.push_back((uint8_t)Unit);
    Zeroing.push_back((uint8_t)(Unit >> 8));
  }
  CHAR16 Scrambled[SETUP_PASSWORD_UNITS + 1];
  ScrambleSetupPassword(reinterpret_cast<const CHAR16*>(Zeroing.data()), SETUP_PASSWORD_UNITS, Scrambled);
  ASSERT_EQ(std::vector<uint8_t>((uint8_t*)Scrambled, (uint8_t*)Scrambled + 40), std::vector<uint8_t>(40, 0));

  for (bool FirstSet : {true, false}) {
    SCOPED_TRACE(FirstSet ? "second field unset" : "first field unset");
    ASSERT_NO_FATAL_FAILURE(Restart());
    InstallPasswords(FirstSet ? u"admin1" : u"", FirstSet ? u"" : u"user12");
    WriteSetup(1);
    LockAndArm();
    ReadyToLock();
    const StoreSnapshot Before = Snapshot();
    EXPECT_EQ(EnterPassword(Zeroing), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(EnterPassword(Zeroing, u"$SETUPPASSWDANY"), EFI_SECURITY_VIOLATION);
    ExpectLocked();
    EXPECT_TRUE(Unchanged(Before, Snapshot()));
    EXPECT_EQ(EnterPassword(Utf16(FirstSet ? u"admin1" : u"user12")), PasswordAcceptedStatus);
  }
}

// The guard setting is read from "Setup" until a read succeeds; a failed read is repeated only
// once something may have changed "Setup". Each way it can change is noticed at the next write.
class SetupReading : public BoardDriver {
 protected:
  // A password probe answers PasswordAcceptedStatus while the guard is on, EFI_NOT_STARTED off.
  EFI_STATUS Probe() { return C->SetVariable(u"$SETADMINPASSWD", SetupPasswordGuid, BS, {1}); }
};

TEST_F(SetupReading, AnAbsentSetupIsReadAgainAfterItsWrite) {
  for (int I = 0; I < 3; I++) ASSERT_EQ(C->SetVariable(u"Plain", Other, BS, {uint8_t(I)}), EFI_SUCCESS);
  EXPECT_EQ(Probe(), PasswordAcceptedStatus);  // no "Setup": the guard acts as on
  EXPECT_EQ(gState.Setup.SetupGuardSetting, SETUP_GUARD_UNKNOWN);
  ASSERT_EQ(C->SetVariable(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(0x5A, 0)), EFI_SUCCESS);
  EXPECT_EQ(Probe(), EFI_NOT_STARTED);
}

// Too long to read: still unknown; shortened by a write, it is read at the next one.
TEST_F(SetupReading, AnUnreadableSetupIsReadAgainAfterItsWrite) {
  WriteSetup(0, SETUP_READ_SIZE + 1);
  EXPECT_EQ(Probe(), PasswordAcceptedStatus);
  EXPECT_EQ(Probe(), PasswordAcceptedStatus);
  WriteSetup(0);
  EXPECT_EQ(Probe(), EFI_NOT_STARTED);
}

// A store image committed through the update interface may bring "Setup".
TEST_F(SetupReading, SetupBroughtByAStoreImageIsRead) {
  EXPECT_EQ(Probe(), PasswordAcceptedStatus);
  const VariableStore* Nv = gState.Store.Set.NvStore;
  std::vector<uint8_t> Image(Nv->Base, Nv->Base + Nv->Size);
  ASSERT_TRUE(hostnvar::AppendRecord(Image.data(), Image.size(), Nv->HeaderSize, u"Setup", SetupVariableGuid, NV_BS_RT,
                                     SetupValue(0x5A, 0)));
  auto* Update = static_cast<StoreUpdateInterface*>(P->LocateSmmProtocol(StoreUpdateInterfaceGuid));
  ASSERT_NE(Update, nullptr);
  ASSERT_EQ(Update->MergePreservedVariables(Update, Image.data(), Image.size(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(Probe(), EFI_NOT_STARTED);
}

}  // namespace
}  // namespace boardtest
