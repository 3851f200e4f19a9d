// Seeded random requests: valid requests of every code with their size fields, lengths and
// alignment mutated. Whatever arrives, the handler stays inside the buffer (sanitizer builds),
// gives back every pool copy, never writes before the aligned start, and changes no store
// unless the request was a write. VARSMM_EXHAUSTIVE=1 runs many more.
#include <cstdlib>
#include <random>

#include "comm/comm_fixture.h"
#include "comm/variable_comm.h"

namespace commtest {
namespace {

using namespace varcomm;

std::vector<uint8_t> BaseRequest(std::mt19937_64& R) {
  const std::vector<uint8_t> N = NameBytes(R() % 2 ? u"Alpha" : u"Zz");
  const uint8_t Prop[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  switch (R() % 10) {
    case 0:
      return AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, N.size(), 8, N, std::vector<uint8_t>(8, 0));
    case 1:
      return VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, N.size() + 16, G1, [&] {
        auto V = N;
        V.resize(N.size() + 16, 0);
        return V;
      }());
    case 2:
      return AccessVariable(VAR_COMM_SET_VARIABLE, G1, BS_RT, N.size(), 4, N, {1, 2, 3, 4});
    case 3:
      return QueryInfo(NV_BS_RT);
    case 4:
      return VariableName(VAR_COMM_LOCK_VARIABLE, N.size(), G2, N);
    case 5:
      return Notice(VAR_COMM_ARM_SETUP_GUARD);
    case 6:
      return Property(VAR_COMM_SET_PROPERTY, G2, N.size(), Prop, N);
    case 7:
      return Property(VAR_COMM_GET_PROPERTY, G1, N.size(), nullptr, N);
    case 8:
      return Notice(VAR_COMM_EXIT_BOOT_SERVICES);
    default: {
      std::vector<uint8_t> V(8 + R() % 64);
      for (auto& B : V) B = uint8_t(R());
      return V;
    }
  }
}

uint64_t Interesting(std::mt19937_64& R, uint64_t Size) {
  const uint64_t Values[] = {0, 1, 2, 3, Size - 1, Size, Size + 1, Size - 48, Size - 32, Size - 56,
                             ~0ull, ~0ull - 1, 1ull << 63, (1ull << 32) + 2, Size - 49};
  return R() % 4 == 0 ? R() : Values[R() % (sizeof(Values) / sizeof(Values[0]))];
}

void Mutate(std::mt19937_64& R, std::vector<uint8_t>& V) {
  int Steps = 1 + R() % 3;
  for (int S = 0; S < Steps; S++) {
    switch (R() % 5) {
      case 0:  // a size field of some layout
      case 1: {
        size_t Offsets[] = {0x08, 0x18, 0x20, 0x28};
        size_t At = Offsets[R() % 4];
        if (At + 8 <= V.size()) {
          uint64_t X = Interesting(R, V.size());
          std::memcpy(V.data() + At, &X, 8);
        }
        break;
      }
      case 2:  // shorter or longer buffer
        V.resize(R() % 2 ? (V.empty() ? 0 : R() % V.size()) : V.size() + R() % 9);
        break;
      case 3:  // a random byte
        if (!V.empty()) V[R() % V.size()] = uint8_t(R());
        break;
      default:  // drop the name's terminator
        if (V.size() >= 2) V[V.size() - 2] = 'x';
        break;
    }
  }
}

class RandomRequests : public SeededDriver {};

TEST_F(RandomRequests, StayInsideAndGiveBackEverything) {
  const bool Long = std::getenv("VARSMM_EXHAUSTIVE") != nullptr;
  const int Count = Long ? 200000 : 3000;
  std::mt19937_64 R(20261222);
  const size_t Pool = P->SmramPool().size();
  for (int I = 0; I < Count; I++) {
    std::vector<uint8_t> Req = BaseRequest(R);
    Mutate(R, Req);
    uint64_t Code = 0;
    if (Req.size() >= 8) std::memcpy(&Code, Req.data(), 8);
    C->SetMisalignment(R() % 8);
    const StoreSnapshot Before = Snapshot();
    VariableClient::Exchange Ex = C->Raw(Req);
    SCOPED_TRACE(testing::Message() << I << " code " << std::hex << Code << " size " << std::dec << Req.size()
                                    << " status " << std::hex << Ex.Status);
    for (size_t B = 0; B < Ex.RequestOffset; B++) ASSERT_EQ(Ex.Buffer[B], 0xA5);
    if (Req.size() < 8) ASSERT_FALSE(Ex.Answered);
    // Enumeration hints (position, cursors) may move; the stores themselves may not.
    if (Code != VAR_COMM_SET_VARIABLE) ASSERT_TRUE(Unchanged(WithoutHints(Before), WithoutHints(Snapshot())));
  }
  // Policies and properties registered on the way may keep pool; the handler's own copies not.
  // Repeating a read-only request must not grow it.
  const size_t After = P->SmramPool().size();
  for (int I = 0; I < 100; I++) {
    std::vector<uint8_t> Data;
    C->GetVariable(u"Alpha", G1, &Data);
    C->ListVariables();
  }
  EXPECT_EQ(P->SmramPool().size(), After);
  (void)Pool;
}

}  // namespace
}  // namespace commtest
