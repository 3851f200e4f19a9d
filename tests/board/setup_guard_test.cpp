// The setup-variable guard through the real entries: the lock mailbox, the arming SMI, the
// password entry and probe, the locked-write filter and the published control block.
#include "board/board_fixture.h"
#include "checks/checks.h"
#include "services/get_variable.h"

namespace boardtest {
namespace {

// Drives the guard by writing to special variable names, then checks the returned status, the
// flags in gState.Setup and snapshots of the stores. Writes to protected variables are refused
// once the mailbox has set the lock flag and the arming SMI has run, which LockAndArm does
// together; an accepted password entry clears the flag again. The guard setting is read from the
// stored "Setup" and kept in gState, and with no "Setup" stored the guard is on, so a test needs
// WriteSetup only to choose another setting. Cases that need untouched state call Restart.
class SetupGuard : public BoardDriver {};

TEST_F(SetupGuard, GuardOffStoresTheMailboxAndRefusesPasswordNames) {
  WriteSetup(0);
  // With the guard off the mailbox name is an ordinary variable: the command is stored as it
  // stands and the lock flag stays 0.
  const std::vector<uint8_t> Cmd = Command(NV_LOCK_SET_LOCK, 1, 0);
  EXPECT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, NV_BS, Cmd), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"NvLockMailbox", NvLockMailboxGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Cmd);
  EXPECT_EQ(gState.Setup.SetupLockFlag, 0);
  // Six zero bytes are the entry that is accepted when the guard is on and no password is
  // installed, so EFI_NOT_STARTED here comes from the guard setting.
  for (const char16_t* Name : {u"$SETUPPASSWD", u"$SETUPPASSWDANY", u"$SETADMINPASSWD", u"$SETUSERPASSWD"}) {
    EXPECT_EQ(C->SetVariable(Name, SetupPasswordGuid, BS, std::vector<uint8_t>(6, 0)), EFI_NOT_STARTED);
  }
  // Nothing is locked.
  ASSERT_EQ(C->ArmSetupGuard(), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, std::vector<uint8_t>(100, 0)), EFI_SUCCESS);
}

// The guard setting is byte 3286 of "Setup"; a shorter "Setup" reads as 0, a longer one as
// unreadable (guard on, read again at the next write).
TEST_F(SetupGuard, GuardSettingFromSetup) {
  // In the third case the value ends just before the guard byte, so SetupValue drops the 9 and the
  // setting is 0. In the last the byte is 0, yet one byte too many makes the setting unknown.
  struct Case {
    size_t Size;
    uint8_t Byte;
    uint8_t Setting;
  } Cases[] = {{SETUP_READ_SIZE, 1, 1}, {SETUP_READ_SIZE, 0, 0}, {SETUP_GUARD_OFFSET, 9, 0},
               {SETUP_READ_SIZE + 1, 0, SETUP_GUARD_UNKNOWN}};
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Size);
    // The setting is latched in gState, so without a fresh driver a case would see the setting of
    // the case before.
    ASSERT_NO_FATAL_FAILURE(Restart());
    WriteSetup(K.Byte, K.Size);  // the first write latches nothing: "Setup" is absent before it
    // A write of an unrelated variable is enough to make the driver read the setting from the
    // "Setup" just stored.
    ASSERT_EQ(SmmSet(u"Probe", Other, BS, {1}), EFI_SUCCESS);
    EXPECT_EQ(gState.Setup.SetupGuardSetting, K.Setting);
    // An unknown setting counts as on: the probe is answered exactly as for setting 1.
    EXPECT_EQ(C->SetVariable(u"$SETADMINPASSWD", SetupPasswordGuid, BS, {1}),
              K.Setting == 0 ? EFI_NOT_STARTED : PasswordAcceptedStatus);
  }
}

TEST_F(SetupGuard, MailboxCommands) {
  // The installed password is what keeps the release command (value 0, flag 1) from unlocking;
  // ReleaseWithoutPasswordUnlocks covers the other outcome.
  InstallPasswords(u"secret", u"");
  const StoreSnapshot Before = Snapshot();
  // LockBefore is the starting flag; Lock and Bypass are expected afterwards. A command needs its
  // six bytes and no runtime attribute. Extra bytes are ignored and the value is kept as given, so
  // 7 stays 7. The release answers EFI_SUCCESS although the lock stays at 1, so the status alone
  // does not tell whether it unlocked.
  struct Case {
    const char* What;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    EFI_STATUS Expected;
    uint8_t LockBefore, Lock, Bypass;
  } Cases[] = {
      {"lock", BS, Command(NV_LOCK_SET_LOCK, 1, 0), EFI_SUCCESS, 0, 1, 0},
      {"lock value 7, longer command", NV_BS, {0x16, 0x8F, 0x44, 0x71, 7, 0, 0xEE, 0xEE}, EFI_SUCCESS, 0, 7, 0},
      {"unlock", BS, Command(NV_LOCK_SET_LOCK, 0, 0), EFI_SUCCESS, 1, 0, 0},
      {"release with a password installed", BS, Command(NV_LOCK_SET_LOCK, 0, 1), EFI_SUCCESS, 1, 1, 0},
      {"bypass", BS, Command(NV_LOCK_SET_BYPASS, 1, 0), EFI_SUCCESS, 1, 1, 1},
      {"runtime attribute", BS_RT, Command(NV_LOCK_SET_LOCK, 0, 0), EFI_ACCESS_DENIED, 1, 1, 0},
      {"five bytes", BS, {0x16, 0x8F, 0x44, 0x71, 0}, EFI_ACCESS_DENIED, 1, 1, 0},
      {"no data", BS, {}, EFI_ACCESS_DENIED, 1, 1, 0},
      {"unknown signature", BS, Command(0x71448F17, 0, 0), EFI_ACCESS_DENIED, 1, 1, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    // Both flags are set directly for each case; otherwise the command before would decide the
    // starting state.
    gState.Setup.SetupLockFlag = K.LockBefore;
    gState.Setup.SetupBypassFlag = 0;
    EXPECT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, K.Attributes, K.Data), K.Expected);
    EXPECT_EQ(gState.Setup.SetupLockFlag, K.Lock);
    EXPECT_EQ(gState.Setup.SetupBypassFlag, K.Bypass);
    // The mailbox is never a variable while the guard is on.
    EXPECT_TRUE(Unchanged(Before, Snapshot()));
  }
}

TEST_F(SetupGuard, ReleaseWithoutPasswordUnlocks) {
  // An absent "ORUVEXSetup" and one with zero fields both count as no password, so the release
  // command that left the lock at 1 in MailboxCommands now clears it.
  for (bool Installed : {false, true}) {
    SCOPED_TRACE(Installed);
    ASSERT_NO_FATAL_FAILURE(Restart());
    if (Installed) InstallPasswords(u"", u"");  // both fields zero: no password
    gState.Setup.SetupLockFlag = 1;
    EXPECT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, 0, 1)), EFI_SUCCESS);
    EXPECT_EQ(gState.Setup.SetupLockFlag, 0);
  }
}

TEST_F(SetupGuard, ArmedLockRefusesSetupUntilThePasswordIsEntered) {
  InstallPasswords(u"admin1", u"user12");
  const std::vector<uint8_t> Value = SetupValue(0x11);
  ASSERT_EQ(C->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, 1, 0)), EFI_SUCCESS);
  // Not armed yet: the locked variables still take writes.
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, Value), EFI_SUCCESS);
  ASSERT_EQ(C->ArmSetupGuard(), EFI_SUCCESS);
  ASSERT_TRUE(SetupLockInForce());

  // Taken after the last permitted write, so a difference found later could only come from one of
  // the refused requests.
  const StoreSnapshot Before = Snapshot();
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(0x22)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(C->SetVariable(u"Setup", SetupVariableGuid, NV_BS_RT, {}), EFI_SECURITY_VIOLATION);  // deletion too
  EXPECT_EQ(SmmSet(u"StdDefaults", DefaultsVariableGuid, NV_BS, {1, 2, 3}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SmmSet(u"MeSetupStorage", {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}},
                   NV_BS_RT, {1}),
            EFI_SECURITY_VIOLATION);
  // A wrong password gets the same status as a refused write, and counts as one failure.
  EXPECT_EQ(C->SetVariable(u"$SETUPPASSWD", SetupPasswordGuid, BS, Utf16(u"wrong1")), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  // A protected name under another GUID is an ordinary variable.
  EXPECT_EQ(SmmSet(u"Setup", Other, NV_BS_RT, {1}), EFI_SUCCESS);

  // This is the second of the two installed passwords; either one opens the lock. The wrong entry
  // before it does not stand in the way, as the limit is three.
  EXPECT_EQ(C->SetVariable(u"$SETUPPASSWD", SetupPasswordGuid, BS, Utf16(u"user12")), PasswordAcceptedStatus);
  EXPECT_FALSE(SetupLockInForce());
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(0x22)), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"Setup", SetupVariableGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, SetupValue(0x22));
  // The entry names are never stored.
  EXPECT_EQ(Stored(u"$SETUPPASSWD", SetupPasswordGuid, &Data), EFI_NOT_FOUND);
}

TEST_F(SetupGuard, PasswordEntries) {
  InstallPasswords(u"admin1", u"user12");
  // Built with the same first password, so its first 40 bytes are that field as it is stored.
  // Entering them must fail, or knowing the stored bytes would be as good as knowing the password.
  const std::vector<uint8_t> Stored = hostboard::OruvexSetupWithPasswords(u"admin1", u"");
  // One trailing null is dropped before the length is judged. "admin1" is 12 bytes, or 14 with a
  // null; with two nulls it is 16, leaving 14, whose extra null equals the field's zero padding.
  // What remains must be 6 to 40 bytes: 4 is too short, and 42 (21 units) too long.
  struct Case {
    const char* What;
    std::vector<uint8_t> Entry;
    EFI_STATUS Expected;
  } Cases[] = {
      {"first field", Utf16(u"admin1"), PasswordAcceptedStatus},
      {"second field", Utf16(u"user12"), PasswordAcceptedStatus},
      {"with one terminating null", Utf16(u"admin1", true), PasswordAcceptedStatus},
      {"with two nulls (the second pads like the buffer)", Utf16(std::u16string(u"admin1\0", 7), true),
       PasswordAcceptedStatus},
      {"prefix", Utf16(u"admin"), EFI_SECURITY_VIOLATION},
      {"wrong case", Utf16(u"ADMIN1"), EFI_SECURITY_VIOLATION},
      {"four bytes", Utf16(u"ad"), EFI_SECURITY_VIOLATION},
      {"42 bytes", Utf16(u"admin1admin1admin1adm"), EFI_SECURITY_VIOLATION},
      {"scrambled form itself", std::vector<uint8_t>(Stored.begin(), Stored.begin() + 40), EFI_SECURITY_VIOLATION},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    // Each case is entered twice, so a wrong one leaves the count at 2. Without this reset the
    // next wrong case would pass the limit on its second entry and get EFI_ACCESS_DENIED.
    gState.Setup.PasswordFailureCount = 0;
    gState.Setup.SetupLockFlag = 0;
    EXPECT_EQ(EnterPassword(K.Entry), K.Expected);
    EXPECT_EQ(EnterPassword(K.Entry, u"$SETUPPASSWDANY"), K.Expected);
    // A wrong entry sets the lock even though the flag was 0 before it.
    EXPECT_EQ(gState.Setup.SetupLockFlag, K.Expected == PasswordAcceptedStatus ? 0 : 1);
  }
  // The longest password: 20 units fill the field.
  InstallPasswords(u"abcdefghijklmnopqrst", u"");
  // 40 bytes, then 42 with the null, which is dropped before the length check. The 42-byte case in
  // the table ends in a letter and is refused.
  EXPECT_EQ(EnterPassword(Utf16(u"abcdefghijklmnopqrst")), PasswordAcceptedStatus);
  EXPECT_EQ(EnterPassword(Utf16(u"abcdefghijklmnopqrst", true)), PasswordAcceptedStatus);
  // A two-unit password with one null is 4 bytes once the null is dropped, below the shortest
  // entry; padded to 6 bytes it matches.
  InstallPasswords(u"ab", u"");
  EXPECT_EQ(EnterPassword(Utf16(u"ab", true)), EFI_SECURITY_VIOLATION);
  // Dropping one null leaves six bytes. The loop ended with two failures and the entry above adds
  // another, so this passes only if the count was cleared in between.
  EXPECT_EQ(EnterPassword({'a', 0, 'b', 0, 0, 0, 0, 0}), PasswordAcceptedStatus);
}

// Every wrong entry counts, from the unlocked state too: three are answered, then every entry
// is refused, the right one too, until the next boot.
TEST_F(SetupGuard, FailedEntriesRunOut) {
  InstallPasswords(u"admin1", u"");
  // All three get the ordinary wrong-password answer; the third brings the count to
  // PASSWORD_FAILURE_LIMIT.
  for (int I = 0; I < 3; I++) EXPECT_EQ(EnterPassword(Utf16(u"nope12")), EFI_SECURITY_VIOLATION) << I;
  EXPECT_EQ(gState.Setup.PasswordFailureCount, PASSWORD_FAILURE_LIMIT);
  // The limit takes precedence over the comparison, so the right password gets EFI_ACCESS_DENIED
  // and the lock stays set.
  EXPECT_EQ(EnterPassword(Utf16(u"admin1")), EFI_ACCESS_DENIED);
  EXPECT_EQ(gState.Setup.SetupLockFlag, 1);
  // The password is non-volatile and survives the reboot; the failure count does not.
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_EQ(EnterPassword(Utf16(u"admin1")), PasswordAcceptedStatus);
  // From the locked state, three.
  gState.Setup.SetupLockFlag = 1;
  for (int I = 0; I < 3; I++) EXPECT_EQ(EnterPassword(Utf16(u"nope12")), EFI_SECURITY_VIOLATION) << I;
  EXPECT_EQ(EnterPassword(Utf16(u"admin1")), EFI_ACCESS_DENIED);
}

TEST_F(SetupGuard, NoPasswordInstalled) {
  // No "ORUVEXSetup" at all, then one with both fields zero.
  for (bool Stored : {false, true}) {
    SCOPED_TRACE(Stored);
    ASSERT_NO_FATAL_FAILURE(Restart());
    if (Stored) InstallPasswords(u"", u"");
    // With nothing to compare against, an entry gets EFI_NOT_READY instead of a mismatch, yet it
    // still sets the lock flag.
    EXPECT_EQ(EnterPassword(Utf16(u"anything")), EFI_NOT_READY);
    EXPECT_EQ(gState.Setup.SetupLockFlag, 1);
    EXPECT_EQ(EnterPassword(std::vector<uint8_t>(8, 0)), EFI_NOT_READY);
    // Six zero bytes are accepted where eight were not, and clear the lock again.
    EXPECT_EQ(EnterPassword(std::vector<uint8_t>(6, 0)), PasswordAcceptedStatus);
    EXPECT_EQ(gState.Setup.SetupLockFlag, 0);
    EXPECT_EQ(gState.Setup.PasswordFailureCount, 0);
  }
}

TEST_F(SetupGuard, ProbeAnswersWhileTheGuardIsOn) {
  // The probe names ignore both data and attributes: one byte or two, volatile or not, through
  // either entry, the answer is the same and nothing is stored.
  const StoreSnapshot Before = Snapshot();
  for (const char16_t* Name : {u"$SETADMINPASSWD", u"$SETUSERPASSWD"}) {
    EXPECT_EQ(C->SetVariable(Name, SetupPasswordGuid, BS, {1, 2}), PasswordAcceptedStatus);
    EXPECT_EQ(SmmSet(Name, SetupPasswordGuid, NV_BS_RT, {1}), PasswordAcceptedStatus);
  }
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
}

TEST_F(SetupGuard, MonotonicCounterCountsUpByOneWhileLocked) {
  // Stored before locking, since the filter measures a new value against the stored one.
  ASSERT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(0xFFFFFFFE)), EFI_SUCCESS);
  LockAndArm();
  const StoreSnapshot Before = Snapshot();
  // From 0xFFFFFFFE, 0 would be a step of two. The eight-byte value has the right low half,
  // 0xFFFFFFFF, but the length must be four.
  EXPECT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(0)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
            EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  EXPECT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(0xFFFFFFFF)), EFI_SUCCESS);
  // Leaves 0 stored, so 5 in the direct filter call that follows is not a step of one. The filter
  // answers EFI_WRITE_PROTECTED where the entries answered EFI_SECURITY_VIOLATION.
  EXPECT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(0)), EFI_SUCCESS);  // wraps
  // The filter's own status is never passed on.
  EXPECT_EQ(LockedWriteFilter(const_cast<CHAR16*>(u"MonotonicCounter"), const_cast<EFI_GUID*>(&MonotonicCounterGuid),
                              NV_BS_RT, 4, Le32(5).data()),
            EFI_WRITE_PROTECTED);
}

TEST_F(SetupGuard, LockedWriteFilter) {
  // The filter is called directly with no lock set: it judges the request alone, and whether a
  // lock is in force is decided outside it. The stored 7 makes 8 the next acceptable counter
  // value.
  ASSERT_EQ(SmmSet(u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(7)), EFI_SUCCESS);
  const EFI_GUID SaveGuid = SaveOruvexSetupGuid;
  // "SaveORUVEXSetup" passes once the write carries the time-based authentication attribute. The
  // counter's GUID is refused under another name, and under its own name a repeated 7 and a
  // three-byte 8 are refused too.
  struct Case {
    const char16_t* Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    EFI_STATUS Expected;
  } Cases[] = {
      {u"Plain", Other, NV_BS_RT, {1}, EFI_SUCCESS},
      {u"SaveORUVEXSetup", SaveGuid, NV_BS_RT, {1}, EFI_WRITE_PROTECTED},  // kept by the emergency rebuild
      {u"SaveORUVEXSetup", SaveGuid, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {1}, EFI_SUCCESS},
      {u"AnyName", MonotonicCounterGuid, NV_BS_RT, {1}, EFI_WRITE_PROTECTED},  // internal GUID
      {u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, {1}, EFI_SUCCESS},
      {u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT, {1}, EFI_SUCCESS},
      {u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(8), EFI_SUCCESS},
      {u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, Le32(7), EFI_WRITE_PROTECTED},
      {u"MonotonicCounter", MonotonicCounterGuid, NV_BS_RT, {8, 0, 0}, EFI_WRITE_PROTECTED},
  };
  for (const Case& K : Cases) {
    // Narrows each char16_t to a char for the trace text, which loses nothing because the names
    // are ASCII.
    SCOPED_TRACE(std::string(K.Name, K.Name + std::char_traits<char16_t>::length(K.Name)));
    std::u16string N = K.Name;
    EFI_GUID G = K.Guid;
    std::vector<uint8_t> D = K.Data;
    EXPECT_EQ(LockedWriteFilter(reinterpret_cast<CHAR16*>(N.data()), &G, K.Attributes, D.size(), D.data()), K.Expected);
  }
}

TEST_F(SetupGuard, LockedWritesThroughTheEntries) {
  LockAndArm();
  const StoreSnapshot Before = Snapshot();
  EXPECT_EQ(SmmSet(u"SaveORUVEXSetup", SaveOruvexSetupGuid, NV_BS_RT, {1}), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  // A signed write of the same variable is left to the authentication check.
  EFI_STATUS Signed =
      SmmSet(u"SaveORUVEXSetup", SaveOruvexSetupGuid, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {1});
  // The status of the signed write is not pinned down, since it comes from the authentication
  // check; what matters is that the lock did not refuse it.
  EXPECT_NE(Signed, EFI_SECURITY_VIOLATION);
  // A variable outside the protected set still takes writes with the lock in force.
  EXPECT_EQ(C->SetVariable(u"Plain", Other, BS_RT, {1}), EFI_SUCCESS);
}

TEST_F(SetupGuard, PublishedControlBlock) {
  // Start-up's own writes already published it.
  LockAndArm();
  // This points at the block the driver consults on later writes, not at a copy, so the changes
  // made through it below take effect at once.
  auto* Block = static_cast<SetupLockControlBlock*>(P->SmmConfigurationTable(SetupLockControlGuid));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Enable, 1);
  EXPECT_EQ(Block->Bypass, 0);
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(1)), EFI_SECURITY_VIOLATION);
  // Other SMM code lifts the lock through the block, without touching the lock flag.
  Block->Bypass = 1;
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(1)), EFI_SUCCESS);
  // The flag is still 1, so it was the block's Bypass that let the write through. Setting Bypass
  // back to 0 restores the refusal, and clearing Enable lifts it once more.
  EXPECT_EQ(gState.Setup.SetupLockFlag, 1);
  Block->Bypass = 0;
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(2)), EFI_SECURITY_VIOLATION);
  Block->Enable = 0;
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, SetupValue(2)), EFI_SUCCESS);
  // Published once.
  size_t Installs = 0;
  // Each comparison adds 0 or 1, giving the number of installations recorded since start-up, with
  // the writes above included.
  for (const PlatformCall& K : P->Calls) Installs += K.Name == "SmmInstallConfigurationTable";
  EXPECT_EQ(Installs, 1u);
}

TEST_F(SetupGuard, PublishingIsRetriedAfterAFailure) {
  // The failing call is named by its function and GUID, so only the installation of this table
  // fails.
  const std::string Key = "SmmInstallConfigurationTable(" + GuidName(SetupLockControlGuid) + ")";
  // Done by hand instead of through Restart, because the failure has to be in place between
  // Prepare and Boot.
  TearDown();
  P = std::make_unique<HostPlatform>();
  P->Prepare();
  P->FailCalls[Key] = EFI_OUT_OF_RESOURCES;
  ASSERT_EQ(P->Boot(), EFI_SUCCESS);  // start-up writes meet the failure; nothing reported
  // The client and the protocol pointer belonged to the old platform and must be taken again from
  // the new one.
  C = std::make_unique<VariableClient>(*P);
  Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  // The write succeeds although the block still cannot be published. Once the failure is lifted,
  // the next write publishes it without a reboot.
  EXPECT_EQ(SmmSet(u"Plain", Other, BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(P->SmmConfigurationTable(SetupLockControlGuid), nullptr);
  P->FailCalls.clear();
  EXPECT_EQ(SmmSet(u"Plain", Other, BS, {2}), EFI_SUCCESS);
  EXPECT_NE(P->SmmConfigurationTable(SetupLockControlGuid), nullptr);
}

}  // namespace
}  // namespace boardtest
