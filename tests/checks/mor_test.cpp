// The memory-overwrite-request lock, row by row of its state table, and the ready-to-lock step.
#include "fixture.h"

namespace {

// Drives CheckMorLockWrite with writes to the lock variable and to the control variable, and
// watches both its answer and what reaches the fake store. EFI_UNSUPPORTED means that the check
// leaves the write to the normal path, so nothing is stored here; EFI_SUCCESS means that it stored
// the new lock value itself through InternalWrite. The MorLock fixture starts each test after
// ready-to-lock, with the lock open. The last tests use the plain ChecksTest fixture, because they
// observe the ready-to-lock step itself.
const char16_t* kLock = u"MemoryOverwriteRequestControlLock";
const char16_t* kControl = u"MemoryOverwriteRequestControl";

class MorLock : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    StartPolicyEngine();
    ReadyToLock();
    // Ready-to-lock has just written both variables itself. Dropping those records lets a test
    // assert that its own requests caused no internal write.
    World.WriteLog.clear();
  }
  // Attributes 7 are non-volatile, boot and runtime access together. Empty Data is sent as size 0
  // with a null pointer, which is the form of a delete.
  EFI_STATUS WriteLock(std::vector<UINT8> Data, UINT32 Attributes = 7) {
    return CheckMorLockWrite(kLock, &MemoryOverwriteRequestControlLockGuid, Attributes, Data.size(),
                             Data.empty() ? nullptr : Data.data());
  }
  // Eight bytes make the request a key rather than a plain lock value of one byte.
  EFI_STATUS WriteKey(UINT64 Key) {
    std::vector<UINT8> d(8);
    std::memcpy(d.data(), &Key, 8);
    return WriteLock(d);
  }
  EFI_STATUS WriteControl(std::vector<UINT8> Data, UINT32 Attributes = 7) {
    return CheckMorLockWrite(kControl, &MemoryOverwriteControlDataGuid, Attributes, Data.size(),
                             Data.empty() ? nullptr : Data.data());
  }
  // An absent variable gives an empty vector, which differs from the stored unlocked value of one
  // byte 0.
  std::vector<UINT8> StoredLock() {
    const FakeVariable* v = World.Find(MemoryOverwriteRequestControlLockGuid, kLock);
    return v == nullptr ? std::vector<UINT8>{} : v->Data;
  }
  // Probes with a valid value, so that a refusal can only come from the lock. The check never
  // stores this variable itself, so the probe leaves the world as it was.
  bool ControlWritable() { return WriteControl({1}) == EFI_UNSUPPORTED; }
};

TEST(MorLockInactive, EverythingPassesBeforeReadyToLock) {
  // This test has no fixture, and gState is global, so it has to clear what an earlier test may
  // have left. Both requests below would be refused once the lock is active: the first for its
  // value 0x02, the second as a delete.
  ResetDriverState();
  UINT8 v = 0x02;
  EXPECT_EQ(CheckMorLockWrite(u"MemoryOverwriteRequestControl", &MemoryOverwriteControlDataGuid, 7, 1, &v),
            EFI_UNSUPPORTED);
  EXPECT_EQ(CheckMorLockWrite(u"MemoryOverwriteRequestControlLock", &MemoryOverwriteRequestControlLockGuid, 0, 0,
                              nullptr),
            EFI_UNSUPPORTED);
}

// The three flags and the policy lock are all set once the notification has returned;
// ReadyToLockOrder checks what they are while it is still writing.
TEST_F(MorLock, ReadyToLockResetsTheLockAndCreatesTheRequest) {
  EXPECT_EQ(StoredLock(), Bytes({0}));
  const FakeVariable* control = World.Find(MemoryOverwriteControlDataGuid, kControl);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->Data, Bytes({0}));
  EXPECT_EQ(control->Attributes, 7u);
  EXPECT_TRUE(gState.Flags.ReadyToLockFlag);
  EXPECT_TRUE(gState.Flags.MorLockActive);
  EXPECT_TRUE(gState.Flags.CheckLockFlag);
  EXPECT_TRUE(gState.Checks.PolicyLocked);
}

// A value passes only as one byte with attributes 7, and only as 0x00, 0x01 or 0x11. So 0x10 is
// refused although 0x11 is accepted, and an empty write is refused instead of deleting the
// variable.
TEST_F(MorLock, ControlValues) {
  const struct {
    std::vector<UINT8> Value;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } cases[] = {
      {{0x00}, 7, EFI_UNSUPPORTED},        {{0x01}, 7, EFI_UNSUPPORTED},        {{0x11}, 7, EFI_UNSUPPORTED},
      {{0x02}, 7, EFI_INVALID_PARAMETER},  {{0x10}, 7, EFI_INVALID_PARAMETER},  {{0x12}, 7, EFI_INVALID_PARAMETER},
      {{0x01}, 3, EFI_INVALID_PARAMETER},  {{0x01, 0}, 7, EFI_INVALID_PARAMETER}, {{}, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // The -1 keeps the empty value apart from a byte 0 in the trace, and makes the expression an
    // int, so the byte prints as a number and not as a character.
    SCOPED_TRACE(testing::Message() << (c.Value.empty() ? -1 : c.Value[0]) << " attr " << c.Attributes);
    EXPECT_STATUS(c.Expected, WriteControl(c.Value, c.Attributes));
  }
  EXPECT_TRUE(World.WriteLog.empty());
}

TEST_F(MorLock, StateTable) {
  // Unlocked, one byte 0: stays unlocked, the normal write stores it.
  EXPECT_STATUS(EFI_UNSUPPORTED, WriteLock({0}));
  EXPECT_TRUE(ControlWritable());

  // Unlocked, one byte 1: locked without key, value 1.
  EXPECT_STATUS(EFI_SUCCESS, WriteLock({1}));
  EXPECT_EQ(StoredLock(), Bytes({1}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({1}));
  // Locked without key: every write is denied and nothing changes.
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteLock({0}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteLock({1}));
  // A lock set without a key has nothing a key could match, so the eight-byte form does not open
  // it either.
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteKey(0));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteKey(0x1122334455667788));
  // A delete gets its own status even while locked: the check for it comes before the one that
  // answers EFI_ACCESS_DENIED.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, WriteLock({}, 0));
  EXPECT_EQ(StoredLock(), Bytes({1}));
}

TEST_F(MorLock, KeyedLockAndUnlock) {
  const UINT64 K = 0x0123456789ABCDEF;
  EXPECT_STATUS(EFI_SUCCESS, WriteKey(K));
  EXPECT_EQ(StoredLock(), Bytes({2}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({1}));
  // One-byte writes are refused without using up the key, which is why the right key still opens
  // the lock below. Only a wrong key does that, as WrongKeySpendsTheKey shows.
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteLock({0}));  // one byte while locked with key
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteLock({1}));
  EXPECT_EQ(StoredLock(), Bytes({2}));
  EXPECT_STATUS(EFI_SUCCESS, WriteKey(K));
  EXPECT_EQ(StoredLock(), Bytes({0}));
  // The key is wiped on unlock, so the next lock starts without it.
  EXPECT_EQ(gState.Checks.MorLockKey, 0u);
  EXPECT_TRUE(ControlWritable());
  // And it can be locked again.
  EXPECT_STATUS(EFI_SUCCESS, WriteLock({1}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({1}));
}

TEST_F(MorLock, WrongKeySpendsTheKey) {
  const UINT64 K = 0xAAAA, L = 0xBBBB;
  ASSERT_EQ(WriteKey(K), EFI_SUCCESS);
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteKey(L));
  // The stored byte stays 2, so a reader of the variable cannot tell that the key is spent and
  // that even the right one is now refused.
  EXPECT_EQ(StoredLock(), Bytes({2}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteKey(K));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({1}));
}

TEST_F(MorLock, AllZeroKeyCanNeverUnlock) {
  ASSERT_EQ(WriteKey(0), EFI_SUCCESS);
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteKey(0));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({0}));
}

TEST_F(MorLock, LockVariableShape) {
  UINT8 one = 1;
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                CheckMorLockWrite(kLock, &MemoryOverwriteRequestControlLockGuid, 7, 1, nullptr));
  // Attributes 0 count as a delete even with a byte of data, and so does size 0 with attributes 7
  // on the next line. Both are answered before size and value are judged.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, CheckMorLockWrite(kLock, &MemoryOverwriteRequestControlLockGuid, 0, 1, &one));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, WriteLock({}, 7));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, WriteLock({1, 0, 0, 0}));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, WriteLock({1}, 3));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, WriteLock({2}));
  EXPECT_TRUE(World.WriteLog.empty());
  // Other names and GUIDs are not this lock's business.
  EXPECT_STATUS(EFI_UNSUPPORTED, CheckMorLockWrite(kLock, &MemoryOverwriteControlDataGuid, 0, 0, nullptr));
  EXPECT_STATUS(EFI_UNSUPPORTED, CheckMorLockWrite(u"Other", &MemoryOverwriteRequestControlLockGuid, 0, 0, nullptr));
}

TEST_F(MorLock, DeleteIsWriteProtectedInEveryState) {
  EXPECT_STATUS(EFI_WRITE_PROTECTED, WriteLock({}, 0));
  ASSERT_EQ(WriteKey(5), EFI_SUCCESS);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, WriteLock({}, 0));
  // The wrong key moves the lock into its third state, locked with a spent key, so the last delete
  // meets a state the first two did not.
  ASSERT_EQ(WriteKey(6), EFI_ACCESS_DENIED);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, WriteLock({}, 0));
}

// Locking and unlocking both write first and change the driver state afterwards. In the other
// order a failed write would leave the stored byte and the state in memory disagreeing.
TEST_F(MorLock, StateChangesOnlyAfterTheWriteSucceeded) {
  const UINT64 K = 77;
  World.WriteResult = EFI_DEVICE_ERROR;
  EXPECT_STATUS(EFI_DEVICE_ERROR, WriteKey(K));
  EXPECT_TRUE(ControlWritable());
  EXPECT_STATUS(EFI_DEVICE_ERROR, WriteLock({1}));
  EXPECT_TRUE(ControlWritable());

  World.WriteResult = EFI_SUCCESS;
  ASSERT_EQ(WriteKey(K), EFI_SUCCESS);
  World.WriteResult = EFI_OUT_OF_RESOURCES;
  // A failed unlock must not count as a wrong key. The same key works again as soon as the store
  // does.
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, WriteKey(K));
  EXPECT_STATUS(EFI_ACCESS_DENIED, WriteControl({1}));  // still locked, key kept
  World.WriteResult = EFI_SUCCESS;
  EXPECT_STATUS(EFI_SUCCESS, WriteKey(K));
  EXPECT_TRUE(ControlWritable());
}

TEST_F(MorLock, RebootUnlocks) {
  ASSERT_EQ(WriteKey(9), EFI_SUCCESS);
  ASSERT_EQ(StoredLock(), Bytes({2}));
  // A value other than the 0 that ready-to-lock would create, so the check below can tell a kept
  // variable from a new one.
  World.Put(MemoryOverwriteControlDataGuid, kControl, 7, {0x11});
  Reset();  // a reboot: driver state goes, the variables stay
  EXPECT_TRUE(ControlWritable());  // inactive before ready-to-lock
  StartPolicyEngine();
  ReadyToLock();
  // The 2 left from before the reboot is overwritten. The key lived only in driver state, so
  // nothing could have matched it any more.
  EXPECT_EQ(StoredLock(), Bytes({0}));
  EXPECT_EQ(World.Find(MemoryOverwriteControlDataGuid, kControl)->Data, Bytes({0x11}));  // kept
  EXPECT_TRUE(ControlWritable());
}

// The flags as the internal writes of ready-to-lock see them.
struct FlagsAtWrite {
  bool ReadyToLock, MorActive, CheckLock, PolicyLocked;
};
// Global because the write callback is a plain function pointer with no room for a context.
std::vector<FlagsAtWrite> gFlagsAtWrite;
EFI_STATUS FlagRecordingWrite(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                              const UINT8* Data) {
  gFlagsAtWrite.push_back({gState.Flags.ReadyToLockFlag, gState.Flags.MorLockActive, gState.Flags.CheckLockFlag,
                           gState.Checks.PolicyLocked});
  return FakeInternalWrite(Name, Guid, Attributes, DataSize, Data);
}

TEST_F(ChecksTest, ReadyToLockOrder) {
  StartPolicyEngine();
  // Set after SetUp, whose Reset installs the ordinary write and would undo this. The wrapper
  // still passes on to that write, so the log and the store fill as usual.
  gState.Checks.InternalWrite = FlagRecordingWrite;
  gFlagsAtWrite.clear();
  ReadyToLock();
  ASSERT_EQ(World.WriteLog, (std::vector<std::u16string>{kLock, kControl}));
  for (const FlagsAtWrite& f : gFlagsAtWrite) {
    EXPECT_TRUE(f.ReadyToLock);
    // The lock becomes active, and the policy locked, only after both variables are written. The
    // writes themselves thus run while MorLockActive is still off.
    EXPECT_FALSE(f.MorActive);
    EXPECT_FALSE(f.CheckLock);
    EXPECT_FALSE(f.PolicyLocked);
  }
  // A second notification changes nothing.
  ASSERT_EQ(CheckMorLockWrite(kLock, &MemoryOverwriteRequestControlLockGuid, 7, 1, "\x01"), EFI_SUCCESS);
  // The lock was set to 1 just before. Had the notification run its steps again, the stored byte
  // would be back at 0.
  ReadyToLock();
  EXPECT_EQ(World.Find(MemoryOverwriteRequestControlLockGuid, kLock)->Data, Bytes({1}));
}

TEST_F(ChecksTest, ReadyToLockCreatesTheRequestOnlyWhenAbsent) {
  // Only EFI_NOT_FOUND may lead to creation. With another error the variable may exist, and
  // creating it would overwrite a request that is still pending.
  World.ReadFailures[kControl] = EFI_DEVICE_ERROR;
  ReadyToLock();
  EXPECT_EQ(World.Find(MemoryOverwriteControlDataGuid, kControl), nullptr);
  EXPECT_EQ(World.WriteLog, (std::vector<std::u16string>{kLock}));
}

}  // namespace
