#include "driver_view.h"

#include <cstring>
#include <map>

#include "store/enumerate.h"
#include "store/records.h"
#include "store/walk.h"

namespace varsmm {

std::vector<Finding> CompareWithDriver(const uint8_t* Image, uint64_t Size, uint32_t HeaderSize,
                                       const StoreReport& Mine, uint64_t ShownBase) {
  auto H = [ShownBase](uint64_t Offset) { return Hex(ShownBase + Offset); };
  std::vector<Finding> Out;
  // The driver's functions work on a writable image; they get a copy.
  std::vector<UINT8> Copy(Image, Image + Size);
  VariableStore Store{};
  Store.Base = Copy.data();
  Store.Size = Size;
  Store.HeaderSize = HeaderSize;
  Store.StoreFlags = STORE_NON_VOLATILE;
  InitStore(&Store);
  ScanRecordEnd(&Store);
  uint64_t End = (uint64_t)(Store.RecordEnd - Store.Base);
  if (End != Mine.RecordEnd)
    Out.push_back({false, "the driver ends the records at " + H(End) + ", the tool at " + H(Mine.RecordEnd)});

  std::map<uint64_t, const RecordInfo*> Records;
  for (const RecordInfo& R : Mine.Records) Records[R.Offset] = &R;
  std::map<uint64_t, const VariableInfo*> Variables;
  for (const VariableInfo& V : Mine.Variables) Variables[V.HeadOffset] = &V;

  size_t Seen = 0;
  // The driver's enumeration of the store: one record per variable, later copies left out.
  std::vector<CHAR16> Name16(Size + 2, 0);  // a one-byte name widens to twice its bytes
  EFI_GUID Guid16 = {};
  for (uint64_t Steps = 0; Steps <= Size / 11 + 1; Steps++) {
    UINTN Room = Name16.size() * sizeof(CHAR16);
    if (NextNameInStore(&Room, Name16.data(), &Guid16, &Store) != EFI_SUCCESS) break;
    UINT8* R = Store.EnumCursor;
    uint64_t At = (uint64_t)(R - Store.Base);
    auto Rec = Records.find(At);
    // Records the tool finds damaged for a reason of its own are reported already; a copy the
    // tool reads as a second record of a variable must not be listed.
    if (Rec != Records.end() && Rec->second->Status == RecordStatus::Damaged && !Rec->second->LaterCopy) continue;
    auto Var = Variables.find(At);
    if (Var == Variables.end()) {
      Out.push_back({true, "the driver reads a live variable at " + H(At) + " that the tool does not"});
      continue;
    }
    Seen++;
    const VariableInfo& V = *Var->second;
    UINTN NameSize = 0, Chars = 0;
    std::u16string Name;
    if (RecordNameSize(R, &NameSize, &Chars))
      for (UINTN I = 0; I < Chars; I++) Name.push_back(RecordNameChar(R, I));
    const EFI_GUID* G = RecordGuid(R, &Store);
    UINT32 Attributes = 0;
    (void)RecordAttributes(R, &Store, &Attributes);  // none stay 0
    std::vector<UINT8> Data(65536);
    UINTN DataSize = Data.size();
    EFI_STATUS S = ReadRecordData(R, NameSize, nullptr, &DataSize, Data.data(), &Store);
    Data.resize(S == EFI_SUCCESS ? DataSize : 0);
    std::string What;
    if (Name != V.Name) What = "name";
    else if (!G || GuidFromBytes(reinterpret_cast<const uint8_t*>(G)) != V.VendorGuid) What = "GUID";  // G may be unaligned
    else if (Attributes != V.Attributes) What = "attributes";
    else if (S != EFI_SUCCESS || Data != V.Data) What = "current value";
    if (!What.empty())
      Out.push_back({true, "the driver reads the " + What + " of \"" + Utf16ToUtf8(V.Name) + "\" at " + H(At) +
                               " differently"});
  }
  // Each variable of the tool is the record the driver's lookup finds.
  for (const VariableInfo& V : Mine.Variables) {
    std::u16string N = V.Name;
    EFI_GUID G = ToEfi(V.VendorGuid);
    UINT8* Found = FindInStore(reinterpret_cast<const CHAR16*>(N.c_str()), &G, nullptr, &Store);
    if (Found == nullptr || (uint64_t)(Found - Store.Base) != V.HeadOffset)
      Out.push_back({true, "the driver's lookup of \"" + Utf16ToUtf8(V.Name) + "\" finds " +
                               (Found ? "the record at " + H((uint64_t)(Found - Store.Base)) : std::string("nothing")) +
                               ", not the one at " + H(V.HeadOffset)});
  }
  if (Seen != Mine.Variables.size())
    Out.push_back({true, "the driver finds " + std::to_string(Seen) + " of the tool's " +
                             std::to_string(Mine.Variables.size()) + " live variables"});
  return Out;
}

}  // namespace varsmm
