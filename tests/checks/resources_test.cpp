// SMRAM pool: tables that cannot grow stay as they were, nothing partial is left behind, and
// buffers taken for one request are given back.
#include "comm/policy_comm.h"
#include "fixture.h"

namespace {

const EFI_GUID kVendor = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class Resources : public ChecksTest {
 protected:
  // Counts live blocks, not bytes: swapping an 8-slot table for a 16-slot one leaves the number
  // unchanged.
  size_t Live() const { return Platform.SmramPool().size(); }
};

EFI_STATUS EFIAPI Pass(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) { return EFI_SUCCESS; }

TEST_F(Resources, PropertyTableThatCannotGrow) {
  VariableProperty p = {VAR_PROPERTY_REVISION, 0, 0, 0, 10};
  // PropA to PropH fill the first table exactly, so a ninth name has to allocate both an entry and
  // a larger table.
  for (int i = 0; i < 8; i++) {
    std::u16string name = u"Prop" + std::u16string(1, (char16_t)(u'A' + i));
    ASSERT_EQ(SetVariableProperty(name.c_str(), &kVendor, &p), EFI_SUCCESS);
  }
  ASSERT_EQ(gState.Checks.PropertyCapacity, 8u);
  VariablePropertyEntry** table = gState.Checks.PropertyTable;
  size_t live = Live();
  // The entry itself, then the larger table.
  for (unsigned skip : {0u, 1u}) {
    SCOPED_TRACE(skip);
    // Skip 0 fails the entry at once. Skip 1 lets the entry through and fails the table, so the
    // new entry must be freed again for Live() to match.
    Platform.FailSmramPool(skip);
    EXPECT_STATUS(EFI_OUT_OF_RESOURCES, SetVariableProperty(u"NoRoom", &kVendor, &p));
    EXPECT_EQ(gState.Checks.PropertyCount, 8u);
    EXPECT_EQ(gState.Checks.PropertyCapacity, 8u);
    // The old array has to stay in use until a larger one is secured, or the eight entries would
    // be lost.
    EXPECT_EQ(gState.Checks.PropertyTable, table);
    EXPECT_EQ(Live(), live);
  }
  VariableProperty out;
  EXPECT_STATUS(EFI_NOT_FOUND, GetVariableProperty(u"NoRoom", &kVendor, &out));
  EXPECT_STATUS(EFI_SUCCESS, GetVariableProperty(u"PropH", &kVendor, &out));
  // Overwriting an existing one needs no memory.
  Platform.FailSmramPool(0, 100);
  EXPECT_STATUS(EFI_SUCCESS, SetVariableProperty(u"PropA", &kVendor, &p));
  Platform.FailSmramPool(0, 0);
  // With memory again, the growth frees the old table: one entry and one table more, one table less.
  EXPECT_STATUS(EFI_SUCCESS, SetVariableProperty(u"NoRoom", &kVendor, &p));
  EXPECT_EQ(Live(), live + 1);
  EXPECT_FALSE(Platform.SmramPoolLive(table));
  EXPECT_EQ(gState.Checks.PropertyCapacity, 16u);
}

TEST_F(Resources, HandlerTableThatCannotGrow) {
  // The same function is accepted eight times and takes a slot each time; duplicates are not
  // merged.
  for (int i = 0; i < 8; i++) ASSERT_EQ(RegisterCheckHandler(Pass), EFI_SUCCESS);
  size_t live = Live();
  Platform.FailSmramPool(0);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, RegisterCheckHandler(Pass));
  EXPECT_EQ(gState.Checks.HandlerCount, 8u);
  EXPECT_EQ(gState.Checks.HandlerCapacity, 8u);
  EXPECT_EQ(Live(), live);
  LockCheckRegistration();
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"V", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
}

TEST_F(Resources, PolicyStoreThatCannotGrow) {
  StartPolicyEngine();
  PolicyBuilder b;
  // An entry is 44 bytes plus the name with its null: 44 + 2 * 2001 = 4046. Two of them take 8092,
  // which fits in 8192 but not in 4096.
  b.Name = std::u16string(2000, u'p');  // 4046 bytes: the second one needs a second page
  b.LockType = POLICY_LOCK_NOW;
  ASSERT_EQ(Register(b.Build()), EFI_SUCCESS);
  UINT8* store = gState.Checks.PolicyStore;
  UINT32 used = gState.Checks.PolicyUsed, capacity = gState.Checks.PolicyCapacity;
  size_t live = Live();
  // Another first letter keeps the size but names a different variable, so this is no repeat of
  // the first policy.
  b.Name[0] = u'q';
  Platform.FailSmramPool(0);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, Register(b.Build()));
  EXPECT_EQ(gState.Checks.PolicyStore, store);
  EXPECT_EQ(gState.Checks.PolicyUsed, used);
  EXPECT_EQ(gState.Checks.PolicyCapacity, capacity);
  EXPECT_EQ(gState.Checks.PolicyCount, 1u);
  EXPECT_EQ(Live(), live);
  EXPECT_STATUS(EFI_SUCCESS, Register(b.Build()));
  EXPECT_EQ(gState.Checks.PolicyCapacity, 8192u);
  EXPECT_FALSE(Platform.SmramPoolLive(store));
  EXPECT_EQ(Live(), live);  // the old store went back
}

TEST_F(Resources, LockVariableFreesWhatItBuilt) {
  StartPolicyEngine();
  ASSERT_EQ(LockVariable(u"First", &kVendor), EFI_SUCCESS);  // the store's first page
  size_t live = Live();
  // The policy is built in a pool buffer that the call frees again, and it lands in room the first
  // page still has. Locking the same variable twice also reports success.
  EXPECT_STATUS(EFI_SUCCESS, LockVariable(u"Second", &kVendor));
  EXPECT_STATUS(EFI_SUCCESS, LockVariable(u"Second", &kVendor));
  EXPECT_EQ(Live(), live);
  // The store has room left, so the failure hits the buffer for the new policy, not the growth of
  // the store.
  Platform.FailSmramPool(0);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, LockVariable(u"Third", &kVendor));
  EXPECT_EQ(Live(), live);
  EXPECT_STATUS(EFI_SUCCESS, ValidatePolicyWrite(u"Third", &kVendor, 7, 1, "x"));
}

TEST_F(Resources, ReadsForOneRequestGiveTheirBuffersBack) {
  StartPolicyEngine();
  World.Put(EFI_GLOBAL_VARIABLE, u"PlatformLangCodes", 0x06, Ascii("en-US;fr-FR"));
  PolicyBuilder b;
  b.Name = u"Guarded";
  b.LockType = POLICY_LOCK_ON_VAR_STATE;
  b.StateName = std::u16string(300, u's');  // read through a pool copy
  b.StateValue = 1;
  ASSERT_EQ(Register(b.Build()), EFI_SUCCESS);
  World.Put(EFI_GUID{}, b.StateName, 7, {1});
  size_t live = Live();
  std::vector<UINT8> lang = Ascii("fr-FR");
  EXPECT_STATUS(EFI_SUCCESS, CheckVariableValue(u"PlatformLang", lang.size(), lang.data()));
  EXPECT_STATUS(EFI_WRITE_PROTECTED, ValidatePolicyWrite(u"Guarded", &b.Namespace, 7, 1, "x"));
  EXPECT_EQ(Live(), live);
  // Without memory for the copies: the language stands, the state cannot be read.
  Platform.FailSmramPool(0);
  EXPECT_STATUS(EFI_SUCCESS, CheckVariableValue(u"PlatformLang", lang.size(), lang.data()));
  // Armed again, as the read of the language codes used up the previous failure.
  Platform.FailSmramPool(0);
  // A lock state that cannot be read stops the write with an error, while an unreadable language
  // list lets its write pass.
  EXPECT_STATUS(EFI_ABORTED, ValidatePolicyWrite(u"Guarded", &b.Namespace, 7, 1, "x"));
  EXPECT_EQ(Live(), live);
}

// Plays the buffer check, so that PolicyCommHandler takes a request held in an ordinary vector.
EFI_STATUS EFIAPI AcceptAll(const VOID*, UINTN) { return EFI_SUCCESS; }
BufferValidationInterface gAccept = {AcceptAll};

TEST_F(Resources, DumpSnapshotThatCannotBeTaken) {
  StartPolicyEngine();
  gState.Startup.BufferValidation = &gAccept;
  PolicyBuilder b;
  b.Name = u"One";
  ASSERT_EQ(Register(b.Build()), EFI_SUCCESS);
  size_t live = Live();
  // The layout used below: 12 bytes of signature, revision and command, an 8-byte status at 12 and
  // a 4-byte page index at 20. The zero fill asks for page 0.
  std::vector<UINT8> req(POLICY_COMM_MIN_DUMP_SIZE, 0);
  UINT32 head[3] = {POLICY_COMM_SIGNATURE, POLICY_COMM_REVISION, POLICY_COMM_DUMP};
  std::memcpy(req.data(), head, 12);
  UINTN size = req.size();
  Platform.FailSmramPool(0);
  // The handler returns success even though the command fails; the command's own status has to be
  // read from the buffer.
  ASSERT_EQ(PolicyCommHandler(nullptr, nullptr, req.data(), &size), EFI_SUCCESS);
  EFI_STATUS result;
  std::memcpy(&result, &req[12], 8);
  EXPECT_STATUS(EFI_OUT_OF_RESOURCES, result);
  EXPECT_EQ(req[POLICY_DUMP_MORE_PAGES_OFFSET], 0);
  EXPECT_EQ(gState.Checks.DumpSnapshot, nullptr);
  EXPECT_EQ(Live(), live);
  // A later page finds no dump.
  UINT32 page = 1;
  std::memcpy(&req[20], &page, 4);
  ASSERT_EQ(PolicyCommHandler(nullptr, nullptr, req.data(), &size), EFI_SUCCESS);
  std::memcpy(&result, &req[12], 8);
  EXPECT_STATUS(EFI_TIMEOUT, result);
}

}  // namespace

namespace {

TEST_F(Resources, TablesGrowingPastManyMultiplesOfEightKeepOnlyTheirLatestArray) {
  size_t live = Live();
  VariableProperty p = {VAR_PROPERTY_REVISION, 0, 0, 0, 1};
  for (int i = 0; i < 77; i++) {
    std::u16string name = u"P" + std::u16string(1, (char16_t)(u'A' + i % 26)) + (char16_t)(u'a' + i / 26);
    ASSERT_EQ(SetVariableProperty(name.c_str(), &kVendor, &p), EFI_SUCCESS);
    ASSERT_EQ(RegisterCheckHandler(Pass), EFI_SUCCESS);
  }
  // Capacity grows in steps of eight, so 77 ends at 80; doubling would have reached 128.
  EXPECT_EQ(gState.Checks.PropertyCapacity, 80u);
  EXPECT_EQ(gState.Checks.HandlerCapacity, 80u);
  EXPECT_EQ(Live(), live + 77 + 2);  // the entries and one array per table
}

TEST_F(Resources, PolicyStoreAtThe32BitLimit) {
  StartPolicyEngine();
  PolicyBuilder b;
  b.Name = u"Edge";
  std::vector<UINT8> e = b.Build();  // 54 bytes
  // Counters as a nearly full 4 GiB store would have them; no entry is walked (count 0).
  const struct {
    // The entry's 54 bytes are 0x36. 0xFFFFFFF0 + 0x36 wraps to 0x26 in 32 bits. 0xFFFFF000 + 0x36
    // still fits but exceeds the capacity, and one more 4096-byte page would make exactly 2^32,
    // which wraps to 0.
    UINT32 Used, Capacity;
    EFI_STATUS Expected;
  } cases[] = {
      {0xFFFFFFF0u, 0xFFFFF000u, EFI_ABORTED},  // the used size wraps
      {0xFFFFF000u, 0xFFFFF000u, EFI_ABORTED},  // the next page step passes 4 GiB
  };
  for (const auto& c : cases) {
    gState.Checks.PolicyUsed = c.Used;
    gState.Checks.PolicyCapacity = c.Capacity;
    size_t live = Live();
    EXPECT_STATUS(c.Expected, Register(e));
    EXPECT_EQ(gState.Checks.PolicyUsed, c.Used);
    EXPECT_EQ(gState.Checks.PolicyCapacity, c.Capacity);
    EXPECT_EQ(gState.Checks.PolicyCount, 0u);
    EXPECT_EQ(Live(), live);
  }
  // With the counters of an empty store the same entry registers, so only the limits had refused
  // it.
  gState.Checks.PolicyUsed = 0;
  gState.Checks.PolicyCapacity = 0;
  EXPECT_STATUS(EFI_SUCCESS, Register(e));
}

}  // namespace
