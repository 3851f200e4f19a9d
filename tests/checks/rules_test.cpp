// The UEFI-defined variable rules: names x attributes x sizes -> status.
#include <numeric>

#include "fixture.h"

namespace {

// Sends write requests through CheckSetVariableRequest and compares the status, and for
// authenticated data also the payload that a registered handler receives. The name and value rules
// run ahead of the check layer, which holds the properties and handlers. Besides its arguments a
// request depends on the flags in gState and on the variables stored in World, so tests set these
// first. Properties and handlers are registered before LockCheckRegistration is called.
const EFI_GUID kVendor = {0xAABBCCDD, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};

struct RuleCase {
  const char* Why;
  const char16_t* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN DataSize;
  EFI_STATUS Expected;
};

// Fills the data with 0x01 bytes, so only the size varies. For size 0 it passes a null pointer
// itself, as data() of an empty vector may or may not be null.
EFI_STATUS Check(const char16_t* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize) {
  std::vector<UINT8> data(DataSize, 0x01);
  return CheckSetVariableRequest(Name, Guid, Attributes, DataSize, DataSize ? data.data() : nullptr);
}

class Rules : public ChecksTest {};

// The rows also pin the order of the rules. MyVar is no known global name, yet it passes with
// attributes 0 or size 0, since a delete never gets to the name tables. With the append bit, size
// 0 is no delete, so 0x47 reaches the tables and is refused.
TEST_F(Rules, NamesAttributesAndSizes) {
  // Attribute bits: 0x01 non-volatile, 0x02 boot service, 0x04 runtime, 0x08 hardware error
  // record, 0x10 counter-based and 0x20 time-based authentication, 0x40 append. BootOrder with
  // 0x47 is thus compared as 0x07.
  const RuleCase cases[] = {
      {"boot option", u"Boot0001", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_SUCCESS},
      {"lower-case hex digits", u"Bootabcd", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_SUCCESS},
      {"three digits", u"Boot001", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"five digits", u"Boot00001", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"not hex", u"Boot000G", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"boot option without runtime", u"Boot0001", &EFI_GLOBAL_VARIABLE, 0x03, 4, EFI_INVALID_PARAMETER},
      {"driver option", u"Driver00A1", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_SUCCESS},
      {"key option", u"KeyFFFF", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_SUCCESS},
      {"sysprep option", u"SysPrep0000", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_SUCCESS},
      {"platform recovery, volatile", u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, 0x06, 4, EFI_SUCCESS},
      {"platform recovery, non-volatile", u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, 0x07, 4,
       EFI_INVALID_PARAMETER},
      {"append compared without its bit", u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x47, 4, EFI_SUCCESS},
      {"empty append is a write", u"MyVar", &EFI_GLOBAL_VARIABLE, 0x47, 0, EFI_INVALID_PARAMETER},
      {"delete skips the tables", u"MyVar", &EFI_GLOBAL_VARIABLE, 0x00, 0, EFI_SUCCESS},
      {"zero-size write is a delete", u"MyVar", &EFI_GLOBAL_VARIABLE, 0x07, 0, EFI_SUCCESS},
      {"unknown global", u"MyVar", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"short unknown global", u"Boot", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"no boot-service access skips the tables", u"MyVar", &EFI_GLOBAL_VARIABLE, 0x01, 4, EFI_SUCCESS},
      {"exact attributes of a table row", u"BootCurrent", &EFI_GLOBAL_VARIABLE, 0x06, 2, EFI_SUCCESS},
      {"wrong attributes of a table row", u"BootCurrent", &EFI_GLOBAL_VARIABLE, 0x07, 2, EFI_INVALID_PARAMETER},
      {"PK is time-based", u"PK", &EFI_GLOBAL_VARIABLE, 0x27, 64, EFI_SUCCESS},
      {"PK without authentication", u"PK", &EFI_GLOBAL_VARIABLE, 0x07, 64, EFI_INVALID_PARAMETER},
      {"names compare case-sensitively", u"bootorder", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"dbx", u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 64, EFI_SUCCESS},
      {"dbr", u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 64, EFI_SUCCESS},
      {"db without authentication", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x07, 64, EFI_INVALID_PARAMETER},
      {"a global name under the database GUID", u"dbDefault", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 64,
       EFI_INVALID_PARAMETER},
      {"hardware error record", u"HwErrRec00fF", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 8, EFI_SUCCESS},
      {"hardware error record, other GUID", u"HwErrRec00fF", &kVendor, 0x0F, 8, EFI_INVALID_PARAMETER},
      {"hardware error record, short name", u"HwErrRec001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 8,
       EFI_INVALID_PARAMETER},
      {"hardware error record, bad prefix", u"HwErrReX0001", &EFI_HARDWARE_ERROR_VARIABLE, 0x0F, 8,
       EFI_INVALID_PARAMETER},
      {"no hardware bit, no naming rule", u"Anything", &EFI_HARDWARE_ERROR_VARIABLE, 0x07, 8, EFI_SUCCESS},
      {"vendor variable", u"MyVar", &kVendor, 0x07, 8, EFI_SUCCESS},
      {"runtime without boot service", u"MyVar", &kVendor, 0x04, 8, EFI_INVALID_PARAMETER},
      {"runtime without boot service, counter-based", u"MyVar", &kVendor, 0x14, 8, EFI_UNSUPPORTED},
      {"attribute above the defined bits", u"MyVar", &kVendor, 0x87, 8, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, 0x07, 8, EFI_INVALID_PARAMETER},
      {"null GUID", u"MyVar", nullptr, 0x07, 8, EFI_INVALID_PARAMETER},
      {"Timeout of two bytes", u"Timeout", &EFI_GLOBAL_VARIABLE, 0x07, 2, EFI_SUCCESS},
      {"Timeout of four bytes", u"Timeout", &EFI_GLOBAL_VARIABLE, 0x07, 4, EFI_INVALID_PARAMETER},
      {"Lang gets no value check", u"Lang", &EFI_GLOBAL_VARIABLE, 0x07, 7, EFI_SUCCESS},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_STATUS(c.Expected, Check(c.Name, c.Guid, c.Attributes, c.DataSize));
  }
}

TEST_F(Rules, NullPointersAreRefused) {
  UINT8 byte = 0;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, CheckSetVariableRequest(nullptr, &kVendor, 7, 1, &byte));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, CheckSetVariableRequest(u"MyVar", &kVendor, 7, 1, nullptr));
  // Null data is accepted only together with size 0, which makes the request a delete.
  EXPECT_STATUS(EFI_SUCCESS, CheckSetVariableRequest(u"MyVar", &kVendor, 7, 0, nullptr));
}

// Once boot services have ended, 0x03 and 0x01 fail for want of the runtime bit and 0x06 for want
// of the non-volatile one. Attributes 0 still pass as a delete. The counter-based 0x13 gets
// EFI_UNSUPPORTED, not the error for its absent runtime bit.
TEST_F(Rules, AfterExitBootServicesOnlyRuntimeNonVolatileWrites) {
  const struct {
    UINT32 Attributes;
    EFI_STATUS Before;
    EFI_STATUS After;
  } cases[] = {
      {0x03, EFI_SUCCESS, EFI_INVALID_PARAMETER}, {0x06, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {0x07, EFI_SUCCESS, EFI_SUCCESS},           {0x00, EFI_SUCCESS, EFI_SUCCESS},
      {0x13, EFI_SUCCESS, EFI_UNSUPPORTED},       {0x01, EFI_SUCCESS, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Attributes);
    // Set back for each row, as the one before leaves it true.
    gState.Flags.ExitBootServicesFlag = false;
    EXPECT_STATUS(c.Before, Check(u"MyVar", &kVendor, c.Attributes, 4));
    gState.Flags.ExitBootServicesFlag = true;
    EXPECT_STATUS(c.After, Check(u"MyVar", &kVendor, c.Attributes, 4));
  }
}

// A value has to equal one whole code. In "en-US;en" the first match for "en" is followed by '-',
// and the search does not go on to the second. Without a list only the length counts: "x" and its
// null are 2 bytes.
TEST_F(Rules, PlatformLangMustBeOneListedCode) {
  const struct {
    const char* Codes;  // nullptr: no "PlatformLangCodes"
    const char* Value;
    EFI_STATUS Expected;
  } cases[] = {
      {"en-US;fr-FR", "en-US", EFI_SUCCESS},
      {"en-US;fr-FR", "fr-FR", EFI_SUCCESS},
      {"en-US;fr-FR", "en;fr", EFI_INVALID_PARAMETER},
      {"en-US;fr-FR", "de-DE", EFI_INVALID_PARAMETER},
      {"en-US;fr-FR", "en", EFI_INVALID_PARAMETER},
      {"en-US;en", "en", EFI_INVALID_PARAMETER},  // only the first occurrence counts
      {"en;en-US", "en", EFI_SUCCESS},
      {"en", "eng", EFI_INVALID_PARAMETER},       // longer than the codes
      {nullptr, "de-DE", EFI_SUCCESS},
      {nullptr, "x", EFI_INVALID_PARAMETER},      // shorter than 3 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // Without this, a row with no codes would still find the list of an earlier row.
    World.Vars.clear();
    if (c.Codes != nullptr) World.Put(EFI_GLOBAL_VARIABLE, u"PlatformLangCodes", 0x06, Ascii(c.Codes));
    std::vector<UINT8> value = Ascii(c.Value);
    EXPECT_STATUS(c.Expected,
                  CheckSetVariableRequest(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0x07, value.size(), value.data()));
  }
}

TEST_F(Rules, PlatformLangValueShape) {
  World.Put(EFI_GLOBAL_VARIABLE, u"PlatformLangCodes", 0x06, Ascii("en-US;fr-FR"));
  // "en-US;" is itself a piece of the stored list, so a plain substring search would accept it;
  // the separator has to be refused on its own account.
  const struct {
    const char* Why;
    std::vector<UINT8> Value;
    EFI_STATUS Expected;
  } cases[] = {
      {"no terminator", {'e', 'n', '-', 'U', 'S'}, EFI_INVALID_PARAMETER},
      {"earlier null", {'e', 'n', 0, 'U', 0}, EFI_INVALID_PARAMETER},
      {"separator inside", Ascii("en-US;"), EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_STATUS(c.Expected,
                  CheckSetVariableRequest(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0x07, c.Value.size(), c.Value.data()));
  }
}

TEST_F(Rules, UnreadableLanguageCodesNeverRefuse) {
  World.Put(EFI_GLOBAL_VARIABLE, u"PlatformLangCodes", 0x06, Ascii("en-US"));
  // The stored list lacks de-DE, so success shows that a failed read drops the comparison, not the
  // write.
  World.ReadFailures[u"PlatformLangCodes"] = EFI_DEVICE_ERROR;
  std::vector<UINT8> value = Ascii("de-DE");
  EXPECT_STATUS(EFI_SUCCESS,
                CheckSetVariableRequest(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0x07, value.size(), value.data()));
}

// The match for "en" ends with the last of the five stored bytes and no null follows. The end of
// the data must count as the end of a code, tested before another byte is read.
TEST_F(Rules, StoredCodesWithoutTerminatorAreReadInBounds) {
  World.Put(EFI_GLOBAL_VARIABLE, u"PlatformLangCodes", 0x06, {'f', 'r', ';', 'e', 'n'});
  std::vector<UINT8> value = Ascii("en");
  EXPECT_STATUS(EFI_SUCCESS,
                CheckSetVariableRequest(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0x07, value.size(), value.data()));
}

// What the check layer was handed.
const VOID* gSeenPayload;
UINTN gSeenSize;
UINTN gSeenSum;
// Notes the payload it is given and accepts it. Data must be readable for DataSize bytes; with
// size 0 the range is empty and nothing is read.
EFI_STATUS EFIAPI RecordPayload(const CHAR16*, const EFI_GUID*, UINT32, UINTN DataSize, const VOID* Data) {
  gSeenPayload = Data;
  gSeenSize = DataSize;
  const UINT8* p = static_cast<const UINT8*>(Data);
  gSeenSum = std::accumulate(p, p + DataSize, (UINTN)0);  // touches every byte (ASan)
  return EFI_SUCCESS;
}

TEST_F(Rules, TimeBasedPayloadStaysInsideTheData) {
  ASSERT_EQ(RegisterCheckHandler(RecordPayload), EFI_SUCCESS);
  LockCheckRegistration();
  // The length sits at offset 16, behind the time stamp, and counts from there, so the payload
  // starts at 16 + DwLength: 40 gives 56 and leaves 44 bytes, 84 gives 100 and leaves none. 85
  // gives 101, past the end, so the whole data is handed on. 0xFFFFFFFF would come to 15 in a
  // 32-bit sum and seem to fit.
  const struct {
    const char* Why;
    UINTN DataSize;
    UINT32 DwLength;
    UINTN PayloadOffset;  // where the check layer must start
  } cases[] = {
      {"descriptor and payload", 100, 40, 56},
      {"descriptor fills the data", 100, 84, 100},
      {"length past the end", 100, 85, 0},
      {"length wraps", 100, 0xFFFFFFFF, 0},
      {"too short for the length field", 19, 0, 0},
      {"length field only", 20, 4, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    std::vector<UINT8> data(c.DataSize, 0x5A);
    // The field covers bytes 16 to 19, so the 19-byte row has no room for it.
    if (c.DataSize >= 20) std::memcpy(&data[16], &c.DwLength, 4);
    EXPECT_STATUS(EFI_SUCCESS, CheckSetVariableRequest(u"AuthVar", &kVendor, 0x27, data.size(), data.data()));
    EXPECT_EQ(gSeenPayload, data.data() + c.PayloadOffset);
    EXPECT_EQ(gSeenSize, c.DataSize - c.PayloadOffset);
  }
  // Without the time-based bit the whole data is the payload.
  std::vector<UINT8> data(64, 1);
  // Read as a descriptor length, this 8 would move the start to 24; attributes 0x07 lack the
  // time-based bit, so it is plain data.
  std::memcpy(&data[16], "\x08\x00\x00\x00", 4);
  EXPECT_STATUS(EFI_SUCCESS, CheckSetVariableRequest(u"Plain", &kVendor, 0x07, data.size(), data.data()));
  EXPECT_EQ(gSeenPayload, data.data());
  EXPECT_EQ(gSeenSize, 64u);
}

// The property asks for attributes 0x07 and 1 to 16 bytes. 0x47 can match only once the append bit
// is gone, and the refusal of 20 bytes proves that the property was applied.
TEST_F(Rules, AppendBitIsRemovedBeforeTheCheckLayerWhenTheNameRulesRan) {
  VariableProperty p = {VAR_PROPERTY_REVISION, 0, 0x07, 1, 16};
  ASSERT_EQ(SetVariableProperty(u"BootOrder", &EFI_GLOBAL_VARIABLE, &p), EFI_SUCCESS);
  LockCheckRegistration();
  EXPECT_STATUS(EFI_SUCCESS, Check(u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x47, 4));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Check(u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x47, 20));
}

TEST_F(Rules, RequestSourceFollowsReadyToLockAndTheSmmEntry) {
  // The size range is wide open, so only the read-only bit can cause a refusal.
  VariableProperty readOnly = {VAR_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  ASSERT_EQ(SetVariableProperty(u"Fixed", &kVendor, &readOnly), EFI_SUCCESS);
  LockCheckRegistration();
  // Before ready-to-lock every request is trusted.
  EXPECT_EQ(CurrentRequestSource(), REQUEST_TRUSTED);
  EXPECT_STATUS(EFI_SUCCESS, Check(u"Fixed", &kVendor, 0x07, 4));
  gState.Flags.ReadyToLockFlag = true;
  // Untrusted takes both flags: ready-to-lock set and the request marked external. Clearing the
  // second one below is enough to restore trust.
  EXPECT_EQ(CurrentRequestSource(), REQUEST_UNTRUSTED);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Check(u"Fixed", &kVendor, 0x07, 4));
  // An SMM driver through the SMM variable protocol.
  gState.Flags.ExternalRequestFlag = false;
  EXPECT_EQ(CurrentRequestSource(), REQUEST_TRUSTED);
  EXPECT_STATUS(EFI_SUCCESS, Check(u"Fixed", &kVendor, 0x07, 4));
}

// StartPolicyEngine is not called, so ValidatePolicyWrite reports EFI_NOT_READY.
// RunSetVariableChecks passes that on unchanged, and CheckSetVariableRequest turns it into
// success, so variables can be written before the engine is up.
TEST_F(Rules, PolicyEngineNotReadyCountsAsSuccess) {
  ASSERT_EQ(RegisterCheckHandler(ValidatePolicyWrite), EFI_SUCCESS);
  LockCheckRegistration();
  EXPECT_STATUS(EFI_NOT_READY, RunSetVariableChecks(u"MyVar", &kVendor, 7, 4, "abcd", REQUEST_UNTRUSTED));
  EXPECT_STATUS(EFI_SUCCESS, Check(u"MyVar", &kVendor, 0x07, 4));
}

// The lookups compare attributes exactly and take no GUID, so the caller has to choose the table
// that belongs to the namespace.
TEST_F(Rules, TableLookupsForTheImageCheck) {
  EXPECT_TRUE(InUefiGlobalVariableTable(u"OsRecoveryOrder", 0x27));
  EXPECT_FALSE(InUefiGlobalVariableTable(u"OsRecoveryOrder", 0x07));
  EXPECT_TRUE(InUefiWildcardVariableTable(u"Boot0A0b", 0x07));
  EXPECT_FALSE(InUefiWildcardVariableTable(u"Boot0A0b", 0x06));
  EXPECT_TRUE(InImageSecurityDatabaseTable(u"dbt", 0x27));
  EXPECT_FALSE(InImageSecurityDatabaseTable(u"dbt", 0x07));
  EXPECT_TRUE(IsHardwareErrorRecordName(u"HwErrRecABCD"));
  EXPECT_FALSE(IsHardwareErrorRecordName(u"HwErrRecABC"));
  // Timeout must be exactly two bytes, so one is refused; LangCodes has no such rule and passes.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, CheckVariableValue(u"Timeout", 1, "x"));
  EXPECT_STATUS(EFI_SUCCESS, CheckVariableValue(u"LangCodes", 1, "x"));
}

}  // namespace
