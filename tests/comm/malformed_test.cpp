// Tables of malformed requests: every one is answered with a status alone or not at all, and
// nothing outside the status changes: not the buffer, not the stores, not the SMRAM pool.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "comm/comm_fixture.h"
#include "comm/variable_comm.h"

namespace commtest {
namespace {

using namespace varcomm;
// Adding anything to this size wraps around. MAX64 - 1 is the largest even value, so a row that
// uses it gets past an odd-size check and has to be refused for its range.
constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();
// Expected value for requests that get no status at all. For these rows the test requires the
// whole buffer, function code included, to come back as it was sent.
constexpr EFI_STATUS NO_ANSWER = VariableClient::NoAnswer;

// Builds a name as little-endian bytes, so 'A' becomes 0x41, 0x00. It adds no terminator, which
// lets the table hold names that NameBytes would have ended properly.
std::vector<uint8_t> Raw16(std::initializer_list<char16_t> Units) {
  std::vector<uint8_t> Out;
  for (char16_t U : Units) {
    Out.push_back(uint8_t(U));
    Out.push_back(uint8_t(U >> 8));
  }
  return Out;
}

// One row of the table: the bytes to send and the status that must replace the function code.
// Expected is NO_ANSWER where even that must not be written.
struct Malformed {
  const char* What;
  std::vector<uint8_t> Request;
  EFI_STATUS Expected;
  // Changes the size reported to the handler, not the bytes of Request. A negative value cuts into
  // the request, a positive one reports bytes after its end.
  int64_t SizeDelta = 0;  // added to the natural buffer size
};

// Each row is meant to break one rule while its other fields stay plausible where possible, so a
// dropped check shows up as a named failing case. Names refer to Alpha, which exists, so a request
// that slipped through would reach a real variable.
std::vector<Malformed> Table() {
  const std::vector<uint8_t> N = NameBytes(u"Alpha");  // 12 bytes, an existing variable
  const std::vector<uint8_t> D3 = {9, 9, 9};
  // Six units, 12 bytes, the same length as N. The size fields therefore agree with the request
  // and the missing null is all that is wrong.
  const std::vector<uint8_t> Unterminated = Raw16({'A', 'l', 'p', 'h', 'a', 'x'});
  // Has a null in the second unit but not in the last. A check that merely searches for some null
  // would accept it, so this row pins the rule about the final unit.
  const std::vector<uint8_t> LastNotNull = Raw16({'A', 0, 'p', 'h', 'a', 'x'});
  const uint8_t Prop[24] = {1, 0};
  std::vector<Malformed> T;
  // Get and set share one layout: 48 fixed bytes, then the name, then the data. The two sizes plus
  // 48 must equal the request size exactly, and the name must be non-empty, even-sized and null in
  // its last unit.
  for (uint64_t Code : {VAR_COMM_GET_VARIABLE, VAR_COMM_SET_VARIABLE}) {
    T.push_back({"A: fixed part only", AccessVariable(Code, G1, BS, 12, 0, {}, {}), EFI_INVALID_PARAMETER});
    // The data size of 12 makes up for the empty name: 48 + 0 + 12 is the 60 bytes sent. The sum
    // is right, so the name size itself has to be refused. The next two rows do the same with 1 +
    // 11 and 11 + 1.
    T.push_back({"A: name size 0", AccessVariable(Code, G1, BS, 0, 12, N, {}), EFI_INVALID_PARAMETER});
    T.push_back({"A: name size 1", AccessVariable(Code, G1, BS, 1, 11, N, {}), EFI_INVALID_PARAMETER});
    T.push_back({"A: odd name size", AccessVariable(Code, G1, BS, 11, 1, N, {}), EFI_INVALID_PARAMETER});
    T.push_back({"A: name past the request", AccessVariable(Code, G1, BS, 14, 0, N, {}), EFI_INVALID_PARAMETER});
    T.push_back({"A: huge name size", AccessVariable(Code, G1, BS, MAX64 - 1, 0, N, {}), EFI_INVALID_PARAMETER});
    // MAX64 - 11 is 2^64 - 12, so adding the name size of 12 gives 0. A wrapped total of 48 would
    // look smaller than the 63-byte request.
    T.push_back({"A: sizes wrap when added", AccessVariable(Code, G1, BS, 12, MAX64 - 11, N, D3), EFI_INVALID_PARAMETER});
    // 48 + name size + data size wraps around to exactly the request size.
    T.push_back({"A: sizes wrap to the request", AccessVariable(Code, G1, BS, MAX64 - 1, 17, N, D3),
                 EFI_INVALID_PARAMETER});
    // 48 + 12 + 2 is 62 for a request of 63 bytes. Surplus bytes are refused just as missing ones
    // are; the next row adds up to 64.
    T.push_back({"A: one byte more than the sizes", AccessVariable(Code, G1, BS, 12, 2, N, D3), EFI_INVALID_PARAMETER});
    T.push_back({"A: one byte less than the sizes", AccessVariable(Code, G1, BS, 12, 4, N, D3), EFI_INVALID_PARAMETER});
    // The sizes add up to the 63 bytes of the request, but the reported size is 5 larger. The sum
    // is compared with the reported size, so even a well-formed request with a tail is refused.
    T.push_back({"A: data size claims the buffer tail", AccessVariable(Code, G1, BS, 12, 3, N, D3), EFI_INVALID_PARAMETER, 5});
    T.push_back({"A: name without terminator", AccessVariable(Code, G1, BS, 12, 0, Unterminated, {}), EFI_INVALID_PARAMETER});
    T.push_back({"A: last unit not null", AccessVariable(Code, G1, BS, 12, 0, LastNotNull, {}), EFI_INVALID_PARAMETER});
  }
  // These two codes share a 32-byte fixed part followed by the name, and the name size must equal
  // what follows it. Rows in this loop hold for both codes; the stricter rules for lock come after
  // it.
  for (uint64_t Code : {VAR_COMM_GET_NEXT_VARIABLE_NAME, VAR_COMM_LOCK_VARIABLE}) {
    T.push_back({"B: fixed part only", VariableName(Code, 0, G1, {}), EFI_INVALID_PARAMETER});
    T.push_back({"B: name size 0", VariableName(Code, 0, G1, {0, 0}), EFI_INVALID_PARAMETER});
    T.push_back({"B: name size 1", VariableName(Code, 1, G1, {0}), EFI_INVALID_PARAMETER});
    T.push_back({"B: name size below the request", VariableName(Code, 10, G1, N), EFI_INVALID_PARAMETER});
    T.push_back({"B: name size past the request", VariableName(Code, 14, G1, N), EFI_INVALID_PARAMETER});
    T.push_back({"B: huge name size", VariableName(Code, MAX64, G1, N), EFI_INVALID_PARAMETER});
    T.push_back({"B: no null in the name", VariableName(Code, 12, G1, Unterminated), EFI_INVALID_PARAMETER});
    // The bytes 'A', 0, 0 form one whole unit and half of another. The last zero byte must not be
    // taken for a terminator.
    T.push_back({"B: odd size, no null unit", VariableName(Code, 3, G1, {'A', 0, 0}), EFI_INVALID_PARAMETER});
  }
  // N plus one zero byte, with a matching size of 13. Get-next-name accepts an odd size because
  // there it is room for the answer, so this row applies to lock alone.
  T.push_back({"B lock: odd name size", VariableName(VAR_COMM_LOCK_VARIABLE, 13, G1, [&] {
                 auto V = N;
                 V.push_back(0);
                 return V;
               }()),
               EFI_INVALID_PARAMETER});
  // Get-next-name needs a null somewhere in its room and may have other bytes after it. Lock takes
  // the field as exactly one name, so the null must come last.
  T.push_back({"B lock: last unit not null", VariableName(VAR_COMM_LOCK_VARIABLE, 12, G1, LastNotNull),
               EFI_INVALID_PARAMETER});
  {
    // A well-formed query is exactly 40 bytes, so these rows sit one byte to either side of it,
    // plus a request that is nothing but the function code.
    auto Q = QueryInfo(NV_BS_RT);
    T.push_back({"C: 39 bytes", std::vector<uint8_t>(Q.begin(), Q.end() - 1), EFI_INVALID_PARAMETER});
    auto Q41 = Q;
    Q41.push_back(0);
    T.push_back({"C: 41 bytes", Q41, EFI_INVALID_PARAMETER});
    T.push_back({"C: 8 bytes", Notice(VAR_COMM_QUERY_VARIABLE_INFO), EFI_INVALID_PARAMETER});
  }
  // These requests consist of the 8-byte code alone. Serving one despite the extra bytes would set
  // a phase flag, which the flag comparison in the test would catch.
  for (uint64_t Code : {VAR_COMM_EXIT_BOOT_SERVICES, VAR_COMM_ARM_SETUP_GUARD}) {
    auto R = Notice(Code);
    R.push_back(0);
    T.push_back({"D: 9 bytes", R, EFI_INVALID_PARAMETER});
    R.resize(16, 0);
    T.push_back({"D: 16 bytes", R, EFI_INVALID_PARAMETER});
  }
  // The fixed part is 56 bytes: code, GUID, name size and the 24-byte property. The name must fill
  // the rest exactly.
  for (uint64_t Code : {VAR_COMM_SET_PROPERTY, VAR_COMM_GET_PROPERTY}) {
    T.push_back({"E: fixed part only", Property(Code, G1, 12, Prop, {}), EFI_INVALID_PARAMETER});
    T.push_back({"E: name size 0", Property(Code, G1, 0, Prop, N), EFI_INVALID_PARAMETER});
    T.push_back({"E: odd name size", Property(Code, G1, 11, Prop, N), EFI_INVALID_PARAMETER});
    T.push_back({"E: name past the request", Property(Code, G1, 14, Prop, N), EFI_INVALID_PARAMETER});
    T.push_back({"E: huge name size", Property(Code, G1, MAX64 - 1, Prop, N), EFI_INVALID_PARAMETER});
    T.push_back({"E: name without terminator", Property(Code, G1, 12, Prop, Unterminated), EFI_INVALID_PARAMETER});
  }
  // The element type is spelled out because the list mixes int and 64-bit constants, from which no
  // common type could be deduced.
  for (uint64_t Code : std::initializer_list<uint64_t>{0xC000000000000009ULL, 0, 0x4000000000000000ULL, MAX64}) {
    auto R = Notice(Code);
    T.push_back({"unknown code, 8 bytes", R, EFI_INVALID_PARAMETER});
    R.resize(64, 0);
    T.push_back({"unknown code, 64 bytes", R, EFI_INVALID_PARAMETER});
  }
  // Too short to hold a function code, and equally too short for the 8-byte status, so the handler
  // has nowhere to answer.
  T.push_back({"7 bytes", std::vector<uint8_t>(7, 0), NO_ANSWER});
  // The size delta takes away the whole request. With a misaligned buffer the skipped bytes are
  // still counted, so at misalignment 3 the reported size is 5 and nothing is left after the
  // boundary.
  T.push_back({"size 0", Notice(VAR_COMM_EXIT_BOOT_SERVICES), NO_ANSWER, -8});
  T.push_back({"size below the function code", Notice(VAR_COMM_EXIT_BOOT_SERVICES), NO_ANSWER, -1});
  return T;
}

class Malformed_ : public SeededDriver {};

// Runs the table at all eight alignments and compares buffer, pool, stores and flags around each
// request. Since no row may change anything, the rows can share one booted driver.
TEST_F(Malformed_, AnsweredWithAStatusAloneAtEveryAlignment) {
  const std::vector<Malformed> T = Table();
  for (size_t Misalign = 0; Misalign < 8; Misalign++) {
    C->SetMisalignment(Misalign);
    for (const Malformed& M : T) {
      SCOPED_TRACE(std::string(M.What) + " misaligned by " + std::to_string(Misalign));
      const StoreSnapshot Before = Snapshot();
      const size_t Pool = P->SmramPool().size();
      const PhaseFlags Flags = gState.Flags;
      // Bytes from the buffer start to the next 8-byte boundary, where the request begins:
      // misalignment 3 skips 5. The aligned case is separate because the subtraction would give 8
      // instead of 0.
      const size_t Skip = Misalign == 0 ? 0 : 8 - Misalign;
      // Signed arithmetic, because SizeDelta can be negative.
      const int64_t Size = int64_t(Skip + M.Request.size()) + M.SizeDelta;
      VariableClient::Exchange Ex = C->Raw(M.Request, Size);
      EXPECT_EQ(Ex.Status, M.Expected);
      // Nothing but the 8 status bytes changed.
      std::vector<uint8_t> Expected(Skip, 0xA5);
      Expected.insert(Expected.end(), M.Request.begin(), M.Request.end());
      // The status overwrites the function code in the first 8 bytes of the request. The filler
      // before it and all fields after it must stay as sent.
      if (M.Expected != NO_ANSWER) std::memcpy(Expected.data() + Skip, &M.Expected, 8);
      EXPECT_EQ(Ex.Buffer, Expected);
      EXPECT_EQ(P->SmramPool().size(), Pool);
      EXPECT_TRUE(Unchanged(Before, Snapshot()));
      EXPECT_EQ(std::memcmp(&Flags, &gState.Flags, sizeof(Flags)), 0);
    }
  }
}

TEST_F(Malformed_, SetPropertyAfterReadyToLockIsRefusedBeforeAnySizeRule) {
  gState.Flags.ReadyToLockFlag = true;
  const uint8_t Prop[24] = {1, 0};
  // A bare code, a well-formed request and one with a wrong name size all get the same refusal,
  // which shows that the phase is checked before the sizes.
  for (const auto& R : {Notice(VAR_COMM_SET_PROPERTY), Property(VAR_COMM_SET_PROPERTY, G1, 12, Prop, NameBytes(u"Alpha")),
                        Property(VAR_COMM_SET_PROPERTY, G1, 3, Prop, NameBytes(u"Alpha"))}) {
    EXPECT_EQ(C->Raw(R).Status, EFI_ACCESS_DENIED);
  }
  // Reading a property is still served, and malformed reads still get their own status.
  uint8_t Out[24];
  // Whether Alpha has a property does not matter here. The read must be answered, and not with the
  // refusal that setting one gets.
  EXPECT_NE(C->GetVariableProperty(u"Alpha", G1, Out), EFI_ACCESS_DENIED);
  EXPECT_NE(C->GetVariableProperty(u"Alpha", G1, Out), NO_ANSWER);
  EXPECT_EQ(C->Raw(Property(VAR_COMM_GET_PROPERTY, G1, 3, Prop, NameBytes(u"Alpha"))).Status, EFI_INVALID_PARAMETER);
}

// A request placed anywhere the buffer validation refuses is never touched.
TEST_F(Malformed_, BuffersTouchingSmramAreNeverServed) {
  // Exit boot services needs no fields beyond its code and leaves a visible flag, so a request
  // served by mistake would be noticed.
  std::vector<uint8_t> Req = Notice(VAR_COMM_EXIT_BOOT_SERVICES);
  uint8_t* Top = P->SmramBase() + P->SmramSize();
  // Inside SMRAM: the last 64 bytes hold a request; refused, and left as they were.
  uint8_t* Inside = Top - 64;
  std::vector<uint8_t> Saved(Inside, Inside + 64);
  std::memcpy(Inside, Req.data(), 8);
  std::vector<uint8_t> Placed(Inside, Inside + 64);
  // Covers each way a range can meet SMRAM: wholly inside, overlapping either end by 8 bytes, and
  // enclosing it with both ends outside. The last case starts 8 bytes below the top of the address
  // space and runs 16 bytes.
  struct Where {
    const char* What;
    void* Buffer;
    UINTN Size;
  } Cases[] = {
      {"inside", Inside, 8},
      {"inside, large", Inside, 64},
      {"ends in SMRAM", P->SmramBase() - 8, 16},
      {"starts in SMRAM", Top - 8, 16},
      {"covers SMRAM", P->SmramBase() - 8, (UINTN)P->SmramSize() + 16},
      {"wraps the address space", (void*)(~(uintptr_t)0 - 7), 16},
  };
  for (const Where& W : Cases) {
    SCOPED_TRACE(W.What);
    UINTN Size = W.Size;
    P->RaiseSmi(VariableServiceGuid, W.Buffer, &Size);
    EXPECT_FALSE(gState.Flags.ExitBootServicesFlag);
    EXPECT_EQ(std::vector<uint8_t>(Inside, Inside + 64), Placed);
  }
  std::memcpy(Inside, Saved.data(), 64);
  // Null buffer and null size pointer.
  UINTN Size = 8;
  // Calls the handler directly. Its return value is EFI_SUCCESS although nothing was served; a
  // request's own status travels in the buffer, so the unchanged Code below is the proof.
  EXPECT_EQ(VariableCommHandler(nullptr, nullptr, nullptr, &Size), EFI_SUCCESS);
  uint64_t Code = VAR_COMM_EXIT_BOOT_SERVICES;
  EXPECT_EQ(VariableCommHandler(nullptr, nullptr, &Code, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Code, VAR_COMM_EXIT_BOOT_SERVICES);
  EXPECT_FALSE(gState.Flags.ExitBootServicesFlag);
}

// Copies too large for the staging area come from SMRAM pool; when it refuses, the request is
// answered EFI_OUT_OF_RESOURCES and leaves neither pool, staging area nor stores changed.
TEST_F(Malformed_, PoolExhaustionAnswersOutOfResourcesAndFreesTheName) {
  // Half the staging size counted in 16-bit units, plus 10, comes to more bytes than the whole
  // staging area, so the copy of this name has to come from pool.
  const std::u16string LongName(VAR_COMM_STAGING_SIZE / 2 + 10, u'L');
  const std::vector<uint8_t> LargeData(VAR_COMM_STAGING_SIZE + 100, 0x5A);
  const size_t Pool = P->SmramPool().size();
  const StoreSnapshot Before = Snapshot();
  // StagingUsed alone would not show leftovers, so the bytes are checked too: a refused request
  // must also wipe what it had already copied.
  auto ExpectNothingLeft = [&] {
    EXPECT_EQ(P->SmramPool().size(), Pool);
    EXPECT_EQ(gState.Comm.StagingUsed, 0u);
    EXPECT_TRUE(std::all_of(std::begin(gState.Comm.Staging), std::end(gState.Comm.Staging), [](uint8_t B) { return B == 0; }));
    EXPECT_TRUE(Unchanged(Before, Snapshot()));
  };
  P->FailSmramPool(0);
  uint64_t Size = 16;
  std::vector<uint8_t> Data(16);
  EXPECT_EQ(C->GetVariable(LongName, G1, nullptr, &Size, Data.data()), EFI_OUT_OF_RESOURCES);
  ExpectNothingLeft();
  // The name goes to the staging area, the data copy fails.
  P->FailSmramPool(0);
  EXPECT_EQ(C->SetVariable(u"Alpha", G1, BS_RT, LargeData), EFI_OUT_OF_RESOURCES);
  ExpectNothingLeft();
  // Both from pool: the name copy succeeds, the data copy fails, and the name is freed too.
  P->FailSmramPool(1);
  // The argument is the number of allocations that still succeed. With 1 the name copy is made and
  // the data copy fails, so the error path has something to free.
  EXPECT_EQ(C->SetVariable(LongName, G1, BS_RT, LargeData), EFI_OUT_OF_RESOURCES);
  ExpectNothingLeft();
  P->FailSmramPool(0, 0);
}

class NoValidation : public SeededDriver {
  void Configure(HostOptions& O) override { O.BufferValidation = false; }
};

// With buffer validation switched off in the host options, even well-formed requests must go
// unanswered. The first two would each set one of the flags checked at the end.
TEST_F(NoValidation, NothingIsEverServed) {
  for (const auto& R : {Notice(VAR_COMM_EXIT_BOOT_SERVICES), Notice(VAR_COMM_ARM_SETUP_GUARD),
                        AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, 12, 0, NameBytes(u"Alpha"), {})}) {
    VariableClient::Exchange Ex = C->Raw(R);
    EXPECT_FALSE(Ex.Answered);
    // The client is at its default alignment, so the buffer holds the request with no filler
    // before it and can be compared directly.
    EXPECT_EQ(Ex.Buffer, R);
  }
  EXPECT_FALSE(gState.Flags.ExitBootServicesFlag);
  EXPECT_FALSE(gState.Flags.SetupGuardArmed);
}

}  // namespace
}  // namespace commtest
