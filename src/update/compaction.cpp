// Filtered copies between stores and the compaction of a store into a scratch store: one walk
// over the source in store order, each variable's first live record composed straight into a
// memory-backed destination.
#include "update/compaction.h"

#include "../state.h"  // the driver-wide state
#include "store/enumerate.h"
#include "store/index.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/record_write.h"
#include "update/scratch.h"
#include "update/store_access.h"

EFI_STATUS ExtraCopyGetFromSource(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data) {
  VariableStore* Source = gState.Update.ExtraCopySource;
  if (Source == nullptr) return EFI_UNSUPPORTED;
  return ReadFromStore(VariableName, VendorGuid, Attributes, DataSize, Data, Source, nullptr);
}

EFI_STATUS ExtraCopyToDestination(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  VariableStore* Source = gState.Update.ExtraCopySource;
  VariableStore* Dest = gState.Update.ExtraCopyDest;
  if (Source == nullptr || Dest == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(VariableName, VendorGuid, Source, Dest);
}

namespace {

// The variables met so far in a walk of one store: the offset (plus one; zero is a free entry)
// of each one's first live record, hashed by name characters and GUID. Whether a live record
// is its variable's first copy is then one probe instead of a walk from the start.
struct FirstCopies {
  UINT32* Entries;  // none when no slot was free: every record is checked by a walk
  UINT32 Mask;      // entry count - 1, a power of two less one
  UINT32 Count;
};

// Equal for every two records that SameNameAndGuid takes for one variable: the index's hash of
// the name (NameHash, taken over characters whatever form the record stores them in) mixed with
// the GUID.
UINT32 FirstCopyHash(UINT32 NameHash, const EFI_GUID* Guid) {
  UINT64 A, B;
  MemCopy(&A, Guid, 8);
  MemCopy(&B, reinterpret_cast<const UINT8*>(Guid) + 8, 8);
  UINT64 H = (NameHash ^ A ^ (B * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
  return (UINT32)(H >> 32) ^ (UINT32)H;
}

// A table in a scratch slot: one entry per 16 bytes of records, used up to half.
FirstCopies OpenFirstCopies(const VariableStore* Source) {
  FirstCopies Set = {};
  UINTN Slot = ScratchSlotSize();
  UINT64 Records = (UINT64)(Source->RecordEnd - Source->Base);
  UINT64 Want = Records / 16 > 64 ? Records / 16 : 64;
  UINT64 Entries = 1;
  while (Entries < Want && Entries * 2 * sizeof(UINT32) <= Slot && Entries < 0x40000000) Entries *= 2;
  if (Entries * sizeof(UINT32) > Slot || Source->Size >= 0xFFFFFFFFull) return Set;
  Set.Entries = static_cast<UINT32*>(AcquireScratch((UINTN)(Entries * sizeof(UINT32))));
  if (Set.Entries == nullptr) return Set;
  MemSet(Set.Entries, 0, (UINTN)(Entries * sizeof(UINT32)));
  Set.Mask = (UINT32)(Entries - 1);
  return Set;
}

void CloseFirstCopies(FirstCopies* Set) {
  if (Set->Entries != nullptr) ReleaseScratch(Set->Entries);
  Set->Entries = nullptr;
}

// Whether live Record (whose name has Chars characters and whose hash is Hash) is the first
// live record of its variable in Store, the walk having met every earlier one. A first copy
// is remembered; once the table is half full, records it does not know are walked for.
bool TakeFirstCopy(FirstCopies* Set, UINT8* Record, UINT32 Hash, const VariableStore* Store) {
  if (Set->Entries == nullptr) return IsFirstCopy(Record, Store);
  UINT32 I = Hash & Set->Mask;
  for (; Set->Entries[I] != 0; I = (I + 1) & Set->Mask) {
    if (SameNameAndGuid(Store->Base + (Set->Entries[I] - 1), Store, Record, Store)) return false;
  }
  if (2 * (Set->Count + 1) > Set->Mask + 1) return IsFirstCopy(Record, Store);
  Set->Entries[I] = (UINT32)(Record - Store->Base) + 1;
  Set->Count++;
  return true;
}

bool Overlap(const VariableStore* A, const VariableStore* B) {
  const UINTN A0 = (UINTN)A->Base, B0 = (UINTN)B->Base;
  return A0 < B0 + B->Size && B0 < A0 + A->Size;
}

// Copies by name, as the one-store enumeration hands the names over: for stores that share
// bytes, where a write into one may move what the other holds.
EFI_STATUS CopyByName(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                      const VOID* FilterContext, CHAR16* Name) {
  Name[0] = 0;
  EFI_GUID Guid = {};
  for (;;) {
    UINTN NameSize = Source->Size;
    EFI_STATUS Status = NextNameInStore(&NameSize, Name, &Guid, Source);
    if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    if (Filter != nullptr && !Filter(FilterContext, Name, &Guid)) continue;
    EFI_STATUS Copy = CopyVariable(Name, &Guid, Source, Destination);
    if (EFI_ERROR(Copy) && Copy != EFI_NOT_FOUND && Copy != EFI_ALREADY_STARTED) return Copy;
  }
}

// The record after R in a walk whose records end at End, as RecordAfter gives it for a record
// the walk reached; the bounds stay in registers while most records are skipped at once.
inline UINT8* StepInWalk(UINT8* R, const UINT8* End) {
  const INTN Left = End - R;
  if (Left < (INTN)NVAR_HEADER_SIZE) return nullptr;
  const UINT16 Size = RecordSize(R);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE || Size > Left) return nullptr;
  return R + Size;
}

// What a walk of a store for its first copies takes from one live record: its GUID, and its
// name's length and index hash.
struct WalkedRecord {
  const EFI_GUID* Guid;
  UINTN Chars;
  UINT32 NameHash;
};

// The variables of Source whose first copies one walk copies, with the one record left out
// (Without, with every later copy of its variable).
class FirstCopyWalk {
 public:
  FirstCopyWalk(VariableStore* Source, UINT8* Without) : Source_(Source), Skip_(Without) {
    WalkedRecord W;
    if (Without != nullptr && Measure(Without, RecordGuid(Without, Source), &W)) {
      Without_ = Without;
      WithoutHash_ = W.NameHash;
    }
  }
  ~FirstCopyWalk() { CloseFirstCopies(&Seen_); }

  // The live record after R (from the first when R is none) that an enumeration can name and
  // that is not Without's variable, with what Measure gives for it; none at the end.
  UINT8* Next(UINT8* R, WalkedRecord* W) {
    UINT8* const End = Source_->RecordEnd;
    R = R == nullptr ? (Source_->FirstRecord >= Source_->Base ? Source_->FirstRecord : nullptr) : StepInWalk(R, End);
    for (UINT8* After; R != nullptr; R = After) {
      After = StepInWalk(R, End);
      if (After == nullptr) return nullptr;  // R itself is no valid record then
      // The walk has checked the header's bounds already.
      if ((RecordFlags(R) & (NVAR_VALID | NVAR_DATA_ONLY)) != NVAR_VALID || R == Skip_ || !RecordBodyValid(R)) continue;
      if (!Measure(R, FullRecordGuid(R, Source_), W)) continue;
      if (Without_ != nullptr && R > Without_ && W->NameHash == WithoutHash_ &&
          SameNameAndGuid(R, Source_, Without_, Source_))
        continue;
      return R;
    }
    return nullptr;
  }

  // Whether R (from Next) is its variable's first copy. The index names the record that
  // answers for each variable, as enumeration trusts it; only records it does not name are
  // asked of the table of first copies, which is then filled from the start of the walk.
  bool IsFirst(UINT8* R, const WalkedRecord& W, IndexNode* Node) {
    if (!Opened_) {
      if (Node != nullptr) return true;
      Opened_ = true;
      Seen_ = OpenFirstCopies(Source_);
      WalkedRecord E;
      for (UINT8* Earlier = Next(nullptr, &E); Earlier != nullptr && Earlier < R; Earlier = Next(Earlier, &E))
        (void)TakeFirstCopy(&Seen_, Earlier, FirstCopyHash(E.NameHash, E.Guid), Source_);
    }
    return TakeFirstCopy(&Seen_, R, FirstCopyHash(W.NameHash, W.Guid), Source_);
  }

 private:
  // Records whose name is empty or not terminated, or whose GUID slot is unusable, are never
  // named by an enumeration, and no first copy hides behind them.
  static bool Measure(const UINT8* R, const EFI_GUID* Guid, WalkedRecord* W) {
    W->Guid = Guid;
    return Guid != nullptr && IndexMeasureName(R, &W->Chars, &W->NameHash) && W->Chars != 0;
  }

  VariableStore* Source_;
  UINT8* Skip_;
  UINT8* Without_ = nullptr;  // none when it has no usable name: it has no copies then
  UINT32 WithoutHash_ = 0;
  bool Opened_ = false;
  FirstCopies Seen_ = {};
};

// One walk over Source in store order: each variable's first live record with a usable name
// (the record an enumeration of Source names) is copied into Destination unless Filter refuses
// it. Without (may be null) is a named record of Source left out together with every later
// copy of its variable. Name is a buffer of Source->Size bytes. With MarkIndex, each composed
// record's place is marked on its variable's index node for the commit (IndexMarkMoved).
EFI_STATUS CopyFirstCopies(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                           const VOID* FilterContext, UINT8* Without, CHAR16* Name, bool MarkIndex) {
  // Into a store that held no live variable, the copy holds a variable exactly when it wrote
  // it; into a memory-backed one, the records are composed where they go.
  const bool Empty = FirstLiveRecord(Destination) == nullptr;
  // What Destination held before this copy. The walk names each variable once, so a variable
  // this copy writes is never looked up again: asking the earlier records alone gives the same
  // answers, and a copy into a store it fills (the write-back after an erase) stays linear.
  VariableStore Before = *Destination;
  const bool Compose = Empty && Destination->Access != nullptr &&
                       !StoreHas(Destination->Access, STORE_MEDIUM_PROGRAM_CLEARS_ONLY);
  CompactionGuids Guids;
  if (Compose) MemZero(&Guids, sizeof(Guids));
  FirstCopyWalk Walk(Source, Without);
  EFI_STATUS Status = EFI_SUCCESS;
  WalkedRecord W;
  for (UINT8* R = Walk.Next(nullptr, &W); R != nullptr; R = Walk.Next(R, &W)) {
    IndexNode* Node = IndexNodeOf(R, W.NameHash, Source);
    if (!Walk.IsFirst(R, W, Node)) continue;
    EFI_GUID NameGuid;
    if (Filter != nullptr || !Compose) {
      // Name holds Source->Size bytes. A one-byte name longer than half the store (only a crafted
      // image has one: the driver never writes a name that does not fit in UTF-16) cannot be
      // named through it, as an enumeration cannot, and is not copied.
      if ((W.Chars + 1) * sizeof(CHAR16) > Source->Size) continue;
      for (UINTN I = 0; I <= W.Chars; I++) Name[I] = RecordNameChar(R, I);
      MemCopy(&NameGuid, W.Guid, sizeof(NameGuid));
      if (Filter != nullptr && !Filter(FilterContext, Name, &NameGuid)) continue;
    }
    EFI_STATUS Copy;
    if (Compose) {
      // The index knows where most chains end, as lookups and writes rely on.
      UINT8* Moved = Destination->RecordEnd;
      Copy = AppendCompactedRecord(Source, R, W.Chars, W.Guid,
                                   Node != nullptr ? IndexChainEnd(Node, Source) : LastRecordOfChain(R, Source),
                                   Destination, &Guids);
      if (MarkIndex && Copy == EFI_SUCCESS) IndexMarkMoved(Node, R, Moved);
    } else {
      UINTN Probe = 0;
      Copy = !Empty && ReadFromStore(Name, &NameGuid, nullptr, &Probe, nullptr, &Before, nullptr) != EFI_NOT_FOUND
                 ? EFI_ALREADY_STARTED
                 : CopyVariableRecord(Name, &NameGuid, Source, R, Destination);
    }
    if (EFI_ERROR(Copy) && Copy != EFI_NOT_FOUND && Copy != EFI_ALREADY_STARTED) {
      Status = Copy;
      break;
    }
  }
  if (Compose) {
    // The composed records and the GUID slots they took, noted once for the run.
    NoteStoreChange(Destination->FirstRecord, (UINT64)(Destination->RecordEnd - Destination->FirstRecord));
    NoteStoreChange(Destination->GuidTop + 16 - 16 * (UINTN)Destination->GuidCount, 16 * (UINT64)Destination->GuidCount);
  }
  return Status;
}

// The copy under way, with its name buffer: by name for stores that share bytes, else in one
// walk; then the extra copy.
EFI_STATUS CopyStore(VariableStore* Source, VariableStore* Destination, KeepFilter Filter, const VOID* FilterContext,
                     ExtraCopy Extra, UINT8* Without, bool MarkIndex) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* Name = reinterpret_cast<CHAR16*>(AcquireScratch(Source->Size));
  if (Name == nullptr || Source->Size < sizeof(CHAR16)) {
    ReleaseScratch(Name);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = Overlap(Source, Destination)
                          ? CopyByName(Source, Destination, Filter, FilterContext, Name)
                          : CopyFirstCopies(Source, Destination, Filter, FilterContext, Without, Name, MarkIndex);
  if (!EFI_ERROR(Status) && Extra != nullptr) {
    gState.Update.ExtraCopySource = Source;
    gState.Update.ExtraCopyDest = Destination;
    Status = Extra(ExtraCopyGetFromSource, ExtraCopyToDestination);
    gState.Update.ExtraCopySource = nullptr;
    gState.Update.ExtraCopyDest = nullptr;
  }
  ReleaseScratch(Name);
  return Status;
}

}  // namespace

EFI_STATUS CopyStoreVariables(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                              const VOID* FilterContext, ExtraCopy Extra) {
  return CopyStore(Source, Destination, Filter, FilterContext, Extra, nullptr, false);
}

namespace {

EFI_STATUS Compact(VariableStore* Store, KeepFilter Filter, const VOID* FilterContext, VariableStore* Scratch,
                   ExtraCopy Extra, UINT8* Without, bool MarkIndex) {
  if (Store == nullptr || Scratch == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CreateScratchStore(Scratch, Store->Size, Store->HeaderSize, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyStore(Store, Scratch, Filter, FilterContext, Extra, Without, MarkIndex);
  if (EFI_ERROR(Status)) {
    ReleaseScratch(Scratch->Base);
    Scratch->Base = nullptr;
  }
  return Status;
}

}  // namespace

EFI_STATUS CompactStore(VariableStore* Store, KeepFilter Filter, const VOID* FilterContext, VariableStore* Scratch,
                        ExtraCopy Extra) {
  return Compact(Store, Filter, FilterContext, Scratch, Extra, nullptr, false);
}

EFI_STATUS CompactStoreWithout(VariableStore* Store, UINT8* Without, VariableStore* Scratch) {
  return Compact(Store, nullptr, nullptr, Scratch, nullptr, Without, true);
}
