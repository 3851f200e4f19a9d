// Store access: the flash-backed and memory-backed operation tables, the area format, and the
// status-code reports of the writers.
#include "update/store_access.h"

#include "platform/status_code.h"
#include "../state.h"  // the driver-wide state, not this folder's part
#include "store/store_types.h"
#include "support/support.h"
#include "update/flash_area.h"
#include "update/status_report.h"

// ---------------------------------------------------------------------------------------------
// Area format

namespace {

// H from the header fields, which must lie in the first FieldBytes of Area; the header region
// (H + 24) must fit in AreaSize.
UINT32 HeaderLength(const UINT8* Area, UINT64 FieldBytes, UINT64 AreaSize) {
  if (Area == nullptr || FieldBytes < FV_EXT_HEADER_OFFSET_OFFSET + 2) return 0;
  if (ReadU32(Area + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return 0;
  if (ReadU16(Area + FV_HEADER_LENGTH_OFFSET) != FV_HEADER_LENGTH) return 0;
  UINT32 Ext = ReadU16(Area + FV_EXT_HEADER_OFFSET_OFFSET);
  UINT32 H = FV_HEADER_LENGTH;
  if (Ext != 0) {
    if (Ext < 72 || Ext > 212 || FieldBytes < (UINT64)Ext + 20) return 0;
    UINT32 ExtSize = ReadU32(Area + Ext + 16);
    if (ExtSize < 20 || ExtSize > 160) return 0;
    H = (Ext + ExtSize + 7) & ~7u;
  }
  if ((UINT64)H + FFS_FILE_HEADER_SIZE > AreaSize) return 0;
  return H;
}

}  // namespace

UINT32 AreaHeaderLength(const UINT8* Area, UINT64 Available) { return HeaderLength(Area, Available, Available); }

UINT32 AreaHeaderRegion(const UINT8* Area, UINT64 Available) {
  UINT32 H = AreaHeaderLength(Area, Available);
  return H ? H + FFS_FILE_HEADER_SIZE : 0;
}

void WriteAreaHeader(UINT8* Area, UINT64 AreaSize, UINT8 State) {
  MemZero(Area, FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE);
  MemCopy(Area + 16, &SystemNvDataFvGuid, sizeof(EFI_GUID));
  WriteU64(Area + FV_LENGTH_OFFSET, AreaSize);
  WriteU32(Area + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  // Read and write enabled with their capabilities and status bits, erase polarity 1, memory
  // mapped, 16-byte alignment.
  WriteU32(Area + 44, 0x0004FEFF);
  WriteU16(Area + FV_HEADER_LENGTH_OFFSET, FV_HEADER_LENGTH);
  Area[55] = 2;  // revision
  UINT64 Block = AreaSize % 0x1000 == 0 ? 0x1000 : AreaSize % 0x200 == 0 ? 0x200 : AreaSize;
  WriteU32(Area + 56, (UINT32)(AreaSize / Block));
  WriteU32(Area + 60, (UINT32)Block);
  UINT16 Sum = 0;
  for (UINT32 I = 0; I < FV_HEADER_LENGTH; I += 2) Sum = (UINT16)(Sum + ReadU16(Area + I));
  WriteU16(Area + 50, (UINT16)(0x10000 - Sum));

  UINT8* File = Area + FV_HEADER_LENGTH;
  MemCopy(File, &NvarStoreFileGuid, sizeof(EFI_GUID));
  File[17] = 0xAA;  // the file carries no data checksum
  File[18] = 0x01;  // raw file
  UINT64 FileSize = AreaSize - FV_HEADER_LENGTH;
  File[20] = (UINT8)FileSize;
  File[21] = (UINT8)(FileSize >> 8);
  File[22] = (UINT8)(FileSize >> 16);
  // The header checksum takes the file checksum and the state as zero.
  UINT8 FileSum = 0;
  for (UINT32 I = 0; I < FFS_FILE_HEADER_SIZE; I++) {
    if (I != 17 && I != FFS_STATE_OFFSET) FileSum = (UINT8)(FileSum + File[I]);
  }
  File[16] = (UINT8)(0x100 - FileSum);
  File[FFS_STATE_OFFSET] = State;
}

UINT8 AreaState(const UINT8* Area, UINT64 Available) {
  UINT32 H = AreaHeaderLength(Area, Available);
  return H ? StateFromStored(Area[H + FFS_STATE_OFFSET]) : EFI_FILE_HEADER_INVALID;
}

// ---------------------------------------------------------------------------------------------
// The mirror's notifications

void NoteStoreChange(const UINT8* Address, UINT64 Size) {
  if (gState.Update.ImageChanged != nullptr) gState.Update.ImageChanged(Address, Size);
}

void PublishStoreImages(BOOLEAN Nv, BOOLEAN Volatile) {
  if (gState.Update.ImagesPublished != nullptr) gState.Update.ImagesPublished(Nv, Volatile);
}

// ---------------------------------------------------------------------------------------------
// Status codes

namespace {

bool TypePassed(EFI_STATUS_CODE_TYPE Type) {
  UINT8 Low = (UINT8)Type;
  if (Low >= 1 && Low <= 3) return true;
  if (Type & 0x4) return true;
  return (Type & 0x4300) == 0x4300;
}

}  // namespace

EFI_STATUS ReportStoreStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (!TypePassed(Type)) return EFI_UNSUPPORTED;
  UpdateState& U = gState.Update;
  if (U.ReportStatusCode == nullptr) {
    EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
    VOID* Iface = nullptr;
    if (Smst == nullptr || Smst->SmmLocateProtocol == nullptr ||
        EFI_ERROR(Smst->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &Iface)) || Iface == nullptr) {
      return EFI_NOT_FOUND;
    }
    U.StatusCode = static_cast<const EFI_SMM_STATUS_CODE_PROTOCOL*>(Iface);
    U.ReportStatusCode = U.StatusCode->ReportStatusCode;
    if (U.ReportStatusCode == nullptr) {
      U.StatusCode = nullptr;
      return EFI_NOT_FOUND;
    }
  }
  return U.ReportStatusCode(U.StatusCode, Type, Value, 0, &VariableStatusCallerId, nullptr);
}

// ---------------------------------------------------------------------------------------------
// FlashStoreAccess

namespace {

// The one flash medium's state.
inline FlashStoreAccess* Flash() { return &gState.Update.Flash; }

inline EFI_STATUS Answer(bool Ok) { return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR; }

void ReportWriteFailure() {
  if (!gState.Flags.ExitBootServicesFlag) NoteStoreStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, FLASH_UPDATE_FAIL);
}

// Device calls; every failure of WriteEnable, Write and Erase is reported here.
EFI_STATUS DevRead(FlashStoreAccess* F, UINT64 Address, UINTN Size, VOID* Buffer) {
  if (F->Device == nullptr || F->Device->Read == nullptr) return EFI_NOT_READY;
  return F->Device->Read(Address, Size, Buffer);
}

bool DevWriteEnable(FlashStoreAccess* F) {
  EFI_STATUS S = (F->Device && F->Device->WriteEnable) ? F->Device->WriteEnable() : EFI_NOT_READY;
  if (EFI_ERROR(S)) ReportWriteFailure();
  return !EFI_ERROR(S);
}

bool DevWriteDisable(FlashStoreAccess* F) {
  EFI_STATUS S = (F->Device && F->Device->WriteDisable) ? F->Device->WriteDisable() : EFI_NOT_READY;
  return !EFI_ERROR(S);
}

bool DevWrite(FlashStoreAccess* F, UINT64 Address, UINTN Size, const VOID* Buffer) {
  EFI_STATUS S = (F->Device && F->Device->Write) ? F->Device->Write(Address, Size, Buffer) : EFI_NOT_READY;
  if (EFI_ERROR(S)) ReportWriteFailure();
  return !EFI_ERROR(S);
}

bool DevErase(FlashStoreAccess* F, UINT64 Address, UINTN Size) {
  EFI_STATUS S = (F->Device && F->Device->Erase) ? F->Device->Erase(Address, Size) : EFI_NOT_READY;
  if (EFI_ERROR(S)) NoteStoreStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, FLASH_UPDATE_FAIL);
  return !EFI_ERROR(S);
}

void SetMain(FlashStoreAccess* F, UINT64 Main, const UINT8* ImageStart) {
  F->MainArea = Main;
  F->AddressDelta = (INT64)(Main - (UINT64)(UINTN)ImageStart);
}

void SwapAreas(FlashStoreAccess* F, const UINT8* ImageStart) {
  UINT64 Old = F->MainArea;
  F->MainArea = F->SpareArea;
  F->SpareArea = Old;
  SetMain(F, F->MainArea, ImageStart);
}

inline UINT64 FlashOf(FlashStoreAccess* F, const UINT8* Address) {
  return (UINT64)(UINTN)Address + (UINT64)F->AddressDelta;
}

bool IsErased(const UINT8* P, UINTN Size) {
  UINTN I = 0;
  if (((UINTN)P & 7) == 0) {
    for (; I + 8 <= Size; I += 8) {
      UINT64 V;
      MemCopy(&V, P + I, 8);
      if (V != ~0ull) return false;
    }
  }
  for (; I < Size; I++) {
    if (P[I] != 0xFF) return false;
  }
  return true;
}

EFI_STATUS FlashBeginWrite(const StoreAccess*, UINT8*, UINTN) { return Answer(DevWriteEnable(Flash())); }

EFI_STATUS FlashEndWrite(const StoreAccess*, UINT8*, UINTN) { return Answer(DevWriteDisable(Flash())); }

EFI_STATUS FlashEraseRange(const StoreAccess*, UINT8* Address, UINTN Size) {
  FlashStoreAccess* F = Flash();
  if (Size == 0) return EFI_SUCCESS;
  if (IsErased(Address, Size)) return EFI_SUCCESS;
  NoteStoreChange(Address, Size);
  bool Ok = DevErase(F, FlashOf(F, Address), Size);
  if (F->AddressDelta == 0) return Answer(Ok);
  if (Ok) {
    MemSet(Address, 0xFF, Size);
    return EFI_SUCCESS;
  }
  // The image shows what the flash holds; a failed read-back leaves the error as it is.
  (void)DevRead(F, FlashOf(F, Address), Size, Address);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS FlashProgramRange(const StoreAccess*, UINT8* Address, UINTN Size, const UINT8* Data) {
  FlashStoreAccess* F = Flash();
  if (Size == 0) return EFI_SUCCESS;
  NoteStoreChange(Address, Size);  // written, or read back from flash
  if (DevWrite(F, FlashOf(F, Address), Size, Data)) {
    if (Data != Address) MemCopy(Address, Data, Size);
    return EFI_SUCCESS;
  }
  (void)DevRead(F, FlashOf(F, Address), Size, Address);  // as above
  return EFI_DEVICE_ERROR;
}

// The bound for header reads of the image: the area size once known.
UINT64 ImageBound(FlashStoreAccess* F, UINT64 ImageSize) { return ImageSize ? ImageSize : F->AreaSize; }

// Erases the main area and programs the image's header region into it. On failure the affected
// range is read back, so the image shows what the flash holds.
bool EraseAreaWithHeader(FlashStoreAccess* f, UINT8* ImageStart, UINTN ImageSize, UINT32 HeaderRegion) {
  if (!DevWriteEnable(f)) return false;
  if (!DevErase(f, f->MainArea, ImageSize)) {
    DevWriteDisable(f);
    DevRead(f, f->MainArea, ImageSize, ImageStart);
    return false;
  }
  bool Ok = DevWrite(f, f->MainArea, HeaderRegion, ImageStart);
  DevWriteDisable(f);
  if (!Ok) DevRead(f, f->MainArea, HeaderRegion, ImageStart);
  return Ok;
}

EFI_STATUS FlashBeginRebuild(const StoreAccess*, UINT8* ImageStart, UINTN ImageSize) {
  FlashStoreAccess* F = Flash();
  if (!gState.Flags.ExitBootServicesFlag) NoteStoreStatus(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS);
  F->AreaSize = ImageSize;
  NoteStoreChange(ImageStart, ImageSize);  // header, erased records, or what flash holds

  UINT32 H = AreaHeaderLength(ImageStart, ImageSize);
  bool Rewritten = false;
  if (H == 0 || ImageSize < FV_LENGTH_OFFSET + 8 || ReadU64(ImageStart + FV_LENGTH_OFFSET) != ImageSize) {
    if (ImageSize < FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE) return EFI_UNSUPPORTED;
    // A whole header, as a firmware build writes it, so that tools read the area again.
    WriteAreaHeader(ImageStart, ImageSize, AREA_STORED_ADOPTED);
    Rewritten = true;
    H = AreaHeaderLength(ImageStart, ImageSize);
  }
  if (H == 0) return EFI_UNSUPPORTED;
  UINT32 R = H + FFS_FILE_HEADER_SIZE;
  UINT8* State = ImageStart + H + FFS_STATE_OFFSET;

  if (F->SpareArea != 0) {
    if (Rewritten) {
      // The current area gets the new header too, so the state byte of the commit lands on it.
      if (!EraseAreaWithHeader(F, ImageStart, ImageSize, R)) return EFI_DEVICE_ERROR;
    }
    SwapAreas(F, ImageStart);
    F->RebuildSwapped = TRUE;
    *State = AREA_STORED_NEW;
  } else {
    // The only area is erased and refilled in place; its header must come back valid, or the
    // next start would throw away everything written back into it.
    *State = AREA_STORED_ADOPTED;
  }

  if (!EraseAreaWithHeader(F, ImageStart, ImageSize, R)) return EFI_DEVICE_ERROR;
  MemSet(ImageStart + R, 0xFF, ImageSize - R);
  return F->SpareArea != 0 ? EFI_SUCCESS : STORE_ERASED_IN_PLACE;
}

EFI_STATUS FlashEndRebuild(const StoreAccess*, bool Rollback, UINT8* ImageStart, UINTN ImageSize,
                           bool EraseOld) {
  FlashStoreAccess* F = Flash();
  if (F->SpareArea == 0) return EFI_SUCCESS;
  if (Rollback) {
    if (F->RebuildSwapped) SwapAreas(F, ImageStart);
    F->RebuildSwapped = FALSE;
    return EFI_SUCCESS;
  }
  UINT32 H = AreaHeaderLength(ImageStart, ImageBound(F, ImageSize));
  if (H == 0) return EFI_DEVICE_ERROR;
  UINT8* State = ImageStart + H + FFS_STATE_OFFSET;

  // Old area first: once it is superseded the new one has to be complete already. Only bits
  // that are still set on flash are asked to clear; the result is the same on NOR.
  UINT64 OldState = F->SpareArea + H + FFS_STATE_OFFSET;
  UINT8 Old = (UINT8)(*State & ~0x1C);
  UINT8 Current = 0xFF;
  if (!EFI_ERROR(DevRead(F, OldState, 1, &Current))) Old &= Current;
  if (!DevWriteEnable(F)) return EFI_DEVICE_ERROR;
  bool Ok = DevWrite(F, OldState, 1, &Old);
  DevWriteDisable(F);
  if (!Ok) return EFI_DEVICE_ERROR;

  UINT8 Now = (UINT8)(*State & ~0x0C);
  if (EFI_ERROR(FlashBeginWrite(nullptr, State, 1))) {
    (void)FlashEndWrite(nullptr, State, 1);  // closes whatever was opened; the write failed anyway
    return EFI_DEVICE_ERROR;
  }
  Ok = !EFI_ERROR(FlashProgramRange(nullptr, State, 1, &Now));
  (void)FlashEndWrite(nullptr, State, 1);  // the state byte's outcome is what counts
  if (!Ok) return EFI_DEVICE_ERROR;
  F->RebuildSwapped = FALSE;

  if (EraseOld && DevWriteEnable(F)) {
    DevErase(F, F->SpareArea, ImageSize);
    DevWriteDisable(F);
  }
  return EFI_SUCCESS;
}

void ConvertRuntimePointer(VOID** Address) {
  EFI_RUNTIME_SERVICES* Rt = gState.Startup.RuntimeServices;
  if (Rt != nullptr && Rt->ConvertPointer != nullptr) Rt->ConvertPointer(0, Address);
}

// The operation table is constant and moves with the image; only the pointers of the state are
// converted.
EFI_STATUS FlashConvertPointers(const StoreAccess*, UINT8* ImageStart) {
  FlashStoreAccess* F = Flash();
  ConvertRuntimePointer(reinterpret_cast<VOID**>(&F->MainArea));
  SetMain(F, F->MainArea, ImageStart);
  if (F->SpareArea != 0) ConvertRuntimePointer(reinterpret_cast<VOID**>(&F->SpareArea));
  ConvertRuntimePointer(reinterpret_cast<VOID**>(&F->Device));
  return EFI_SUCCESS;
}

// The state of the area at Area as flash holds it, H taken from the image.
UINT8 FlashAreaState(FlashStoreAccess* F, UINT64 Area, UINT32 H) {
  // Signature and state byte in one read where the header is the usual size.
  if (H + FFS_STATE_OFFSET < AREA_PROBE_SIZE) {
    UINT8 Head[AREA_PROBE_SIZE];
    if (EFI_ERROR(DevRead(F, Area, H + FFS_STATE_OFFSET + 1, Head)) ||
        ReadU32(Head + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) {
      return EFI_FILE_HEADER_INVALID;
    }
    return StateFromStored(Head[H + FFS_STATE_OFFSET]);
  }
  UINT8 Sig[4];
  if (EFI_ERROR(DevRead(F, Area + FV_SIGNATURE_OFFSET, 4, Sig)) || ReadU32(Sig) != FV_SIGNATURE) {
    return EFI_FILE_HEADER_INVALID;
  }
  UINT8 Stored = 0xFF;
  if (EFI_ERROR(DevRead(F, Area + H + FFS_STATE_OFFSET, 1, &Stored))) return EFI_FILE_HEADER_INVALID;
  return StateFromStored(Stored);
}

EFI_STATUS FlashCheckConsistency(const StoreAccess*, UINT8* ImageStart) {
  FlashStoreAccess* F = Flash();
  UINT32 H = AreaHeaderLength(ImageStart, F->AreaSize);
  if (H == 0) return EFI_INVALID_PARAMETER;
  UINT8 Image = StateFromStored(ImageStart[H + FFS_STATE_OFFSET]);
  if (!(Image & EFI_FILE_DATA_VALID)) return EFI_INVALID_PARAMETER;
  UINT8 Main = FlashAreaState(F, F->MainArea, H);
  UINT8 Spare = F->SpareArea ? FlashAreaState(F, F->SpareArea, H) : EFI_FILE_HEADER_INVALID;
  if (Image == Main && (Spare == EFI_FILE_HEADER_INVALID || Prefer(Main, Spare, nullptr))) return EFI_SUCCESS;
  if (Main == AREA_STATE_OUTSIDE || (F->SpareArea != 0 && Spare == AREA_STATE_OUTSIDE)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

// State of an area from its probe copy (the first 256 bytes). An area whose length field does
// not match the area size counts as invalid, so it never wins over a good one. A state byte
// beyond the probe is read from flash.
EFI_STATUS ProbeState(FlashStoreAccess* F, UINT64 Area, const UINT8* Probe, UINT64 AreaSize, UINT8* State,
                      UINT64* StateAt = nullptr) {
  *State = EFI_FILE_HEADER_INVALID;
  UINT32 H = HeaderLength(Probe, AREA_PROBE_SIZE, AreaSize);
  if (H == 0 || ReadU64(Probe + FV_LENGTH_OFFSET) != AreaSize) return EFI_SUCCESS;
  if (StateAt) *StateAt = Area + H + FFS_STATE_OFFSET;
  UINT8 Stored;
  if (H + FFS_STATE_OFFSET < AREA_PROBE_SIZE) {
    Stored = Probe[H + FFS_STATE_OFFSET];
  } else if (EFI_ERROR(DevRead(F, Area + H + FFS_STATE_OFFSET, 1, &Stored))) {
    return EFI_SUCCESS;
  }
  *State = StateFromStored(Stored);
  return EFI_SUCCESS;
}

EFI_STATUS FlashLoadStore(const StoreAccess*, UINT8* ImageStart, UINTN ImageSize, bool ReadOnly,
                          UINT32* RegionOut) {
  FlashStoreAccess* F = Flash();
  if (ImageSize < AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  NoteStoreChange(ImageStart, ImageSize);
  EFI_STATUS S = DevRead(F, F->MainArea, AREA_PROBE_SIZE, ImageStart);
  if (EFI_ERROR(S)) return S;
  UINT8 MainState, SpareState = EFI_FILE_HEADER_INVALID;
  UINT64 SpareStateAt = 0;
  ProbeState(F, F->MainArea, ImageStart, ImageSize, &MainState);
  if (F->SpareArea != 0) {
    if (ImageSize < 2 * AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    S = DevRead(F, F->SpareArea, AREA_PROBE_SIZE, ImageStart + AREA_PROBE_SIZE);
    if (EFI_ERROR(S)) return S;
    ProbeState(F, F->SpareArea, ImageStart + AREA_PROBE_SIZE, ImageSize, &SpareState, &SpareStateAt);
  }
  bool SpareValid = false;
  bool Preferred = Prefer(MainState, SpareState, &SpareValid);
  // Two areas written outside tie, and main wins (a swap needs a strict preference).
  const bool Tie = MainState == AREA_STATE_OUTSIDE && SpareState == AREA_STATE_OUTSIDE;
  if (!Preferred && SpareValid) {
    UINT64 Old = F->MainArea;
    F->MainArea = F->SpareArea;
    F->SpareArea = Old;
    Preferred = true;
  }
  SetMain(F, F->MainArea, ImageStart);
  F->AreaSize = ImageSize;
  F->RebuildSwapped = FALSE;
  S = DevRead(F, F->MainArea, ImageSize, ImageStart);
  if (EFI_ERROR(S)) return S;

  EFI_STATUS Result;
  bool Usable = Preferred && AreaHeaderLength(ImageStart, ImageSize) != 0 &&
                ReadU64(ImageStart + FV_LENGTH_OFFSET) == ImageSize;
  if (Usable) {
    Result = EFI_SUCCESS;
  } else if (ReadOnly) {
    Result = EFI_VOLUME_CORRUPTED;
  } else {
    EFI_STATUS B = FlashBeginRebuild(nullptr, ImageStart, ImageSize);
    EFI_STATUS E = FlashEndRebuild(nullptr, EFI_ERROR(B), ImageStart, ImageSize, false);
    Result = (EFI_ERROR(B) || EFI_ERROR(E)) ? EFI_DEVICE_ERROR : EFI_WARN_WRITE_FAILURE;
    if (EFI_ERROR(Result)) {
      // Back to the old area, and the image back to what it holds.
      if (!EFI_ERROR(B)) FlashEndRebuild(nullptr, true, ImageStart, ImageSize, false);
      DevRead(F, F->MainArea, ImageSize, ImageStart);
    }
  }

  if (!ReadOnly && !EFI_ERROR(Result)) {
    UINT32 H = AreaHeaderLength(ImageStart, ImageSize);
    UINT8* State = ImageStart + H + FFS_STATE_OFFSET;
    if (H != 0 && StateFromStored(*State) == AREA_STATE_OUTSIDE) {
      // The spare that lost a tie is superseded first, or it would outrank the adopted main at
      // the next check and the store would switch under its readers.
      if (Tie) {
        const UINT8 Superseded = AREA_STORED_DELETED;
        if (!DevWriteEnable(F)) return EFI_DEVICE_ERROR;
        const bool Ok = DevWrite(F, SpareStateAt, 1, &Superseded);
        DevWriteDisable(F);
        if (!Ok) return EFI_DEVICE_ERROR;
      }
      UINT8 Adopted = (UINT8)(*State & ~EFI_FILE_MARKED_FOR_UPDATE);
      if (EFI_ERROR(FlashBeginWrite(nullptr, State, 1))) {
        (void)FlashEndWrite(nullptr, State, 1);  // closes whatever was opened; the write failed anyway
        return EFI_DEVICE_ERROR;
      }
      bool Ok = !EFI_ERROR(FlashProgramRange(nullptr, State, 1, &Adopted));
      (void)FlashEndWrite(nullptr, State, 1);  // the state byte's outcome is what counts
      if (!Ok) return EFI_DEVICE_ERROR;
      Result = EFI_WARN_STALE_DATA;
    }
  }
  if (RegionOut) *RegionOut = AreaHeaderRegion(ImageStart, ImageSize);
  return Result;
}

}  // namespace

const FlashStoreAccess FlashStoreAccessTemplate = {0, 0, 0, nullptr, 0, FALSE};

const StoreAccess FlashStoreAccessTable = {
    FlashBeginWrite,      FlashEndWrite,         FlashEraseRange, FlashProgramRange,
    FlashBeginRebuild,    FlashEndRebuild,       FlashConvertPointers,
    FlashCheckConsistency, FlashLoadStore,
    STORE_MEDIUM_PROGRAM_CLEARS_ONLY | STORE_MEDIUM_AREA_HEADER | STORE_MEDIUM_FLASH_AREAS};

// ---------------------------------------------------------------------------------------------
// MemoryStoreAccess

namespace {

EFI_STATUS MemBeginWrite(const StoreAccess*, UINT8*, UINTN) { return EFI_SUCCESS; }
EFI_STATUS MemEndWrite(const StoreAccess*, UINT8*, UINTN) { return EFI_SUCCESS; }

EFI_STATUS MemEraseRange(const StoreAccess*, UINT8* Address, UINTN Size) {
  if (Size) MemSet(Address, 0xFF, Size);
  NoteStoreChange(Address, Size);
  return EFI_SUCCESS;
}

EFI_STATUS MemProgramRange(const StoreAccess*, UINT8* Address, UINTN Size, const UINT8* Data) {
  if (Size != 0 && Data != Address) MemCopy(Address, Data, Size);
  NoteStoreChange(Address, Size);
  return EFI_SUCCESS;
}

EFI_STATUS MemBeginRebuild(const StoreAccess*, UINT8* ImageStart, UINTN ImageSize) {
  if (!gState.Flags.ExitBootServicesFlag) NoteStoreStatus(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS);
  if (EFI_ERROR(MemBeginWrite(nullptr, ImageStart, ImageSize))) return EFI_DEVICE_ERROR;
  UINT32 R = AreaHeaderRegion(ImageStart, ImageSize);
  bool Ok = !EFI_ERROR(MemEraseRange(nullptr, ImageStart + R, ImageSize - R));
  (void)MemEndWrite(nullptr, ImageStart, ImageSize);  // memory: always succeeds
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MemEndRebuild(const StoreAccess*, bool, UINT8*, UINTN, bool) { return EFI_SUCCESS; }
EFI_STATUS MemConvertPointers(const StoreAccess*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemCheckConsistency(const StoreAccess*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemLoadStore(const StoreAccess*, UINT8*, UINTN, bool, UINT32*) { return EFI_SUCCESS; }

}  // namespace

const StoreAccess MemoryStoreAccess = {MemBeginWrite,      MemEndWrite,         MemEraseRange,
                                       MemProgramRange,    MemBeginRebuild,     MemEndRebuild,
                                       MemConvertPointers, MemCheckConsistency, MemLoadStore,
                                       0};
