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
  UINT32 ext = ReadU16(Area + FV_EXT_HEADER_OFFSET_OFFSET);
  UINT32 h = FV_HEADER_LENGTH;
  if (ext != 0) {
    if (ext < 72 || ext > 212 || FieldBytes < (UINT64)ext + 20) return 0;
    UINT32 extSize = ReadU32(Area + ext + 16);
    if (extSize < 20 || extSize > 160) return 0;
    h = (ext + extSize + 7) & ~7u;
  }
  if ((UINT64)h + FFS_FILE_HEADER_SIZE > AreaSize) return 0;
  return h;
}

}  // namespace

UINT32 AreaHeaderLength(const UINT8* Area, UINT64 Available) { return HeaderLength(Area, Available, Available); }

UINT32 AreaHeaderRegion(const UINT8* Area, UINT64 Available) {
  UINT32 h = AreaHeaderLength(Area, Available);
  return h ? h + FFS_FILE_HEADER_SIZE : 0;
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
  UINT32 h = AreaHeaderLength(Area, Available);
  return h ? StateFromStored(Area[h + FFS_STATE_OFFSET]) : EFI_FILE_HEADER_INVALID;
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
  UINT8 low = (UINT8)Type;
  if (low >= 1 && low <= 3) return true;
  if (Type & 0x4) return true;
  return (Type & 0x4300) == 0x4300;
}

}  // namespace

EFI_STATUS ReportStoreStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (!TypePassed(Type)) return EFI_UNSUPPORTED;
  UpdateState& u = gState.Update;
  if (u.ReportStatusCode == nullptr) {
    EFI_SMM_SYSTEM_TABLE2* smst = gState.Startup.Smst;
    VOID* iface = nullptr;
    if (smst == nullptr || smst->SmmLocateProtocol == nullptr ||
        EFI_ERROR(smst->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &iface)) || iface == nullptr) {
      return EFI_NOT_FOUND;
    }
    u.StatusCode = static_cast<const EFI_SMM_STATUS_CODE_PROTOCOL*>(iface);
    u.ReportStatusCode = u.StatusCode->ReportStatusCode;
    if (u.ReportStatusCode == nullptr) {
      u.StatusCode = nullptr;
      return EFI_NOT_FOUND;
    }
  }
  return u.ReportStatusCode(u.StatusCode, Type, Value, 0, &VariableStatusCallerId, nullptr);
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
  EFI_STATUS s = (F->Device && F->Device->WriteEnable) ? F->Device->WriteEnable() : EFI_NOT_READY;
  if (EFI_ERROR(s)) ReportWriteFailure();
  return !EFI_ERROR(s);
}

bool DevWriteDisable(FlashStoreAccess* F) {
  EFI_STATUS s = (F->Device && F->Device->WriteDisable) ? F->Device->WriteDisable() : EFI_NOT_READY;
  return !EFI_ERROR(s);
}

bool DevWrite(FlashStoreAccess* F, UINT64 Address, UINTN Size, const VOID* Buffer) {
  EFI_STATUS s = (F->Device && F->Device->Write) ? F->Device->Write(Address, Size, Buffer) : EFI_NOT_READY;
  if (EFI_ERROR(s)) ReportWriteFailure();
  return !EFI_ERROR(s);
}

bool DevErase(FlashStoreAccess* F, UINT64 Address, UINTN Size) {
  EFI_STATUS s = (F->Device && F->Device->Erase) ? F->Device->Erase(Address, Size) : EFI_NOT_READY;
  if (EFI_ERROR(s)) NoteStoreStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, FLASH_UPDATE_FAIL);
  return !EFI_ERROR(s);
}

void SetMain(FlashStoreAccess* F, UINT64 Main, const UINT8* ImageStart) {
  F->MainArea = Main;
  F->AddressDelta = (INT64)(Main - (UINT64)(UINTN)ImageStart);
}

void SwapAreas(FlashStoreAccess* F, const UINT8* ImageStart) {
  UINT64 old = F->MainArea;
  F->MainArea = F->SpareArea;
  F->SpareArea = old;
  SetMain(F, F->MainArea, ImageStart);
}

inline UINT64 FlashOf(FlashStoreAccess* F, const UINT8* Address) {
  return (UINT64)(UINTN)Address + (UINT64)F->AddressDelta;
}

bool IsErased(const UINT8* P, UINTN Size) {
  UINTN i = 0;
  if (((UINTN)P & 7) == 0) {
    for (; i + 8 <= Size; i += 8) {
      UINT64 v;
      MemCopy(&v, P + i, 8);
      if (v != ~0ull) return false;
    }
  }
  for (; i < Size; i++) {
    if (P[i] != 0xFF) return false;
  }
  return true;
}

EFI_STATUS FlashBeginWrite(const StoreAccess*, UINT8*, UINTN) { return Answer(DevWriteEnable(Flash())); }

EFI_STATUS FlashEndWrite(const StoreAccess*, UINT8*, UINTN) { return Answer(DevWriteDisable(Flash())); }

EFI_STATUS FlashEraseRange(const StoreAccess*, UINT8* Address, UINTN Size) {
  FlashStoreAccess* f = Flash();
  if (Size == 0) return EFI_SUCCESS;
  if (IsErased(Address, Size)) return EFI_SUCCESS;
  NoteStoreChange(Address, Size);
  bool ok = DevErase(f, FlashOf(f, Address), Size);
  if (f->AddressDelta == 0) return Answer(ok);
  if (ok) {
    MemSet(Address, 0xFF, Size);
    return EFI_SUCCESS;
  }
  // The image shows what the flash holds; a failed read-back leaves the error as it is.
  (void)DevRead(f, FlashOf(f, Address), Size, Address);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS FlashProgramRange(const StoreAccess*, UINT8* Address, UINTN Size, const UINT8* Data) {
  FlashStoreAccess* f = Flash();
  if (Size == 0) return EFI_SUCCESS;
  NoteStoreChange(Address, Size);  // written, or read back from flash
  if (DevWrite(f, FlashOf(f, Address), Size, Data)) {
    if (Data != Address) MemCopy(Address, Data, Size);
    return EFI_SUCCESS;
  }
  (void)DevRead(f, FlashOf(f, Address), Size, Address);  // as above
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
  bool ok = DevWrite(f, f->MainArea, HeaderRegion, ImageStart);
  DevWriteDisable(f);
  if (!ok) DevRead(f, f->MainArea, HeaderRegion, ImageStart);
  return ok;
}

EFI_STATUS FlashBeginRebuild(const StoreAccess*, UINT8* ImageStart, UINTN ImageSize) {
  FlashStoreAccess* f = Flash();
  if (!gState.Flags.ExitBootServicesFlag) NoteStoreStatus(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS);
  f->AreaSize = ImageSize;
  NoteStoreChange(ImageStart, ImageSize);  // header, erased records, or what flash holds

  UINT32 h = AreaHeaderLength(ImageStart, ImageSize);
  bool rewritten = false;
  if (h == 0 || ImageSize < FV_LENGTH_OFFSET + 8 || ReadU64(ImageStart + FV_LENGTH_OFFSET) != ImageSize) {
    if (ImageSize < FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE) return EFI_UNSUPPORTED;
    // A whole header, as a firmware build writes it, so that tools read the area again.
    WriteAreaHeader(ImageStart, ImageSize, AREA_STORED_ADOPTED);
    rewritten = true;
    h = AreaHeaderLength(ImageStart, ImageSize);
  }
  if (h == 0) return EFI_UNSUPPORTED;
  UINT32 r = h + FFS_FILE_HEADER_SIZE;
  UINT8* state = ImageStart + h + FFS_STATE_OFFSET;

  if (f->SpareArea != 0) {
    if (rewritten) {
      // The current area gets the new header too, so the state byte of the commit lands on it.
      if (!EraseAreaWithHeader(f, ImageStart, ImageSize, r)) return EFI_DEVICE_ERROR;
    }
    SwapAreas(f, ImageStart);
    f->RebuildSwapped = TRUE;
    *state = AREA_STORED_NEW;
  } else {
    // The only area is erased and refilled in place; its header must come back valid, or the
    // next start would throw away everything written back into it.
    *state = AREA_STORED_ADOPTED;
  }

  if (!EraseAreaWithHeader(f, ImageStart, ImageSize, r)) return EFI_DEVICE_ERROR;
  MemSet(ImageStart + r, 0xFF, ImageSize - r);
  return f->SpareArea != 0 ? EFI_SUCCESS : STORE_ERASED_IN_PLACE;
}

EFI_STATUS FlashEndRebuild(const StoreAccess*, bool Rollback, UINT8* ImageStart, UINTN ImageSize,
                           bool EraseOld) {
  FlashStoreAccess* f = Flash();
  if (f->SpareArea == 0) return EFI_SUCCESS;
  if (Rollback) {
    if (f->RebuildSwapped) SwapAreas(f, ImageStart);
    f->RebuildSwapped = FALSE;
    return EFI_SUCCESS;
  }
  UINT32 h = AreaHeaderLength(ImageStart, ImageBound(f, ImageSize));
  if (h == 0) return EFI_DEVICE_ERROR;
  UINT8* state = ImageStart + h + FFS_STATE_OFFSET;

  // Old area first: once it is superseded the new one has to be complete already. Only bits
  // that are still set on flash are asked to clear; the result is the same on NOR.
  UINT64 oldState = f->SpareArea + h + FFS_STATE_OFFSET;
  UINT8 old = (UINT8)(*state & ~0x1C);
  UINT8 current = 0xFF;
  if (!EFI_ERROR(DevRead(f, oldState, 1, &current))) old &= current;
  if (!DevWriteEnable(f)) return EFI_DEVICE_ERROR;
  bool ok = DevWrite(f, oldState, 1, &old);
  DevWriteDisable(f);
  if (!ok) return EFI_DEVICE_ERROR;

  UINT8 now = (UINT8)(*state & ~0x0C);
  if (EFI_ERROR(FlashBeginWrite(nullptr, state, 1))) {
    (void)FlashEndWrite(nullptr, state, 1);  // closes whatever was opened; the write failed anyway
    return EFI_DEVICE_ERROR;
  }
  ok = !EFI_ERROR(FlashProgramRange(nullptr, state, 1, &now));
  (void)FlashEndWrite(nullptr, state, 1);  // the state byte's outcome is what counts
  if (!ok) return EFI_DEVICE_ERROR;
  f->RebuildSwapped = FALSE;

  if (EraseOld && DevWriteEnable(f)) {
    DevErase(f, f->SpareArea, ImageSize);
    DevWriteDisable(f);
  }
  return EFI_SUCCESS;
}

void ConvertRuntimePointer(VOID** Address) {
  EFI_RUNTIME_SERVICES* rt = gState.Startup.RuntimeServices;
  if (rt != nullptr && rt->ConvertPointer != nullptr) rt->ConvertPointer(0, Address);
}

// The operation table is constant and moves with the image; only the pointers of the state are
// converted.
EFI_STATUS FlashConvertPointers(const StoreAccess*, UINT8* ImageStart) {
  FlashStoreAccess* f = Flash();
  ConvertRuntimePointer(reinterpret_cast<VOID**>(&f->MainArea));
  SetMain(f, f->MainArea, ImageStart);
  if (f->SpareArea != 0) ConvertRuntimePointer(reinterpret_cast<VOID**>(&f->SpareArea));
  ConvertRuntimePointer(reinterpret_cast<VOID**>(&f->Device));
  return EFI_SUCCESS;
}

// The state of the area at Area as flash holds it, H taken from the image.
UINT8 FlashAreaState(FlashStoreAccess* F, UINT64 Area, UINT32 H) {
  // Signature and state byte in one read where the header is the usual size.
  if (H + FFS_STATE_OFFSET < AREA_PROBE_SIZE) {
    UINT8 head[AREA_PROBE_SIZE];
    if (EFI_ERROR(DevRead(F, Area, H + FFS_STATE_OFFSET + 1, head)) ||
        ReadU32(head + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) {
      return EFI_FILE_HEADER_INVALID;
    }
    return StateFromStored(head[H + FFS_STATE_OFFSET]);
  }
  UINT8 sig[4];
  if (EFI_ERROR(DevRead(F, Area + FV_SIGNATURE_OFFSET, 4, sig)) || ReadU32(sig) != FV_SIGNATURE) {
    return EFI_FILE_HEADER_INVALID;
  }
  UINT8 stored = 0xFF;
  if (EFI_ERROR(DevRead(F, Area + H + FFS_STATE_OFFSET, 1, &stored))) return EFI_FILE_HEADER_INVALID;
  return StateFromStored(stored);
}

EFI_STATUS FlashCheckConsistency(const StoreAccess*, UINT8* ImageStart) {
  FlashStoreAccess* f = Flash();
  UINT32 h = AreaHeaderLength(ImageStart, f->AreaSize);
  if (h == 0) return EFI_INVALID_PARAMETER;
  UINT8 image = StateFromStored(ImageStart[h + FFS_STATE_OFFSET]);
  if (!(image & EFI_FILE_DATA_VALID)) return EFI_INVALID_PARAMETER;
  UINT8 main = FlashAreaState(f, f->MainArea, h);
  UINT8 spare = f->SpareArea ? FlashAreaState(f, f->SpareArea, h) : EFI_FILE_HEADER_INVALID;
  if (image == main && (spare == EFI_FILE_HEADER_INVALID || Prefer(main, spare, nullptr))) return EFI_SUCCESS;
  if (main == 0x07 || (f->SpareArea != 0 && spare == 0x07)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

// State of an area from its probe copy (the first 256 bytes). An area whose length field does
// not match the area size counts as invalid, so it never wins over a good one. A state byte
// beyond the probe is read from flash.
EFI_STATUS ProbeState(FlashStoreAccess* F, UINT64 Area, const UINT8* Probe, UINT64 AreaSize, UINT8* State) {
  *State = EFI_FILE_HEADER_INVALID;
  UINT32 h = HeaderLength(Probe, AREA_PROBE_SIZE, AreaSize);
  if (h == 0 || ReadU64(Probe + FV_LENGTH_OFFSET) != AreaSize) return EFI_SUCCESS;
  UINT8 stored;
  if (h + FFS_STATE_OFFSET < AREA_PROBE_SIZE) {
    stored = Probe[h + FFS_STATE_OFFSET];
  } else if (EFI_ERROR(DevRead(F, Area + h + FFS_STATE_OFFSET, 1, &stored))) {
    return EFI_SUCCESS;
  }
  *State = StateFromStored(stored);
  return EFI_SUCCESS;
}

EFI_STATUS FlashLoadStore(const StoreAccess*, UINT8* ImageStart, UINTN ImageSize, bool ReadOnly,
                          UINT32* RegionOut) {
  FlashStoreAccess* f = Flash();
  if (ImageSize < AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  NoteStoreChange(ImageStart, ImageSize);
  EFI_STATUS s = DevRead(f, f->MainArea, AREA_PROBE_SIZE, ImageStart);
  if (EFI_ERROR(s)) return s;
  UINT8 mainState, spareState = EFI_FILE_HEADER_INVALID;
  ProbeState(f, f->MainArea, ImageStart, ImageSize, &mainState);
  if (f->SpareArea != 0) {
    if (ImageSize < 2 * AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    s = DevRead(f, f->SpareArea, AREA_PROBE_SIZE, ImageStart + AREA_PROBE_SIZE);
    if (EFI_ERROR(s)) return s;
    ProbeState(f, f->SpareArea, ImageStart + AREA_PROBE_SIZE, ImageSize, &spareState);
  }
  bool spareValid = false;
  bool preferred = Prefer(mainState, spareState, &spareValid);
  if (!preferred && spareValid) {
    UINT64 old = f->MainArea;
    f->MainArea = f->SpareArea;
    f->SpareArea = old;
    preferred = true;
  }
  SetMain(f, f->MainArea, ImageStart);
  f->AreaSize = ImageSize;
  f->RebuildSwapped = FALSE;
  s = DevRead(f, f->MainArea, ImageSize, ImageStart);
  if (EFI_ERROR(s)) return s;

  EFI_STATUS result;
  bool usable = preferred && AreaHeaderLength(ImageStart, ImageSize) != 0 &&
                ReadU64(ImageStart + FV_LENGTH_OFFSET) == ImageSize;
  if (usable) {
    result = EFI_SUCCESS;
  } else if (ReadOnly) {
    result = EFI_VOLUME_CORRUPTED;
  } else {
    EFI_STATUS b = FlashBeginRebuild(nullptr, ImageStart, ImageSize);
    EFI_STATUS e = FlashEndRebuild(nullptr, EFI_ERROR(b), ImageStart, ImageSize, false);
    result = (EFI_ERROR(b) || EFI_ERROR(e)) ? EFI_DEVICE_ERROR : EFI_WARN_WRITE_FAILURE;
    if (EFI_ERROR(result)) {
      // Back to the old area, and the image back to what it holds.
      if (!EFI_ERROR(b)) FlashEndRebuild(nullptr, true, ImageStart, ImageSize, false);
      DevRead(f, f->MainArea, ImageSize, ImageStart);
    }
  }

  if (!ReadOnly && !EFI_ERROR(result)) {
    UINT32 h = AreaHeaderLength(ImageStart, ImageSize);
    UINT8* state = ImageStart + h + FFS_STATE_OFFSET;
    if (h != 0 && StateFromStored(*state) == 0x07) {
      UINT8 adopted = (UINT8)(*state & ~EFI_FILE_MARKED_FOR_UPDATE);
      if (EFI_ERROR(FlashBeginWrite(nullptr, state, 1))) {
        (void)FlashEndWrite(nullptr, state, 1);  // closes whatever was opened; the write failed anyway
        return EFI_DEVICE_ERROR;
      }
      bool ok = !EFI_ERROR(FlashProgramRange(nullptr, state, 1, &adopted));
      (void)FlashEndWrite(nullptr, state, 1);  // the state byte's outcome is what counts
      if (!ok) return EFI_DEVICE_ERROR;
      result = EFI_WARN_STALE_DATA;
    }
  }
  if (RegionOut) *RegionOut = AreaHeaderRegion(ImageStart, ImageSize);
  return result;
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
  UINT32 r = AreaHeaderRegion(ImageStart, ImageSize);
  bool ok = !EFI_ERROR(MemEraseRange(nullptr, ImageStart + r, ImageSize - r));
  (void)MemEndWrite(nullptr, ImageStart, ImageSize);  // memory: always succeeds
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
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
