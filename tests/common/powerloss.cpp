/*
 * Measures a flash request in one uninterrupted run, then repeats it from the same starting bytes
 * with power cut at chosen points, rebooting and checking after each cut. The harness below gives
 * such a sweep a store to work on: Boot loads flash into a memory image, and Set, Delete and
 * Rebuild change it through the store's access table. That table works on the global gState, so
 * harnesses share driver state and Boot must run before the store is used. ReadContents turns a
 * store into a comparable map.
 */
#include "common/powerloss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "state.h"
#include "store/records.h"
#include "store/walk.h"
#include "update/flash_area.h"

bool ExhaustiveSweeps() {
  const char* v = std::getenv("VARSMM_EXHAUSTIVE");
  return v != nullptr && v[0] == '1';
}

PowerLossResult RunPowerLossSweep(const PowerLossSweep& S) {
  PowerLossResult result;
  auto start = std::chrono::steady_clock::now();
  HostFlash& flash = *S.Flash;
  const std::vector<uint8_t> snapshot = flash.Bytes();
  // Each run starts from identical bytes, so a cut point means the same place in the request every
  // time.
  auto restore = [&] {
    flash.Bytes() = snapshot;
    flash.Reboot();
  };

  restore();
  S.Boot();
  // Taken after Boot so that changes made while booting are not counted; operation offsets are
  // rebased to it below.
  uint64_t base = flash.BytesChanged();
  flash.Log = &result.Ops;
  S.Run();
  flash.Log = nullptr;
  result.Bytes = flash.BytesChanged() - base;
  for (auto& op : result.Ops) op.BytesBefore -= base;
  flash.Reboot();
  S.Boot();
  if (S.AfterBaseline) S.AfterBaseline(result);

  std::set<uint64_t> points;
  if (ExhaustiveSweeps() || result.Bytes <= S.MaxPoints) {
    for (uint64_t k = 0; k < result.Bytes; k++) points.insert(k);
  } else {
    for (const auto& op : result.Ops) {
      // First, second, middle and last byte of the operation: 8 bytes starting at 100 give 100,
      // 101, 104 and 107. The test below drops offsets outside short operations, including the
      // wrapped Size - 1 of an empty one.
      for (uint64_t d : {uint64_t(0), uint64_t(1), op.Size / 2, op.Size - 1}) {
        if (d < op.Size) points.insert(op.BytesBefore + d);
      }
    }
    // A cap of at least 1 avoids dividing by zero. The stride rounds up, so 10000 bytes with a cap
    // of 3000 give a stride of 4 and 2500 spread points.
    uint64_t cap = std::max<uint64_t>(1, S.MaxPoints);
    uint64_t stride = (result.Bytes + cap - 1) / cap;
    for (uint64_t k = 0; k < result.Bytes; k += stride) points.insert(k);
  }

  for (uint64_t k : points) {
    for (int torn = 0; torn < 2; torn++) {
      if ((torn && !S.Torn) || (!torn && !S.Plain)) continue;
      // The seed depends only on k, so a failing cut can be repeated exactly.
      CutPoint cp{k, torn != 0, (uint32_t)(k * 2654435761u + 17)};
      restore();
      S.Boot();
      // Armed after Boot, so k counts the bytes of the request alone, as in the baseline.
      flash.CutPowerAfter(k, cp.Torn, cp.Seed);
      S.Run();
      flash.Reboot();
      S.Boot();
      S.Check(cp);
      result.CutPoints++;
      // HasFailure covers the whole current test, so a failure recorded before the sweep also ends
      // it after the first cut.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "first failing cut: after " << k << " bytes" << (cp.Torn ? ", torn" : "");
        restore();
        return result;
      }
    }
  }
  restore();
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

// NameSize gets the stored length including the terminator, which is what ReadRecordData is given:
// "Boot" gives 5 in one-byte form and 10 in wide form. The record's size field bounds the scan
// when no terminator is found.
std::u16string DecodeName(const UINT8* R, UINTN* NameSize) {
  UINT32 off = (R[9] & NVAR_GUID_INLINE) ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
  UINT16 size = ReadU16(R + 4);
  std::u16string name;
  UINT32 i = off;
  if (R[9] & NVAR_ASCII_NAME) {
    while (i < size && R[i] != 0) name.push_back(R[i++]);
    i++;
  } else {
    while (i + 1 < size && ReadU16(R + i) != 0) {
      name.push_back(ReadU16(R + i));
      i += 2;
    }
    i += 2;
  }
  *NameSize = i - off;
  return name;
}

}  // namespace

VariableKey Key(const char16_t* Name, const EFI_GUID& Guid) {
  return VariableKey{Name, std::string(reinterpret_cast<const char*>(&Guid), 16)};
}

StoreContents ReadContents(const VariableStore& Store) {
  StoreContents out;
  for (UINT8* r = FirstLiveRecord(&Store); r != nullptr; r = NextLiveRecord(r, &Store)) {
    const EFI_GUID* guid = RecordGuid(r, &Store);
    if (guid == nullptr) continue;
    UINTN nameSize = 0;
    std::u16string name = DecodeName(r, &nameSize);
    VariableKey key{name, std::string(reinterpret_cast<const char*>(guid), 16)};
    // Checked before reading, so later records of a name already stored are ignored. A record that
    // fails to read is not stored and does not block a later one.
    if (out.count(key)) continue;
    VariableValue v;
    UINTN size = 0;
    EFI_STATUS s = ReadRecordData(r, nameSize, &v.Attributes, &size, nullptr, &Store);
    if (s == EFI_BUFFER_TOO_SMALL) {
      v.Data.resize(size);
      s = ReadRecordData(r, nameSize, &v.Attributes, &size, v.Data.data(), &Store);
    }
    if (EFI_ERROR(s)) continue;
    VariableAuthState auth = {};
    ReadAuthState(r, &Store, &auth);
    v.Stamp = auth.Stamp;
    out[key] = v;
  }
  return out;
}

// Prints only the first data byte, so different contents can look alike. Name "A" with data {7, 8}
// and no stamp gives "{ A[2]=7 }".
std::string Describe(const StoreContents& C) {
  std::ostringstream o;
  o << "{";
  for (const auto& [k, v] : C) {
    o << " ";
    for (char16_t c : k.Name) o << (char)c;
    o << "[" << v.Data.size() << "]";
    if (!v.Data.empty()) o << "=" << (int)v.Data[0];
    if (v.Stamp) o << "@" << v.Stamp;
  }
  o << " }";
  return o.str();
}

// Size must hold both headers, because the writes are not bounds-checked. The file header starts
// at 72, right after the block map.
std::vector<uint8_t> FreshAreaImage(uint64_t Size, uint8_t StoredState) {
  std::vector<uint8_t> a(Size, 0xFF);
  std::memset(a.data(), 0, 32);
  WriteU64(a.data() + FV_LENGTH_OFFSET, Size);
  WriteU32(a.data() + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  WriteU32(a.data() + 44, 0x0004FEFF);
  WriteU16(a.data() + FV_HEADER_LENGTH_OFFSET, FV_HEADER_LENGTH);
  WriteU16(a.data() + 50, 0);
  WriteU16(a.data() + FV_EXT_HEADER_OFFSET_OFFSET, 0);
  a[55] = 2;  // revision
  std::memset(a.data() + 56, 0, 16);  // block map and its terminator
  // File header: name, checksum, type 0x01, attributes, size; state last.
  for (int i = 0; i < 16; i++) a[72 + i] = (uint8_t)(0xA0 + i);
  a[72 + 16] = 0x5A;
  a[72 + 17] = 0xAA;
  a[72 + 18] = 0x01;
  a[72 + 19] = 0x00;
  // The size field has 24 bits, so larger areas are capped at 0xFFFFFF. An area of 0x10000 bytes
  // stores 0xFFB8.
  WriteU24(a.data() + 72 + 20, (UINT32)std::min<uint64_t>(Size - 72, 0xFFFFFF));
  a[72 + FFS_STATE_OFFSET] = StoredState;
  return a;
}

FlashStoreHarness::FlashStoreHarness(uint64_t Size, bool Spare)
    : Flash(Spare ? 2 * Size : Size),
      Image(Size, 0),
      Scratch(3 * std::max<uint64_t>(65536, Size)),
      AreaSize(Size),
      HasSpare(Spare) {}

FlashStoreHarness::~FlashStoreHarness() {
  EXPECT_EQ(Flash.Count.NorViolations, 0u) << "NOR violations on the store's flash";
  // The globals are cleared only if they still point into this harness; another one may have
  // booted since and installed its own.
  if (gState.Store.Set.ScratchBase == Scratch.data()) {
    gState.Store.Set.ScratchBase = nullptr;
    gState.Store.Set.ScratchSize = 0;
  }
  if (gState.Update.StatusCode == StatusCodes.Protocol()) {
    gState.Update.StatusCode = nullptr;
    gState.Update.ReportStatusCode = nullptr;
  }
}

FlashStoreAccess* FlashStoreHarness::Access() { return &gState.Update.Flash; }

EFI_STATUS FlashStoreHarness::Boot(bool ReadOnly) {
  // The reset comes first, since everything below fills in the state again.
  ResetDriverState();
  FlashStoreAccess& f = gState.Update.Flash;
  f = FlashStoreAccessTemplate;
  f.MainArea = MainAddress();
  f.SpareArea = SpareAddress();
  f.Device = HostFlash::DeviceTable();
  gState.Update.StatusCode = StatusCodes.Protocol();
  gState.Update.ReportStatusCode = StatusCodes.Protocol()->ReportStatusCode;
  // Copies between stores take their buffers from the scratch slots, as after start-up.
  gState.Store.Set.ScratchBase = Scratch.data();
  gState.Store.Set.ScratchSize = (UINT32)Scratch.size();
  // Selects this harness's flash before LoadStore reads through the device table, which is
  // obtained without naming a flash.
  Flash.MakeCurrent();
  std::fill(Image.begin(), Image.end(), 0);
  UINT32 region = 0;
  LoadStatus = Ops()->LoadStore(Ops(), Image.data(), AreaSize, ReadOnly, &region);
  // The descriptor is set up even when loading failed, so callers have to look at the returned
  // status.
  Store = VariableStore{};
  Store.Base = Image.data();
  Store.Size = AreaSize;
  Store.HeaderSize = region;
  Store.StoreFlags = STORE_NON_VOLATILE;
  Store.Access = Ops();
  InitStore(&Store);
  ScanRecordEnd(&Store);
  return LoadStatus;
}

bool FlashStoreHarness::ImageMatchesFlash() {
  uint64_t main = Access()->MainArea;
  if (!Flash.Contains(main, AreaSize)) return false;
  return std::memcmp(Image.data(), Flash.At(main), AreaSize) == 0;
}

// An unclean tail is treated like a full store: both lead to one rebuild and a second attempt. The
// record is looked up again each time because the rebuild moves records.
EFI_STATUS FlashStoreHarness::Set(const char16_t* Name, const EFI_GUID& Guid, uint32_t Attributes,
                                  const std::vector<uint8_t>& Data, const VariableAuthState* Auth) {
  for (int attempt = 0; attempt < 2; attempt++) {
    EFI_STATUS s;
    if (!TailIsClean(&Store)) {
      s = EFI_OUT_OF_RESOURCES;
    } else {
      UINTN nameSize = 0;
      UINT8* first = FindInStore(Name, &Guid, &nameSize, &Store);
      if (first != nullptr) {
        s = WriteContinuation(first, nameSize, Attributes, Data.size(), Data.data(), LastRecordOfChain(first, &Store),
                              Auth, &Store);
      } else {
        // There is no earlier value to append to, so the append flag is dropped for a new record.
        s = WriteRecord(Name, &Guid, Attributes & ~EFI_VARIABLE_APPEND_WRITE, Data.size(), Data.data(), &Store,
                        nullptr, Auth, nullptr, 0);
      }
    }
    if (s != EFI_OUT_OF_RESOURCES || attempt == 1) return s;
    s = Rebuild();
    if (EFI_ERROR(s)) return s;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS FlashStoreHarness::Delete(const char16_t* Name, const EFI_GUID& Guid) {
  UINT8* first = FindInStore(Name, &Guid, nullptr, &Store);
  if (first == nullptr) return EFI_NOT_FOUND;
  return InvalidateRecord(&Store, first);
}

EFI_STATUS FlashStoreHarness::Rebuild() {
  // The scratch store has the same size and header size as the real one, so offsets and GUID slots
  // carry over unchanged.
  std::vector<uint8_t> buf(Store.Size, 0xFF);
  VariableStore scratch{};
  scratch.Base = buf.data();
  scratch.Size = Store.Size;
  scratch.HeaderSize = Store.HeaderSize;
  scratch.StoreFlags = Store.StoreFlags;
  scratch.Access = &MemoryStoreAccess;
  InitStore(&scratch);
  std::vector<std::pair<std::u16string, EFI_GUID>> names;
  for (UINT8* r = FirstLiveRecord(&Store); r != nullptr; r = NextLiveRecord(r, &Store)) {
    const EFI_GUID* g = RecordGuid(r, &Store);
    if (g == nullptr) continue;
    UINTN ns;
    names.push_back({DecodeName(r, &ns), *g});
  }
  for (auto& [name, guid] : names) {
    EFI_STATUS s = CopyVariable(name.c_str(), &guid, &Store, &scratch);
    // The names are not deduplicated, so EFI_ALREADY_STARTED is accepted. Other errors return
    // before the medium has been touched.
    if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
  }

  const StoreAccess* ops = Store.Access;
  EFI_STATUS b = ops->BeginRebuild(ops, Store.Base, Store.Size);
  EFI_STATUS result = EFI_SUCCESS;
  if (EFI_ERROR(b)) {
    ops->EndRebuild(ops, true, Store.Base, Store.Size, false);
    result = b;
  } else {
    InitStore(&Store);
    // After an erase in place the variables are copied back one by one; otherwise the compacted
    // records and GUID slots are programmed as two blocks.
    if (b == STORE_ERASED_IN_PLACE) {
      for (auto& [name, guid] : names) {
        EFI_STATUS s = CopyVariable(name.c_str(), &guid, &scratch, &Store);
        if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) {
          result = s;
          break;
        }
      }
    } else {
      bool ok = !EFI_ERROR(ops->BeginWrite(ops, Store.Base, Store.Size));
      if (ok) {
        UINT64 n = scratch.RecordEnd - scratch.FirstRecord;
        ok = !EFI_ERROR(ops->ProgramRange(ops, Store.FirstRecord, n, scratch.FirstRecord));
        if (ok) {
          // The block copy moves only bytes, so the descriptor's fields are carried over by hand.
          Store.RecordEnd = Store.FirstRecord + n;
          Store.LastWriteSize = scratch.LastWriteSize;
          UINT16 c = scratch.GuidCount;
          Store.GuidCount = c;
          // GuidTop is slot 0 and later slots lie below it. For 3 GUIDs the block starts at
          // GuidTop - 32 and is 48 bytes long.
          ok = !EFI_ERROR(ops->ProgramRange(ops, Store.GuidTop - 16 * c + 16, 16 * c, scratch.GuidTop - 16 * c + 16));
        }
      }
      ops->EndWrite(ops, Store.Base, Store.Size);
      if (!ok) result = EFI_DEVICE_ERROR;
    }
    EFI_STATUS e = ops->EndRebuild(ops, EFI_ERROR(result), Store.Base, Store.Size, false);
    // If the commit itself fails, the rebuild is ended a second time, as failed.
    if (!EFI_ERROR(result) && EFI_ERROR(e)) {
      ops->EndRebuild(ops, true, Store.Base, Store.Size, false);
      result = e;
    }
  }
  // The memory image may be half rebuilt here, so it is loaded again; the caller still gets the
  // first error.
  if (EFI_ERROR(result)) {
    // Back to what the medium holds.
    UINT32 region = 0;
    ops->LoadStore(ops, Store.Base, Store.Size, false, &region);
    Store.HeaderSize = region;
    InitStore(&Store);
    ScanRecordEnd(&Store);
  }
  return result;
}
