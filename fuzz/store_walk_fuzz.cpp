// Any bytes as a store image: the descriptor set-up, the walks, the lookup and the record
// readers stay inside the image, and enumeration and lookup agree on what the variables are. The image lives in a heap block of exactly its size, so ASan
// reports the first byte read past it. Input: a flags byte (bit 0 non-volatile, bit 1 read-only),
// a header-size byte (times 8), the image. Defaults containers found in it are walked as well.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/guids.h"
#include "state.h"
#include "store/enumerate.h"
#include "store/records.h"
#include "store/walk.h"

namespace {

bool Inside(const UINT8* P, UINTN N, const VariableStore& S) {
  return P >= S.Base && P <= S.Base + S.Size && N <= (UINTN)(S.Base + S.Size - P);
}

volatile UINT8 Sink;

void Touch(const UINT8* P, UINTN N) {
  UINT8 X = 0;
  for (UINTN I = 0; I < N; I++) X ^= P[I];
  Sink = X;
}

void Walk(VariableStore& S, int Depth);

void CheckDescriptor(const VariableStore& S) {
  FUZZ_CHECK(S.FirstRecord >= S.Base && S.FirstRecord <= S.Base + S.Size);
  FUZZ_CHECK(S.RecordEnd >= S.Base && S.RecordEnd <= S.Base + S.Size);
  FUZZ_CHECK(S.GuidTop >= S.Base && S.GuidTop <= S.Base + S.Size);
}

void VisitLive(VariableStore& S, UINT8* R, int Depth) {
  FUZZ_CHECK(IsLiveRecord(R, &S));
  FUZZ_CHECK(Inside(R, RecordSize(R), S));
  UINTN NameSize = 0, Chars = 0;
  if (!RecordNameSize(R, &NameSize, &Chars)) return;
  FUZZ_CHECK(Inside(R + RecordNameOffset(R), NameSize, S));
  std::vector<CHAR16> Name(Chars + 1, 0);
  for (UINTN I = 0; I < Chars; I++) Name[I] = RecordNameChar(R, I);
  EFI_GUID Guid = {};
  const EFI_GUID* G = RecordGuid(R, &S);
  if (G != nullptr) {
    FUZZ_CHECK(Inside(reinterpret_cast<const UINT8*>(G), sizeof(EFI_GUID), S));
    std::memcpy(&Guid, G, sizeof Guid);
  }
  UINT8* Last = LastRecordOfChain(R, &S);
  if (Last != nullptr) FUZZ_CHECK(Inside(Last, RecordSize(Last), S));
  UINTN DataSize = 0;
  UINT8* Data = RecordData(R, NameSize, &S, &DataSize);
  if (Data != nullptr) {
    FUZZ_CHECK(Inside(Data, DataSize, S));
    Touch(Data, DataSize);
  }
  UINT32 Attributes = 0;
  (void)RecordAttributes(R, &S, &Attributes);
  UINTN Given = DataSize;
  std::unique_ptr<UINT8[]> Copy(new UINT8[Given ? Given : 1]);
  EFI_STATUS Status = ReadRecordData(R, NameSize, &Attributes, &Given, Copy.get(), &S);
  if (Data != nullptr) {
    FUZZ_CHECK(Status == EFI_SUCCESS && Given == DataSize);
    FUZZ_CHECK(DataSize == 0 || std::memcmp(Copy.get(), Data, DataSize) == 0);
  }
  if (G != nullptr) {
    // The lookup finds this variable (this record or an earlier one of the same name).
    UINTN FoundSize = 0;
    UINT8* Found = FindInStore(Name.data(), &Guid, &FoundSize, &S);
    FUZZ_CHECK(Found != nullptr && Found <= R);
    if (Found == R) FUZZ_CHECK(FoundSize == NameSize);  // an earlier copy may use the other name form
    // A container found by name opens as a store of its own; walk it too.
    if (Depth == 0 && std::memcmp(&Guid, &DefaultsVariableGuid, sizeof Guid) == 0) {
      VariableStore Inner;
      if (StoreFromVariable(Name.data(), &S, &Inner) != nullptr) {
        FUZZ_CHECK(Inside(Inner.Base, Inner.Size, S));
        Walk(Inner, Depth + 1);
      }
    }
  }
}

void Walk(VariableStore& S, int Depth) {
  CheckDescriptor(S);
  // Every record is at least NVAR_MIN_SIZE bytes: more steps than that would be a loop.
  const UINTN Bound = S.Size / NVAR_MIN_SIZE + 2;
  UINTN Steps = 0;
  // FirstRecord may sit at the very end (a header as large as the store); every record a walk
  // returns lies inside.
  for (UINT8* R = S.FirstRecord; R != nullptr && Steps <= Bound; R = NextRecord(R, &S), Steps++) {
    FUZZ_CHECK(R >= S.Base && (R < S.Base + S.Size || (Steps == 0 && R == S.Base + S.Size)));
    if (IsValidRecord(R, &S)) FUZZ_CHECK(Inside(R, RecordSize(R), S));
  }
  FUZZ_CHECK(Steps <= Bound);
  Steps = 0;
  UINT8* Previous = nullptr;
  for (UINT8* R = FirstLiveRecord(&S); R != nullptr && Steps <= Bound; R = NextLiveRecord(R, &S), Steps++) {
    FUZZ_CHECK(R > Previous);
    Previous = R;
    VisitLive(S, R, Depth);
  }
  FUZZ_CHECK(Steps <= Bound);
}

std::u16string NameOf(const UINT8* R) {
  UINTN Chars = 0;
  std::u16string Name;
  if (RecordNameSize(R, nullptr, &Chars))
    for (UINTN I = 0; I < Chars; I++) Name.push_back(RecordNameChar(R, I));
  return Name;
}

// The one-store enumeration lists each variable once (a name as characters and a GUID, whatever
// the stored form), as the record the lookup finds; every live record that can be named and is
// the first of its name is listed, and no later copy is.
void CheckAgreement(VariableStore& S) {
  const UINTN Bound = S.Size / NVAR_MIN_SIZE + 2;
  std::set<const UINT8*> Listed;
  std::set<std::pair<std::u16string, std::string>> Keys;
  std::vector<CHAR16> Name(S.Size + 2, 0);  // a one-byte name widens to twice its bytes
  EFI_GUID Guid = {};
  UINTN Steps = 0;
  for (; Steps <= Bound; Steps++) {
    UINTN Room = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = NextNameInStore(&Room, Name.data(), &Guid, &S);
    if (Status != EFI_SUCCESS) {
      FUZZ_CHECK(Status == EFI_NOT_FOUND);
      break;
    }
    UINT8* R = S.EnumCursor;
    FUZZ_CHECK(R != nullptr && IsLiveRecord(R, &S) && IsFirstCopy(R, &S));
    FUZZ_CHECK(Listed.insert(R).second);
    std::u16string Text(Name.data());
    FUZZ_CHECK(Text == NameOf(R));
    FUZZ_CHECK(Keys.insert({Text, std::string(reinterpret_cast<const char*>(&Guid), sizeof Guid)}).second);
    FUZZ_CHECK(FindInStore(Name.data(), &Guid, nullptr, &S) == R);
  }
  FUZZ_CHECK(Steps <= Bound);
  Steps = 0;
  for (UINT8* R = FirstLiveRecord(&S); R != nullptr && Steps <= Bound; R = NextLiveRecord(R, &S), Steps++) {
    UINTN Chars = 0;
    if (!RecordNameSize(R, nullptr, &Chars) || Chars == 0 || RecordGuid(R, &S) == nullptr) continue;
    FUZZ_CHECK((Listed.count(R) != 0) == IsFirstCopy(R, &S));
  }
}

}  // namespace

int FuzzStoreWalk(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const uint8_t Flags = Data[0];
  const uint32_t HeaderSize = 8u * Data[1];
  Data += 2;
  Size -= 2;
  std::unique_ptr<UINT8[]> Image(new UINT8[Size ? Size : 1]);
  if (Size) std::memcpy(Image.get(), Data, Size);

  VariableStore S = {};
  S.Base = Image.get();
  S.Size = Size;
  S.HeaderSize = HeaderSize;
  S.StoreFlags = (Flags & 1 ? STORE_NON_VOLATILE : 0) | (Flags & 2 ? STORE_READ_ONLY : 0);
  InitStore(&S);
  Walk(S, 0);
  CheckAgreement(S);
  ScanRecordEnd(&S);
  Walk(S, 0);
  CheckAgreement(S);
  FUZZ_CHECK(S.GuidCount <= GUID_STORE_SLOTS);
  FUZZ_CHECK(std::memcmp(Image.get(), Data, Size) == 0);  // reading never writes
  return 0;
}

FUZZ_ENTRY(FuzzStoreWalk)
