#include "host/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

HostFlash* gCurrentFlash = nullptr;

// Programs Size bytes: each byte keeps only the bits both it and the source have. Returns the
// bytes asked to raise a bit (NOR cannot: the 0 stays).
[[gnu::always_inline]] inline uint64_t Program(uint8_t* p, const uint8_t* src, uint64_t Size) {
  uint64_t i = 0;
  // Sixty-four bytes at a time while none of them asks a bit to rise: the block is checked whole,
  // then programmed whole, sixteen bytes to a register. A block with a rising bit is done
  // by the word loop below, from its start.
  typedef uint64_t Lane __attribute__((vector_size(16)));
  auto Load = [](const uint8_t* At) {
    Lane V;
    std::memcpy(&V, At, sizeof(V));
    return V;
  };
  auto Store = [](uint8_t* At, Lane V) { std::memcpy(At, &V, sizeof(V)); };
  for (; i + 64 <= Size; i += 64) {
    const Lane s0 = Load(src + i), s1 = Load(src + i + 16), s2 = Load(src + i + 32), s3 = Load(src + i + 48);
    const Lane d0 = Load(p + i), d1 = Load(p + i + 16), d2 = Load(p + i + 32), d3 = Load(p + i + 48);
    const Lane rise = (s0 & ~d0) | (s1 & ~d1) | (s2 & ~d2) | (s3 & ~d3);
    if ((rise[0] | rise[1]) != 0) break;
    Store(p + i, d0 & s0);
    Store(p + i + 16, d1 & s1);
    Store(p + i + 32, d2 & s2);
    Store(p + i + 48, d3 & s3);
  }
  // Eight bytes at a time while no bit is asked to rise; byte by byte where one is, to count them.
  bool rises = false;
  for (; i + 8 <= Size; i += 8) {
    uint64_t s, d;
    std::memcpy(&s, src + i, 8);
    std::memcpy(&d, p + i, 8);
    if (s & ~d) {
      rises = true;
      break;
    }
    d &= s;
    std::memcpy(p + i, &d, 8);
  }
  // The tail as the last word, overlapping bytes already done: programming them again changes
  // nothing, and they raise no bit.
  if (!rises && i < Size && Size >= 8) {
    uint64_t s, d;
    std::memcpy(&s, src + Size - 8, 8);
    std::memcpy(&d, p + Size - 8, 8);
    if ((s & ~d) == 0) {
      d &= s;
      std::memcpy(p + Size - 8, &d, 8);
      i = Size;
    }
  } else if (i == 0 && Size >= 4) {
    // A short write: its first four bytes as one word.
    uint32_t s, d;
    std::memcpy(&s, src, 4);
    std::memcpy(&d, p, 4);
    if ((s & ~d) == 0) {
      d &= s;
      std::memcpy(p, &d, 4);
      i = 4;
    }
  }
  uint64_t violations = 0;
  for (; i < Size; i++) {
    if (src[i] & ~p[i]) violations++;
    p[i] &= src[i];
  }
  return violations;
}

// Copies Size bytes (a plain read's few) without a library call: sixteen at a time, the last
// sixteen overlapping bytes already copied.
[[gnu::always_inline]] inline void CopySmall(uint8_t* Out, const uint8_t* In, uint64_t Size) {
  struct Chunk {
    uint8_t B[16];
  };
  if (Size >= 16) {
    for (uint64_t i = 0; i + 16 < Size; i += 16) {
      Chunk c;
      std::memcpy(&c, In + i, 16);
      std::memcpy(Out + i, &c, 16);
    }
    Chunk c;
    std::memcpy(&c, In + Size - 16, 16);
    std::memcpy(Out + Size - 16, &c, 16);
    return;
  }
  for (uint64_t i = 0; i < Size; i++) Out[i] = In[i];
}

}  // namespace

// The operations as the full ones do them when nothing is armed, logged or written through;
// false (nothing done, nothing counted) leaves the operation to the full path.
[[gnu::always_inline]] inline bool HostFlash::ReadPlain(uint64_t Address, uint64_t Size, void* Buffer) {
  if (ReadLog != nullptr || fail_read_ != 0 || Size > PlainReadLimit || power_lost_ || !Contains(Address, Size)) {
    return false;
  }
  Count.Reads++;
  CopySmall(static_cast<uint8_t*>(Buffer), At(Address), Size);
  Count.BytesRead += Size;
  return true;
}

[[gnu::always_inline]] inline bool HostFlash::WritePlain(uint64_t Address, uint64_t Size, const void* Buffer) {
  if (fail_write_ != 0 || cut_armed_ || Log != nullptr || fd_ >= 0 || power_lost_ || !Contains(Address, Size) ||
      (RequireWriteEnable && !enabled_)) {
    return false;
  }
  Count.Writes++;
  Count.NorViolations += Program(At(Address), static_cast<const uint8_t*>(Buffer), Size);
  Count.BytesProgrammed += Size;
  return true;
}

[[gnu::always_inline]] inline bool HostFlash::WriteEnablePlain() {
  if (power_lost_ || fail_enable_ != 0) return false;
  Count.WriteEnables++;
  enabled_ = true;
  return true;
}

[[gnu::always_inline]] inline bool HostFlash::WriteDisablePlain() {
  if (power_lost_) return false;
  Count.WriteDisables++;
  enabled_ = false;
  return true;
}

namespace {

// The device functions are EFIAPI and the device's operations are not: every call across
// saves and restores ten vector registers. The usual operation (nothing armed, logged or
// written through) is done here without a call; everything else goes to the operations below.
[[gnu::noinline]] EFI_STATUS EFIAPI DevReadFull(UINT64 Address, UINTN Size, VOID* Buffer) {
  return gCurrentFlash ? gCurrentFlash->Read(Address, Size, Buffer) : EFI_NOT_READY;
}
[[gnu::noinline]] EFI_STATUS EFIAPI DevWriteFull(UINT64 Address, UINTN Size, const VOID* Buffer) {
  return gCurrentFlash ? gCurrentFlash->Write(Address, Size, Buffer) : EFI_NOT_READY;
}
[[gnu::noinline]] EFI_STATUS EFIAPI DevWriteEnableFull() {
  return gCurrentFlash ? gCurrentFlash->WriteEnable() : EFI_NOT_READY;
}
[[gnu::noinline]] EFI_STATUS EFIAPI DevWriteDisableFull() {
  return gCurrentFlash ? gCurrentFlash->WriteDisable() : EFI_NOT_READY;
}

EFI_STATUS EFIAPI DevRead(UINT64 Address, UINTN Size, VOID* Buffer) {
  HostFlash* F = gCurrentFlash;
  if (F != nullptr && F->ReadPlain(Address, Size, Buffer)) return EFI_SUCCESS;
  return DevReadFull(Address, Size, Buffer);
}
EFI_STATUS EFIAPI DevErase(UINT64 Address, UINTN Size) {
  return gCurrentFlash ? gCurrentFlash->Erase(Address, Size) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI DevWrite(UINT64 Address, UINTN Size, const VOID* Buffer) {
  HostFlash* F = gCurrentFlash;
  if (F != nullptr && F->WritePlain(Address, Size, Buffer)) return EFI_SUCCESS;
  return DevWriteFull(Address, Size, Buffer);
}
EFI_STATUS EFIAPI DevWriteEnable() {
  HostFlash* F = gCurrentFlash;
  if (F != nullptr && F->WriteEnablePlain()) return EFI_SUCCESS;
  return DevWriteEnableFull();
}
EFI_STATUS EFIAPI DevWriteDisable() {
  HostFlash* F = gCurrentFlash;
  if (F != nullptr && F->WriteDisablePlain()) return EFI_SUCCESS;
  return DevWriteDisableFull();
}

FlashDevice gDeviceTable = {DevRead, DevErase, DevWrite, nullptr, DevWriteEnable, DevWriteDisable};

EFI_STATUS EFIAPI ProviderGetDevice(FlashDevice** Device) {
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = &gDeviceTable;
  return EFI_SUCCESS;
}
FlashDeviceProvider gProvider = {ProviderGetDevice};

// Counts down an armed fault; true when this operation is the one that fails.
bool Trip(uint64_t& Armed) {
  if (Armed == 0) return false;
  return --Armed == 0;
}

}  // namespace

HostFlash::HostFlash(uint64_t Size, uint64_t Base) : base_(Base), bytes_(Size, 0xFF) {}

HostFlash::~HostFlash() {
  DetachFile();
  if (gCurrentFlash == this) gCurrentFlash = nullptr;
}

void HostFlash::MakeCurrent() { gCurrentFlash = this; }
HostFlash* HostFlash::Current() { return gCurrentFlash; }
FlashDevice* HostFlash::DeviceTable() { return &gDeviceTable; }
FlashDeviceProvider* HostFlash::Provider() { return &gProvider; }

void HostFlash::Fill(uint8_t Value) {
  std::memset(bytes_.data(), Value, bytes_.size());
  Flush(0, bytes_.size());
}

// Common entry checks. Change is set for write and erase.
[[gnu::always_inline]] inline bool HostFlash::Enter(uint64_t Address, uint64_t Size, bool Change) {
  if (power_lost_) return false;
  if (!Contains(Address, Size)) {
    Count.OutOfRange++;
    return false;
  }
  if (Change && RequireWriteEnable && !enabled_) {
    Count.WithoutEnable++;
    return false;
  }
  return true;
}

uint64_t HostFlash::Budget(uint64_t Size) {
  if (!cut_armed_ || Size <= cut_left_) {
    if (cut_armed_) cut_left_ -= Size;
    return Size;
  }
  uint64_t allowed = cut_left_;
  cut_left_ = 0;
  power_lost_ = true;
  return allowed;
}

EFI_STATUS HostFlash::Read(uint64_t Address, uint64_t Size, void* Buffer) {
  Count.Reads++;
  if (ReadLog) ReadLog->push_back({Address, Size});
  if (!Enter(Address, Size, false) || Trip(fail_read_)) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  if (Size) std::memcpy(Buffer, At(Address), Size);
  Count.BytesRead += Size;
  return EFI_SUCCESS;
}

EFI_STATUS HostFlash::Erase(uint64_t Address, uint64_t Size) {
  Count.Erases++;
  if (!Enter(Address, Size, true) || Trip(fail_erase_)) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  if (Log) Log->push_back({Op::Erase, Address, Size, BytesChanged()});
  uint64_t done = Budget(Size);
  uint8_t* p = At(Address);
  std::memset(p, 0xFF, done);
  Count.BytesErased += done;
  if (done < Size && cut_torn_) {
    // The byte in flight: some of its zero bits have risen.
    uint8_t rise = (uint8_t)(rng_() & ~p[done]);
    p[done] |= rise;
  }
  Flush(Address - base_, Size);
  if (done < Size) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}


EFI_STATUS HostFlash::Write(uint64_t Address, uint64_t Size, const void* Buffer) {
  if (WritePlain(Address, Size, Buffer)) return EFI_SUCCESS;
  Count.Writes++;
  if (!Enter(Address, Size, true)) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  const uint8_t* src = static_cast<const uint8_t*>(Buffer);
  bool fault = Trip(fail_write_);
  if (Log) Log->push_back({Op::Write, Address, Size, BytesChanged()});
  uint64_t want = fault ? std::min(fail_write_partial_, Size) : Size;
  uint64_t done = Budget(want);
  uint8_t* p = At(Address);
  Count.NorViolations += Program(p, src, done);
  Count.BytesProgrammed += done;
  if (done < want && cut_torn_) {
    // The byte in flight: a random subset of the bits it was clearing.
    uint8_t clearing = (uint8_t)(p[done] & ~src[done]);
    p[done] &= (uint8_t) ~(clearing & rng_());
  }
  Flush(Address - base_, Size);
  if (fault || done < want) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HostFlash::WriteEnable() {
  Count.WriteEnables++;
  if (power_lost_ || Trip(fail_enable_)) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  enabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS HostFlash::WriteDisable() {
  Count.WriteDisables++;
  if (power_lost_) {
    Count.FailedOps++;
    return EFI_DEVICE_ERROR;
  }
  enabled_ = false;
  return EFI_SUCCESS;
}

void HostFlash::FailNthWrite(uint64_t N, uint64_t PartialBytes) {
  fail_write_ = N;
  fail_write_partial_ = PartialBytes;
}
void HostFlash::FailNthErase(uint64_t N) { fail_erase_ = N; }
void HostFlash::FailNthWriteEnable(uint64_t N) { fail_enable_ = N; }
void HostFlash::FailNthRead(uint64_t N) { fail_read_ = N; }
void HostFlash::ClearFaults() { fail_write_ = fail_write_partial_ = fail_erase_ = fail_enable_ = fail_read_ = 0; }

void HostFlash::CutPowerAfter(uint64_t Bytes, bool Torn, uint32_t Seed) {
  cut_armed_ = true;
  cut_left_ = Bytes;
  cut_torn_ = Torn;
  rng_.seed(Seed);
}

void HostFlash::Reboot() {
  power_lost_ = false;
  cut_armed_ = false;
  enabled_ = false;
  ClearFaults();
}

bool HostFlash::AttachFile(const std::string& Path) {
  DetachFile();
  int fd = ::open(Path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (uint64_t)st.st_size == bytes_.size()) {
    if (::pread(fd, bytes_.data(), bytes_.size(), 0) != (ssize_t)bytes_.size()) {
      ::close(fd);
      return false;
    }
  } else {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes_.data(), bytes_.size(), 0) != (ssize_t)bytes_.size()) {
      ::close(fd);
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void HostFlash::DetachFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HostFlash::Flush(uint64_t Offset, uint64_t Size) {
  if (fd_ < 0 || Size == 0) return;
  ssize_t n = ::pwrite(fd_, bytes_.data() + Offset, Size, (off_t)Offset);
  (void)n;
}
