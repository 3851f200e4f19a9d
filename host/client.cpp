#include "host/client.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "comm/variable_comm.h"
#include "host/platform.h"
#include "platform/guids.h"

namespace varcomm {
namespace {
void Put(std::vector<uint8_t>& Out, const void* Bytes, size_t Size) {
  const uint8_t* P = static_cast<const uint8_t*>(Bytes);
  Out.insert(Out.end(), P, P + Size);
}
void Put64(std::vector<uint8_t>& Out, uint64_t V) {
  for (int I = 0; I < 8; I++) Out.push_back(uint8_t(V >> (8 * I)));
}
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int I = 0; I < 4; I++) Out.push_back(uint8_t(V >> (8 * I)));
}
}  // namespace

std::vector<uint8_t> NameBytes(const std::u16string& Name) {
  std::vector<uint8_t> Out;
  for (char16_t C : Name) {
    Out.push_back(uint8_t(C));
    Out.push_back(uint8_t(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

std::vector<uint8_t> AccessVariable(uint64_t Function, const EFI_GUID& Guid, uint32_t Attributes, uint64_t NameSize,
                                    uint64_t DataSize, const std::vector<uint8_t>& Name,
                                    const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> Out;
  Put64(Out, Function);
  Put(Out, &Guid, sizeof(Guid));
  Put32(Out, Attributes);
  Put32(Out, 0);
  Put64(Out, NameSize);
  Put64(Out, DataSize);
  Put(Out, Name.data(), Name.size());
  Put(Out, Data.data(), Data.size());
  return Out;
}

std::vector<uint8_t> VariableName(uint64_t Function, uint64_t NameSize, const EFI_GUID& Guid,
                                  const std::vector<uint8_t>& Name) {
  std::vector<uint8_t> Out;
  Put64(Out, Function);
  Put64(Out, NameSize);
  Put(Out, &Guid, sizeof(Guid));
  Put(Out, Name.data(), Name.size());
  return Out;
}

std::vector<uint8_t> QueryInfo(uint32_t Attributes) {
  std::vector<uint8_t> Out;
  Put64(Out, VAR_COMM_QUERY_VARIABLE_INFO);
  Put32(Out, Attributes);
  Put32(Out, 0);
  Put64(Out, 0);
  Put64(Out, 0);
  Put64(Out, 0);
  return Out;
}

std::vector<uint8_t> Notice(uint64_t Function) {
  std::vector<uint8_t> Out;
  Put64(Out, Function);
  return Out;
}

std::vector<uint8_t> Property(uint64_t Function, const EFI_GUID& Guid, uint64_t NameSize, const uint8_t Prop[24],
                              const std::vector<uint8_t>& Name) {
  std::vector<uint8_t> Out;
  Put64(Out, Function);
  Put(Out, &Guid, sizeof(Guid));
  Put64(Out, NameSize);
  if (Prop != nullptr) {
    Put(Out, Prop, 24);
  } else {
    Out.resize(Out.size() + 24, 0);
  }
  Put(Out, Name.data(), Name.size());
  return Out;
}
}  // namespace varcomm

namespace {
uint64_t Get64(const std::vector<uint8_t>& B, size_t Offset) {
  uint64_t V = 0;
  std::memcpy(&V, B.data() + Offset, 8);
  return V;
}

std::u16string NameFrom(const uint8_t* P, size_t Bytes) {
  std::u16string Out;
  for (size_t I = 0; I + 1 < Bytes; I += 2) {
    char16_t C = char16_t(P[I] | (P[I + 1] << 8));
    if (C == 0) break;
    Out.push_back(C);
  }
  return Out;
}
}  // namespace

VariableClient::VariableClient(SmiRaiser Raiser) : Raise_(std::move(Raiser)) {}

VariableClient::VariableClient(HostPlatform& Platform)
    : Raise_([&Platform](const EFI_GUID& Type, void* Buffer, UINTN* Size) {
        return Platform.RaiseSmi(Type, Buffer, Size);
      }) {}

VariableClient::Exchange VariableClient::Raw(const std::vector<uint8_t>& Request, int64_t SizeOverride) {
  Exchange Ex;
  // The buffer lives on the host heap, never in SMRAM. It starts Misalignment bytes past an
  // 8-byte boundary, so the handler skips to the next boundary, where the request is placed;
  // the skipped bytes carry a marker so that a write into them shows.
  const size_t Pad = Misalign_ % 8;
  const size_t Skip = Pad == 0 ? 0 : 8 - Pad;
  const size_t Total = Skip + Request.size();
  // Exactly as many bytes as the request (or the size claimed), so that a sanitizer build
  // catches any access past the end.
  const size_t Claimed = SizeOverride > int64_t(Total) ? size_t(SizeOverride) : Total;
  std::unique_ptr<uint8_t[]> Storage(new uint8_t[Pad + Claimed]);
  std::memset(Storage.get(), 0x5A, Pad + Claimed);
  uint8_t* Base = Storage.get() + Pad;
  std::memset(Base, 0xA5, Skip);
  if (!Request.empty()) std::memcpy(Base + Skip, Request.data(), Request.size());
  UINTN Size = SizeOverride >= 0 ? UINTN(SizeOverride) : UINTN(Total);
  Ex.DispatchStatus = Raise_(VariableServiceGuid, Base, &Size);
  Ex.Buffer.assign(Base, Base + Total);
  Ex.RequestOffset = Skip;
  Ex.Status = NoAnswer;
  if (Request.size() >= 8 && std::memcmp(Base + Skip, Request.data(), 8) != 0) {
    Ex.Answered = true;
    Ex.Status = Get64(Ex.Buffer, Skip);
  }
  return Ex;
}

EFI_STATUS VariableClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                                       uint64_t* DataSize, void* Data) {
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> NameB = varcomm::NameBytes(Name);
  std::vector<uint8_t> Room(*DataSize, 0);
  Exchange Ex = Raw(varcomm::AccessVariable(VAR_COMM_GET_VARIABLE, Guid, 0, NameB.size(), *DataSize, NameB, Room));
  if (!Ex.Answered) return NoAnswer;
  const uint8_t* Req = Ex.Buffer.data() + Ex.RequestOffset;
  const uint64_t Offered = *DataSize;
  uint64_t Size = Get64(Ex.Buffer, Ex.RequestOffset + offsetof(VarCommAccessVariable, DataSize));
  *DataSize = Size;
  if (Attributes != nullptr) std::memcpy(Attributes, Req + offsetof(VarCommAccessVariable, Attributes), 4);
  if (Ex.Status == EFI_SUCCESS && Data != nullptr) {
    std::memcpy(Data, Req + sizeof(VarCommAccessVariable) + NameB.size(), Size < Offered ? Size : Offered);
  }
  return Ex.Status;
}

EFI_STATUS VariableClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                                       uint32_t* Attributes) {
  uint64_t Size = 0;
  EFI_STATUS Status = GetVariable(Name, Guid, Attributes, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    std::vector<uint8_t> Out(Size);
    Status = GetVariable(Name, Guid, Attributes, &Size, Out.data());
    Out.resize(Status == EFI_SUCCESS ? Size : 0);
    if (Data != nullptr) *Data = Out;
  } else if (Status == EFI_SUCCESS && Data != nullptr) {
    Data->clear();
  }
  return Status;
}

EFI_STATUS VariableClient::GetNextVariableName(std::u16string* Name, EFI_GUID* Guid, uint64_t* NameSize,
                                               uint64_t NameRoom) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> NameB = varcomm::NameBytes(*Name);
  if (NameRoom == 0) NameRoom = NameB.size() < 512 ? 512 : NameB.size();
  if (NameB.size() < NameRoom) NameB.resize(NameRoom, 0);
  if (NameB.size() > NameRoom) NameB.resize(NameRoom);
  Exchange Ex = Raw(varcomm::VariableName(VAR_COMM_GET_NEXT_VARIABLE_NAME, NameRoom, *Guid, NameB));
  if (!Ex.Answered) return NoAnswer;
  const uint8_t* Req = Ex.Buffer.data() + Ex.RequestOffset;
  uint64_t Size = Get64(Ex.Buffer, Ex.RequestOffset + offsetof(VarCommVariableName, NameSize));
  if (NameSize != nullptr) *NameSize = Size;
  if (Ex.Status == EFI_SUCCESS) {
    *Name = NameFrom(Req + sizeof(VarCommVariableName), Size < NameRoom ? Size : NameRoom);
    std::memcpy(Guid, Req + offsetof(VarCommVariableName, VendorGuid), sizeof(EFI_GUID));
  }
  return Ex.Status;
}

EFI_STATUS VariableClient::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                       const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> NameB = varcomm::NameBytes(Name);
  Exchange Ex = Raw(varcomm::AccessVariable(VAR_COMM_SET_VARIABLE, Guid, Attributes, NameB.size(), Data.size(), NameB, Data));
  return Ex.Answered ? Ex.Status : NoAnswer;
}

EFI_STATUS VariableClient::QueryVariableInfo(uint32_t Attributes, uint64_t* MaximumVariableStorageSize,
                                             uint64_t* RemainingVariableStorageSize, uint64_t* MaximumVariableSize) {
  Exchange Ex = Raw(varcomm::QueryInfo(Attributes));
  if (!Ex.Answered) return NoAnswer;
  size_t At = Ex.RequestOffset;
  if (MaximumVariableStorageSize) *MaximumVariableStorageSize = Get64(Ex.Buffer, At + 0x10);
  if (RemainingVariableStorageSize) *RemainingVariableStorageSize = Get64(Ex.Buffer, At + 0x18);
  if (MaximumVariableSize) *MaximumVariableSize = Get64(Ex.Buffer, At + 0x20);
  return Ex.Status;
}

EFI_STATUS VariableClient::LockVariable(const std::u16string& Name, const EFI_GUID& Guid) {
  std::vector<uint8_t> NameB = varcomm::NameBytes(Name);
  Exchange Ex = Raw(varcomm::VariableName(VAR_COMM_LOCK_VARIABLE, NameB.size(), Guid, NameB));
  return Ex.Answered ? Ex.Status : NoAnswer;
}

EFI_STATUS VariableClient::ExitBootServices() {
  Exchange Ex = Raw(varcomm::Notice(VAR_COMM_EXIT_BOOT_SERVICES));
  return Ex.Answered ? Ex.Status : NoAnswer;
}

EFI_STATUS VariableClient::ArmSetupGuard() {
  Exchange Ex = Raw(varcomm::Notice(VAR_COMM_ARM_SETUP_GUARD));
  return Ex.Answered ? Ex.Status : NoAnswer;
}

EFI_STATUS VariableClient::SetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid,
                                               const uint8_t Property[24]) {
  std::vector<uint8_t> NameB = varcomm::NameBytes(Name);
  Exchange Ex = Raw(varcomm::Property(VAR_COMM_SET_PROPERTY, Guid, NameB.size(), Property, NameB));
  return Ex.Answered ? Ex.Status : NoAnswer;
}

EFI_STATUS VariableClient::GetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid, uint8_t Property[24]) {
  std::vector<uint8_t> NameB = varcomm::NameBytes(Name);
  Exchange Ex = Raw(varcomm::Property(VAR_COMM_GET_PROPERTY, Guid, NameB.size(), nullptr, NameB));
  if (!Ex.Answered) return NoAnswer;
  if (Ex.Status == EFI_SUCCESS && Property != nullptr) {
    std::memcpy(Property, Ex.Buffer.data() + Ex.RequestOffset + offsetof(VarCommProperty, Property), 24);
  }
  return Ex.Status;
}

std::vector<VariableId> VariableClient::ListVariables(EFI_STATUS* FinalStatus) {
  std::vector<VariableId> Out;
  std::u16string Name;
  EFI_GUID Guid = {};
  EFI_STATUS Status;
  // Bounded so that a driver that never ends its walk cannot hang the caller.
  for (size_t Step = 0; Step < 100000; Step++) {
    uint64_t Size = 0;
    Status = GetNextVariableName(&Name, &Guid, &Size);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      uint64_t Room = std::max<uint64_t>(Size, varcomm::NameBytes(Name).size());
      Status = GetNextVariableName(&Name, &Guid, &Size, Room);
    }
    if (Status != EFI_SUCCESS) break;
    Out.push_back({Name, Guid});
  }
  if (FinalStatus != nullptr) *FinalStatus = Status;
  return Out;
}
