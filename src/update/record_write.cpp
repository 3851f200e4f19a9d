// Record writing. Every write composes its record in the memory image at RecordEnd, programs it
// without its signature, then the signature, then (for a continuation) the link; an interruption
// at any point leaves either the old value or the new one current.
#include "update/record_write.h"

#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/rebuild.h"
#include "update/store_access.h"

namespace {

constexpr UINT8 NvarSignatureBytes[4] = {'N', 'V', 'A', 'R'};
constexpr UINT32 AUTH_BITS = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

inline UINT64 Offset(const VariableStore* S, const UINT8* P) { return (UINT64)(P - S->Base); }

// The 1-byte GUID index of Guid in the GuidStore, or GuidCount when absent. Slots outside the
// store's own bytes are never read.
UINT32 FindGuidSlot(const VariableStore* S, const EFI_GUID* Guid) {
  for (UINT32 i = 0; i < S->GuidCount; i++) {
    UINT64 back = 16ull * i;
    if (Offset(S, S->GuidTop) < back || Offset(S, S->GuidTop) - back < S->HeaderSize) break;
    const UINT8* slot = S->GuidTop - back;
    if (MemCompare(slot, Guid, 16) == 0) return i;
  }
  return S->GuidCount;
}

// Extended header of a record when it has one of at least MinSize bytes inside the record.
const UINT8* ExtHeader(const UINT8* Record, UINT16 MinSize) {
  if (!(RecordFlags(Record) & NVAR_EXT_HEADER)) return nullptr;
  UINT16 size = RecordSize(Record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return nullptr;
  UINT16 ext = ReadU16(Record + size - 2);
  if (ext < MinSize || ext > size - NVAR_HEADER_SIZE) return nullptr;
  return Record + size - ext;
}

// Composition of a record at RecordEnd. In Check mode nothing is written: it only notes whether
// any byte would need a bit to rise over what the medium holds there. Free space that holds
// anything but a prefix of this very record (damage, a store built elsewhere) cannot take it
// in place; the same record cut short earlier can be written again over itself.
struct Composer {
  UINT8* Pos;
  bool Check;
  bool Raises = false;
  void Put(const void* Source, UINTN Size) {
    const UINT8* src = static_cast<const UINT8*>(Source);
    if (Check) {
      // Eight bytes at a time: a bit the data sets that the medium has cleared.
      UINT64 raised = 0;
      UINTN i = 0;
      for (; i + 8 <= Size; i += 8) {
        UINT64 want, have;
        MemCopy(&want, src + i, 8);
        MemCopy(&have, Pos + i, 8);
        raised |= want & ~have;
      }
      for (; i < Size; i++) raised |= (UINT64)(src[i] & ~Pos[i]);
      if (raised != 0) Raises = true;
    } else if (Size) {
      MemCopy(Pos, src, Size);
    }
    Pos += Size;
  }
  void Byte(UINT8 Value) { Put(&Value, 1); }
  void Header(UINT16 Size, UINT8 Flags) {
    UINT8 h[NVAR_HEADER_SIZE];
    WriteU32(h, 0xFFFFFFFF);
    WriteU16(h + 4, Size);
    WriteU24(h + 6, NVAR_NEXT_NONE);
    h[offsetof(NvarHeader, Flags)] = Flags;
    Put(h, sizeof(h));
  }
};

// A store whose medium only clears bits takes a record only where no bit has to rise; memory
// takes anything.
bool OnMedium(const VariableStore* S) { return StoreHas(S->Access, STORE_MEDIUM_PROGRAM_CLEARS_ONLY); }

// The name of a new record: Chars characters of Width bytes each (little-endian), then a
// terminator of the same width. A caller's name and a stored one read alike.
struct NameUnits {
  const UINT8* Units;
  UINTN Chars;
  UINTN Width;
  CHAR16 At(UINTN I) const { return Width == 1 ? (CHAR16)Units[I] : (CHAR16)ReadU16(Units + 2 * I); }
};

// How a complete record is laid out, decided before anything is written.
struct RecordPlan {
  UINT64 Size;
  UINT32 GuidIndex;  // the slot the record names when its GUID is not inline
  bool NewSlot;      // the GUID takes the next free slot first
  bool InlineGuid;
  bool Ascii;
  UINT8 Flags;
  UINT8 ExtAttributes;
};

// Lays out a complete record. Index is the GUID's slot in Store (GuidCount when it has none);
// OldInline keeps an inline GUID inline. EFI_OUT_OF_RESOURCES when the record is too large or
// does not fit.
EFI_STATUS PlanRecord(const NameUnits& Name, const EFI_GUID* Guid, UINT32 Index, UINT32 Attributes, UINT64 Prefix,
                      UINT64 DataSize, bool OldInline, const VariableStore* Store, RecordPlan* Plan) {
  // Counter-based variables carry the same extended header as time-based ones, so that a
  // rebuild keeps their authentication.
  UINT8 extAttributes = (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) ? NVAR_EXT_TIME_AUTH
                        : (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)            ? NVAR_EXT_COUNTER_AUTH
                                                                                            : 0;
  UINT8 flags = NVAR_VALID;
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_RUNTIME;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) flags |= NVAR_HW_ERROR_RECORD;
  UINT64 e = 0;
  if (extAttributes) {
    flags |= NVAR_AUTH_WRITE | NVAR_EXT_HEADER;
    e = NVAR_EXT_SIZE_TIME_FIRST;
  }

  bool known = Index < Store->GuidCount;
  // A GUID that begins with 0xFFFFFFFF would read as an erased slot: it goes inline.
  bool slotLooksErased = ReadU32(reinterpret_cast<const UINT8*>(Guid)) == 0xFFFFFFFF;
  if (slotLooksErased) known = true;  // no slot is programmed for it
  bool inlineGuid = OldInline || slotLooksErased || (Store->GuidCount >= GUID_STORE_SLOTS && !known);
  if (inlineGuid) flags |= NVAR_GUID_INLINE;

  // One-byte units are below 0x100 by their width.
  bool ascii = true;
  if (Name.Width != 1) {
    for (UINTN i = 0; i < Name.Chars && ascii; i++) ascii = Name.At(i) < 0x100;
  }
  if (ascii) flags |= NVAR_ASCII_NAME;
  UINT64 nameBytes = ascii ? (UINT64)Name.Chars + 1 : 2ull * ((UINT64)Name.Chars + 1);

  UINT64 size = inlineGuid ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  const UINT64 parts[] = {Prefix, nameBytes, DataSize, e};
  for (UINT64 part : parts) {
    if (size + part < size) return EFI_OUT_OF_RESOURCES;
    size += part;
  }
  UINT64 n = size + (known ? 0 : 16);
  if (n < size || n > 0xFFFF || size == 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (!RecordSpaceAvailable(Store, n)) return EFI_OUT_OF_RESOURCES;
  Plan->Size = size;
  Plan->GuidIndex = Index;
  Plan->NewSlot = !known && !inlineGuid;
  Plan->InlineGuid = inlineGuid;
  Plan->Ascii = ascii;
  Plan->Flags = flags;
  Plan->ExtAttributes = extAttributes;
  return EFI_SUCCESS;
}

// Everything after the GUID field of a complete record.
struct RecordBody {
  NameUnits Name;
  const UINT8* Prefix;
  UINTN PrefixSize;
  const UINT8* Data;
  UINTN DataSize;
  const VariableAuthState* Auth;
};

// The header (signature still erased) and the GUID field.
void ComposeHead(Composer& C, const RecordPlan& Plan, const EFI_GUID* Guid) {
  C.Header((UINT16)Plan.Size, Plan.Flags);
  if (Plan.InlineGuid) {
    C.Put(Guid, 16);
  } else {
    C.Byte((UINT8)Plan.GuidIndex);
  }
}

void ComposeBody(Composer& C, const RecordPlan& Plan, const RecordBody& B) {
  if (!Plan.Ascii) {
    C.Put(B.Name.Units, 2 * (B.Name.Chars + 1));
  } else if (B.Name.Width == 1) {
    C.Put(B.Name.Units, B.Name.Chars + 1);
  } else {
    for (UINTN i = 0; i <= B.Name.Chars; i++) C.Byte((UINT8)B.Name.At(i));
  }
  C.Put(B.Prefix, B.PrefixSize);
  C.Put(B.Data, B.DataSize);
  if (Plan.ExtAttributes) {
    UINT8 ext[NVAR_EXT_SIZE_TIME_FIRST];
    ext[0] = Plan.ExtAttributes;
    WriteU64(ext + 1, B.Auth->Stamp);
    MemCopy(ext + 9, B.Auth->KeyDigest, 32);
    WriteU16(ext + 41, NVAR_EXT_SIZE_TIME_FIRST);
    C.Put(ext, sizeof(ext));
  }
}

// Whether the GUID can be programmed into the slot without raising a bit. A slot that already
// holds this very GUID (a write that was cut after the slot) takes it again.
bool SlotTakes(const VariableStore* S, const UINT8* Slot, const EFI_GUID* Guid) {
  if (!OnMedium(S)) return true;
  const UINT8* g = reinterpret_cast<const UINT8*>(Guid);
  for (int i = 0; i < 16; i++) {
    if (g[i] & ~Slot[i]) return false;
  }
  return true;
}


// Whether the header after a record that ends at End reads erased. Anything programmed there
// (a stray header in the free space) would join the store behind the record at the next boot.
bool FollowedByErased(const UINT8* End) {
  for (UINT32 i = 0; i < NVAR_HEADER_SIZE; i++)
    if (End[i] != 0xFF) return false;
  return true;
}

// RecoverTail; true when the write turns out to have taken effect after all.
bool Recover(VariableStore* S, UINT8* E, UINTN Size, UINT8* ChainStart) {
  UINT8* f = S->RecordEnd;
  if (E == f) return false;
  UINT64 room = Offset(S, S->GuidTop) + 16 - Offset(S, f);
  if (room >= NVAR_HEADER_SIZE && ReadU16(f + 4) == Size) {
    if (ReadU32(f) == NVAR_SIGNATURE) {
      // Judge the chain as if the record belonged to the store.
      S->RecordEnd = f + Size;
      if (LastRecordOfChain(ChainStart, S) == f) {
        S->LastWriteSize = 0;
        return true;
      }
      S->RecordEnd = f;
      S->LastWriteSize = (UINT16)Size;
      return false;
    }
    S->RecordEnd = f + Size;
    S->LastWriteSize = 0;
    return false;
  }
  UINT8* p = f;
  while (p < E && *p == 0xFF) p++;
  if (p == E) return false;
  S->RecordEnd = p;
  S->LastWriteSize = (UINT16)Size;
  return false;
}

}  // namespace

bool RecordSpaceAvailable(const VariableStore* S, UINT64 N) {
  // RecordEnd + N <= Base + Size - 16 * (GuidCount + 1) - 10
  UINT64 reserve = 16ull * ((UINT64)S->GuidCount + 1) + NVAR_HEADER_SIZE;
  if (S->Size < reserve) return false;
  UINT64 end = Offset(S, S->RecordEnd);
  return end <= S->Size - reserve && N <= S->Size - reserve - end;
}

EFI_STATUS WriteRecord(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                       const VOID* Data, VariableStore* Store, const UINT8* OldRecord,
                       const VariableAuthState* AuthState, const VOID* PrefixData, UINTN PrefixSize) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (Name == nullptr || Guid == nullptr || (DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  const StoreAccess* access = Store->Access;
  const NameUnits name{reinterpret_cast<const UINT8*>(Name), StrLen16(Name), 2};
  UINTN prefix = (Attributes & EFI_VARIABLE_APPEND_WRITE) ? PrefixSize : 0;
  if (prefix != 0 && PrefixData == nullptr) return EFI_INVALID_PARAMETER;
  bool oldInline = OldRecord != nullptr && (RecordFlags(OldRecord) & NVAR_GUID_INLINE);
  RecordPlan plan;
  EFI_STATUS status = PlanRecord(name, Guid, FindGuidSlot(Store, Guid), Attributes, prefix, DataSize, oldInline,
                                 Store, &plan);
  if (EFI_ERROR(status)) return status;
  VariableAuthState zero = {};
  const VariableAuthState* auth = AuthState ? AuthState : &zero;
  const RecordBody body{name, static_cast<const UINT8*>(PrefixData), prefix, static_cast<const UINT8*>(Data),
                        DataSize, auth};
  UINTN size = (UINTN)plan.Size;

  UINT8* record = Store->RecordEnd;
  UINT8* slot = Store->GuidTop - 16ull * Store->GuidCount;
  if (OnMedium(Store)) {
    Composer check{record, true};
    ComposeHead(check, plan, Guid);
    ComposeBody(check, plan, body);
    if (check.Raises || !FollowedByErased(check.Pos) || (plan.NewSlot && !SlotTakes(Store, slot, Guid)))
      return EFI_OUT_OF_RESOURCES;
  }

  Composer c{record, false};
  bool ok = !EFI_ERROR(access->BeginWrite(access, Store->Base, Store->Size));
  if (ok && plan.NewSlot) {
    // The slot reaches the medium before any record that refers to it. A slot that failed
    // half-way can never take another GUID, so it stays counted.
    ok = !EFI_ERROR(access->ProgramRange(access, slot, 16, reinterpret_cast<const UINT8*>(Guid)));
    Store->GuidCount++;
  }
  if (ok) {
    ComposeHead(c, plan, Guid);
    ComposeBody(c, plan, body);
    ok = !EFI_ERROR(access->ProgramRange(access, record, size, record));
    if (ok) ok = !EFI_ERROR(access->ProgramRange(access, record, 4, NvarSignatureBytes));
  }
  UINT8* pos = c.Pos;
  // What reached the medium decides the outcome, not the closing of the window.
  (void)access->EndWrite(access, Store->Base, Store->Size);

  if (ok) {
    Store->LastWriteSize = (UINT16)size;
    Store->RecordEnd = record + size;
    return EFI_SUCCESS;
  }
  return Recover(Store, pos, size, record) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS WriteContinuation(UINT8* FirstRecord, UINTN NameSize, UINT32 Attributes, UINTN DataSize,
                             const VOID* Data, UINT8* ChainEnd, const VariableAuthState* AuthState,
                             VariableStore* Store) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr || ChainEnd == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const StoreAccess* access = Store->Access;
  UINT8 first = RecordFlags(FirstRecord);
  if (((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) != ((first & NVAR_RUNTIME) != 0) ||
      ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) != ((Store->StoreFlags & STORE_NON_VOLATILE) != 0) ||
      ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) != ((first & NVAR_HW_ERROR_RECORD) != 0) ||
      ((first & NVAR_AUTH_WRITE) != 0) != ((Attributes & AUTH_BITS) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN current = 0;
  UINT8* last = LastRecordOfChain(ChainEnd, Store);
  UINT8* currentData = last != nullptr ? RecordData(last, NameSize, Store, &current) : nullptr;
  if (currentData == nullptr || last == nullptr) return EFI_ABORTED;

  bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool auth = (Attributes & AUTH_BITS) != 0;
  // An authenticated rewrite of the same value still records its newer stamp.
  const UINT8* stamped = auth ? ExtHeader(last, NVAR_EXT_SIZE_TIME_NEXT) : nullptr;
  bool sameStamp = !auth || (stamped != nullptr && AuthState != nullptr && ReadU64(stamped + 1) == AuthState->Stamp);
  if (!append && sameStamp && DataSize == current && (DataSize == 0 || MemCompare(Data, currentData, DataSize) == 0)) {
    return EFI_SUCCESS;
  }

  UINT8 flags = auth ? (UINT8)(NVAR_VALID | NVAR_DATA_ONLY | NVAR_AUTH_WRITE | NVAR_EXT_HEADER)
                     : (UINT8)(NVAR_VALID | NVAR_DATA_ONLY);
  UINT64 e = auth ? NVAR_EXT_SIZE_TIME_NEXT : 0;
  UINT64 size = NVAR_HEADER_SIZE + (append ? (UINT64)current : 0);
  if (size + DataSize < size) return EFI_OUT_OF_RESOURCES;
  size += DataSize;
  size += e;
  if (size > 0xFFFE) return EFI_OUT_OF_RESOURCES;
  if (size < NVAR_MIN_SIZE) {
    // A data-only record without data would be 10 bytes, which no reader takes for a record.
    // An empty value stays empty without one; replacing data by nothing is a deletion.
    return current == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (!RecordSpaceAvailable(Store, size)) return EFI_OUT_OF_RESOURCES;
  // A link can only be programmed over an erased Next; anything else needs a rebuild.
  if (ReadU24(last + 6) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;

  auto compose = [&](Composer& c) {
    c.Header((UINT16)size, flags);
    if (append) c.Put(currentData, current);
    c.Put(Data, DataSize);
    if (auth) {
      UINT8 ext[NVAR_EXT_SIZE_TIME_NEXT];
      ext[0] = 0;
      WriteU64(ext + 1, AuthState ? AuthState->Stamp : 0);
      WriteU16(ext + 9, NVAR_EXT_SIZE_TIME_NEXT);
      c.Put(ext, sizeof(ext));
    }
  };
  UINT8* record = Store->RecordEnd;
  if (OnMedium(Store)) {
    Composer check{record, true};
    compose(check);
    if (check.Raises || !FollowedByErased(check.Pos)) return EFI_OUT_OF_RESOURCES;
  }

  Composer c{record, false};
  bool ok = !EFI_ERROR(access->BeginWrite(access, Store->Base, Store->Size));
  if (ok) {
    compose(c);
    ok = !EFI_ERROR(access->ProgramRange(access, record, (UINTN)size, record));
    if (ok) ok = !EFI_ERROR(access->ProgramRange(access, record, 4, NvarSignatureBytes));
    if (ok) {
      UINT8 link[3];
      WriteU24(link, (UINT32)((UINT64)(record - last) & 0xFFFFFF));
      ok = !EFI_ERROR(access->ProgramRange(access, last + 6, 3, link));
    }
  }
  UINT8* pos = c.Pos;
  (void)access->EndWrite(access, Store->Base, Store->Size);  // as in WriteRecord

  if (ok) {
    Store->RecordEnd = record + size;
    Store->LastWriteSize = (UINT16)size;
    return EFI_SUCCESS;
  }
  return Recover(Store, pos, (UINTN)size, FirstRecord) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

namespace {

EFI_STATUS ClearValid(VariableStore* Store, UINT8* Record) {
  const StoreAccess* access = Store->Access;
  UINT8* flags = Record + offsetof(NvarHeader, Flags);
  if (EFI_ERROR(access->BeginWrite(access, flags, 1))) return EFI_DEVICE_ERROR;
  UINT8 value = (UINT8)(*flags & ~NVAR_VALID);
  bool ok = !EFI_ERROR(access->ProgramRange(access, flags, 1, &value));
  (void)access->EndWrite(access, flags, 1);  // as in WriteRecord
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS InvalidateLaterCopies(VariableStore* Store, UINT8* FirstRecord) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT8* copy = NextCopyOf(FirstRecord, Store); copy != nullptr; copy = NextCopyOf(copy, Store)) {
    EFI_STATUS status = ClearValid(Store, copy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InvalidateRecord(VariableStore* Store, UINT8* FirstRecord) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr) return EFI_INVALID_PARAMETER;
  // Later copies go first: a cut in between leaves the variable as it was, never a copy of
  // it brought back with another value.
  EFI_STATUS status = InvalidateLaterCopies(Store, FirstRecord);
  if (EFI_ERROR(status)) return status;
  return ClearValid(Store, FirstRecord);
}

void ReadAuthState(UINT8* FirstRecord, const VariableStore* Store, VariableAuthState* AuthState) {
  if (FirstRecord == nullptr || Store == nullptr || AuthState == nullptr) return;
  if (Store->StoreFlags & STORE_NON_VOLATILE) AuthState->AuthAttributes |= AUTH_STATE_NON_VOLATILE;
  if (!(RecordFlags(FirstRecord) & (NVAR_EXT_HEADER | NVAR_AUTH_WRITE))) return;
  if (const UINT8* ext = ExtHeader(FirstRecord, NVAR_EXT_SIZE_TIME_FIRST)) {
    AuthState->AuthAttributes |= (UINT8)(ext[0] & AUTH_BITS);
    MemCopy(AuthState->KeyDigest, ext + 9, 32);
  }
  UINT8* last = LastRecordOfChain(FirstRecord, Store);
  if (last == nullptr) return;
  if (const UINT8* ext = ExtHeader(last, NVAR_EXT_SIZE_TIME_NEXT)) AuthState->Stamp = ReadU64(ext + 1);
}

bool TailIsClean(const VariableStore* Store) {
  if (Store == nullptr || Store->RecordEnd < Store->Base) return false;
  UINT64 end = Offset(Store, Store->RecordEnd);
  if (Store->LastWriteSize != 0) {
    if (end < Store->LastWriteSize) return false;
    if (!IsValidRecord(Store->RecordEnd - Store->LastWriteSize, Store)) return false;
  }
  if (end > Store->Size || Store->Size - end < 6) return false;
  if (ReadU32(Store->RecordEnd) != 0xFFFFFFFF || ReadU16(Store->RecordEnd + 4) != 0xFFFF) return false;
  UINT64 back = 16ull * Store->GuidCount;
  UINT64 top = Offset(Store, Store->GuidTop);
  if (top < back || top - back < end) return false;
  return ReadU32(Store->GuidTop - back) == 0xFFFFFFFF;
}

void RecoverTail(VariableStore* Store, UINT8* ComposeEnd, UINTN RecordSize, UINT8* ChainStart) {
  if (Store == nullptr) return;
  Recover(Store, ComposeEnd, RecordSize, ChainStart);
}

EFI_STATUS CopyVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Source,
                        VariableStore* Destination) {
  if (Name == nullptr || Guid == nullptr || Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Any answer but "not found" means the destination holds the variable already, with or
  // without data.
  UINTN probe = 0;
  if (ReadFromStore(Name, Guid, nullptr, &probe, nullptr, Destination, nullptr) != EFI_NOT_FOUND) {
    return EFI_ALREADY_STARTED;
  }
  VOID* buffer = AcquireScratch((UINTN)Source->Size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = (UINTN)Source->Size;
  UINT8* record = nullptr;
  EFI_STATUS status = ReadFromStore(Name, Guid, &attributes, &size, buffer, Source, &record);
  if (!EFI_ERROR(status)) {
    VariableAuthState auth = {};
    ReadAuthState(record, Source, &auth);
    bool authenticated = record != nullptr && (RecordFlags(record) & NVAR_AUTH_WRITE);
    status = WriteRecord(Name, Guid, attributes, size, buffer, Destination, record, authenticated ? &auth : nullptr,
                         nullptr, 0);
  }
  ReleaseScratch(buffer);
  return status;
}

EFI_STATUS CopyVariableRecord(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Source, UINT8* Record,
                              VariableStore* Destination) {
  if (Name == nullptr || Guid == nullptr || Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameSize = 0;
  if (Record == nullptr || !RecordMatchesName(Record, Name, Guid, &nameSize, Source) ||
      !IsValidRecord(Record, Source)) {
    return EFI_NOT_FOUND;
  }
  // What ReadFromStore would hand over, taken where it lies.
  UINT32 attributes = 0;
  (void)RecordAttributes(Record, Source, &attributes);
  UINTN size = 0;
  const UINT8* data = RecordData(Record, nameSize, Source, &size);
  if (data == nullptr) return EFI_ABORTED;
  if (size > (UINTN)Source->Size) return EFI_BUFFER_TOO_SMALL;
  VariableAuthState auth = {};
  ReadAuthState(Record, Source, &auth);
  bool authenticated = (RecordFlags(Record) & NVAR_AUTH_WRITE) != 0;
  return WriteRecord(Name, Guid, attributes, size, data, Destination, Record, authenticated ? &auth : nullptr,
                     nullptr, 0);
}

EFI_STATUS AppendCompactedRecord(VariableStore* Source, UINT8* Record, UINTN Chars, const EFI_GUID* Guid,
                                 UINT8* Last, VariableStore* Destination, CompactionGuids* Guids) {
  const UINTN chars = Chars;
  const EFI_GUID* guid = Guid;
  const UINTN nameSize = (RecordFlags(Record) & NVAR_ASCII_NAME) ? chars + 1 : 2 * (chars + 1);
  UINT32 attributes = 0;
  (void)RecordAttributes(Record, Source, &attributes);
  UINTN size = 0;
  const UINT8* data = Last != nullptr ? ChainEndData(Last, nameSize, &size) : nullptr;
  if (data == nullptr) return EFI_ABORTED;
  if (size > (UINTN)Source->Size) return EFI_BUFFER_TOO_SMALL;
  VariableAuthState auth = {};
  if (RecordFlags(Record) & NVAR_AUTH_WRITE) ReadAuthState(Record, Source, &auth);

  // The destination slot of a GUID that the source names by slot is looked up once.
  bool bySlot = !(RecordFlags(Record) & NVAR_GUID_INLINE);
  UINT16* known = bySlot ? &Guids->Slot[RecordGuidSlot(Record)] : nullptr;
  UINT32 index = known != nullptr && *known != 0 ? *known - 1u : FindGuidSlot(Destination, guid);
  const NameUnits name{Record + RecordNameOffset(Record), chars, (RecordFlags(Record) & NVAR_ASCII_NAME) ? 1u : 2u};
  RecordPlan plan;
  EFI_STATUS status = PlanRecord(name, guid, index, attributes, 0, size, !bySlot, Destination, &plan);
  if (EFI_ERROR(status)) return status;

  if (plan.NewSlot) {
    UINT8* slot = Destination->GuidTop - 16ull * Destination->GuidCount;
    MemCopy(slot, guid, 16);
    Destination->GuidCount++;
  }
  if (known != nullptr && !plan.InlineGuid) *known = (UINT16)(plan.GuidIndex + 1);
  UINT8* record = Destination->RecordEnd;
  Composer c{record, false};
  ComposeHead(c, plan, guid);
  ComposeBody(c, plan, RecordBody{name, nullptr, 0, data, size, &auth});
  MemCopy(record, NvarSignatureBytes, 4);
  Destination->LastWriteSize = (UINT16)plan.Size;
  Destination->RecordEnd = record + plan.Size;
  return EFI_SUCCESS;
}
