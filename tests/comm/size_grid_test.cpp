// Every combination of request size, name size and data size in a small range, for the layouts
// that carry a name: the handler serves exactly the combinations its rules allow, and writes
// only the fields each answer owns.
#include "comm/comm_fixture.h"
#include "comm/variable_comm.h"

namespace commtest {
namespace {

using namespace varcomm;

// The request: the fixed part, then "Alpha" with its null, then a 0xEE pattern up to Total.
std::vector<uint8_t> Fill(std::vector<uint8_t> Fixed, size_t Total) {
  std::vector<uint8_t> Name = NameBytes(u"Alpha");
  Fixed.insert(Fixed.end(), Name.begin(), Name.end());
  Fixed.resize(Total, 0xEE);
  return Fixed;
}

bool UnitIsNull(const std::vector<uint8_t>& R, size_t Offset) { return R[Offset] == 0 && R[Offset + 1] == 0; }

// Bytes that differ between sent and received request, outside the allowed ranges.
std::vector<size_t> Stray(const std::vector<uint8_t>& Sent, const VariableClient::Exchange& Ex,
                          const std::vector<std::pair<size_t, size_t>>& Allowed) {
  std::vector<size_t> Out;
  for (size_t I = 0; I < Sent.size(); I++) {
    if (Ex.Buffer[Ex.RequestOffset + I] == Sent[I]) continue;
    bool Ok = I < 8;
    for (const auto& [From, To] : Allowed) Ok = Ok || (I >= From && I < To);
    if (!Ok) Out.push_back(I);
  }
  for (size_t I = 0; I < Ex.RequestOffset; I++) {
    if (Ex.Buffer[I] != 0xA5) Out.push_back(~I);
  }
  return Out;
}

class SizeGrid : public SeededDriver {};

TEST_F(SizeGrid, GetVariable) {
  for (size_t Misalign : {0, 3}) {
    C->SetMisalignment(Misalign);
    for (uint64_t Total = 40; Total <= 48 + 20; Total++) {
      for (uint64_t NameSize = 0; NameSize <= 16; NameSize++) {
        for (uint64_t DataSize = 0; DataSize <= 6; DataSize++) {
          SCOPED_TRACE(testing::Message() << "total " << Total << " name " << NameSize << " data " << DataSize);
          if (Total < 48) continue;
          std::vector<uint8_t> Fixed = AccessVariable(VAR_COMM_GET_VARIABLE, G1, 0, NameSize, DataSize, {}, {});
          std::vector<uint8_t> Sent = Fill(Fixed, Total);
          bool Valid = Total > 48 && NameSize >= 2 && NameSize % 2 == 0 && NameSize <= Total - 48 &&
                       UnitIsNull(Sent, 48 + NameSize - 2) && DataSize == Total - 48 - NameSize;
          VariableClient::Exchange Ex = C->Raw(Sent);
          if (!Valid) {
            EXPECT_EQ(Ex.Status, EFI_INVALID_PARAMETER);
            EXPECT_TRUE(Stray(Sent, Ex, {}).empty());
            continue;
          }
          // Only "Alpha" (12 bytes) names a variable; a shorter name size cuts it off earlier.
          EFI_STATUS Expected = NameSize == 12 ? (DataSize >= 3 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) : EFI_NOT_FOUND;
          EXPECT_EQ(Ex.Status, Expected);
          size_t Data = 48 + NameSize;
          EXPECT_TRUE(Stray(Sent, Ex, {{0x18, 0x1C}, {0x28, 0x30}, {Data, Data + (Expected == EFI_SUCCESS ? 3 : 0)}}).empty());
        }
      }
    }
  }
}

TEST_F(SizeGrid, GetNextVariableName) {
  for (size_t Misalign : {0, 5}) {
    C->SetMisalignment(Misalign);
    for (uint64_t Total = 32; Total <= 32 + 24; Total++) {
      for (uint64_t NameSize = 0; NameSize <= 26; NameSize++) {
        SCOPED_TRACE(testing::Message() << "total " << Total << " name " << NameSize);
        std::vector<uint8_t> Sent = Fill(VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, NameSize, G1, {}), Total);
        bool HasNull = false;
        for (size_t U = 0; U + 1 < NameSize && 32 + U + 1 < Total; U += 2) HasNull = HasNull || UnitIsNull(Sent, 32 + U);
        bool Valid = Total > 32 && NameSize == Total - 32 && NameSize >= 2 && HasNull;
        VariableClient::Exchange Ex = C->Raw(Sent);
        if (!Valid) {
          EXPECT_EQ(Ex.Status, EFI_INVALID_PARAMETER);
          EXPECT_TRUE(Stray(Sent, Ex, {}).empty());
          continue;
        }
        // Names cut before "Alpha" ends name no variable; "Alpha" itself resumes the walk.
        uint64_t Got;
        std::memcpy(&Got, Ex.Buffer.data() + Ex.RequestOffset + 8, 8);
        if (NameSize < 12) {
          EXPECT_EQ(Ex.Status, EFI_INVALID_PARAMETER);
        } else if (Ex.Status == EFI_SUCCESS) {
          EXPECT_LE(Got, NameSize);
        } else {
          EXPECT_TRUE(Ex.Status == EFI_BUFFER_TOO_SMALL || Ex.Status == EFI_NOT_FOUND) << Ex.Status;
        }
        size_t Written = Ex.Status == EFI_SUCCESS ? Got : 0;
        EXPECT_TRUE(Stray(Sent, Ex, {{0x08, 0x10}, {0x10, Ex.Status == EFI_SUCCESS ? 0x20u : 0x10u}, {0x20, 0x20 + Written}})
                        .empty());
      }
    }
  }
}

TEST_F(SizeGrid, GetVariableProperty) {
  for (uint64_t Total = 56; Total <= 56 + 20; Total++) {
    for (uint64_t NameSize = 0; NameSize <= 18; NameSize++) {
      SCOPED_TRACE(testing::Message() << "total " << Total << " name " << NameSize);
      std::vector<uint8_t> Sent = Fill(Property(VAR_COMM_GET_PROPERTY, G1, NameSize, nullptr, {}), Total);
      bool Valid = Total > 56 && NameSize >= 2 && NameSize % 2 == 0 && NameSize <= Total - 56 &&
                   UnitIsNull(Sent, 56 + NameSize - 2);
      VariableClient::Exchange Ex = C->Raw(Sent);
      if (!Valid) {
        EXPECT_EQ(Ex.Status, EFI_INVALID_PARAMETER);
        EXPECT_TRUE(Stray(Sent, Ex, {}).empty());
        continue;
      }
      EXPECT_NE(Ex.Status, EFI_INVALID_PARAMETER);
      EXPECT_TRUE(Stray(Sent, Ex, {{0x20, Ex.Status == EFI_SUCCESS ? 0x38u : 0x20u}}).empty());
    }
  }
}

}  // namespace
}  // namespace commtest
