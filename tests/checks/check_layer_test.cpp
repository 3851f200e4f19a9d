// The check layer: variable properties with their pattern rows, check handlers, the lock.
#include "fixture.h"

namespace {

const EFI_GUID kVendor = {0x12345678, 0x1111, 0x2222, {1, 1, 2, 2, 3, 3, 4, 4}};
const EFI_GUID kSetupVolatile = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// The sizes come first here but last in the structure, so Range(4, 8) becomes flags 0, attributes
// 0, MinSize 4, MaxSize 8. The two defaults leave a property that judges the size alone.
VariableProperty Range(UINT64 Min, UINT64 Max, UINT32 Attributes = 0, UINT16 Flags = 0) {
  return {VAR_PROPERTY_REVISION, Flags, Attributes, Min, Max};
}

// The tests call the check functions directly, without an SMI. A rule has to be registered before
// LockCheckRegistration, and requests are judged after it, so a test that left out the lock would
// see its writes pass.
class CheckLayer : public ChecksTest {};

TEST_F(CheckLayer, SizeRangeIsEnforcedOnlyAfterTheLock) {
  VariableProperty p = Range(4, 8);
  EXPECT_STATUS(EFI_SUCCESS, SetVariableProperty(u"Sized", &kVendor, &p));
  // Two bytes are below the minimum of 4, yet the write passes because registration is still open.
  // The first row of the table repeats the same call after the lock and expects a refusal.
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"Sized", &kVendor, 7, 2, "ab", REQUEST_UNTRUSTED));
  LockCheckRegistration();
  const struct {
    UINT32 Attributes;
    UINTN Size;
    EFI_STATUS Expected;
  } cases[] = {
      {7, 2, EFI_INVALID_PARAMETER}, {7, 4, EFI_SUCCESS},  {7, 8, EFI_SUCCESS},
      {7, 9, EFI_INVALID_PARAMETER}, {7, 0, EFI_SUCCESS},  // a delete skips the range
      {0, 20, EFI_SUCCESS},                                // so does attributes 0
      {0x47, 0, EFI_SUCCESS},                              // an empty append has no size to judge
  };
  // 32 bytes back the largest size in the table, 20, so the pointer handed over covers what each
  // row claims.
  std::vector<UINT8> data(32, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    EXPECT_STATUS(c.Expected, RunSetVariableChecks(u"Sized", &kVendor, c.Attributes, c.Size, data.data(),
                                                   REQUEST_UNTRUSTED));
  }
}

TEST_F(CheckLayer, RequiredAttributesIgnoreTheAppendBit) {
  // Sizes 0 to the largest UINT64 rule nothing out, which leaves the required attributes as the
  // sole cause of a refusal.
  VariableProperty p = Range(0, ~0ull, 0x07);
  ASSERT_EQ(SetVariableProperty(u"Attr", &kVendor, &p), EFI_SUCCESS);
  LockCheckRegistration();
  // 0x47 is 0x07 plus the append bit 0x40. With that bit set aside the rest equals 0x07 and
  // passes, while 0x03 below lacks 0x04 and fails. The source is trusted in all three calls, so
  // trust does not lift the attribute rule.
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"Attr", &kVendor, 0x47, 1, "a", REQUEST_TRUSTED));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, RunSetVariableChecks(u"Attr", &kVendor, 0x03, 1, "a", REQUEST_TRUSTED));
  // A size of 0 without the append bit is a delete, so the mismatch of 0x03 against 0x07 no longer
  // counts.
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"Attr", &kVendor, 0x03, 0, nullptr, REQUEST_TRUSTED));
}

TEST_F(CheckLayer, PatternRowAnswersForUpperCaseHexOnly) {
  VariableProperty p = Range(1, 100);
  // Each # stands for one hex digit. Lower-case af does not match, nor does a name one digit
  // short, while the pattern's own spelling finds the row too.
  ASSERT_EQ(SetVariableProperty(u"Boot####", &EFI_GLOBAL_VARIABLE, &p), EFI_SUCCESS);
  const struct {
    const char16_t* Name;
    EFI_STATUS Expected;
  } cases[] = {
      {u"Boot0001", EFI_SUCCESS}, {u"Boot00AF", EFI_SUCCESS},   {u"Boot00af", EFI_NOT_FOUND},
      {u"Boot001", EFI_NOT_FOUND}, {u"Boot####", EFI_SUCCESS}, {u"Driver0001", EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Narrowing each char16_t to char is enough for the trace because the names in the table are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
    VariableProperty out = {};
    EXPECT_STATUS(c.Expected, GetVariableProperty(c.Name, &EFI_GLOBAL_VARIABLE, &out));
    if (c.Expected == EFI_SUCCESS) {
      EXPECT_EQ(out.MaxSize, 100u);
    }
  }
  // The pattern belongs to its GUID.
  VariableProperty out;
  EXPECT_STATUS(EFI_NOT_FOUND, GetVariableProperty(u"Boot0001", &kVendor, &out));
}

TEST_F(CheckLayer, ExactEntryTakesPrecedenceOverThePattern) {
  VariableProperty pattern = Range(1, 100);
  VariableProperty exact = Range(1, 5);
  ASSERT_EQ(SetVariableProperty(u"Boot####", &EFI_GLOBAL_VARIABLE, &pattern), EFI_SUCCESS);
  ASSERT_EQ(SetVariableProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &exact), EFI_SUCCESS);
  EXPECT_EQ(gState.Checks.PropertyCount, 1u);  // the pattern row took the first, not a new entry
  VariableProperty out;
  // Boot0001 fits both the pattern and the exact entry, and the 5 shows which one answered.
  // Boot0002 fits the pattern alone and gets 100.
  ASSERT_EQ(GetVariableProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_EQ(out.MaxSize, 5u);
  ASSERT_EQ(GetVariableProperty(u"Boot0002", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_EQ(out.MaxSize, 100u);
  // Setting again overwrites in place.
  exact.MaxSize = 6;
  ASSERT_EQ(SetVariableProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &exact), EFI_SUCCESS);
  // The count stays at 1 while the maximum goes from 5 to 6, so the second call replaced the entry
  // instead of adding another one for the same name.
  EXPECT_EQ(gState.Checks.PropertyCount, 1u);
  ASSERT_EQ(GetVariableProperty(u"Boot0001", &EFI_GLOBAL_VARIABLE, &out), EFI_SUCCESS);
  EXPECT_EQ(out.MaxSize, 6u);
}

TEST_F(CheckLayer, BuiltInRowsStartWithoutEffect) {
  VariableProperty out;
  EXPECT_STATUS(EFI_NOT_FOUND, GetVariableProperty(u"HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, &out));
  LockCheckRegistration();
  // With no property set for this name there is nothing to hold the write to, so it passes even
  // from an untrusted source after the lock.
  EXPECT_STATUS(EFI_SUCCESS,
                RunSetVariableChecks(u"HwErrRec0001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 1, "x", REQUEST_UNTRUSTED));
}

TEST_F(CheckLayer, PropertyArgumentsAndTheLock) {
  VariableProperty good = Range(0, 10);
  VariableProperty rev2 = good;
  rev2.Revision = 2;
  VariableProperty out;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(u"V", &kVendor, &rev2));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(u"", &kVendor, &good));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(nullptr, &kVendor, &good));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(u"V", nullptr, &good));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(u"V", &kVendor, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, GetVariableProperty(u"V", &kVendor, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, GetVariableProperty(u"", &kVendor, &out));
  EXPECT_STATUS(EFI_SUCCESS, SetVariableProperty(u"V", &kVendor, &good));
  LockCheckRegistration();
  LockCheckRegistration();  // a second lock changes nothing
  // V already has a property and W has none, so the lock stops both overwriting and adding.
  EXPECT_STATUS(EFI_ACCESS_DENIED, SetVariableProperty(u"V", &kVendor, &good));
  EXPECT_STATUS(EFI_ACCESS_DENIED, SetVariableProperty(u"W", &kVendor, &good));
  // The arguments are judged before the lock. A wrong revision still gives EFI_INVALID_PARAMETER
  // here, where a valid property gives EFI_ACCESS_DENIED.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SetVariableProperty(u"W", &kVendor, &rev2));
  // Reading a property stays possible after the lock, and the refused calls above left it as it
  // was registered.
  EXPECT_STATUS(EFI_SUCCESS, GetVariableProperty(u"V", &kVendor, &out));
  EXPECT_EQ(std::memcmp(&out, &good, sizeof(out)), 0);
}

TEST_F(CheckLayer, ReadOnlyStopsOnlyUntrustedWrites) {
  // The size range is wide open and no attributes are required, so the read-only flag is the one
  // thing that can refuse.
  VariableProperty p = Range(0, ~0ull, 0, VAR_PROPERTY_READ_ONLY);
  ASSERT_EQ(SetVariableProperty(u"Fixed", &kVendor, &p), EFI_SUCCESS);
  LockCheckRegistration();
  EXPECT_STATUS(EFI_WRITE_PROTECTED, RunSetVariableChecks(u"Fixed", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
  // A delete skips the size and attribute rules but not the read-only flag.
  EXPECT_STATUS(EFI_WRITE_PROTECTED, RunSetVariableChecks(u"Fixed", &kVendor, 0, 0, nullptr, REQUEST_UNTRUSTED));
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"Fixed", &kVendor, 7, 1, "x", REQUEST_TRUSTED));
}

// Handlers are plain function pointers and cannot capture anything, so they record their calls
// here. The tests share the list and must clear it before they use it.
std::vector<int> gCalls;
// N tells the instances apart in gCalls, and Result is what the instance answers to the check
// layer.
template <int N, EFI_STATUS Result>
EFI_STATUS EFIAPI Handler(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  gCalls.push_back(N);
  return Result;
}

TEST_F(CheckLayer, NinthHandlerGrowsTheTableAndAllRunInOrder) {
  gCalls.clear();
  VAR_CHECK_SET_VARIABLE_HANDLER handlers[] = {
      Handler<0, EFI_SUCCESS>, Handler<1, EFI_SUCCESS>, Handler<2, EFI_SUCCESS>, Handler<3, EFI_SUCCESS>,
      Handler<4, EFI_SUCCESS>, Handler<5, EFI_SUCCESS>, Handler<6, EFI_SUCCESS>, Handler<7, EFI_SUCCESS>,
      Handler<8, EFI_SUCCESS>,
  };
  for (UINTN i = 0; i < 9; i++) {
    ASSERT_EQ(RegisterCheckHandler(handlers[i]), EFI_SUCCESS);
    // Registrations 1 to 8 (i from 0 to 7) fit a capacity of 8. The ninth, at i = 8, raises it to
    // 16.
    EXPECT_EQ(gState.Checks.HandlerCapacity, i < 8 ? 8u : 16u);
  }
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"V", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
  EXPECT_TRUE(gCalls.empty());  // open: nothing runs
  LockCheckRegistration();
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"V", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
  EXPECT_EQ(gCalls, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_STATUS(EFI_ACCESS_DENIED, RegisterCheckHandler(Handler<9, EFI_SUCCESS>));
  // The null test comes before the lock test, otherwise this would be EFI_ACCESS_DENIED.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, RegisterCheckHandler(nullptr));
}

TEST_F(CheckLayer, HandlerResultsAndTheRequestSource) {
  gCalls.clear();
  ASSERT_EQ(RegisterCheckHandler(Handler<0, EFI_WRITE_PROTECTED>), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(Handler<1, EFI_WARN_STALE_DATA>), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(Handler<2, EFI_SECURITY_VIOLATION>), EFI_SUCCESS);
  ASSERT_EQ(RegisterCheckHandler(Handler<3, EFI_SUCCESS>), EFI_SUCCESS);
  LockCheckRegistration();
  EXPECT_STATUS(EFI_WRITE_PROTECTED, RunSetVariableChecks(u"V", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
  // The first refusal ends the run, so handlers 1 to 3 are not called for the untrusted request.
  EXPECT_EQ(gCalls, (std::vector<int>{0}));
  gCalls.clear();
  // Trusted: the write protection is passed over, a warning is no refusal, the next error ends it.
  EXPECT_STATUS(EFI_SECURITY_VIOLATION, RunSetVariableChecks(u"V", &kVendor, 7, 1, "x", REQUEST_TRUSTED));
  EXPECT_EQ(gCalls, (std::vector<int>{0, 1, 2}));
}

TEST_F(CheckLayer, LateWriteProtectAfterSmmExitBootServices) {
  ASSERT_EQ(RegisterCheckHandler(LateWriteProtectHandler), EFI_SUCCESS);
  LockCheckRegistration();
  // The handler is registered and locked in, but it lets the write pass while the flag is clear.
  EXPECT_STATUS(EFI_SUCCESS,
                RunSetVariableChecks(u"SetupVolatileData", &kSetupVolatile, 7, 1, "x", REQUEST_UNTRUSTED));
  gState.Flags.SmmExitBootServicesFlag = true;
  EXPECT_STATUS(EFI_WRITE_PROTECTED,
                RunSetVariableChecks(u"SetupVolatileData", &kSetupVolatile, 7, 1, "x", REQUEST_UNTRUSTED));
  // The second protected name is tried as a delete, which is refused as well.
  EXPECT_STATUS(EFI_WRITE_PROTECTED,
                RunSetVariableChecks(u"InitSetupVariable", &kSetupVolatile, 0, 0, nullptr, REQUEST_UNTRUSTED));
  EXPECT_STATUS(EFI_SUCCESS,
                RunSetVariableChecks(u"SetupVolatileData", &kSetupVolatile, 7, 1, "x", REQUEST_TRUSTED));
  // Name and GUID must both match. The right name under kVendor passes, and so does the right GUID
  // with a lower-case s below.
  EXPECT_STATUS(EFI_SUCCESS, RunSetVariableChecks(u"SetupVolatileData", &kVendor, 7, 1, "x", REQUEST_UNTRUSTED));
  EXPECT_STATUS(EFI_SUCCESS,
                RunSetVariableChecks(u"setupVolatileData", &kSetupVolatile, 7, 1, "x", REQUEST_UNTRUSTED));
}

TEST_F(CheckLayer, ManyPropertiesGrowByEightAndStayFindable) {
  for (int i = 0; i < 100; i++) {
    // The pair of i % 26 and i / 26 determines i, so the 100 names are distinct: i = 0 gives
    // PropAa and i = 27 gives PropBb.
    std::u16string name = u"Prop" + std::u16string(1, (char16_t)(u'A' + i % 26)) + (char16_t)(u'a' + i / 26);
    VariableProperty p = Range(0, (UINT64)i + 1);
    ASSERT_EQ(SetVariableProperty(name.c_str(), &kVendor, &p), EFI_SUCCESS);
    // Capacity is the count rounded up to a multiple of 8: 8 at i = 7, 16 at i = 8, and 104 at i =
    // 99.
    EXPECT_EQ(gState.Checks.PropertyCapacity, ((UINTN)i / 8 + 1) * 8);
  }
  // The lookups wait until the last growth is over, so an entry lost or mixed up while the table
  // was enlarged would show. MaxSize is i + 1, which identifies the entry found.
  for (int i = 0; i < 100; i++) {
    std::u16string name = u"Prop" + std::u16string(1, (char16_t)(u'A' + i % 26)) + (char16_t)(u'a' + i / 26);
    VariableProperty out;
    ASSERT_EQ(GetVariableProperty(name.c_str(), &kVendor, &out), EFI_SUCCESS);
    EXPECT_EQ(out.MaxSize, (UINT64)i + 1);
  }
}

}  // namespace
