// The variable policy engine: entry validation, matching, lock types, the store and LockVariable.
#include <random>

#include "fixture.h"

namespace {

// Exercises the policy engine through its own functions: RegisterPolicy adds entries to the store,
// ValidatePolicyWrite judges a write against the best matching entry, and DumpPolicies returns the
// stored bytes. The engine only judges, so a variable that should exist has to be put into World
// by the test. The status tells which rule decided: EFI_INVALID_PARAMETER for size or attributes,
// EFI_WRITE_PROTECTED for a lock, and EFI_SUCCESS when nothing objects or no entry matches.
// InitVariablePolicy must come first, which SetUp does, and again after each Reset.
const EFI_GUID kNs = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kNs in the first field only. kNs itself equals the default Namespace of
// PolicyBuilder, so the entries from Named apply to it.
const EFI_GUID kOther = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class Policy : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    StartPolicyEngine();
  }
  PolicyBuilder Named(const std::u16string& Name, UINT8 Lock = POLICY_LOCK_NOW) {
    PolicyBuilder b;
    b.Name = Name;
    b.LockType = Lock;
    return b;
  }
  EFI_STATUS Write(const char16_t* Name, UINT32 Attributes = 7, UINTN Size = 4, const EFI_GUID* Guid = &kNs) {
    // One byte more than Size, so the data pointer is not null even for size 0.
    std::vector<UINT8> data(Size + 1, 0);
    return ValidatePolicyWrite(Name, Guid, Attributes, Size, data.data());
  }
};

TEST_F(Policy, NothingWorksBeforeInitialisation) {
  // Undoes the start made by SetUp.
  Reset();
  // Starts as TRUE to show that the FALSE below was really written. This query is the one call
  // here that succeeds without the engine.
  BOOLEAN enabled = TRUE;
  UINT32 size = 0;
  EXPECT_STATUS(EFI_NOT_READY, DisablePolicy());
  EXPECT_STATUS(EFI_SUCCESS, IsPolicyEnabled(&enabled));
  EXPECT_EQ(enabled, FALSE);
  EXPECT_STATUS(EFI_NOT_READY, Register(Named(u"Var").Build()));
  EXPECT_STATUS(EFI_NOT_READY, DumpPolicies(nullptr, &size));
  EXPECT_STATUS(EFI_NOT_READY, LockPolicy());
  EXPECT_STATUS(EFI_NOT_READY, ValidatePolicyWrite(u"Var", &kNs, 7, 1, "x"));
  EXPECT_STATUS(EFI_NOT_READY, LockVariable(u"Var", &kNs));
}

TEST_F(Policy, InitialisationRegistersTheCheckHandlerOnce) {
  EXPECT_EQ(gState.Checks.HandlerCount, 1u);
  EXPECT_EQ(gState.Checks.HandlerTable[0], &ValidatePolicyWrite);
  // A second initialisation is accepted but must not add the handler again, or each write would be
  // judged twice.
  EXPECT_STATUS(EFI_SUCCESS, InitVariablePolicy(FakeGetVariable));
  EXPECT_EQ(gState.Checks.HandlerCount, 1u);
  BOOLEAN enabled = FALSE;
  EXPECT_STATUS(EFI_SUCCESS, IsPolicyEnabled(&enabled));
  EXPECT_EQ(enabled, TRUE);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, IsPolicyEnabled(nullptr));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, DisablePolicy());
  // Asked twice to show that a refused attempt changes nothing for the next one.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, DisablePolicy());
  EXPECT_EQ(gVariablePolicyInterface.Revision, 0x10000u);
}

TEST_F(Policy, EntryValidation) {
  auto withSize = [](std::vector<UINT8> e, UINT16 size) {
    std::memcpy(&e[4], &size, 2);
    return e;
  };
  PolicyBuilder named = Named(u"Var");
  std::vector<UINT8> good = named.Build();
  // One byte short of the 44-byte header. The name offset equals the size, as in a nameless entry.
  std::vector<UINT8> shortEntry(43, 0);
  std::memcpy(&shortEntry[0], &VARIABLE_POLICY_ENTRY_REVISION, 4);
  shortEntry[4] = 43;
  shortEntry[6] = 43;
  std::vector<UINT8> v2 = good;
  v2[2] = 2;  // Version 0x20000
  PolicyBuilder zeroMax = named;
  zeroMax.MaxSize = 0;
  std::vector<UINT8> lock4 = good;
  lock4[40] = 4;
  std::vector<UINT8> earlyNull = Named(u"Va").Build();
  earlyNull[44 + 2] = 0;  // "Va" becomes "V", null, then the real null
  std::vector<UINT8> nullNotLast = good;
  // "Var" takes 52 bytes. The two extra bytes make it 54, so the first null is no longer at the
  // end.
  nullNotLast.push_back(0);
  nullNotLast.push_back(0);
  nullNotLast = withSize(nullNotLast, (UINT16)nullNotLast.size());  // two nulls at the end
  std::vector<UINT8> unterminated = good;
  // Overwrites the low byte of the final null, which turns it into a character.
  unterminated[unterminated.size() - 2] = 'x';
  std::vector<UINT8> oddName = good;
  oddName.push_back(0);
  oddName = withSize(oddName, (UINT16)oddName.size());
  std::vector<UINT8> wrongOffset = good;
  // 46 points at the second character of the name; without a state block the name must start at
  // 44.
  wrongOffset[6] = 46;
  PolicyBuilder hashes255 = Named(std::u16string(255, u'#'));
  PolicyBuilder hashes256 = Named(std::u16string(256, u'#'));
  PolicyBuilder nameless = Named(u"");
  // No name at all: offset and size are both 44. The empty name below still has its null and takes
  // 46 bytes; both forms are valid.
  nameless.HasName = false;
  PolicyBuilder emptyName = Named(u"");

  PolicyBuilder state = Named(u"Locked", POLICY_LOCK_ON_VAR_STATE);
  state.StateName = u"Ctl";
  std::vector<UINT8> stateGood = state.Build();
  std::vector<UINT8> stateRunsOff = state.Build();
  // Cut the entry inside the state name: its null never comes.
  stateRunsOff.resize(62 + 4);
  // The 66 bytes keep "Ct" and no null, and the offset now claims 255. A search for the null
  // bounded only by the name offset would run past the entry.
  stateRunsOff[6] = 0xFF;
  stateRunsOff = withSize(stateRunsOff, (UINT16)stateRunsOff.size());
  // Ends exactly at 62, where the state name should begin, so there is no room even for its null.
  std::vector<UINT8> stateNoRoom(62, 0);
  std::memcpy(stateNoRoom.data(), stateGood.data(), 44);
  stateNoRoom = withSize(stateNoRoom, 62);
  stateNoRoom[6] = 62;
  std::vector<UINT8> stateOffsetWrong = stateGood;
  // In this entry 44 is the start of the state GUID. The name really starts at 70, behind "Ctl"
  // and its null.
  stateOffsetWrong[6] = 44;
  PolicyBuilder stateNameless = state;
  stateNameless.HasName = false;

  const struct {
    const char* Why;
    std::vector<UINT8> Entry;
    EFI_STATUS Expected;
  } cases[] = {
      {"good", good, EFI_SUCCESS},
      {"size 43", shortEntry, EFI_INVALID_PARAMETER},
      {"version 0x20000", v2, EFI_INVALID_PARAMETER},
      {"MaxSize 0", zeroMax.Build(), EFI_INVALID_PARAMETER},
      {"lock type 4", lock4, EFI_INVALID_PARAMETER},
      {"null inside the name", earlyNull, EFI_INVALID_PARAMETER},
      {"null not the last two bytes", nullNotLast, EFI_INVALID_PARAMETER},
      {"no null", unterminated, EFI_INVALID_PARAMETER},
      {"odd name bytes", oddName, EFI_INVALID_PARAMETER},
      {"name offset not 44", wrongOffset, EFI_INVALID_PARAMETER},
      {"255 wildcards", hashes255.Build(), EFI_SUCCESS},
      {"256 wildcards", hashes256.Build(), EFI_INVALID_PARAMETER},
      {"nameless", nameless.Build(), EFI_SUCCESS},
      {"empty name", emptyName.Build(), EFI_SUCCESS},
      {"lock on state", stateGood, EFI_SUCCESS},
      {"state name runs off the entry", stateRunsOff, EFI_INVALID_PARAMETER},
      {"no room for a state name", stateNoRoom, EFI_INVALID_PARAMETER},
      {"name offset not past the state name", stateOffsetWrong, EFI_INVALID_PARAMETER},
      {"lock on state, nameless", stateNameless.Build(), EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // A fresh engine for each case: the count is then 0 or 1, and a name used by an earlier case
    // is no duplicate.
    Reset();
    StartPolicyEngine();
    // Exactly the entry's bytes, so ASan sees any read past its end.
    std::vector<UINT8> exact(c.Entry);
    EXPECT_STATUS(c.Expected, Register(exact));
    EXPECT_EQ(gState.Checks.PolicyCount, c.Expected == EFI_SUCCESS ? 1u : 0u);
  }
  EXPECT_STATUS(EFI_INVALID_PARAMETER, RegisterPolicy(nullptr));
}

// Each '#' stands for exactly one hex digit in either case. So "Var1" is too short, "Var123" too
// long, 'G' is no digit, and a literal '#' in the written name is none either. The other
// characters compare case-sensitively, as "var00" shows. EFI_SUCCESS here means that no entry
// matched.
TEST_F(Policy, WildcardsMatchOneHexDigitEach) {
  ASSERT_EQ(Register(Named(u"Var##").Build()), EFI_SUCCESS);
  const struct {
    const char16_t* Name;
    EFI_STATUS Expected;
  } cases[] = {
      {u"VarA0", EFI_WRITE_PROTECTED}, {u"Var1f", EFI_WRITE_PROTECTED}, {u"Var1", EFI_SUCCESS},
      {u"Var1G", EFI_SUCCESS},         {u"Var123", EFI_SUCCESS},        {u"Var##", EFI_SUCCESS},
      {u"var00", EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
    EXPECT_STATUS(c.Expected, Write(c.Name));
  }
  EXPECT_STATUS(EFI_SUCCESS, Write(u"VarA0", 7, 4, &kOther));
}

TEST_F(Policy, BestMatchByPriorityThenOrder) {
  // Lock types tell which entry judged the write.
  PolicyBuilder wide = Named(u"Var##", POLICY_LOCK_NOW);
  PolicyBuilder narrow = Named(u"Var#0", POLICY_LOCK_NONE);
  // Each of the three entries gives another status for a write of 4 bytes: wide is
  // write-protected, narrow refuses the size, and exact lets it pass.
  narrow.MaxSize = 2;  // refuses 4 bytes
  PolicyBuilder exact = Named(u"VarA0", POLICY_LOCK_NONE);
  ASSERT_EQ(Register(wide.Build()), EFI_SUCCESS);
  ASSERT_EQ(Register(narrow.Build()), EFI_SUCCESS);
  // Fewer wildcards win, although Var## was registered first. Order counts only between equals.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Write(u"VarA0"));  // Var#0 beats Var##
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"VarA1"));    // only Var## matches
  ASSERT_EQ(Register(exact.Build()), EFI_SUCCESS);
  EXPECT_STATUS(EFI_SUCCESS, Write(u"VarA0"));  // the exact one

  // Equal priority: the earlier registered wins.
  Reset();
  StartPolicyEngine();
  PolicyBuilder first = Named(u"X#", POLICY_LOCK_NOW);
  PolicyBuilder second = Named(u"X#", POLICY_LOCK_NONE);
  ASSERT_EQ(Register(first.Build()), EFI_SUCCESS);
  ASSERT_EQ(Register(second.Build()), EFI_SUCCESS);  // identical wildcard names may both exist
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"X1"));
}

TEST_F(Policy, NamelessPolicyCoversTheRestOfItsGuid) {
  PolicyBuilder all = Named(u"", POLICY_LOCK_NOW);
  all.HasName = false;
  ASSERT_EQ(Register(all.Build()), EFI_SUCCESS);
  // The duplicate rule does not cover nameless entries, just as it does not cover wildcard names.
  ASSERT_EQ(Register(all.Build()), EFI_SUCCESS);  // two nameless policies for one GUID
  ASSERT_EQ(Register(Named(u"Open", POLICY_LOCK_NONE).Build()), EFI_SUCCESS);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Anything"));
  // An entry with a name goes before the nameless one, even when it was registered later.
  EXPECT_STATUS(EFI_SUCCESS, Write(u"Open"));
  EXPECT_STATUS(EFI_SUCCESS, Write(u"Anything", 7, 4, &kOther));
}

TEST_F(Policy, SizeAndAttributeRules) {
  PolicyBuilder b = Named(u"Sized", POLICY_LOCK_NONE);
  // Neither the size limits nor the attribute rules apply to a delete. That is why size 0 passes
  // below the minimum of 4, and why 0x07 with size 0 passes although it carries the forbidden bit.
  b.MinSize = 4;
  b.MaxSize = 8;
  b.Required = EFI_VARIABLE_NON_VOLATILE;
  b.Forbidden = EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Register(b.Build()), EFI_SUCCESS);
  const struct {
    UINT32 Attributes;
    UINTN Size;
    EFI_STATUS Expected;
  } cases[] = {
      {0x03, 2, EFI_INVALID_PARAMETER}, {0x03, 4, EFI_SUCCESS},  {0x03, 8, EFI_SUCCESS},
      {0x03, 9, EFI_INVALID_PARAMETER}, {0x02, 4, EFI_INVALID_PARAMETER},  // lacks NV
      {0x07, 4, EFI_INVALID_PARAMETER},                                     // carries RT
      {0x00, 0, EFI_SUCCESS},                                               // delete
      {0x07, 0, EFI_SUCCESS},                                               // also a delete
      {0x43, 0, EFI_INVALID_PARAMETER},                                     // an empty append is no delete
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Attributes << "/" << c.Size);
    EXPECT_STATUS(c.Expected, Write(u"Sized", c.Attributes, c.Size));
  }
}

TEST_F(Policy, LockOnCreate) {
  ASSERT_EQ(Register(Named(u"Once", POLICY_LOCK_ON_CREATE).Build()), EFI_SUCCESS);
  EXPECT_STATUS(EFI_SUCCESS, Write(u"Once"));
  // The engine let the write pass but stored nothing, so the test creates the variable itself.
  World.Put(kNs, u"Once", 7, Bytes({1, 2, 3, 4}));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Once"));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Once", 0, 0));  // a delete too
  // For this one the reader answers EFI_SUCCESS with size 0 instead of EFI_BUFFER_TOO_SMALL. Both
  // have to count as existing.
  World.Put(kNs, u"Once", 7, {});                           // a variable of no bytes exists as well
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Once"));
}

TEST_F(Policy, LockOnVariableState) {
  const EFI_GUID ctlGuid = {0xC0C0C0C0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  PolicyBuilder b = Named(u"Guarded", POLICY_LOCK_ON_VAR_STATE);
  b.StateNamespace = ctlGuid;
  b.StateName = u"Ctl";
  b.StateValue = 0x5A;
  ASSERT_EQ(Register(b.Build()), EFI_SUCCESS);
  // The lock closes only for a variable of exactly one byte that equals StateValue. An absent one,
  // another size or another value leaves it open. Any other read error refuses the write with
  // EFI_ABORTED, because the state is then unknown.
  const struct {
    const char* Why;
    bool Present;
    std::vector<UINT8> Value;
    EFI_STATUS ReadFailure;
    EFI_STATUS Expected;
  } cases[] = {
      {"absent", false, {}, EFI_SUCCESS, EFI_SUCCESS},
      {"the locking value", true, {0x5A}, EFI_SUCCESS, EFI_WRITE_PROTECTED},
      {"another value", true, {0x00}, EFI_SUCCESS, EFI_SUCCESS},
      {"two bytes", true, {0x5A, 0x5A}, EFI_SUCCESS, EFI_SUCCESS},
      {"no bytes", true, {}, EFI_SUCCESS, EFI_SUCCESS},
      {"unreadable", true, {0x5A}, EFI_DEVICE_ERROR, EFI_ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // Only the fake variables are cleared; the registered entry stays for all cases.
    World.Vars.clear();
    World.ReadFailures.clear();
    if (c.Present) World.Put(ctlGuid, u"Ctl", 7, c.Value);
    if (c.ReadFailure != EFI_SUCCESS) World.ReadFailures[u"Ctl"] = c.ReadFailure;
    EXPECT_STATUS(c.Expected, Write(u"Guarded"));
    // Unlike the size and attribute rules, the lock also holds for a delete.
    EXPECT_STATUS(c.Expected, Write(u"Guarded", 0, 0));
  }
}

TEST_F(Policy, LongStateNameBehindAnotherEntry) {
  PolicyBuilder state = Named(u"G", POLICY_LOCK_ON_VAR_STATE);
  state.StateName = std::u16string(200, u'c');  // longer than the short-name buffer
  state.StateValue = 1;
  state.Namespace = kOther;
  // Registered first so that the tested entry does not start at offset 0 of the store. "Pad" takes
  // 52 bytes, so the state name begins at 52 + 62 = 114, and an offset taken from the start of the
  // store would miss it.
  ASSERT_EQ(Register(Named(u"Pad", POLICY_LOCK_NONE).Build()), EFI_SUCCESS);
  ASSERT_EQ(Register(state.Build()), EFI_SUCCESS);
  // The builder's StateNamespace was left at its default, so the state variable is looked up under
  // that same GUID.
  World.Put(EFI_GUID{}, std::u16string(200, u'c'), 7, {1});
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"G", 7, 4, &kOther));
}

TEST_F(Policy, DuplicatesAndTheLock) {
  ASSERT_EQ(Register(Named(u"Dup").Build()), EFI_SUCCESS);
  // Another lock type makes no difference: GUID and exact name alone decide what a duplicate is,
  // so a registered policy cannot be replaced by a weaker one.
  EXPECT_STATUS(EFI_ALREADY_STARTED, Register(Named(u"Dup", POLICY_LOCK_NONE).Build()));
  PolicyBuilder otherGuid = Named(u"Dup");
  otherGuid.Namespace = kOther;
  EXPECT_STATUS(EFI_SUCCESS, Register(otherGuid.Build()));
  EXPECT_STATUS(EFI_SUCCESS, Register(Named(u"Du#").Build()));  // a wildcard name is no duplicate
  EXPECT_STATUS(EFI_SUCCESS, LockPolicy());
  EXPECT_STATUS(EFI_WRITE_PROTECTED, LockPolicy());
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Register(Named(u"New").Build()));
  // Checking and dumping go on.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Dup"));
  UINT32 size = 0;
  // EFI_BUFFER_TOO_SMALL is the normal answer to a size query on a store with entries.
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, DumpPolicies(nullptr, &size));
}

TEST_F(Policy, DumpReturnsTheEntriesAsStored) {
  UINT32 size = 0;
  EXPECT_STATUS(EFI_SUCCESS, DumpPolicies(nullptr, &size));
  EXPECT_EQ(size, 0u);
  std::vector<UINT8> all;
  for (const char16_t* n : {u"A", u"Bb", u"Ccc"}) {
    std::vector<UINT8> e = Named(n).Build();
    ASSERT_EQ(Register(e), EFI_SUCCESS);
    all.insert(all.end(), e.begin(), e.end());
  }
  size = 0;
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, DumpPolicies(nullptr, &size));
  EXPECT_EQ(size, all.size());
  // A null buffer is accepted only together with size 0.
  size = 4;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DumpPolicies(nullptr, &size));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DumpPolicies(nullptr, nullptr));
  // The spare bytes hold a marker. The returned size must be the bytes written, not the room
  // offered, and the byte right behind them must stay as it was.
  std::vector<UINT8> out(all.size() + 10, 0xEE);
  size = (UINT32)out.size();
  EXPECT_STATUS(EFI_SUCCESS, DumpPolicies(out.data(), &size));
  EXPECT_EQ(size, all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), out.begin()));
  EXPECT_EQ(out[all.size()], 0xEE);
}

TEST_F(Policy, StoreGrowsInPageSteps) {
  // Each entry takes 44 + 18 = 62 bytes. 66 of them need 4092 bytes and fit one page; the 67th
  // needs 4154 and moves the capacity to 8192. All 400 take 24800 bytes, which is seven pages.
  for (int i = 0; i < 400; i++) {
    std::u16string name = u"Policy" + std::u16string(1, (char16_t)(u'A' + i % 26)) +
                          std::u16string(1, (char16_t)(u'A' + i / 26));
    ASSERT_EQ(Register(Named(name).Build()), EFI_SUCCESS);
    EXPECT_EQ(gState.Checks.PolicyCapacity % 4096, 0u);
    EXPECT_GE(gState.Checks.PolicyCapacity, gState.Checks.PolicyUsed);
    // Less than a whole page may be spare, so the store never grows further than the last entry
    // needs.
    EXPECT_LT(gState.Checks.PolicyCapacity - gState.Checks.PolicyUsed, 4096u);
  }
  EXPECT_EQ(gState.Checks.PolicyCount, 400u);
  // "ZO" belongs to i = 14 * 26 + 25 = 389 and is registered. "ZZ" would be 675, past the end of
  // the loop.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"PolicyZO"));
  EXPECT_STATUS(EFI_SUCCESS, Write(u"PolicyZZ"));
}

TEST_F(Policy, LockVariable) {
  EXPECT_STATUS(EFI_SUCCESS, LockVariable(u"Locked", &kNs));
  // The second call finds an entry that already locks the name. It reports success and, as the
  // count shows, adds nothing.
  EXPECT_STATUS(EFI_SUCCESS, LockVariable(u"Locked", &kNs));  // already locked: fine
  EXPECT_EQ(gState.Checks.PolicyCount, 1u);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Write(u"Locked"));
  // The entry it builds.
  std::vector<UINT8> dump(256);
  UINT32 size = (UINT32)dump.size();
  ASSERT_EQ(DumpPolicies(dump.data(), &size), EFI_SUCCESS);
  ASSERT_EQ(size, 44u + 14u);
  EXPECT_EQ(dump, [&] {
    PolicyBuilder b = Named(u"Locked");
    std::vector<UINT8> e = b.Build();
    // Pads the expected entry with zeros to the size of the dump buffer, whose rest stayed zero.
    e.resize(256);
    return e;
  }());

  // An exact policy that does not lock cannot be turned into a lock.
  ASSERT_EQ(Register(Named(u"Open", POLICY_LOCK_NONE).Build()), EFI_SUCCESS);
  EXPECT_STATUS(EFI_ACCESS_DENIED, LockVariable(u"Open", &kNs));

  EXPECT_STATUS(EFI_INVALID_PARAMETER, LockVariable(u"", &kNs));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, LockVariable(nullptr, &kNs));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, LockVariable(u"X", nullptr));
  // The name alone needs 80002 bytes, more than the 16-bit size field of an entry can express.
  std::u16string huge(40000, u'n');
  EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, LockVariable(huge.c_str(), &kNs));
  // Set by hand instead of through ReadyToLock, which would also lock the policy. The refusal
  // below therefore comes from this flag.
  gState.Flags.ReadyToLockFlag = true;
  EXPECT_STATUS(EFI_ACCESS_DENIED, LockVariable(u"Later", &kNs));
}

}  // namespace

namespace {

// Mutated entries in buffers of exactly their claimed size: the validation reads nothing outside
// (ASan), and whatever it accepts is whole: a terminated state name, a name ending at Size.
TEST_F(Policy, MutatedEntriesAreJudgedInBounds) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(1234);
  PolicyBuilder state;
  state.Name = u"Var#1";
  state.LockType = POLICY_LOCK_ON_VAR_STATE;
  state.StateName = u"Control";
  PolicyBuilder plain;
  plain.Name = u"Plain";
  const std::vector<UINT8> seeds[] = {state.Build(), plain.Build()};
  unsigned accepted = 0;
  for (int i = 0; i < 20000; i++) {
    std::vector<UINT8> e = seeds[i % 2];
    // Overwrites one to four bytes, since k runs from at most 3 down to 0.
    for (int k = rng() % 4; k >= 0; k--) e[rng() % e.size()] = (UINT8)rng();
    UINT16 size;
    std::memcpy(&size, &e[4], 2);
    // Random damage to the size field mostly gives a size that is skipped below. Half of the
    // rounds therefore claim a plausible one, from 44 up to the bytes there are, which often cuts
    // the entry short.
    if (rng() % 2) {
      size = (UINT16)(44 + rng() % (e.size() - 43));  // claim no more than the bytes there are
      std::memcpy(&e[4], &size, 2);
    }
    // At least 6 bytes, so that the size field at offset 4 lies inside the buffer handed over.
    if (size > e.size() || size < 6) continue;  // the entry must own what it claims
    std::vector<UINT8> exact(e.begin(), e.begin() + size);
    // The store is kept across the rounds, so an unchanged "Plain" is soon refused as a duplicate,
    // while the wildcard name "Var#1" may be accepted again and again.
    UINT32 before = gState.Checks.PolicyCount;
    EFI_STATUS st = Register(exact);
    if (st != EFI_SUCCESS) {
      EXPECT_EQ(gState.Checks.PolicyCount, before);
      continue;
    }
    accepted++;
    UINT16 nameOffset;
    std::memcpy(&nameOffset, &exact[6], 2);
    ASSERT_LE(nameOffset, size);
    // Equality means that the entry has no name, and then there is no null to look for.
    if (nameOffset != size) {
      ASSERT_EQ((size - nameOffset) % 2, 0);
      EXPECT_EQ(exact[size - 1], 0);
      EXPECT_EQ(exact[size - 2], 0);
    }
    if (exact[40] == POLICY_LOCK_ON_VAR_STATE) {
      // The state name starts at 62 and needs at least its null, so the entry's name cannot start
      // before 64.
      ASSERT_GE(nameOffset, 64u);
      EXPECT_EQ(exact[nameOffset - 1], 0);
      EXPECT_EQ(exact[nameOffset - 2], 0);
    }
  }
  // Without an accepted entry the checks above would never have run, and the test would pass
  // without showing anything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
