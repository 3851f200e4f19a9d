// GetVariable and GetNextVariableName over hand-built stores in the StoreSet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "services/get_variable.h"
#include "state.h"
#include "store/store_types.h"

namespace {

// Two vendor GUIDs, so that tests can show a variable is identified by its name and GUID together.
const EFI_GUID G1 = nvt::MakeGuid(1);
const EFI_GUID G2 = nvt::MakeGuid(2);

std::vector<uint8_t> V(std::initializer_list<uint8_t> B) { return std::vector<uint8_t>(B); }

// A test that reads the stores adds its records to the three images, calls Install, and only then
// calls the services. The images start empty for each test, since gtest builds a new fixture
// object every time.
class ReadServices : public ::testing::Test {
 protected:
  // Store order of the set: non-volatile, volatile, then a defaults store (shadowed).
  nvt::NvarImage Nv{0x4000};
  nvt::NvarImage Vol{0x2000};
  nvt::NvarImage Defaults{0x2000};

  // gState is global and outlives the fixture. Tests leave ExitBootServicesFlag or a hook table
  // set in it, so it is reset on both sides of each test.
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Builds the set in place. The array index is the order in which stores answer a read and are
  // enumerated, so swapping two entries changes the results the tests expect.
  void Install() {
    StoreSet& Set = gState.Store.Set;
    // Also clears the enumeration position kept in the set, so the first walk starts from nothing.
    std::memset(&Set, 0, sizeof(Set));
    Set.Stores[0] = Nv.Store(STORE_NON_VOLATILE);
    Set.Stores[1] = Vol.Store(0);
    Set.Stores[2] = Defaults.Store(STORE_DEFAULTS_FLAGS);
    Set.StoreCount = 3;
    // Both pointers refer to elements of this same set's array; a copy of the set would still
    // point into the original.
    Set.NvStore = &Set.Stores[0];
    Set.VolatileStore = &Set.Stores[1];
  }

  // Reads through the service with private copies of the name and GUID, because it takes non-const
  // pointers. Room is the buffer size in bytes; 0 makes a size query with a null data pointer. Out
  // is emptied on any status but success.
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Out, UINT32* Attributes,
                 UINTN Room = 256) {
    std::u16string N = Name;
    EFI_GUID G = Guid;
    // The 0xEE filler makes bytes that the service reported but did not write show up in a
    // comparison. One byte is allocated even for a Room of 0.
    std::vector<uint8_t> Buf(Room ? Room : 1, 0xEE);
    UINTN Size = Room;
    EFI_STATUS S = GetVariable(N.data(), &G, Attributes, &Size, Room ? Buf.data() : nullptr);
    if (Out) {
      // Size is the length of the value only on success. After EFI_BUFFER_TOO_SMALL it is the size
      // needed, which can lie past the end of Buf.
      Out->assign(Buf.begin(), Buf.begin() + (S == EFI_SUCCESS ? Size : 0));
    }
    return S;
  }

  // Every name of the set, in enumeration order, through a caller loop that passes each name back.
  std::vector<std::u16string> Walk(EFI_STATUS* Final = nullptr) {
    std::vector<std::u16string> Names;
    // An empty name asks for the first variable. After that, Name and Guid carry the previous
    // answer into the next call.
    CHAR16 Name[128] = {0};
    EFI_GUID Guid = {};
    EFI_STATUS S;
    // The bound keeps a walk that stops advancing from hanging the test. If it is ever reached,
    // Final reports EFI_SUCCESS instead of the usual EFI_NOT_FOUND.
    for (int I = 0; I < 1000; I++) {
      // Set again each round because the call overwrites it with the size of the name returned.
      // After "B" it would be 4, too small for a longer name that follows.
      UINTN Size = sizeof(Name);
      S = GetNextVariableName(&Size, Name, &Guid);
      if (S != EFI_SUCCESS) break;
      // The size is in bytes and counts the terminator: "BootOnly" gives (8 + 1) * 2 = 18.
      EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * 2);
      Names.push_back(Name);
    }
    if (Final) *Final = S;
    return Names;
  }
};

TEST_F(ReadServices, ReadsValueAndAttributes) {
  Nv.Add(u"Alpha", G1, V({1, 2, 3}), {.ExtraFlags = NVAR_RUNTIME});
  Install();
  std::vector<uint8_t> Data;
  UINT32 Attr = 0;
  ASSERT_EQ(Get(u"Alpha", G1, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, V({1, 2, 3}));
  // The non-volatile bit reflects the store the record sits in, the runtime bit the record's own
  // NVAR_RUNTIME flag.
  EXPECT_EQ(Attr, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // The same name under another GUID is a different variable, and names are case-sensitive.
  EXPECT_EQ(Get(u"Alpha", G2, &Data, &Attr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"alpha", G1, &Data, &Attr), EFI_NOT_FOUND);
}

TEST_F(ReadServices, SizeQueryReturnsSizeAndAttributes) {
  Nv.Add(u"Alpha", G1, V({1, 2, 3, 4, 5}));
  Install();
  CHAR16 Name[] = u"Alpha";
  EFI_GUID G = G1;
  UINTN Size = 0;
  UINT32 Attr = 0;
  // A null data pointer is accepted here because Size is 0; ArgumentRules covers the refusal for a
  // non-zero size.
  EXPECT_EQ(GetVariable(Name, &G, &Attr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attr, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);

  // Too small with a buffer: size and attributes written, data untouched.
  uint8_t Buf[4] = {9, 9, 9, 9};
  Size = 4;
  Attr = 0;
  EXPECT_EQ(GetVariable(Name, &G, &Attr, &Size, Buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_NE(Attr, 0u);
  EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + 4), V({9, 9, 9, 9}));
}

TEST_F(ReadServices, ArgumentRules) {
  Install();
  CHAR16 Name[] = u"Missing";
  EFI_GUID G = G1;
  UINTN Size = 8;
  uint8_t Buf[8];
  // No store holds "Missing", so getting EFI_INVALID_PARAMETER instead of EFI_NOT_FOUND shows that
  // the arguments are checked before the lookup.
  EXPECT_EQ(GetVariable(Name, &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);  // even when absent
  EXPECT_EQ(GetVariable(nullptr, &G, nullptr, &Size, Buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(Name, nullptr, nullptr, &Size, Buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(Name, &G, nullptr, nullptr, Buf), EFI_INVALID_PARAMETER);
  // The control case: with valid arguments the same name is merely absent. The null Attributes
  // pointer is no error.
  EXPECT_EQ(GetVariable(Name, &G, nullptr, &Size, Buf), EFI_NOT_FOUND);
}

TEST_F(ReadServices, ZeroSizeValueLeavesDataUntouched) {
  Nv.Add(u"Empty", G1, {});
  Install();
  std::vector<uint8_t> Data;
  UINT32 Attr = 0;
  // A Room of 0 is enough for an empty value, so the call that is a size query for other variables
  // succeeds here.
  EXPECT_EQ(Get(u"Empty", G1, &Data, &Attr, 0), EFI_SUCCESS);
  uint8_t Buf[4] = {7, 7, 7, 7};
  CHAR16 Name[] = u"Empty";
  EFI_GUID G = G1;
  UINTN Size = 4;
  EXPECT_EQ(GetVariable(Name, &G, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + 4), V({7, 7, 7, 7}));
}

TEST_F(ReadServices, ContinuationChainReadsLastValue) {
  // Both appends are given the offset of the first record. The read returns the last value whole,
  // 3 bytes, not the 1 + 2 + 3 = 6 bytes of the chain joined together.
  size_t First = Nv.Add(u"Chain", G1, V({1}));
  Nv.Append(First, V({2, 2}));
  Nv.Append(First, V({3, 3, 3}));
  Install();
  std::vector<uint8_t> Data;
  ASSERT_EQ(Get(u"Chain", G1, &Data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Data, V({3, 3, 3}));
}

TEST_F(ReadServices, FirstStoreAnswersAndDefaultsOnlyVariableReads) {
  Nv.Add(u"Both", G1, V({1}));
  Defaults.Add(u"Both", G1, V({2}));
  Defaults.Add(u"OnlyDefault", G1, V({3}));
  Vol.Add(u"Volatile", G1, V({4}));
  Install();
  std::vector<uint8_t> Data;
  UINT32 Attr = 0;
  ASSERT_EQ(Get(u"Both", G1, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, V({1}));
  ASSERT_EQ(Get(u"OnlyDefault", G1, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, V({3}));
  // A value found only in the defaults store is still reported as non-volatile.
  EXPECT_TRUE(Attr & EFI_VARIABLE_NON_VOLATILE);
  ASSERT_EQ(Get(u"Volatile", G1, &Data, &Attr), EFI_SUCCESS);
  EXPECT_FALSE(Attr & EFI_VARIABLE_NON_VOLATILE);
}

TEST_F(ReadServices, RuntimeOnlyAfterExitBootServices) {
  Nv.Add(u"BootOnly", G1, V({1}));
  Nv.Add(u"Runtime", G1, V({2}), {.ExtraFlags = NVAR_RUNTIME});
  Vol.Add(u"VolRuntime", G1, V({3}), {.ExtraFlags = NVAR_RUNTIME});
  Install();
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"BootOnly", u"Runtime", u"VolRuntime"}));
  // Set directly to stand for the operating system having taken over. The records stay in the
  // stores; only their visibility changes.
  gState.Flags.ExitBootServicesFlag = true;
  std::vector<uint8_t> Data;
  EXPECT_EQ(Get(u"BootOnly", G1, &Data, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(Get(u"Runtime", G1, &Data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Data, V({2}));
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"Runtime", u"VolRuntime"}));
  // Resuming from a boot-only name is refused once it no longer exists.
  CHAR16 Name[] = u"BootOnly";
  EFI_GUID G = G1;
  // 18 bytes, terminator included, so the size rule is met and the refusal below is about the name
  // itself.
  UINTN Size = sizeof(Name);
  EXPECT_EQ(GetNextVariableName(&Size, Name, &G), EFI_INVALID_PARAMETER);
}

TEST_F(ReadServices, EnumeratesStoresInOrderAndHidesShadowedCopies) {
  Nv.Add(u"B", G1, V({1}));
  Nv.Add(u"A", G2, V({1}));
  Vol.Add(u"V", G1, V({1}));
  Defaults.Add(u"A", G2, V({2}));  // hidden: the non-volatile copy was returned
  // No earlier store holds "D", so it is listed, and last, because its store is last in the set.
  Defaults.Add(u"D", G1, V({2}));
  Install();
  EFI_STATUS Final = 0;
  EXPECT_EQ(Walk(&Final), (std::vector<std::u16string>{u"B", u"A", u"V", u"D"}));
  EXPECT_EQ(Final, EFI_NOT_FOUND);
  // A second walk gives the same answer: the position was reset at the end.
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"B", u"A", u"V", u"D"}));
}

TEST_F(ReadServices, NextNameTerminatorMustLieInsideTheGivenSize) {
  Nv.Add(u"Abc", G1, V({1}));
  Nv.Add(u"Next", G1, V({1}));
  Install();
  struct Case {
    UINTN Size;
    EFI_STATUS Expected;
  } Cases[] = {
      {8, EFI_SUCCESS},            // exactly "Abc" and its null
      {6, EFI_INVALID_PARAMETER},  // 2 bytes short
      {7, EFI_INVALID_PARAMETER},  // the odd byte is not a unit
      {9, EFI_SUCCESS},
      {0, EFI_INVALID_PARAMETER},
  };
  for (const Case& C : Cases) {
    // The array is larger than any Size in the table and holds a terminator, so a refusal can come
    // only from the size passed in.
    CHAR16 Name[16] = u"Abc";
    EFI_GUID G = G1;
    UINTN Size = C.Size;
    EFI_STATUS S = GetNextVariableName(&Size, Name, &G);
    // EFI_SUCCESS in the table means that the input name is accepted, not that the call succeeds.
    if (C.Expected == EFI_SUCCESS) {
      // The room given is too small for "Next": the needed size comes back, name unchanged.
      EXPECT_EQ(S, C.Size >= 10 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) << C.Size;
      // "Next" needs (4 + 1) * 2 = 10 bytes.
      EXPECT_EQ(Size, 10u);
      EXPECT_EQ(std::u16string(Name), u"Abc");
    } else {
      EXPECT_EQ(S, C.Expected) << C.Size;
      // A refused call leaves the caller's size as it was.
      EXPECT_EQ(Size, C.Size);
    }
  }
  // A name without terminator in the whole buffer.
  CHAR16 Unterminated[3] = {u'A', u'b', u'c'};
  EFI_GUID G = G1;
  UINTN Size = sizeof(Unterminated);
  EXPECT_EQ(GetNextVariableName(&Size, Unterminated, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(nullptr, Unterminated, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&Size, nullptr, &G), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&Size, Unterminated, nullptr), EFI_INVALID_PARAMETER);
}

// Test hooks: a table of what each member saw and answers.
int gHookCalls[2];
EFI_STATUS gHookAnswer[2];
// Stands for a hook that owns a one-byte variable. It writes its outputs only when it takes the
// call, so after EFI_UNSUPPORTED the next hook and the stores see the caller's size unchanged.
EFI_STATUS TestHook0(CHAR16*, EFI_GUID*, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  gHookCalls[0]++;
  if (gHookAnswer[0] == EFI_SUCCESS) {
    if (Attributes) *Attributes = 0x7;
    if (*DataSize >= 1 && Data) static_cast<uint8_t*>(Data)[0] = 0x42;
    *DataSize = 1;
  }
  return gHookAnswer[0];
}
EFI_STATUS TestHook1(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  gHookCalls[1]++;
  return gHookAnswer[1];
}
// The null entry ends the table.
const GET_VARIABLE_HOOK TestHooks[] = {TestHook0, TestHook1, nullptr};

TEST_F(ReadServices, GetVariableHooksAnswerBeforeTheStores) {
  Nv.Add(u"Real", G1, V({1}));
  Install();
  gState.Services.Hooks.GetVariable = TestHooks;
  // A0 and A1 are the hooks' answers; Calls1 is how often the second hook must run, 0 when the
  // first has already settled the call.
  struct Case {
    EFI_STATUS A0, A1;
    const char16_t* Name;
    EFI_STATUS Expected;
    int Calls1;
  } Cases[] = {
      {EFI_SUCCESS, EFI_UNSUPPORTED, u"Absent", EFI_SUCCESS, 0},          // engine never runs
      {EFI_UNSUPPORTED, EFI_ACCESS_DENIED, u"Real", EFI_ACCESS_DENIED, 1},  // second member decides
      {EFI_UNSUPPORTED, EFI_UNSUPPORTED, u"Real", EFI_SUCCESS, 1},        // nobody took it: the stores
      {EFI_UNSUPPORTED, EFI_UNSUPPORTED, u"Absent", EFI_NOT_FOUND, 1},
  };
  for (const Case& C : Cases) {
    // Cleared for each case, since the counts below are per call.
    gHookCalls[0] = gHookCalls[1] = 0;
    gHookAnswer[0] = C.A0;
    gHookAnswer[1] = C.A1;
    std::vector<uint8_t> Data;
    EXPECT_EQ(Get(C.Name, G1, &Data, nullptr), C.Expected);
    EXPECT_EQ(gHookCalls[0], 1);
    EXPECT_EQ(gHookCalls[1], C.Calls1);
  }
  // The argument rule runs before any hook.
  gHookCalls[0] = 0;
  CHAR16 Name[] = u"Absent";
  UINTN Size = 4;
  EXPECT_EQ(GetVariable(Name, const_cast<EFI_GUID*>(&G1), nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gHookCalls[0], 0);
}

// Next-name hooks: the first hands out one name of its own, then reports the end of its names.
EFI_STATUS NameHookFinished(UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS NameHookFails(UINTN*, CHAR16* Name, EFI_GUID*) {
  Name[0] = u'X';  // scribbles; the runner puts the first unit back on error
  return EFI_DEVICE_ERROR;
}
const GET_NEXT_VARIABLE_NAME_HOOK FinishedList[] = {NameHookFinished, nullptr};
// The first member finishes, so the runner moves on to the second, which fails.
const GET_NEXT_VARIABLE_NAME_HOOK FailingList[] = {NameHookFinished, NameHookFails, nullptr};
const GET_NEXT_VARIABLE_NAME_HOOK EmptyList[] = {nullptr};

TEST_F(ReadServices, NextNameHookRunner) {
  CHAR16 Name[8] = u"Abc";
  EFI_GUID G = G1;
  UINTN Size = sizeof(Name);
  // An empty list and a finished one both return EFI_UNSUPPORTED; only the name, kept here and
  // emptied below, tells them apart.
  EXPECT_EQ(RunGetNextVariableNameHooks(EmptyList, &Size, Name, &G), EFI_UNSUPPORTED);
  EXPECT_EQ(std::u16string(Name), u"Abc");
  // A member that has finished: the walk goes on with an empty name.
  EXPECT_EQ(RunGetNextVariableNameHooks(FinishedList, &Size, Name, &G), EFI_UNSUPPORTED);
  EXPECT_EQ(Name[0], 0);
  // Only the first unit was cleared, so restoring it makes the name "Abc" again.
  Name[0] = u'A';
  EXPECT_EQ(RunGetNextVariableNameHooks(FailingList, &Size, Name, &G), EFI_DEVICE_ERROR);
  // The name was emptied by the finished member and then overwritten with 'X', yet the caller gets
  // back the 'A' it passed in.
  EXPECT_EQ(std::u16string(Name), u"Abc");
}

TEST_F(ReadServices, FinishedNextNameHookStartsTheStoreWalk) {
  Nv.Add(u"First", G1, V({1}));
  Nv.Add(u"Second", G1, V({1}));
  Install();
  gState.Services.Hooks.GetNextVariableName = FinishedList;
  CHAR16 Name[16] = u"HookName";  // a name only the hook knew
  EFI_GUID G = G2;
  UINTN Size = sizeof(Name);
  // No store holds "HookName", so a store walk resuming from it would be refused. It succeeds
  // because the runner emptied the name first, which starts the walk at the first record.
  ASSERT_EQ(GetNextVariableName(&Size, Name, &G), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"First");
}

}  // namespace
