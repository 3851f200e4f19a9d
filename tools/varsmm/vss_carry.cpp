// What --import-vss carries itself, through the driver, after the start-up that imported the
// store's HOB.
#include "auth/auth_write.h"
#include "session.h"
#include "support/support.h"
#include "vss.h"

namespace varsmm {

namespace {

constexpr uint32_t NonVolatile = EFI_VARIABLE_NON_VOLATILE, CounterBased = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
                   TimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                   AppendWrite = EFI_VARIABLE_APPEND_WRITE;

// Where a key goes in the writing order (PK last: it ends setup mode), or -1 for a time-based
// variable that is not a Secure Boot key.
int KeyRank(const VariableId& Id) {
  static const char16_t* Security[] = {u"db", u"dbx", u"dbt", u"dbr"};
  if (Id.VendorGuid == ImageSecurityDatabaseGuid)
    for (int I = 0; I < 4; I++)
      if (Id.Name == Security[I]) return I;
  if (Id.VendorGuid == GlobalVariableGuid && Id.Name == u"KEK") return 4;
  if (Id.VendorGuid == GlobalVariableGuid && Id.Name == u"PK") return 5;
  return -1;
}

// An EFI_VARIABLE_AUTHENTICATION_2 descriptor with the time stamp and an empty PKCS#7
// certificate, then the data: what a setup-mode write of a key takes.
Bytes SetupModeUpdate(const StoreVariable& V) {
  Bytes B = V.TimeStamp;
  B.resize(AUTH2_TIME_STAMP_SIZE, 0);
  uint8_t Certificate[8];  // dwLength (no certificate data), wRevision, wCertificateType
  WriteU32(Certificate, AUTH2_MIN_CERT_LENGTH);
  WriteU16(Certificate + 4, 0x0200);
  WriteU16(Certificate + 6, WIN_CERT_TYPE_EFI_GUID);
  B.insert(B.end(), Certificate, Certificate + 8);
  const uint8_t* Pkcs7 = reinterpret_cast<const uint8_t*>(&EFI_CERT_TYPE_PKCS7_GUID);
  B.insert(B.end(), Pkcs7, Pkcs7 + sizeof(EFI_GUID));
  B.insert(B.end(), V.Data.begin(), V.Data.end());
  return B;
}

}  // namespace

void CarryStore(Session& S, const std::vector<StoreVariable>& Variables, std::vector<std::string>& NotCarried) {
  std::vector<bool> Reported(Variables.size(), false);
  auto Fail = [&](size_t I, const std::string& Why) {
    NotCarried.push_back(DescribeVariable(Variables[I].Id) + ": " + Why);
    Reported[I] = true;
  };
  auto Present = [&](const StoreVariable& V) {
    Bytes Data;
    uint32_t Attr = 0;
    return S.GetTrusted(V.Id, Data, Attr) == 0;
  };
  // Variables the driver's import leaves out, other than keys: written as they are.
  for (size_t I = 0; I < Variables.size(); I++) {
    const StoreVariable& V = Variables[I];
    if (V.Attributes & (TimeBased | CounterBased)) continue;
    if (!(V.Attributes & NonVolatile)) {
      Fail(I, "not non-volatile (a store on flash holds no volatile variables)");
      continue;
    }
    if (Present(V)) continue;
    uint64_t St = S.Set(V.Id, V.Attributes & ~AppendWrite, V.Data);
    if (St != 0) Fail(I, "the driver refused it: " + StatusName(St));
  }
  // The keys, in the order that ends in user mode with the store's keys.
  for (int Rank = 0; Rank < 6; Rank++)
    for (size_t I = 0; I < Variables.size(); I++) {
      const StoreVariable& V = Variables[I];
      if (!(V.Attributes & TimeBased) || KeyRank(V.Id) != Rank) continue;
      uint64_t St = S.Set(V.Id, V.Attributes & ~AppendWrite, SetupModeUpdate(V));
      if (St != 0)
        Fail(I, "the setup-mode update was refused: " + StatusName(St) +
                    (Rank < 5 ? " (is a PK enrolled in the image already?)" : ""));
    }
  for (size_t I = 0; I < Variables.size(); I++) {
    const StoreVariable& V = Variables[I];
    if (Reported[I]) continue;
    Bytes Data;
    uint32_t Attr = 0;
    uint64_t St = S.GetTrusted(V.Id, Data, Attr);
    if (St == 0 && Attr == (V.Attributes & ~AppendWrite) && Data == V.Data) continue;
    if (St != 0 && (V.Attributes & TimeBased) && KeyRank(V.Id) < 0)
      Fail(I, "a time-based authenticated variable other than a Secure Boot key: only a write signed by its "
              "owner's key creates it");
    else if (St != 0 && (V.Attributes & CounterBased))
      Fail(I, "counter-based authenticated: only a write signed with its public key creates it");
    else if (St != 0)
      Fail(I, "absent after the import (" + StatusName(St) + ")");
    else if (Attr != (V.Attributes & ~AppendWrite))
      Fail(I, "attributes " + ShortAttributes(Attr) + " instead of the store's " + ShortAttributes(V.Attributes));
    else
      Fail(I, "a value of " + std::to_string(Data.size()) + " bytes that differs from the store's " +
                  std::to_string(V.Data.size()) + " (the image held the variable already?)");
  }
}

}  // namespace varsmm
