// The board item service kept in step with its setup variables: the overlay on reads and the
// write-back after successful writes.
#include <algorithm>

#include "board/board_fixture.h"

namespace boardtest {
namespace {

constexpr uint64_t Row70 = 0x8000000000007001ULL, Row71 = 0x8000000000007002ULL, Row72 = 0x8000000000007003ULL,
                   Row73 = 0x8000000000007004ULL, Row74 = 0x8000000000007005ULL, Row75 = 0x8000000000007006ULL;

class BoardItems : public BoardDriver {
 protected:
  hostboard::ItemService Service;
  // The last field ends at 0x16F + 31 = 0x18E, so 0x200 bytes hold all six. The filler 0x33 equals
  // none of the service's values, which makes an overlaid byte visible.
  std::vector<uint8_t> SaSetup = std::vector<uint8_t>(0x200, 0x33);

  void SetUp() override {
    BoardDriver::SetUp();
    // Written before the service is installed, so nothing is handed over and Service.Calls starts
    // empty. AbsentServiceStepsAside and WholeVariableItemAndDeletion rely on that without
    // clearing it.
    ASSERT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, SaSetup), EFI_SUCCESS);  // no service yet
    ASSERT_EQ(hostboard::InstallItemService(*P, &Service), EFI_SUCCESS);
    Service.Values[Row70] = {0xA0};
    Service.Values[Row71] = {0xA1};
    Service.Values[Row72] = std::vector<uint8_t>(31, 0xB2);
    Service.Values[Row73] = std::vector<uint8_t>(31, 0xB3);
    Service.Values[Row74] = std::vector<uint8_t>(31, 0xB4);
    Service.Values[Row75] = std::vector<uint8_t>(31, 0xB5);
  }
  // Builds the expected read from a copy of V and the service's values at the time of the call,
  // which a write may have changed since SetUp. V must reach 0x16F, or 0x18E when Last is true, as
  // Put does not check the end. The four 31-byte fields adjoin: 0x112 + 0x1F = 0x131, and so on up
  // to 0x16F.
  std::vector<uint8_t> Overlaid(std::vector<uint8_t> V, bool Last = true) {
    auto Put = [&](size_t Offset, const std::vector<uint8_t>& Value) {
      std::copy(Value.begin(), Value.end(), V.begin() + Offset);
    };
    Put(0xF0, Service.Values[Row70]);
    Put(0xF2, Service.Values[Row71]);
    Put(0x112, Service.Values[Row72]);
    Put(0x131, Service.Values[Row73]);
    Put(0x150, Service.Values[Row74]);
    if (Last) Put(0x16F, Service.Values[Row75]);
    return V;
  }
};

TEST_F(BoardItems, ReadsShowTheServiceValues) {
  std::vector<uint8_t> Data;
  uint32_t Attributes = 0;
  ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, Overlaid(SaSetup));
  EXPECT_EQ(Attributes, NV_BS_RT);
  ASSERT_EQ(SmmGet(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Overlaid(SaSetup));
  // The store keeps its own bytes.
  ASSERT_EQ(Stored(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, SaSetup);
}

TEST_F(BoardItems, ShortBufferGetsTheNormalAnswer) {
  uint64_t Size = 0x100;
  std::vector<uint8_t> Small(0x100, 0xEE);
  uint32_t Attributes = 0;
  // The 0x100-byte buffer would have room for the one-byte fields at 0xF0 and 0xF2, yet no partial
  // result may be written. The caller learns the full size and the attributes, and the 0xEE filler
  // stays.
  EXPECT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Attributes, &Size, Small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SaSetup.size());
  EXPECT_EQ(Small, std::vector<uint8_t>(0x100, 0xEE));
  EXPECT_EQ(Attributes, NV_BS_RT);
}

TEST_F(BoardItems, MismatchedOrFailedItemsLeaveTheStoredBytes) {
  Service.Values[Row70] = {0xA0, 0xA0};  // a 2-byte value for a 1-byte field
  Service.GetFails[Row72] = EFI_DEVICE_ERROR;
  Service.Values.erase(Row73);
  // Each field falls back by itself. The wrong size, the failed get and the missing value leave
  // 0xF0, 0x112 to 0x130 and 0x131 to 0x14F at 0x33, while the other three items are still
  // overlaid.
  std::vector<uint8_t> Expected = SaSetup;
  Expected[0xF2] = 0xA1;
  std::fill(Expected.begin() + 0x150, Expected.begin() + 0x150 + 31, 0xB4);
  std::fill(Expected.begin() + 0x16F, Expected.begin() + 0x16F + 31, 0xB5);
  std::vector<uint8_t> Data;
  ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Expected);
  // No item answers: the normal read serves the stored bytes.
  Service.Values.clear();
  ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, SaSetup);
}

TEST_F(BoardItems, FieldsPastAShortVariableStayOut) {
  // One byte short of the end of the last field, then an exact fit.
  for (size_t Size : {size_t(0x16F + 30), size_t(0x16F + 31)}) {
    SCOPED_TRACE(Size);
    std::vector<uint8_t> Short(Size, 0x44);
    Service.Calls.clear();
    ASSERT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, Short), EFI_SUCCESS);
    std::vector<uint8_t> Data;
    ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
    // The write has already set the fitting items to 0x44 in the service. In the first pass Row75
    // received nothing and still holds 0xB5, so a partial overlay at 0x16F would show as 0xB5
    // bytes.
    EXPECT_EQ(Data, Overlaid(Short, Size >= 0x16F + 31));
  }
}

TEST_F(BoardItems, AbsentServiceStepsAside) {
  // Service stays alive in the fixture and would record a call, so the empty list at the end shows
  // that neither the read nor the write reached it.
  ASSERT_EQ(hostboard::InstallItemService(*P, nullptr), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, SaSetup);
  EXPECT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, SaSetup), EFI_SUCCESS);
  EXPECT_TRUE(Service.Calls.empty());
}

TEST_F(BoardItems, SuccessfulWritesAreHandedToTheService) {
  // 0xD43 bytes end right after the second one-byte field at 0xD42. Cutting the value to 0xD42
  // bytes later keeps the field at 0xD41 and drops the other.
  std::vector<uint8_t> Setup(0xD43, 0);
  Setup[0xD41] = 0x5E;
  Setup[0xD42] = 0x5F;
  Service.Calls.clear();
  ASSERT_EQ(C->SetVariable(u"Setup", SetupVariableGuid, NV_BS_RT, Setup), EFI_SUCCESS);
  ASSERT_EQ(Service.SetTokens(), (std::vector<uint64_t>{0x800000010000701AULL, 0x800000010000701BULL}));
  EXPECT_EQ(Service.Calls[0].Value, std::vector<uint8_t>{0x5E});
  EXPECT_EQ(Service.Calls[1].Value, std::vector<uint8_t>{0x5F});
  // The service is handed the table's own row, so the address is compared.
  EXPECT_EQ(Service.Calls[0].Row, &BoardItemTable[0]);
  // A write too short for the second field hands over the first only.
  Service.Calls.clear();
  Setup.resize(0xD42);
  ASSERT_EQ(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, Setup), EFI_SUCCESS);
  EXPECT_EQ(Service.SetTokens(), (std::vector<uint64_t>{0x800000010000701AULL}));

  // A failed write calls nothing.
  Service.Calls.clear();
  // Two ways to fail: runtime access without boot-service access, and a value too large to store.
  EXPECT_EQ(SmmSet(u"Setup", SetupVariableGuid, EFI_VARIABLE_RUNTIME_ACCESS, Setup), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Huge(0x10000, 1);
  EXPECT_TRUE(EFI_ERROR(SmmSet(u"Setup", SetupVariableGuid, NV_BS_RT, Huge)));
  EXPECT_TRUE(Service.Calls.empty());
}

TEST_F(BoardItems, WholeVariableItemAndDeletion) {
  // 4932 is the size in BoardItemTable[68], an item that covers the variable from its first byte
  // to its last, so the service receives the value unchanged.
  std::vector<uint8_t> KeloAi(4932, 0x71);
  ASSERT_EQ(SmmSet(u"KELOAI", KeloAiGuid, NV_BS_RT, KeloAi), EFI_SUCCESS);
  ASSERT_EQ(Service.SetTokens(), (std::vector<uint64_t>{0x8000000000007010ULL}));
  EXPECT_EQ(Service.Calls[0].Value, KeloAi);
  Service.Calls.clear();
  ASSERT_EQ(SmmSet(u"KELOAI", KeloAiGuid, 0, {}), EFI_SUCCESS);
  EXPECT_TRUE(Service.SetTokens().empty());
}

// The service takes only bytes that were stored. A deletion that carries data (attributes 0,
// or no boot-service access) stores nothing, and an append stores the old value followed by
// its chunk: the fields lie in that whole value, not in the chunk.
TEST_F(BoardItems, WriteBackHandsOverOnlyStoredBytes) {
  std::vector<uint8_t> Forged(0x200, 0x77);
  for (uint32_t Attributes : {0u, (uint32_t)EFI_VARIABLE_NON_VOLATILE}) {
    SCOPED_TRACE(Attributes);
    // Stored again in each pass because the pass before deleted it. This write also puts 0x33 into
    // the service's values, so ValuesBefore has to be taken after it.
    ASSERT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, SaSetup), EFI_SUCCESS);
    const auto ValuesBefore = Service.Values;
    Service.Calls.clear();
    ASSERT_EQ(C->SetVariable(u"SaSetup", SaSetupGuid, Attributes, Forged), EFI_SUCCESS);
    std::vector<uint8_t> Data;
    EXPECT_EQ(Stored(u"SaSetup", SaSetupGuid, &Data), EFI_NOT_FOUND);
    EXPECT_TRUE(Service.SetTokens().empty());
    EXPECT_EQ(Service.Values, ValuesBefore);
  }
  // At 0x100 bytes only the fields at 0xF0 and 0xF2 fit. Appending 0x200 bytes gives 0x300 and
  // brings in the four longer ones: offset 0x16F of the whole is byte 0x6F of the chunk.
  ASSERT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, std::vector<uint8_t>(0x100, 0x33)), EFI_SUCCESS);
  Service.Calls.clear();
  ASSERT_EQ(C->SetVariable(u"SaSetup", SaSetupGuid, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, Forged), EFI_SUCCESS);
  std::vector<uint8_t> Whole;
  ASSERT_EQ(Stored(u"SaSetup", SaSetupGuid, &Whole), EFI_SUCCESS);
  ASSERT_EQ(Whole.size(), 0x300u);
  EXPECT_EQ(Service.SetTokens(), (std::vector<uint64_t>{Row70, Row71, Row72, Row73, Row74, Row75}));
  // 0xF0 lies in the old part and must be 0x33; taking that offset from the chunk would give 0x77.
  EXPECT_EQ(Service.Values[Row70], std::vector<uint8_t>{Whole[0xF0]});
  EXPECT_EQ(Service.Values[Row70], std::vector<uint8_t>{0x33});
  EXPECT_EQ(Service.Values[Row75], std::vector<uint8_t>(Whole.begin() + 0x16F, Whole.begin() + 0x16F + 31));
}

TEST_F(BoardItems, RefusedValueIsFollowedByOneRead) {
  Service.WriteProtected[Row70] = true;
  Service.Calls.clear();
  std::vector<uint8_t> New = SaSetup;
  New[0xF0] = 0x99;
  New[0xF2] = 0x98;
  ASSERT_EQ(SmmSet(u"SaSetup", SaSetupGuid, NV_BS_RT, New), EFI_SUCCESS);
  // Expected order: set Row70, get Row70 with a null value pointer, set Row71. The refusal neither
  // stops the later fields nor fails the caller's write. The size is asserted first because the
  // calls are then indexed.
  ASSERT_GE(Service.Calls.size(), 3u);
  EXPECT_TRUE(Service.Calls[0].Set);
  EXPECT_EQ(Service.Calls[0].Token, Row70);
  EXPECT_FALSE(Service.Calls[1].Set);
  EXPECT_EQ(Service.Calls[1].Token, Row70);
  EXPECT_TRUE(Service.Calls[1].ValuePointerWasNull);
  EXPECT_TRUE(Service.Calls[2].Set);
  EXPECT_EQ(Service.Calls[2].Token, Row71);
  EXPECT_EQ(Service.Values[Row70], std::vector<uint8_t>{0xA0});
  EXPECT_EQ(Service.Values[Row71], std::vector<uint8_t>{0x98});
  // The variable keeps the new value; reads show the service's current ones.
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, New);
  ASSERT_EQ(C->GetVariable(u"SaSetup", SaSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data[0xF0], 0xA0);
  EXPECT_EQ(Data[0xF2], 0x98);
}

TEST(BoardItemTable, RowsAreInPlace) {
  EXPECT_EQ(BoardItemTable[0].Token, 0x800000010000701AULL);
  EXPECT_EQ(BoardItemTable[2].Token, 0x8000000000007032ULL);
  EXPECT_EQ(BoardItemTable[2].Offset, 0x9E3u);
  EXPECT_EQ(BoardItemTable[67].Token, 0x8000000000007055ULL);
  EXPECT_EQ(BoardItemTable[67].Offset, 0xAC8u);
  EXPECT_EQ(BoardItemTable[68].Size, 4932u);
  EXPECT_EQ(BoardItemTable[74].Offset, 0x16Fu);
  // Rows 3 to 68 tile their variable's fields without overlap, in the order of the table.
  for (size_t I = 2; I < 68; I++) {
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(BoardItemTable[I].Name)), u"VARSTORE_OCMR_SETTINGS_NAME");
    // Row 3 is the first of its group and has no predecessor to compare with. A later row may
    // start exactly where the one before ends or leave a gap; the printed index is zero-based.
    if (I > 2 && BoardItemTable[I].Offset != BoardItemTable[I - 1].Offset + BoardItemTable[I - 1].Size) {
      EXPECT_GT(BoardItemTable[I].Offset, BoardItemTable[I - 1].Offset + BoardItemTable[I - 1].Size) << I;
    }
  }
}

}  // namespace
}  // namespace boardtest
