// Well-formed requests through the variable SMI handler, against what the services answer
// when called inside SMM.
#include <algorithm>

#include "comm/comm_fixture.h"
#include "checks/checks.h"
#include "comm/variable_comm.h"
#include "platform/smm.h"
#include "services/get_variable.h"
#include "store/index.h"

namespace commtest {
namespace {

using namespace varcomm;

uint64_t At64(const VariableClient::Exchange& Ex, size_t Offset) {
  uint64_t V;
  std::memcpy(&V, Ex.Buffer.data() + Ex.RequestOffset + Offset, 8);
  return V;
}
uint32_t At32(const VariableClient::Exchange& Ex, size_t Offset) {
  uint32_t V;
  std::memcpy(&V, Ex.Buffer.data() + Ex.RequestOffset + Offset, 4);
  return V;
}

class Requests : public SeededDriver {};

TEST_F(Requests, GetVariableAtEveryAlignment) {
  for (size_t Misalign = 0; Misalign < 8; Misalign++) {
    SCOPED_TRACE(Misalign);
    C->SetMisalignment(Misalign);
    std::vector<uint8_t> Data;
    uint32_t Attr = 0;
    ASSERT_EQ(C->GetVariable(u"Alpha", G1, &Data, &Attr), EFI_SUCCESS);
    EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Attr, BS_RT);
  }
}

// A buffer 3 bytes past a boundary with a size of 64 is a 59-byte request 5 bytes in.
TEST_F(Requests, MisalignedBufferIsServedFromTheNextBoundary) {
  C->SetMisalignment(3);
  auto Req = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 8, 3, NameBytes(u"Abc"), {0, 0, 0});
  ASSERT_EQ(Req.size(), 59u);
  VariableClient::Exchange Ex = C->Raw(Req, 64);
  EXPECT_EQ(Ex.RequestOffset, 5u);
  EXPECT_EQ(Ex.Status, EFI_NOT_FOUND);
}

TEST_F(Requests, SizeQueryWithDataSizeZero) {
  auto Req = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 0, NameBytes(u"Alpha"), {});
  VariableClient::Exchange Ex = C->Raw(Req);
  EXPECT_EQ(Ex.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(At64(Ex, 0x28), 3u);
  EXPECT_EQ(At32(Ex, 0x18), BS_RT);
  // An absent variable: the data size comes back as it went in.
  Req = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 5, NameBytes(u"Nopes"), std::vector<uint8_t>(5, 0xEE));
  Ex = C->Raw(Req);
  EXPECT_EQ(Ex.Status, EFI_NOT_FOUND);
  EXPECT_EQ(At64(Ex, 0x28), 5u);
  EXPECT_EQ(std::vector<uint8_t>(Ex.Buffer.end() - 5, Ex.Buffer.end()), std::vector<uint8_t>(5, 0xEE));
}

// Room larger than the value: only the value's bytes are written, the rest stays as sent.
TEST_F(Requests, GetVariableWritesOnlyTheValue) {
  auto Req = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0xFFFFFFFF, 12, 16, NameBytes(u"Alpha"),
                            std::vector<uint8_t>(16, 0xEE));
  VariableClient::Exchange Ex = C->Raw(Req);
  ASSERT_EQ(Ex.Status, EFI_SUCCESS);
  EXPECT_EQ(At64(Ex, 0x28), 3u);
  EXPECT_EQ(At32(Ex, 0x18), BS_RT);
  std::vector<uint8_t> Expected = Req;
  std::memcpy(Expected.data(), &Ex.Status, 8);
  Expected[0x18] = uint8_t(BS_RT);
  Expected[0x19] = Expected[0x1A] = Expected[0x1B] = 0;
  Expected[0x28] = 3;
  for (int I = 0x29; I < 0x30; I++) Expected[I] = 0;
  Expected[0x3C] = 1;
  Expected[0x3D] = 2;
  Expected[0x3E] = 3;
  EXPECT_EQ(std::vector<uint8_t>(Ex.Buffer.begin() + Ex.RequestOffset, Ex.Buffer.end()), Expected);
}

TEST_F(Requests, NextNameTooSmallLeavesNameAndGuidAlone) {
  // Room of 4 bytes for an empty name: the first name needs more.
  auto Req = VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, 4, G2, {0, 0, 0x77, 0x77});
  VariableClient::Exchange Ex = C->Raw(Req);
  EXPECT_EQ(Ex.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(At64(Ex, 0x08), 4u);
  std::vector<uint8_t> Tail(Ex.Buffer.begin() + Ex.RequestOffset + 0x10, Ex.Buffer.end());
  EXPECT_EQ(Tail, std::vector<uint8_t>(Req.begin() + 0x10, Req.end()));
}

TEST_F(Requests, NextNameAcceptsAnOddRoom) {
  std::u16string First;
  EFI_GUID G = {};
  ASSERT_EQ(C->GetNextVariableName(&First, &G), EFI_SUCCESS);
  const uint64_t Need = (First.size() + 1) * 2;
  // Odd room one byte larger than the name needs.
  std::vector<uint8_t> Name(Need + 1, 0);
  VariableClient::Exchange Ex = C->Raw(VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, Need + 1, G1, Name));
  ASSERT_EQ(Ex.Status, EFI_SUCCESS);
  EXPECT_EQ(At64(Ex, 0x08), Need);
  EXPECT_EQ(Ex.Buffer.back(), 0);  // the slack byte is untouched
  // Odd room one byte short.
  Name.assign(Need - 1, 0);
  Ex = C->Raw(VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, Need - 1, G1, Name));
  EXPECT_EQ(Ex.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(At64(Ex, 0x08), Need);
}

TEST_F(Requests, EnumerationEndsWithNotFoundAndAnEmptyNameStaysUnwritten) {
  EFI_STATUS Final = 0;
  std::vector<VariableId> All = C->ListVariables(&Final);
  EXPECT_EQ(Final, EFI_NOT_FOUND);
  std::vector<std::u16string> Names;
  for (const auto& V : All) Names.push_back(V.Name);
  for (const char16_t* N : {u"Alpha", u"Beta", u"Gamma"}) {
    EXPECT_NE(std::find(Names.begin(), Names.end(), N), Names.end());
  }
  // Passing the last name back: not found, the name in the buffer is left as it was.
  auto Last = NameBytes(All.back().Name);
  VariableClient::Exchange Ex =
      C->Raw(VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, Last.size(), All.back().Guid, Last));
  EXPECT_EQ(Ex.Status, EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<uint8_t>(Ex.Buffer.begin() + Ex.RequestOffset + 0x20, Ex.Buffer.end()), Last);
}

TEST_F(Requests, SameViewAsTheSmmProtocol) { ExpectSameView(*P, *C); }

// What exit boot services changes for a caller: boot-only variables disappear, the rest reads
// as before, and a write from then on is found again.
void ExpectRuntimeView(HostPlatform& P, VariableClient& C) {
  EXPECT_EQ(C.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(C.ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.ExitBootServicesFlag);
  std::vector<uint8_t> Data;
  EXPECT_EQ(C.GetVariable(u"Beta", G1, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(C.GetVariable(u"Alpha", G1, &Data), EFI_SUCCESS);
  for (const auto& V : C.ListVariables()) EXPECT_NE(V.Name, u"Beta");
  ASSERT_EQ(C.SetVariable(u"Delta", G2, NV_BS_RT, {7}), EFI_SUCCESS);
  EXPECT_EQ(C.GetVariable(u"Delta", G2, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, std::vector<uint8_t>{7});
  ASSERT_EQ(C.SetVariable(u"Delta", G2, NV_BS_RT, {}), EFI_SUCCESS);
  EXPECT_EQ(C.GetVariable(u"Delta", G2, &Data), EFI_NOT_FOUND);
  ExpectSameView(P, C);
}

TEST_F(Requests, ExitBootServicesHidesBootOnlyVariables) {
  ASSERT_TRUE(IndexEnabled());
  ExpectRuntimeView(*P, *C);
  // The index goes on serving the running system.
  EXPECT_TRUE(IndexEnabled());
}

// A platform that sets a fixed pool gets the index switched off for good at exit boot
// services, and the same answers from the walk.
class RequestsOverAFixedIndexPool : public Requests {
  void Configure(HostOptions& O) override { O.IndexFixedPool = INDEX_POOL_SIZE; }
};

TEST_F(RequestsOverAFixedIndexPool, ExitBootServicesSwitchesTheIndexOff) {
  ASSERT_TRUE(IndexEnabled());
  EXPECT_EQ(P->SmramPages().count(reinterpret_cast<uint64_t>(gState.Store.Index.PoolBase)), 1u);
  ExpectRuntimeView(*P, *C);
  EXPECT_EQ(gState.Store.ActiveIndex, nullptr);
}

TEST_F(Requests, ArmSetupGuardOnce) {
  EXPECT_FALSE(gState.Flags.SetupGuardArmed);
  EXPECT_EQ(C->ArmSetupGuard(), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.SetupGuardArmed);
  EXPECT_EQ(C->ArmSetupGuard(), EFI_ALREADY_STARTED);
}

TEST_F(Requests, QueryVariableInfoWritesItsThreeFields) {
  VariableClient::Exchange Ex = C->Raw(QueryInfo(NV_BS_RT));
  ASSERT_TRUE(Ex.Answered);
  uint64_t Max = 0, Remaining = 0, MaxVar = 0;
  UINT64 SmmMax = 0, SmmRemaining = 0, SmmMaxVar = 0;
  auto* Protocol = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  ASSERT_NE(Protocol, nullptr);
  EFI_STATUS Smm = Protocol->SmmQueryVariableInfo(NV_BS_RT, &SmmMax, &SmmRemaining, &SmmMaxVar);
  EXPECT_EQ(C->QueryVariableInfo(NV_BS_RT, &Max, &Remaining, &MaxVar), Smm);
  if (Smm == EFI_SUCCESS) {
    EXPECT_EQ(Max, SmmMax);
    EXPECT_EQ(Remaining, SmmRemaining);
    EXPECT_EQ(MaxVar, SmmMaxVar);
  }
}

TEST_F(Requests, LockedVariableRefusesWritesFromOutsideSmm) {
  ASSERT_EQ(C->SetVariable(u"Lockme", G1, BS_RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(C->LockVariable(u"Lockme", G1), EFI_SUCCESS);
  EXPECT_EQ(C->LockVariable(u"Lockme", G1), EFI_SUCCESS);  // already locked
  // Checks are enforced from ready-to-lock on.
  ASSERT_EQ(P->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
  ASSERT_TRUE(gState.Flags.ReadyToLockFlag);
  // Requests through the handler are untrusted: the lock holds. Another SMM driver's write
  // through the SMM protocol is trusted, and a lock does not stop it.
  EXPECT_EQ(C->SetVariable(u"Lockme", G1, BS_RT, {2}), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> Data;
  EXPECT_EQ(C->GetVariable(u"Lockme", G1, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, std::vector<uint8_t>{1});
  auto* Protocol = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  CHAR16 Name[] = u"Lockme";
  EFI_GUID G = G1;
  uint8_t Value = 3;
  EXPECT_EQ(Protocol->SmmSetVariable(Name, &G, BS_RT, 1, &Value), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);
  EXPECT_EQ(C->GetVariable(u"Lockme", G1, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, std::vector<uint8_t>{3});
  EXPECT_EQ(C->SetVariable(u"Lockme", G1, BS_RT, {4}), EFI_WRITE_PROTECTED);
  // After ready-to-lock a lock request is refused.
  EXPECT_EQ(C->LockVariable(u"Other", G1), EFI_ACCESS_DENIED);
}

TEST_F(Requests, PropertyRoundTripsThroughTheBuffer) {
  const uint8_t Prop[24] = {1, 0, 1, 0, 0x07, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
  uint8_t Out[24] = {};
  EXPECT_EQ(C->GetVariableProperty(u"Propped", G1, Out), EFI_NOT_FOUND);
  ASSERT_EQ(C->SetVariableProperty(u"Propped", G1, Prop), EFI_SUCCESS);
  ASSERT_EQ(C->GetVariableProperty(u"Propped", G1, Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Out, Prop, 24), 0);
  // The same record through the check interface inside SMM.
  VariableProperty Smm = {};
  EXPECT_EQ(GetVariableProperty(u"Propped", &G1, &Smm), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Smm, Prop, 24), 0);
  // Still readable after ready-to-lock; no longer settable.
  gState.Flags.ReadyToLockFlag = true;
  EXPECT_EQ(C->SetVariableProperty(u"Propped", G1, Prop), EFI_ACCESS_DENIED);
  EXPECT_EQ(C->GetVariableProperty(u"Propped", G1, Out), EFI_SUCCESS);
}

// Two callers walking at once move the shared position under each other; each still gets
// every variable once, in the same order.
TEST_F(Requests, InterleavedEnumerationsBothComplete) {
  const std::vector<VariableId> All = C->ListVariables();
  ASSERT_GE(All.size(), 3u);
  std::u16string NameA, NameB;
  EFI_GUID GuidA = {}, GuidB = {};
  std::vector<std::u16string> A, B;
  for (size_t Step = 0; Step < 2 * All.size() + 4; Step++) {
    bool First = Step % 3 != 2;  // A runs ahead of B
    std::u16string& Name = First ? NameA : NameB;
    EFI_GUID& Guid = First ? GuidA : GuidB;
    std::vector<std::u16string>& Got = First ? A : B;
    if (Got.size() == All.size()) continue;
    ASSERT_EQ(C->GetNextVariableName(&Name, &Guid), EFI_SUCCESS);
    Got.push_back(Name);
  }
  while (B.size() < All.size()) {
    ASSERT_EQ(C->GetNextVariableName(&NameB, &GuidB), EFI_SUCCESS);
    B.push_back(NameB);
  }
  std::vector<std::u16string> Expected;
  for (const auto& V : All) Expected.push_back(V.Name);
  EXPECT_EQ(A, Expected);
  EXPECT_EQ(B, Expected);
  EXPECT_EQ(C->GetNextVariableName(&NameA, &GuidA), EFI_NOT_FOUND);
}

// A name longer than the client's first offer: the needed size comes back and a second call
// with that room succeeds.
TEST_F(Requests, LongNamesRoundTrip) {
  std::u16string Long(400, u'L');
  Long += u"ong";
  ASSERT_EQ(C->SetVariable(Long, G2, BS_RT, {7}), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(C->GetVariable(Long, G2, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, std::vector<uint8_t>{7});
  bool Seen = false;
  for (const auto& V : C->ListVariables()) Seen = Seen || V.Name == Long;
  EXPECT_TRUE(Seen);
  ExpectSameView(*P, *C);
}

// Pool copies are given back on every path of every code.
TEST_F(Requests, NoPoolCopyOutlivesItsRequest) {
  const size_t Pool = P->SmramPool().size();
  const uint8_t Prop[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> Data;
  C->GetVariable(u"Alpha", G1, &Data);
  C->GetVariable(u"Nope", G1, &Data);
  C->ListVariables();
  C->SetVariable(u"Delta", G1, BS_RT, {1});
  C->SetVariable(u"Delta", G1, 0, {});
  C->LockVariable(u"Alpha", G1);
  C->SetVariableProperty(u"Zeta", G1, Prop);
  uint8_t Out[24];
  C->GetVariableProperty(u"Zeta", G1, Out);
  // Property tables and policies grow in pool by design; count only what the handler took.
  EXPECT_LE(P->SmramPool().size(), Pool + 3);
  const size_t After = P->SmramPool().size();
  for (int I = 0; I < 4; I++) {
    C->GetVariable(u"Alpha", G1, &Data);
    C->ListVariables();
    C->GetVariableProperty(u"Zeta", G1, Out);
  }
  EXPECT_EQ(P->SmramPool().size(), After);
}

// Requests are checked on the SMRAM copy: a hook that rewrites the buffer while the service
// runs (as another processor could) changes neither the answer nor where it lands.
uint8_t* gRequest = nullptr;
EFI_STATUS ScribblingHook(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  if (gRequest != nullptr) {
    uint64_t Huge = ~0ull;
    std::memcpy(gRequest + 0x20, &Huge, 8);  // NameSize
    std::memcpy(gRequest + 0x28, &Huge, 8);  // DataSize
    std::memset(gRequest + 0x30, 'X', 12);   // the name
  }
  return EFI_UNSUPPORTED;
}
const GET_VARIABLE_HOOK ScribblingHooks[] = {ScribblingHook, nullptr};

TEST_F(Requests, ChangesToTheBufferDuringTheCallDoNotMatter) {
  gState.Services.Hooks.GetVariable = ScribblingHooks;
  VariableClient Spy([this](const EFI_GUID& T, void* B, UINTN* S) {
    gRequest = static_cast<uint8_t*>(B);
    EFI_STATUS R = P->RaiseSmi(T, B, S);
    gRequest = nullptr;
    return R;
  });
  auto Req = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 3, NameBytes(u"Alpha"), {0, 0, 0});
  VariableClient::Exchange Ex = Spy.Raw(Req);
  EXPECT_EQ(Ex.Status, EFI_SUCCESS);
  EXPECT_EQ(At64(Ex, 0x28), 3u);
  EXPECT_EQ(std::vector<uint8_t>(Ex.Buffer.end() - 3, Ex.Buffer.end()), (std::vector<uint8_t>{1, 2, 3}));
}

// The staging area holds the copies of one request only: after every request, served or
// refused, it is zero again, and nothing it held is left anywhere else in SMRAM pool.
TEST_F(Requests, StagingAreaIsZeroAfterEveryRequest) {
  const uint8_t Prop[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  // A long name takes half the staging area; the data needs more than the rest.
  const std::u16string WideName = u"Wide" + std::u16string(VAR_COMM_STAGING_SIZE / 4, u'w');
  const std::vector<uint8_t> Straddling(VAR_COMM_STAGING_SIZE / 2 + 16, 0x3C);
  struct Case {
    const char* What;
    std::vector<uint8_t> Request;
    EFI_STATUS Expected;
    bool Changes;  // may change the stores
  };
  const std::vector<Case> Cases = {
      {"get", AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 3, NameBytes(u"Alpha"), {0, 0, 0}), EFI_SUCCESS, false},
      {"get, too small", AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 1, NameBytes(u"Alpha"), {0}),
       EFI_BUFFER_TOO_SMALL, false},
      {"get, absent", AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 10, 1, NameBytes(u"Nope"), {0}), EFI_NOT_FOUND, false},
      {"get, unterminated", AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 10, 1, {'N', 0, 'o', 0, 'p', 0, 'e', 0, 'x', 0}, {0}),
       EFI_INVALID_PARAMETER, false},
      {"next name", VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, 12, G1, NameBytes(u"Alpha")), EFI_SUCCESS, false},
      {"set", AccessVariable(VAR_COMM_SET_VARIABLE, G1, BS_RT, 12, 4, NameBytes(u"Delta"), {1, 2, 3, 4}), EFI_SUCCESS, true},
      {"set, runtime without boot access", AccessVariable(VAR_COMM_SET_VARIABLE, G1, EFI_VARIABLE_RUNTIME_ACCESS, 12, 2,
                                                          NameBytes(u"Alpha"), {7, 7}),
       EFI_INVALID_PARAMETER, false},
      {"set, data past the staging area", AccessVariable(VAR_COMM_SET_VARIABLE, G1, BS_RT, NameBytes(WideName).size(),
                                                         Straddling.size(), NameBytes(WideName), Straddling),
       EFI_SUCCESS, true},
      {"delete", AccessVariable(VAR_COMM_SET_VARIABLE, G1, 0, 12, 0, NameBytes(u"Delta"), {}), EFI_SUCCESS, true},
      {"lock", VariableName(VAR_COMM_LOCK_VARIABLE, 12, G1, NameBytes(u"Alpha")), EFI_SUCCESS, false},
      {"property", Property(VAR_COMM_SET_PROPERTY, G1, 12, Prop, NameBytes(u"Alpha")), EFI_SUCCESS, false},
      {"property, read", Property(VAR_COMM_GET_PROPERTY, G1, 12, nullptr, NameBytes(u"Alpha")), EFI_SUCCESS, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    const StoreSnapshot Before = Snapshot();
    VariableClient::Exchange Ex = C->Raw(K.Request);
    EXPECT_EQ(Ex.Status, K.Expected);
    EXPECT_EQ(gState.Comm.StagingUsed, 0u);
    EXPECT_TRUE(std::all_of(std::begin(gState.Comm.Staging), std::end(gState.Comm.Staging), [](uint8_t B) { return B == 0; }));
    if (!K.Changes) EXPECT_TRUE(WithoutHints(Snapshot()) == WithoutHints(Before));
  }
  // The write whose data went to pool stored every byte of it.
  std::vector<uint8_t> Data;
  ASSERT_EQ(C->GetVariable(WideName, G1, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Straddling);
  // Repeating the requests holds no more pool than the first round did (properties and
  // policies are registered once).
  const size_t Pool = P->SmramPool().size();
  for (const Case& K : Cases) C->Raw(K.Request);
  EXPECT_EQ(P->SmramPool().size(), Pool);
}

// A write is judged and stored from its SMRAM copy: a check that rewrites the buffer while the
// write runs (as another processor could) changes neither the verdict nor the stored value.
uint8_t* gWriteRequest = nullptr;
EFI_STATUS EFIAPI ScribblingCheck(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  if (gWriteRequest != nullptr) {
    std::memset(gWriteRequest + 0x30, 'X', 12);  // the name
    std::memset(gWriteRequest + 0x30 + 12, 0xEE, 4);  // the data
  }
  return EFI_SUCCESS;
}

TEST_F(Requests, ChangesToTheDataDuringAWriteDoNotMatter) {
  ASSERT_EQ(RegisterCheckHandler(ScribblingCheck), EFI_SUCCESS);
  ASSERT_EQ(P->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);  // the handlers run from here on
  VariableClient Spy([this](const EFI_GUID& T, void* B, UINTN* S) {
    gWriteRequest = static_cast<uint8_t*>(B);
    EFI_STATUS R = P->RaiseSmi(T, B, S);
    gWriteRequest = nullptr;
    return R;
  });
  ASSERT_EQ(Spy.SetVariable(u"Delta", G1, BS_RT, {1, 2, 3, 4}), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(C->GetVariable(u"Delta", G1, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(C->GetVariable(u"XXXXX", G1, &Data), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace commtest
