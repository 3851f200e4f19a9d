// SMRAM: the pool and page allocator, the SMRAM map of the SMM access protocol, and the
// buffer-validation interface (a buffer is valid when it lies outside SMRAM).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/platform_impl.h"

// Map insertions and erasures that reuse the nodes of earlier erasures.
inline void HostPlatform::Impl::MapPut(HostPlatform& H, std::map<uint64_t, uint64_t>& M, uint64_t Key, uint64_t Value) {
  // A node extracted from one map can take a new key and go into another map of the same type, so
  // reusing one saves a heap allocation. The free list and both live maps share this stock.
  if (H.spare_nodes_.empty()) {
    M[Key] = Value;
    return;
  }
  auto Node = std::move(H.spare_nodes_.back());
  H.spare_nodes_.pop_back();
  Node.key() = Key;
  Node.mapped() = Value;
  // If the key exists already, insert hands the node back. The value is then overwritten, as
  // M[Key] = Value would do, and the node returns to the stock.
  auto Result = M.insert(std::move(Node));
  if (!Result.inserted) {
    Result.position->second = Value;
    H.spare_nodes_.push_back(std::move(Result.node));
  }
}

inline std::map<uint64_t, uint64_t>::iterator HostPlatform::Impl::MapErase(HostPlatform& H,
                                                                           std::map<uint64_t, uint64_t>& M,
                                                                           std::map<uint64_t, uint64_t>::iterator It) {
  // The successor has to be found first, because It can no longer be used to walk M once its node
  // is extracted.
  auto Next = std::next(It);
  auto Node = M.extract(It);
  if (H.spare_nodes_.size() < 64) H.spare_nodes_.push_back(std::move(Node));
  return Next;
}

// Puts the 0xAF fill back into [Off, Off + Size) before it is handed out. SMRAM beyond what
// was ever handed out still holds the fill of the boot's start, so only the part below that
// mark is written again.
inline void HostPlatform::Impl::Refill(HostPlatform& H, uint64_t Off, uint64_t Size) {
  // With the mark at 0x1000, a block at 0xF00 of 0x200 bytes has its first 0x100 bytes filled
  // again, and the mark moves to 0x1100.
  if (Off < H.smram_touched_) std::memset(H.smram_base_ + Off, 0xAF, std::min(Size, H.smram_touched_ - Off));
  H.smram_touched_ = std::max(H.smram_touched_, Off + Size);
}

// First fit from the lowest offset; free_ maps the start of each free range to its length. The
// chosen range is taken out and what is left before and after the block goes back. Align must be a
// power of two. Failure is UINT64_MAX because 0 is a valid offset.
inline uint64_t HostPlatform::Impl::Carve(HostPlatform& H, uint64_t Size, uint64_t Align) {
  for (auto It = H.free_.begin(); It != H.free_.end(); ++It) {
    const uint64_t Start = It->first, Len = It->second;
    // Rounds up to the alignment: Start 0x1010 with Align 0x1000 gives 0x2000, and 0x1010 to
    // 0x2000 stays free.
    const uint64_t A = (Start + Align - 1) & ~(Align - 1);
    // The first and last tests catch sums that wrap around, which the middle one would misjudge.
    if (A < Start || A + Size > Start + Len || A + Size < A) continue;
    MapErase(H, H.free_, It);
    if (A > Start) MapPut(H, H.free_, Start, A - Start);
    if (A + Size < Start + Len) MapPut(H, H.free_, A + Size, Start + Len - (A + Size));
    return A;
  }
  return UINT64_MAX;
}

// Joins the range with a free neighbour on either side, so that Carve can find large blocks again.
// With 0x000-0x100 and 0x200-0x300 free, releasing 0x100-0x200 first absorbs the upper range and
// then extends the lower one, leaving a single entry at 0 of length 0x300.
inline void HostPlatform::Impl::Release(HostPlatform& H, uint64_t Off, uint64_t Size) {
  auto Next = H.free_.lower_bound(Off);
  if (Next != H.free_.end() && Next->first == Off + Size) {
    Size += Next->second;
    Next = MapErase(H, H.free_, Next);
  }
  if (Next != H.free_.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second == Off) {
      Prev->second += Size;
      return;
    }
  }
  MapPut(H, H.free_, Off, Size);
}

// Takes only a block of exactly this size, the most recently cached first. The caller still has to
// refill it and enter it in pool_live_.
inline uint64_t HostPlatform::Impl::TakeCached(HostPlatform& H, uint64_t Size) {
  auto& C = H.pool_cache_;
  for (size_t I = C.size(); I-- > 0;) {
    if (C[I].second != Size) continue;
    const uint64_t Off = C[I].first;
    C.erase(C.begin() + I);
    return Off;
  }
  return UINT64_MAX;
}

// Cached blocks are missing from free_, so they cannot join their neighbours until they are
// released here.
inline void HostPlatform::Impl::FlushPoolCache(HostPlatform& H) {
  for (const auto& [Off, Size] : H.pool_cache_) Release(H, Off, Size);
  H.pool_cache_.clear();
}

// Lets Skip calls through and then fails Count calls. With Skip 2 and Count 1 the third call fails
// and the fourth passes. While Count is 0, Skip is not used up.
inline bool HostPlatform::Impl::Trip(unsigned& Skip, unsigned& Count) {
  if (Count == 0) return false;
  if (Skip > 0) {
    Skip--;
    return false;
  }
  Count--;
  return true;
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  HostPlatform& H = P();
  const uint64_t D = Size;
  EFI_STATUS S;
  if (Failed("SmmAllocatePool", D, &S)) return S;
  if (Buffer == nullptr) return Done("SmmAllocatePool", D, EFI_INVALID_PARAMETER);
  if (Trip(H.fail_pool_skip_, H.fail_pool_count_)) return Done("SmmAllocatePool", D, EFI_OUT_OF_RESOURCES);
  (void)Type;
  // Rounds up to a multiple of 16, so 20 becomes 32. A request for 0 bytes is given 16 below, so
  // it still gets an address of its own.
  const uint64_t Rounded = (Size + 15) & ~uint64_t{15};
  uint64_t Off = TakeCached(H, Rounded == 0 ? 16 : Rounded);
  if (Off == UINT64_MAX) Off = Carve(H, Rounded == 0 ? 16 : Rounded, 16);
  // Free space may be split up by cached blocks, so they are returned and the search is repeated
  // once before giving up.
  if (Off == UINT64_MAX) {
    FlushPoolCache(H);
    Off = Carve(H, Rounded == 0 ? 16 : Rounded, 16);
  }
  if (Off == UINT64_MAX) return Done("SmmAllocatePool", D, EFI_OUT_OF_RESOURCES);
  uint8_t* Addr = H.smram_base_ + Off;
  Refill(H, Off, Rounded == 0 ? 16 : Rounded);  // never zero: uninitialised use shows
  // Keeps the rounded size under the address, as SmmFreePool is told only the address.
  MapPut(H, H.pool_live_, (uint64_t)(uintptr_t)Addr, Rounded == 0 ? 16 : Rounded);
  *Buffer = Addr;
  return Done("SmmAllocatePool", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmFreePool(VOID* Buffer) {
  HostPlatform& H = P();
  auto It = H.pool_live_.find((uint64_t)(uintptr_t)Buffer);
  // Only the start address of a live block is accepted. A second free or a pointer into the middle
  // of a block is counted in BadFrees and touches no memory.
  if (It == H.pool_live_.end()) {
    H.BadFrees++;
    return Done("SmmFreePool", EFI_INVALID_PARAMETER);
  }
  // Overwrites the freed block so that later use of it shows, with a value different from the fill
  // of new blocks. It has to happen while It is still valid, since the size comes from there.
  std::memset(Buffer, 0xDF, It->second);
  const uint64_t Bytes = It->second;
  MapErase(H, H.pool_live_, It);
  const uint64_t Off = (uint64_t)((uint8_t*)Buffer - H.smram_base_);
  // Small blocks wait in the cache for a request of the same size; larger ones, or those that find
  // the cache full, go straight back to free_.
  if (Bytes <= kPoolCacheBytes && H.pool_cache_.size() < kPoolCacheBlocks) H.pool_cache_.push_back({Off, Bytes});
  else Release(H, Off, Bytes);
  return Done("SmmFreePool", EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                                EFI_PHYSICAL_ADDRESS* Memory) {
  HostPlatform& H = P();
  const uint64_t D = Pages;
  EFI_STATUS S;
  if (Failed("SmmAllocatePages", D, &S)) return S;
  if (Memory == nullptr || Type != AllocateAnyPages || Pages == 0) {
    return Done("SmmAllocatePages", D, EFI_INVALID_PARAMETER);
  }
  if (Trip(H.fail_pages_skip_, H.fail_pages_count_)) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
  // Checked before the multiplication below, which could otherwise wrap to a small byte count.
  if (Pages > (1ull << 40) / EFI_PAGE_SIZE) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
  const uint64_t Bytes = Pages * EFI_PAGE_SIZE;
  uint64_t Off = Carve(H, Bytes, EFI_PAGE_SIZE);
  if (Off == UINT64_MAX) {
    FlushPoolCache(H);
    Off = Carve(H, Bytes, EFI_PAGE_SIZE);
  }
  if (Off == UINT64_MAX) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
  uint8_t* Addr = H.smram_base_ + Off;
  Refill(H, Off, Bytes);
  MapPut(H, H.pages_live_, (uint64_t)(uintptr_t)Addr, Bytes);
  *Memory = (uint64_t)(uintptr_t)Addr;
  return Done("SmmAllocatePages", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  HostPlatform& H = P();
  const uint64_t D = Pages;
  auto It = H.pages_live_.find(Memory);
  // Pages go back as a whole: an address inside an allocation, or a count covering only part of
  // it, adds to BadFrees and frees nothing.
  if (It == H.pages_live_.end() || It->second != Pages * EFI_PAGE_SIZE) {
    H.BadFrees++;
    return Done("SmmFreePages", D, EFI_NOT_FOUND);
  }
  const uint64_t Bytes = It->second;
  MapErase(H, H.pages_live_, It);
  Release(H, Memory - (uint64_t)(uintptr_t)H.smram_base_, Bytes);
  return Done("SmmFreePages", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::AccessOpenCloseLock(EFI_SMM_ACCESS2_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI HostPlatform::Impl::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* SmramMapSize,
                                               EFI_SMRAM_DESCRIPTOR* SmramMap) {
  HostPlatform& H = P();
  const UINTN Need = sizeof(H.smram_ranges_);
  const std::string D = SmramMap == nullptr ? "size" : "map";
  if (SmramMapSize == nullptr) return Done("GetCapabilities", D, EFI_INVALID_PARAMETER);
  // Remembered even when the buffer turns out too small and no map is written to it.
  if (SmramMap != nullptr) H.smram_map_buffer_ = SmramMap;
  if (*SmramMapSize < Need || SmramMap == nullptr) {
    *SmramMapSize = Need;
    return Done("GetCapabilities", D, EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(SmramMap, H.smram_ranges_, Need);
  *SmramMapSize = Need;
  return Done("GetCapabilities", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::ValidateBuffer(const VOID* Buffer, UINTN Size) {
  const bool Ok = BufferIsValid(Buffer, Size);
  return Done("ValidateBuffer", uint64_t(Size), Ok ? EFI_SUCCESS : EFI_ACCESS_DENIED);
}

// Any overlap counts, even of one byte, and a size of 0 is treated as 1. A buffer that ends
// exactly at the base is outside: 16 bytes at B - 16 give End == B.
bool HostPlatform::InSmram(const void* Address, uint64_t Size) const {
  if (smram_base_ == nullptr) return false;
  const uint64_t A = (uint64_t)(uintptr_t)Address, B = (uint64_t)(uintptr_t)smram_base_;
  const uint64_t End = A + (Size == 0 ? 1 : Size);
  return End > B && A < B + opt_.SmramSize;
}

bool HostPlatform::BufferIsValid(const void* Buffer, UINTN Size) {
  const uint64_t A = (uint64_t)(uintptr_t)Buffer;
  if (Buffer == nullptr) return false;
  if (Size != 0 && A + Size - 1 < A) return false;  // wraps the address space
  // Without an active platform there is no SMRAM to compare with, so the checks above decide
  // alone.
  return Impl::Active == nullptr || !Impl::Active->InSmram(Buffer, Size);
}

void HostPlatform::BuildSmram() {
  // aligned_alloc expects a size that is a multiple of the alignment. The rounded value is stored
  // back because InSmram uses it: 0x10001 becomes 0x11000 with 4 KiB pages.
  const uint64_t Size = (opt_.SmramSize + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
  opt_.SmramSize = Size;
  smram_base_ = static_cast<uint8_t*>(std::aligned_alloc(EFI_PAGE_SIZE, Size));
  if (smram_base_ == nullptr) throw std::bad_alloc();
  std::memset(smram_base_, 0xAF, Size);
  // Zero is right only because the whole area has just been filled; Refill relies on everything
  // above the mark still holding that fill.
  smram_touched_ = 0;
  // free_ works in offsets from smram_base_, whereas pool_live_ and pages_live_ are keyed by
  // address.
  free_[0] = Size;
  const uint64_t Base = (uint64_t)(uintptr_t)smram_base_;
  smram_ranges_[0] = {Base, Base, Size, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED};
}
