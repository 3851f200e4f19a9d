// A driver booted over different flash states serves the same variables, in the same order and
// with the same statuses, through the SMI handler as through the SMM variable protocol.
#include "comm/comm_fixture.h"

namespace commtest {
namespace {

struct Written {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

// Non-volatile and volatile writes, an update and a deletion, all through the SMI handler.
std::vector<Written> WriteSome(VariableClient& C) {
  std::vector<Written> W = {
      {u"NvOne", G1, NV_BS_RT, {1, 1}},
      {u"NvBootOnly", G1, EFI_VARIABLE_NON_VOLATILE | BS, {2}},
      {u"NvTwo", G2, NV_BS_RT, std::vector<uint8_t>(300, 0x33)},
      {u"Gone", G1, NV_BS_RT, {4}},
      {u"Vol", G1, BS_RT, {5, 5, 5}},
  };
  for (const Written& V : W) EXPECT_EQ(C.SetVariable(V.Name, V.Guid, V.Attributes, V.Data), EFI_SUCCESS);
  EXPECT_EQ(C.SetVariable(u"NvOne", G1, NV_BS_RT, {9, 9, 9, 9}), EFI_SUCCESS);
  W[0].Data = {9, 9, 9, 9};
  EXPECT_EQ(C.SetVariable(u"Gone", G1, NV_BS_RT, {}), EFI_SUCCESS);
  W.erase(W.begin() + 3);
  return W;
}

void ExpectValues(VariableClient& C, const std::vector<Written>& W, bool VolatileToo) {
  for (const Written& V : W) {
    bool Volatile = (V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
    std::vector<uint8_t> Data;
    uint32_t Attributes = 0;
    EFI_STATUS S = C.GetVariable(V.Name, V.Guid, &Data, &Attributes);
    if (Volatile && !VolatileToo) {
      EXPECT_EQ(S, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(S, EFI_SUCCESS);
    EXPECT_EQ(Data, V.Data);
    EXPECT_EQ(Attributes, V.Attributes);
  }
  std::vector<uint8_t> Data;
  EXPECT_EQ(C.GetVariable(u"Gone", G1, &Data), EFI_NOT_FOUND);
  // The written variables come out of the walk in the order they were first written.
  std::vector<std::u16string> Order;
  for (const VariableId& V : C.ListVariables()) {
    for (const Written& X : W) {
      if (X.Name == V.Name) Order.push_back(V.Name);
    }
  }
  std::vector<std::u16string> Expected;
  for (const Written& X : W) {
    if (VolatileToo || (X.Attributes & EFI_VARIABLE_NON_VOLATILE)) Expected.push_back(X.Name);
  }
  EXPECT_EQ(Order, Expected);
}

struct Scenario {
  const char* What;
  bool StoreLocationHob;
  bool Persistent;
};

class BootViews : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }
};

TEST_P(BootViews, SmiHandlerAndSmmProtocolAgree) {
  const Scenario& S = GetParam();
  HostOptions O;
  O.StoreLocationHob = S.StoreLocationHob;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  VariableClient C(P);
  ExpectSameView(P, C);  // erased flash, or no store at all
  ASSERT_EQ(C.SetVariable(u"Probe", G2, BS, {1}), EFI_SUCCESS);
  std::vector<Written> W = WriteSome(C);
  ExpectValues(C, W, true);
  ExpectSameView(P, C);

  // The next boot reads the flash that this boot wrote.
  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  if (S.Persistent) {
    ExpectValues(C, W, false);
  } else {
    for (const Written& V : W) {
      std::vector<uint8_t> Data;
      EXPECT_EQ(C.GetVariable(V.Name, V.Guid, &Data), EFI_NOT_FOUND);
    }
  }
  ExpectSameView(P, C);
  // Misaligned buffers see the same.
  C.SetMisalignment(5);
  ExpectSameView(P, C);
  // After exit boot services only runtime variables remain, on both paths.
  C.SetMisalignment(0);
  ASSERT_EQ(C.ExitBootServices(), EFI_SUCCESS);
  ExpectSameView(P, C);
  std::vector<uint8_t> Data;
  EXPECT_EQ(C.GetVariable(u"NvBootOnly", G1, &Data), EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Flash, BootViews,
                         ::testing::Values(Scenario{"WithHob", true, true}, Scenario{"WithoutHob", false, false}),
                         [](const auto& Info) { return std::string(Info.param.What); });

}  // namespace
}  // namespace commtest
