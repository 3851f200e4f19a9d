// The pre-SMM stage and the host's own NVAR helpers: hosted code that reads the store without
// the driver, choosing the area by the driver's own rule (platform/area_state.h).
#include <cstring>

#include "host/platform.h"

#include "platform/area_state.h"
#include "platform/guids.h"
#include "platform/secure_boot_variables.h"

namespace hostnvar {
namespace {
// Builds and reads images of NVAR records held in memory, and answers the pre-SMM stage's variable
// calls from them. Records lie back to back from a start offset, so appending, lookup and mailbox
// storage all walk by record size until the bytes no longer look like a record. An updated
// variable is a chain: a full record with GUID and name, then linked records holding only data.
// PreSmmStage keeps a volatile image starting at offset 0 and a non-volatile one starting after
// its area header. The Secure Boot status is worked out from the non-volatile image and the
// defaults containers, then published into the volatile image.
uint16_t U16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t U24(const uint8_t* P) { return P[0] | (P[1] << 8) | (P[2] << 16); }
uint32_t U32(const uint8_t* P) { return U16(P) | (static_cast<uint32_t>(U16(P + 2)) << 16); }
void Put16(uint8_t* P, uint16_t V) { P[0] = uint8_t(V), P[1] = uint8_t(V >> 8); }
void Put32(uint8_t* P, uint32_t V) { Put16(P, uint16_t(V)), Put16(P + 2, uint16_t(V >> 16)); }
void Put64(uint8_t* P, uint64_t V) { Put32(P, uint32_t(V)), Put32(P + 4, uint32_t(V >> 32)); }

// The header must fit before its fields are read, and the whole record must fit before a caller
// steps over it. A flags byte of 0xFF is what erased flash reads as, so it counts as no record.
bool Plausible(const uint8_t* Base, uint64_t Size, uint64_t Off) {
  if (Off + NVAR_HEADER_SIZE > Size) return false;
  const uint16_t RecSize = U16(Base + Off + 4);
  return U32(Base + Off) == NVAR_SIGNATURE && RecSize >= NVAR_MIN_SIZE && RecSize <= NVAR_MAX_SIZE &&
         Off + RecSize <= Size && Base[Off + 9] != 0xFF;
}

// Name of a full record as UTF-16 and the offset of its data; false when malformed.
bool ParseFull(const uint8_t* Base, uint64_t Size, uint64_t Off, std::u16string* Name, EFI_GUID* Guid,
               uint64_t* DataOff) {
  // The caller must have passed Off through Plausible, since the header bytes are read here
  // without a bounds check.
  const uint8_t Flags = Base[Off + 9];
  const uint64_t End = Off + U16(Base + Off + 4);
  uint64_t P = Off + NVAR_HEADER_SIZE;
  if (Flags & NVAR_GUID_INLINE) {
    if (P + 16 > End) return false;
    std::memcpy(Guid, Base + P, 16);
    P += 16;
  } else {
    if (P + 1 > End) return false;
    // A GUID that is not inline sits in a table growing down from the area's end, and the record
    // holds its one-byte index. With Size 0x1000, index 0 is at 0xFF0 and index 2 at 0xFD0. An
    // index too large for the area wraps below zero to a huge value, which the next test rejects.
    const uint64_t Slot = Size - 16 - 16ull * Base[P];
    if (Slot >= Size) return false;
    std::memcpy(Guid, Base + Slot, 16);
    P += 1;
  }
  Name->clear();
  if (Flags & NVAR_ASCII_NAME) {
    while (P < End && Base[P] != 0) Name->push_back(Base[P++]);
    // The terminator must lie inside the record; a name that runs to its end is malformed.
    if (P >= End) return false;
    P += 1;
  } else {
    while (P + 1 < End && U16(Base + P) != 0) Name->push_back(U16(Base + P)), P += 2;
    if (P + 1 >= End) return false;
    P += 2;
  }
  *DataOff = P;
  return true;
}

// Where the data of the record at Off (starting at DataOff) ends: before its extended header.
// False when the extended-header size does not fit between the data and the record's end, which
// makes the record invalid, as the driver reads it.
bool DataEnd(const uint8_t* Base, uint64_t Off, uint64_t DataOff, uint64_t* End) {
  *End = Off + U16(Base + Off + 4);
  if (!(Base[Off + 9] & NVAR_EXT_HEADER)) return true;
  // The extended header's size is stored in the record's last two bytes and counts those two
  // bytes. For a record at 0 of 60 bytes with size 5, the data ends at 55.
  const uint16_t Ext = U16(Base + *End - 2);
  if (Ext < 3 || Ext > *End - DataOff) return false;
  *End -= Ext;
  return true;
}
}  // namespace

// Gives the offset of the first byte after the last plausible record, or HeaderSize when there is
// none. A damaged record ends the walk just as erased space does.
uint64_t RecordEndOffset(const uint8_t* Base, uint64_t Size, uint32_t HeaderSize) {
  uint64_t Off = HeaderSize;
  while (Plausible(Base, Size, Off)) Off += U16(Base + Off + 4);
  return Off;
}

// Writes one full record at the end of the walk, or returns false with the image untouched when it
// does not fit. An older record of the same name is not retired, and FindVariable returns the
// first match, so a second append under that name stays hidden.
bool AppendRecord(uint8_t* Base, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name, const EFI_GUID& Guid,
                  uint32_t Attributes, const std::vector<uint8_t>& Data) {
  bool Ascii = true;
  // One character of 0x100 or above switches the whole name to two bytes per character. "PK" takes
  // 3 bytes with its terminator in the short form and 6 in the wide one.
  for (char16_t C : Name) Ascii = Ascii && C < 0x100;
  const uint64_t NameBytes = Ascii ? Name.size() + 1 : 2 * (Name.size() + 1);
  const uint64_t RecSize = NVAR_HEADER_SIZE + 16 + NameBytes + Data.size();
  const uint64_t Off = RecordEndOffset(Base, Size, HeaderSize);
  // The last 26 bytes of the area stay free of records. Size is tested first because the unsigned
  // subtraction would wrap on a smaller area.
  if (RecSize > NVAR_MAX_SIZE || Size < 16 + 10 || Off + RecSize > Size - 16 - 10) return false;
  uint8_t* R = Base + Off;
  Put32(R, NVAR_SIGNATURE);
  Put16(R + 4, uint16_t(RecSize));
  // The 24-bit link to a successor is left all ones, the erased state, so the record starts as the
  // end of its own chain.
  R[6] = R[7] = R[8] = 0xFF;
  uint8_t Flags = NVAR_VALID | NVAR_GUID_INLINE;
  if (Ascii) Flags |= NVAR_ASCII_NAME;
  // Only these two attributes have a flag here. Boot-service access is implied for each record,
  // and non-volatile follows from the image that holds it.
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Flags |= NVAR_RUNTIME;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) Flags |= NVAR_HW_ERROR_RECORD;
  R[9] = Flags;
  std::memcpy(R + 10, &Guid, 16);
  uint8_t* P = R + 26;
  for (char16_t C : Name) {
    if (Ascii) *P++ = uint8_t(C);
    else Put16(P, C), P += 2;
  }
  if (Ascii) *P++ = 0;
  else Put16(P, 0), P += 2;
  if (!Data.empty()) std::memcpy(P, Data.data(), Data.size());
  return true;
}

// Data and Attributes may each be null, and both are left untouched when the result is false. The
// name and attributes come from the first record of the chain, the data from its last valid one.
bool FindVariable(const uint8_t* Base, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name,
                  const EFI_GUID& Guid, std::vector<uint8_t>* Data, uint32_t* Attributes) {
  for (uint64_t Off = HeaderSize; Plausible(Base, Size, Off); Off += U16(Base + Off + 4)) {
    const uint8_t Flags = Base[Off + 9];
    // Data-only records carry no name and are reached only through a chain, so the outer walk
    // passes over them.
    if (!(Flags & NVAR_VALID) || (Flags & NVAR_DATA_ONLY)) continue;
    std::u16string RecName;
    EFI_GUID RecGuid;
    uint64_t DataOff = 0;
    uint64_t End = 0;
    if (!ParseFull(Base, Size, Off, &RecName, &RecGuid, &DataOff) || !DataEnd(Base, Off, DataOff, &End)) continue;
    if (RecName != Name || std::memcmp(&RecGuid, &Guid, 16) != 0) continue;
    // Follow the chain to its last valid record; a link that does not point forward past the
    // record ends it.
    uint64_t LastData = DataOff;
    // Links are relative to the current record. From a 40-byte record at 100, a link of 60 leads
    // to 160, while a link of 30 would land inside the record and ends the chain. Cur therefore
    // grows at each step and the loop terminates.
    for (uint64_t Cur = Off;;) {
      const uint32_t Next = U24(Base + Cur + 6);
      if (Next == NVAR_NEXT_NONE || Next < U16(Base + Cur + 4) || Cur + Next >= Size ||
          !Plausible(Base, Size, Cur + Next))
        break;
      Cur += Next;
      uint64_t CurEnd = 0;
      if (!DataEnd(Base, Cur, Cur + NVAR_HEADER_SIZE, &CurEnd)) break;
      // A linked record no longer valid is stepped through but not used, so a later valid one
      // still supplies the data. Its data follows the header directly, with no GUID or name
      // between.
      if (Base[Cur + 9] & NVAR_VALID) LastData = Cur + NVAR_HEADER_SIZE, End = CurEnd;
    }
    if (Data) Data->assign(Base + LastData, Base + (End > LastData ? End : LastData));
    if (Attributes) {
      uint32_t A = EFI_VARIABLE_BOOTSERVICE_ACCESS;
      if (Flags & NVAR_RUNTIME) A |= EFI_VARIABLE_RUNTIME_ACCESS;
      if (Flags & NVAR_HW_ERROR_RECORD) A |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
      // The authenticated-write kind is the first byte of the first record's extended header.
      const uint64_t RecEnd = Off + U16(Base + Off + 4);
      if ((Flags & NVAR_AUTH_WRITE) && (Flags & NVAR_EXT_HEADER)) {
        const uint16_t Ext = U16(Base + RecEnd - 2);
        // The bounds keep the read inside the record, behind its header. The mask 0x30 passes just
        // the two authenticated-write attribute bits, 0x10 and 0x20.
        if (Ext >= 3 && Ext <= RecEnd - Off - NVAR_HEADER_SIZE) A |= Base[RecEnd - Ext] & 0x30;
      }
      *Attributes = A;
    }
    return true;
  }
  return false;
}

// Returns the offset of the first record, or 0 when the header is not recognised. Without an
// extension that is 72 + 24 = 96; an extension at 72 of 20 bytes ends at 92, is rounded up to 96
// and gives 120.
uint32_t HeaderRegion(const uint8_t* Area, uint64_t AreaSize) {
  if (AreaSize < 256) return 0;
  if (U32(Area + 40) != 0x4856465F || U16(Area + 48) != 72) return 0;
  const uint16_t Ext = U16(Area + 52);
  uint64_t H = 72;
  if (Ext != 0) {
    // With Ext at most 212, the size field ends by byte 232, inside the 256 bytes required above.
    if (Ext < 72 || Ext > 212) return 0;
    const uint32_t ExtSize = U32(Area + Ext + 16);
    if (ExtSize < 20 || ExtSize > 160) return 0;
    H = (Ext + ExtSize + 7) & ~uint64_t{7};
  }
  return uint32_t(H + 24);
}

uint8_t AreaState(const uint8_t* Area, uint64_t AreaSize) {
  const uint32_t R = HeaderRegion(Area, AreaSize);
  // The largest extension accepted gives a region of 400 bytes, which can exceed a small area, so
  // the state byte's offset is checked before it is read.
  if (R == 0 || R > AreaSize) return AREA_STATE_ERASED;
  return StateFromStored(Area[R - 1]);  // the state byte ends the header region
}

// Fills in the fields HeaderRegion tests, plus the length, and leaves the other header bytes as
// they were. With no extension the region is 96 bytes, so the state byte is at 95, where AreaState
// looks for it.
void WriteFreshAreaHeader(uint8_t* Area, uint64_t AreaSize) {
  Put64(Area + 32, AreaSize);
  Put32(Area + 40, 0x4856465F);
  Put16(Area + 48, 72);
  Put16(Area + 52, 0);
  Area[72 + 24 - 1] = AREA_STORED_ADOPTED;  // the last byte of the file header after the volume header
}
}  // namespace hostnvar

// Returns false when no non-volatile area has been chosen or the image has no room.
bool PreSmmStage::AddNvVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                const std::vector<uint8_t>& Data) {
  if (Nv == nullptr) return false;
  return hostnvar::AppendRecord(NvImage.data(), NvImage.size(), Nv->HeaderSize, Name, Guid, Attributes, Data);
}

bool PreSmmStage::AddVolatileVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                      const std::vector<uint8_t>& Data) {
  return hostnvar::AppendRecord(VolatileImage.data(), VolatileImage.size(), 0, Name, Guid, Attributes, Data);
}

// The volatile image is searched first, so a variable there hides a non-volatile one of the same
// name and GUID.
EFI_STATUS PreSmmStage::ReadVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                                     uint32_t* Attributes) const {
  if (hostnvar::FindVariable(VolatileImage.data(), VolatileImage.size(), 0, Name, Guid, Data, Attributes)) {
    return EFI_SUCCESS;
  }
  if (Nv != nullptr &&
      hostnvar::FindVariable(NvImage.data(), NvImage.size(), Nv->HeaderSize, Name, Guid, Data, Attributes)) {
    if (Attributes) *Attributes |= EFI_VARIABLE_NON_VOLATILE;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

PreSmmStage::SecureBootStatusBytes PreSmmStage::SecureBootStatus(const std::vector<uint8_t>& DefaultsFile) const {
  // Views borrow the bytes of Std, Mfg and NvImage, which must not be resized while Order is in
  // use.
  struct View {
    const uint8_t* Base;
    uint64_t Size;
    uint32_t HeaderSize;
  };
  // A defaults container: from the non-volatile image, else (not restored yet) from the file.
  const bool NvHasDefaults =
      Nv != nullptr && hostnvar::FindVariable(NvImage.data(), NvImage.size(), Nv->HeaderSize, u"StdDefaults",
                                              DefaultsVariableGuid, nullptr, nullptr);
  // The source is settled once for both containers: when the non-volatile image holds StdDefaults,
  // a MfgDefaults found only in the file is not used.
  auto Container = [&](const char16_t* Name, std::vector<uint8_t>* Data) {
    if (NvHasDefaults) return hostnvar::FindVariable(NvImage.data(), NvImage.size(), Nv->HeaderSize, Name,
                                                     DefaultsVariableGuid, Data, nullptr);
    return !DefaultsFile.empty() &&
           hostnvar::FindVariable(DefaultsFile.data(), DefaultsFile.size(), 0, Name, DefaultsVariableGuid, Data,
                                  nullptr);
  };
  std::vector<uint8_t> Std, Mfg;
  const bool HaveStd = Container(u"StdDefaults", &Std) && !Std.empty();
  const uint32_t Flags = Set != nullptr ? Set->SetFlags : 0;
  std::vector<View> Order;
  // Order sets precedence: manufacturing defaults, then standard defaults if they go first, then
  // the non-volatile image, then standard defaults otherwise. Each container's value is itself a
  // run of records starting at offset 0.
  if ((Flags & SET_MFG_MODE) && Container(u"MfgDefaults", &Mfg) && !Mfg.empty())
    Order.push_back({Mfg.data(), Mfg.size(), 0});
  if ((Flags & SET_DEFAULTS_FIRST) && HaveStd) Order.push_back({Std.data(), Std.size(), 0});
  if (Nv != nullptr) Order.push_back({NvImage.data(), NvImage.size(), Nv->HeaderSize});
  if (!(Flags & SET_DEFAULTS_FIRST) && HaveStd) Order.push_back({Std.data(), Std.size(), 0});
  // The first view that has the variable decides, even if its value is empty; later views are not
  // asked.
  auto Find = [&](const char16_t* Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data, uint32_t* Attributes) {
    for (const View& V : Order)
      if (hostnvar::FindVariable(V.Base, V.Size, V.HeaderSize, Name, Guid, Data, Attributes)) return true;
    return false;
  };

  SecureBootStatusBytes Out;
  std::vector<uint8_t> Data;
  uint32_t Attributes = 0;
  uint8_t Mode = ModeUser;
  if (Find(u"DeploymentModeNv", DeploymentModeNvGuid, &Data, nullptr) && !Data.empty()) Mode = Data[0];
  Out.SetupMode = (Mode == ModeSetup || Mode == ModeAudit) ? 1 : 0;
  // A PK counts as enrolled only with the time-based authenticated attribute, which FindVariable
  // takes from the extended header.
  const bool Enrolled = Find(u"PK", EFI_GLOBAL_VARIABLE, &Data, &Attributes) &&
                        (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
  // The setup page's settings as the driver caches them: enabled until a value of at most seven
  // bytes says otherwise.
  uint8_t Enabled = 1;
  if (Find(u"SecureBootSetup", SecureBootSetupGuid, &Data, nullptr) && !Data.empty() && Data.size() <= 7)
    Enabled = Data[0];
  Out.SecureBoot = Enrolled && Enabled == 1 ? 1 : 0;
  if (Find(u"VendorKeysNv", VendorKeysNvGuid, &Data, nullptr) && !Data.empty()) Out.VendorKeys = Data[0];
  return Out;
}

// Stops at the first record that does not fit, leaving those already added. Call it once per
// volatile image, as repeated records would be hidden by the first ones.
bool PreSmmStage::PublishSecureBootStatus(const std::vector<uint8_t>& DefaultsFile) {
  const SecureBootStatusBytes S = SecureBootStatus(DefaultsFile);
  const uint32_t BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
  return AddVolatileVariable(u"SetupMode", Global, BsRt, {S.SetupMode}) &&
         AddVolatileVariable(u"SecureBoot", Global, BsRt, {S.SecureBoot}) &&
         AddVolatileVariable(u"VendorKeys", Global, BsRt, {S.VendorKeys});
}

void PreSmmStage::StoreMailbox() {
  // The record keeps its place: its data is overwritten, as the stage does before the handoff.
  const uint8_t* M = reinterpret_cast<const uint8_t*>(&Mailbox);
  std::vector<uint8_t> Bytes(M, M + sizeof(Mailbox));
  const std::u16string Name = u"NvramMailBox";
  uint8_t* Base = VolatileImage.data();
  for (uint64_t Off = 0; Off + NVAR_HEADER_SIZE <= VolatileImage.size();) {
    const uint16_t Size = static_cast<uint16_t>(Base[Off + 4] | (Base[Off + 5] << 8));
    // Anything that is not a whole record marks the end of the used space, so the search stops
    // there.
    if (hostnvar::U32(Base + Off) != NVAR_SIGNATURE || Size < NVAR_MIN_SIZE || Off + Size > VolatileImage.size()) break;
    std::u16string RecName;
    // NvramMailBox is always written by AppendRecord: inline GUID, one-byte name.
    if ((Base[Off + 9] & (NVAR_VALID | NVAR_GUID_INLINE | NVAR_ASCII_NAME)) ==
            (NVAR_VALID | NVAR_GUID_INLINE | NVAR_ASCII_NAME) &&
        std::memcmp(Base + Off + 10, &VariableServiceGuid, 16) == 0 &&
        std::memcmp(Base + Off + 26, "NvramMailBox", 13) == 0 && Size == 26 + 13 + sizeof(Mailbox)) {
      // The data starts at 39: 10 header bytes, 16 of GUID and 13 of name with its terminator. The
      // size test above makes sure the old data is exactly as long as the new.
      std::memcpy(Base + Off + 39, M, sizeof(Mailbox));
      return;
    }
    Off += Size;
  }
  // Reached when no matching record exists yet; later calls then find this one and overwrite it in
  // place.
  AddVolatileVariable(Name, VariableServiceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes);
}
