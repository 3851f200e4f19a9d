// Host stand-ins for the board components the driver finds in the SMM configuration table:
// the perspective-view table with its two blobs, and the board item service. Install them after
// HostPlatform::Prepare() (or Boot()); a reboot rebuilds the host tables, so install again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/board_services.h"
#include "platform/uefi_base.h"

class HostPlatform;

namespace hostboard {

// A perspective-view table and the blobs it points at, kept alive by this object.
struct PerspectiveView {
  std::vector<uint8_t> Image;
  std::vector<uint8_t> Xml;
  std::array<uint8_t, PERSPECTIVE_VIEW_TABLE_SIZE> Table = {};

  // Fills the table from Image and Xml: signature, the 4 free bytes, sizes, checksums,
  // addresses, and the header checksum (kept in byte 4).
  void Build();
  // Re-balances the header sum after a test edited the header bytes (uses byte 4).
  void FixHeaderSum();
  // Field editors for hostile tables.
  void SetImage(uint64_t Address, uint32_t Size);
  void SetXml(uint64_t Address, uint32_t Size);
  std::vector<uint8_t> Header() const { return {Table.begin(), Table.begin() + PERSPECTIVE_VIEW_HEADER_SIZE}; }
};
// Publishes View.Table in the SMM configuration table (nullptr: publishes a null table pointer).
EFI_STATUS InstallPerspectiveView(HostPlatform& P, PerspectiveView* View);

// The board item service: values per token, with calls recorded.
class ItemService {
 public:
  ItemService();
  ~ItemService();
  ItemService(const ItemService&) = delete;
  ItemService& operator=(const ItemService&) = delete;

  BoardItemService Table = {};
  // The current value of each item; GetItem answers EFI_NOT_FOUND for a token without one.
  std::map<uint64_t, std::vector<uint8_t>> Values;
  // Tokens whose SetItem answers EFI_WRITE_PROTECTED (the value is then not taken).
  std::map<uint64_t, bool> WriteProtected;
  // Tokens whose GetItem fails with the given status.
  std::map<uint64_t, EFI_STATUS> GetFails;

  struct Call {
    bool Set;
    uint64_t Token;
    const BoardItemRow* Row;
    std::vector<uint8_t> Value;  // SetItem: the value handed over
    bool ValuePointerWasNull;    // GetItem: *Value on entry was null
  };
  std::vector<Call> Calls;
  std::vector<uint64_t> SetTokens() const;

  static ItemService* Active();

 private:
  static EFI_STATUS EFIAPI GetItem(const BoardItemRow* Row, VOID** Value, UINTN* Size);
  static EFI_STATUS EFIAPI SetItem(const BoardItemRow* Row, const VOID* Value, UINTN Size);
};
EFI_STATUS InstallItemService(HostPlatform& P, ItemService* Service);

// The "ORUVEXSetup" value holding the given passwords (empty: that field not set), scrambled
// as the setup browser stores them; 81 bytes, byte 80 = Extra.
std::vector<uint8_t> OruvexSetupWithPasswords(const std::u16string& First, const std::u16string& Second,
                                              uint8_t Extra = 0);

}  // namespace hostboard
