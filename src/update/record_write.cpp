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
  for (UINT32 I = 0; I < S->GuidCount; I++) {
    UINT64 Back = 16ull * I;
    if (Offset(S, S->GuidTop) < Back || Offset(S, S->GuidTop) - Back < S->HeaderSize) break;
    const UINT8* Slot = S->GuidTop - Back;
    if (MemCompare(Slot, Guid, 16) == 0) return I;
  }
  return S->GuidCount;
}

// Extended header of a record when it has one of at least MinSize bytes inside the record.
const UINT8* ExtHeader(const UINT8* Record, UINT16 MinSize) {
  if (!(RecordFlags(Record) & NVAR_EXT_HEADER)) return nullptr;
  UINT16 Size = RecordSize(Record);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE) return nullptr;
  UINT16 Ext = ReadU16(Record + Size - 2);
  if (Ext < MinSize || Ext > Size - NVAR_HEADER_SIZE) return nullptr;
  return Record + Size - Ext;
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
    const UINT8* Src = static_cast<const UINT8*>(Source);
    if (Check) {
      // Eight bytes at a time: a bit the data sets that the medium has cleared.
      UINT64 Raised = 0;
      UINTN I = 0;
      for (; I + 8 <= Size; I += 8) {
        UINT64 Want, Have;
        MemCopy(&Want, Src + I, 8);
        MemCopy(&Have, Pos + I, 8);
        Raised |= Want & ~Have;
      }
      for (; I < Size; I++) Raised |= (UINT64)(Src[I] & ~Pos[I]);
      if (Raised != 0) Raises = true;
    } else if (Size) {
      MemCopy(Pos, Src, Size);
    }
    Pos += Size;
  }
  void Byte(UINT8 Value) { Put(&Value, 1); }
  void Header(UINT16 Size, UINT8 Flags) {
    UINT8 H[NVAR_HEADER_SIZE];
    WriteU32(H, 0xFFFFFFFF);
    WriteU16(H + 4, Size);
    WriteU24(H + 6, NVAR_NEXT_NONE);
    H[offsetof(NvarHeader, Flags)] = Flags;
    Put(H, sizeof(H));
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

// The ExtAttributes of a complete record with these attributes; 0 when it has no extended
// header. Counter-based variables carry the same extended header as time-based ones, so that a
// rebuild keeps their authentication.
UINT8 FirstExtAttributes(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) ? NVAR_EXT_TIME_AUTH
         : (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)          ? NVAR_EXT_COUNTER_AUTH
                                                                          : 0;
}

// The extended header that ends a complete authenticated record.
void PutFirstExtHeader(UINT8* At, UINT8 ExtAttributes, const VariableAuthState* Auth) {
  At[0] = ExtAttributes;
  WriteU64(At + 1, Auth->Stamp);
  MemCopy(At + 9, Auth->KeyDigest, 32);
  WriteU16(At + 41, NVAR_EXT_SIZE_TIME_FIRST);
}

// Lays out a complete record. Index is the GUID's slot in Store (GuidCount when it has none);
// OldInline keeps an inline GUID inline. EFI_OUT_OF_RESOURCES when the record is too large or
// does not fit.
EFI_STATUS PlanRecord(const NameUnits& Name, const EFI_GUID* Guid, UINT32 Index, UINT32 Attributes, UINT64 Prefix,
                      UINT64 DataSize, bool OldInline, const VariableStore* Store, RecordPlan* Plan) {
  UINT8 ExtAttributes = FirstExtAttributes(Attributes);
  UINT8 Flags = NVAR_VALID;
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Flags |= NVAR_RUNTIME;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) Flags |= NVAR_HW_ERROR_RECORD;
  UINT64 E = 0;
  if (ExtAttributes) {
    Flags |= NVAR_AUTH_WRITE | NVAR_EXT_HEADER;
    E = NVAR_EXT_SIZE_TIME_FIRST;
  }

  bool Known = Index < Store->GuidCount;
  // A GUID that begins with 0xFFFFFFFF would read as an erased slot: it goes inline.
  bool SlotLooksErased = ReadU32(reinterpret_cast<const UINT8*>(Guid)) == 0xFFFFFFFF;
  if (SlotLooksErased) Known = true;  // no slot is programmed for it
  bool InlineGuid = OldInline || SlotLooksErased || (Store->GuidCount >= GUID_STORE_SLOTS && !Known);
  if (InlineGuid) Flags |= NVAR_GUID_INLINE;

  // One-byte units are below 0x100 by their width.
  bool Ascii = true;
  if (Name.Width != 1) {
    for (UINTN I = 0; I < Name.Chars && Ascii; I++) Ascii = Name.At(I) < 0x100;
  }
  if (Ascii) Flags |= NVAR_ASCII_NAME;
  UINT64 NameBytes = Ascii ? (UINT64)Name.Chars + 1 : 2ull * ((UINT64)Name.Chars + 1);

  UINT64 Size = InlineGuid ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  const UINT64 Parts[] = {Prefix, NameBytes, DataSize, E};
  for (UINT64 Part : Parts) {
    if (Size + Part < Size) return EFI_OUT_OF_RESOURCES;
    Size += Part;
  }
  UINT64 N = Size + (Known ? 0 : 16);
  if (N < Size || N > 0xFFFF || Size == 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (!RecordSpaceAvailable(Store, N)) return EFI_OUT_OF_RESOURCES;
  Plan->Size = Size;
  Plan->GuidIndex = Index;
  Plan->NewSlot = !Known && !InlineGuid;
  Plan->InlineGuid = InlineGuid;
  Plan->Ascii = Ascii;
  Plan->Flags = Flags;
  Plan->ExtAttributes = ExtAttributes;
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
    for (UINTN I = 0; I <= B.Name.Chars; I++) C.Byte((UINT8)B.Name.At(I));
  }
  C.Put(B.Prefix, B.PrefixSize);
  C.Put(B.Data, B.DataSize);
  if (Plan.ExtAttributes) {
    UINT8 Ext[NVAR_EXT_SIZE_TIME_FIRST];
    PutFirstExtHeader(Ext, Plan.ExtAttributes, B.Auth);
    C.Put(Ext, sizeof(Ext));
  }
}

// Whether the GUID can be programmed into the slot without raising a bit. A slot that already
// holds this very GUID (a write that was cut after the slot) takes it again.
bool SlotTakes(const VariableStore* S, const UINT8* Slot, const EFI_GUID* Guid) {
  if (!OnMedium(S)) return true;
  const UINT8* G = reinterpret_cast<const UINT8*>(Guid);
  for (int I = 0; I < 16; I++) {
    if (G[I] & ~Slot[I]) return false;
  }
  return true;
}


// Whether the header after a record that ends at End reads erased. Anything programmed there
// (a stray header in the free space) would join the store behind the record at the next boot.
bool FollowedByErased(const UINT8* End) {
  static_assert(NVAR_HEADER_SIZE == 10);
  return ReadU64(End) == ~0ull && ReadU16(End + 8) == 0xFFFF;
}

// Whether Size bytes at P all read erased. A record composed over erased bytes raises no bit,
// so this answers for the composition check at once in the usual case.
bool AllErased(const UINT8* P, UINT64 Size) {
  if (Size < 8) {
    for (UINT64 I = 0; I < Size; I++) {
      if (P[I] != 0xFF) return false;
    }
    return true;
  }
  // Words, the last one overlapping the one before.
  UINT64 All = ~0ull;
  for (UINT64 I = 0; I + 8 < Size; I += 8) All &= ReadU64(P + I);
  return (All & ReadU64(P + Size - 8)) == ~0ull;
}

// RecoverTail; true when the write turns out to have taken effect after all.
bool Recover(VariableStore* S, UINT8* E, UINTN Size, UINT8* ChainStart) {
  UINT8* F = S->RecordEnd;
  if (E == F) return false;
  UINT64 Room = Offset(S, S->GuidTop) + 16 - Offset(S, F);
  if (Room >= NVAR_HEADER_SIZE && ReadU16(F + 4) == Size) {
    if (ReadU32(F) == NVAR_SIGNATURE) {
      // Judge the chain as if the record belonged to the store.
      S->RecordEnd = F + Size;
      if (LastRecordOfChain(ChainStart, S) == F) {
        S->LastWriteSize = 0;
        return true;
      }
      S->RecordEnd = F;
      S->LastWriteSize = (UINT16)Size;
      return false;
    }
    S->RecordEnd = F + Size;
    S->LastWriteSize = 0;
    return false;
  }
  UINT8* P = F;
  while (P < E && *P == 0xFF) P++;
  if (P == E) return false;
  S->RecordEnd = P;
  S->LastWriteSize = (UINT16)Size;
  return false;
}

}  // namespace

bool RecordSpaceAvailable(const VariableStore* S, UINT64 N) {
  // RecordEnd + N <= Base + Size - 16 * (GuidCount + 1) - 10
  UINT64 Reserve = 16ull * ((UINT64)S->GuidCount + 1) + NVAR_HEADER_SIZE;
  if (S->Size < Reserve) return false;
  UINT64 End = Offset(S, S->RecordEnd);
  return End <= S->Size - Reserve && N <= S->Size - Reserve - End;
}

EFI_STATUS WriteRecord(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                       const VOID* Data, VariableStore* Store, const UINT8* OldRecord,
                       const VariableAuthState* AuthState, const VOID* PrefixData, UINTN PrefixSize) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (Name == nullptr || Guid == nullptr || (DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  const StoreAccess* Access = Store->Access;
  const NameUnits NameUnits{reinterpret_cast<const UINT8*>(Name), StrLen16(Name), 2};
  UINTN Prefix = (Attributes & EFI_VARIABLE_APPEND_WRITE) ? PrefixSize : 0;
  if (Prefix != 0 && PrefixData == nullptr) return EFI_INVALID_PARAMETER;
  bool OldInline = OldRecord != nullptr && (RecordFlags(OldRecord) & NVAR_GUID_INLINE);
  RecordPlan Plan;
  EFI_STATUS Status = PlanRecord(NameUnits, Guid, FindGuidSlot(Store, Guid), Attributes, Prefix, DataSize, OldInline,
                                 Store, &Plan);
  if (EFI_ERROR(Status)) return Status;
  VariableAuthState Zero = {};
  const VariableAuthState* Auth = AuthState ? AuthState : &Zero;
  const RecordBody Body{NameUnits, static_cast<const UINT8*>(PrefixData), Prefix, static_cast<const UINT8*>(Data),
                        DataSize, Auth};
  UINTN Size = (UINTN)Plan.Size;

  UINT8* Record = Store->RecordEnd;
  UINT8* Slot = Store->GuidTop - 16ull * Store->GuidCount;
  if (OnMedium(Store)) {
    if (!AllErased(Record, Size + NVAR_HEADER_SIZE)) {
      Composer Check{Record, true};
      ComposeHead(Check, Plan, Guid);
      ComposeBody(Check, Plan, Body);
      if (Check.Raises || !FollowedByErased(Check.Pos)) return EFI_OUT_OF_RESOURCES;
    }
    if (Plan.NewSlot && !SlotTakes(Store, Slot, Guid)) return EFI_OUT_OF_RESOURCES;
  }

  Composer C{Record, false};
  bool Ok = !EFI_ERROR(Access->BeginWrite(Access, Store->Base, Store->Size));
  if (Ok && Plan.NewSlot) {
    // The slot reaches the medium before any record that refers to it. A slot that failed
    // half-way can never take another GUID, so it stays counted.
    Ok = !EFI_ERROR(Access->ProgramRange(Access, Slot, 16, reinterpret_cast<const UINT8*>(Guid)));
    Store->GuidCount++;
  }
  if (Ok) {
    ComposeHead(C, Plan, Guid);
    ComposeBody(C, Plan, Body);
    Ok = !EFI_ERROR(Access->ProgramRange(Access, Record, Size, Record));
    if (Ok) Ok = !EFI_ERROR(Access->ProgramRange(Access, Record, 4, NvarSignatureBytes));
  }
  UINT8* Pos = C.Pos;
  // What reached the medium decides the outcome, not the closing of the window.
  (void)Access->EndWrite(Access, Store->Base, Store->Size);

  if (Ok) {
    Store->LastWriteSize = (UINT16)Size;
    Store->RecordEnd = Record + Size;
    return EFI_SUCCESS;
  }
  return Recover(Store, Pos, Size, Record) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS WriteContinuation(UINT8* FirstRecord, UINTN NameSize, UINT32 Attributes, UINTN DataSize,
                             const VOID* Data, UINT8* ChainEnd, const VariableAuthState* AuthState,
                             VariableStore* Store) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr || ChainEnd == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Current = 0;
  UINT8* Last = LastRecordOfChain(ChainEnd, Store);
  const UINT8* CurrentData = Last != nullptr ? ChainEndData(Last, NameSize, &Current) : nullptr;
  return WriteChainContinuation(FirstRecord, Last, CurrentData, Current, Attributes, DataSize, Data, AuthState, Store);
}

EFI_STATUS WriteChainContinuation(UINT8* FirstRecord, UINT8* Last, const UINT8* CurrentData, UINTN Current,
                                  UINT32 Attributes, UINTN DataSize, const VOID* Data,
                                  const VariableAuthState* AuthState, VariableStore* Store) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr || (DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  const StoreAccess* Access = Store->Access;
  UINT8 First = RecordFlags(FirstRecord);
  if (((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) != ((First & NVAR_RUNTIME) != 0) ||
      ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) != ((Store->StoreFlags & STORE_NON_VOLATILE) != 0) ||
      ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) != ((First & NVAR_HW_ERROR_RECORD) != 0) ||
      ((First & NVAR_AUTH_WRITE) != 0) != ((Attributes & AUTH_BITS) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentData == nullptr || Last == nullptr) return EFI_ABORTED;

  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool Auth = (Attributes & AUTH_BITS) != 0;
  // An authenticated rewrite of the same value still records its newer stamp.
  const UINT8* Stamped = Auth ? ExtHeader(Last, NVAR_EXT_SIZE_TIME_NEXT) : nullptr;
  bool SameStamp = !Auth || (Stamped != nullptr && AuthState != nullptr && ReadU64(Stamped + 1) == AuthState->Stamp);
  if (!Append && SameStamp && DataSize == Current && (DataSize == 0 || MemCompare(Data, CurrentData, DataSize) == 0)) {
    return EFI_SUCCESS;
  }

  UINT8 Flags = Auth ? (UINT8)(NVAR_VALID | NVAR_DATA_ONLY | NVAR_AUTH_WRITE | NVAR_EXT_HEADER)
                     : (UINT8)(NVAR_VALID | NVAR_DATA_ONLY);
  UINT64 E = Auth ? NVAR_EXT_SIZE_TIME_NEXT : 0;
  UINT64 Size = NVAR_HEADER_SIZE + (Append ? (UINT64)Current : 0);
  if (Size + DataSize < Size) return EFI_OUT_OF_RESOURCES;
  Size += DataSize;
  Size += E;
  if (Size > 0xFFFE) return EFI_OUT_OF_RESOURCES;
  if (Size < NVAR_MIN_SIZE) {
    // A data-only record without data would be 10 bytes, which no reader takes for a record.
    // An empty value stays empty without one; replacing data by nothing is a deletion.
    return Current == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (!RecordSpaceAvailable(Store, Size)) return EFI_OUT_OF_RESOURCES;
  // A link can only be programmed over an erased Next; anything else needs a rebuild.
  if (ReadU24(Last + 6) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;

  auto Compose = [&](Composer& c) {
    c.Header((UINT16)Size, Flags);
    if (Append) c.Put(CurrentData, Current);
    c.Put(Data, DataSize);
    if (Auth) {
      UINT8 Ext[NVAR_EXT_SIZE_TIME_NEXT];
      Ext[0] = 0;
      WriteU64(Ext + 1, AuthState ? AuthState->Stamp : 0);
      WriteU16(Ext + 9, NVAR_EXT_SIZE_TIME_NEXT);
      c.Put(Ext, sizeof(Ext));
    }
  };
  UINT8* Record = Store->RecordEnd;
  if (OnMedium(Store) && !AllErased(Record, Size + NVAR_HEADER_SIZE)) {
    Composer Check{Record, true};
    Compose(Check);
    if (Check.Raises || !FollowedByErased(Check.Pos)) return EFI_OUT_OF_RESOURCES;
  }

  Composer C{Record, false};
  bool Ok = !EFI_ERROR(Access->BeginWrite(Access, Store->Base, Store->Size));
  if (Ok) {
    Compose(C);
    Ok = !EFI_ERROR(Access->ProgramRange(Access, Record, (UINTN)Size, Record));
    if (Ok) Ok = !EFI_ERROR(Access->ProgramRange(Access, Record, 4, NvarSignatureBytes));
    if (Ok) {
      UINT8 Link[3];
      WriteU24(Link, (UINT32)((UINT64)(Record - Last) & 0xFFFFFF));
      Ok = !EFI_ERROR(Access->ProgramRange(Access, Last + 6, 3, Link));
    }
  }
  UINT8* Pos = C.Pos;
  (void)Access->EndWrite(Access, Store->Base, Store->Size);  // as in WriteRecord

  if (Ok) {
    Store->RecordEnd = Record + Size;
    Store->LastWriteSize = (UINT16)Size;
    return EFI_SUCCESS;
  }
  return Recover(Store, Pos, (UINTN)Size, FirstRecord) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

namespace {

EFI_STATUS ClearValid(VariableStore* Store, UINT8* Record) {
  const StoreAccess* Access = Store->Access;
  UINT8* Flags = Record + offsetof(NvarHeader, Flags);
  if (EFI_ERROR(Access->BeginWrite(Access, Flags, 1))) return EFI_DEVICE_ERROR;
  UINT8 Value = (UINT8)(*Flags & ~NVAR_VALID);
  bool Ok = !EFI_ERROR(Access->ProgramRange(Access, Flags, 1, &Value));
  (void)Access->EndWrite(Access, Flags, 1);  // as in WriteRecord
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS InvalidateLaterCopies(VariableStore* Store, UINT8* FirstRecord) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT8* Copy = NextCopyOf(FirstRecord, Store); Copy != nullptr; Copy = NextCopyOf(Copy, Store)) {
    EFI_STATUS Status = ClearValid(Store, Copy);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InvalidateRecord(VariableStore* Store, UINT8* FirstRecord) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  if (FirstRecord == nullptr) return EFI_INVALID_PARAMETER;
  // Later copies go first: a cut in between leaves the variable as it was, never a copy of
  // it brought back with another value.
  EFI_STATUS Status = InvalidateLaterCopies(Store, FirstRecord);
  if (EFI_ERROR(Status)) return Status;
  return ClearValid(Store, FirstRecord);
}

void ReadAuthState(UINT8* FirstRecord, const VariableStore* Store, VariableAuthState* AuthState) {
  if (FirstRecord == nullptr || Store == nullptr || AuthState == nullptr) return;
  if (Store->StoreFlags & STORE_NON_VOLATILE) AuthState->AuthAttributes |= AUTH_STATE_NON_VOLATILE;
  if (!(RecordFlags(FirstRecord) & (NVAR_EXT_HEADER | NVAR_AUTH_WRITE))) return;
  if (const UINT8* Ext = ExtHeader(FirstRecord, NVAR_EXT_SIZE_TIME_FIRST)) {
    AuthState->AuthAttributes |= (UINT8)(Ext[0] & AUTH_BITS);
    MemCopy(AuthState->KeyDigest, Ext + 9, 32);
  }
  UINT8* Last = LastRecordOfChain(FirstRecord, Store);
  if (Last == nullptr) return;
  if (const UINT8* Ext = ExtHeader(Last, NVAR_EXT_SIZE_TIME_NEXT)) AuthState->Stamp = ReadU64(Ext + 1);
}

bool TailIsClean(const VariableStore* Store) {
  if (Store == nullptr || Store->RecordEnd < Store->Base) return false;
  UINT64 End = Offset(Store, Store->RecordEnd);
  if (Store->LastWriteSize != 0) {
    if (End < Store->LastWriteSize) return false;
    if (!IsValidRecord(Store->RecordEnd - Store->LastWriteSize, Store)) return false;
  }
  if (End > Store->Size || Store->Size - End < 6) return false;
  if (ReadU32(Store->RecordEnd) != 0xFFFFFFFF || ReadU16(Store->RecordEnd + 4) != 0xFFFF) return false;
  UINT64 Back = 16ull * Store->GuidCount;
  UINT64 Top = Offset(Store, Store->GuidTop);
  if (Top < Back || Top - Back < End) return false;
  return ReadU32(Store->GuidTop - Back) == 0xFFFFFFFF;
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
  UINTN Probe = 0;
  if (ReadFromStore(Name, Guid, nullptr, &Probe, nullptr, Destination, nullptr) != EFI_NOT_FOUND) {
    return EFI_ALREADY_STARTED;
  }
  VOID* Buffer = AcquireScratch((UINTN)Source->Size);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  UINTN Size = (UINTN)Source->Size;
  UINT8* Record = nullptr;
  EFI_STATUS Status = ReadFromStore(Name, Guid, &Attributes, &Size, Buffer, Source, &Record);
  if (!EFI_ERROR(Status)) {
    VariableAuthState Auth = {};
    ReadAuthState(Record, Source, &Auth);
    bool Authenticated = Record != nullptr && (RecordFlags(Record) & NVAR_AUTH_WRITE);
    Status = WriteRecord(Name, Guid, Attributes, Size, Buffer, Destination, Record, Authenticated ? &Auth : nullptr,
                         nullptr, 0);
  }
  ReleaseScratch(Buffer);
  return Status;
}

EFI_STATUS CopyVariableRecord(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Source, UINT8* Record,
                              VariableStore* Destination) {
  if (Name == nullptr || Guid == nullptr || Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameSize = 0;
  if (Record == nullptr || !RecordMatchesName(Record, Name, Guid, &NameSize, Source) ||
      !IsValidRecord(Record, Source)) {
    return EFI_NOT_FOUND;
  }
  // What ReadFromStore would hand over, taken where it lies.
  UINT32 Attributes = 0;
  (void)RecordAttributes(Record, Source, &Attributes);
  UINTN Size = 0;
  const UINT8* Data = RecordData(Record, NameSize, Source, &Size);
  if (Data == nullptr) return EFI_ABORTED;
  if (Size > (UINTN)Source->Size) return EFI_BUFFER_TOO_SMALL;
  VariableAuthState Auth = {};
  ReadAuthState(Record, Source, &Auth);
  bool Authenticated = (RecordFlags(Record) & NVAR_AUTH_WRITE) != 0;
  return WriteRecord(Name, Guid, Attributes, Size, Data, Destination, Record, Authenticated ? &Auth : nullptr,
                     nullptr, 0);
}

namespace {

// The usual compacted record: a one-byte name under a GUID that Source names by slot and that
// Destination's slot Slot holds already. The same bytes as the general composition (the header
// and extended header as PlanRecord and ComposeBody lay them out, the name verbatim), without
// planning what cannot vary: the name stays one-byte, the GUID stays by slot and takes no new
// one. Record is live, so its attributes read from its flags.
EFI_STATUS AppendKnownSlotRecord(VariableStore* Source, UINT8* Record, UINTN Chars, UINT8* Last, UINT32 Slot,
                                 VariableStore* Destination) {
  const UINTN NameSize = Chars + 1;
  UINTN Size = 0;
  const UINT8* Data = ChainEndData(Last, NameSize, &Size);
  if (Data == nullptr) return EFI_ABORTED;
  if (Size > (UINTN)Source->Size) return EFI_BUFFER_TOO_SMALL;
  const UINT8 Flags = RecordFlags(Record);
  UINT8 ExtAttributes = 0;
  if (Flags & NVAR_AUTH_WRITE) {
    UINT32 Attributes = 0;
    (void)RecordAttributes(Record, Source, &Attributes);
    ExtAttributes = FirstExtAttributes(Attributes);
  }
  const UINT64 Total =
      NVAR_NAME_OFFSET_INDEX + NameSize + Size + (ExtAttributes ? NVAR_EXT_SIZE_TIME_FIRST : 0);
  // 0xFFFF would read as erased. The GUID needs no slot, so the record is all the space asked.
  if (Total >= 0xFFFF || !RecordSpaceAvailable(Destination, Total)) return EFI_OUT_OF_RESOURCES;

  UINT8* Out = Destination->RecordEnd;
  Destination->LastWriteSize = (UINT16)Total;
  Destination->RecordEnd = Out + Total;
  WriteU32(Out, NVAR_SIGNATURE);
  WriteU16(Out + offsetof(NvarHeader, Size), (UINT16)Total);
  WriteU24(Out + offsetof(NvarHeader, Next), NVAR_NEXT_NONE);
  const UINT8 Kept = Flags & (NVAR_RUNTIME | NVAR_HW_ERROR_RECORD);
  Out[offsetof(NvarHeader, Flags)] =
      (UINT8)(NVAR_VALID | NVAR_ASCII_NAME | Kept | (ExtAttributes ? NVAR_AUTH_WRITE | NVAR_EXT_HEADER : 0));
  Out[NVAR_HEADER_SIZE] = (UINT8)Slot;
  const UINT8* Name = Record + NVAR_NAME_OFFSET_INDEX;
  UINT8* At = Out + NVAR_NAME_OFFSET_INDEX;
  if (ExtAttributes) {
    VariableAuthState Auth = {};
    ReadAuthState(Record, Source, &Auth);
    PutFirstExtHeader(At + NameSize + Size, ExtAttributes, &Auth);
  }
  if (Data == Name + NameSize) {
    MemCopy(At, Name, NameSize + Size);  // a value that never changed follows its name
  } else {
    MemCopy(At, Name, NameSize);
    MemCopy(At + NameSize, Data, Size);
  }
  return EFI_SUCCESS;
}

// Every other compacted record, planned as WriteRecord plans it. Kept out of line, so that the
// usual record does not pay for its frame.
__attribute__((noinline)) EFI_STATUS AppendPlannedRecord(VariableStore* Source, UINT8* Record, UINTN Chars,
                                                         const EFI_GUID* Guid, UINT8* Last,
                                                         VariableStore* Destination, CompactionGuids* Guids) {
  const UINTN NameChars = Chars;
  const EFI_GUID* NameGuid = Guid;
  const UINTN NameSize = (RecordFlags(Record) & NVAR_ASCII_NAME) ? NameChars + 1 : 2 * (NameChars + 1);
  UINT32 Attributes = 0;
  (void)RecordAttributes(Record, Source, &Attributes);
  UINTN Size = 0;
  const UINT8* Data = Last != nullptr ? ChainEndData(Last, NameSize, &Size) : nullptr;
  if (Data == nullptr) return EFI_ABORTED;
  if (Size > (UINTN)Source->Size) return EFI_BUFFER_TOO_SMALL;
  VariableAuthState Auth = {};
  if (RecordFlags(Record) & NVAR_AUTH_WRITE) ReadAuthState(Record, Source, &Auth);

  // The destination slot of a GUID that the source names by slot is looked up once.
  bool BySlot = !(RecordFlags(Record) & NVAR_GUID_INLINE);
  UINT16* Known = BySlot ? &Guids->Slot[RecordGuidSlot(Record)] : nullptr;
  UINT32 Index = Known != nullptr && *Known != 0 ? *Known - 1u : FindGuidSlot(Destination, NameGuid);
  const NameUnits Name{Record + RecordNameOffset(Record), NameChars, (RecordFlags(Record) & NVAR_ASCII_NAME) ? 1u : 2u};
  RecordPlan Plan;
  EFI_STATUS Status = PlanRecord(Name, NameGuid, Index, Attributes, 0, Size, !BySlot, Destination, &Plan);
  if (EFI_ERROR(Status)) return Status;

  if (Plan.NewSlot) {
    UINT8* Slot = Destination->GuidTop - 16ull * Destination->GuidCount;
    MemCopy(Slot, NameGuid, 16);
    Destination->GuidCount++;
  }
  if (Known != nullptr && !Plan.InlineGuid) *Known = (UINT16)(Plan.GuidIndex + 1);
  UINT8* NewRecord = Destination->RecordEnd;
  Composer C{NewRecord, false};
  ComposeHead(C, Plan, NameGuid);
  ComposeBody(C, Plan, RecordBody{Name, nullptr, 0, Data, Size, &Auth});
  MemCopy(NewRecord, NvarSignatureBytes, 4);
  Destination->LastWriteSize = (UINT16)Plan.Size;
  Destination->RecordEnd = NewRecord + Plan.Size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AppendCompactedRecord(VariableStore* Source, UINT8* Record, UINTN Chars, const EFI_GUID* Guid,
                                 UINT8* Last, VariableStore* Destination, CompactionGuids* Guids) {
  if ((RecordFlags(Record) & (NVAR_ASCII_NAME | NVAR_GUID_INLINE)) == NVAR_ASCII_NAME && Last != nullptr &&
      ReadU32(reinterpret_cast<const UINT8*>(Guid)) != 0xFFFFFFFF) {
    // Every slot the run remembered is below GuidCount: it was found there or taken. A GUID that
    // reads as an erased slot is never given one.
    const UINT32 Known = Guids->Slot[RecordGuidSlot(Record)];
    if (Known != 0 && Known - 1 < Destination->GuidCount) {
      return AppendKnownSlotRecord(Source, Record, Chars, Last, Known - 1, Destination);
    }
  }
  return AppendPlannedRecord(Source, Record, Chars, Guid, Last, Destination, Guids);
}
