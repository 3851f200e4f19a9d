// The protected-variable tables, predicates, keep filters and the boot-option carry-over.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "support/support.h"
#include "update/defaults.h"

namespace {

// Holds the protected and internal variable tables to a written-out copy, then checks the lookups
// and keep filters built on them. The second half drives CopyBootOptions and RunExtraCopies with
// two fake callbacks, one that reads a variable and one that copies it. The fakes share their
// state through gFake, so a test has to point it at its own FakeCopy before it makes a call.
const EFI_GUID Unprotected77 = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
const EFI_GUID Other = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID MorControl = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
const EFI_GUID VendorKeys = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};

// Every row of the protected table, name and GUID, in order (a row that drifts to another GUID
// would leave its variable unprotected), and the internal table's one row.
TEST(VariableTables, EveryProtectedRowWithItsGuid) {
  struct Row {
    const char16_t* Name;
    EFI_GUID Guid;
  };
  // The GUIDs are spelled out rather than taken from the shared constants, so a wrong edit to such
  // a constant fails here as well.
  const Row Want[] = {
      {u"KEK", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}},
      {u"PK", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}},
      {u"*", {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}}},
      {u"SecureBootSetup", {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}}},
      {u"*", {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}}},
      {u"ConIn", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}},
      {u"ConOut", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}},
      {u"MemoryOverwriteRequestControl", {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}}},
      {u"MemoryOverwriteRequestControlLock",
       {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}}},
      {u"*", {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}}},
      {u"*", {0x00259545, 0xC2DB, 0x45F4, {0xAA, 0x3E, 0x45, 0xA2, 0xB6, 0x46, 0xDE, 0xD7}}},
      {u"*", {0x4D93A1C8, 0xC524, 0x4DEE, {0xB7, 0x37, 0x9D, 0xDD, 0x15, 0x59, 0x67, 0xB3}}},
      {u"*", {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}}},
      {u"*", {0x86A885EE, 0xD71E, 0x2ED6, {0x0F, 0xC1, 0x9D, 0x6C, 0xCC, 0x96, 0x77, 0xEB}}},
      {u"HiiDBSize", {0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}}},
      {u"DeploymentModeNv", {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}}},
      {u"VendorKeysNv", {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}}},
      {u"*", {0x4B3082A3, 0x80C6, 0x4D7E, {0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1}}},
      {u"KeloSecureVerifyKey", {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}}},
      {u"SaveORUVEXSetup", {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}},
  };
  size_t Rows = 0;
  for (; PreservedVariables[Rows].Name != nullptr; Rows++) {
    // Stops before Want is read past its end. With 20 rows wanted, a 21st row in the table fails
    // here at Rows = 20, and a table that is too short is caught by the count after the loop.
    ASSERT_LT(Rows, std::size(Want));
    SCOPED_TRACE(Rows);
    EXPECT_EQ(StrCmp16(PreservedVariables[Rows].Name, Want[Rows].Name), 0);
    EXPECT_TRUE(GuidEqual(&PreservedVariables[Rows].Guid, &Want[Rows].Guid));
    // And the lookup finds it there: by name, or any name for a "*" row.
    const CHAR16* Probe = StrCmp16(Want[Rows].Name, u"*") == 0 ? u"AnyNameAtAll" : Want[Rows].Name;
    EXPECT_TRUE(IsPreservedVariable(Probe, &Want[Rows].Guid));
  }
  EXPECT_EQ(Rows, std::size(Want));
  const EFI_GUID Internal = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
  ASSERT_NE(InternalVariables[0].Name, nullptr);
  EXPECT_EQ(StrCmp16(InternalVariables[0].Name, u"*"), 0);
  EXPECT_TRUE(GuidEqual(&InternalVariables[0].Guid, &Internal));
  // A null name ends the table, which shows that the row above is its only one.
  EXPECT_EQ(InternalVariables[1].Name, nullptr);
  EXPECT_TRUE(IsInternalVariable(u"MonotonicCounter", &Internal));
}

struct ListCase {
  const char16_t* Name;
  const EFI_GUID* Guid;
  // The expected answers of the three predicates, which are independent lookups: a variable can be
  // preserved in general and still be left out by the rebuild predicate.
  bool Preserved, ForRebuild, Internal;
};

TEST(VariableTables, Predicates) {
  // Unprotected77 matches a "*" row of the protected table in spite of its name; the rebuild
  // predicate alone leaves it out. The last row asks for a variable literally called "*", which
  // must not act as a wildcard when it comes from the caller.
  const ListCase Cases[] = {
      {u"PK", &EFI_GLOBAL_VARIABLE, true, true, false},
      {u"KEK", &EFI_GLOBAL_VARIABLE, true, true, false},
      {u"kek", &EFI_GLOBAL_VARIABLE, false, false, false},  // names compare exactly
      {u"PK", &Other, false, false, false},
      {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, true, false},
      {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, true, false},
      {u"AnyName", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, true, false},
      {u"Anything", &Unprotected77, true, false, false},  // protected, but not by the emergency rebuild
      {u"ConOut", &EFI_GLOBAL_VARIABLE, true, true, false},
      {u"BootOrder", &EFI_GLOBAL_VARIABLE, false, false, false},
      {u"MemoryOverwriteRequestControl", &MorControl, true, true, false},
      {u"VendorKeysNv", &VendorKeys, true, true, false},
      {u"MonotonicCounter", &InternalVariableGuid, false, false, true},
      {u"*", &Other, false, false, false},
  };
  for (const ListCase& C : Cases) {
    // Narrows the name one character at a time for the trace, which works because the names are
    // plain ASCII.
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    EXPECT_EQ(IsPreservedVariable(C.Name, C.Guid), C.Preserved);
    EXPECT_EQ(IsPreservedVariableForRebuild(C.Name, C.Guid), C.ForRebuild);
    EXPECT_EQ(IsInternalVariable(C.Name, C.Guid), C.Internal);
  }
  // A null name, GUID or list counts as no match, so callers get false and not a crash.
  EXPECT_FALSE(InVariableList(PreservedVariables, nullptr, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(InVariableList(PreservedVariables, u"PK", nullptr));
  EXPECT_FALSE(InVariableList(nullptr, u"PK", &EFI_GLOBAL_VARIABLE));
}

TEST(VariableTables, DefaultsContainers) {
  EXPECT_TRUE(IsDefaultsContainer(u"StdDefaults", &DefaultsVariableGuid));
  EXPECT_TRUE(IsDefaultsContainer(u"MfgDefaults", &DefaultsVariableGuid));
  EXPECT_FALSE(IsDefaultsContainer(u"StdDefaults", &EFI_GLOBAL_VARIABLE));
  // One letter short of a real container name: the comparison takes the whole name, not a prefix.
  EXPECT_FALSE(IsDefaultsContainer(u"StdDefault", &DefaultsVariableGuid));
  // A container counts as defaulted for the emergency rebuild even without a defaults store.
  EXPECT_TRUE(MatchAny(EmergencyKeepFilters, u"StdDefaults", &DefaultsVariableGuid));
  EXPECT_FALSE(MatchAny(nullptr, u"PK", &EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(MatchAny(PreservedVariableFilters, u"PK", &EFI_GLOBAL_VARIABLE));
  // The containers are kept by the emergency filters but not by the protected-variable filters, so
  // the two lists cannot stand in for each other.
  EXPECT_FALSE(MatchAny(PreservedVariableFilters, u"StdDefaults", &DefaultsVariableGuid));
}

TEST(RestoreFilter, KeepsWhatTheModeAsksFor) {
  // True from the filter means keep. These flags drop a defaults container and keep an ordinary
  // variable such as Timeout, and a null context gives the same answer for Timeout.
  RestoreDefaultsContext NoDefaults = {nullptr, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED};
  EXPECT_FALSE(RestoreDefaultsFilter(&NoDefaults, u"StdDefaults", &DefaultsVariableGuid));
  EXPECT_TRUE(RestoreDefaultsFilter(nullptr, u"Timeout", &EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(RestoreDefaultsFilter(&NoDefaults, u"Timeout", &EFI_GLOBAL_VARIABLE));
  RestoreDefaultsContext OnlyProtected = {nullptr, RESTORE_KEEP_PROTECTED};
  EXPECT_FALSE(RestoreDefaultsFilter(&OnlyProtected, u"Timeout", &EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(RestoreDefaultsFilter(&OnlyProtected, u"PK", &EFI_GLOBAL_VARIABLE));
  // With no flags even PK is dropped: being in the protected table does not help unless
  // RESTORE_KEEP_PROTECTED is set.
  RestoreDefaultsContext Nothing = {nullptr, 0};
  EXPECT_FALSE(RestoreDefaultsFilter(&Nothing, u"PK", &EFI_GLOBAL_VARIABLE));
}

// A fake copy under way: the source variables and the names copied.
struct FakeCopy {
  // Keyed by name alone, because FakeGet answers only for the global variable GUID.
  std::map<std::u16string, std::vector<uint8_t>> Source;
  // Names in the order of the copy calls, including those whose copy then returned an error
  // through CopyStatus.
  std::vector<std::u16string> Copied;
  EFI_STATUS CopyStatus = EFI_SUCCESS;
};
// The callbacks have no context argument, so their state has to be reached through a global.
FakeCopy* gFake = nullptr;

// Follows the GetVariable convention: a buffer that is too small gets the needed size back with
// EFI_BUFFER_TOO_SMALL and no data. The attributes are never filled in.
EFI_STATUS FakeGet(const CHAR16* Name, const EFI_GUID* Guid, UINT32*, UINTN* Size, VOID* Data) {
  if (!GuidEqual(Guid, &EFI_GLOBAL_VARIABLE)) return EFI_NOT_FOUND;
  auto It = gFake->Source.find(Name);
  if (It == gFake->Source.end()) return EFI_NOT_FOUND;
  if (*Size < It->second.size()) {
    *Size = It->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = It->second.size();
  // An empty vector may have a null data pointer, so nothing is copied for it.
  if (!It->second.empty()) MemCopy(Data, It->second.data(), It->second.size());
  return EFI_SUCCESS;
}
EFI_STATUS FakeCopyTo(const CHAR16* Name, const EFI_GUID*) {
  // A missing source wins over CopyStatus and leaves no trace in Copied.
  if (gFake->Source.count(Name) == 0) return EFI_NOT_FOUND;
  gFake->Copied.push_back(Name);
  return gFake->CopyStatus;
}

// Lays the entries out as BootOrder stores them, low byte first: 0x00AB becomes AB 00.
std::vector<uint8_t> Order(std::vector<uint16_t> Entries) {
  std::vector<uint8_t> V;
  for (uint16_t E : Entries) {
    V.push_back((uint8_t)E);
    V.push_back((uint8_t)(E >> 8));
  }
  return V;
}

TEST(CopyBootOptions, CarriesBootOrderAndTheOptionsItLists) {
  FakeCopy F;
  gFake = &F;
  // Deliberately not in numeric order, so the expected list shows that options are copied in
  // BootOrder's sequence, after BootOrder itself. Entry 0x00AB has to become the name Boot00AB,
  // with four upper-case hex digits.
  F.Source[u"BootOrder"] = Order({0x0003, 0x00AB, 0x0001});
  F.Source[u"Boot0003"] = {3};
  F.Source[u"Boot00AB"] = {0xAB};
  F.Source[u"Boot0002"] = {2};  // not listed
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_SUCCESS);
  // Boot0001 has no variable: skipped.
  EXPECT_EQ(F.Copied, (std::vector<std::u16string>{u"BootOrder", u"Boot0003", u"Boot00AB"}));
}

TEST(CopyBootOptions, OversizedOrMissingBootOrderCarriesNothing) {
  FakeCopy F;
  gFake = &F;
  // No BootOrder at all is a success with nothing to do; the check for an empty Copied further
  // down covers this call too.
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_SUCCESS);
  std::vector<uint16_t> Sixty;
  for (uint16_t I = 0; I < 60; I++) Sixty.push_back(I);
  F.Source[u"BootOrder"] = Order(Sixty);  // 120 bytes
  // Gives the oversized list an option that exists, so an empty Copied means the list was refused
  // and not that its options were missing.
  F.Source[u"Boot0000"] = {0};
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_SUCCESS);
  EXPECT_TRUE(F.Copied.empty());
  // 50 entries of 2 bytes meet the limit exactly, so the limit itself is allowed. Each entry is 0,
  // which names the Boot0000 set above.
  F.Source[u"BootOrder"] = Order(std::vector<uint16_t>(50, 0));  // exactly 100 bytes still goes
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_SUCCESS);
  EXPECT_FALSE(F.Copied.empty());
}

TEST(CopyBootOptions, CopyErrorsOtherThanPresentOrMissingStop) {
  FakeCopy F;
  gFake = &F;
  F.Source[u"BootOrder"] = Order({1});
  F.Source[u"Boot0001"] = {1};
  // A target that already has the variable is no error for the carry-over, while running out of
  // space has to reach the caller.
  F.CopyStatus = EFI_ALREADY_STARTED;
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_SUCCESS);
  F.CopyStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(CopyBootOptions(FakeGet, FakeCopyTo), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunExtraCopies(BootOptionCopies, FakeGet, FakeCopyTo), EFI_OUT_OF_RESOURCES);
  // CopyStatus still holds the failure, so success means that no copy from this list passed it on.
  // A null list, next, has nothing to run.
  EXPECT_EQ(RunExtraCopies(RebuildExtraCopies, FakeGet, FakeCopyTo), EFI_SUCCESS);
  EXPECT_EQ(RunExtraCopies(nullptr, FakeGet, FakeCopyTo), EFI_SUCCESS);
}

}  // namespace
