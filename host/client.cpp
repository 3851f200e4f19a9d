/*
 * Turns each variable service into one request in a communication buffer, raises the SMI over it
 * and reads the answer from the same bytes. Begin picks the buffer and records its layout in
 * members, the service fills the request in through the returned pointer, and Send raises the SMI
 * and looks at the first 8 bytes. That order is fixed, and results must be copied out before the
 * next Begin, which may reuse or free the buffer; one client therefore handles one request at a
 * time. The varcomm builders make requests as byte vectors instead, which Raw sends unchanged.
 */
#include "host/client.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/variable_comm_buffer.h"
#include "host/platform.h"
#include "platform/guids.h"

namespace varcomm {
namespace {
void Put(std::vector<uint8_t>& Out, const void* Bytes, size_t Size) {
  const uint8_t* P = static_cast<const uint8_t*>(Bytes);
  Out.insert(Out.end(), P, P + Size);
}
// Low byte first whatever the host's byte order: 0x0102 goes out as 02 01 and six zeros.
void Put64(std::vector<uint8_t>& Out, uint64_t V) {
  for (int I = 0; I < 8; I++) Out.push_back(uint8_t(V >> (8 * I)));
}
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int I = 0; I < 4; I++) Out.push_back(uint8_t(V >> (8 * I)));
}
}  // namespace

// Gives 2 * (length + 1) bytes: u"A" becomes 41 00 00 00, and an empty name still yields its two
// zero bytes.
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

// NameSize and DataSize are written as given and not compared with the vectors, so a request can
// claim other sizes than it carries. The fixed part is 8 + 16 + 4 + 4 + 8 + 8 = 48 bytes; Name
// starts there and Data follows the name's real bytes.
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

// The name size comes before the GUID here, the reverse of AccessVariable, and the name starts at
// 8 + 8 + 16 = 32.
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
  // Three zeroed slots at 0x10, 0x18 and 0x20, the offsets QueryVariableInfo reads its results
  // from.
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
    // Zeros take the place of a null Prop so that the name stays at offset 8 + 16 + 8 + 24 = 56.
    Out.resize(Out.size() + 24, 0);
  }
  Put(Out, Name.data(), Name.size());
  return Out;
}
}  // namespace varcomm

namespace {
uint64_t Load64(const uint8_t* P) {
  uint64_t V = 0;
  // Copied rather than dereferenced, so P needs no alignment.
  std::memcpy(&V, P, 8);
  return V;
}
// Little-endian stores.
template <typename T>
void StoreLe(uint8_t* P, T V) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(P, &V, sizeof(V));
  } else {
    for (size_t I = 0; I < sizeof(V); I++) P[I] = uint8_t(V >> (8 * I));
  }
}
void Store64(uint8_t* P, uint64_t V) { StoreLe(P, V); }
void Store32(uint8_t* P, uint32_t V) { StoreLe(P, V); }

// Bytes of a name with its null, as NameBytes lays them out.
size_t NameSizeOf(const std::u16string& Name) { return 2 * (Name.size() + 1); }
// Writes Name (UTF-16LE) and its null at P, then zeroes up to Room bytes in all; at most Room
// bytes are written.
void PutName(uint8_t* P, const std::u16string& Name, size_t Room) {
  // A name longer than Room is cut and gets no null: u"Boot" takes 8 bytes, so Room 6 keeps only
  // "Boo". Room 12 gives the 8 bytes and four zeros.
  const size_t Bytes = std::min(2 * Name.size(), Room);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(P, Name.data(), Bytes);
  } else {
    for (size_t I = 0; I < Bytes; I++) P[I] = uint8_t(Name[I / 2] >> (8 * (I & 1)));
  }
  if (Room == Bytes + 2) P[Bytes] = P[Bytes + 1] = 0;  // the usual case: the null alone
  else if (Room > Bytes) std::memset(P + Bytes, 0, Room - Bytes);
}

// Stops at the first zero unit or at the last whole unit within Bytes, so a missing null cannot
// lead it past the end. With Bytes 3 only one unit is read, and the odd byte is ignored.
std::u16string NameFrom(const uint8_t* P, size_t Bytes) {
  size_t Units = 0;
  while (2 * Units + 1 < Bytes && (P[2 * Units] | P[2 * Units + 1]) != 0) Units++;
  std::u16string Out(Units, u'\0');
  for (size_t I = 0; I < Units; I++) Out[I] = char16_t(P[2 * I] | (P[2 * I + 1] << 8));
  return Out;
}
}  // namespace

VariableClient::VariableClient(SmiRaiser Raiser) : Raise_(std::move(Raiser)) {}

VariableClient::VariableClient(HostPlatform& Platform) : Platform_(&Platform) {}

// With a misalignment of 3 and a 20-byte request, Pad is 3, Skip 5, Total 25 and the allocation 28
// bytes; the request starts at byte 8 of the storage. The request bytes themselves are not cleared
// and may hold an earlier answer, so the caller must write all of them.
uint8_t* VariableClient::Begin(size_t RequestSize, int64_t SizeOverride) {
  // The buffer lives on the host heap, never in SMRAM. It starts Misalignment bytes past an
  // 8-byte boundary, so the handler skips to the next boundary, where the request is placed;
  // the skipped bytes carry a marker so that a write into them shows.
  const size_t Pad = Misalign_ % 8;
  const size_t Skip = Pad == 0 ? 0 : 8 - Pad;
  const size_t Total = Skip + RequestSize;
  // Exactly as many bytes as the request (or the size claimed).
  const size_t Claimed = SizeOverride > int64_t(Total) ? size_t(SizeOverride) : Total;
  // new[] hands out 16-byte aligned blocks, so Pad bytes in, the buffer is Pad past a boundary.
  // Where a buffer of this size sat last time, checked before the list is searched.
  const size_t Want = Pad + Claimed;
  // A hint is only a guess: sizes 64 apart share a slot, and dropping the front entry shifts the
  // others down. Both the bound and the stored size are therefore checked before it is used.
  size_t& Hint = Hints_[Want % Hints_.size()];
  Storage_ = nullptr;
  if (Hint < Buffers_.size() && Buffers_[Hint].first == Want) {
    Storage_ = Buffers_[Hint].second.get();
  } else {
    for (size_t I = 0; I < Buffers_.size(); I++) {
      if (Buffers_[I].first == Want) {
        Storage_ = Buffers_[I].second.get();
        Hint = I;
      }
    }
  }
  if (Storage_ == nullptr) {
    // Drops the entry added first, not the one used least recently, and frees its bytes.
    if (Buffers_.size() >= 32) Buffers_.erase(Buffers_.begin());
    Buffers_.emplace_back(Want, new uint8_t[Want]);
    Storage_ = Buffers_.back().second.get();
    Hint = Buffers_.size() - 1;
  }
  if (Pad != 0) std::memset(Storage_, 0x5A, Pad);
  Base_ = Storage_ + Pad;
  if (Skip != 0) std::memset(Base_, 0xA5, Skip);
  if (Claimed > Total) std::memset(Base_ + Total, 0x5A, Claimed - Total);
  Skip_ = Skip;
  Total_ = Total;
  // An override below Total changes only the size reported, so the allocation still holds the
  // whole request. An override of 0 is passed on as 0; a negative one means Total.
  Size_ = SizeOverride >= 0 ? UINTN(SizeOverride) : UINTN(Total);
  return Base_ + Skip;
}

// Status must not be null, as it is set to NoAnswer before the answer is examined. DispatchStatus
// is filled in even when the result is false, which lets a caller tell a failed dispatch from a
// handler that stayed silent.
bool VariableClient::Send(uint64_t Function, EFI_STATUS* Status, EFI_STATUS* DispatchStatus) {
  // A local copy goes out by pointer, so a callee that changes the size leaves Size_ as Begin set
  // it.
  UINTN Size = Size_;
  const EFI_STATUS Dispatch = Platform_ != nullptr ? Platform_->RaiseSmi(VariableServiceGuid, Base_, &Size)
                                                   : Raise_(VariableServiceGuid, Base_, &Size);
  if (DispatchStatus != nullptr) *DispatchStatus = Dispatch;
  *Status = NoAnswer;
  // A request under 8 bytes has no room for a status word, and loading one would run past the
  // request.
  if (Total_ - Skip_ < 8) return false;
  const uint64_t Word = Load64(Base_ + Skip_);
  // Function code and status share these 8 bytes, so an unchanged word counts as no answer, even
  // if a status happened to have that value.
  if (Word == Function) return false;
  *Status = Word;
  return true;
}

EFI_STATUS VariableClient::SendSimple(uint64_t Function) {
  EFI_STATUS Status;
  return Send(Function, &Status) ? Status : NoAnswer;
}

VariableClient::Exchange VariableClient::Raw(const std::vector<uint8_t>& Request, int64_t SizeOverride) {
  Exchange Ex;
  uint8_t* Req = Begin(Request.size(), SizeOverride);
  if (!Request.empty()) std::memcpy(Req, Request.data(), Request.size());
  // The 0 for a short request is never compared, because Send returns before it looks at the word.
  const uint64_t Function = Request.size() >= 8 ? Load64(Request.data()) : 0;
  EFI_STATUS Status = NoAnswer;
  Ex.Answered = Send(Function, &Status, &Ex.DispatchStatus);
  Ex.Status = Status;
  // Copies from the misaligned start through the end of the request. Bytes added for a larger
  // SizeOverride are left out, as are the Pad bytes in front.
  Ex.Buffer.assign(Base_, Base_ + Total_);
  Ex.RequestOffset = Skip_;
  return Ex;
}

// DataSize gives the room at Data on entry and receives the size field of the answer, whatever the
// status. That is how a call with size 0 and null Data learns the size to allocate. Without an
// answer, both outputs keep their old values.
EFI_STATUS VariableClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                                       uint64_t* DataSize, void* Data) {
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const size_t NameSize = NameSizeOf(Name);
  const uint64_t Offered = *DataSize;
  uint8_t* Req = Begin(sizeof(VarCommAccessVariable) + NameSize + Offered);
  Store64(Req, VAR_COMM_GET_VARIABLE);
  std::memcpy(Req + offsetof(VarCommAccessVariable, VendorGuid), &Guid, sizeof(EFI_GUID));
  Store32(Req + offsetof(VarCommAccessVariable, Attributes), 0);
  Store32(Req + offsetof(VarCommAccessVariable, Reserved), 0);
  Store64(Req + offsetof(VarCommAccessVariable, NameSize), NameSize);
  Store64(Req + offsetof(VarCommAccessVariable, DataSize), Offered);
  PutName(Req + sizeof(VarCommAccessVariable), Name, NameSize);
  // The buffer may be a reused one, so the data area is cleared to keep an earlier value from
  // showing up as this one's.
  std::memset(Req + sizeof(VarCommAccessVariable) + NameSize, 0, Offered);
  EFI_STATUS Status;
  if (!Send(VAR_COMM_GET_VARIABLE, &Status)) return NoAnswer;
  const uint64_t Size = Load64(Req + offsetof(VarCommAccessVariable, DataSize));
  *DataSize = Size;
  if (Attributes != nullptr) std::memcpy(Attributes, Req + offsetof(VarCommAccessVariable, Attributes), 4);
  if (Status == EFI_SUCCESS && Data != nullptr) {
    // The answered size comes from the other side, so the copy is capped at what was offered; a
    // larger one would overrun both the buffer and Data.
    std::memcpy(Data, Req + sizeof(VarCommAccessVariable) + NameSize, Size < Offered ? Size : Offered);
  }
  return Status;
}

// A value of 300 bytes takes two SMIs: the first offers 0 bytes and brings back 300, the second
// reads into a vector of that size. Other failures of the first call leave Data as it was.
EFI_STATUS VariableClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                                       uint32_t* Attributes) {
  uint64_t Size = 0;
  EFI_STATUS Status = GetVariable(Name, Guid, Attributes, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    std::vector<uint8_t> Out(Size);
    Status = GetVariable(Name, Guid, Attributes, &Size, Out.data());
    // If the second read fails, for instance because the value grew in between, the result is
    // empty rather than a block of zeros.
    Out.resize(Status == EFI_SUCCESS ? Size : 0);
    if (Data != nullptr) *Data = std::move(Out);
  } else if (Status == EFI_SUCCESS && Data != nullptr) {
    Data->clear();
  }
  return Status;
}

// Name and Guid are replaced only on success, so after EFI_BUFFER_TOO_SMALL the same pair can be
// passed again with the room reported in NameSize.
EFI_STATUS VariableClient::GetNextVariableName(std::u16string* Name, EFI_GUID* Guid, uint64_t* NameSize,
                                               uint64_t NameRoom) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  const size_t InputSize = NameSizeOf(*Name);
  // An empty name needs 2 bytes and gets 512; one needing 600 gets 600, so the default never cuts
  // the input.
  if (NameRoom == 0) NameRoom = InputSize < 512 ? 512 : InputSize;
  // The input name (cut to the room when it is longer), zeros after it.
  uint8_t* Req = Begin(sizeof(VarCommVariableName) + NameRoom);
  Store64(Req, VAR_COMM_GET_NEXT_VARIABLE_NAME);
  Store64(Req + offsetof(VarCommVariableName, NameSize), NameRoom);
  std::memcpy(Req + offsetof(VarCommVariableName, VendorGuid), Guid, sizeof(EFI_GUID));
  PutName(Req + sizeof(VarCommVariableName), *Name, NameRoom);
  EFI_STATUS Status;
  if (!Send(VAR_COMM_GET_NEXT_VARIABLE_NAME, &Status)) return NoAnswer;
  const uint64_t Size = Load64(Req + offsetof(VarCommVariableName, NameSize));
  if (NameSize != nullptr) *NameSize = Size;
  if (Status == EFI_SUCCESS) {
    *Name = NameFrom(Req + sizeof(VarCommVariableName), Size < NameRoom ? Size : NameRoom);
    std::memcpy(Guid, Req + offsetof(VarCommVariableName, VendorGuid), sizeof(EFI_GUID));
  }
  return Status;
}

EFI_STATUS VariableClient::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                       const std::vector<uint8_t>& Data) {
  const size_t NameSize = NameSizeOf(Name);
  uint8_t* Req = Begin(sizeof(VarCommAccessVariable) + NameSize + Data.size());
  Store64(Req, VAR_COMM_SET_VARIABLE);
  std::memcpy(Req + offsetof(VarCommAccessVariable, VendorGuid), &Guid, sizeof(EFI_GUID));
  Store32(Req + offsetof(VarCommAccessVariable, Attributes), Attributes);
  Store32(Req + offsetof(VarCommAccessVariable, Reserved), 0);
  Store64(Req + offsetof(VarCommAccessVariable, NameSize), NameSize);
  Store64(Req + offsetof(VarCommAccessVariable, DataSize), Data.size());
  PutName(Req + sizeof(VarCommAccessVariable), Name, NameSize);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!Data.empty()) std::memcpy(Req + sizeof(VarCommAccessVariable) + NameSize, Data.data(), Data.size());
  return SendSimple(VAR_COMM_SET_VARIABLE);
}

EFI_STATUS VariableClient::QueryVariableInfo(uint32_t Attributes, uint64_t* MaximumVariableStorageSize,
                                             uint64_t* RemainingVariableStorageSize, uint64_t* MaximumVariableSize) {
  uint8_t* Req = Begin(sizeof(VarCommQueryInfo));
  // Clears the reserved field and the three result slots, which could otherwise carry numbers from
  // an earlier request. The outputs are filled whenever there is an answer, so check the status
  // before using them.
  std::memset(Req, 0, sizeof(VarCommQueryInfo));
  Store64(Req, VAR_COMM_QUERY_VARIABLE_INFO);
  Store32(Req + offsetof(VarCommQueryInfo, Attributes), Attributes);
  EFI_STATUS Status;
  if (!Send(VAR_COMM_QUERY_VARIABLE_INFO, &Status)) return NoAnswer;
  if (MaximumVariableStorageSize) *MaximumVariableStorageSize = Load64(Req + 0x10);
  if (RemainingVariableStorageSize) *RemainingVariableStorageSize = Load64(Req + 0x18);
  if (MaximumVariableSize) *MaximumVariableSize = Load64(Req + 0x20);
  return Status;
}

// Uses the same request layout as GetNextVariableName, but with a name size that is exact instead
// of spare room.
EFI_STATUS VariableClient::LockVariable(const std::u16string& Name, const EFI_GUID& Guid) {
  const size_t NameSize = NameSizeOf(Name);
  uint8_t* Req = Begin(sizeof(VarCommVariableName) + NameSize);
  Store64(Req, VAR_COMM_LOCK_VARIABLE);
  Store64(Req + offsetof(VarCommVariableName, NameSize), NameSize);
  std::memcpy(Req + offsetof(VarCommVariableName, VendorGuid), &Guid, sizeof(EFI_GUID));
  PutName(Req + sizeof(VarCommVariableName), Name, NameSize);
  return SendSimple(VAR_COMM_LOCK_VARIABLE);
}

EFI_STATUS VariableClient::ExitBootServices() {
  // The function code is the whole request; its 8 bytes are also the room for the status.
  Store64(Begin(8), VAR_COMM_EXIT_BOOT_SERVICES);
  return SendSimple(VAR_COMM_EXIT_BOOT_SERVICES);
}

EFI_STATUS VariableClient::ArmSetupGuard() {
  Store64(Begin(8), VAR_COMM_ARM_SETUP_GUARD);
  return SendSimple(VAR_COMM_ARM_SETUP_GUARD);
}

namespace {
// Req must have room for VarCommProperty plus NameSizeOf(Name) bytes, which both callers request
// from Begin.
void PutProperty(uint8_t* Req, uint64_t Function, const EFI_GUID& Guid, const std::u16string& Name,
                 const uint8_t Prop[24]) {
  const size_t NameSize = NameSizeOf(Name);
  Store64(Req, Function);
  std::memcpy(Req + offsetof(VarCommProperty, VendorGuid), &Guid, sizeof(EFI_GUID));
  Store64(Req + offsetof(VarCommProperty, NameSize), NameSize);
  if (Prop != nullptr) {
    std::memcpy(Req + offsetof(VarCommProperty, Property), Prop, 24);
  } else {
    std::memset(Req + offsetof(VarCommProperty, Property), 0, 24);
  }
  PutName(Req + sizeof(VarCommProperty), Name, NameSize);
}
}  // namespace

EFI_STATUS VariableClient::SetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid,
                                               const uint8_t Property[24]) {
  PutProperty(Begin(sizeof(VarCommProperty) + NameSizeOf(Name)), VAR_COMM_SET_PROPERTY, Guid, Name, Property);
  return SendSimple(VAR_COMM_SET_PROPERTY);
}

EFI_STATUS VariableClient::GetVariableProperty(const std::u16string& Name, const EFI_GUID& Guid, uint8_t Property[24]) {
  uint8_t* Req = Begin(sizeof(VarCommProperty) + NameSizeOf(Name));
  // A null Prop sends zeros, so no property bytes from an earlier request remain in the field.
  PutProperty(Req, VAR_COMM_GET_PROPERTY, Guid, Name, nullptr);
  EFI_STATUS Status;
  if (!Send(VAR_COMM_GET_PROPERTY, &Status)) return NoAnswer;
  if (Status == EFI_SUCCESS && Property != nullptr) {
    std::memcpy(Property, Req + offsetof(VarCommProperty, Property), 24);
  }
  return Status;
}

// Each answer is the input of the next step, starting from an empty name and a zero GUID. The
// names found before a failure are still returned.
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
      // The retry must also hold the current name, since a cut name would no longer identify the
      // place in the walk. It is tried once per step; a second failure ends the walk.
      uint64_t Room = std::max<uint64_t>(Size, NameSizeOf(Name));
      Status = GetNextVariableName(&Name, &Guid, &Size, Room);
    }
    if (Status != EFI_SUCCESS) break;
    Out.push_back({Name, Guid});
  }
  // EFI_SUCCESS here means the step limit was reached, as any other end of the loop leaves a
  // different status.
  if (FinalStatus != nullptr) *FinalStatus = Status;
  return Out;
}
