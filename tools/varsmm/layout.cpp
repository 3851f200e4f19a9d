/*
 * Turns the raw bytes of a flash image into a report on the variable store it holds, following the
 * driver's own rules so that the result shows what the driver would read. FindGeometry settles the
 * area size and whether there is a spare, then ReadImage parses each area's header, reads the
 * store of each area whose header could be followed, and picks the area that would be loaded.
 * ReadStore works in passes over one list of records (walk, end of records, GUIDs, chains,
 * duplicates, free space), and later passes rely on the fields and statuses set by earlier ones,
 * so their order matters. Problems become findings with an error flag instead of stopping the
 * report. BuildFreshArea goes the other way and makes an empty area.
 */
#include "layout.h"

#include "driver_view.h"
#include "platform/store_set.h"
#include "support/support.h"
#include "update/flash_area.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace varsmm {

namespace {

// The flags byte of a record whose header was never completed.
constexpr uint8_t ErasedFlags = 0xFF;

std::string H(uint64_t V) { return Hex(V); }

// The caller vouches for the N bytes; an empty range counts as erased.
bool AllErased(const uint8_t* P, uint64_t N) {
  for (uint64_t At = 0; At < N; At++)
    if (P[At] != 0xFF) return false;
  return true;
}

}  // namespace

Bytes BuildFreshArea(uint64_t AreaSize) {
  // 0xFF is the erased state of flash, so behind the header the walk in ReadStore finds no record
  // and stops at once.
  Bytes A(AreaSize, 0xFF);
  WriteAreaHeader(A.data(), AreaSize, AREA_STORED_OUTSIDE);  // the header the driver writes
  return A;
}

// Expects a decoded state, as in AreaHeader's State, not the StoredState byte. States without a
// text of their own are judged by StateIsValid, the same test that the choice of area uses.
std::string StateMeaning(uint8_t S) {
  switch (S) {
    case AREA_STATE_ERASED: return "erased or never written (invalid)";
    case AREA_STATE_NEW: return "new area whose records are still being written (invalid: an interrupted rebuild)";
    case AREA_STATE_OUTSIDE: return "valid, written outside the driver (a fresh or updated image; adopted at the next boot)";
    case AREA_STATE_ADOPTED: return "valid, written or adopted by the driver";
    case AREA_STATE_DELETED: return "superseded by a rebuild (loses to any valid area)";
    default: break;
  }
  return StateIsValid(S) ? "valid (unusual state)" : "invalid (unusual state)";
}

// Fills in what it can and stops at the first problem that hides where the file header lies. H
// stays 0 in that case, and ReadImage takes this as the sign that no store can be read. A wrong
// FvLength or checksum is recorded but does not stop it.
AreaHeader ReadAreaHeader(const uint8_t* A, uint64_t Size) {
  AreaHeader R;
  R.Erased = AllErased(A, Size);
  // The last fixed field read below is the revision at byte 55, so 56 bytes cover them all.
  if (Size < 56) {
    R.Problem = "the area is too small for a firmware-volume header";
    return R;
  }
  R.HasSignature = std::memcmp(A + 40, "_FVH", 4) == 0;
  R.FileSystem = GuidFromBytes(A + 16);
  R.FvLength = ReadU64(A + 32);
  R.Attributes = ReadU32(A + 44);
  R.HeaderLength = ReadU16(A + 48);
  R.Checksum = ReadU16(A + 50);
  R.ExtHeaderOffset = ReadU16(A + 52);
  R.Revision = A[55];
  R.FvLengthMatches = R.FvLength == Size;
  if (!R.HasSignature) {
    R.Problem = R.Erased ? "erased" : "no \"_FVH\" signature";
    return R;
  }
  if (R.HeaderLength == FV_HEADER_LENGTH && Size >= FV_HEADER_LENGTH) {
    uint16_t Sum = 0;
    // The header's 16-bit words, the checksum among them, must add up to 0 modulo 65536. If the
    // other words sum to 0x1234, the stored checksum has to be 0xEDCC.
    for (uint32_t Word = 0; Word < FV_HEADER_LENGTH; Word += 2) Sum = (uint16_t)(Sum + ReadU16(A + Word));
    R.ChecksumOk = Sum == 0;
  }
  if (R.HeaderLength != FV_HEADER_LENGTH) {
    R.Problem = "HeaderLength is " + std::to_string(R.HeaderLength) + ", not 72";
    return R;
  }
  uint32_t Hl = FV_HEADER_LENGTH;
  if (R.ExtHeaderOffset != 0) {
    if (R.ExtHeaderOffset < 72 || R.ExtHeaderOffset > 212) {
      R.Problem = "ExtHeaderOffset " + std::to_string(R.ExtHeaderOffset) + " is outside 72..212";
      return R;
    }
    // Twenty bytes are the extended header's GUID and its 4-byte size; they must lie inside the
    // area before the size is read.
    if ((uint64_t)R.ExtHeaderOffset + 20 > Size) {
      R.Problem = "the extended header runs past the area";
      return R;
    }
    uint32_t ExtSize = ReadU32(A + R.ExtHeaderOffset + 16);
    if (ExtSize < 20 || ExtSize > 160) {
      R.Problem = "ExtHeaderSize " + std::to_string(ExtSize) + " is outside 20..160";
      return R;
    }
    // The file header starts at the next multiple of 8 behind the extended header: offset 72 and
    // size 20 end at 92, which gives 96.
    Hl = (R.ExtHeaderOffset + ExtSize + 7) & ~7u;
  }
  if ((uint64_t)Hl + FFS_FILE_HEADER_SIZE > Size) {
    R.Problem = "the file header runs past the area";
    return R;
  }
  // Set once all the bounds hold, so a nonzero H promises that the file header lies inside the
  // area.
  R.H = Hl;
  R.HeaderRegion = Hl + FFS_FILE_HEADER_SIZE;
  const uint8_t* F = A + Hl;
  R.HasFileHeader = true;
  R.FileName = GuidFromBytes(F);
  R.FileType = F[18];
  R.FileAttributes = F[19];
  R.FileSize = ReadU24(F + 20);
  R.StoredState = F[FFS_STATE_OFFSET];
  R.State = StateFromStored(R.StoredState);
  R.Valid = StateIsValid(R.State);
  return R;
}

const char* RecordStatusName(RecordStatus S) {
  switch (S) {
    case RecordStatus::Live: return "live";
    case RecordStatus::Superseded: return "superseded";
    case RecordStatus::Deleted: return "deleted";
    case RecordStatus::HalfWritten: return "half-written";
    case RecordStatus::Damaged: return "damaged";
  }
  return "?";
}

namespace {

// Fills the header fields and decides validity the way the driver does, with the bounds the
// driver keeps on hostile images (extended-header size, name inside the record).
void ReadRecord(const uint8_t* B, uint64_t Limit, RecordInfo& I) {
  // The caller passes a fresh record with Offset set and a whole record header below Limit. Size,
  // Next and Flags are filled in even for a bad record, because the walk needs the size to step
  // over it; each early return leaves Valid unset and gives a Reason.
  const uint8_t* P = B + I.Offset;
  uint32_t Sig = ReadU32(P);
  I.Size = ReadU16(P + 4);
  I.Next = ReadU24(P + 6);
  I.Flags = P[9];
  // Erased flags have all their bits set and would read as data-only with an inline GUID, so they
  // are ruled out first.
  I.DataOnly = I.Flags != ErasedFlags && (I.Flags & NVAR_DATA_ONLY);
  I.GuidInline = I.Flags != ErasedFlags && (I.Flags & NVAR_GUID_INLINE);
  if (Sig != NVAR_SIGNATURE) {
    // Flash only clears bits, and the signature is programmed last: an interrupted or torn
    // write leaves every 1-bit of "NVAR" set. A signature that lacks one was damaged.
    if ((Sig & NVAR_SIGNATURE) != NVAR_SIGNATURE) {
      // The bytes FF 56 41 52 still hold all the 1-bits of "NVAR" and pass as half-written; 4C 56
      // 41 52 has lost a bit of the "N" and ends here.
      I.Reason = "signature " + Hex(Sig) + " cannot be left by an interrupted write (damage)";
      return;
    }
    I.Status = RecordStatus::HalfWritten;
    I.Reason = I.Flags == ErasedFlags ? "header partly written, no signature (an interrupted write)"
                               : "body written, signature not yet (an interrupted write)";
    return;
  }
  if (I.Flags == ErasedFlags) {
    I.Reason = "flags erased: the header is not complete";
    return;
  }
  if (I.Size < NVAR_MIN_SIZE || I.Size > NVAR_MAX_SIZE) {
    I.Reason = "size " + std::to_string(I.Size) + " is outside 11..65534";
    return;
  }
  // The walk passes the whole store as Limit, while CurrentRecord passes the end of the records,
  // so a record reached by a link must end within them.
  if (I.Offset + I.Size > Limit) {
    I.Reason = "runs past the end of the store";
    return;
  }
  const uint8_t* End = P + I.Size;
  uint32_t NameOffset = I.GuidInline ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  uint32_t DataOffset = NVAR_HEADER_SIZE;
  if (!I.DataOnly) {
    // Name size (terminator included) when the name ends inside the record.
    bool Ascii = I.Flags & NVAR_ASCII_NAME;
    uint32_t Unit = Ascii ? 1 : 2;
    uint32_t N = 0;
    bool Terminated = false;
    if (NameOffset <= I.Size) {
      // Stops before a character that would cross the record's end, so an odd last byte of a
      // two-byte name is not read. Without a terminator the characters gathered so far stay in
      // Name and still serve to label findings.
      for (const uint8_t* Q = P + NameOffset; Q + Unit <= End; Q += Unit) {
        uint16_t C = Ascii ? *Q : ReadU16(Q);
        N += Unit;
        if (C == 0) {
          Terminated = true;
          break;
        }
        I.Name.push_back((char16_t)C);
      }
    }
    I.HasName = Terminated;
    // The size includes the terminator: "Boot" takes 5 bytes in the one-byte form and 10 in the
    // two-byte form.
    I.NameSize = Terminated ? N : 0;
    DataOffset = NameOffset + I.NameSize;
    if (NameOffset > I.Size) DataOffset = I.Size;
  }
  if (I.Flags & NVAR_EXT_HEADER) {
    // The extended header is found behind the name: without a terminated name the driver
    // cannot place it, and the record is not valid.
    if (!I.DataOnly && !I.HasName) {
      I.Reason = "the name is not terminated inside the record, so the extended header cannot be placed";
      return;
    }
    // The extended header is found from the record's end: its last two bytes give its size, and
    // its first byte holds the attributes. In a 100-byte record with a size of 13, the attributes
    // are at byte 87. Three bytes are the least that can hold both fields.
    I.ExtSize = ReadU16(End - 2);
    if (I.ExtSize < 3 || I.ExtSize > I.Size - std::min(DataOffset, I.Size)) {
      I.Reason = "extended-header size " + std::to_string(I.ExtSize) + " does not fit the record";
      return;
    }
    I.ExtAttributes = *(End - I.ExtSize);
    if ((I.ExtAttributes & NVAR_EXT_CHECKSUM) && (I.Flags & NVAR_VALID)) {
      // The sum covers the size, the flags and the body, but not the signature or Next, so linking
      // a newer record later does not break it. Clearing NVAR_VALID on deletion does change the
      // flags byte, which is why deleted records skip this test.
      uint8_t Sum = (uint8_t)(P[4] + P[5] + P[9]);
      for (const uint8_t* Q = P + NVAR_HEADER_SIZE; Q < End; Q++) Sum = (uint8_t)(Sum + *Q);
      if (Sum != 0) {
        I.Reason = "checksum mismatch";
        return;
      }
    }
  }
  I.Valid = true;
  I.DataOffset = DataOffset;
  uint32_t Used = DataOffset + I.ExtSize;
  // Data is what remains between the name and the extended header: size 100, data offset 21 and 13
  // bytes of extended header leave 66. The comparison keeps the subtraction from wrapping.
  I.DataSize = I.Size > Used ? I.Size - Used : 0;
  if (!I.DataOnly) {
    // A record too short for its inline GUID stays valid without HasGuid, and ReadStore marks it
    // damaged later. An index is just noted, because the slots can be located only from the
    // store's end.
    if (I.GuidInline && I.Size >= NVAR_NAME_OFFSET_INLINE) {
      I.VendorGuid = GuidFromBytes(P + NVAR_HEADER_SIZE);
      I.HasGuid = true;
    } else if (!I.GuidInline) {
      I.GuidIndex = P[NVAR_HEADER_SIZE];
    }
  }
}

// The record that holds a variable's current value, found as the driver finds it: through the
// links, over any record that is valid within the records and data-only after the first, even
// one the walk does not meet (a link into the middle of another record).
RecordInfo CurrentRecord(const uint8_t* B, uint64_t RecordEnd, const RecordInfo& Head) {
  RecordInfo Last = Head;
  for (;;) {
    // Next counts from the record's own start, so a value below its size would point back into it.
    // Requiring at least the size also makes the offsets grow, and the loop cannot circle.
    if (Last.Next == NVAR_NEXT_NONE || Last.Next < Last.Size || Last.Offset + Last.Next > RecordEnd) break;
    // A fresh record for each step, since ReadRecord appends to Name and leaves fields it does not
    // reach unchanged.
    RecordInfo N;
    N.Offset = Last.Offset + Last.Next;
    if (N.Offset + NVAR_HEADER_SIZE > RecordEnd) break;
    ReadRecord(B, RecordEnd, N);
    if (!N.Valid || !N.DataOnly) break;
    Last = N;
  }
  return Last;
}

void Add(std::vector<Finding>& F, bool Error, const std::string& Text) { F.push_back({Error, Text}); }

// The offset of GUID slot I, or false when it would lie below the image's start.
bool SlotOffset(uint64_t GuidTop, uint64_t I, uint64_t& Out) {
  // Slots grow downwards from the last 16 bytes: in a store of 0x10000 bytes slot 0 is at 0xFFF0
  // and slot 2 at 0xFFD0. Testing first keeps the subtraction from wrapping.
  if (16 * I > GuidTop) return false;
  Out = GuidTop - 16 * I;
  return true;
}

}  // namespace

// Offsets in the report count from B. ReadOnly is for a store held in a variable's data: it leaves
// out the findings on stray slots, nested containers, free space and the tail, which matter only
// where records can still be written.
StoreReport ReadStore(const uint8_t* B, uint64_t Size, uint32_t HeaderSize, bool NonVolatile, bool ReadOnly,
                      uint64_t ShownBase) {
  // Hides the file's H so that messages show positions in the image: with a ShownBase of 0x20000,
  // offset 0x60 is shown as 0x20060.
  auto H = [ShownBase](uint64_t Offset) { return Hex(ShownBase + Offset); };
  StoreReport R;
  R.Size = Size;
  R.HeaderSize = HeaderSize;
  R.NonVolatile = NonVolatile;
  R.RecordEnd = HeaderSize;
  // Room for the header, one GUID slot and one record header; below that the subtraction for
  // GuidTop could wrap.
  if (Size < (uint64_t)HeaderSize + 16 + NVAR_HEADER_SIZE) {
    Add(R.Findings, true, "the store is too small to hold records");
    R.TailClean = false;
    return R;
  }
  const uint64_t GuidTop = Size - 16;

  // The walk: valid records, and invalid ones of sane size stepped over by their size.
  uint64_t P = HeaderSize;
  while (P + NVAR_HEADER_SIZE <= Size) {
    // Signature and size must both be erased to end the walk. A record with an erased signature
    // but a programmed size is an interrupted write and is stepped over.
    if (ReadU32(B + P) == 0xFFFFFFFF && ReadU16(B + P + 4) == 0xFFFF) break;
    RecordInfo I;
    I.Offset = P;
    ReadRecord(B, Size, I);
    bool Sane = I.Size >= NVAR_MIN_SIZE && I.Size <= NVAR_MAX_SIZE && P + I.Size <= Size;
    // Without a usable size the next record cannot be found. The bytes from here on are left to
    // the free-space scan below.
    if (!I.Valid && !Sane) break;
    R.Records.push_back(I);
    P += I.Size;
  }

  // GuidCount and RecordEnd as the driver's scan finds them.
  int LastValid = -1;
  int MaxIndex = -1;
  for (size_t Index = 0; Index < R.Records.size(); Index++) {
    const RecordInfo& I = R.Records[Index];
    if (!I.Valid) continue;
    LastValid = (int)Index;
    // Deleted records count too, since Valid speaks of the record's form and not of NVAR_VALID.
    if (!I.DataOnly && !I.GuidInline) MaxIndex = std::max(MaxIndex, I.GuidIndex);
  }
  if (LastValid >= 0) {
    // Indexes 0 and 3 in use mean four slots, 0 to 3. With just inline GUIDs or data-only records
    // the count is still 1.
    R.GuidCount = (uint32_t)(MaxIndex + 1 > 0 ? MaxIndex + 1 : 1);
    const RecordInfo& L = R.Records[(size_t)LastValid];
    R.RecordEnd = L.Offset + L.Size;
    R.LastWriteSize = L.Size;
    if (R.RecordEnd + 6 <= Size) {
      uint16_t After = ReadU16(B + R.RecordEnd + 4);
      // The gap between the last valid record and the lowest used slot, or 0 when the two already
      // overlap.
      uint64_t Room = GuidTop >= 16ull * R.GuidCount + R.RecordEnd ? GuidTop - 16ull * R.GuidCount - R.RecordEnd : 0;
      // Only what the next walk can step over by its size.
      if (After >= NVAR_MIN_SIZE && After <= NVAR_MAX_SIZE && After <= Room && R.LastWriteSize + After <= 0xFFFF) {
        // Takes in the remains of a write that got as far as its size. Both values grow together,
        // so RecordEnd - LastWriteSize is still the start of the last valid record, which the tail
        // check looks up.
        R.RecordEnd += After;
        R.LastWriteSize += After;
      }
    }
  }
  // Invalid records past the driver's end of records stay in the report; free space starts after them.
  const uint64_t WalkEnd = std::max(P, R.RecordEnd);

  // GUID slots.
  for (uint32_t SlotIndex = 0; SlotIndex < R.GuidCount; SlotIndex++) {
    uint64_t Slot;
    if (!SlotOffset(GuidTop, SlotIndex, Slot) || Slot < HeaderSize) break;
    R.GuidSlots.push_back(GuidFromBytes(B + Slot));
  }
  uint64_t LowestSlot = 16ull * R.GuidCount <= Size ? Size - 16ull * R.GuidCount : 0;
  // The index is one byte, so slots past 255 cannot exist. The search does not stop at an erased
  // slot, because a stray one may lie below it, and each stray lowers the edge of the free space.
  for (uint32_t SlotIndex = R.GuidCount; SlotIndex < 256; SlotIndex++) {
    uint64_t Slot;
    if (!SlotOffset(GuidTop, SlotIndex, Slot) || Slot < R.RecordEnd || Slot < HeaderSize) break;
    if (!AllErased(B + Slot, 16)) {
      R.StraySlots.push_back((int)SlotIndex);
      LowestSlot = std::min(LowestSlot, Slot);
    }
  }
  for (int S : R.StraySlots)
    if (!ReadOnly) Add(R.Findings, false,
        "GUID slot " + std::to_string(S) + " is programmed but no record uses it (an interrupted write)");

  std::map<uint64_t, size_t> At;
  for (size_t Index = 0; Index < R.Records.size(); Index++) At[R.Records[Index].Offset] = Index;

  // GUIDs and names of the named records.
  for (RecordInfo& I : R.Records) {
    if (!I.Valid || I.DataOnly) continue;
    if (!I.GuidInline) {
      uint64_t Slot = 0;
      // The driver's rule: a slot inside the store, not erased. A slot among the records shows
      // as the records overlapping the GUID store.
      if (!SlotOffset(GuidTop, (uint64_t)I.GuidIndex, Slot) || Slot < HeaderSize) {
        // The record stays Valid and still takes part in the chains and the search for duplicates;
        // the status and reason just mark what is wrong with it.
        I.Status = RecordStatus::Damaged;
        I.Reason = "GUID index " + std::to_string(I.GuidIndex) + " points outside the GUID store";
      } else if (ReadU32(B + Slot) == 0xFFFFFFFF) {
        I.Status = RecordStatus::Damaged;
        I.Reason = "GUID slot " + std::to_string(I.GuidIndex) + " is erased";
      } else {
        I.VendorGuid = GuidFromBytes(B + Slot);
        I.HasGuid = true;
      }
    } else if (!I.HasGuid) {
      I.Status = RecordStatus::Damaged;
      I.Reason = "too short for its GUID";
    }
    // The tests on Reason keep the first problem found, so a bad GUID is not replaced by a later
    // complaint about the name.
    if (I.Reason.empty() && !I.HasName) {
      I.Status = RecordStatus::Damaged;
      I.Reason = "the name is not terminated inside the record";
    } else if (I.Reason.empty() && I.Name.empty()) {
      I.Status = RecordStatus::Damaged;
      I.Reason = "empty name";
    } else if (I.Reason.empty() && (I.Flags & NVAR_AUTH_WRITE) && !(I.Flags & NVAR_EXT_HEADER)) {
      I.Status = RecordStatus::Damaged;
      I.Reason = "authenticated record without an extended header";
    }
    uint32_t A = EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (I.Flags & NVAR_RUNTIME) A |= EFI_VARIABLE_RUNTIME_ACCESS;
    if (NonVolatile) A |= EFI_VARIABLE_NON_VOLATILE;
    if (I.Flags & NVAR_HW_ERROR_RECORD) A |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
    // The authenticated kind is the first byte of the extended header.
    if ((I.Flags & NVAR_AUTH_WRITE) && (I.Flags & NVAR_EXT_HEADER))
      A |= I.ExtAttributes & (NVAR_EXT_COUNTER_AUTH | NVAR_EXT_TIME_AUTH);
    I.Attributes = A;
  }

  // Chains.
  for (size_t HeadIndex = 0; HeadIndex < R.Records.size(); HeadIndex++) {
    RecordInfo& Head = R.Records[HeadIndex];
    if (!Head.Valid || Head.DataOnly) continue;
    // A head belongs to its own chain. Head is also the mark that shows a data-only record as
    // taken, or as never linked when it stays negative.
    Head.Head = (int64_t)Head.Offset;
    size_t Cur = HeadIndex;
    std::vector<size_t> Chain{HeadIndex};
    for (;;) {
      RecordInfo& C = R.Records[Cur];
      if (C.Next == NVAR_NEXT_NONE) break;
      uint64_t Target = C.Offset + C.Next;
      std::string Who = "the chain of \"" + Utf16ToUtf8(Head.Name) + "\"";
      // Not an error: the records before the torn link are intact, so the variable keeps its older
      // value.
      if (C.Next < C.Size || Target > R.RecordEnd) {
        Add(R.Findings, false,
            Who + ": the link at " + H(C.Offset) + " (" + Hex(C.Next) +
                ") is out of range (a torn link); the chain ends there");
        break;
      }
      auto It = At.find(Target);
      if (It == At.end()) {
        // The chain ends here in the report, yet CurrentRecord may still follow such a link, as
        // the driver does, if the bytes there form a valid data-only record.
        Add(R.Findings, true, Who + ": the link at " + H(C.Offset) + " points to " + H(Target) +
                                  ", which is not the start of a record");
        break;
      }
      RecordInfo& T = R.Records[It->second];
      if (!T.Valid) {
        Add(R.Findings, true,
            Who + ": the link at " + H(C.Offset) + " leads to an invalid record; an older value is read");
        break;
      }
      if (!T.DataOnly) {
        Add(R.Findings, true, Who + ": the link at " + H(C.Offset) + " leads to another named record");
        // Links lead forward, so the target's own chain is handled after this one, and the check
        // on damaged records further down keeps this status from being replaced by "live".
        T.Status = RecordStatus::Damaged;
        T.Reason = "linked from another variable's chain";
        break;
      }
      if (T.Head >= 0) {
        Add(R.Findings, true, Who + ": the record at " + H(Target) + " belongs to two chains");
        break;
      }
      T.Head = (int64_t)Head.Offset;
      T.PrevRecord = (int64_t)C.Offset;
      C.NextRecord = (int64_t)Target;
      Chain.push_back(It->second);
      Cur = It->second;
    }
    // The head's flag decides for the whole chain; data-only records are not asked about theirs.
    bool Deleted = !(Head.Flags & NVAR_VALID);
    for (size_t Step = 0; Step < Chain.size(); Step++) {
      RecordInfo& M = R.Records[Chain[Step]];
      // A damaged record that has a reason keeps its status. In a sound chain of three, the first
      // two become superseded and the last one live.
      if (M.Status == RecordStatus::Damaged && !M.Reason.empty()) continue;
      M.Status = Deleted ? RecordStatus::Deleted : Step + 1 == Chain.size() ? RecordStatus::Live : RecordStatus::Superseded;
    }
  }
  for (RecordInfo& I : R.Records)
    if (I.Valid && I.DataOnly && I.Head < 0) {
      I.Status = RecordStatus::HalfWritten;
      I.Reason = "complete but never linked (an interrupted update); ignored";
    }

  // Variables, and duplicates among them.
  std::map<std::string, uint64_t> FirstOfName;
  for (size_t HeadIndex = 0; HeadIndex < R.Records.size(); HeadIndex++) {
    RecordInfo& Head = R.Records[HeadIndex];
    if (!Head.Valid || Head.DataOnly || !(Head.Flags & NVAR_VALID)) continue;
    // Every record the driver's lookups can name takes part: the first of a name is the
    // variable, whatever else is wrong with it.
    if (!Head.HasName || !Head.HasGuid) continue;
    // A name is its characters: the one-byte and the two-byte form of one text are one variable.
    std::string Key(reinterpret_cast<const char*>(Head.VendorGuid.Bytes), 16);
    // The GUID's fixed 16 bytes come first, so two different pairs of GUID and name cannot give
    // the same key.
    Key.append(reinterpret_cast<const char*>(Head.Name.data()), Head.Name.size() * 2);
    auto Seen = FirstOfName.find(Key);
    if (Seen != FirstOfName.end()) {
      Head.Status = RecordStatus::Damaged;
      Head.LaterCopy = true;
      Head.Reason = "a second live record of this variable; the driver reads the one at " + H(Seen->second);
      continue;
    }
    // Entered before the check for damage, so a damaged first copy still hides a good later one,
    // just as it does for the driver.
    FirstOfName[Key] = Head.Offset;
    if (Head.Status == RecordStatus::Damaged && !Head.Reason.empty()) continue;
    VariableInfo V;
    V.Name = Head.Name;
    V.VendorGuid = Head.VendorGuid;
    V.Attributes = Head.Attributes;
    V.HeadOffset = Head.Offset;
    // The current value: the last valid record of the chain.
    const RecordInfo Current = CurrentRecord(B, R.RecordEnd, Head);
    const RecordInfo* Last = &Current;
    // May differ from the chain's last record in the report, because the links are followed afresh
    // over the raw bytes.
    V.CurrentOffset = Last->Offset;
    const uint8_t* D = B + Last->Offset + Last->DataOffset;
    V.Data.assign(D, D + Last->DataSize);
    // The time stamp comes from the current record, while the attributes above come from the head.
    if ((Last->Flags & NVAR_EXT_HEADER) && Last->ExtSize >= NVAR_EXT_SIZE_TIME_NEXT) {
      V.HasStamp = true;
      V.Stamp = ReadU64(B + Last->Offset + Last->Size - Last->ExtSize + 1);
    }
    R.Variables.push_back(std::move(V));
  }

  for (const RecordInfo& I : R.Records) {
    std::string Where = "record at " + H(I.Offset);
    if (!I.Name.empty()) Where += " (\"" + Utf16ToUtf8(I.Name) + "\")";
    if (I.Status == RecordStatus::Damaged)
      Add(R.Findings, true, Where + ": " + (I.Reason.empty() ? "damaged" : I.Reason));
    else if (I.Status == RecordStatus::HalfWritten)
      Add(R.Findings, false, Where + ": " + I.Reason);
  }

  // The defaults containers hold stores of their own; containers inside them mean nothing.
  if (!ReadOnly)
    for (const VariableInfo& V : R.Variables)
      if (V.VendorGuid == DefaultsVariableGuidValue && (V.Name == u"StdDefaults" || V.Name == u"MfgDefaults")) {
        ContainerReport C;
        C.Name = V.Name;
        // The data starts at offset 0 with no area header, and offsets in its messages count from
        // the container's start. ReadOnly stops the recursion after this one level.
        C.Store = ReadStore(V.Data.data(), V.Data.size(), 0, true, true, 0);
        for (const Finding& F : C.Store.Findings)
          Add(R.Findings, F.Error, "defaults container \"" + Utf16ToUtf8(V.Name) + "\": " + F.Text);
        R.Containers.push_back(std::move(C));
      }
  if (ReadOnly) return R;

  // Free space, and what lies in it.
  if (LowestSlot < R.RecordEnd) {
    Add(R.Findings, true, "the records overlap the GUID store");
    R.FreeBytes = 0;
  } else {
    R.FreeBytes = LowestSlot - R.RecordEnd;
  }
  // Starting at the walk's end avoids reporting again the invalid records already listed; the
  // maximum keeps the range from being inverted when those records reach into the slots.
  uint64_t FreeEnd = std::max(WalkEnd, LowestSlot);
  uint64_t FirstDirty = FreeEnd;
  for (uint64_t Q = WalkEnd; Q < FreeEnd; Q++)
    if (B[Q] != 0xFF) {
      FirstDirty = Q;
      break;
    }
  if (FirstDirty < FreeEnd) {
    uint64_t LastDirty = FirstDirty;
    for (uint64_t Q = FreeEnd; Q > FirstDirty; Q--)
      if (B[Q - 1] != 0xFF) {
        LastDirty = Q - 1;
        break;
      }
    bool Hidden = false;
    // A hidden record may start at any byte, so all offsets are tried. Starting at the first dirty
    // byte misses nothing, since no byte of the signature is 0xFF.
    for (uint64_t Q = FirstDirty; Q + 4 <= FreeEnd; Q++)
      if (ReadU32(B + Q) == NVAR_SIGNATURE) {
        Add(R.Findings, true,
            "a record at " + H(Q) + " lies beyond the end of the records that the driver finds; it is invisible");
        Hidden = true;
        break;
      }
    // Bytes within one header's length of the end look like the start of a torn write. Anything
    // that begins further out has no such explanation and counts as an error, unless a hidden
    // record was already reported.
    if (FirstDirty >= WalkEnd + NVAR_HEADER_SIZE && !Hidden)
      Add(R.Findings, true,
          "programmed bytes inside the free space at " + H(FirstDirty) + ".." + H(LastDirty) +
              "; a record written over them would not land as written");
    else if (!Hidden)
      Add(R.Findings, false,
          "programmed bytes just after the records (" + H(FirstDirty) + ".." + H(LastDirty) +
              "): an interrupted write");
  }

  // The driver's tail check: may the next record be appended in place?
  bool LastOk = R.LastWriteSize == 0;
  // A store with no valid record has a LastWriteSize of 0 and passes without a search.
  if (!LastOk)
    for (const RecordInfo& I : R.Records)
      if (I.Offset == R.RecordEnd - R.LastWriteSize) LastOk = I.Valid;
  // Six bytes are the signature and size of the next record, the same fields that end the walk
  // when erased.
  bool EndErased = R.RecordEnd + 6 <= Size && AllErased(B + R.RecordEnd, 6);
  uint64_t NextSlot = 0;
  bool SlotErased = SlotOffset(GuidTop, R.GuidCount, NextSlot) && NextSlot >= HeaderSize && AllErased(B + NextSlot, 4);
  // The next append needs all three: a sound last record, an erased place behind it and an erased
  // slot for a new GUID.
  R.TailClean = LastOk && EndErased && SlotErased;
  if (!R.TailClean) Add(R.Findings, false, "the tail is not clean: the next write rebuilds the store");
  return R;
}

// An AreaSizeOption of 0 means that none was given and the size is taken from the firmware-volume
// headers. Out is written on success alone.
bool FindGeometry(const Bytes& File, uint64_t Offset, uint64_t AreaSizeOption, Geometry& Out, std::string& Error) {
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (Offset > File.size()) {
    Error = "--offset " + H(Offset) + " lies past the end of the file (" + H(File.size()) + " bytes)";
    return false;
  }
  uint64_t Region = File.size() - Offset;
  const uint8_t* P = File.data() + Offset;
  uint64_t Area = 0;
  // Gives the FvLength stored at a position, or 0 when no header fits or none is there; 0 fails
  // both tests below.
  auto FvAt = [&](uint64_t At) -> uint64_t {
    if (At + 56 > Region || std::memcmp(P + At + 40, "_FVH", 4) != 0) return 0;
    return ReadU64(P + At + 32);
  };
  if (AreaSizeOption) {
    Area = AreaSizeOption;
    if (Area > Region) {
      Error = "--area-size " + H(Area) + " is larger than the region (" + H(Region) + " bytes)";
      return false;
    }
  } else {
    uint64_t Fv = FvAt(0);
    if (Fv >= 512 && Fv <= Region) {
      Area = Fv;
    } else if (Region % 2 == 0 && Region / 2 >= 512 && FvAt(Region / 2) == Region / 2) {
      // With a region of 0x40000 bytes, a header at 0x20000 that states a length of 0x20000
      // settles it. Requiring the length to equal the half keeps a stray signature from being
      // believed.
      Area = Region / 2;  // the first area is erased or damaged; the second tells the size
    } else {
      Error = "cannot tell the area size: no usable firmware-volume header at the start of the region "
              "(give --area-size)";
      return false;
    }
  }
  if (Area < 512) {
    Error = "the area size " + H(Area) + " is below the driver's minimum of 512 bytes";
    return false;
  }
  Out.Offset = Offset;
  Out.AreaSize = Area;
  // Bytes beyond two areas are ignored, and a region shorter than two areas is read as a single
  // one.
  Out.HasSpare = Region >= 2 * Area;
  return true;
}

// G has to come from FindGeometry for the same file, since the areas are read here without
// checking them against its size.
ImageReport ReadImage(const Bytes& File, const Geometry& G) {
  ImageReport R;
  R.Where = G;
  R.AreaCount = G.HasSpare ? 2 : 1;
  for (int AreaIndex = 0; AreaIndex < R.AreaCount; AreaIndex++) {
    const uint64_t Base = G.Offset + (uint64_t)AreaIndex * G.AreaSize;
    R.Areas[AreaIndex] = ReadAreaHeader(File.data() + Base, G.AreaSize);
    if (R.Areas[AreaIndex].H != 0) {
      R.Stores[AreaIndex] =
          ReadStore(File.data() + Base, G.AreaSize, R.Areas[AreaIndex].HeaderRegion, true, false, Base);
      R.HasStore[AreaIndex] = true;
    }
  }
  auto LengthOk = [&](int Area) { return Area < R.AreaCount && R.Areas[Area].FvLength == G.AreaSize; };
  const uint8_t Main = R.Areas[0].State;
  // A missing spare is treated as erased, a state that is not valid and so cannot be chosen.
  const uint8_t Spare = R.AreaCount > 1 ? R.Areas[1].State : AREA_STATE_ERASED;
  R.Loaded = ChooseArea(Main, LengthOk(0), Spare, LengthOk(1));
  // The area the states alone prefer, when its FvLength makes the driver pass over it.
  int ByState = Prefer(Main, Spare) ? 0 : StateIsValid(Spare) ? 1 : -1;
  // From here on a value of 0 or 1 means an area with the better state that is passed over for its
  // length. That is an error only if no other area can be loaded.
  if (ByState >= 0 && LengthOk(ByState)) ByState = -1;
  const char* AreaName[2] = {"main area", "spare area"};
  if (ByState >= 0)
    Add(R.Findings, R.Loaded < 0,
        std::string("the ") + AreaName[ByState] + "'s FvLength (" + H(R.Areas[ByState].FvLength) +
            ") is not the area size (" + H(G.AreaSize) + "): " +
            (R.Loaded < 0 ? "the driver would erase the store and start empty"
                          : std::string("the driver passes over it and loads the ") + AreaName[R.Loaded]));
  if (R.Loaded < 0) {
    // Reported just when the length problem above has not already explained the empty start.
    if (ByState < 0)
      Add(R.Findings, true, "no area holds a valid store: the driver would erase the store and start empty");
    return R;
  }
  R.WillAdopt = R.Areas[R.Loaded].State == AREA_STATE_OUTSIDE;
  for (int AreaIndex = 0; AreaIndex < R.AreaCount; AreaIndex++) {
    const AreaHeader& A = R.Areas[AreaIndex];
    std::string Who = std::string(AreaName[AreaIndex]) + ": ";
    // Findings of the area that is not loaded stay in its own StoreReport; apart from an
    // interrupted rebuild they are not repeated for the image, since the driver does not read
    // them.
    if (AreaIndex != R.Loaded) {
      if (A.State == AREA_STATE_NEW)
        Add(R.Findings, false, Who + "a rebuild was interrupted here; the driver keeps the other area");
      continue;
    }
    if (!A.ChecksumOk) Add(R.Findings, false, Who + "the firmware-volume header checksum does not hold");
    if (A.FileSystem != SystemNvDataFvGuid)
      Add(R.Findings, false, Who + "the file system GUID is " + FormatGuid(A.FileSystem) + ", not the NV-data GUID");
    // The file runs from its header to the area's end: an area of 0x20000 bytes with H at 72 must
    // give a size of 0x1FFB8.
    if (A.FileName != NvarStoreFileGuid || A.FileType != 0x01 || A.FileSize != G.AreaSize - A.H)
      Add(R.Findings, false,
          Who + "the file header does not describe the store's raw file (name, type or size); "
                "an area switch of a firmware update would refuse this area");
    for (const Finding& F : R.Stores[AreaIndex].Findings) R.Findings.push_back({F.Error, Who + F.Text});
    const uint8_t* Area = File.data() + G.Offset + (uint64_t)AreaIndex * G.AreaSize;
    // Takes the finished StoreReport along with the raw bytes, so it has to come after ReadStore.
    for (const Finding& F : CompareWithDriver(Area, G.AreaSize, A.HeaderRegion, R.Stores[AreaIndex],
                                              G.Offset + (uint64_t)AreaIndex * G.AreaSize))
      R.Findings.push_back({F.Error, Who + F.Text});
  }
  return R;
}

}  // namespace varsmm
