/*
 * Builds the perspective-view table and plays the board item service, then publishes both through
 * the platform's SMM configuration table. A view is a raw byte table that holds the addresses of
 * its own blobs, so Image and Xml must not be resized or reassigned after Build. The item
 * service's callbacks get no instance argument; they reach their object through one file-wide
 * pointer, which InstallItemService sets and the destructor clears. So one service at a time
 * answers calls, and it records each well-formed call before deciding the result.
 */
#include "host/board_services.h"

#include <cstring>

#include "host/platform.h"
#include "platform/setup_services.h"

namespace hostboard {

namespace {

// Writes the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; I++) P[I] = uint8_t(V >> (8 * I));
}
void Put64(uint8_t* P, uint64_t V) {
  for (int I = 0; I < 8; I++) P[I] = uint8_t(V >> (8 * I));
}
uint8_t Sum(const uint8_t* P, size_t Size) {
  uint8_t S = 0;
  for (size_t I = 0; I < Size; I++) S = uint8_t(S + P[I]);
  return S;
}
uint8_t BalancingChecksum(const std::vector<uint8_t>& Blob) { return uint8_t(0 - Sum(Blob.data(), Blob.size())); }

ItemService* gActive = nullptr;

}  // namespace

// The two setters come last because each one re-balances the header sum, which must take in the
// bytes written before it.
void PerspectiveView::Build() {
  Table.fill(0);
  std::memcpy(Table.data(), "$KPV", 4);
  Table[PV_IMAGE_CHECKSUM] = BalancingChecksum(Image);
  Table[PV_XML_CHECKSUM] = BalancingChecksum(Xml);
  SetImage(Image.empty() ? 0 : (uint64_t)(uintptr_t)Image.data(), uint32_t(Image.size()));
  SetXml(Xml.empty() ? 0 : (uint64_t)(uintptr_t)Xml.data(), uint32_t(Xml.size()));
}

// Byte 4 is zeroed first so that its old value stays out of the sum. If the other header bytes add
// up to 0x30, it becomes 0xD0 and the whole header sums to 0 modulo 256.
void PerspectiveView::FixHeaderSum() {
  Table[4] = 0;
  Table[4] = uint8_t(0 - Sum(Table.data(), PERSPECTIVE_VIEW_HEADER_SIZE));
}

// Leaves the blob checksum as Build stored it, so a test can change the size or address while the
// header still balances.
void PerspectiveView::SetImage(uint64_t Address, uint32_t Size) {
  Put32(&Table[PV_IMAGE_SIZE], Size);
  Put64(&Table[PV_IMAGE_ADDRESS], Address);
  FixHeaderSum();
}

void PerspectiveView::SetXml(uint64_t Address, uint32_t Size) {
  Put32(&Table[PV_XML_SIZE], Size);
  Put64(&Table[PV_XML_ADDRESS], Address);
  FixHeaderSum();
}

EFI_STATUS InstallPerspectiveView(HostPlatform& P, PerspectiveView* View) {
  static uint8_t NullMarker;
  // A null table pointer must still be an entry: install a marker, then point it at null.
  if (View == nullptr) {
    EFI_STATUS S = P.InstallSmmConfigurationTable(PerspectiveViewTableGuid, &NullMarker);
    if (EFI_ERROR(S)) return S;
    EFI_SMM_SYSTEM_TABLE2* Smst = P.Smst();
    for (UINTN I = 0; I < Smst->NumberOfTableEntries; I++) {
      if (Smst->SmmConfigurationTable[I].VendorGuid == PerspectiveViewTableGuid) {
        Smst->SmmConfigurationTable[I].VendorTable = nullptr;
      }
    }
    return EFI_SUCCESS;
  }
  return P.InstallSmmConfigurationTable(PerspectiveViewTableGuid, View->Table.data());
}

ItemService::ItemService() {
  Table.GetItem = &ItemService::GetItem;
  Table.SetItem = &ItemService::SetItem;
}

ItemService::~ItemService() {
  // A service that was already replaced must not clear its successor's registration.
  if (gActive == this) gActive = nullptr;
}

ItemService* ItemService::Active() { return gActive; }

// Lists tokens in call order, with repeats, and includes writes that were refused as
// write-protected.
std::vector<uint64_t> ItemService::SetTokens() const {
  std::vector<uint64_t> Tokens;
  for (const Call& C : Calls)
    if (C.Set) Tokens.push_back(C.Token);
  return Tokens;
}

EFI_STATUS EFIAPI ItemService::GetItem(const BoardItemRow* Row, VOID** Value, UINTN* Size) {
  ItemService* S = gActive;
  if (S == nullptr || Row == nullptr || Value == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  // Recorded ahead of the lookups, so failed reads show up in Calls too.
  S->Calls.push_back({false, Row->Token, Row, {}, *Value == nullptr});
  auto Fail = S->GetFails.find(Row->Token);
  // A forced status wins over a stored value, and leaves the caller's Value and Size untouched.
  if (Fail != S->GetFails.end()) return Fail->second;
  auto It = S->Values.find(Row->Token);
  if (It == S->Values.end()) return EFI_NOT_FOUND;
  *Value = It->second.data();
  *Size = It->second.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ItemService::SetItem(const BoardItemRow* Row, const VOID* Value, UINTN Size) {
  ItemService* S = gActive;
  if (S == nullptr || Row == nullptr || (Value == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  const uint8_t* V = static_cast<const uint8_t*>(Value);
  S->Calls.push_back({true, Row->Token, Row, std::vector<uint8_t>(V, V + Size), false});
  // The count test keeps operator[] from adding an entry for an unlisted token; a token listed as
  // false stays writable.
  if (S->WriteProtected.count(Row->Token) != 0 && S->WriteProtected[Row->Token]) return EFI_WRITE_PROTECTED;
  // A null Value with Size 0 stores an empty value, so a later GetItem succeeds with size 0
  // instead of answering EFI_NOT_FOUND.
  S->Values[Row->Token].assign(V, V + Size);
  return EFI_SUCCESS;
}

EFI_STATUS InstallItemService(HostPlatform& P, ItemService* Service) {
  gActive = Service;
  return P.InstallSmmConfigurationTable(BoardItemServiceGuid, Service ? &Service->Table : nullptr);
}

std::vector<uint8_t> OruvexSetupWithPasswords(const std::u16string& First, const std::u16string& Second,
                                              uint8_t Extra) {
  std::vector<uint8_t> Value(ORUVEX_SETUP_READ_SIZE, 0);
  const std::u16string* Fields[2] = {&First, &Second};
  for (int F = 0; F < 2; F++) {
    // A skipped field keeps the zeros the vector was created with.
    if (Fields[F]->empty()) continue;
    CHAR16 Scrambled[SETUP_PASSWORD_UNITS + 1];
    ScrambleSetupPassword(reinterpret_cast<const CHAR16*>(Fields[F]->data()), Fields[F]->size(), Scrambled);
    std::memcpy(Value.data() + F * SETUP_PASSWORD_FIELD_SIZE, Scrambled, SETUP_PASSWORD_FIELD_SIZE);
  }
  Value[80] = Extra;
  return Value;
}

}  // namespace hostboard
