// The driver booted on the host platform with a few variables from the pre-SMM stage, reached
// through communication buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/booted_driver.h"
#include "common/nvar_builder.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "state.h"

namespace commtest {

inline const EFI_GUID G1 = nvt::MakeGuid(11);
inline const EFI_GUID G2 = nvt::MakeGuid(12);

constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Every byte of every store image and descriptor, the flash and the pre-SMM images.
using testkit::StoreSnapshot;
using testkit::Unchanged;

// The same variables, values, attributes and order through the SMI handler as through a pair of
// services called inside SMM.
inline void ExpectSameViewThrough(EFI_GET_VARIABLE Get, EFI_GET_NEXT_VARIABLE_NAME GetNext, VariableClient& C) {
  struct {
    EFI_GET_VARIABLE SmmGetVariable;
    EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  } Slots = {Get, GetNext}, *Protocol = &Slots;
  std::vector<VariableId> Smm;
  CHAR16 Name[512] = {0};
  EFI_GUID Guid = {};
  EFI_STATUS S;
  for (;;) {
    UINTN Size = sizeof(Name);
    S = Protocol->SmmGetNextVariableName(&Size, Name, &Guid);
    if (S != EFI_SUCCESS) break;
    Smm.push_back({Name, Guid});
  }
  EXPECT_EQ(S, EFI_NOT_FOUND);
  EFI_STATUS CommFinal = 0;
  std::vector<VariableId> Comm = C.ListVariables(&CommFinal);
  EXPECT_EQ(CommFinal, EFI_NOT_FOUND);
  ASSERT_EQ(Comm.size(), Smm.size());
  for (size_t I = 0; I < Smm.size(); I++) {
    SCOPED_TRACE(std::string(Smm[I].Name.begin(), Smm[I].Name.end()));
    EXPECT_EQ(Comm[I].Name, Smm[I].Name);
    EXPECT_EQ(std::memcmp(&Comm[I].Guid, &Smm[I].Guid, sizeof(EFI_GUID)), 0);
    std::u16string N = Smm[I].Name;
    EFI_GUID G = Smm[I].Guid;
    UINTN Size = 0;
    UINT32 SmmAttr = 0;
    EFI_STATUS SizeStatus = Protocol->SmmGetVariable(N.data(), &G, &SmmAttr, &Size, nullptr);
    std::vector<uint8_t> SmmData(Size);
    EFI_STATUS SmmStatus = Protocol->SmmGetVariable(N.data(), &G, &SmmAttr, &Size, Size ? SmmData.data() : nullptr);
    std::vector<uint8_t> CommData;
    uint32_t CommAttr = 0;
    EFI_STATUS CommStatus = C.GetVariable(N, G, &CommData, &CommAttr);
    EXPECT_EQ(CommStatus, SmmStatus);
    EXPECT_TRUE(SizeStatus == EFI_BUFFER_TOO_SMALL || (SizeStatus == EFI_SUCCESS && Size == 0));
    EXPECT_EQ(CommData, SmmData);
    EXPECT_EQ(CommAttr, SmmAttr);
  }
  // The refusals agree too: an absent variable, a size query, a name that is in no store.
  std::u16string Absent = u"NoSuchVariable";
  EFI_GUID G = nvt::MakeGuid(99);
  UINTN Size = 4;
  uint8_t Four[4];
  uint64_t CommSize = 4;
  EXPECT_EQ(C.GetVariable(Absent, G, nullptr, &CommSize, Four), Protocol->SmmGetVariable(Absent.data(), &G, nullptr, &Size, Four));
  if (!Smm.empty()) {
    std::u16string N = Smm[0].Name;
    EFI_GUID First = Smm[0].Guid;
    UINTN SmmSize = 0;
    uint64_t CommZero = 0;
    EXPECT_EQ(C.GetVariable(N, First, nullptr, &CommZero, nullptr), Protocol->SmmGetVariable(N.data(), &First, nullptr, &SmmSize, nullptr));
    EXPECT_EQ(CommZero, SmmSize);
  }
  CHAR16 Buffer[32] = u"NoSuchVariable";
  Size = sizeof(Buffer);
  std::u16string CommName = Absent;
  EFI_GUID CommGuid = G;
  EXPECT_EQ(C.GetNextVariableName(&CommName, &CommGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->SmmGetNextVariableName(&Size, Buffer, &G), EFI_INVALID_PARAMETER);
}

// The SMM variable protocol, the second variable interface and the SMM runtime-services table.
inline void ExpectSameView(HostPlatform& P, VariableClient& C) {
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  ASSERT_NE(Smm, nullptr);
  {
    SCOPED_TRACE("EFI_SMM_VARIABLE_PROTOCOL");
    ExpectSameViewThrough(Smm->SmmGetVariable, Smm->SmmGetNextVariableName, C);
  }
  auto* Second = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(VariableServiceGuid));
  ASSERT_NE(Second, nullptr);
  {
    SCOPED_TRACE("VariableServiceInterface");
    ExpectSameViewThrough(Second->SmmGetVariable, Second->SmmGetNextVariableName, C);
  }
  SCOPED_TRACE("SmmRuntimeServices");
  ExpectSameViewThrough(P.SmmRuntimeServices()->GetVariable, P.SmmRuntimeServices()->GetNextVariableName, C);
}

// The snapshot without the enumeration hints, which any caller may move without changing a
// result.
inline StoreSnapshot WithoutHints(StoreSnapshot S) { return testkit::WithoutEnumerationHints(std::move(S)); }

// The driver booted with the seeds below in the pre-SMM stage's volatile image.
class SeededDriver : public testkit::BootedDriverTest {
 protected:
  // Variables the pre-SMM stage holds in its volatile image; the driver takes them over.
  struct Seed {
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  virtual std::vector<Seed> Seeds() {
    return {{u"Alpha", G1, BS_RT, {1, 2, 3}}, {u"Beta", G1, BS, {4, 5}}, {u"Gamma", G2, BS_RT, {}}};
  }

  void SetUp() override {
    BeforeEntry = [this](HostPlatform& Platform) {
      for (const Seed& S : Seeds()) ASSERT_TRUE(Platform.Peer().AddVolatileVariable(S.Name, S.Guid, S.Attributes, S.Data));
    };
    testkit::BootedDriverTest::SetUp();
  }

  StoreSnapshot Snapshot() const { return testkit::BootedDriver::Snapshot(testkit::WithDescriptors); }
};

}  // namespace commtest
