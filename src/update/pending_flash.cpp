// Stand-ins for functions of other subsystems that are not on main yet. Each names its owner;
// this file goes away when they land.
#include "platform/uefi_base.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"

// ---- owner: store (record format). Minimal versions of the record rules.
namespace {
UINT16 PSize(const UINT8* R) { return ReadU16(R + 4); }
UINT32 PDataOffset(const UINT8* R, UINTN NameSize) {
  if (R[9] & NVAR_DATA_ONLY) return NVAR_HEADER_SIZE;
  return (UINT32)(((R[9] & NVAR_GUID_INLINE) ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX) + NameSize);
}
bool PHeaderFits(const UINT8* R, const VariableStore* S) {
  return R >= S->Base && R < S->RecordEnd && (UINT64)(S->RecordEnd - R) >= NVAR_HEADER_SIZE;
}
}  // namespace

bool IsValidRecord(const UINT8* R, const VariableStore* S) {
  if (R == nullptr || S == nullptr || !PHeaderFits(R, S)) return false;
  if (ReadU32(R) != NVAR_SIGNATURE || R[9] == 0xFF) return false;
  UINT16 size = PSize(R);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;
  if ((UINT64)(S->RecordEnd - R) < size) return false;
  if (R[9] & NVAR_EXT_HEADER) {
    UINT16 ext = ReadU16(R + size - 2);
    if (ext < 3 || ext > size - NVAR_HEADER_SIZE) return false;
  }
  return true;
}

UINT8 RecordChecksum(const UINT8*) { return 0; }

UINT8* LastRecordOfChain(UINT8* R, const VariableStore* S) {
  UINT8* result = nullptr;
  while (IsValidRecord(R, S)) {
    result = R;
    UINT32 next = ReadU24(R + 6);
    // A link out of range (a torn one included) ends the chain.
    if (next == NVAR_NEXT_NONE || next < PSize(R) || next > (UINT64)(S->RecordEnd - R)) break;
    R += next;
  }
  return result;
}

UINT8* RecordData(UINT8* R, UINTN NameSize, const VariableStore* S, UINTN* DataSize) {
  UINT8* last = LastRecordOfChain(R, S);
  if (last == nullptr) return nullptr;
  UINT32 off = PDataOffset(last, NameSize);
  UINT32 ext = (last[9] & NVAR_EXT_HEADER) ? ReadU16(last + PSize(last) - 2) : 0;
  if ((UINT64)off + ext > PSize(last)) return nullptr;
  if (DataSize) *DataSize = PSize(last) - ext - off;
  return last + off;
}

EFI_STATUS RecordAttributes(const UINT8* R, const VariableStore* S, UINT32* A) {
  if (R == nullptr || S == nullptr || A == nullptr || (R[9] & NVAR_DATA_ONLY)) return EFI_INVALID_PARAMETER;
  UINT32 a = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (R[9] & NVAR_RUNTIME) a |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (S->StoreFlags & STORE_NON_VOLATILE) a |= EFI_VARIABLE_NON_VOLATILE;
  if (R[9] & NVAR_HW_ERROR_RECORD) a |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((R[9] & NVAR_AUTH_WRITE) && (R[9] & NVAR_EXT_HEADER)) {
    UINT16 ext = ReadU16(R + PSize(R) - 2);
    a |= R[PSize(R) - ext] & 0x30;
  }
  *A = a;
  return EFI_SUCCESS;
}

EFI_STATUS ReadRecordData(UINT8* R, UINTN NameSize, UINT32* A, UINTN* DataSize, VOID* Data,
                          const VariableStore* S) {
  if (!IsValidRecord(R, S)) return EFI_NOT_FOUND;
  if (A) RecordAttributes(R, S, A);
  UINTN size = 0;
  UINT8* data = RecordData(R, NameSize, S, &size);
  if (data == nullptr) return EFI_ABORTED;
  UINTN cap = *DataSize;
  *DataSize = size;
  if (cap < size) return EFI_BUFFER_TOO_SMALL;
  if (size) MemCopy(Data, data, size);
  return EFI_SUCCESS;
}

const EFI_GUID* RecordGuid(const UINT8* R, const VariableStore* S) {
  if (R[9] & NVAR_GUID_INLINE) return reinterpret_cast<const EFI_GUID*>(R + NVAR_HEADER_SIZE);
  const UINT8* slot = S->GuidTop - 16ull * R[NVAR_HEADER_SIZE];
  if (slot < S->Base + S->HeaderSize || slot + 16 > S->Base + S->Size) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(slot);
}

bool RecordMatchesName(const UINT8* R, const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize,
                       const VariableStore* S) {
  if (R[9] & NVAR_DATA_ONLY) return false;
  UINT32 off = (R[9] & NVAR_GUID_INLINE) ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  if (PSize(R) <= off) return false;
  UINT32 left = PSize(R) - off;
  const UINT8* p = R + off;
  bool ascii = R[9] & NVAR_ASCII_NAME;
  UINT32 used = 0;
  for (UINTN i = 0;; i++) {
    UINT32 w = ascii ? 1 : 2;
    if (used + w > left) return false;
    CHAR16 c = ascii ? p[used] : (CHAR16)ReadU16(p + used);
    used += w;
    if (c != Name[i]) return false;
    if (c == 0) break;
  }
  const EFI_GUID* g = RecordGuid(R, S);
  if (g == nullptr || MemCompare(g, Guid, 16) != 0) return false;
  if (NameSize) *NameSize = used;
  return true;
}

bool SameVariable(const UINT8*, const VariableStore*, const UINT8*, const VariableStore*) { return false; }

// ---- owner: store (walks).
UINT8* NextRecord(UINT8* R, const VariableStore* S) {
  if (R == nullptr || R >= S->RecordEnd) return nullptr;
  for (;;) {
    UINT16 size = PSize(R);
    if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || (UINT64)(S->RecordEnd - R) < size) return nullptr;
    R += size;
    if (R >= S->RecordEnd || (UINT64)(S->RecordEnd - R) < NVAR_HEADER_SIZE) return nullptr;
    if (IsValidRecord(R, S)) return R;
  }
}

static bool PLive(const UINT8* R) { return (R[9] & NVAR_VALID) && !(R[9] & NVAR_DATA_ONLY); }

UINT8* NextLiveRecord(UINT8* R, const VariableStore* S) {
  do {
    R = NextRecord(R, S);
  } while (R != nullptr && !PLive(R));
  return R;
}

static UINT8* PFirstValid(const VariableStore* S) {
  UINT8* r = S->FirstRecord;
  if (IsValidRecord(r, S)) return r;
  // A damaged first record of sane size is stepped over, as the walks do.
  return NextRecord(r, S);
}

UINT8* FirstLiveRecord(const VariableStore* S) {
  UINT8* r = PFirstValid(S);
  if (r == nullptr || PLive(r)) return r;
  return NextLiveRecord(r, S);
}

void InitStore(VariableStore* S) {
  S->FirstRecord = S->Base + S->HeaderSize;
  S->GuidCount = 0;
  S->LastWriteSize = 0;
  S->EnumCursor = nullptr;
  S->GuidTop = S->Base + S->Size - 16;
  S->RecordEnd = S->Base + S->Size;
  UINT8* live = FirstLiveRecord(S);
  if (live != nullptr) {
    S->FirstRecord = live;
    return;
  }
  if (PFirstValid(S) == nullptr) S->RecordEnd = S->FirstRecord;
}

void ScanRecordEnd(VariableStore* S) {
  UINT8* r = PFirstValid(S);
  if (r == nullptr) return;
  UINT8* last = nullptr;
  int maxIndex = -1;
  for (; r != nullptr; r = NextRecord(r, S)) {
    last = r;
    if (!(r[9] & (NVAR_DATA_ONLY | NVAR_GUID_INLINE)) && r[NVAR_HEADER_SIZE] > maxIndex) maxIndex = r[NVAR_HEADER_SIZE];
  }
  S->GuidCount = (UINT16)(maxIndex + 1 > 0 ? maxIndex + 1 : 1);
  S->LastWriteSize = PSize(last);
  S->RecordEnd = last + PSize(last);
  UINT8* limit = S->GuidTop - 16ull * S->GuidCount;
  if (S->RecordEnd + 6 > S->Base + S->Size || ReadU16(S->RecordEnd + 4) == 0xFFFF) return;
  UINT16 size = PSize(S->RecordEnd);
  if (limit >= S->RecordEnd && size <= (UINT64)(limit - S->RecordEnd)) {
    S->LastWriteSize = (UINT16)(S->LastWriteSize + size);
    S->RecordEnd += size;
  }
}

UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, const VariableStore* S) {
  for (UINT8* r = FirstLiveRecord(S); r != nullptr; r = NextLiveRecord(r, S)) {
    if (RecordMatchesName(r, Name, Guid, NameSize, S)) return r;
  }
  return nullptr;
}

VariableStore* StoreFromVariable(const CHAR16*, const VariableStore*, VariableStore*) { return nullptr; }

// ---- owner: services/lookup (single-store read).
EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data, const VariableStore* Store, UINT8** FirstRecord) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameSize = 0;
  UINT8* r = FindInStore(Name, Guid, &nameSize, Store);
  if (FirstRecord && r) *FirstRecord = r;
  if (r == nullptr) return EFI_NOT_FOUND;
  return ReadRecordData(r, nameSize, Attributes, DataSize, Data, Store);
}

// ---- owner: writes (scratch slots).
namespace {
constexpr UINTN PSlot = 128 * 1024;
UINT8 gPendingScratch[3][PSlot];
UINT8 gPendingBusy = 0;
}  // namespace
VOID* AcquireScratch(UINTN Size) {
  if (Size > PSlot) return nullptr;
  for (int i = 0; i < 3; i++) {
    if (!(gPendingBusy & (1 << i))) {
      gPendingBusy |= (UINT8)(1 << i);
      return gPendingScratch[i];
    }
  }
  return nullptr;
}
void ReleaseScratch(VOID* Address) {
  for (int i = 0; i < 3; i++) {
    if (Address == gPendingScratch[i]) gPendingBusy &= (UINT8) ~(1 << i);
  }
}

// ---- owner: startup (SMM services).
EFI_STATUS LocateSmmProtocol(const EFI_GUID*, VOID**) { return EFI_NOT_FOUND; }
EFI_STATUS ConvertRuntimePointer(UINTN, VOID**) { return EFI_SUCCESS; }
